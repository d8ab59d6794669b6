// Complex FFT plans in float and double: the radix-4 passes of the path chosen at configure, the first reading the
// input in bit-reversed order, the rest in place in the output. The plan only reads its tables while
// transforming, so one plan may serve several threads.

#include "parv/dsp/ComplexFft.h"

#include "FftKernels.h"
#include "FftSize.h"
#include "FftTwiddles.h"

#include <new>
#include <type_traits>

namespace parv::dsp {

template <typename Sample>
struct BasicComplexFft<Sample>::Plan {
    FftTwiddles<Sample> tables;
    FftPasses<Sample> passes;
};

template <typename Sample>
BasicComplexFft<Sample>::BasicComplexFft() = default;
template <typename Sample>
BasicComplexFft<Sample>::~BasicComplexFft() = default;
template <typename Sample>
BasicComplexFft<Sample>::BasicComplexFft(BasicComplexFft&&) noexcept = default;
template <typename Sample>
BasicComplexFft<Sample>& BasicComplexFft<Sample>::operator=(BasicComplexFft&&) noexcept = default;

template <typename Sample>
bool BasicComplexFft<Sample>::configure(std::size_t size)
{
    return configure(size, bestFftPath());
}

template <typename Sample>
bool BasicComplexFft<Sample>::configure(std::size_t size, FftPath path)
{
    plan_.reset();
    size_ = 0;
    if (!isPlannableSize(size, kMinSize, kMaxSize) || !fftPathAvailable(path))
        return false;
    try {
        auto plan = std::make_unique<Plan>();
        plan->tables.build(size);
        if constexpr (std::is_same_v<Sample, float>)
            plan->passes = fftKernels(path).single;
        else
            plan->passes = fftKernels(path).twice;
        plan_ = std::move(plan);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_ = size;
    return true;
}

template <typename Sample>
void BasicComplexFft<Sample>::forward(const Complex* in, Complex* out) const
{
    if (!plan_)
        return;
    plan_->passes.forward(reinterpret_cast<const Sample*>(in), plan_->tables.reversed.data(),
        reinterpret_cast<Sample*>(out), size_, plan_->tables.passes.data());
}

template <typename Sample>
void BasicComplexFft<Sample>::inverse(const Complex* in, Complex* out) const
{
    if (!plan_)
        return;
    plan_->passes.inverse(reinterpret_cast<const Sample*>(in), plan_->tables.reversed.data(),
        reinterpret_cast<Sample*>(out), size_, plan_->tables.passes.data());
}

template class BasicComplexFft<float>;
template class BasicComplexFft<double>;

} // namespace parv::dsp
