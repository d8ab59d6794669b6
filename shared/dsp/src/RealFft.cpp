// Real FFT plans: a real signal of size n is transformed as n/2 complex values z[t] = x[2t] + i·x[2t+1]
// by the complex passes of the path chosen at configure, and the two halves' spectra are then pulled
// apart (forward) or put together (inverse) in one sweep over pairs of bins k and n/2-k, on the same path. Every step
// writes only the caller's output, so transforms keep no scratch.

#include "parv/dsp/RealFft.h"

#include "FftKernels.h"
#include "FftSize.h"
#include "FftTwiddles.h"

#include <new>
#include <type_traits>

namespace parv::dsp {

template <typename Sample>
struct RealFft<Sample>::Plan {
    FftTwiddles<Sample> tables; // of the n/2-point complex transform
    FftTable<Sample> roots;     // e^(-2πik/n), k ≤ n/4
    FftPasses<Sample> passes;
    std::vector<std::size_t> sizes;   // m of each radix-4 pass, in order
    std::vector<std::size_t> offsets; // where each pass's twiddles start

    // The forward's last step and the inverse's first, on the plan's path (FftPasses.h).
    void split(Sample* s, std::size_t half) const { passes.split(s, half, roots.data()); }
    void join(const Sample* s, Sample* time, std::size_t half) const
    {
        passes.join(s, time, half, roots.data(), tables.reversed.data());
    }
};

template <typename Sample>
RealFft<Sample>::RealFft() = default;
template <typename Sample>
RealFft<Sample>::~RealFft() = default;
template <typename Sample>
RealFft<Sample>::RealFft(RealFft&&) noexcept = default;
template <typename Sample>
RealFft<Sample>& RealFft<Sample>::operator=(RealFft&&) noexcept = default;

template <typename Sample>
bool RealFft<Sample>::configure(std::size_t size)
{
    return configure(size, bestFftPath());
}

template <typename Sample>
bool RealFft<Sample>::configure(std::size_t size, const RealFft& half)
{
    const Sample* halfRoots = &half != this && half.plan_ && 2 * half.size_ == size ? half.plan_->roots.data() : nullptr;
    return configure(size, bestFftPath(), halfRoots);
}

template <typename Sample>
bool RealFft<Sample>::configure(std::size_t size, FftPath path)
{
    return configure(size, path, nullptr);
}

template <typename Sample>
bool RealFft<Sample>::configure(std::size_t size, FftPath path, const Sample* halfRoots)
{
    plan_.reset();
    size_ = 0;
    if (!isPlannableSize(size, kMinSize, kMaxSize) || !fftPathAvailable(path))
        return false;
    try {
        auto plan = std::make_unique<Plan>();
        plan->tables.buildReal(size, plan->roots, halfRoots);
        if constexpr (std::is_same_v<Sample, float>)
            plan->passes = fftKernels(path).single;
        else
            plan->passes = fftKernels(path).twice;
        std::size_t offset = 0;
        for (std::size_t m = firstPassSize(size / 2); m < size / 2; m *= 4) {
            plan->sizes.push_back(m);
            plan->offsets.push_back(offset);
            offset += passTwiddleReals<Sample>(m);
        }
        plan_ = std::move(plan);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_ = size;
    return true;
}

template <typename Sample>
void RealFft<Sample>::forward(const Sample* time, Complex* spectrum)
{
    if (!plan_)
        return;
    const std::size_t half = size_ / 2;
    auto* s = reinterpret_cast<Sample*>(spectrum);
    plan_->passes.forward(time, plan_->tables.reversed.data(), s, half, plan_->tables.passes.data());
    plan_->split(s, half);
}

template <typename Sample>
void RealFft<Sample>::inverse(const Complex* spectrum, Sample* time)
{
    if (!plan_)
        return;
    const std::size_t half = size_ / 2;
    plan_->join(reinterpret_cast<const Sample*>(spectrum), time, half);
    plan_->passes.inverse(time, nullptr, time, half, plan_->tables.passes.data());
}

template <typename Sample>
std::size_t RealFft<Sample>::steps() const
{
    return plan_ ? plan_->sizes.size() + 2 : 0;
}

// Forward: the first pass, each radix-4 pass, the split. Inverse: the join, the first pass, each radix-4 pass.
template <typename Sample>
void RealFft<Sample>::forwardStep(std::size_t step, const Sample* time, Complex* spectrum)
{
    if (!plan_ || step >= steps())
        return;
    const std::size_t half = size_ / 2;
    auto* s = reinterpret_cast<Sample*>(spectrum);
    const Plan& p = *plan_;
    if (step == 0)
        p.passes.firstForward(time, p.tables.reversed.data(), s, half);
    else if (step <= p.sizes.size())
        p.passes.passForward(s, half, p.sizes[step - 1], p.tables.passes.data() + p.offsets[step - 1]);
    else
        p.split(s, half);
}

template <typename Sample>
void RealFft<Sample>::inverseStep(std::size_t step, const Complex* spectrum, Sample* time)
{
    if (!plan_ || step >= steps())
        return;
    const std::size_t half = size_ / 2;
    const Plan& p = *plan_;
    if (step == 0)
        p.join(reinterpret_cast<const Sample*>(spectrum), time, half);
    else if (step == 1)
        p.passes.firstInverse(time, nullptr, time, half);
    else
        p.passes.passInverse(time, half, p.sizes[step - 2], p.tables.passes.data() + p.offsets[step - 2]);
}

template class RealFft<float>;
template class RealFft<double>;

} // namespace parv::dsp
