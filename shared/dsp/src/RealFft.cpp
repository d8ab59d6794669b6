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

    // Z[k] = E[k] + i·O[k] with E, O the spectra of the even and odd samples, and
    // conj(Z[half-k]) = E[k] - i·O[k]; then X[k] = E[k] + w^k·O[k] and X[half-k] = conj(E[k] - w^k·O[k]).
    const Sample* w = plan_->roots.data();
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

template <typename Sample>
void RealFft<Sample>::inverse(const Complex* spectrum, Sample* time)
{
    if (!plan_)
        return;
    const std::size_t half = size_ / 2;
    const std::uint32_t* reversed = plan_->tables.reversed.data();
    const auto* s = reinterpret_cast<const Sample*>(spectrum);
    const Sample* w = plan_->roots.data();

    // Twice Z[k] = E[k] + i·O[k], from e = X[k] + conj(X[half-k]) and o = (X[k] - conj(X[half-k]))·conj(w^k),
    // written straight to its bit-reversed place; the half-size inverse then yields n·x.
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
    plan_->passes.inverse(time, nullptr, time, half, plan_->tables.passes.data());
}

template class RealFft<float>;
template class RealFft<double>;

} // namespace parv::dsp
