// Complex FFT plans in double on kissfft's header template. With power-of-two sizes the template
// uses radices 2 and 4 only, whose butterflies need no scratch, so transforms are const and
// allocation-free.

#include "parv/dsp/ComplexFft.h"

#include "FftSize.h"

#include <kissfft.hh>

#include <new>

namespace parv::dsp {

struct ComplexFft::Plan {
    kissfft<double> forward;
    kissfft<double> inverse;
    explicit Plan(std::size_t size) : forward(size, false), inverse(size, true) {}
};

ComplexFft::ComplexFft() = default;
ComplexFft::~ComplexFft() = default;
ComplexFft::ComplexFft(ComplexFft&&) noexcept = default;
ComplexFft& ComplexFft::operator=(ComplexFft&&) noexcept = default;

bool ComplexFft::configure(std::size_t size)
{
    plan_.reset();
    size_ = 0;
    if (!isPlannableSize(size, kMinSize, kMaxSize))
        return false;
    try {
        plan_ = std::make_unique<Plan>(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_ = size;
    return true;
}

void ComplexFft::forward(const Complex* in, Complex* out) const
{
    if (plan_)
        plan_->forward.transform(in, out);
}

void ComplexFft::inverse(const Complex* in, Complex* out) const
{
    if (plan_)
        plan_->inverse.transform(in, out);
}

} // namespace parv::dsp
