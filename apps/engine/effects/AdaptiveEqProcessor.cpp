// The adaptive equalizer's frame work and its analysis every 20 ms, run on the audio thread. The
// analysis ring and its linear copy for the voicing detector are allocated by the constructor.

#include "effects/AdaptiveEqProcessor.h"

#include "effects/EffectFrame.h"
#include "effects/VoiceModule.h"

#include <parv/dsp/DoublePair.h>
#include <parv/dsp/FloatQuad.h>
#include <parv/dsp/RealFft.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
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
        return roundedToFloat(settle(run(x)));
    }
};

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
    explicit Impl(int r)
        : rate(r)
        , decimation(std::max(1, int(std::lround(r / 12000.0))))
        , hop(std::max(1, r / 50))
        , ring(std::size_t((r * 4 + 100 * decimation - 1) / (100 * decimation))) // 40 ms, rounded up
        , scratch(3 * ring.size() + 2) // the ring, then its running energies from the start and the end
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
        correlationBins.assign(n / 2, {});
    }

    const int rate;
    const int decimation;
    const int hop;
    std::vector<float> ring;
    std::vector<double> scratch; // the ring in time order, mean removed, and its running energies
    // The ring's autocorrelation at every lag from one transform there and back, padded to at least
    // twice the ring so that no lag wraps.
    parv::dsp::RealFft<double> correlation;
    std::vector<double> correlationTime;
    std::vector<std::complex<double>> correlationBins;
    std::uint64_t ringWrite = 0;
    std::uint64_t ringFill = 0;
    std::int32_t decimationCount = 0;
    std::int32_t hopCount = 0;
    const float split300, split3000, analysis800, smoothing;

    AdaptiveEqSettings settings;
    Meters meters{}; // the band splits of input and output, and their energies since the last analysis
    float level = 0.0f;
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
        if (ringFill < size)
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
        const std::size_t older = size - std::size_t(ringWrite); // the ring from its oldest value
        for (std::size_t n = 0; n < older; ++n)
            scratch[n] = ring[std::size_t(ringWrite) + n] - mean;
        for (std::size_t n = older; n < size; ++n)
            scratch[n] = ring[n - older] - mean;
        // The energies of the leading and trailing parts come from running sums, the products from the
        // autocorrelation.
        // One loop carries both sums, so their chains of additions run side by side.
        double *const leading = scratch.data() + size, *const trailing = leading + size + 1;
        leading[0] = 0.0;
        trailing[size] = 0.0;
        for (std::size_t n = 0, m = size - 1; n < size; ++n, --m) {
            leading[n + 1] = leading[n] + scratch[n] * scratch[n];
            trailing[m] = trailing[m + 1] + scratch[m] * scratch[m];
        }
        std::copy(scratch.begin(), scratch.begin() + std::ptrdiff_t(size), correlationTime.begin());
        std::fill(correlationTime.begin() + std::ptrdiff_t(size), correlationTime.end(), 0.0);
        correlation.forward(correlationTime.data(), correlationBins.data());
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
        correlation.inverse(correlationBins.data(), correlationTime.data());
        const double unscale = 1.0 / double(correlationTime.size());
        // Two lags at a time for the division and the root; the maximum taken in order, as before.
        double best = 0.0;
        std::size_t lag = lagMin;
        const DoublePair tiny = DoublePair::all(1e-12);
        for (; lag + 1 <= lagMax; lag += 2) {
            const DoublePair xy = DoublePair::load(&correlationTime[lag]) * DoublePair::all(unscale);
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
            const double xy = correlationTime[lag] * unscale;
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
    struct Analysis {
        float level;
        std::int32_t count;
        std::size_t write;
        std::uint64_t fill;
    };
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

    void run(float *x, std::size_t n);
};

// Frames up to the next analysis. Each frame's three sections form one serial chain, so with the
// sections enabled they run skewed: in one step the first section takes frame t, the second frame t - 1
// and the third frame t - 2, three independent chains. Every section sees the same values in the same
// order as frame by frame, so the output is the same to the bit. The state stays in locals meanwhile.
void AdaptiveEqProcessor::Impl::run(float *x, std::size_t n)
{
    Analysis a{level, decimationCount, std::size_t(ringWrite), ringFill};
    Meters m = meters;
    float g = gain;
    const float target = targetGain;
    const FloatQuad k300 = FloatQuad::all(split300), k3000 = FloatQuad::all(split3000);
    // Sanitises frame t in place, steps the analysis signal and gives the frame as a pair.
    const auto enter = [&](std::size_t t) {
        const float inL = safeSample(x[2 * t]), inR = safeSample(x[2 * t + 1]);
        x[2 * t] = inL;
        x[2 * t + 1] = inR;
        analysisStep(a, inL, inR);
        return DoublePair::of(inL, inR);
    };
    // Frame t's output from the last section, over its sanitised input, and the meters.
    const auto leave = [&](std::size_t t, DoublePair y) {
        g += smoothing * (target - g);
        const float inL = x[2 * t], inR = x[2 * t + 1];
        float out[2] = {float(y.lane0()) * g, float(y.lane1()) * g};
        for (float &v : out)
            v = safeSample(v);
        x[2 * t] = out[0];
        x[2 * t + 1] = out[1];
        const float lanes[4] = {inL, out[0], inR, out[1]};
        m.add(FloatQuad::load(lanes), k300, k3000);
    };

    if (!settings.enabled) {
        for (std::size_t t = 0; t < n; ++t) {
            const DoublePair in = enter(t);
            g += smoothing * (target - g);
            const float inL = float(in.lane0()), inR = float(in.lane1());
            const float lanes[4] = {inL, inL, inR, inR};
            m.add(FloatQuad::load(lanes), k300, k3000);
        }
    } else if (n > 0) {
        const DoublePair share = DoublePair::all(smoothing);
        Section s0 = sections[0], s1 = sections[1], s2 = sections[2];
        // y0: the first section's output of the frame before; y1: the second's of the one before that.
        DoublePair y0 = s0.advance(share, enter(0)), y1{};
        if (n > 1) {
            y1 = s1.advance(share, y0);
            y0 = s0.advance(share, enter(1));
        }
        for (std::size_t t = 2; t < n; ++t) {
            s2.glide(share);
            s1.glide(share);
            s0.glide(share);
            const Section::Step c = s2.run(y1), b = s1.run(y0), f = s0.run(enter(t));
            // A value that is not finite in a section makes its new z1 not finite, so one probe over the
            // states clears the step; the rare step it does not clear settles section by section.
            const DoublePair probe = ((f.n1 + f.n2) + (b.n1 + b.n2)) + (c.n1 + c.n2);
            if (finiteMask(probe) == 3) [[likely]] {
                s2.commit(c);
                s1.commit(b);
                s0.commit(f);
                leave(t - 2, roundedToFloat(c.y));
                y1 = roundedToFloat(b.y);
                y0 = roundedToFloat(f.y);
            } else {
                leave(t - 2, roundedToFloat(s2.settle(c)));
                y1 = roundedToFloat(s1.settle(b));
                y0 = roundedToFloat(s0.settle(f));
            }
        }
        if (n > 1) {
            leave(n - 2, s2.advance(share, y1));
        }
        y1 = s1.advance(share, y0);
        leave(n - 1, s2.advance(share, y1));
        sections[0] = s0;
        sections[1] = s1;
        sections[2] = s2;
    }
    level = a.level;
    decimationCount = a.count;
    ringWrite = a.write;
    ringFill = a.fill;
    meters = m;
    gain = g;
}

AdaptiveEqProcessor::AdaptiveEqProcessor(int sampleRate)
{
    requireEffectRate(sampleRate);
    impl_ = std::make_unique<Impl>(sampleRate);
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
    d.level = 0.0f;
    std::fill(d.ring.begin(), d.ring.end(), 0.0f);
    d.ringWrite = d.ringFill = 0;
    d.decimationCount = d.hopCount = 0;
    d.gain = d.targetGain = 1.0f;
    for (Section &section : d.sections)
        section.clear();
    d.coefficients();
}

void AdaptiveEqProcessor::process(float &left, float &right)
{
    float frame[2] = {left, right};
    processBlock(frame, 1);
    left = frame[0];
    right = frame[1];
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
