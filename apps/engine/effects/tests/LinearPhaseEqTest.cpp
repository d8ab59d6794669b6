// The linear-phase equaliser: its settings checks, designs measured against the biquad cascade they
// replace, the identity delay, the process-wide memory budget, the design's time limit, meters and the
// real-time rule.

#include "effects/LinearPhaseEq.h"

#include "effects/VoiceModule.h"
#include "effects/dsp/ByteBudget.h"
#include "effects/dsp/LinearPhaseConvolution.h"
#include "effects/dsp/LinearPhaseDesign.h"
#include "effects/dsp/LinearPhaseTarget.h"

#include <parv/dsp/RealFft.h>
#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <numbers>
#include <random>
#include <vector>

using parv::LinearPhaseEq;
using parv::VoiceSettings;

namespace {

constexpr double kPi = std::numbers::pi;

// Only band 0 on, with the given shape.
VoiceSettings oneBand(int type, float hz, float q, float db, int slope = 12)
{
    VoiceSettings v;
    v.eqBandEnabled = {true, false, false, false, false, false};
    v.eqType[0] = type;
    v.eqHz[0] = hz;
    v.eqQ[0] = q;
    v.eqDb[0] = db;
    v.eqSlope[0] = slope;
    return v;
}

// v with band 1 on as a notch.
VoiceSettings withNotch(VoiceSettings v, float hz, float q)
{
    v.eqBandEnabled[1] = true;
    v.eqType[1] = 5;
    v.eqHz[1] = hz;
    v.eqQ[1] = q;
    return v;
}

std::unique_ptr<LinearPhaseEq> prepared(const VoiceSettings &v, int rate)
{
    LinearPhaseEq::Error error = LinearPhaseEq::NoDesign;
    auto eq = LinearPhaseEq::prepare(v, rate, &error);
    EXPECT_EQ(error, LinearPhaseEq::None);
    return eq;
}

double biquadDb(const std::array<double, 5> &c, double w)
{
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    return 20.0 * std::log10(std::abs(c[0] + c[1] * z1 + c[2] * z2) / std::abs(1.0 + c[3] * z1 + c[4] * z2));
}

double floored(double db)
{
    return std::max(db, -80.0);
}

} // namespace

TEST(LinearPhaseEq, SettingsAreCheckedInOrder)
{
    struct Case {
        const char *what;
        std::function<void(VoiceSettings &)> change;
        int rate;
        LinearPhaseEq::Error expected;
    };
    const auto band = [](int i, auto field, auto value) {
        return [=](VoiceSettings &v) { (v.*field)[i] = value; };
    };
    const Case cases[] = {
        {"rate low", [](VoiceSettings &) {}, 7999, LinearPhaseEq::SampleRate},
        {"rate high, bad band", band(0, &VoiceSettings::eqQ, 0.0f), 96001, LinearPhaseEq::SampleRate},
        {"19.9 Hz", band(2, &VoiceSettings::eqHz, 19.9f), 48000, LinearPhaseEq::InvalidBand},
        {"0.451 rate", band(2, &VoiceSettings::eqHz, 0.451f * 40000), 40000, LinearPhaseEq::InvalidBand},
        {"above 20 kHz", band(2, &VoiceSettings::eqHz, 20001.0f), 96000, LinearPhaseEq::InvalidBand},
        {"Q 0.09", band(3, &VoiceSettings::eqQ, 0.09f), 48000, LinearPhaseEq::InvalidBand},
        {"Q 18.5", band(3, &VoiceSettings::eqQ, 18.5f), 48000, LinearPhaseEq::InvalidBand},
        {"18.5 dB", band(4, &VoiceSettings::eqDb, 18.5f), 48000, LinearPhaseEq::InvalidBand},
        {"NaN dB", band(4, &VoiceSettings::eqDb, std::numeric_limits<float>::quiet_NaN()), 48000,
         LinearPhaseEq::InvalidBand},
        {"type 6", band(5, &VoiceSettings::eqType, 6), 48000, LinearPhaseEq::InvalidBand},
        {"slope 18", band(5, &VoiceSettings::eqSlope, 18), 48000, LinearPhaseEq::InvalidBand},
        {"disabled band still checked",
         [](VoiceSettings &v) {
             v.eqBandEnabled[1] = false;
             v.eqQ[1] = 0.05f;
         },
         48000, LinearPhaseEq::InvalidBand},
        {"dynamic before its values",
         [](VoiceSettings &v) {
             v.eqDynamic[1] = true;
             v.eqQ[1] = 0.05f;
         },
         48000, LinearPhaseEq::DynamicBand},
        {"first failing band decides",
         [](VoiceSettings &v) {
             v.eqQ[0] = 0.05f;
             v.eqDynamic[1] = true;
         },
         48000, LinearPhaseEq::InvalidBand},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VoiceSettings v;
        c.change(v);
        LinearPhaseEq::Error error = LinearPhaseEq::None;
        EXPECT_EQ(LinearPhaseEq::prepare(v, c.rate, &error), nullptr);
        EXPECT_EQ(error, c.expected);
    }
    // The limits themselves pass.
    VoiceSettings edge = oneBand(0, 20.0f, 0.1f, 18.0f);
    edge.eqHz[1] = 0.45f * 40000;
    edge.eqQ[1] = 18.0f;
    edge.eqDb[1] = -18.0f;
    EXPECT_EQ(parv::linearphase::design(edge, 40000, 0, parv::linearPhaseBudget()).error,
              LinearPhaseEq::NoDesign);
}

// A flat target (chain off, equaliser off, or every band at 0 dB) takes the shortest filter: a pure delay
// of 128 + 256 frames on both channels.
TEST(LinearPhaseEq, FlatTargetIsAnExactDelay)
{
    VoiceSettings off, eqOff, neutral;
    off.enabled = false;
    off.eqDb = {12, 12, 12, 12, 12, 12};
    eqOff.eq = false;
    eqOff.eqDb = off.eqDb;
    for (const VoiceSettings *v : {&off, &eqOff, &neutral}) {
        auto eq = prepared(*v, 48000);
        ASSERT_TRUE(eq);
        EXPECT_EQ(eq->taps(), 257u);
        EXPECT_EQ(eq->latencyFrames(), 384);
        EXPECT_EQ(eq->tailFrames(), 512);
        EXPECT_LE(eq->verifiedErrorDb(), 0.02f);
        for (int n = 0; n < 1200; ++n) {
            const float in = n < 700 ? std::sin(0.05f * n) : 0.0f;
            float l = in, r = -2.0f * in;
            eq->process(l, r);
            const float want = n >= 384 && n - 384 < 700 ? std::sin(0.05f * (n - 384)) : 0.0f;
            ASSERT_NEAR(l, want, 1e-6) << n;
            ASSERT_NEAR(r, -2.0f * want, 2e-6) << n;
        }
    }
}

namespace {

struct Shape {
    const char *what;
    VoiceSettings settings;
    int rate;
    std::function<double(double w)> referenceDb; // the cascade's level at angle w
};

double butterworthHighPassDb(double w, double w0, int order)
{
    const double ratio = std::tan(w0 / 2) / std::tan(w / 2);
    return -10.0 * std::log10(1.0 + std::pow(ratio, 2 * order));
}

// Peaking, shelving and notch bands are one section each.
std::function<double(double)> sections(const VoiceSettings &v, int rate)
{
    std::vector<std::array<double, 5>> cascade;
    for (int i = 0; i < 6; ++i)
        if (v.eqBandEnabled[i])
            cascade.push_back(parv::VoiceModule::coefficients(v.eqType[i], v.eqHz[i], v.eqQ[i], v.eqDb[i], rate));
    return [cascade](double w) {
        double db = 0;
        for (const auto &c : cascade)
            db += biquadDb(c, w);
        return db;
    };
}

} // namespace

// Measured on 3000 log-spaced frequencies, none of them chosen by the design's own check grid.
TEST(LinearPhaseEq, DesignFollowsTheBiquadCascade)
{
    std::vector<Shape> shapes;
    for (const VoiceSettings &v : {oneBand(0, 1000, 1, 6), oneBand(1, 200, 0.7f, -4), oneBand(2, 8000, 0.5f, 1),
                                   oneBand(5, 3000, 4, 0), oneBand(0, 60, 4, 9)})
        shapes.push_back({"one section", v, 48000, sections(v, 48000)});
    // 24 dB/octave at Q 0.707: a fourth-order Butterworth high pass, known in closed form.
    shapes.push_back({"high pass", oneBand(3, 100, 0.707f, 0, 24), 48000,
                      [](double w) { return butterworthHighPassDb(w, 2 * kPi * 100 / 48000, 4); }});
    VoiceSettings voice;
    voice.eqDb = {3, -2, 0, 4, -1.5f, 5};
    voice.eqType[5] = 2;
    shapes.push_back({"six bands", voice, 48000, sections(voice, 48000)});
    shapes.push_back({"six bands at 96 kHz", voice, 96000, sections(voice, 96000)});
    VoiceSettings narrowband = voice;
    narrowband.eqHz = {80, 200, 500, 1500, 2500, 3500};
    shapes.push_back({"six bands at 8 kHz", narrowband, 8000, sections(narrowband, 8000)});
    for (const Shape &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.what << " type " << s.settings.eqType[0] << " at " << s.settings.eqHz[0]);
        const int rate = s.rate;
        auto eq = prepared(s.settings, rate);
        ASSERT_TRUE(eq);
        const std::size_t x = eq->taps();
        const double tolerance = x < 2049 ? 0.02 : 0.195;
        EXPECT_EQ(eq->latencyFrames(), int((x - 1) / 2 + 256));
        EXPECT_EQ(eq->tailFrames(), int(x + 255));
        EXPECT_LE(eq->verifiedErrorDb(), tolerance);
        const auto &h = eq->coefficients();
        for (std::size_t i = 0; i < x; ++i)
            ASSERT_EQ(h[i], h[x - 1 - i]) << "not symmetric at " << i;
        double worst = 0;
        for (int k = 0; k < 3000; ++k) {
            const double hz = 20.0 * std::pow(0.499 * rate / 20.0, k / 2999.0);
            const double w = 2 * kPi * hz / rate;
            worst = std::max(worst, std::fabs(floored(eq->responseDb(hz)) - floored(s.referenceDb(w))));
        }
        EXPECT_LE(worst, tolerance + 0.005) << x << " taps";
        EXPECT_NEAR(floored(eq->responseDb(s.settings.eqHz[0])), floored(s.referenceDb(2 * kPi * s.settings.eqHz[0] / rate)),
                    tolerance);
    }
}

// The design follows the signed zero-phase response: negative between a notch and the next one.
TEST(LinearPhaseEq, NotchFlipsTheDesignedAmplitude)
{
    const VoiceSettings v = withNotch(oneBand(5, 3000, 4, 0), 9000, 4);
    auto eq = prepared(v, 48000);
    ASSERT_TRUE(eq);
    const auto &h = eq->coefficients();
    const auto amplitude = [&](double hz) {
        const double w = 2 * kPi * hz / 48000;
        double a = 0;
        parv::linearphase::zeroPhaseAmplitudes(h, &w, 1, &a);
        return a;
    };
    const auto cascade = [&](double hz) {
        const double w = 2 * kPi * hz / 48000;
        double db = 0;
        for (int i = 0; i < 2; ++i)
            db += biquadDb(parv::VoiceModule::coefficients(5, v.eqHz[i], v.eqQ[i], 0, 48000), w);
        return std::pow(10.0, db / 20);
    };
    for (double hz : {500.0, 2500.0, 3500.0, 6000.0, 8500.0, 9500.0, 20000.0}) {
        const double sign = hz > 3000 && hz < 9000 ? -1.0 : 1.0;
        EXPECT_NEAR(amplitude(hz), sign * cascade(hz), 0.003) << hz;
    }
}

// The target two angles at a time gives the bits of its one-at-a-time form, on cascades of one to four
// sections and angles from DC to Nyquist.
TEST(LinearPhaseEq, TargetPairsGiveTheSingleTargetsBits)
{
    for (const VoiceSettings &v :
         {oneBand(1, 200, 0.7f, -4), withNotch(oneBand(0, 20, 18, 18), 3000, 2), oneBand(4, 5000, 0.707f, 0, 48)}) {
        const parv::linearphase::Target target = parv::linearphase::makeTarget(v, 48000);
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < 65536; k += 2) {
            const double wa = kPi * double(k) / 65536, wb = kPi * double(k + 1) / 65536;
            const std::complex<double> ra = parv::linearphase::unitRoot(wa), rb = parv::linearphase::unitRoot(wb);
            const auto m = target.magnitudes(parv::dsp::DoublePair::of(ra.real(), rb.real()),
                                             parv::dsp::DoublePair::of(ra.imag(), rb.imag()));
            wrong += m.lane0() != target.magnitude(wa);
            wrong += m.lane1() != target.magnitude(wb);
        }
        EXPECT_EQ(wrong, 0u) << target.sections.size() << " sections";
    }
}

// The dense grid's roots from two small tables against the long double roots, beside what a sincos of the
// rounded angle gives, at every point of small grids and at odd strides through the largest.
TEST(LinearPhaseEq, UnitRootsAreAsCloseAsTheLibrarysSincos)
{
    for (const std::size_t n : {std::size_t{1024}, std::size_t{65536}, std::size_t{1} << 21, std::size_t{3000}}) {
        const parv::linearphase::UnitRoots roots(n);
        const std::size_t step = n > 65536 ? 97 : 1;
        double worst = 0.0, library = 0.0;
        for (std::size_t k = 0; k <= n / 2; k = k + step > n / 2 && k < n / 2 ? n / 2 : k + step) {
            const long double angle = -2.0L * std::numbers::pi_v<long double> * (long double)k / (long double)n;
            const long double c = std::cos(angle), s = std::sin(angle);
            double re = 0.0, im = 0.0;
            roots.at(k, re, im);
            worst = std::max({worst, double(std::fabs(re - c)), double(std::fabs(im - s))});
            const std::complex<double> z = parv::linearphase::unitRoot(2.0 * kPi * double(k) / double(n));
            library = std::max({library, double(std::fabs(z.real() - c)), double(std::fabs(z.imag() - s))});
        }
        constexpr double kUnit = std::numeric_limits<double>::epsilon(); // a unit in the last place of 1
        std::printf("%zu points: tables %.2f, sincos %.2f units\n", n, worst / kUnit, library / kUnit);
        EXPECT_LE(worst, kUnit) << n;
        EXPECT_LE(worst, library) << n;
    }
}

// The even transform against its cosine sum in long double, for every output up to `last` and none past it,
// on random values in [-1, 1] and on a lone value at each end (the folds' edges), into its input and into
// another row.
TEST(LinearPhaseEq, EvenTransformIsItsCosineSum)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (const std::size_t m : {std::size_t{4}, std::size_t{8}, std::size_t{512}}) {
        parv::dsp::RealFft<double> fft;
        ASSERT_TRUE(fft.configure(m));
        const parv::linearphase::UnitRoots roots(2 * m);
        std::vector<long double> cosines(2 * m); // cos(πr/M)
        for (std::size_t r = 0; r < 2 * m; ++r)
            cosines[r] = std::cos(std::numbers::pi_v<long double> * (long double)r / (long double)m);
        std::vector<std::vector<double>> inputs(3, std::vector<double>(m + 1, 0.0));
        for (double &a : inputs[0])
            a = value(random);
        inputs[1][0] = 1.0;
        inputs[2][m] = 1.0;
        for (const std::vector<double> &input : inputs)
            for (const std::size_t last : {std::size_t{0}, std::size_t{1}, m / 4, m - 1, m})
                for (const bool inPlace : {true, false}) {
                    SCOPED_TRACE(testing::Message() << m << " points, last " << last << (inPlace ? " in place" : ""));
                    std::vector<double> a = input, other(m + 1, 99.0);
                    std::vector<std::complex<double>> bins(m / 2);
                    double *out = inPlace ? a.data() : other.data();
                    parv::linearphase::evenTransform(a.data(), m, fft, roots, bins.data(), out, last);
                    for (std::size_t k = 0; k <= last; ++k) {
                        long double sum = input[0] + (k % 2 ? -1.0L : 1.0L) * input[m];
                        for (std::size_t j = 1; j < m; ++j)
                            sum += 2.0L * input[j] * cosines[j * k % (2 * m)];
                        // The odd outputs add up to M/2 steps, each rounded.
                        ASSERT_NEAR(out[k], double(sum), 1e-15 * double(m)) << k;
                    }
                    if (!inPlace)
                        for (std::size_t k = last + 1; k <= m; ++k)
                            ASSERT_EQ(other[k], 99.0) << k;
                }
    }
}

// From 16385 taps the head and the tail together play every tap, 256 frames late.
TEST(LinearPhaseEq, LongDesignPlaysItsTapsThroughBothTiers)
{
    auto eq = prepared(oneBand(0, 60, 4, 9), 48000);
    ASSERT_TRUE(eq);
    const auto &h = eq->coefficients();
    ASSERT_GE(h.size(), 16385u);
    for (std::size_t n = 0; n < h.size() + 600; ++n) {
        float l = n == 0 ? 1.0f : 0.0f, r = n == 0 ? 0.5f : 0.0f;
        eq->process(l, r);
        const double want = n >= 256 && n - 256 < h.size() ? h[n - 256] : 0.0;
        ASSERT_NEAR(l, want, 1e-6) << n;
        ASSERT_NEAR(r, 0.5 * want, 1e-6) << n;
    }
}

// A target no length up to the maximum can meet ends the search with error 4.
TEST(LinearPhaseEq, SearchGivesUpAtTheMaximumLength)
{
    parv::ByteBudget budget(std::size_t{64} << 20);
    const VoiceSettings narrow = oneBand(0, 60, 4, 9);
    const auto failed = parv::linearphase::design(narrow, 48000, 8193, budget);
    EXPECT_EQ(failed.error, LinearPhaseEq::NoDesign);
    EXPECT_TRUE(failed.taps.empty());
    EXPECT_EQ(budget.used(), 0u);
    const auto found = parv::linearphase::design(narrow, 48000, 16385, budget);
    EXPECT_EQ(found.error, LinearPhaseEq::None);
    EXPECT_EQ(found.taps.size(), 16385u);
}

// Designs and live equalisers hold the process-wide budget; one that cannot reserve throws bad_alloc and
// holds nothing, and a destroyed equaliser gives its bytes back.
TEST(LinearPhaseEq, BudgetBoundsDesignsAndLiveEqualisers)
{
    const VoiceSettings narrow = oneBand(0, 60, 4, 9);
    parv::ByteBudget small(parv::linearphase::designScratchBytes(257));
    EXPECT_THROW(parv::linearphase::design(narrow, 48000, 524289, small), std::bad_alloc);
    EXPECT_EQ(small.used(), 0u);

    parv::ByteBudget &global = parv::linearPhaseBudget();
    EXPECT_EQ(global.capacity(), std::size_t{512} << 20);
    const std::size_t before = global.used();
    {
        auto eq = prepared(narrow, 48000);
        ASSERT_TRUE(eq);
        EXPECT_EQ(global.used(), before + eq->stateBytes());
        // Taps, four stores and rings of 8 partitions of 256 bins with the head's fixed state, and the tail.
        EXPECT_EQ(eq->stateBytes(), 16385 * 8 + 4 * 8 * 256 * 16 + 68480u
                                        + parv::LinearPhaseConvolution::Tail::bytesFor(
                                            parv::LinearPhaseConvolution::tailShape(16385)));
        LinearPhaseEq moved = std::move(*eq);
        EXPECT_EQ(global.used(), before + moved.stateBytes());
    }
    EXPECT_EQ(global.used(), before);
    {
        auto hold = global.reserve(global.capacity() - global.used() - parv::linearphase::designScratchBytes(4097));
        EXPECT_THROW(LinearPhaseEq::prepare(narrow, 48000, nullptr), std::bad_alloc);
        // A flat design still fits.
        EXPECT_TRUE(LinearPhaseEq::prepare(VoiceSettings{}, 48000, nullptr));
    }
    EXPECT_EQ(global.used(), before);
}

TEST(LinearPhaseEq, ResponseIsNaNOutsideTheBand)
{
    auto eq = prepared(oneBand(0, 1000, 1, 6), 48000);
    ASSERT_TRUE(eq);
    for (double hz : {-1.0, std::numeric_limits<double>::quiet_NaN(), 24001.0, std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(std::isnan(eq->responseDb(hz))) << hz;
    EXPECT_FALSE(std::isnan(eq->responseDb(24000.0)));
    EXPECT_NEAR(eq->responseDb(0.0), 0.0, 0.02);
}

TEST(LinearPhaseEq, MeterReadsTheBlockSinceBeginBlock)
{
    auto eq = prepared(VoiceSettings{}, 48000);
    ASSERT_TRUE(eq);
    for (int n = 0; n < 1000; ++n) {
        float l = 0.5f, r = -0.25f;
        eq->process(l, r);
    }
    eq->beginBlock();
    EXPECT_EQ(eq->meter().input.rms[0], 0.0f);
    for (int n = 0; n < 100; ++n) {
        float l = n % 2 ? 0.5f : -0.5f, r = std::numeric_limits<float>::quiet_NaN();
        eq->process(l, r);
    }
    const parv::ModuleMeter m = eq->meter();
    EXPECT_FLOAT_EQ(m.input.peak[0], 0.5f);
    EXPECT_FLOAT_EQ(m.input.rms[0], 0.5f);
    EXPECT_EQ(m.input.peak[1], 0.0f);
    // The output still carries the delayed constant.
    EXPECT_NEAR(m.output.peak[0], 0.5f, 1e-6);
    EXPECT_NEAR(m.output.rms[1], 0.25f, 1e-6);
}

// Equalisers of one length hand over; another length is refused. The audio-thread calls stay clean,
// including the first block ends of both transform sizes.
TEST(LinearPhaseEq, HandOverAndAudioThreadCallsNeitherAllocateNorLock)
{
    auto running = prepared(oneBand(0, 1000, 1, 6), 48000);
    auto next = prepared(oneBand(2, 8000, 0.5f, 1), 48000);
    auto alone = prepared(oneBand(2, 8000, 0.5f, 1), 48000);
    auto longer = prepared(oneBand(1, 200, 0.7f, -4), 48000);
    auto tail = prepared(oneBand(0, 60, 4, 9), 48000);
    ASSERT_TRUE(running && next && alone && longer && tail);
    ASSERT_EQ(running->taps(), next->taps());
    ASSERT_NE(running->taps(), longer->taps());

    parv::testing::RealtimeGuard guard;
    bool ok = true;
    for (int n = 0; n < 3000; ++n) {
        running->beginBlock();
        float l = std::sin(0.01f * n), r = l;
        running->process(l, r);
        l = std::sin(0.01f * n), r = l;
        tail->process(l, r);
    }
    ok &= !longer->adoptHistory(*running);
    ok &= next->adoptHistory(*running);
    float last = 0;
    for (int n = 3000; n < 6000; ++n) {
        next->beginBlock();
        float l = std::sin(0.01f * n), r = l;
        next->process(l, r);
        float al = std::sin(0.01f * n), ar = al;
        alone->process(al, ar);
        last = l - al;
    }
    tail->reset();
    next->reset();
    const double described = tail->responseDb(60.0);
    const bool clean = guard.clean();
    EXPECT_TRUE(clean) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    EXPECT_TRUE(ok);
    EXPECT_NEAR(last, 0.0f, 1e-6);
    EXPECT_NEAR(described, 9.0, 0.195);
}

// A narrow band whose search would run for minutes is answered within the design's allowance of its thread's
// processor time: accepted, or refused as a spent resource (bad_alloc) holding nothing of the budget.
TEST(LinearPhaseEq, NarrowBandIsAnsweredWithinTheDesignTimeLimit)
{
    const auto threadSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    };
    const VoiceSettings narrow = oneBand(0, 20, 18, 18);
    parv::ByteBudget &global = parv::linearPhaseBudget();
    const std::size_t before = global.used();
    const double start = threadSeconds();
    bool refused = false;
    std::unique_ptr<LinearPhaseEq> eq;
    try {
        LinearPhaseEq::Error error = LinearPhaseEq::None;
        eq = LinearPhaseEq::prepare(narrow, 48000, &error);
        EXPECT_TRUE(eq || error == LinearPhaseEq::NoDesign) << error;
    } catch (const std::bad_alloc &) {
        refused = true;
    }
    const double spent = threadSeconds() - start;
    // The limit, and at most one group of grid angles past it.
    EXPECT_LT(spent, std::chrono::duration<double>(parv::linearphase::kDesignTimeLimit).count() + 0.25);
    EXPECT_TRUE(refused || eq);
    eq.reset();
    EXPECT_EQ(global.used(), before);
}
