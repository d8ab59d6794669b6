// The adaptive equalizer: refusals, the voicing detector on voiced and unvoiced input, learning that
// moves the band balance towards the target within its bounds, level matching, band switches, reset,
// blocks against frame by frame and the real-time rule.

#include "effects/AdaptiveEqProcessor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

using parv::effects::AdaptiveEqProcessor;
using parv::effects::AdaptiveEqSettings;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Frame counts below follow from this rate: 960 frames are 20 ms, 4800 are 100 ms and 9600 are 200
// ms.
constexpr int kRate = 48000;

using Signal = std::function<float(int)>;

// A band-limited-enough sawtooth: voiced, rich in harmonics.
Signal sawtooth(double hz, float amplitude)
{
    // Captured by value, so the signal outlives this call. At 200 Hz a period is 240 frames: frame
    // 0 gives -amplitude, frame 120 gives 0.
    return [=](int n) {
        const double phase = std::fmod(hz * n / kRate, 1.0);
        return amplitude * float(2.0 * phase - 1.0);
    };
}

Signal noise(float amplitude, unsigned seed = 3)
{
    // std::function needs a copyable callable, and copies of the signal share this one generator.
    // The frame number is ignored: each call draws the next value, so asking twice for one frame
    // gives two different samples, and feed() puts different noise on left and right.
    auto random = std::make_shared<std::mt19937>(seed);
    return [=](int) { return amplitude * std::uniform_real_distribution<float>(-1.0f, 1.0f)(*random); };
}

Signal sine(double hz, float amplitude)
{
    return [=](int n) { return amplitude * float(std::sin(2.0 * std::numbers::pi * hz * n / kRate)); };
}

// Runs `frames` frames of the signal on both channels; returns the output energy of the last `tail`.
double feed(AdaptiveEqProcessor &p, const Signal &s, int frames, int tail = 0)
{
    // Frames count from 0 in each call. At 200 Hz, 960 frames hold exactly four periods, so
    // repeated calls join without a jump; at 110 Hz they hold 2.2, and the phase jumps at each
    // call.
    double energy = 0.0;
    for (int n = 0; n < frames; ++n) {
        float l = s(n), r = s(n);
        p.process(l, r);
        // Only the left channel is summed. With the default tail of 0 no frame qualifies and the
        // result is 0.
        if (n >= frames - tail)
            energy += double(l) * l;
    }
    return energy;
}

// Plays 200 ms of sine and measures the last 100 ms, leaving the first half for the filters to
// settle. The processor should be frozen beforehand, or it could go on adapting during the
// measurement.
double gainDb(AdaptiveEqProcessor &p, double hz)
{
    const Signal s = sine(hz, 0.1f);
    const double out = feed(p, s, 9600, 4800);
    double in = 0.0;
    for (int n = 9600 - 4800 - 0; n < 9600; ++n)
        in += double(s(n)) * s(n);
    // A ratio of energies, hence 10 and not 20 times the logarithm. Input and output are summed
    // over the same 4800 frames, four whole periods at 40 Hz, so the window itself adds no error.
    return 10.0 * std::log10(out / in);
}

// Level matching is off so that a measured response shows the band corrections alone, without a
// make-up gain on top.
AdaptiveEqSettings custom(float low, float mid, float high)
{
    AdaptiveEqSettings s;
    s.target = 3;
    s.targetDb = {low, mid, high};
    s.learnSeconds = 0.5f;
    s.matchLevel = false;
    return s;
}

TEST(AdaptiveEqProcessor, RefusedSettingsChangeNothing)
{
    struct Case {
        std::function<void(AdaptiveEqSettings &)> edit;
        bool accepted;
    };
    // Pairs around each limit: learnSeconds runs from 0.1 to 60, target up to 3, targetDb from -60
    // to 20 and strength from 0 to 1. Negative zero compares equal to 0 and passes. NaN needs its
    // own cases because each ordered comparison with it is false, so a check that only looks for
    // values outside the range would let it through.
    const Case cases[] = {
        {[](auto &s) { s.learnSeconds = 0.05f; }, false}, {[](auto &s) { s.learnSeconds = 0.1f; }, true},
        {[](auto &s) { s.learnSeconds = 60.0f; }, true},  {[](auto &s) { s.learnSeconds = 61.0f; }, false},
        {[](auto &s) { s.learnSeconds = kNaN; }, false},  {[](auto &s) { s.target = 4; }, false},
        {[](auto &s) { s.target = 3; }, true},            {[](auto &s) { s.targetDb = {-60, 20, 0}; }, true},
        {[](auto &s) { s.targetDb = {-60.5f, 0, 0}; }, false}, {[](auto &s) { s.targetDb = {0, 20.5f, 0}; }, false},
        {[](auto &s) { s.targetDb = {0, 0, kInf}; }, false},   {[](auto &s) { s.strength = 0.0f; }, true},
        {[](auto &s) { s.strength = -0.0f; }, true},      {[](auto &s) { s.strength = -0.1f; }, false},
        {[](auto &s) { s.strength = 1.01f; }, false},     {[](auto &s) { s.strength = kNaN; }, false},
    };
    for (const Case &c : cases) {
        AdaptiveEqProcessor p(kRate);
        // A distinct target is in force first, so a refusal can be told from a fall back to the
        // defaults.
        AdaptiveEqSettings before;
        before.target = 2;
        ASSERT_TRUE(p.configure(before));
        AdaptiveEqSettings s;
        c.edit(s);
        EXPECT_EQ(p.configure(s), c.accepted) << s.learnSeconds << " " << s.target << " " << s.strength;
        EXPECT_EQ(p.settings().target, c.accepted ? s.target : 2u);
        EXPECT_EQ(p.settings().learnSeconds, c.accepted ? s.learnSeconds : before.learnSeconds);
    }
}

TEST(AdaptiveEqProcessor, LearnsOnlyFromVoicedInputLoudEnough)
{
    struct Case {
        const char *name;
        Signal signal;
        float strength;
        bool voiced, learns;
    };
    // The quiet sawtooth peaks at 20 log10(0.0005), about -66 dBFS: still periodic, so it counts
    // as voiced, but too faint to learn from. Strength 0 stops learning on a signal that is loud
    // enough.
    const Case cases[] = {
        {"200 Hz sawtooth", sawtooth(200.0, 0.25f), 1.0f, true, true},
        {"white noise", noise(0.25f), 1.0f, false, false},
        {"sawtooth at strength 0", sawtooth(200.0, 0.25f), 0.0f, true, false},
        {"sawtooth below -60 dBFS", sawtooth(200.0, 0.0005f), 1.0f, true, false},
        {"silence", [](int) { return 0.0f; }, 1.0f, false, false},
    };
    for (const Case &c : cases) {
        AdaptiveEqProcessor p(kRate);
        AdaptiveEqSettings s;
        s.strength = c.strength;
        ASSERT_TRUE(p.configure(s));
        // The detector says nothing until its 40 ms ring is full.
        feed(p, c.signal, 960);
        EXPECT_EQ(p.readings().confidence, 0.0f) << c.name;
        bool everLearned = false;
        float lowestConfidence = 1.0f;
        // Two seconds in steps of 20 ms. The first step completes 40 ms of input, so confidence is
        // meaningful from there on. Learning is collected over all steps, since a look at the end
        // alone could miss a short spell of it.
        for (int hop = 0; hop < 100; ++hop) {
            feed(p, c.signal, 960);
            everLearned = everLearned || p.readings().learning;
            lowestConfidence = std::min(lowestConfidence, p.readings().confidence);
        }
        const auto &r = p.readings();
        // Voiced input has to stay above 0.9 at each step; for the rest only the final confidence
        // is held below 0.65.
        if (c.voiced)
            EXPECT_GT(lowestConfidence, 0.9f) << c.name;
        else
            EXPECT_LT(r.confidence, 0.65f) << c.name;
        EXPECT_EQ(everLearned, c.learns) << c.name;
        // Analysis and learning are separate: at strength 0 the voice is still analysed though
        // nothing is learned, while the faint sawtooth yields no valid analysis despite its high
        // confidence.
        EXPECT_EQ(r.analysisValid, c.learns || (c.voiced && c.strength == 0.0f)) << c.name;
        // Exact comparisons: without learning the corrections and the gain must never have moved,
        // not merely be small.
        if (!c.learns) {
            EXPECT_EQ(r.correctionDb, (std::array<float, 3>{})) << c.name;
            EXPECT_EQ(r.outputMatchDb, 0.0f) << c.name;
            EXPECT_EQ(p.gain(), 1.0f) << c.name;
        } else {
            EXPECT_NE(r.correctionDb, (std::array<float, 3>{})) << c.name;
        }
    }
}

TEST(AdaptiveEqProcessor, StrengthZeroIsFlat)
{
    AdaptiveEqProcessor p(kRate);
    AdaptiveEqSettings s;
    s.strength = 0.0f;
    ASSERT_TRUE(p.configure(s));
    const Signal saw = sawtooth(200.0, 0.25f);
    for (int n = 0; n < 48000; ++n) {
        // The right channel runs at half level, so swapped or mixed channels would show. The
        // signal depends on the frame number alone and can be asked again for the expected value.
        float l = saw(n), r = 0.5f * saw(n);
        p.process(l, r);
        ASSERT_NEAR(l, saw(n), 1e-5f) << n;
        ASSERT_NEAR(r, 0.5f * saw(n), 1e-5f) << n;
    }
}

TEST(AdaptiveEqProcessor, LearningMovesTheBalanceTowardsTheTarget)
{
    struct Case {
        AdaptiveEqSettings settings;
        // The expected directions. Multiplying a correction by its sign lets one check, above 1
        // dB, serve both cases: -3 dB times -1 gives 3.
        int lowSign, highSign;
    };
    // The same voice asked for more bass and less air, then the reverse.
    const Case cases[] = {{custom(20, 0, -20), +1, -1}, {custom(-20, 0, 20), -1, +1}};
    for (const Case &c : cases) {
        AdaptiveEqProcessor p(kRate);
        ASSERT_TRUE(p.configure(c.settings));
        feed(p, sawtooth(200.0, 0.25f), 3 * kRate);
        const auto &r = p.readings();
        EXPECT_GT(r.correctionDb[0] * c.lowSign, 1.0f);
        EXPECT_GT(r.correctionDb[2] * c.highSign, 1.0f);
        // The applied filters do what the readings say: freeze and measure the response.
        AdaptiveEqSettings frozen = c.settings;
        // Without the freeze the test sines could themselves be learned from and shift the gains
        // being measured.
        frozen.freeze = true;
        ASSERT_TRUE(p.configure(frozen));
        // Declared with plain auto to take a copy, so the check after the sines compares with the
        // values from before them, whatever r refers to by then.
        const auto learned = r.correctionDb;
        // 40 Hz and 16 kHz lie far out in the low and high bands, where the filters come close to
        // their full gain; the 1 dB tolerance covers the rest.
        EXPECT_NEAR(gainDb(p, 40.0), learned[0], 1.0);
        EXPECT_NEAR(gainDb(p, 16000.0), learned[2], 1.0);
        EXPECT_EQ(p.readings().correctionDb, learned);
        EXPECT_FALSE(p.readings().learning);
    }
}

TEST(AdaptiveEqProcessor, LearnedGainsStayWithinBounds)
{
    // A target far from the input, learned fast, with the level match chasing a loud low voice.
    AdaptiveEqSettings s = custom(20, -60, 20);
    s.learnSeconds = 0.1f;
    s.matchLevel = true;
    AdaptiveEqProcessor p(kRate);
    ASSERT_TRUE(p.configure(s));
    // From 0.9 to 0.01 the level falls by about 39 dB and then rises again, which drives the
    // make-up gain hard both ways.
    const Signal voices[] = {sawtooth(110.0, 0.9f), sawtooth(700.0, 0.01f), sawtooth(300.0, 1.0f)};
    // Starting at 0 means the extremes also count the flat state before anything was learned.
    float lowest = 0, highest = 0, makeupLow = 0, makeupHigh = 0;
    for (const Signal &v : voices)
        for (int hop = 0; hop < 150; ++hop) {
            feed(p, v, 960);
            for (float db : p.readings().correctionDb) {
                lowest = std::min(lowest, db);
                highest = std::max(highest, db);
            }
            makeupLow = std::min(makeupLow, p.readings().outputMatchDb);
            makeupHigh = std::max(makeupHigh, p.readings().outputMatchDb);
        }
    // Equality proves two things at once: the corrections do reach 6 dB either way, and they never
    // pass it. The make-up gain only has to stay within 12 dB and to have moved.
    EXPECT_EQ(lowest, -6.0f);
    EXPECT_EQ(highest, 6.0f);
    EXPECT_GE(makeupLow, -12.0f);
    EXPECT_LE(makeupHigh, 12.0f);
    EXPECT_NE(makeupHigh - makeupLow, 0.0f);
}

TEST(AdaptiveEqProcessor, LevelMatchBringsTheOutputToTheInputLevel)
{
    AdaptiveEqSettings s = custom(20, 0, -20);
    s.matchLevel = true;
    s.learnSeconds = 0.3f;
    AdaptiveEqProcessor p(kRate);
    ASSERT_TRUE(p.configure(s));
    const Signal saw = sawtooth(200.0, 0.25f);
    // Five seconds are fed and only the last is measured, well after the 0.3 s learning time. The
    // loop below sums the input over that same second.
    const double out = feed(p, saw, 5 * kRate, kRate);
    double in = 0.0;
    for (int n = 4 * kRate; n < 5 * kRate; ++n)
        in += double(saw(n)) * saw(n);
    // Half a decibel either way allows an energy ratio from about 0.89 to 1.12.
    EXPECT_NEAR(10.0 * std::log10(out / in), 0.0, 0.5);
    // A make-up of 0 would mean the levels agreed without any matching, and the check above would
    // prove nothing.
    EXPECT_NE(p.readings().outputMatchDb, 0.0f);
    EXPECT_NEAR(p.gain(), std::pow(10.0f, p.readings().outputMatchDb / 20.0f), 0.01f);

    // Without it the make-up is released.
    s.matchLevel = false;
    ASSERT_TRUE(p.configure(s));
    // The gain glides back to 1 rather than jumping, so it gets 100 ms before it is checked.
    feed(p, saw, 4800);
    EXPECT_NEAR(p.gain(), 1.0f, 1e-4f);
}

TEST(AdaptiveEqProcessor, DisabledBandIsFlatAndKeepsWhatItLearned)
{
    AdaptiveEqSettings s = custom(20, 0, -20);
    AdaptiveEqProcessor p(kRate);
    ASSERT_TRUE(p.configure(s));
    feed(p, sawtooth(200.0, 0.25f), 2 * kRate);
    const float learnedLow = p.readings().correctionDb[0];
    // If nothing had been learned, the checks on losing and regaining the gain would pass for no
    // reason.
    ASSERT_GT(learnedLow, 1.0f);

    s.bandEnabled[0] = false;
    ASSERT_TRUE(p.configure(s));
    // The reading drops to 0 as soon as configure() returns, before any audio; the filter itself
    // follows later.
    EXPECT_EQ(p.readings().correctionDb[0], 0.0f);
    // It glides to flat: after one frame still shelving, after 80 ms flat.
    const auto shelf = p.filters()[0].current;
    feed(p, sawtooth(200.0, 0.25f), 1);
    // One frame may cover at most a hundredth of the way from the shelf's first coefficient to 1,
    // its value in a flat filter. A coefficient of 1.02 may thus move by 0.0002. A larger step
    // could be heard as a click.
    EXPECT_NEAR(p.filters()[0].current[0], shelf[0], std::abs(shelf[0] - 1.0) * 0.01);
    feed(p, sawtooth(200.0, 0.25f), kRate);
    EXPECT_NEAR(p.readings().correctionDb[0], 0.0f, 0.0f);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(p.filters()[0].current[i], p.filters()[0].target[i], 1e-9);
    // Frozen so that the measuring sine leaves the bands alone, above all the learned low gain
    // compared at the end.
    s.freeze = true;
    ASSERT_TRUE(p.configure(s));
    EXPECT_NEAR(gainDb(p, 40.0), 0.0, 0.3);

    // Back on, the gain it had learned returns untouched by the second of learning without it.
    s.bandEnabled[0] = true;
    ASSERT_TRUE(p.configure(s));
    EXPECT_EQ(p.readings().correctionDb[0], learnedLow);
}

TEST(AdaptiveEqProcessor, ResetForgetsEverything)
{
    AdaptiveEqSettings s = custom(20, 0, -20);
    s.matchLevel = true;
    AdaptiveEqProcessor fresh(kRate), used(kRate);
    ASSERT_TRUE(fresh.configure(s));
    ASSERT_TRUE(used.configure(s));
    feed(used, sawtooth(200.0, 0.25f), kRate);
    used.reset();
    EXPECT_EQ(used.readings().correctionDb, (std::array<float, 3>{}));
    EXPECT_EQ(used.readings().confidence, 0.0f);
    EXPECT_EQ(used.gain(), 1.0f);
    // From here on both run identically.
    const Signal saw = sawtooth(150.0, 0.3f);
    for (int n = 0; n < kRate; ++n) {
        // process() overwrites its arguments, so each processor gets its own pair. The samples
        // must then agree exactly: state left over from the first second would soon split the two.
        float a = saw(n), b = saw(n), c = saw(n), d = saw(n);
        fresh.process(a, b);
        used.process(c, d);
        ASSERT_EQ(a, c) << n;
    }
    EXPECT_EQ(fresh.readings().correctionDb, used.readings().correctionDb);
    // Half a second at this rate, 24000 frames.
    EXPECT_EQ(fresh.tailFrames(), kRate / 2);
}

TEST(AdaptiveEqProcessor, NonFiniteInputGivesSilenceAndSaneReadings)
{
    AdaptiveEqProcessor p(kRate);
    ASSERT_TRUE(p.configure(custom(20, 0, -20)));
    const Signal saw = sawtooth(200.0, 0.25f);
    for (int n = 0; n < kRate; ++n) {
        // Frame 0 and each 97th after it carry NaN on the left and minus infinity on the right. In
        // between, the right channel peaks at 25, far beyond full scale, to press against the
        // output bound of 64.
        const bool spoiled = n % 97 == 0;
        float l = spoiled ? kNaN : saw(n), r = spoiled ? -kInf : 100.0f * saw(n);
        p.process(l, r);
        ASSERT_TRUE(std::isfinite(l) && std::abs(l) <= 64.0f) << n;
        ASSERT_TRUE(std::isfinite(r) && std::abs(r) <= 64.0f) << n;
    }
    const auto &r = p.readings();
    // A NaN that got into a running sum or a filter's memory would stay there, so finite readings
    // after a second show that the bad samples were kept out.
    for (int b = 0; b < 3; ++b) {
        EXPECT_TRUE(std::isfinite(r.inputBandDb[b]) && std::isfinite(r.outputBandDb[b]));
        EXPECT_TRUE(std::isfinite(r.correctionDb[b]));
    }
    EXPECT_TRUE(std::isfinite(r.confidence));
}

// Blocks of any length, across analyses and settings changes, give exactly what frame by frame gives:
// every output sample, the readings, the sections and the gain; in the widest form and in the plain one.
TEST(AdaptiveEqProcessor, BlocksMatchFrameByFrameToTheBit)
{
    struct Case {
        int rate;
        std::size_t block;
    };
    // Block lengths are chosen to fall out of step with round intervals: 20 ms are 160 frames at
    // 8000 Hz and 882 at 44100 Hz, and 161 and 883 are one more. At 96000 Hz, 4096 frames exceed
    // the detector's whole 40 ms.
    const Case cases[] = {{8000, 1}, {8000, 2}, {8000, 161}, {44100, 3}, {44100, 240}, {44100, 883},
                          {96000, 7}, {96000, 4096}};
    AdaptiveEqSettings learning = custom(12, -3, -20);
    learning.matchLevel = true;
    learning.learnSeconds = 0.1f;
    AdaptiveEqSettings off = learning;
    off.enabled = false;
    for (const bool widest : {true, false})
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, blocks of " << c.block << (widest ? "" : ", plain"));
        AdaptiveEqProcessor framed(c.rate), blocked(c.rate, widest);
        const int frames = c.rate; // one second: learning, a switch off and on, a reset
        std::vector<float> in(2 * std::size_t(frames));
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        for (int n = 0; n < frames; ++n) {
            const float saw = 0.4f * float(2.0 * std::fmod(170.0 * n / c.rate, 1.0) - 1.0);
            // The bad samples come at different intervals on the two channels, so after frame 0
            // one is usually spoiled while the other is good.
            in[2 * n] = n % 1013 == 0 ? kNaN : saw + noise(random);
            in[2 * n + 1] = n % 1499 == 0 ? kInf : 0.5f * saw + noise(random);
        }
        // Both processors work in place: from here on in becomes the frame by frame output and out
        // the block output.
        std::vector<float> out = in;
        const int changes[] = {frames / 2, 5 * frames / 8, 3 * frames / 4};
        const auto change = [&](AdaptiveEqProcessor &p, int at) {
            if (at == changes[0])
                p.configure(off);
            else if (at == changes[1])
                p.configure(learning);
            else if (at == changes[2])
                p.reset();
        };
        framed.configure(learning);
        blocked.configure(learning);
        for (int n = 0; n < frames; ++n) {
            change(framed, n);
            framed.process(in[2 * n], in[2 * n + 1]);
        }
        for (int n = 0; n < frames;) {
            change(blocked, n);
            // A block is cut short where a change is due, so both processors change before the
            // same frame. At 8000 Hz with blocks of 161, the one starting at 3864 would end at
            // 4025 and is cut to 136 frames at 4000. The strict n < at matters: a change due at n
            // has just been made, and cutting there would give an empty block and an endless loop.
            int end = std::min(frames, n + int(c.block));
            for (int at : changes)
                if (n < at && at < end)
                    end = at;
            blocked.processBlock(out.data() + 2 * n, std::size_t(end - n));
            n = end;
        }
        // Compares bits, not values, so even 0 against -0 would count as a difference.
        ASSERT_EQ(std::memcmp(in.data(), out.data(), in.size() * sizeof(float)), 0);
        const auto &a = framed.readings(), &b = blocked.readings();
        EXPECT_EQ(a.inputBandDb, b.inputBandDb);
        EXPECT_EQ(a.outputBandDb, b.outputBandDb);
        EXPECT_EQ(a.correctionDb, b.correctionDb);
        EXPECT_EQ(a.confidence, b.confidence);
        EXPECT_EQ(framed.gain(), blocked.gain());
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(framed.filters()[k].current, blocked.filters()[k].current);
            // Equal filter memory means the two would also go on alike after the last frame.
            EXPECT_EQ(framed.filters()[k].z1, blocked.filters()[k].z1);
            EXPECT_EQ(framed.filters()[k].z2, blocked.filters()[k].z2);
        }
    }
}

TEST(AdaptiveEqProcessor, AudioPathNeitherAllocatesNorLocks)
{
    AdaptiveEqProcessor p(kRate);
    const Signal saw = sawtooth(200.0, 0.25f);
    // The signal and the buffer are made before the guard, since building them may allocate.
    // Everything after it is watched, configure() and reset() included.
    std::vector<float> block(2 * 256);
    parv::testing::RealtimeGuard guard;
    AdaptiveEqSettings s;
    for (std::uint32_t target = 0; target <= 3; ++target) {
        s.target = target;
        s.bandEnabled[1] = target % 2 == 0;
        s.enabled = target != 2;
        p.configure(s);
        feed(p, saw, 9600); // many analyses
        // Whole blocks only: 38 of them, the last starting at frame 9472 and running past 9600.
        for (int n = 0; n < 9600; n += 256) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = saw(n + int(i / 2));
            p.processBlock(block.data(), 256);
        }
        p.reset();
    }
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}

} // namespace
