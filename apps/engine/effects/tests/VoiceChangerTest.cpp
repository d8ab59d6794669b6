// The spectral voice changer: its edges, measured latency, shifts, filters and tilt, and the
// real-time rule.

#include "effects/VoiceChangerProcessor.h"
#include "effects/VoiceTransformProcessor.h"
#include "SpectralMeasures.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using parv::effects::VoiceChangerProcessor;
using parv::effects::VoiceChangerSettings;
using namespace parv::effects::testing;

namespace {

constexpr int kRate = 48000;

// Feeds the mono signal to both channels and returns the left one. The result is as long as the
// input and still contains the latency, so a caller who wants the delayed end must pad x. The
// processor's state is kept, so a second run on the same p would continue from the first.
std::vector<float> run(VoiceChangerProcessor& p, const std::vector<float>& x)
{
    std::vector<float> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        float l = x[n], r = x[n];
        p.process(l, r);
        y[n] = l;
    }
    return y;
}

// Returns the message of the std::invalid_argument thrown by the constructor, or an empty string
// when construction succeeds. Other exceptions pass through and fail the test.
std::string thrown(int rate, const VoiceChangerSettings& s)
{
    try {
        VoiceChangerProcessor p(rate, s);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

} // namespace

TEST(VoiceChanger, EdgeCases)
{
    struct Case {
        const char* name;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"32000 Hz and an empty band are refused at construction",
         [] {
             EXPECT_EQ(thrown(32000, {}), "voice changer requires 44100, 48000 or 96000 Hz");
             VoiceChangerSettings s;
             // Equal corners leave no band between the filters, and must be refused even at a
             // supported rate.
             s.highpassHz = s.lowpassHz = 1000.0f;
             EXPECT_EQ(thrown(48000, s), "invalid voice changer settings");
             EXPECT_EQ(thrown(44100, {}), "");
             EXPECT_EQ(thrown(96000, {}), "");
         }},
        {"without a shift there is no latency, and neutral filters pass the input unchanged",
         [] {
             VoiceChangerProcessor p(kRate, {});
             EXPECT_EQ(p.latencyFrames(), 0);
             EXPECT_EQ(p.tailFrames(), 0);
             const std::vector<float> x = noise(7, 4000);
             const std::vector<float> y = run(p, x);
             for (std::size_t n = 0; n < x.size(); ++n)
                 ASSERT_FLOAT_EQ(y[n], x[n]) << n;
         }},
        {"an octave up delays the dry signal by the shifter's latency",
         [] {
             VoiceChangerSettings s;
             s.semitones = 12.0f;
             // With no wet signal the output is just the delayed dry one, which can be checked
             // sample by sample against the input.
             s.wet = 0.0f;
             s.outputDb = -6.0f;
             VoiceChangerProcessor p(kRate, s);
             const int latency = p.latencyFrames();
             EXPECT_GT(latency, 0);
             EXPECT_EQ(p.telemetry().actualLatencyFrames, latency);
             EXPECT_EQ(p.tailFrames(), 3 * latency);
             const float gain = float(std::pow(10.0, -6.0 / 20.0));
             // The extra 2000 samples are what remains to compare once the latency has passed.
             const std::vector<float> x = noise(7, latency + 2000);
             const std::vector<float> y = run(p, x);
             // The first latency outputs are zero; after that, output n is input n - latency times
             // the output gain, about 0.501 for -6 dB. The output gain therefore applies to the
             // dry signal as well.
             for (std::size_t n = 0; n < x.size(); ++n)
                 ASSERT_FLOAT_EQ(y[n], n < std::size_t(latency) ? 0.0f : x[n - latency] * gain) << n;
         }},
        {"a change of mode or of the need for a shifter needs a new processor",
         [] {
             VoiceChangerProcessor plain(kRate, {});
             VoiceChangerSettings s;
             s.semitones = 1.0f;
             EXPECT_FALSE(plain.configure(s));
             // Starting again from the defaults makes each check change one thing, so a refusal
             // can be put down to that setting.
             s = {};
             s.mode = 1;
             EXPECT_FALSE(plain.configure(s));
             s = {};
             s.lowpassHz = 8000.0f;
             EXPECT_TRUE(plain.configure(s));
             // Neither the mode nor the need for a shifter changes here, so false from configure
             // also covers settings that it cannot accept.
             s.lowpassHz = 10.0f;
             EXPECT_FALSE(plain.configure(s));
             VoiceChangerSettings shifted;
             shifted.cents = 50.0f;
             VoiceChangerProcessor shifting(kRate, shifted);
             // Clearing the cents removes the last reason for a shifter, which is refused. The
             // formant shift set next needs one again, so the same processor accepts it with the
             // cents still at zero, and the refused call before it does no harm.
             shifted.cents = 0.0f;
             EXPECT_FALSE(shifting.configure(shifted));
             shifted.formantSemitones = -3.0f;
             EXPECT_TRUE(shifting.configure(shifted));
         }},
        {"full ring modulation at 0 Hz silences",
         [] {
             VoiceChangerSettings s;
             s.mode = 1;
             s.ringMix = 1.0f;
             // A carrier at 0 Hz stays at its starting phase, where its value has to be exactly
             // zero for the product to vanish; the comparison allows no rounding residue.
             s.ringHz = 0.0f;
             VoiceChangerProcessor p(kRate, s);
             for (const float v : run(p, noise(7, 2000)))
                 ASSERT_EQ(v, 0.0f);
         }},
        {"band limits hold the tail for two seconds, and keep holding it",
         [] {
             VoiceChangerSettings s;
             s.highpassHz = 100.0f;
             VoiceChangerProcessor p(kRate, s);
             EXPECT_EQ(p.tailFrames(), 2 * kRate);
             // Moving the corner down on a running processor must not shorten the tail: it is
             // 96000 frames before and after.
             s.highpassHz = 20.0f;
             ASSERT_TRUE(p.configure(s));
             EXPECT_EQ(p.tailFrames(), 2 * kRate);
         }},
        {"non-finite and huge input comes out finite and bounded",
         [] {
             VoiceChangerSettings s;
             s.semitones = -5.0f;
             s.tiltDb = 6.0f;
             s.outputDb = 12.0f;
             VoiceChangerProcessor p(kRate, s);
             // The left channel gets a NaN on every third frame, the first included, and 1e30
             // otherwise, while the right stays at minus infinity. The bound of 64 must hold after
             // the 12 dB output gain, which alone multiplies by about 4.
             for (int n = 0; n < kRate / 5; ++n) {
                 float l = n % 3 ? 1e30f : std::nanf(""), r = -INFINITY;
                 p.process(l, r);
                 ASSERT_TRUE(std::isfinite(l) && std::fabs(l) <= 64.0f && std::isfinite(r) && std::fabs(r) <= 64.0f);
             }
         }},
    };
    // A failing ASSERT inside a check returns from that lambda only, so the remaining cases still
    // run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(VoiceChanger, ReportedLatencyIsTheMeasuredLag)
{
    for (const int rate : {44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        VoiceChangerSettings s;
        // One cent is enough to bring in the shifter; with the defaults the latency would be zero
        // and there would be no lag to measure.
        s.formantCents = 1.0f; // a shifter with no audible change
        VoiceChangerProcessor p(rate, s);
        // Even at a lag of twice the latency, the value passed to lagOf, input and output still
        // overlap by one latency plus 4000 samples.
        const std::vector<float> x = noise(7, 3 * p.latencyFrames() + 4000);
        EXPECT_EQ(lagOf(x, run(p, x), 2 * p.latencyFrames()), p.latencyFrames());
    }
}

TEST(VoiceChanger, ShiftsPitchBySemitonesAndCents)
{
    // Semitones and cents add up: -7 and -50 make -7.5 semitones, so 220 Hz becomes about 142.7
    // Hz. Without the cents it would be 146.8 Hz, well outside the 1 Hz tolerance.
    struct Case {
        float semitones, cents;
        double expectedHz;
    } const cases[] = {{12.0f, 0.0f, 440.0}, {-7.0f, -50.0f, 220.0 * std::exp2(-7.5 / 12.0)}, {0.0f, 200.0f, 246.94}};
    for (const Case c : cases) {
        SCOPED_TRACE(c.expectedHz);
        VoiceChangerSettings s;
        s.semitones = c.semitones;
        s.cents = c.cents;
        VoiceChangerProcessor p(kRate, s);
        const std::vector<float> y = run(p, tone(220.0, kRate, kRate));
        // Measures from a quarter of a second on, which leaves out the latency and the onset.
        EXPECT_NEAR(zeroCrossingHz(y, kRate, kRate / 4, kRate), c.expectedHz, 1.0);
    }
}

TEST(VoiceChanger, ShiftsSpokenPitch)
{
    // Speech five semitones up: the voice transform's detector, run over input and output, hears the
    // output's pitch five semitones above the input's at the same moment (the output one latency later).
    const std::vector<float> speech = speak("A voice changer moves the whole voice up by a fourth.");
    // Missing speech tools fail the test instead of skipping it.
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
    VoiceChangerSettings s;
    s.semitones = 5.0f;
    VoiceChangerProcessor p(kRate, s);
    const int latency = p.latencyFrames();
    std::vector<float> x = speech;
    // The added silence pushes the last of the speech out of the shifter, so each input moment has
    // its output one latency later.
    x.resize(speech.size() + latency, 0.0f);
    const std::vector<float> y = run(p, x);

    // Returns the detector's pitch reading after each sample. Every call builds its own detector
    // with the same settings, so the two tracks share no state and the detector's own delay is the
    // same in both.
    auto track = [](const std::vector<float>& signal) {
        parv::effects::VoiceTransformProcessor detector(kRate);
        parv::effects::CorrectionSettings c;
        c.minConfidence = 0.9f;
        detector.configure({}, c);
        std::vector<float> hz(signal.size());
        for (std::size_t n = 0; n < signal.size(); ++n) {
            float l = signal[n], r = signal[n];
            detector.process(l, r);
            hz[n] = detector.telemetry().inputHz;
        }
        return hz;
    };
    const std::vector<float> in = track(x), out = track(y);
    std::vector<double> semitones;
    // Takes a pair every 96 samples, 2 ms, and drops it unless both tracks have a pitch. The
    // distance is 12 times log2 of the ratio: 200 Hz in and 267 Hz out give about 5 semitones. The
    // loop's bound keeps n + latency inside both tracks.
    for (std::size_t n = 0; n + latency < x.size(); n += 96)
        if (in[n] > 0.0f && out[n + latency] > 0.0f)
            semitones.push_back(12.0 * std::log2(out[n + latency] / in[n]));
    // More than 100 pairs means at least 0.2 seconds of voiced speech, so the median does not rest
    // on a few readings.
    ASSERT_GT(semitones.size(), 100u);
    std::sort(semitones.begin(), semitones.end());
    // The median ignores scattered misreadings, such as octave errors, that would pull a mean away
    // from 5.
    EXPECT_NEAR(semitones[semitones.size() / 2], 5.0, 0.1);
    // Most moments agree within a quarter tone.
    const auto near = std::count_if(semitones.begin(), semitones.end(), [](double v) { return std::fabs(v - 5.0) < 0.5; });
    // The median alone could be right with almost half of the readings wrong, so the share of
    // close ones is checked too.
    EXPECT_GT(double(near) / semitones.size(), 0.8);
}

TEST(VoiceChanger, FiltersAndTiltShapeTheSpectrum)
{
    // Three quiet tones; the level change of each in dB.
    const double hz[3] = {100.0, 1000.0, 10000.0};
    std::vector<float> x(2 * kRate, 0.0f);
    for (const double f : hz) {
        // Each tone has amplitude 0.1, so their sum stays within 0.3, and dividing a measured
        // level by 0.1 gives the gain at that frequency.
        const std::vector<float> t = tone(f, kRate, 2 * kRate, 0.1);
        for (int n = 0; n < 2 * kRate; ++n)
            x[n] += t[n];
    }
    struct Case {
        const char* name;
        std::function<void(VoiceChangerSettings&)> set;
        double low, mid, high, tolerance; // dB at 100 Hz, 1 kHz, 10 kHz
    };
    // The fixed tilts switch the automatic centre off, which would otherwise follow the three
    // tones. In the half-wet case the filtered signal at the corner has 0.707 of the level and is
    // 90 degrees ahead, so the sum is 0.5 * sqrt(1 + 0.5) = 0.612, or -4.26 dB. At 100 Hz almost
    // nothing of it is left, and the dry half gives about -6 dB.
    const Case cases[] = {
        // Second order, -3 dB at the corner, 40 dB a decade away (a little more toward Nyquist).
        {"high-pass at 1 kHz", [](VoiceChangerSettings& s) { s.highpassHz = 1000.0f; }, -40.0, -3.0, 0.0, 1.0},
        {"low-pass at 1 kHz", [](VoiceChangerSettings& s) { s.lowpassHz = 1000.0f; }, 0.0, -3.0, -41.5, 1.5},
        {"tilt +6 dB around 1 kHz", [](VoiceChangerSettings& s) { s.tiltDb = 6.0f, s.tiltAutomatic = false; },
         -5.0, 0.0, 5.0, 1.0},
        {"tilt -6 dB", [](VoiceChangerSettings& s) { s.tiltDb = -6.0f, s.tiltAutomatic = false; }, 5.0, 0.0,
         -5.0, 1.0},
        // Half of the dry signal plus half of the filtered one, which leads it by 90 degrees at the corner.
        {"half wet high-pass", [](VoiceChangerSettings& s) { s.highpassHz = 1000.0f, s.wet = 0.5f; }, -6.1, -4.26,
         0.0, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceChangerSettings s;
        c.set(s);
        VoiceChangerProcessor p(kRate, s);
        const std::vector<float> y = run(p, x);
        const double expected[3] = {c.low, c.mid, c.high};
        // Levels are taken over the second second, after the filters have settled; it holds a
        // whole number of cycles of each tone.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(db(levelAt(y, hz[i], kRate, kRate, 2 * kRate) / 0.1), expected[i], c.tolerance) << hz[i];
    }
}

TEST(VoiceChanger, AutomaticTiltCentresOnTheSpectralCentroid)
{
    // A tone at 3 kHz: an automatic centre moves onto it and leaves it as loud as it was; a fixed
    // centre at 1 kHz lifts it.
    const std::vector<float> x = tone(3000.0, kRate, 6 * kRate, 0.1);
    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic);
        VoiceChangerSettings s;
        s.tiltDb = 6.0f;
        s.tiltAutomatic = automatic;
        VoiceChangerProcessor p(kRate, s);
        const std::vector<float> y = run(p, x);
        // Measures the last of the six seconds, which gives the automatic centre five seconds to
        // reach the tone.
        const double change = db(levelAt(y, 3000.0, kRate, 5 * kRate, 6 * kRate) / 0.1);
        if (automatic)
            EXPECT_NEAR(change, 0.0, 0.5);
        else
            EXPECT_GT(change, 2.5);
    }
}

TEST(VoiceChanger, ProcessesConfiguresAndResetsWithoutAllocating)
{
    for (const int rate : {44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        VoiceChangerSettings s;
        // Turns on ring modulation, pitch and formant shift, tilt and the high-pass together, so
        // that the guarded loop runs them all.
        s.mode = 1;
        s.semitones = 5.0f;
        s.formantSemitones = -2.0f;
        s.ringMix = 0.3f;
        s.tiltDb = 3.0f;
        s.highpassHz = 80.0f;
        VoiceChangerProcessor p(rate, s);
        const std::vector<float> x = tone(180.0, rate, rate / 4);
        // Construction and the test tone allocate, so both come before the guard; configure,
        // process and reset are watched.
        parv::testing::RealtimeGuard guard;
        // The new settings keep the mode and the need for a shifter, so configure must accept them
        // in place, even though the low-pass is new.
        s.tiltDb = -2.0f;
        s.lowpassHz = 9000.0f;
        EXPECT_TRUE(p.configure(s));
        for (const float v : x) {
            float l = v, r = 0.5f * v;
            p.process(l, r);
        }
        p.reset();
        EXPECT_TRUE(guard.clean());
    }
}
