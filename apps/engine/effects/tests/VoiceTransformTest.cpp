// The voice transform: measured pitch correction and morph, the exact dry delay, the detector's edges
// and the real-time rule.

#include "effects/VoicePitchDetector.h"
#include "effects/VoiceTransformProcessor.h"
#include "SpectralMeasures.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using parv::effects::CorrectionSettings;
using parv::effects::MorphSettings;
using parv::effects::VoiceTransformProcessor;
using namespace parv::effects::testing;

namespace {

// Also used as a frame count, where it stands for one second.
constexpr int kRate = 48000;

struct Stereo {
    std::vector<float> left, right;
};

// Works on copies, one frame at a time, so callers can still compare the output with their input.
// The loop follows left, so right must be at least as long. State stays in p, and a second run
// would continue from the first.
Stereo run(VoiceTransformProcessor& p, const std::vector<float>& left, const std::vector<float>& right)
{
    Stereo out{left, right};
    for (std::size_t n = 0; n < left.size(); ++n)
        p.process(out.left[n], out.right[n]);
    return out;
}

// With speedMs at 0 there is no glide to wait for, so the tests can expect the applied shift to
// equal the measured correction.
CorrectionSettings chromatic()
{
    CorrectionSettings c;
    c.enabled = true;
    c.speedMs = 0.0f;
    return c;
}

} // namespace

// The same tone goes to both channels, and the output pitch is measured after the first quarter
// second, which leaves out the latency and the time the detector needs to settle.
TEST(VoiceTransform, CorrectsA450HzToneTo440)
{
    VoiceTransformProcessor p(kRate);
    ASSERT_TRUE(p.configure(MorphSettings{}, chromatic()));
    const std::vector<float> x = tone(450.0, kRate, kRate);
    const Stereo y = run(p, x, x);
    EXPECT_NEAR(zeroCrossingHz(y.left, kRate, kRate / 4, kRate), 440.0, 1.0);
    EXPECT_NEAR(zeroCrossingHz(y.right, kRate, kRate / 4, kRate), 440.0, 1.0);
    const auto& t = p.telemetry();
    EXPECT_TRUE(t.voiced);
    EXPECT_NEAR(t.inputHz, 450.0f, 0.5f);
    EXPECT_EQ(t.targetMidi, 69);
    EXPECT_FLOAT_EQ(t.targetHz, 440.0f);
    // The expected value is about -38.9 cents, negative because the tone has to come down. The
    // next check wants the same amount in semitones, about -0.389.
    EXPECT_NEAR(t.correctionCents, 1200.0 * std::log2(440.0 / 450.0), 2.0);
    EXPECT_NEAR(t.appliedSemitones, t.correctionCents / 100.0f, 1e-5f);
}

// Each case changes one or more fields of an enabled morph with correction left at its defaults,
// then judges the second half of a one-second run. The check receives the output and the left
// input.
TEST(VoiceTransform, MorphShiftsColoursAndWidensTheWetSignal)
{
    struct Case {
        const char* name;
        std::function<void(MorphSettings&)> set;
        std::function<void(const Stereo&, const std::vector<float>&)> check;
    };
    const int from = kRate / 2, to = kRate;
    const Case cases[] = {
        {"four semitones up", [](MorphSettings& m) { m.semitones = 4.0f; },
         [&](const Stereo& y, const std::vector<float>&) {
             EXPECT_NEAR(zeroCrossingHz(y.left, kRate, from, to), 554.37, 1.0);
         }},
        {"half strength halves the shift", [](MorphSettings& m) { m.semitones = 4.0f, m.strength = 0.5f; },
         [&](const Stereo& y, const std::vector<float>&) {
             // Strength scales the shift in semitones, not in hertz: half of four semitones is
             // two, or about 493.9 Hz.
             EXPECT_NEAR(zeroCrossingHz(y.left, kRate, from, to), 440.0 * std::exp2(2.0 / 12.0), 1.0);
         }},
        {"width 0 folds to mono", [](MorphSettings& m) { m.width = 0.0f; },
         [&](const Stereo& y, const std::vector<float>&) {
             for (int n = from; n < to; ++n)
                 ASSERT_NEAR(y.left[n], y.right[n], 1e-4f) << n; // the dry share fades, it is not cut
         }},
        {"wet 0 and -6 dB give the quieter dry signal", [](MorphSettings& m) { m.semitones = 4.0f, m.wet = 0.0f, m.outputDb = -6.0f; },
         [&](const Stereo& y, const std::vector<float>& x) {
             // The expected factor is 10^(-6/20), about 0.501. The level is measured at 440 Hz, so
             // a shifted signal leaking through at wet 0 would not count towards it.
             EXPECT_NEAR(levelAt(y.left, 440.0, kRate, from, to), std::pow(10.0, -6.0 / 20.0) * levelAt(x, 440.0, kRate, from, to), 0.002);
         }},
        {"colour +1 lifts highs over lows", [](MorphSettings& m) { m.color = 1.0f; },
         [&](const Stereo& y, const std::vector<float>& x) {
             // Dividing by the input level at the same frequency removes the partials' own
             // strength, so only the tilt remains: 8 kHz must end up about 12 dB above 100 Hz.
             const double low = levelAt(y.left, 100.0, kRate, from, to) / levelAt(x, 100.0, kRate, from, to);
             const double high = levelAt(y.left, 8000.0, kRate, from, to) / levelAt(x, 8000.0, kRate, from, to);
             EXPECT_NEAR(20.0 * std::log10(high / low), 12.0, 1.5);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MorphSettings m;
        m.enabled = true;
        c.set(m);
        VoiceTransformProcessor p(kRate);
        ASSERT_TRUE(p.configure(m, CorrectionSettings{}));
        // The reset follows configure, so the checks below also require the settings to survive
        // it.
        p.reset();
        // A voiced tone (the wet path sounds only while a pitch is heard) with quiet partials to colour,
        // different on each side so width shows.
        std::vector<float> left = tone(440.0, kRate, kRate), right = tone(440.0, kRate, kRate, 0.3);
        const std::vector<float> low = tone(100.0, kRate, kRate, 0.02), high = tone(8000.0, kRate, kRate, 0.02);
        for (int n = 0; n < kRate; ++n) {
            // The high partial is added on the left and subtracted on the right, which puts it
            // wholly in the difference between the channels, while the low one is common to both.
            left[n] += low[n] + high[n];
            right[n] += low[n] - high[n];
        }
        // The arguments are built from the unprocessed left channel, which run leaves unchanged.
        c.check(run(p, left, right), left);
    }
}

// With both parts off the processor must be a pure delay: exact float equality, silence for the
// first latency frames, then the input sample for sample.
TEST(VoiceTransform, BothPartsOffDelayTheInputExactly)
{
    for (const int rate : {8000, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        VoiceTransformProcessor p(rate);
        const int latency = p.latencyFrames();
        EXPECT_GT(latency, 0);
        // Off, with morph values that would change the sound if they were used.
        MorphSettings m;
        m.semitones = 7.0f;
        m.outputDb = -12.0f;
        ASSERT_TRUE(p.configure(m, CorrectionSettings{}));
        std::vector<float> left = noise(5, latency + 3000), right = noise(9, latency + 3000);
        const std::vector<float> burst = tone(300.0, rate, 2000);
        // The burst puts a pitched stretch between the noise, so the delay is also checked where a
        // pitch could be detected. It makes left 2000 frames longer, and the resize pads right
        // with zeros to match.
        left.insert(left.begin() + 1000, burst.begin(), burst.end());
        right.resize(left.size());
        const Stereo y = run(p, left, right);
        for (std::size_t n = 0; n < left.size(); ++n) {
            ASSERT_EQ(y.left[n], n < std::size_t(latency) ? 0.0f : left[n - latency]) << n;
            ASSERT_EQ(y.right[n], n < std::size_t(latency) ? 0.0f : right[n - latency]) << n;
        }
        // Rounding comes before the multiplication. At 44100 Hz, 1234.8 becomes 1235 and the tail
        // 3705 frames; rounding the product would give 3704.
        EXPECT_EQ(p.tailFrames(), 3 * int(std::lround(0.028 * rate)));
    }
}

TEST(VoiceTransform, EdgeCases)
{
    auto nan = std::numeric_limits<float>::quiet_NaN();
    // Runs half a second of a tone through a fresh processor. The telemetry is returned by copy,
    // because the processor it refers to ends with the call.
    auto detectTone = [](double hz, double amplitude, CorrectionSettings c) {
        VoiceTransformProcessor p(kRate);
        EXPECT_TRUE(p.configure(MorphSettings{}, c));
        const std::vector<float> x = tone(hz, kRate, kRate / 2, amplitude);
        const Stereo y = run(p, x, x);
        return std::make_pair(p.telemetry(), y);
    };
    struct Case {
        const char* name;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"8000 and 96000 Hz are accepted, 7999 and 96001 throw",
         [] {
             EXPECT_NO_THROW(VoiceTransformProcessor(8000));
             EXPECT_NO_THROW(VoiceTransformProcessor(96000));
             for (const int rate : {7999, 96001}) {
                 // Caught by hand instead of with EXPECT_THROW so that the message can be compared
                 // too. Reaching the line after the constructor means nothing was thrown.
                 try {
                     VoiceTransformProcessor p(rate);
                     ADD_FAILURE() << rate;
                 } catch (const std::invalid_argument& e) {
                     EXPECT_STREQ(e.what(), "voice transform sample rate must be 8000..96000");
                 }
             }
         }},
        {"settings outside their ranges are refused",
         [nan] {
             // Each entry spoils settings that are otherwise at their defaults. None of them sets
             // enabled, so the ranges must hold even for a part that is not switched on. Scale 3
             // takes its notes from the list, so an empty list is refused.
             std::vector<std::function<void(MorphSettings&, CorrectionSettings&)>> bad = {
                 [](MorphSettings&, CorrectionSettings& c) { c.scale = 3, c.notes.fill(false); },
                 [](MorphSettings&, CorrectionSettings& c) { c.referenceHz = 429.9f; },
                 [](MorphSettings&, CorrectionSettings& c) { c.referenceHz = 450.1f; },
                 [](MorphSettings&, CorrectionSettings& c) { c.key = 12; },
                 [](MorphSettings&, CorrectionSettings& c) { c.key = -1; },
                 [](MorphSettings&, CorrectionSettings& c) { c.scale = 4; },
                 [](MorphSettings& m, CorrectionSettings&) { m.grain = -0.01f; },
                 [](MorphSettings& m, CorrectionSettings&) { m.semitones = 12.01f; },
                 [nan](MorphSettings& m, CorrectionSettings&) { m.width = nan; },
                 [nan](MorphSettings&, CorrectionSettings& c) { c.minConfidence = nan; },
                 [](MorphSettings&, CorrectionSettings& c) { c.speedMs = std::numeric_limits<float>::infinity(); },
             };
             for (std::size_t i = 0; i < bad.size(); ++i) {
                 MorphSettings m;
                 CorrectionSettings c;
                 bad[i](m, c);
                 // valid() and configure() are both asked, so that the two can't drift apart.
                 EXPECT_FALSE(VoiceTransformProcessor::valid(m, c)) << i;
                 VoiceTransformProcessor p(kRate);
                 EXPECT_FALSE(p.configure(m, c)) << i;
             }
             MorphSettings m;
             m.grain = -0.0f; // a negative zero is zero
             CorrectionSettings c;
             c.scale = 3;
             c.notes.fill(false);
             // One note is enough for a custom scale; the refused case above had none.
             c.notes[4] = true;
             EXPECT_TRUE(VoiceTransformProcessor::valid(m, c));
         }},
        {"a refused configure keeps the running settings",
         [] {
             VoiceTransformProcessor p(kRate);
             MorphSettings m;
             m.enabled = true;
             m.semitones = 4.0f;
             ASSERT_TRUE(p.configure(m, CorrectionSettings{}));
             // 13 semitones is over the limit of 12. The output must still be shifted by the
             // earlier four, to 554.37 Hz.
             m.semitones = 13.0f;
             EXPECT_FALSE(p.configure(m, CorrectionSettings{}));
             const std::vector<float> x = tone(440.0, kRate, kRate);
             const Stereo y = run(p, x, x);
             EXPECT_NEAR(zeroCrossingHz(y.left, kRate, kRate / 2, kRate), 554.37, 1.0);
         }},
        {"A4 at either end of the reference range is chosen and left alone",
         [&] {
             for (const float reference : {440.0f, 430.0f}) {
                 CorrectionSettings c = chromatic();
                 c.referenceHz = reference;
                 // The tone is played at the reference itself, so the correction should be near 0.
                 // Measured against 440 Hz, the 430 Hz tone would be about 40 cents flat, which
                 // shows that referenceHz is really used.
                 const auto [t, y] = detectTone(reference, 0.5, c);
                 EXPECT_EQ(t.targetMidi, 69) << reference;
                 EXPECT_FLOAT_EQ(t.targetHz, reference);
                 EXPECT_NEAR(t.correctionCents, 0.0f, 1.0f) << reference;
             }
         }},
        {"a deviation inside the tolerance is left alone, one outside it is corrected",
         [&] {
             CorrectionSettings c = chromatic();
             c.toleranceCents = 10.0f;
             // Seven cents is within the tolerance of 10 and gives exactly 0. Fourteen is
             // corrected in full, by -14 and not merely by the 4 cents beyond the tolerance.
             EXPECT_EQ(detectTone(440.0 * std::exp2(7.0 / 1200.0), 0.5, c).first.correctionCents, 0.0f);
             EXPECT_NEAR(detectTone(440.0 * std::exp2(14.0 / 1200.0), 0.5, c).first.correctionCents, -14.0f, 1.5f);
         }},
        {"a major scale skips the notes outside it",
         [&] {
             CorrectionSettings c = chromatic();
             c.scale = 1;
             c.key = 2; // D major has F# (66) but not F (65)
             const auto [t, y] = detectTone(349.23, 0.5, c); // F4
             // F4 lies midway between E (64) and F# (66), so the smallest error in the measured
             // pitch decides which is nearer. Either is accepted, but not 65.
             EXPECT_TRUE(t.targetMidi == 64 || t.targetMidi == 66) << t.targetMidi;
         }},
        {"input below -60 dBFS is unvoiced and passes dry",
         [&] {
             // An amplitude of 0.0005 is about -66 dBFS. The expected telemetry also fixes how "no
             // pitch" is reported: 0 Hz and note -1.
             const auto [t, y] = detectTone(440.0, 0.0005, chromatic());
             EXPECT_FALSE(t.voiced);
             EXPECT_EQ(t.inputHz, 0.0f);
             EXPECT_EQ(t.targetMidi, -1);
             // This second processor is made only to ask for the latency, as the one inside
             // detectTone is gone.
             VoiceTransformProcessor p(kRate);
             const int latency = p.latencyFrames();
             const std::vector<float> x = tone(440.0, kRate, kRate / 2, 0.0005);
             for (std::size_t n = kRate / 4; n < x.size(); ++n)
                 ASSERT_NEAR(y.left[n], x[n - latency], 1e-7f) << n;
         }},
        {"non-finite and huge input comes out finite and bounded",
         [nan] {
             VoiceTransformProcessor p(kRate);
             MorphSettings m;
             m.enabled = true;
             m.semitones = 3.0f;
             // The output gain is raised by 12 dB, so the limit of 64 has to hold after the gain
             // and not just before it.
             m.outputDb = 12.0f;
             ASSERT_TRUE(p.configure(m, chromatic()));
             for (int n = 0; n < 4 * kRate / 10; ++n) {
                 // NaN and infinity fall on different frames left and right, with huge finite
                 // values between them. The check follows every frame, so one bad input can't hide
                 // in state and surface later unnoticed.
                 float l = n % 7 == 0 ? nan : 1e9f, r = n % 5 == 0 ? -std::numeric_limits<float>::infinity() : -1e9f;
                 p.process(l, r);
                 ASSERT_TRUE(std::isfinite(l) && std::fabs(l) <= 64.0f && std::isfinite(r) && std::fabs(r) <= 64.0f);
             }
             // The reported peak is bounded as well; a NaN here would fail the comparison.
             EXPECT_LE(p.telemetry().inputPeak, 64.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// The second argument is the note held so far, or -1 for none. A held note gets an advantage of
// 0.10 semitones over the nearest one, which stops the choice from flickering at the midpoint.
TEST(VoiceTransform, NoteChoiceTiesLowAndKeepsTheHeldNote)
{
    using parv::effects::pitch::chooseNote;
    CorrectionSettings c;
    EXPECT_EQ(chooseNote(69.5f, -1, c), 69);
    EXPECT_EQ(chooseNote(69.54f, 69, c), 69); // 0.54 is within 0.46 + 0.10
    // Now the held note is 0.58 away and note 70 only 0.42. Even with the 0.10 added that makes
    // 0.52, so the choice moves on.
    EXPECT_EQ(chooseNote(69.58f, 69, c), 70);
    // A custom scale names absolute pitch classes: the key changes nothing.
    c.scale = 3;
    c.notes.fill(false);
    // The allowed notes are C, E and G. 61.3 is 1.3 from 60 and 2.7 from 64; 65.9 is 1.9 from 64
    // and 1.1 from 67.
    c.notes[0] = c.notes[4] = c.notes[7] = true;
    for (int key = 0; key < 12; ++key) {
        c.key = key;
        EXPECT_EQ(chooseNote(61.3f, -1, c), 60) << key;
        EXPECT_EQ(chooseNote(65.9f, -1, c), 67) << key;
    }
}

TEST(VoiceTransform, ProcessesConfiguresAndResetsWithoutAllocating)
{
    for (const int rate : {8000, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        VoiceTransformProcessor p(rate);
        MorphSettings m;
        m.enabled = true;
        m.semitones = -3.0f;
        m.formantSemitones = 2.0f;
        m.grain = 0.3f;
        const std::vector<float> x = tone(220.0, rate, rate / 4);
        // The guard starts after the processor and the input exist, because building those
        // allocates. Everything from configure to reset then falls under it.
        parv::testing::RealtimeGuard guard;
        EXPECT_TRUE(p.configure(m, chromatic()));
        for (const float v : x) {
            float l = v, r = v;
            p.process(l, r);
        }
        p.reset();
        EXPECT_TRUE(guard.clean());
        // Reset must also clear the telemetry back to no chosen note.
        EXPECT_TRUE(p.telemetry().targetMidi == -1);
    }
}

namespace {

// Mean distance in cents of the detected pitch from the nearest semitone, over the voiced analyses of x.
double centsOffTheGrid(const std::vector<float>& x, int& voicedCount)
{
    // Used here purely as a detector: the processed samples are thrown away and the telemetry is
    // read. The high minConfidence drops doubtful pitches from the mean.
    VoiceTransformProcessor detector(kRate);
    CorrectionSettings c;
    c.minConfidence = 0.9f;
    detector.configure(MorphSettings{}, c);
    double sum = 0.0;
    voicedCount = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        float l = x[n], r = x[n];
        detector.process(l, r);
        const auto& t = detector.telemetry();
        // Telemetry is sampled every 96 frames, which is 2 ms, and pitches outside 80 to 1000 Hz
        // are left out.
        if (n % 96 == 0 && t.voiced && t.inputHz > 80.0f && t.inputHz < 1000.0f) {
            const double midi = 12.0 * std::log2(t.inputHz / 440.0) + 69.0;
            // The distance can't exceed 50 cents, and pitches spread evenly between semitones
            // would average 25.
            sum += 100.0 * std::fabs(midi - std::round(midi));
            ++voicedCount;
        }
    }
    // Without a voiced reading the result is 0, which looks like perfect tuning, so callers must
    // check voicedCount as well.
    return voicedCount ? sum / voicedCount : 0.0;
}

} // namespace

TEST(VoiceTransform, SnapsSpokenPitchToTheSemitones)
{
    const std::vector<float> speech = speak("Every note of this sentence should land on a semitone.");
    // Missing speech tools make the test fail; it is not skipped.
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
    VoiceTransformProcessor p(kRate);
    ASSERT_TRUE(p.configure(MorphSettings{}, chromatic()));
    const Stereo y = run(p, speech, speech);
    int voicedIn = 0, voicedOut = 0;
    const double before = centsOffTheGrid(speech, voicedIn);
    const double after = centsOffTheGrid(y.left, voicedOut);
    EXPECT_GT(voicedIn, 100);
    // Guards the comparison below: output that had lost most of its voicing could score well on
    // the few readings left.
    EXPECT_GT(voicedOut, voicedIn / 2);
    EXPECT_GT(before, 15.0); // speech glides through every pitch
    // The note is applied one decision latency after it was heard, so a gliding voice keeps a little of
    // its glide; most of the distance to the grid goes.
    EXPECT_LT(after, 0.45 * before) << "before " << before;
}
