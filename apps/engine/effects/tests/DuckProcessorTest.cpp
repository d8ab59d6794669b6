// The mix ducker: preparation, the speech decision, the soft-knee law, configure across a mode change, the
// LSP engine's gain range and block refusals, and the real-time rule of both engines.

#include "effects/DuckProcessor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using parv::DuckProcessor;
using Error = DuckProcessor::Error;

namespace {

// Error starts as OutOfMemory so that reading None afterwards proves prepare wrote the result
// itself. The check is an EXPECT because gtest's fatal ASSERT macros only work in functions
// returning void.
std::unique_ptr<DuckProcessor> make(const DuckProcessor::Settings &s, int rate = 48000)
{
    Error error = Error::OutOfMemory;
    auto p = DuckProcessor::prepare(s, rate, &error);
    EXPECT_EQ(error, Error::None);
    return p;
}

// The common starting point for both engines: threshold -30 dB and depth -12 dB, so a fully ducked
// gain is 10^(-12/20), about 0.251. Mode, detector, hold, hysteresis and side-chain high-pass keep
// their defaults, and a test that depends on one of them sets it after this call.
DuckProcessor::Settings ducking(bool openSource)
{
    DuckProcessor::Settings s;
    s.enabled = true;
    s.openSource = openSource;
    s.thresholdDb = -30.0f;
    s.attenuationDb = -12.0f;
    s.attackMs = 5.0f;
    s.releaseMs = 50.0f;
    return s;
}

float dbToGain(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

} // namespace

TEST(DuckProcessor, PreparationRefusesRatesSettingsAndAMissingUnit)
{
    // Each row changes one thing from the default settings, so a wrong error points at a single
    // rule. The lambdas capture nothing, which lets them convert to the plain function pointer.
    struct Case
    {
        const char *what;
        int rate;
        void (*change)(DuckProcessor::Settings &);
        Error expected;
    };
    const Case cases[] = {
        {"defaults", 48000, [](DuckProcessor::Settings &) {}, Error::None},
        {"lowest rate", 8000, [](DuckProcessor::Settings &) {}, Error::None},
        {"rate too low", 7999, [](DuckProcessor::Settings &) {}, Error::SampleRate},
        {"rate too high", 96001, [](DuckProcessor::Settings &) {}, Error::SampleRate},
        {"threshold NaN", 48000, [](DuckProcessor::Settings &s) { s.thresholdDb = std::nanf(""); }, Error::InvalidSettings},
        {"depth below -30", 48000, [](DuckProcessor::Settings &s) { s.attenuationDb = -31.0f; }, Error::InvalidSettings},
        {"release infinite", 48000,
         [](DuckProcessor::Settings &s) { s.releaseMs = std::numeric_limits<float>::infinity(); }, Error::InvalidSettings},
        {"high-pass above 1000", 48000, [](DuckProcessor::Settings &s) { s.sidechainHPHz = 1001.0f; }, Error::InvalidSettings},
        {"detector 2", 48000, [](DuckProcessor::Settings &s) { s.detector = 2; }, Error::InvalidSettings},
        {"detector -1", 48000, [](DuckProcessor::Settings &s) { s.detector = -1; }, Error::InvalidSettings},
        {"mode -1", 48000, [](DuckProcessor::Settings &s) { s.mode = -1; }, Error::InvalidSettings},
        {"LSP engine at 96000", 96000, [](DuckProcessor::Settings &s) { s.openSource = true; }, Error::None},
        {"LSP engine at 32000", 32000, [](DuckProcessor::Settings &s) { s.openSource = true; }, Error::OutOfMemory},
    };
    for (const Case &c : cases) {
        DuckProcessor::Settings s;
        c.change(s);
        // Preset to None, the opposite of make(), so a refusal has to overwrite it. For the
        // accepted rows the pointer check below carries the proof.
        Error error = Error::None;
        const auto p = DuckProcessor::prepare(s, c.rate, &error);
        EXPECT_EQ(error, c.expected) << c.what;
        EXPECT_EQ(p != nullptr, c.expected == Error::None) << c.what;
    }
}

// Row order matters because each step starts from the decision the previous one left. 0.5 reads
// false at first, true after 0.6, and false again after 0.399. 0.4 itself still ducks, since only
// values below it switch off. A negative value means no speech value: it ends the ducking and
// clears the decision, so the final 0.5 stays off.
TEST(DuckProcessor, SpeechSwitchesOnAt06AndOffBelow04WithTheDecisionKeptBetween)
{
    // Voice-only ducking on a loud trigger without hold: the ducking flag is the speech decision.
    DuckProcessor::Settings s = ducking(false);
    s.onlyVoice = true;
    // Without this, the hold would keep the flag up after the speech decision has dropped, and the
    // single-frame steps would read the hold instead.
    s.holdMs = 0.0f;
    auto p = make(s);
    struct Step
    {
        float speech;
        bool ducking;
    };
    const Step steps[] = {{0.5f, false}, {0.6f, true}, {0.5f, true}, {0.4f, true}, {0.399f, false},
                          {0.5f, false}, {0.59f, false}, {1.0f, true}, {-1.0f, false}, {0.5f, false}};
    for (const Step &step : steps) {
        p->beginBlock();
        p->process(0.5f, 0.5f, false, step.speech);
        EXPECT_EQ(p->meter().ducking, step.ducking) << step.speech;
        EXPECT_EQ(p->meter().speechValid, step.speech >= 0.0f) << step.speech;
    }
}

TEST(DuckProcessor, SoftKneeModeReducesByTheLawAndDepthZeroNeverDucks)
{
    // The knee spans 3 dB either side of the threshold, so -4 dB over lies beneath it and gives 0.
    // At 20 dB over, the 4:1 slope asks for 0.75 * 20 = 15 dB, which the 12 dB depth cuts to 12.
    // The last case has the same loud trigger with depth 0 and must give neither reduction nor a
    // ducking flag.
    struct Case
    {
        float overDb;
        float depthDb;
        float reductionDb;
    };
    // 2 dB over: inside the 6 dB knee, 0.75 * 5^2 / 12; 10 dB over: 4:1 above the knee; the depth caps it.
    for (const Case c : {Case{2.0f, -12.0f, 1.5625f}, Case{10.0f, -12.0f, 7.5f}, Case{20.0f, -12.0f, 12.0f},
                         Case{-4.0f, -12.0f, 0.0f}, Case{20.0f, 0.0f, 0.0f}}) {
        DuckProcessor::Settings s = ducking(false);
        s.mode = 1;
        s.attenuationDb = c.depthDb;
        auto p = make(s);
        // For 10 dB over, this is -20 dB, an amplitude of 0.1. A constant magnitude has equal peak
        // and RMS, so the expected level does not depend on the detector. It is also DC, which a
        // side-chain high-pass would remove, so the filter has to stay off here.
        const float trigger = dbToGain(s.thresholdDb + c.overDb);
        float gain = 1.0f;
        // One second is 200 times the 5 ms attack, so the gain has settled. The channels have
        // opposite signs, so a detector that summed them would see silence.
        for (int i = 0; i < 48000; ++i)
            gain = p->process(trigger, -trigger, false, -1.0f);
        EXPECT_NEAR(-20.0f * std::log10(gain), c.reductionDb, 0.001f) << c.overDb << " dB over, depth " << c.depthDb;
        p->beginBlock();
        p->process(trigger, -trigger, false, -1.0f);
        const DuckProcessor::Meter &m = p->meter();
        EXPECT_EQ(m.ducking, c.reductionDb > 0.0f);
        EXPECT_NEAR(m.sidechainDb, s.thresholdDb + c.overDb, 0.001f);
        EXPECT_NEAR(m.reductionDb, c.reductionDb, 0.001f);
        EXPECT_FLOAT_EQ(m.sidechainRms[0], trigger);
    }
}

// Two identical processors are brought to the same ducked, held state; one then gets a new
// hysteresis, the other a new mode. The hold is 24000 frames and only 100 quiet ones pass, so any
// release seen afterwards comes from configure and not from the hold running out.
TEST(DuckProcessor, AModeChangeClearsTheHoldAndOtherChangesKeepTheGain)
{
    DuckProcessor::Settings s = ducking(false);
    s.holdMs = 500.0f;
    auto held = make(s);
    auto switched = make(s);
    for (auto *p : {held.get(), switched.get()}) {
        for (int i = 0; i < 4800; ++i)
            p->process(0.5f, 0.5f, false, -1.0f);
        for (int i = 0; i < 100; ++i) // quiet: the hold keeps it ducked
            p->process(0.0f, 0.0f, false, -1.0f);
    }
    const float ducked = held->gain();
    EXPECT_NEAR(ducked, dbToGain(s.attenuationDb), 1e-4f);

    DuckProcessor::Settings other = s;
    other.hysteresisDb = 6.0f;
    held->configure(other);
    // Exact equality is possible because 4800 loud frames are 20 attack times, which leaves the
    // gain settled to float precision.
    EXPECT_EQ(held->gain(), ducked);
    held->beginBlock();
    EXPECT_EQ(held->process(0.0f, 0.0f, false, -1.0f), ducked);
    EXPECT_TRUE(held->meter().ducking);

    DuckProcessor::Settings law = s;
    law.mode = 1;
    switched->configure(law);
    // configure itself must not make the gain jump, even on a mode change; the release only shows
    // in the next processed frame.
    EXPECT_EQ(switched->gain(), ducked);
    switched->beginBlock();
    EXPECT_GT(switched->process(0.0f, 0.0f, false, -1.0f), ducked); // released at once
    EXPECT_FALSE(switched->meter().ducking);
}

TEST(DuckProcessor, TheLspEngineKeepsItsGainsBetweenTheDepthAndOne)
{
    const DuckProcessor::Settings s = ducking(true);
    auto p = make(s);
    // The bounds below have no tolerance, and the smallest gain must equal this value exactly, so
    // the engine has to reach its floor without overshooting it even by rounding.
    const float floor = dbToGain(s.attenuationDb);
    // The trigger is interleaved stereo, two floats a frame. Gains start at -1, outside the
    // allowed range, so a frame the first block left unwritten would fail the check.
    std::vector<float> trigger(2048), gains(1024, -1.0f);
    float smallest = 1.0f;
    // The loud and the silent halves are 48 blocks of 1024 frames each, 1.024 s at 48 kHz, which
    // is about 20 release times of 50 ms for the gain to return.
    for (int block = 0; block < 96; ++block) {
        // Loud (60 dB over the threshold) for half a second, then silence.
        for (std::size_t i = 0; i < 1024; ++i)
            trigger[2 * i] = trigger[2 * i + 1] = block < 48 ? std::sin(0.05f * float(i)) : 0.0f;
        ASSERT_TRUE(p->processBlock(trigger.data(), nullptr, false, gains.data(), 1024));
        for (float g : gains) {
            ASSERT_GE(g, floor);
            ASSERT_LE(g, 1.0f);
            smallest = std::min(smallest, g);
        }
    }
    EXPECT_EQ(smallest, floor);
    EXPECT_GT(p->gain(), 0.99f); // released after the trigger fell silent
}

TEST(DuckProcessor, VoiceOnlyDuckingWithoutSpeechValues)
{
    DuckProcessor::Settings s = ducking(true);
    s.onlyVoice = true;
    std::vector<float> trigger(2048, 0.5f), gains(1024);
    auto lsp = make(s);
    for (int block = 0; block < 20; ++block) {
        // A null speech pointer means no speech values for the block. Voice-only ducking then has
        // nothing to act on, so the gain is exactly 1 although the trigger is well over the
        // threshold.
        ASSERT_TRUE(lsp->processBlock(trigger.data(), nullptr, false, gains.data(), 1024));
        for (float g : gains)
            ASSERT_EQ(g, 1.0f);
    }
    EXPECT_FALSE(lsp->meter().speechValid);

    // The own engine ducked by speech, then left without speech values, returns to 1.
    s.openSource = false;
    auto own = make(s);
    for (int i = 0; i < 4800; ++i)
        own->process(0.5f, 0.5f, false, 0.9f);
    EXPECT_LT(own->gain(), 0.3f);
    // The trigger stays as loud as before; only the missing speech value can release the gain.
    for (int i = 0; i < 48000; ++i)
        own->process(0.5f, 0.5f, false, -1.0f);
    EXPECT_GT(own->gain(), 0.999f);
}

TEST(DuckProcessor, BlocksAboveTheLimitOrWithoutGainsAreRefused)
{
    // Buffers hold 1025 frames, so the refusal rests on the frame count alone. The -7 fill shows
    // that a refused block leaves the gains untouched.
    std::vector<float> trigger(2 * 1025, 0.5f), gains(1025, -7.0f);
    for (const bool openSource : {false, true}) {
        auto p = make(ducking(openSource));
        EXPECT_FALSE(p->processBlock(trigger.data(), nullptr, false, gains.data(), 1025)) << openSource;
        EXPECT_FALSE(p->processBlock(trigger.data(), nullptr, false, nullptr, 16)) << openSource;
        for (float g : gains)
            ASSERT_EQ(g, -7.0f);
        // The unit refuses an empty block; the own engine has nothing to do.
        EXPECT_EQ(p->processBlock(trigger.data(), nullptr, false, gains.data(), 0), !openSource);
    }
}

// 14 * 400 ms + 200 ms = 5800 ms, which is 278400 frames at 48 kHz.
TEST(DuckProcessor, TheTailCoversFourteenReleasesAndTheHold)
{
    DuckProcessor::Settings s;
    s.releaseMs = 400.0f;
    s.holdMs = 200.0f;
    EXPECT_EQ(make(s)->tailFrames(), 278400u);
}

// The used processor is ducked for ten blocks and reset, then must match a new one bit for bit
// over five more. State that survives reset, such as a filter memory, an envelope or a hold count,
// could show up as a difference in the gains.
TEST(DuckProcessor, ResetReturnsToTheStateAfterConstruction)
{
    for (const bool openSource : {false, true}) {
        const DuckProcessor::Settings s = ducking(openSource);
        auto used = make(s);
        auto fresh = make(s);
        std::vector<float> trigger(2048), a(1024), b(1024);
        for (std::size_t i = 0; i < 1024; ++i)
            trigger[2 * i] = trigger[2 * i + 1] = 0.3f * std::sin(0.02f * float(i));
        for (int block = 0; block < 10; ++block)
            used->processBlock(trigger.data(), nullptr, false, a.data(), 1024);
        used->reset();
        EXPECT_EQ(used->gain(), 1.0f);
        EXPECT_EQ(used->meter().sidechainDb, -180.0f);
        for (int block = 0; block < 5; ++block) {
            used->processBlock(trigger.data(), nullptr, false, a.data(), 1024);
            fresh->processBlock(trigger.data(), nullptr, false, b.data(), 1024);
            ASSERT_EQ(a, b) << openSource << " block " << block;
        }
    }
}

TEST(DuckProcessor, ProcessingConfigureAndResetAreRealtimeSafe)
{
    for (const bool openSource : {false, true}) {
        DuckProcessor::Settings s = ducking(openSource);
        auto p = make(s);
        std::vector<float> trigger(2048), speech(1024), gains(1024);
        for (std::size_t i = 0; i < 1024; ++i) {
            trigger[2 * i] = trigger[2 * i + 1] = 0.5f * std::sin(0.03f * float(i));
            // Cycles through 0, 0.4 and 0.8, which crosses both speech switch points within a
            // block.
            speech[i] = float(i % 3) * 0.4f;
        }
        // Created after the vectors and the processor, whose allocations would otherwise be
        // counted.
        parv::testing::RealtimeGuard guard;
        for (int round = 0; round < 4; ++round) {
            p->beginBlock();
            p->processBlock(trigger.data(), speech.data(), round == 3, gains.data(), 1024);
            p->process(0.5f, -0.5f, false, 0.7f);
            // Alternating these three together makes each configure after the first a real change
            // of mode, detector and filter, the path most likely to allocate.
            s.mode = round % 2;
            s.detector = round % 2;
            s.sidechainHPHz = round % 2 ? 120.0f : 0.0f;
            p->configure(s);
            (void)p->meter();
        }
        p->reset();
        EXPECT_TRUE(guard.clean()) << openSource << ": allocations " << guard.allocations() << ", locks "
                                   << guard.locks();
    }
}
