// The design search of the linear-phase equaliser (preparing thread).

#include "effects/dsp/LinearPhaseDesign.h"

#include "effects/dsp/LinearPhaseTarget.h"

#include <parv/dsp/LargeAllocator.h>
#include <parv/dsp/RealFft.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <ctime>
#include <limits>
#include <new>
#include <numbers>

namespace parv::linearphase {

namespace {

using Complex = std::complex<double>;

constexpr double kPi = std::numbers::pi;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kFloatCheckDb = 0.195;
constexpr std::size_t kLanes = 16; // independent phasors keep the pipeline busy
constexpr std::size_t kReseed = 1024;
constexpr std::size_t kGridBytes = std::size_t{256} << 10;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Level in dB, floored at -80 dB; NaN when not finite.
double levelDb(double amplitude)
{
    if (!std::isfinite(amplitude))
        return std::numeric_limits<double>::quiet_NaN();
    return std::max(20.0 * std::log10(std::max(std::fabs(amplitude), 1e-12)), -80.0);
}

// levelDb of the amplitude whose square is `power`, without its root.
double powerDb(double power)
{
    if (!std::isfinite(power))
        return std::numeric_limits<double>::quiet_NaN();
    return std::max(10.0 * std::log10(std::max(power, 1e-24)), -80.0);
}

double deviation(double designDb, double targetDb)
{
    const double e = std::fabs(designDb - targetDb);
    return std::isnan(e) ? kInfinity : e;
}

// A(w) = 2·Σ_{m=0..c} h[c-m]·cos(m·w) - h[c] at Lanes angles at once: each phasor step waits on the last,
// so many angles advance together. Re-seeding every kReseed taps bounds the phasors' rounding drift.
template <std::size_t Lanes>
[[gnu::always_inline]] inline void zeroPhase(const double *taps, std::size_t centre, const double *angles,
                                             double *out)
{
    double ur[Lanes], ui[Lanes], cr[Lanes], ci[Lanes], acc[Lanes] = {};
    for (std::size_t l = 0; l < Lanes; ++l) {
        ur[l] = std::cos(angles[l]);
        ui[l] = std::sin(angles[l]);
    }
    const std::size_t terms = centre + 1;
    for (std::size_t start = 0; start < terms; start += kReseed) {
        for (std::size_t l = 0; l < Lanes; ++l) {
            cr[l] = std::cos(double(start) * angles[l]);
            ci[l] = std::sin(double(start) * angles[l]);
        }
        const std::size_t end = std::min(terms, start + kReseed);
        for (std::size_t m = start; m < end; ++m) {
            const double h = taps[centre - m];
            for (std::size_t l = 0; l < Lanes; ++l) {
                acc[l] += h * cr[l];
                const double r = cr[l] * ur[l] - ci[l] * ui[l];
                ci[l] = cr[l] * ui[l] + ci[l] * ur[l];
                cr[l] = r;
            }
        }
    }
    for (std::size_t l = 0; l < Lanes; ++l)
        out[l] = 2.0 * acc[l] - taps[centre];
}

// The search's allowance of its thread's processor time; checking costs one clock read.
class TimeLimit {
public:
    explicit TimeLimit(std::chrono::nanoseconds limit)
        : end_(limit > std::chrono::nanoseconds::zero() ? threadTime() + limit : std::chrono::nanoseconds::max())
    {
    }

    // Throws std::bad_alloc once the allowance is spent.
    void check() const
    {
        if (end_ != std::chrono::nanoseconds::max() && threadTime() > end_)
            throw std::bad_alloc();
    }

private:
    static std::chrono::nanoseconds threadTime()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }

    std::chrono::nanoseconds end_;
};

struct CheckGrid {
    std::vector<double> angles;
    std::vector<double> targetDb;
};

CheckGrid makeCheckGrid(const VoiceSettings &settings, int rate, const Target &target)
{
    CheckGrid g;
    const std::vector<double> hz = checkGrid(settings, rate);
    g.angles.reserve(hz.size());
    g.targetDb.reserve(hz.size());
    for (double f : hz) {
        const double w = 2.0 * kPi * f / rate;
        g.angles.push_back(w);
        g.targetDb.push_back(levelDb(target.magnitude(w)));
    }
    return g;
}

// The zero-phase amplitude of a symmetric filter at any angle, from one FFT of its taps: Gaussian gridding.
// The taps, divided by the Gaussian's spectrum, are transformed on `size` points (at least twice the
// taps' length); the amplitude at an angle is the Gaussian-weighted sum of the 2·kSpread nearest points.
// Spread and width balance the kernel's cut-off against the transform's aliasing at about 1e-12 of the
// taps' sum (1e-15 at four times), far below the check's hundredths of a decibel and its -80 dB floor;
// the cost is one transform plus a few dozen products per angle, whatever the length.
class GaussianGrid {
public:
    static constexpr int kSpread = 12;

    // `fft` is configured to `size` >= 2·(taps - 1); `time` and `bins` hold at least its size.
    GaussianGrid(const std::vector<double> &taps, dsp::RealFft<double> &fft, double *time, Complex *bins)
        : bins_(bins)
        , size_(fft.size())
    {
        const std::size_t centre = (taps.size() - 1) / 2;
        const double n = double(size_);
        tau_ = kPi * kSpread / (n * (n - double(centre)));
        scale_ = std::sqrt(kPi / tau_) / n;
        std::fill(time, time + size_, 0.0);
        for (std::size_t m = 0; m <= centre; ++m) {
            const double a = taps[centre - m] * std::exp(double(m) * double(m) * tau_);
            time[m] = a;
            if (m)
                time[size_ - m] = a;
        }
        fft.forward(time, bins);
    }

    // A(w) for 0 <= w <= pi.
    double amplitude(double w) const
    {
        const double step = 2.0 * kPi / double(size_);
        const auto nearest = std::ptrdiff_t(std::floor(w / step));
        const auto half = std::ptrdiff_t(size_ / 2);
        double sum = 0.0;
        for (std::ptrdiff_t k = nearest - kSpread + 1; k <= nearest + kSpread; ++k) {
            const double d = w - double(k) * step;
            sum += value(k < 0 ? -k : (k > half ? 2 * half - k : k), half) * std::exp(-d * d / (4.0 * tau_));
        }
        return sum * scale_;
    }

private:
    // The transform at point k of 0..size/2, real for even taps.
    double value(std::ptrdiff_t k, std::ptrdiff_t half) const
    {
        return k == 0 ? bins_[0].real() : k == half ? bins_[0].imag() : bins_[std::size_t(k)].real();
    }

    const Complex *bins_;
    std::size_t size_;
    double tau_ = 0.0;
    double scale_ = 0.0;
};

// The grid's worst deviation, stopping as soon as it exceeds the tolerance; `failing` then names the
// point that exceeded it.
double gridError(const GaussianGrid &amplitudes, const CheckGrid &g, double tolerance, std::size_t &failing)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < g.angles.size() && worst <= tolerance; ++i) {
        worst = std::max(worst, deviation(levelDb(amplitudes.amplitude(g.angles[i])), g.targetDb[i]));
        failing = i;
    }
    return worst;
}

// The grid points where the last candidates failed: a candidate that fails at one of them is refused
// from a sum over its taps at that angle alone, without the grid's transform. The sum and the grid
// agree to about 1e-12 of the taps' sum, so a refusal here is one the grid would make.
class FailingPoints {
public:
    bool refuses(const std::vector<double> &taps, const CheckGrid &g, double tolerance) const
    {
        // All points in one sweep of the taps: each sum waits on its own last step, so several run in
        // the time of one.
        double angles[kPoints], amplitudes[kPoints];
        for (std::size_t k = 0; k < count_; ++k)
            angles[k] = g.angles[points_[k]];
        zeroPhaseAmplitudes(taps, angles, count_, amplitudes);
        for (std::size_t k = 0; k < count_; ++k)
            if (deviation(levelDb(amplitudes[k]), g.targetDb[points_[k]]) > tolerance)
                return true;
        return false;
    }

    void add(std::size_t point)
    {
        for (std::size_t k = 0; k < count_; ++k)
            if (points_[k] == point)
                return;
        points_[next_] = point;
        next_ = (next_ + 1) % kPoints;
        count_ = std::min(count_ + 1, kPoints);
    }

private:
    static constexpr std::size_t kPoints = 4;
    std::size_t points_[kPoints] = {};
    std::size_t count_ = 0, next_ = 0;
};

// The taps rounded to float, against the target's magnitude at the M + 1 points of the dense grid: the
// zero-phase amplitude of the float taps there from evenTransform (the same magnitude as their DFT's; levelDb
// drops the sign). `values` holds M + 1 doubles.
double floatTapsError(const std::vector<double> &taps, const double *amplitude, std::size_t m,
                      dsp::RealFft<double> &fft, const UnitRoots &roots, double *values, Complex *bins)
{
    const std::size_t centre = (taps.size() - 1) / 2;
    for (std::size_t j = 0; j <= centre; ++j)
        values[j] = double(float(taps[centre + j]));
    std::fill(values + centre + 1, values + m + 1, 0.0);
    evenTransform(values, m, fft, roots, bins, values, m);
    double worst = std::max(deviation(levelDb(values[0]), levelDb(amplitude[0])),
                            deviation(levelDb(values[m]), levelDb(amplitude[m])));
    // Above the -80 dB floor a bin's error is |10·log10(power / target²)|: the extreme ratios are kept
    // and turned into decibels once, instead of two logarithms per bin.
    constexpr double kFloorPower = 1e-8;
    const double highest = std::pow(10.0, kFloatCheckDb / 10.0), lowest = 1.0 / highest;
    double most = 1.0, least = 1.0;
    for (std::size_t k = 1; k < m && worst <= kFloatCheckDb && most <= highest && least >= lowest; ++k) {
        const double power = values[k] * values[k], target = amplitude[k] * amplitude[k];
        if (power >= kFloorPower && target >= kFloorPower && std::isfinite(power) && std::isfinite(target)) {
            const double ratio = power / target;
            most = std::max(most, ratio);
            least = std::min(least, ratio);
        } else {
            worst = std::max(worst, deviation(powerDb(power), levelDb(amplitude[k])));
        }
    }
    return std::max({worst, 10.0 * std::log10(most), -10.0 * std::log10(least)});
}

// `half`, when of half the size, lends the plan the twiddles they share.
void planOrThrow(dsp::RealFft<double> &fft, std::size_t size, const dsp::RealFft<double> &half = {})
{
    if (!fft.configure(size, half))
        throw std::bad_alloc();
}

} // namespace

std::size_t designScratchBytes(std::size_t taps)
{
    // A bound, not the exact count: a real transform of n doubles plans about 32·n bytes and needs 16·n
    // of buffers, counted for the dense size M = 4(X - 1) and the sampling size X - 1, with the target on
    // M/2 + 1 bins (signed), three tap-sized vectors and a plan of size M/2. The search holds less (its
    // transforms are of M/2 and X - 1 points); the bound stays, so that budgets refuse what they refused.
    const std::size_t m = 4 * (taps - 1);
    return 48 * (m + m / 4) + 16 * m + 8 * (m / 2 + 1) + 24 * taps + kGridBytes;
}

void zeroPhaseAmplitudes(const std::vector<double> &taps, const double *angles, std::size_t count, double *out)
{
    const std::size_t centre = (taps.size() - 1) / 2;
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        zeroPhase<kLanes>(taps.data(), centre, angles + i, out + i);
    for (; i + 4 <= count; i += 4)
        zeroPhase<4>(taps.data(), centre, angles + i, out + i);
    for (; i + 2 <= count; i += 2)
        zeroPhase<2>(taps.data(), centre, angles + i, out + i);
    for (; i < count; ++i)
        zeroPhase<1>(taps.data(), centre, angles + i, out + i);
}

void evenTransform(double *a, std::size_t m, dsp::RealFft<double> &fft, const UnitRoots &roots,
                   std::complex<double> *bins, double *out, std::size_t last)
{
    double odd = a[0] - a[m]; // C[1]
    a[0] = 0.5 * (a[0] + a[m]);
    for (std::size_t j = 1; j < m / 2; ++j) { // a[m/2] folds onto itself unchanged
        double c = 0.0, minusSin = 0.0;
        roots.at(j, c, minusSin);
        const double p = a[j], q = a[m - j];
        odd += 2.0 * c * (p - q);
        const double sum = 0.5 * (p + q), turned = minusSin * (q - p);
        a[j] = sum - turned;
        a[m - j] = sum + turned;
    }
    fft.forward(a, bins);
    const double nyquist = 2.0 * bins[0].imag();
    out[0] = 2.0 * bins[0].real();
    for (std::size_t k = 1; k < m / 2 && 2 * k - 1 <= last; ++k) {
        out[2 * k - 1] = odd;
        if (2 * k <= last)
            out[2 * k] = 2.0 * bins[k].real();
        odd -= 2.0 * bins[k].imag();
    }
    if (m - 1 <= last)
        out[m - 1] = odd;
    if (m <= last)
        out[m] = nyquist;
}

Design design(const VoiceSettings &settings, int rate, std::size_t maxTaps, ByteBudget &budget,
              std::chrono::nanoseconds timeLimit)
{
    const TimeLimit limit(timeLimit);
    Design result;
    result.error = checkSettings(settings, rate);
    if (result.error)
        return result;
    const Target target = makeTarget(settings, rate);
    const CheckGrid grid = makeCheckGrid(settings, rate, target);
    const double signAtNyquist = target.notchAngles.size() % 2 ? -1.0 : 1.0;

    // The last length's half-dense plan: this length's sampling size, and half of its half-dense size (the
    // size of its even transforms and its grid), whose plan it lends its twiddles.
    dsp::RealFft<double> previous;
    // The buffers of the longest length the search may reach, of which each length uses the start: pages
    // are only had where a length writes, and a longer one finds the shorter ones' already there. Every
    // transform writes all it reads back, so they start unset. A complex double is laid out as two
    // doubles, as the transforms themselves read it. The first length's grid is on its dense size. Each
    // length says how far it reaches, so that only the large pages it fills are had as large pages.
    std::size_t longest = kFirstTaps;
    while (2 * longest - 1 <= maxTaps)
        longest = 2 * longest - 1;
    const std::size_t mostDense = 4 * (longest - 1);
    const std::size_t values = std::max(mostDense / 2 + 1, 4 * (kFirstTaps - 1));
    const dsp::LargeArray<double> amplitudeBuffer(mostDense / 2 + 1), timeBuffer(values), binsBuffer(values);
    double *const amplitude = amplitudeBuffer.data();
    double *const time = timeBuffer.data();
    Complex *const bins = reinterpret_cast<Complex *>(binsBuffer.data());
    FailingPoints failing;
    for (std::size_t x = kFirstTaps; x <= maxTaps; x = 2 * x - 1) {
        limit.check();
        const double tolerance = x < 2049 ? 0.02 : 0.195;
        ByteBudget::Reservation scratch = budget.reserve(designScratchBytes(x));
        const std::size_t dense = 4 * (x - 1);
        const std::size_t half = dense / 2;
        const std::size_t centre = (x - 1) / 2;

        // The signed target on the dense grid, for the sampling; the float check reads its magnitude. The
        // last length's grid is every other point of this one (the same angles, bit for bit): from the top
        // down its values move to their new places, and only the new points are evaluated.
        const bool halves = x > kFirstTaps; // else the first length, whose grid is of the dense size
        amplitudeBuffer.use(half + 1);
        timeBuffer.use(halves ? half + 1 : dense);
        binsBuffer.use(halves ? half + 1 : dense);
        const UnitRoots roots(dense);
        const auto evaluate = [&](std::size_t a, std::size_t b) { // points a and b (or a alone, as b)
            const double wa = 2.0 * kPi * double(a) / double(dense), wb = 2.0 * kPi * double(b) / double(dense);
            double ra = 0.0, ia = 0.0, rb = 0.0, ib = 0.0;
            roots.at(a, ra, ia);
            roots.at(b, rb, ib);
            const dsp::DoublePair m = target.magnitudes(dsp::DoublePair::of(ra, rb), dsp::DoublePair::of(ia, ib));
            amplitude[a] = target.notchesBelow(wa) % 2 ? -m.lane0() : m.lane0();
            amplitude[b] = target.notchesBelow(wb) % 2 ? -m.lane1() : m.lane1();
        };
        std::size_t waiting = kNone; // a new point, evaluated with the next
        for (std::size_t k = half + 1; k-- > 0;) {
            if (halves && k % 2 == 0 && k > 0 && k < half) {
                amplitude[k] = amplitude[k / 2];
            } else if (waiting == kNone) {
                waiting = k;
            } else {
                evaluate(waiting, k);
                waiting = kNone;
            }
        }
        if (waiting != kNone)
            evaluate(waiting, waiting);
        amplitude[0] = std::fabs(amplitude[0]);
        amplitude[half] = std::fabs(amplitude[half]) * signAtNyquist;

        dsp::RealFft<double> halfFft, sparseFft, firstGrid;
        planOrThrow(halfFft, half, previous);
        if (previous.size() == x - 1)
            sparseFft = std::move(previous);
        else
            planOrThrow(sparseFft, x - 1);
        if (!halves)
            planOrThrow(firstGrid, dense, halfFft);
        std::vector<double> taps(x);

        for (std::size_t z : {std::size_t{4}, std::size_t{1}}) {
            const std::size_t n = z * (x - 1);
            const double scale = 1.0 / double(n);
            if (z == 4) {
                // The sampled target is even: its inverse from the half-size plan.
                std::copy(amplitude, amplitude + half + 1, time);
                evenTransform(time, half, halfFft, roots, bins, time, centre);
                taps[centre] = time[0] * scale;
                for (std::size_t m = 1; m <= centre; ++m)
                    taps[centre - m] = taps[centre + m] = time[m] * scale;
            } else {
                bins[0] = {amplitude[0], amplitude[half]};
                for (std::size_t m = 1; m < n / 2; ++m)
                    bins[m] = {amplitude[m * 4], 0.0};
                sparseFft.inverse(bins, time);
                taps[centre] = time[0] * scale;
                for (std::size_t m = 1; m <= centre; ++m)
                    taps[centre - m] = taps[centre + m] = (time[m] + time[n - m]) * 0.5 * scale;
                taps[0] = taps[x - 1] = time[n / 2] * 0.5 * scale;
            }
            limit.check();

            if (failing.refuses(taps, grid, tolerance))
                continue;
            // Twice the taps' length is grid enough: the half-dense plan.
            dsp::RealFft<double> &gridFft = halves ? halfFft : firstGrid;
            std::size_t failedAt = 0;
            const double onGrid = gridError(GaussianGrid(taps, gridFft, time, bins), grid, tolerance, failedAt);
            limit.check();
            if (onGrid > tolerance) {
                failing.add(failedAt);
                continue;
            }
            const double e = std::max(onGrid, floatTapsError(taps, amplitude, half, halfFft, roots, time, bins));
            if (e <= tolerance) {
                result.taps = std::move(taps);
                result.errorDb = e;
                return result;
            }
        }
        previous = std::move(halfFft);
    }
    result.error = 4;
    return result;
}

} // namespace parv::linearphase
