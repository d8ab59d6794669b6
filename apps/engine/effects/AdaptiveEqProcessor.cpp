// The adaptive equalizer's frame work and its analysis every 20 ms, run on the audio thread. The
// analysis ring, the voicing detector's buffers and room for a block's outputs are allocated by the
// constructor.

#include "effects/AdaptiveEqProcessor.h"

#include "effects/EffectFrame.h"
#include "effects/VoiceModule.h"

#include <parv/CpuFeatures.h>
#include <parv/dsp/DoublePair.h>
#include <parv/dsp/FloatQuad.h>
#include <parv/dsp/RealFft.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

namespace parv::effects {

namespace {

using parv::dsp::DoublePair;
using parv::dsp::FloatQuad;

constexpr std::array<std::array<float, 3>, 3> kProfiles{{{0, -8, -16}, {-2, -6, -12}, {2, -6, -18}}};

// Designer types, centre frequencies and quality of the three sections.
constexpr int kSectionType[3] = {1, 0, 2}; // low shelf, peak, high shelf
constexpr double kSectionHz[3] = {300.0, 1500.0, 3000.0};
constexpr double kQuality = 0.55;

constexpr std::array<double, 5> kFlat{1, 0, 0, 0, 0};

float onePole(double hz, int rate)
{
    return float(1.0 - std::exp(-2.0 * std::numbers::pi * hz / rate));
}

float levelDb(double energy)
{
    return float(10.0 * std::log10(std::max(1e-18, energy)));
}

#if defined(__x86_64__) && defined(__clang__)
#define PARV_ADAPTIVE_EQ_WIDE 1
#include <immintrin.h>
#endif

// One section in the frame loop's form: the coefficients two to a pair (b0 b1, b2 a1, a2 and a zero), the
// states of left and right. Lane by lane it is Filter's arithmetic.
struct Section {
    DoublePair current[3];
    DoublePair target[3];
    DoublePair z1, z2;

    // One sample of both channels before the finiteness check: the output and the states' next values.
    struct Step {
        DoublePair y, n1, n2;
    };

    static void pack(const std::array<double, 5> &c, DoublePair (&to)[3])
    {
        to[0] = DoublePair::of(c[0], c[1]);
        to[1] = DoublePair::of(c[2], c[3]);
        to[2] = DoublePair::of(c[4], 0.0);
    }
    void setCurrent(const std::array<double, 5> &c) { pack(c, current); }
    void setTarget(const std::array<double, 5> &c) { pack(c, target); }
    void clear()
    {
        setCurrent(kFlat);
        setTarget(kFlat);
        z1 = z2 = DoublePair::all(0.0);
    }
    double coefficient(const DoublePair (&from)[3], std::size_t i) const
    {
        return i % 2 ? from[i / 2].lane1() : from[i / 2].lane0();
    }

    // Filter::smooth: every current coefficient moves the share of the way to its target.
    void glide(DoublePair share)
    {
        for (std::size_t i = 0; i < 3; ++i)
            current[i] = current[i] + share * (target[i] - current[i]);
    }
    // Filter::tick's arithmetic on both channels, the states left as they were.
    Step run(DoublePair x) const
    {
        const DoublePair b0 = current[0].lane0s(), b1 = current[0].lane1s(), b2 = current[1].lane0s();
        const DoublePair a1 = current[1].lane1s(), a2 = current[2].lane0s();
        const DoublePair y = b0 * x + z1;
        return {y, b1 * x - a1 * y + z2, b2 * x - a2 * y};
    }
    void commit(const Step &s)
    {
        z1 = flushed(s.n1, 1e-25);
        z2 = flushed(s.n2, 1e-25);
    }
    // Filter::tick's ending on both channels: a channel with a non-finite value clears its states and
    // gives 0.
    DoublePair settle(const Step &s)
    {
        commit(s);
        DoublePair y = s.y;
        // A lane of the sum of the three times zero is not-a-number exactly when one of them is not finite.
        const DoublePair zero = DoublePair::all(0.0);
        const int finite = finiteMask(s.y * zero + s.n1 * zero + s.n2 * zero);
        if (finite != 3) {
            double out[2], s1[2], s2[2];
            y.store(out);
            z1.store(s1);
            z2.store(s2);
            for (std::size_t ch = 0; ch < 2; ++ch)
                if (!(finite & (1 << ch)))
                    s1[ch] = s2[ch] = out[ch] = 0.0;
            y = DoublePair::load(out);
            z1 = DoublePair::load(s1);
            z2 = DoublePair::load(s2);
        }
        return y;
    }
    // Glides, then Filter::tick on both channels, the result rounded to float as tick's is.
    DoublePair advance(DoublePair share, DoublePair x)
    {
        glide(share);
        return advanceGlided(x);
    }
    DoublePair advanceGlided(DoublePair x) { return roundedToFloat(settle(run(x))); }
};

// One frame through the three sections, each gliding first. A value that is not finite in one section
// makes the last output or a sum of states not finite, so the frame runs unchecked and only a frame
// whose probe is not finite (or overflows) settles section by section.
DoublePair chain(Section (&sections)[3], DoublePair share, DoublePair x)
{
    for (Section &section : sections)
        section.glide(share);
    const Section::Step a = sections[0].run(x);
    const Section::Step b = sections[1].run(roundedToFloat(a.y));
    const Section::Step c = sections[2].run(roundedToFloat(b.y));
    const DoublePair probe = c.y + (((a.n1 + a.n2) + (b.n1 + b.n2)) + (c.n1 + c.n2));
    if (finiteMask(probe) == 3) [[likely]] {
        sections[0].commit(a);
        sections[1].commit(b);
        sections[2].commit(c);
        return roundedToFloat(c.y);
    }
    x = roundedToFloat(sections[0].settle(a));
    x = sections[1].advanceGlided(x);
    return sections[2].advanceGlided(x);
}

// Two one-pole low-passes per channel split a signal into three bands, and the band energies and the
// whole energy add up. Lanes: input left, output left, input right, output right.
//
// The energies are sums of halves of squares: they are kept doubled, as halving is exact and commutes
// with every rounding of the sum (the squares of float samples stay far from the ends of the double
// range), which saves a multiply per term.
struct Meters {
    FloatQuad lp300, lp3000;
    DoublePair band[3]; // low, mid, high; each of the input, then of the output; doubled
    DoublePair total;   // the input's, then the output's; doubled

    void add(FloatQuad in, FloatQuad split300, FloatQuad split3000)
    {
        {
            DoublePair left, right;
            in.widen(left, right);
            total = total + (left * left + right * right);
        }
        lp300 = lp300 + split300 * (in - lp300);
        lp3000 = lp3000 + split3000 * (in - lp3000);
        const FloatQuad split[3] = {lp300, lp3000 - lp300, in - lp3000};
        for (int b = 0; b < 3; ++b) {
            DoublePair left, right;
            split[b].widen(left, right);
            band[b] = band[b] + left * left;
            band[b] = band[b] + right * right;
        }
    }
    // Energy b (3 for the whole) of the input (lane 0) or the output (lane 1).
    double energy(int b, int lane) const
    {
        const DoublePair sum = DoublePair::all(0.5) * (b < 3 ? band[b] : total);
        return lane ? sum.lane1() : sum.lane0();
    }
};

} // namespace

void AdaptiveEqProcessor::Filter::smooth(float k)
{
    // Two coefficients at a time, each with the scalar arithmetic.
    const DoublePair share = DoublePair::all(k);
    for (std::size_t i = 0; i < 4; i += 2) {
        const DoublePair now = DoublePair::load(&current[i]);
        (now + share * (DoublePair::load(&target[i]) - now)).store(&current[i]);
    }
    current[4] += double(k) * (target[4] - current[4]);
}

float AdaptiveEqProcessor::Filter::tick(float x, int c)
{
    const auto &[b0, b1, b2, a1, a2] = current;
    const double y = b0 * x + z1[c];
    const double n1 = b1 * x - a1 * y + z2[c];
    const double n2 = b2 * x - a2 * y;
    if (!std::isfinite(y) || !std::isfinite(n1) || !std::isfinite(n2)) {
        z1[c] = z2[c] = 0.0;
        return 0.0f;
    }
    // Decaying states are flushed before they turn denormal.
    z1[c] = std::abs(n1) < 1e-25 ? 0.0 : n1;
    z2[c] = std::abs(n2) < 1e-25 ? 0.0 : n2;
    return float(y);
}

struct AdaptiveEqProcessor::Impl {
    // The skewed loop on four-double vectors, chosen once at construction.
    const bool wide;
    Impl(int r, bool widest)
        : wide(widest && parv::cpuHasAvx())
        , rate(r)
        , decimation(std::max(1, int(std::lround(r / 12000.0))))
        , hop(std::max(1, r / 50))
        , ring(std::size_t((r * 4 + 100 * decimation - 1) / (100 * decimation))) // 40 ms, rounded up
        , scratch(2 * ring.size() + 2) // the ring's running energies from the start and the end
        , split300(onePole(300.0, r))
        , split3000(onePole(3000.0, r))
        , analysis800(onePole(800.0, r))
        , smoothing(glideCoefficient(r))
    {
        std::size_t n = 4;
        while (n < 2 * ring.size())
            n *= 2;
        if (!correlation.configure(n))
            throw std::bad_alloc();
        correlationTime.assign(n, 0.0);
        correlationLags.assign(n, 0.0);
        correlationBins.assign(n / 2, {});
        outputs.assign(2 * std::size_t(hop), 0.0f);
    }

    const int rate;
    const int decimation;
    const int hop;
    std::vector<float> ring;
    std::vector<double> scratch; // the running energies of the ring in time order, mean removed
    // The ring's autocorrelation at every lag from one transform there and back, padded to at least
    // twice the ring so that no lag wraps: the ring in time order, mean removed, then zeros that stay,
    // as the lags come back in a buffer of their own.
    parv::dsp::RealFft<double> correlation;
    std::vector<double> correlationTime, correlationLags;
    std::vector<float> outputs; // a run's outputs before the meters see them (wide form)
    std::vector<std::complex<double>> correlationBins;
    // The analysis signal: its low-pass state, the decimation counter, the ring's write index (the
    // oldest entry) and fill.
    struct Analysis {
        float level = 0.0f;
        std::int32_t count = 0;
        std::size_t write = 0;
        std::uint64_t fill = 0;
    };
    Analysis signal;
    std::int32_t hopCount = 0;
    const float split300, split3000, analysis800, smoothing;

    AdaptiveEqSettings settings;
    Meters meters{}; // the band splits of input and output, and their energies since the last analysis
    std::array<float, 3> bandGainDb{};
    float makeupDb = 0.0f;
    float gain = 1.0f, targetGain = 1.0f;
    Section sections[3];
    mutable std::array<Filter, 3> view; // the sections as filters() shows them, filled when asked
    Readings readings;

    bool matching() const { return settings.matchLevel && settings.strength > 0.0f; }

    void coefficients()
    {
        for (int b = 0; b < 3; ++b) {
            const float db = settings.bandEnabled[b] ? bandGainDb[b] * settings.strength : 0.0f;
            readings.correctionDb[b] = db;
            const double hz = std::min(0.4 * rate, kSectionHz[b]);
            sections[b].setTarget(parv::VoiceModule::coefficients(kSectionType[b], hz, kQuality, db, rate));
        }
    }

    // Best normalised autocorrelation over the lags of 80..800 Hz; 0 until the ring is full.
    float voicing()
    {
        const std::size_t size = ring.size();
        if (signal.fill < size)
            return 0.0f;
        const int h = rate / decimation;
        const std::size_t lagMin = std::size_t(std::max(2, h / 800));
        const std::size_t lagMax = std::min(std::size_t(h / 80), size / 2);
        if (lagMin > lagMax)
            return 0.0f;
        double mean = 0.0;
        for (float v : ring)
            mean += v;
        mean /= double(size);
        const std::size_t older = size - signal.write; // the ring from its oldest value
        double *const x = correlationTime.data();
        for (std::size_t n = 0; n < older; ++n)
            x[n] = ring[signal.write + n] - mean;
        for (std::size_t n = older; n < size; ++n)
            x[n] = ring[n - older] - mean;
        // The energies of the leading and trailing parts come from running sums, the products from the
        // autocorrelation.
        // One loop carries both sums, so their chains of additions run side by side, in registers (the
        // two halves of one buffer could alias).
        double *const leading = scratch.data(), *const trailing = leading + size + 1;
        double lead = 0.0, trail = 0.0;
        leading[0] = lead;
        trailing[size] = trail;
        for (std::size_t n = 0, m = size - 1; n < size; ++n, --m) {
            lead += x[n] * x[n];
            trail += x[m] * x[m];
            leading[n + 1] = lead;
            trailing[m] = trail;
        }
        correlation.forward(x, correlationBins.data());
        const std::complex<double> packed = correlationBins[0]; // DC and Nyquist
        correlationBins[0] = {packed.real() * packed.real(), packed.imag() * packed.imag()};
        // std::norm two bins at a time: re·re + im·im, and a zero imaginary part.
        double *const bin = reinterpret_cast<double *>(correlationBins.data());
        std::size_t k = 1;
        for (; k + 2 <= correlationBins.size(); k += 2) {
            DoublePair re, im;
            DoublePair::deinterleave(bin + 2 * k, re, im);
            DoublePair::interleave(bin + 2 * k, re * re + im * im, DoublePair::all(0.0));
        }
        for (; k < correlationBins.size(); ++k)
            correlationBins[k] = std::norm(correlationBins[k]);
        correlation.inverse(correlationBins.data(), correlationLags.data());
        const double unscale = 1.0 / double(correlationLags.size());
        // Two lags at a time for the division and the root; the maximum taken in order, as before.
        double best = 0.0;
        std::size_t lag = lagMin;
        const DoublePair tiny = DoublePair::all(1e-12);
        for (; lag + 1 <= lagMax; lag += 2) {
            const DoublePair xy = DoublePair::load(&correlationLags[lag]) * DoublePair::all(unscale);
            const DoublePair xx = DoublePair::of(leading[size - lag], leading[size - lag - 1]);
            const DoublePair yy = DoublePair::load(trailing + lag);
            const int usable = lessMask(tiny, xx) & lessMask(tiny, yy);
            double score[2];
            (xy / sqrt(xx * yy)).store(score);
            for (int i = 0; i < 2; ++i)
                if (usable & (1 << i))
                    best = std::max(best, score[i]);
        }
        for (; lag <= lagMax; ++lag) {
            const std::size_t count = size - lag;
            const double xy = correlationLags[lag] * unscale;
            const double xx = leading[count], yy = trailing[lag];
            if (xx > 1e-12 && yy > 1e-12)
                best = std::max(best, xy / std::sqrt(xx * yy));
        }
        return float(std::clamp(best, 0.0, 1.0));
    }

    void learn()
    {
        const std::array<float, 3> &t =
            settings.target == 3 ? settings.targetDb : kProfiles[settings.target];
        const std::array<float, 3> &o = readings.outputBandDb;
        const float step = float(1.0 - std::exp(-double(hop) / double(float(rate) * settings.learnSeconds)));
        const float meanT = (t[0] + t[1] + t[2]) / 3.0f, meanO = (o[0] + o[1] + o[2]) / 3.0f;
        for (int b = 0; b < 3; ++b) {
            if (!settings.bandEnabled[b])
                continue;
            const float error = (t[b] - meanT) - (o[b] - meanO);
            bandGainDb[b] = std::clamp(bandGainDb[b] + step * std::clamp(error, -12.0f, 12.0f), -6.0f, 6.0f);
        }
        if (settings.matchLevel) {
            const double input = meters.energy(3, 0), output = meters.energy(3, 1);
            if (input > 1e-12 && output > 1e-12) {
                const float ratioDb = levelDb(input / output);
                makeupDb = std::clamp(makeupDb + step * std::clamp(ratioDb, -6.0f, 6.0f), -12.0f, 12.0f);
            }
            targetGain = std::pow(10.0f, makeupDb / 20.0f);
        } else {
            targetGain = 1.0f;
        }
        coefficients();
    }

    void analyze()
    {
        readings.confidence = voicing();
        for (int b = 0; b < 3; ++b) {
            readings.inputBandDb[b] = levelDb(meters.energy(b, 0) / hop);
            readings.outputBandDb[b] = levelDb(meters.energy(b, 1) / hop);
        }
        readings.analysisValid = false;
        readings.learning = false;
        if (meters.energy(3, 0) / hop > 1e-6) {
            readings.analysisValid = readings.confidence > 0.65f;
            if (readings.analysisValid && settings.enabled && !settings.freeze) {
                readings.learning = settings.strength > 0.0f;
                if (readings.learning)
                    learn();
            }
        }
        readings.outputMatchDb = matching() ? makeupDb : 0.0f;
        for (DoublePair &energy : meters.band)
            energy = DoublePair::all(0.0);
        meters.total = DoublePair::all(0.0);
    }

    // The analysis signal one frame on: low-passed mono, written to the ring at the decimated rate.
    void analysisStep(Analysis &a, float inL, float inR)
    {
        a.level += analysis800 * ((inL + inR) * 0.5f - a.level);
        if (++a.count >= decimation) {
            a.count = 0;
            ring[a.write] = a.level;
            a.write = a.write + 1 == ring.size() ? 0 : a.write + 1;
            a.fill = std::min<std::uint64_t>(a.fill + 1, ring.size());
        }
    }

    // The frame loop's state, held in locals while a run of frames lasts.
    struct Frames {
        float *x;
        Analysis a;
        Meters m;
        float g;
        float target;
        float smoothing;
        FloatQuad k300, k3000;

        // Sanitises frame t in place, steps the analysis signal and gives the frame as a pair.
        DoublePair enter(Impl &d, std::size_t t)
        {
            const float inL = safeSample(x[2 * t]), inR = safeSample(x[2 * t + 1]);
            x[2 * t] = inL;
            x[2 * t + 1] = inR;
            d.analysisStep(a, inL, inR);
            return DoublePair::of(inL, inR);
        }
        // Frame t's output from the last section's (float) output, over its sanitised input; the meters.
        void leave(std::size_t t, float yL, float yR)
        {
            g += smoothing * (target - g);
            const float inL = x[2 * t], inR = x[2 * t + 1];
            float out[2] = {yL * g, yR * g};
            for (float &v : out)
                v = safeSample(v);
            x[2 * t] = out[0];
            x[2 * t + 1] = out[1];
            const float lanes[4] = {inL, out[0], inR, out[1]};
            m.add(FloatQuad::load(lanes), k300, k3000);
        }
        void leave(std::size_t t, DoublePair y) { leave(t, float(y.lane0()), float(y.lane1())); }
    };

    void run(float *x, std::size_t n);
    static void skewed(Impl &d, Frames &io, Section (&sections)[3], DoublePair share, DoublePair &y0,
                       DoublePair &y1, std::size_t n);
#if defined(PARV_ADAPTIVE_EQ_WIDE)
    static void skewedWide(Impl &d, Frames &io, Section (&sections)[3], DoublePair share, DoublePair &y0,
                           DoublePair &y1, std::size_t n);
#endif
};

// The skewed loop's frames 2 to n - 1 (see Impl::run). On entry y0 holds the first section's output of
// frame 1 and y1 the second's of frame 0; on return, of frames n - 1 and n - 2.
void AdaptiveEqProcessor::Impl::skewed(Impl &d, Frames &io, Section (&sections)[3], DoublePair share,
                                       DoublePair &y0, DoublePair &y1, std::size_t n)
{
    Frames f = io;
    Section s0 = sections[0], s1 = sections[1], s2 = sections[2];
    for (std::size_t t = 2; t < n; ++t) {
        s2.glide(share);
        s1.glide(share);
        s0.glide(share);
        const Section::Step c = s2.run(y1), b = s1.run(y0), a = s0.run(f.enter(d, t));
        // A value that is not finite in a section makes its new z1 not finite, so one probe over the
        // states clears the step; the rare step it does not clear settles section by section.
        const DoublePair probe = ((a.n1 + a.n2) + (b.n1 + b.n2)) + (c.n1 + c.n2);
        if (finiteMask(probe) == 3) [[likely]] {
            s2.commit(c);
            s1.commit(b);
            s0.commit(a);
            f.leave(t - 2, roundedToFloat(c.y));
            y1 = roundedToFloat(b.y);
            y0 = roundedToFloat(a.y);
        } else {
            f.leave(t - 2, roundedToFloat(s2.settle(c)));
            y1 = roundedToFloat(s1.settle(b));
            y0 = roundedToFloat(s0.settle(a));
        }
    }
    sections[0] = s0;
    sections[1] = s1;
    sections[2] = s2;
    io = f;
}

#if defined(PARV_ADAPTIVE_EQ_WIDE)
namespace {

// Four doubles, one register under AVX: the first two sections side by side (left and right of each),
// the third's channels in a pair. Coefficients are held once per lane.
using Quad = double __attribute__((vector_size(32)));
using QuadBits = long long __attribute__((vector_size(32)));
using Duo = double __attribute__((vector_size(16)));
using DuoBits = long long __attribute__((vector_size(16)));
using Floats = float __attribute__((vector_size(16)));

template <class V, class Bits>
[[gnu::always_inline]] __attribute__((target("avx"))) inline V flushedWide(V v)
{
    const Bits bits = Bits(v);
    const Bits small = V(bits & 0x7fffffffffffffffLL) < 1e-25;
    return V(bits & ~small);
}

[[gnu::always_inline]] __attribute__((target("avx"))) inline Duo low(Quad q)
{
    return __builtin_shufflevector(q, q, 0, 1);
}

[[gnu::always_inline]] __attribute__((target("avx"))) inline Duo high(Quad q)
{
    return __builtin_shufflevector(q, q, 2, 3);
}

// The three sections in the wide loop's form: coefficient i of the first two in a quad (each twice,
// for left and right), the third's coefficients two to a quad (b0 b1, b2 a1, a2), the states likewise.
struct WideSections {
    Quad c01[5], t01[5], z1, z2;
    Quad c2[3], t2[3], w; // w: the third's z1, then its z2

    __attribute__((target("avx"))) void load(const Section (&s)[3])
    {
        for (std::size_t i = 0; i < 5; ++i) {
            const double a = s[0].coefficient(s[0].current, i), b = s[1].coefficient(s[1].current, i);
            const double ta = s[0].coefficient(s[0].target, i), tb = s[1].coefficient(s[1].target, i);
            c01[i] = Quad{a, a, b, b};
            t01[i] = Quad{ta, ta, tb, tb};
            const double c = s[2].coefficient(s[2].current, i), tc = s[2].coefficient(s[2].target, i);
            for (std::size_t lane = i % 2 * 2; lane < i % 2 * 2 + 2; ++lane) {
                c2[i / 2][lane] = c;
                t2[i / 2][lane] = tc;
            }
        }
        c2[2] = Quad{c2[2][0], c2[2][1], c2[2][0], c2[2][1]};
        t2[2] = Quad{t2[2][0], t2[2][1], t2[2][0], t2[2][1]};
        z1 = Quad{s[0].z1.lane0(), s[0].z1.lane1(), s[1].z1.lane0(), s[1].z1.lane1()};
        z2 = Quad{s[0].z2.lane0(), s[0].z2.lane1(), s[1].z2.lane0(), s[1].z2.lane1()};
        w = Quad{s[2].z1.lane0(), s[2].z1.lane1(), s[2].z2.lane0(), s[2].z2.lane1()};
    }
    // The current coefficients and the states back (the targets are the sections' own).
    __attribute__((target("avx"))) void store(Section (&s)[3]) const
    {
        for (std::size_t k = 0; k < 3; ++k) {
            double c[5];
            for (std::size_t i = 0; i < 5; ++i)
                c[i] = k < 2 ? c01[i][2 * k] : c2[i / 2][i % 2 * 2];
            s[k].setCurrent({c[0], c[1], c[2], c[3], c[4]});
        }
        s[0].z1 = DoublePair::of(z1[0], z1[1]);
        s[0].z2 = DoublePair::of(z2[0], z2[1]);
        s[1].z1 = DoublePair::of(z1[2], z1[3]);
        s[1].z2 = DoublePair::of(z2[2], z2[3]);
        s[2].z1 = DoublePair::of(w[0], w[1]);
        s[2].z2 = DoublePair::of(w[2], w[3]);
    }
};

} // namespace

// skewed on vectors: every lane does the scalar arithmetic (separate multiplies and adds, no fused
// forms), so the bits are the same.
__attribute__((target("avx"))) void AdaptiveEqProcessor::Impl::skewedWide(Impl &d, Frames &io,
                                                                          Section (&sections)[3],
                                                                          DoublePair share, DoublePair &y0,
                                                                          DoublePair &y1, std::size_t n)
{
    Frames f = io;
    WideSections packed;
    packed.load(sections);
    // The loop's copy, never addressed, so that it can stay in registers.
    WideSections live = packed;
    const double k = share.lane0();
    const Quad k4 = Quad{k, k, k, k};
    // The first section's output of the frame before and the second's of the one before that, as floats.
    Floats y = Floats{float(y0.lane0()), float(y0.lane1()), float(y1.lane0()), float(y1.lane1())};
    Duo last;
    // The output's gain and the meters, as Frames::leave keeps them.
    float g = f.g;
    Floats lp300 = f.m.lp300.v, lp3000 = f.m.lp3000.v;
    const Floats k300 = f.k300.v, k3000 = f.k3000.v;
    Duo band[3] = {f.m.band[0].v, f.m.band[1].v, f.m.band[2].v}, total = f.m.total.v;

    // Three passes, each with few enough values to stay in registers: the frames enter, the sections
    // run, then the meters take the frames as they leave.
    for (std::size_t t = 2; t < n; ++t)
        f.enter(d, t);
    float *const rendered = d.outputs.data();
    for (std::size_t t = 2; t < n; ++t) {
        for (std::size_t i = 0; i < 5; ++i)
            live.c01[i] = live.c01[i] + k4 * (live.t01[i] - live.c01[i]);
        for (std::size_t i = 0; i < 3; ++i)
            live.c2[i] = live.c2[i] + k4 * (live.t2[i] - live.c2[i]);
        const DoublePair in = DoublePair::of(f.x[2 * t], f.x[2 * t + 1]);
        const Quad x01 = __builtin_convertvector(
            (Floats{float(in.lane0()), float(in.lane1()), y[0], y[1]}), Quad);
        const Duo x2 = Duo{double(y[2]), double(y[3])};
        const Quad ya = live.c01[0] * x01 + live.z1;
        const Quad n1 = live.c01[1] * x01 - live.c01[3] * ya + live.z2;
        const Quad n2 = live.c01[2] * x01 - live.c01[4] * ya;
        const Duo yb = low(live.c2[0]) * x2 + low(live.w);
        const Duo m1 = high(live.c2[0]) * x2 - high(live.c2[1]) * yb + high(live.w);
        const Duo m2 = low(live.c2[1]) * x2 - low(live.c2[2]) * yb;
        // As in skewed: a value that is not finite makes its section's new z1 not finite.
        const Quad sum = n1 + n2;
        const Duo probe = (low(sum) + high(sum)) + (m1 + m2);
        const Duo zero = probe * 0.0;
        const DuoBits finite = zero == zero;
        if (finite[0] && finite[1]) [[likely]] {
            live.z1 = flushedWide<Quad, QuadBits>(n1);
            live.z2 = flushedWide<Quad, QuadBits>(n2);
            live.w = flushedWide<Quad, QuadBits>(__builtin_shufflevector(m1, m2, 0, 1, 2, 3));
            last = yb;
            y = __builtin_convertvector(ya, Floats);
        } else {
            // Rare: settle each section on its own, the scalar way, then carry on.
            packed = live;
            packed.store(sections);
            const DoublePair outA = roundedToFloat(sections[0].settle(sections[0].run(in)));
            const DoublePair outB =
                roundedToFloat(sections[1].settle(sections[1].run(DoublePair::of(y[0], y[1]))));
            const DoublePair outC =
                roundedToFloat(sections[2].settle(sections[2].run(DoublePair::of(y[2], y[3]))));
            packed.load(sections);
            live = packed;
            last = outC.v;
            y = Floats{float(outA.lane0()), float(outA.lane1()), float(outB.lane0()), float(outB.lane1())};
        }

        // Frame t - 2's output: Frames::leave lane by lane.
        g += f.smoothing * (f.target - g);
        Floats out = __builtin_convertvector((__builtin_shufflevector(last, last, 0, 1, 0, 1)), Floats) *
                     Floats{g, g, g, g};
        {
            // safeSample: |x| below infinity is false for infinities and not-a-number.
            const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), out);
            const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
            const __m128 finite = _mm_cmplt_ps(magnitude, infinity);
            const __m128 held = _mm_min_ps(_mm_max_ps(out, _mm_set1_ps(-64.0f)), _mm_set1_ps(64.0f));
            out = _mm_and_ps(finite, held);
        }
        rendered[2 * (t - 2)] = out[0];
        rendered[2 * (t - 2) + 1] = out[1];
    }
    // The meters (Meters::add lane by lane), each frame's output taking the place of its input.
    for (std::size_t t = 0; t + 2 < n; ++t) {
        float *const frame = f.x + 2 * t;
        const Floats before = Floats{frame[0], frame[1], 0.0f, 0.0f}; // sanitised on entering
        const Floats out = Floats{rendered[2 * t], rendered[2 * t + 1], 0.0f, 0.0f};
        frame[0] = out[0];
        frame[1] = out[1];
        const Floats lanes = __builtin_shufflevector(before, out, 0, 4, 1, 5);
        const Quad wide = __builtin_convertvector(lanes, Quad);
        const Quad squares = wide * wide;
        total = total + (low(squares) + high(squares));
        lp300 = lp300 + k300 * (lanes - lp300);
        lp3000 = lp3000 + k3000 * (lanes - lp3000);
        const Floats split[3] = {lp300, lp3000 - lp300, lanes - lp3000};
        for (std::size_t b = 0; b < 3; ++b) {
            const Quad part = __builtin_convertvector(split[b], Quad);
            const Quad square = part * part;
            band[b] = band[b] + low(square);
            band[b] = band[b] + high(square);
        }
    }
    f.g = g;
    f.m.lp300.v = lp300;
    f.m.lp3000.v = lp3000;
    for (std::size_t b = 0; b < 3; ++b)
        f.m.band[b].v = band[b];
    f.m.total.v = total;
    packed = live;
    packed.store(sections);
    y0 = DoublePair::of(y[0], y[1]);
    y1 = DoublePair::of(y[2], y[3]);
    io = f;
}
#endif

// Frames up to the next analysis. Each frame's three sections form one serial chain, so with the
// sections enabled they run skewed: in one step the first section takes frame t, the second frame t - 1
// and the third frame t - 2, three independent chains. Every section sees the same values in the same
// order as frame by frame, so the output is the same to the bit.
void AdaptiveEqProcessor::Impl::run(float *x, std::size_t n)
{
    Frames f{x, signal, meters, gain, targetGain,
             smoothing, FloatQuad::all(split300), FloatQuad::all(split3000)};
    if (!settings.enabled) {
        for (std::size_t t = 0; t < n; ++t) {
            const DoublePair in = f.enter(*this, t);
            f.g += smoothing * (f.target - f.g);
            const float inL = float(in.lane0()), inR = float(in.lane1());
            const float lanes[4] = {inL, inL, inR, inR};
            f.m.add(FloatQuad::load(lanes), f.k300, f.k3000);
        }
    } else if (n < 3) {
        // Too short to skew.
        const DoublePair share = DoublePair::all(smoothing);
        for (std::size_t t = 0; t < n; ++t)
            f.leave(t, chain(sections, share, f.enter(*this, t)));
    } else {
        const DoublePair share = DoublePair::all(smoothing);
        Section &s0 = sections[0], &s1 = sections[1], &s2 = sections[2];
        // y0: the first section's output of the frame before; y1: the second's of the one before that.
        DoublePair y0 = s0.advance(share, f.enter(*this, 0));
        DoublePair y1 = s1.advance(share, y0);
        y0 = s0.advance(share, f.enter(*this, 1));
#if defined(PARV_ADAPTIVE_EQ_WIDE)
        if (wide)
            skewedWide(*this, f, sections, share, y0, y1, n);
        else
#endif
            skewed(*this, f, sections, share, y0, y1, n);
        f.leave(n - 2, s2.advance(share, y1));
        y1 = s1.advance(share, y0);
        f.leave(n - 1, s2.advance(share, y1));
    }
    signal = f.a;
    meters = f.m;
    gain = f.g;
}

AdaptiveEqProcessor::AdaptiveEqProcessor(int sampleRate, bool widest)
{
    requireEffectRate(sampleRate);
    impl_ = std::make_unique<Impl>(sampleRate, widest);
    for (Section &section : impl_->sections)
        section.clear();
    impl_->coefficients();
}

AdaptiveEqProcessor::~AdaptiveEqProcessor() = default;

bool AdaptiveEqProcessor::configure(const AdaptiveEqSettings &s)
{
    bool valid = withinZeroTo(s.strength, 1.0f) && finiteWithin(s.learnSeconds, 0.1f, 60.0f) && s.target <= 3;
    for (float db : s.targetDb)
        valid = valid && finiteWithin(db, -60.0f, 20.0f);
    if (!valid)
        return false;
    Impl &d = *impl_;
    d.settings = s;
    d.targetGain = d.matching() ? std::pow(10.0f, d.makeupDb / 20.0f) : 1.0f;
    d.coefficients();
    return true;
}

void AdaptiveEqProcessor::reset()
{
    Impl &d = *impl_;
    d.readings = Readings{};
    d.bandGainDb = {};
    d.makeupDb = 0.0f;
    d.meters = Meters{};
    d.signal = Impl::Analysis{};
    std::fill(d.ring.begin(), d.ring.end(), 0.0f);
    d.hopCount = 0;
    d.gain = d.targetGain = 1.0f;
    for (Section &section : d.sections)
        section.clear();
    d.coefficients();
}

void AdaptiveEqProcessor::process(float &left, float &right)
{
    // A frame of Impl::run's, on the state in place. The frame stays in locals until its end: a write
    // through the references would have to be read back, as they could alias the state.
    Impl &d = *impl_;
    const float inL = safeSample(left), inR = safeSample(right);
    d.analysisStep(d.signal, inL, inR);
    const float gain = d.gain += d.smoothing * (d.targetGain - d.gain);
    float outL = inL, outR = inR;
    if (d.settings.enabled) {
        const DoublePair y = chain(d.sections, DoublePair::all(d.smoothing), DoublePair::of(inL, inR));
        outL = safeSample(float(y.lane0()) * gain);
        outR = safeSample(float(y.lane1()) * gain);
    }
    left = outL;
    right = outR;
    const float lanes[4] = {inL, outL, inR, outR};
    d.meters.add(FloatQuad::load(lanes), FloatQuad::all(d.split300), FloatQuad::all(d.split3000));
    if (++d.hopCount >= d.hop) {
        d.hopCount = 0;
        d.analyze();
    }
}

void AdaptiveEqProcessor::processBlock(float *frames, std::size_t count)
{
    Impl &d = *impl_;
    while (count > 0) {
        const std::size_t n = std::min(count, std::size_t(d.hop - d.hopCount));
        d.run(frames, n);
        frames += 2 * n;
        count -= n;
        d.hopCount += std::int32_t(n);
        if (d.hopCount >= d.hop) {
            d.hopCount = 0;
            d.analyze();
        }
    }
}

const AdaptiveEqSettings &AdaptiveEqProcessor::settings() const
{
    return impl_->settings;
}

const AdaptiveEqProcessor::Readings &AdaptiveEqProcessor::readings() const
{
    return impl_->readings;
}

const std::array<AdaptiveEqProcessor::Filter, 3> &AdaptiveEqProcessor::filters() const
{
    const Impl &d = *impl_;
    for (std::size_t b = 0; b < 3; ++b) {
        const Section &s = d.sections[b];
        Filter &f = d.view[b];
        for (std::size_t i = 0; i < 5; ++i) {
            f.current[i] = s.coefficient(s.current, i);
            f.target[i] = s.coefficient(s.target, i);
        }
        s.z1.store(f.z1.data());
        s.z2.store(f.z2.data());
    }
    return d.view;
}

float AdaptiveEqProcessor::gain() const
{
    return impl_->gain;
}

int AdaptiveEqProcessor::tailFrames() const
{
    return impl_->rate / 2;
}

} // namespace parv::effects
