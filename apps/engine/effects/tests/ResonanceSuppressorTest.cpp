/*
 * Feeds synthetic signals (sines, seeded noise, silence, non-finite values) frame by frame into a
 * ResonanceSuppressor and checks the samples it writes back together with the telemetry it
 * reports. `process` works in place, so a test that compares output with input must copy the input
 * first. A processor is configured, reset where its gains have to start at their targets, run
 * until enough windows have been analysed, and then inspected. Single situations sit in one table
 * of settings, signal and check, run by one loop; separate tests cover construction, refused
 * settings, release timing, telemetry reads and realtime behaviour.
 */
#include "effects/ResonanceSuppressor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace parv::effects;

namespace {

constexpr int kRate = 48000;

// The phase comes from the absolute frame index and is worked out in double, so long runs build up
// no drift and two calls with the same arguments give the same sample.
float sine(double frequency, int frame, int rate = kRate)
{
    return float(std::sin(2.0 * std::numbers::pi * frequency * frame / rate));
}

// Least-squares amplitude of the sine at `frequency` in x (whole cycles assumed long enough).
double amplitudeAt(const std::vector<float> &x, double frequency, int rate = kRate)
{
    // Projecting on both cosine and sine makes the result independent of phase: a sine of
    // amplitude 0.5 gives hypot(c, s) = 0.5 * N / 2, and the factor 2 / N brings back 0.5. At 2500
    // Hz, 24000 frames of 48 kHz hold exactly 1250 cycles, so no partial cycle biases the sums. An
    // empty x gives NaN.
    double c = 0.0, s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * frequency * double(i) / rate;
        c += x[i] * std::cos(w);
        s += x[i] * std::sin(w);
    }
    return 2.0 * std::hypot(c, s) / double(x.size());
}

double rms(const std::vector<float> &x)
{
    double sum = 0.0;
    for (float v : x)
        sum += double(v) * v;
    return std::sqrt(sum / double(x.size()));
}

TEST(ResonanceSuppressor, SizesTimingAndRefusedConstruction)
{
    struct Case {
        int rate;
        ResonanceQuality quality;
        int window;
    };
    // The window grows with the rate: Low takes 128 frames at 8000 Hz, 512 at 48000 Hz and 1024 at
    // 96000 Hz. The lowest and highest accepted rates are both in the list, and the refusals below
    // lie one step beyond them.
    const Case cases[] = {
        {48000, ResonanceQuality::Low, 512},   {48000, ResonanceQuality::High, 2048},
        {44100, ResonanceQuality::Medium, 1024}, {96000, ResonanceQuality::Low, 1024},
        {96000, ResonanceQuality::High, 4096}, {8000, ResonanceQuality::Low, 128},
    };
    for (const Case &c : cases) {
        ResonanceSuppressor s(c.rate, c.quality);
        EXPECT_EQ(s.analysisWindowFrames(), c.window) << c.rate;
        EXPECT_EQ(s.hopFrames(), c.window / 4) << c.rate;
        EXPECT_EQ(s.latencyFrames(), 0);
        EXPECT_EQ(s.tailFrames(), 4 * c.rate);
        EXPECT_EQ(s.quality(), c.quality);
    }
    // Each pair breaks a single rule: 7999 is one below the lowest rate, 96001 is one above the
    // highest, and 3 is one past the last quality at a valid rate. Only the first element needs
    // its type spelled out, as the list's element type is deduced from it.
    for (auto [rate, quality] : {std::pair{7999, 0}, {96001, 2}, {48000, 3}}) {
        try {
            ResonanceSuppressor s(rate, ResonanceQuality(quality));
            ADD_FAILURE() << rate << " " << quality << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "invalid resonance rate or quality");
        }
    }
}

// A refused record keeps the running settings; reset returns to the constructed state exactly.
TEST(ResonanceSuppressor, RefusedConfigureKeepsSettingsAndResetRestarts)
{
    ResonanceSuppressor s(kRate, ResonanceQuality::High);
    ResonanceSettings quiet;
    quiet.outputDb = -6.0f;
    ASSERT_TRUE(s.configure(quiet));
    // Both refused records ask for 0 dB output, so a setting that leaked from either would show as
    // a gain of 1 in the sample checked below. This one is refused for naming a quality other than
    // the constructed one.
    ResonanceSettings otherQuality = quiet;
    otherQuality.outputDb = 0.0f;
    otherQuality.quality = ResonanceQuality::Medium;
    EXPECT_FALSE(s.configure(otherQuality));
    ResonanceSettings invalid = otherQuality;
    // The quality matches again, which leaves the release time of 5 ms as the reason for the
    // refusal.
    invalid.quality = ResonanceQuality::High;
    invalid.releaseMs = 5.0f;
    EXPECT_FALSE(s.configure(invalid));
    s.reset(); // snaps the gains to their targets
    float l = 1.0f, r = 1.0f;
    // With no latency and the gains already at their targets, the very first frame shows the
    // output gain: 1.0 at -6 dB comes out as about 0.501.
    s.process(l, r);
    EXPECT_NEAR(l, std::pow(10.0f, -6.0f / 20.0f), 1e-6f);

    // With cuts in place, reset then the same input gives what a fresh processor gives.
    ResonanceSettings strong = quiet;
    strong.strength = 10.0f;
    ASSERT_TRUE(s.configure(strong));
    for (int i = 0; i < kRate / 2; ++i) {
        float a = 0.5f * sine(1000.0, i), b = a;
        s.process(a, b);
    }
    // Guards the rest of the test: without a real cut in place, the reset would have nothing to
    // clear and the comparison would prove little.
    ASSERT_LT(s.telemetry().reductionDb, -3.0f);
    s.reset();
    EXPECT_EQ(s.telemetry().reductionDb, 0.0f);
    EXPECT_EQ(s.telemetry().spectrumDb[64], -120.0f);
    ResonanceSuppressor fresh(kRate, ResonanceQuality::High);
    ASSERT_TRUE(fresh.configure(strong));
    // The fresh processor is reset as well, so that both start with their gains at the targets;
    // otherwise a gain still on its way there could make the first frames differ.
    fresh.reset();
    for (int i = 0; i < kRate / 4; ++i) {
        // The channels carry different signals, so state left over in either of them would show
        // up. The comparison is exact because the same arithmetic from the same state must give
        // the same bits.
        float a = 0.5f * sine(1000.0, i) + 0.1f * sine(3100.0, i), b = 0.3f * sine(700.0, i);
        float c = a, d = b;
        s.process(a, b);
        fresh.process(c, d);
        ASSERT_EQ(a, c) << i;
        ASSERT_EQ(b, d) << i;
    }
}

// A strong resonance in noise is cut by the capped amount; the rest of the signal passes.
TEST(ResonanceSuppressor, SuppressesResonanceAndSparesTheRest)
{
    ResonanceSuppressor s(kRate, ResonanceQuality::High);
    ResonanceSettings settings;
    settings.strength = 10.0f;
    ASSERT_TRUE(s.configure(settings));
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const double resonance = 2500.0;
    // The first second is processed but not recorded, so the measurement sees the settled cut and
    // not its onset.
    const int settle = kRate, measure = kRate / 2;
    std::vector<float> in, out, noiseIn;
    for (int i = 0; i < settle + measure; ++i) {
        const float n = noise(random);
        float l = n + 0.5f * sine(resonance, i), r = l;
        const float x = l;
        s.process(l, r);
        if (i >= settle) {
            in.push_back(x);
            out.push_back(l);
            noiseIn.push_back(n);
        }
    }
    const double cutDb = 20.0 * std::log10(amplitudeAt(out, resonance) / amplitudeAt(in, resonance));
    EXPECT_LT(cutDb, -8.0);
    EXPECT_GT(cutDb, -12.5); // the cap is 1.2 dB per unit of strength
    // What remains after taking the resonance's sine out is the noise, nearly untouched.
    std::vector<float> residual(out);
    // amplitudeAt gives only a magnitude, which cannot be subtracted. The fit is repeated here
    // with its cosine and sine parts kept apart, because the cut may shift the sine's phase as
    // well as lower its level.
    double c = 0.0, sn = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * resonance * double(i + settle) / kRate;
        c += out[i] * std::cos(w);
        sn += out[i] * std::sin(w);
    }
    c *= 2.0 / double(out.size());
    sn *= 2.0 / double(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * resonance * double(i + settle) / kRate;
        residual[i] = float(out[i] - c * std::cos(w) - sn * std::sin(w));
    }
    EXPECT_NEAR(20.0 * std::log10(rms(residual) / rms(noiseIn)), 0.0, 0.5);
    // Noise has peaks of its own; only the resonance is cut deeply.
    int deep = 0;
    for (const auto &band : s.telemetry().bands)
        deep += band.reductionDb < -3.0f ? 1 : 0;
    EXPECT_EQ(deep, 1);
    EXPECT_LE(s.telemetry().reductionDb, -8.0f);
}

// One entry per processed frame, as left and right; `in` holds the samples from before processing.
struct Trace {
    std::vector<std::array<float, 2>> in, out;
};

// One row of the table below. `edit` changes settings that already have strength 10, `signal` is
// called once per frame with the frame index, and `check` runs once after the last frame, so the
// telemetry it sees is the final state. The rows are aggregate initialisers, so the order of the
// fields matters.
struct EdgeCase {
    const char *name;
    std::function<void(ResonanceSettings &)> edit;
    std::function<std::array<float, 4>(int)> signal; // left, right, detector left, detector right
    bool external;                                    // through the process with detector samples
    int frames;
    std::function<void(const ResonanceSuppressor &, const Trace &)> check;
};

std::array<float, 4> mono(float v)
{
    return {v, v, 0.0f, 0.0f};
}

// The comparison with 0 is exact: a cut that is merely small fails too.
void expectNoCut(const ResonanceSuppressor &s, const Trace &)
{
    EXPECT_EQ(s.telemetry().reductionDb, 0.0f);
    for (const auto &band : s.telemetry().bands)
        EXPECT_EQ(band.reductionDb, 0.0f);
}

// The band nearest f (in octaves) and its distance.
std::pair<const ResonanceBandTelemetry *, double> bandNear(const ResonanceSuppressor &s, double f)
{
    // With no band in use the result is a null pointer and a distance of 1e9, so a check for a
    // near band fails and a check that none is near passes. The pointer leads into the processor's
    // telemetry and must not outlive the processor.
    const ResonanceBandTelemetry *best = nullptr;
    double distance = 1e9;
    for (const auto &band : s.telemetry().bands) {
        // Slots without a frequency are skipped, as they would put a zero into the division and
        // the logarithm.
        if (band.frequencyHz <= 0.0f)
            continue;
        const double d = std::fabs(std::log2(f / band.frequencyHz));
        if (d < distance)
            distance = d, best = &band;
    }
    return {best, distance};
}

// With the strength at 0 a present cut is not dropped but relaxes with the release time.
TEST(ResonanceSuppressor, CutsRelaxWithTheReleaseTime)
{
    ResonanceSuppressor s(kRate, ResonanceQuality::High);
    ResonanceSettings settings;
    settings.strength = 10.0f;
    settings.releaseMs = 100.0f;
    ASSERT_TRUE(s.configure(settings));
    const int hop = s.hopFrames();
    // Kept outside the lambda and captured by reference, so the second run continues the sine
    // where the first stopped. A phase jump would spread energy over the spectrum and disturb the
    // cut being timed.
    int frame = 0;
    auto run = [&](int frames) {
        for (int end = frame + frames; frame < end; ++frame) {
            float l = 0.5f * sine(1000.0, frame), r = l;
            s.process(l, r);
        }
    };
    run(47 * hop); // the telemetry is published at every hop
    auto [band, distance] = bandNear(s, 1000.0);
    ASSERT_NE(band, nullptr);
    // The depth is measured as the share of linear gain taken away, since that is what decays
    // exponentially, not the dB value: -12 dB gives about 0.75, and the 0.5 asked for below means
    // a cut deeper than about 6 dB.
    const double before = 1.0 - std::pow(10.0, band->reductionDb / 20.0);
    ASSERT_GT(before, 0.5);
    settings.strength = 0.0f;
    ASSERT_TRUE(s.configure(settings));
    run(9 * hop); // the next analysis drops the target; eight hops of release follow
    // Read through the pointer taken before the release, so both depths belong to the same band
    // slot.
    const double after = 1.0 - std::pow(10.0, band->reductionDb / 20.0);
    // With a hop of 512 frames and a release of 4800 frames, eight hops leave exp(-4096 / 4800),
    // about 0.43 of the depth.
    EXPECT_NEAR(after / before, std::exp(-8.0 * hop / (0.1 * kRate)), 0.02);
}

// A bin of the high quality's window at 48 kHz: sines on bins read their level without scalloping.
constexpr double combBinHz = 48000.0 / 2048;

TEST(ResonanceSuppressor, EdgeCases)
{
    // Lambdas in the table read this without capturing it, which the language allows only because
    // it is a const int with a constant initialiser.
    const int second = kRate;
    // The peaks must not look like partials of one voice, or the harmonic guard could spare them:
    // the ratios to the first are about 1.57, 2.13 and 2.82, with none near a whole number there.
    const double inharmonic[10] = {1130, 1770, 2410, 3190, 4330, 5270, 6710, 7930, 9170, 10390};
    const EdgeCase cases[] = {
        {"strength 0 never cuts", [](ResonanceSettings &s) { s.strength = 0.0f; },
         [](int i) { return mono(0.5f * sine(1000.0, i)); }, false, second / 2, expectNoCut},
        {"silence never cuts", [](ResonanceSettings &) {}, [](int) { return mono(0.0f); }, false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &t) {
             EXPECT_FALSE(s.telemetry().analyzing);
             expectNoCut(s, t);
         }},
        {"nothing before the ring fills", [](ResonanceSettings &) {},
         [](int i) { return mono(0.5f * sine(1000.0, i)); }, false, 2047,
         [](const ResonanceSuppressor &s, const Trace &t) {
             // The run stops at 2047 frames, one short of the 2048-frame window, so the spectrum
             // must still hold its starting floor.
             EXPECT_FALSE(s.telemetry().analyzing);
             EXPECT_EQ(s.telemetry().spectrumDb[40], -120.0f);
             expectNoCut(s, t);
         }},
        {"a 1 kHz sine gets one band of at most 12 dB", [](ResonanceSettings &) {},
         [](int i) { return mono(0.5f * sine(1000.0, i)); }, false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &) {
             auto [band, distance] = bandNear(s, 1000.0);
             ASSERT_NE(band, nullptr);
             // 0.01 octave is about 7 Hz here. The nearest bin centre, 43 * 23.4375 = 1007.8 Hz,
             // is already 0.011 octave away, so the band has to be placed more finely than whole
             // bins.
             EXPECT_LT(distance, 0.01);
             EXPECT_LT(band->reductionDb, -9.0f);
             // Strength 10 at 1.2 dB per unit caps the cut at 12 dB; the extra 0.01 is room for
             // rounding.
             EXPECT_GE(band->reductionDb, -12.01f);
             EXPECT_LE(s.telemetry().reductionDb, band->reductionDb);
             EXPECT_FALSE(s.telemetry().harmonicGuard);
         }},
        {"a 50 Hz sine is ignored", [](ResonanceSettings &) {}, [](int i) { return mono(0.5f * sine(50.0, i)); },
         false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &t) {
             EXPECT_TRUE(s.telemetry().analyzing);
             expectNoCut(s, t);
         }},
        {"a 19 kHz sine is ignored", [](ResonanceSettings &) {},
         [](int i) { return mono(0.5f * sine(19000.0, i)); }, false, second / 2, expectNoCut},
        {"a harmonic voice is spared", [](ResonanceSettings &) {},
         [](int i) {
             float v = 0.0f;
             for (int n = 1; n <= 12; ++n)
                 v += 0.3f / float(n) * sine(200.0 * n, i);
             return mono(v);
         },
         false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &) {
             EXPECT_TRUE(s.telemetry().harmonicGuard);
             int partials = 0;
             for (const auto &band : s.telemetry().bands) {
                 // Finds the closest multiple of 200 Hz: a band at 610 Hz gives n = 3 and counts
                 // as a partial, being 10 Hz off. The limit of 17.6 Hz is about three quarters of
                 // a bin. An unused band at 0 Hz would match n = 0, hence the test for a positive
                 // frequency.
                 const double n = std::round(band.frequencyHz / 200.0);
                 if (band.frequencyHz > 0.0f && std::fabs(band.frequencyHz - n * 200.0) < 17.6) {
                     ++partials;
                     EXPECT_GE(band.reductionDb, -1.0f - 1e-4f) << band.frequencyHz; // 0.1 dB per unit of strength
                 }
             }
             // Without this the loop would also pass if no band sat on a partial at all.
             EXPECT_GT(partials, 0);
         }},
        {"ten peaks: the eight loudest get bands", [](ResonanceSettings &) {},
         [&inharmonic](int i) {
             float v = 0.0f;
             for (int k = 0; k < 10; ++k)
                 v += 0.1f * std::pow(0.8f, float(k)) * sine(inharmonic[k], i);
             return mono(v);
         },
         false, second / 2,
         [&inharmonic](const ResonanceSuppressor &s, const Trace &) {
             for (int k = 0; k < 10; ++k) {
                 auto [band, distance] = bandNear(s, inharmonic[k]);
                 // Each peak has 0.8 times the level of the one before, so the eighth is at about
                 // 0.021 and the ninth at 0.017. The two left over lie at least 0.2 octave above
                 // the last peak served, so its band cannot be mistaken for theirs.
                 if (k < 8)
                     EXPECT_LT(distance, 0.01) << inharmonic[k];
                 else
                     EXPECT_GT(distance, 0.05) << inharmonic[k];
             }
         }},
        {"eighty peaks, louder with frequency: the eight loudest, past the list's room, get bands",
         [](ResonanceSettings &) {},
         [](int i) {
             float v = 0.0f;
             // Peaks fall on bins 14, 24, 34, 41 and so on up to 726, about 17 kHz, at uneven
             // steps of 10, 10 and 7 bins. Neighbours differ by only 0.17 dB, so a sine between
             // bins could read low enough to upset the order of loudness.
             for (int k = 0; k < 80; ++k)
                 v += 0.004f * std::pow(1.02f, float(k)) * sine(combBinHz * (14 + 9 * k + k % 3), i);
             return mono(v);
         },
         false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &) {
             // One bit for each of the eight loudest peaks, k = 72 to 79. Two bands on the same
             // peak set the same bit, so 255 means that all eight peaks were found, which a plain
             // count would not show.
             unsigned found = 0;
             for (const auto &band : s.telemetry().bands)
                 for (int k = 72; k < 80; ++k)
                     if (std::fabs(band.frequencyHz - combBinHz * (14 + 9 * k + k % 3)) < 0.5 * combBinHz)
                         found |= 1u << (k - 72);
             EXPECT_EQ(found, 255u);
         }},
        {"left only: the right channel passes", [](ResonanceSettings &s) { s.stereo = 1; },
         [](int i) { return std::array<float, 4>{0.5f * sine(1000.0, i), 0.4f * sine(2000.0, i), 0.0f, 0.0f}; }, false,
         second / 2,
         [](const ResonanceSuppressor &s, const Trace &t) {
             // Shows that a cut is active, so the untouched right channel is not just the result
             // of nothing happening.
             EXPECT_LT(s.telemetry().reductionDb, -6.0f);
             for (std::size_t i = 0; i < t.in.size(); ++i)
                 ASSERT_EQ(t.out[i][1], t.in[i][1]) << i;
         }},
        {"left only: detection hears the left", [](ResonanceSettings &s) { s.stereo = 1; },
         [](int i) { return std::array<float, 4>{0.0f, 0.5f * sine(1000.0, i), 0.0f, 0.0f}; }, false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &t) {
             EXPECT_FALSE(s.telemetry().analyzing);
             expectNoCut(s, t);
         }},
        {"both channels: a resonance the right takes on after sharing the left's source is found",
         [](ResonanceSettings &) {},
         [](int i) {
             const float v = 0.5f * sine(1000.0, i);
             return std::array<float, 4>{v, i < second / 4 ? v : v + 0.3f * sine(3100.0, i), 0.0f, 0.0f};
         },
         false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &) {
             auto [band, distance] = bandNear(s, 3100.0);
             ASSERT_NE(band, nullptr);
             EXPECT_LT(distance, 0.01);
             EXPECT_LT(band->reductionDb, -6.0f);
         }},
        {"both channels: a resonance on the right alone is found", [](ResonanceSettings &) {},
         [](int i) {
             const float v = 0.5f * sine(1000.0, i);
             return std::array<float, 4>{v, v + 0.3f * sine(3100.0, i), 0.0f, 0.0f};
         },
         false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &) {
             for (double f : {1000.0, 3100.0}) {
                 auto [band, distance] = bandNear(s, f);
                 ASSERT_NE(band, nullptr) << f;
                 EXPECT_LT(distance, 0.01) << f;
                 EXPECT_LT(band->reductionDb, -6.0f) << f;
             }
         }},
        {"both channels: one source, one channel inverted, cut alike", [](ResonanceSettings &) {},
         [](int i) {
             const float v = 0.5f * sine(1000.0, i);
             return std::array<float, 4>{v, -v, 0.0f, 0.0f};
         },
         false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &t) {
             EXPECT_LT(s.telemetry().reductionDb, -6.0f);
             // Negation is exact in floating point, so two channels filtered alike must stay exact
             // opposites.
             for (const auto &frame : t.out)
                 ASSERT_EQ(frame[1], -frame[0]);
         }},
        {"linked: both channels lose the mid's resonance", [](ResonanceSettings &s) { s.stereo = 3; },
         [](int i) { return mono(0.5f * sine(1500.0, i)); }, false, second / 2,
         [](const ResonanceSuppressor &, const Trace &t) {
             const std::size_t last = t.out.size() - 1;
             EXPECT_EQ(t.out[last][0], t.out[last][1]);
             EXPECT_LT(std::fabs(t.out[last][0]), 0.3f);
         }},
        {"node without a peak stays open", [](ResonanceSettings &s) { s.mode = 1; },
         [](int i) { return mono(0.5f * sine(1300.0, i)); }, false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &t) { expectNoCut(s, t); }},
        {"node on a peak cuts", [](ResonanceSettings &s) { s.mode = 1, s.nodes[2].frequencyHz = 1312.5f; },
         [](int i) { return mono(0.5f * sine(1312.5, i)); }, false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &) {
             // In this mode a band keeps the index and the frequency of its node. 1312.5 Hz is bin
             // 56 of the window, so the sine lies exactly on the node, while the other nodes must
             // stay open.
             EXPECT_EQ(s.telemetry().bands[2].frequencyHz, 1312.5f);
             EXPECT_LT(s.telemetry().bands[2].reductionDb, -6.0f);
             for (int b : {0, 1, 3, 4, 5, 6, 7})
                 EXPECT_EQ(s.telemetry().bands[std::size_t(b)].reductionDb, 0.0f) << b;
         }},
        {"sidechain selected without a key hears silence", [](ResonanceSettings &s) { s.sidechain = true; },
         [](int i) { return mono(0.5f * sine(1000.0, i)); }, false, second / 2,
         [](const ResonanceSuppressor &s, const Trace &t) {
             EXPECT_FALSE(s.telemetry().externalSidechainActive);
             expectNoCut(s, t);
         }},
        {"sidechain key drives the cut", [](ResonanceSettings &s) { s.sidechain = true; },
         [](int i) {
             const float v = 0.5f * sine(1000.0, i);
             return std::array<float, 4>{v, v, v, v};
         },
         true, second / 2,
         [](const ResonanceSuppressor &s, const Trace &) {
             EXPECT_TRUE(s.telemetry().externalSidechainActive);
             EXPECT_LT(s.telemetry().reductionDb, -6.0f);
         }},
        {"non-finite and huge samples come out finite and bounded", [](ResonanceSettings &) {},
         [](int i) {
             // The right channel runs two entries ahead of the left, so the channels go bad in
             // different ways: frame 0 has NaN with minus infinity, frame 3 has 1e9 with NaN. The
             // left detector sample is NaN throughout.
             const float bad[] = {NAN, INFINITY, -INFINITY, 1e9f, 0.5f};
             return std::array<float, 4>{bad[i % 5], bad[(i + 2) % 5], NAN, 0.0f};
         },
         true, second / 4,
         [](const ResonanceSuppressor &s, const Trace &t) {
             for (const auto &frame : t.out)
                 for (float v : frame)
                     ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 64.0f);
             EXPECT_LE(s.telemetry().inputPeak, 64.0f);
         }},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ResonanceSuppressor s(kRate, ResonanceQuality::High);
        ResonanceSettings settings;
        settings.strength = 10.0f;
        c.edit(settings);
        ASSERT_TRUE(s.configure(settings));
        // Starts the gains at their targets, so checks that compare samples exactly are not met by
        // a gain still moving.
        s.reset();
        Trace trace;
        for (int i = 0; i < c.frames; ++i) {
            const auto x = c.signal(i);
            float l = x[0], r = x[1];
            if (c.external)
                s.process(l, r, x[2], x[3]);
            else
                s.process(l, r);
            trace.in.push_back({x[0], x[1]});
            trace.out.push_back({l, r});
        }
        // A failed ASSERT inside a check leaves only that lambda, so the remaining cases still
        // run.
        c.check(s, trace);
    }
}

// The reduction curve is worked out when the telemetry is read, from responses kept between reads: read at
// every frame or now and then (a reset between), it is the same to the bit.
TEST(ResonanceSuppressor, ReductionCurveDoesNotDependOnHowOftenItIsRead)
{
    for (int quality = 0; quality < 3; ++quality) {
        ResonanceSuppressor often(kRate, ResonanceQuality(quality)), seldom(kRate, ResonanceQuality(quality));
        ResonanceSettings settings;
        settings.quality = ResonanceQuality(quality);
        settings.strength = 10.0f;
        ASSERT_TRUE(often.configure(settings));
        ASSERT_TRUE(seldom.configure(settings));
        std::mt19937 random(11);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        int compared = 0;
        for (int i = 0; i < 3 * kRate; ++i) {
            // The seldom-read processor is read at frames 95222 and 96235 but not at the reset
            // between them, at 96000, so responses it kept from before the reset must not show in
            // the later curve.
            if (i == 2 * kRate) {
                often.reset();
                seldom.reset();
            }
            // A gliding voice over a drifting resonance: bands move at nearly every analysis.
            const double f0 = 150.0 + 60.0 * std::sin(2.0 * std::numbers::pi * 0.7 * i / kRate);
            float v = noise(random) + 0.4f * sine(1800.0 + 900.0 * std::sin(i * 1e-4), i);
            for (int n = 1; n <= 8; ++n)
                v += 0.2f / float(n) * std::sin(2.0f * std::numbers::pi_v<float> * float(f0 * n) * float(i) / kRate);
            float l = v, r = v, l2 = v, r2 = v;
            often.process(l, r);
            seldom.process(l2, r2);
            // This read has to stay above the `continue`: it is what makes the first processor be
            // read at every frame.
            const ResonanceTelemetry &t = often.telemetry();
            // 1013 is odd while the hops are powers of two, so the reads fall at changing places
            // within a hop.
            if (i % 1013 != 0)
                continue;
            const ResonanceTelemetry &u = seldom.telemetry();
            // Compares the bytes of the whole curve, so even 0 and -0 would count as different.
            ASSERT_EQ(std::memcmp(t.reductionCurveDb.data(), u.reductionCurveDb.data(), sizeof t.reductionCurveDb), 0)
                << "quality " << quality << ", frame " << i;
            ASSERT_EQ(t.reductionDb, u.reductionDb) << "quality " << quality << ", frame " << i;
            compared += t.reductionDb < -1.0f;
        }
        EXPECT_GT(compared, 50) << "quality " << quality; // the curve compared while it cuts
    }
}

// Processing (with the first analysis of every window size), configure and reset stay off the heap,
// locks and waits.
TEST(ResonanceSuppressor, RealtimeSafeAtEveryWindowSize)
{
    for (int rate : {8000, 48000, 96000}) { // windows of 128 to 4096 points
        for (int quality = 0; quality < 3; ++quality) {
            ResonanceSuppressor s(rate, ResonanceQuality(quality));
            ResonanceSettings settings;
            settings.quality = ResonanceQuality(quality);
            settings.strength = 10.0f;
            settings.nodeCount = 3; // the default nodes from 3500 Hz up lie above 0.45 of 8000 Hz
            // Both records are prepared before the guard starts, so only calls on the processor
            // and the test's own arithmetic run under it.
            ResonanceSettings nodes = settings;
            nodes.mode = 1;
            // Long enough to fill the window and go two hops further, so analyses do run under the
            // guard: 192 frames for a window of 128.
            const int frames = s.analysisWindowFrames() + 2 * s.hopFrames();
            // Declared after the processor, so construction, which may allocate, is not watched,
            // and the guard is gone before the processor is destroyed.
            parv::testing::RealtimeGuard guard;
            ASSERT_TRUE(s.configure(settings));
            for (int i = 0; i < frames; ++i) { // the channels apart, then one source on both
                const float v = 0.5f * sine(1000.0, i, rate) + 0.1f * sine(200.0, i, rate);
                float l = v, r = i < frames / 2 ? 0.3f * sine(700.0, i, rate) : v;
                s.process(l, r);
            }
            ASSERT_TRUE(s.configure(nodes));
            for (int i = 0; i < frames; ++i) {
                float l = 0.5f * sine(1000.0, i, rate), r = l;
                // The second pass takes the overload with detector samples, so that path is
                // watched too, along with the node mode.
                s.process(l, r, l, r);
            }
            s.reset();
            EXPECT_TRUE(guard.clean()) << rate << " " << quality << ": " << guard.allocations() << " allocations";
        }
    }
}

} // namespace
