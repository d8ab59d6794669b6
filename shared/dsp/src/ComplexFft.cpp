// Complex FFT plans in double: the radix-4 passes of the path chosen at configure, the first reading the
// input in bit-reversed order, the rest in place in the output. The plan only reads its tables while
// transforming, so one plan may serve several threads.

#include "parv/dsp/ComplexFft.h"

#include "FftKernels.h"
#include "FftSize.h"
#include "FftTwiddles.h"

#include <new>

namespace parv::dsp {

struct ComplexFft::Plan {
    FftTwiddles<double> tables;
    FftPasses<double> passes;
};

ComplexFft::ComplexFft() = default;
ComplexFft::~ComplexFft() = default;
ComplexFft::ComplexFft(ComplexFft&&) noexcept = default;
ComplexFft& ComplexFft::operator=(ComplexFft&&) noexcept = default;

bool ComplexFft::configure(std::size_t size) { return configure(size, bestFftPath()); }

bool ComplexFft::configure(std::size_t size, FftPath path)
{
    plan_.reset();
    size_ = 0;
    if (!isPlannableSize(size, kMinSize, kMaxSize) || !fftPathAvailable(path))
        return false;
    try {
        auto plan = std::make_unique<Plan>();
        plan->tables.build(size);
        plan->passes = fftKernels(path).twice;
        plan_ = std::move(plan);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_ = size;
    return true;
}

void ComplexFft::forward(const Complex* in, Complex* out) const
{
    if (!plan_)
        return;
    plan_->passes.forward(reinterpret_cast<const double*>(in), plan_->tables.reversed.data(),
        reinterpret_cast<double*>(out), size_, plan_->tables.passes.data());
}

void ComplexFft::inverse(const Complex* in, Complex* out) const
{
    if (!plan_)
        return;
    plan_->passes.inverse(reinterpret_cast<const double*>(in), plan_->tables.reversed.data(),
        reinterpret_cast<double*>(out), size_, plan_->tables.passes.data());
}

} // namespace parv::dsp
