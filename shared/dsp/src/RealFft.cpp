// Real FFT plans: a real signal of size n is transformed as n/2 complex values z[t] = x[2t] + i·x[2t+1]
// by the complex passes of the path chosen at configure, and the two halves' spectra are then pulled
// apart (forward) or put together (inverse) in one sweep over pairs of bins k and n/2-k. Every step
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
    std::vector<Sample> roots;  // e^(-2πik/n), k ≤ n/4
    FftPasses<Sample> passes;
    std::vector<std::size_t> sizes;   // m of each radix-4 pass, in order
    std::vector<std::size_t> offsets; // where each pass's twiddles start

    // Z[k] = E[k] + i·O[k] with E, O the spectra of the even and odd samples, and
    // conj(Z[half-k]) = E[k] - i·O[k]; then X[k] = E[k] + w^k·O[k] and X[half-k] = conj(E[k] - w^k·O[k]).
    void split(Sample* s, std::size_t half) const
    {
        const Sample* w = roots.data();
        const Sample z0r = s[0], z0i = s[1];
        s[0] = z0r + z0i; // DC
        s[1] = z0r - z0i; // Nyquist
        constexpr Sample h = Sample(0.5);
        for (std::size_t k = 1; k <= half / 2; ++k) {
            const std::size_t j = half - k;
            const Sample ar = s[2 * k], ai = s[2 * k + 1], br = s[2 * j], bi = -s[2 * j + 1];
            const Sample er = h * (ar + br), ei = h * (ai + bi);
            const Sample orr = h * (ai - bi), oi = -h * (ar - br); // O = -i·(a - b)/2
            const Sample wr = w[2 * k], wi = w[2 * k + 1];
            const Sample tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
            s[2 * k] = er + tr;
            s[2 * k + 1] = ei + ti;
            s[2 * j] = er - tr;
            s[2 * j + 1] = ti - ei;
        }
    }

    // Twice Z[k] = E[k] + i·O[k], from e = X[k] + conj(X[half-k]) and o = (X[k] - conj(X[half-k]))·conj(w^k),
    // written straight to its bit-reversed place; the half-size inverse then yields n·x.
    void join(const Sample* s, Sample* time, std::size_t half) const
    {
        const std::uint32_t* reversed = tables.reversed.data();
        const Sample* w = roots.data();
        const Sample dc = s[0], nyquist = s[1];
        time[0] = dc + nyquist; // reversed[0] is 0
        time[1] = dc - nyquist;
        for (std::size_t k = 1; k <= half / 2; ++k) {
            const std::size_t j = half - k;
            const Sample ar = s[2 * k], ai = s[2 * k + 1], br = s[2 * j], bi = -s[2 * j + 1];
            const Sample er = ar + br, ei = ai + bi;
            const Sample dr = ar - br, di = ai - bi;
            const Sample wr = w[2 * k], wi = w[2 * k + 1];
            const Sample orr = dr * wr + di * wi, oi = di * wr - dr * wi;
            Sample* zk = time + 2 * reversed[k];
            Sample* zj = time + 2 * reversed[j];
            zk[0] = er - oi;
            zk[1] = ei + orr;
            zj[0] = er + oi;
            zj[1] = orr - ei;
        }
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
bool RealFft<Sample>::configure(std::size_t size, FftPath path)
{
    plan_.reset();
    size_ = 0;
    if (!isPlannableSize(size, kMinSize, kMaxSize) || !fftPathAvailable(path))
        return false;
    try {
        auto plan = std::make_unique<Plan>();
        plan->tables.build(size / 2);
        plan->roots = unitRoots<Sample>(size, size / 4 + 1);
        if constexpr (std::is_same_v<Sample, float>)
            plan->passes = fftKernels(path).single;
        else
            plan->passes = fftKernels(path).twice;
        std::size_t offset = 0;
        for (std::size_t m = firstPassSize(size / 2); m < size / 2; m *= 4) {
            plan->sizes.push_back(m);
            plan->offsets.push_back(offset);
            offset += 6 * m;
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
