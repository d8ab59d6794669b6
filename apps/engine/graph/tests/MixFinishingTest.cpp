// The end of a mix: limiter timing against an impulse, protection on and off, the monitor tap, mix gain 0,
// empty blocks through the LSP units, the duck trigger rules, the duck inspection and the loudness meter.

#include "graph/tests/MixGraphFixture.h"

#include "parv/testing/ScriptedProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace parv::session {
namespace {

using namespace mixtest;

Mix limiterMix(bool lsp, bool truePeak, bool protection, float lookaheadMs = 2.0f)
{
    Mix m;
    m.openSourceDynamics = lsp;
    m.truePeak = truePeak;
    m.protectionEnabled = protection;
    m.lookaheadMs = lookaheadMs;
    m.ceilingDb = -1.0f;
    return m;
}

std::vector<float> sine(std::size_t frames, float level, double hz = 997.0)
{
    return signal(frames, [&](std::size_t f) { return level * std::sin(2.0 * std::numbers::pi * hz * double(f) / 48000.0); });
}

struct LimiterRow {
    const char *name;
    bool lsp, truePeak, protection;
    std::int32_t builtinLatency; // limiter latency expected of the built-in path; -1 for the LSP unit's
};

const LimiterRow kLimiterRows[] = {
    {"sample peak", false, false, true, 0},
    {"true peak", false, true, true, 96 + 32},
    {"true peak, protection off (delay only)", false, true, false, 96 + 32},
    {"LSP", true, false, true, -1},
    {"LSP true peak", true, true, true, -1},
    {"LSP true peak, protection off", true, true, false, -1},
};

// Reported latencies are what an impulse shows, at the output and at the monitor tap, whatever the
// protection switch says; and protection off passes the signal unlimited while keeping that timing.
TEST(MixFinishing, LimiterLatencyIsWhatAnImpulseShowsAndProtectionOnlySwitchesLimiting)
{
    for (const LimiterRow &row : kLimiterRows) {
        SCOPED_TRACE(row.name);
        auto graph = build(mixConfig(limiterMix(row.lsp, row.truePeak, row.protection)));
        ASSERT_TRUE(graph);
        const std::int32_t latency = graph->mixLatencyFrames(kMix);
        const std::int32_t limiter = latency - graph->monitorInputLatencyFrames(kMix);
        if (row.builtinLatency >= 0)
            EXPECT_EQ(limiter, row.builtinLatency);
        else
            EXPECT_GT(limiter, 0);
        EXPECT_EQ(graph->mixMeters()[0].limiterLatencyFrames, limiter);

        const MixRun r = run(*graph, impulse(4800, 100), {});
        ASSERT_TRUE(r.accepted);
        EXPECT_EQ(peakFrame(r.output), std::size_t(100 + latency));
        EXPECT_EQ(peakFrame(r.monitor), std::size_t(100 + latency - limiter));

        // A sine at twice the ceiling: limited with protection, untouched without.
        auto loud = build(mixConfig(limiterMix(row.lsp, row.truePeak, row.protection)));
        const MixRun l = run(*loud, sine(48000, 2.0f), {});
        ASSERT_TRUE(l.accepted);
        const NodeMeter &meter = loud->mixMeters()[0];
        EXPECT_TRUE(meter.limiterActive);
        EXPECT_EQ(meter.limiterFrames, 240u);
        EXPECT_NEAR(peak(l.monitor, 24000), 2.0f, 0.01f);
        if (row.protection) {
            EXPECT_LT(peak(l.output, 24000), std::pow(10.0f, -1.0f / 20.0f) * 1.06f);
            EXPECT_GT(meter.gainReductionDb, 4.0f);
            EXPECT_LT(meter.postLimiterPeak[0], meter.preLimiterPeak[0]);
        } else {
            EXPECT_NEAR(peak(l.output, 24000), 2.0f, 0.01f);
            EXPECT_EQ(meter.gainReductionDb, 0.0f);
        }
    }
}

// An empty block is valid: with the LSP limiter and the LSP ducker it is accepted, and the sound around it
// is exactly what it would have been without it.
TEST(MixFinishing, EmptyBlocksThroughTheLspUnitsKeepEveryHistory)
{
    Mix mix = limiterMix(true, true, true);
    mix.duckSettings.enabled = true;
    mix.duckSettings.triggerChannelId = kVoiceChannel;
    const Config config = mixConfig(mix);
    auto plain = build(config);
    auto interrupted = build(config);
    ASSERT_TRUE(plain && interrupted);

    const std::vector<float> voice = sine(9600, 0.3f, 300.0);
    const std::vector<float> music = sine(9600, 1.5f, 1500.0);
    const MixRun expected = run(*plain, voice, music);
    ASSERT_TRUE(expected.accepted);

    std::vector<float> got;
    for (std::size_t at = 0; at < 9600; at += 240) {
        SourceBlock blocks[2] = {{kVoiceSource, voice.data() + 2 * at, false}, {kMusicSource, music.data() + 2 * at, false}};
        ASSERT_TRUE(interrupted->process(blocks, 2, 240, {}, nullptr));
        const float *out = interrupted->mixOutput(kMix);
        got.insert(got.end(), out, out + 480);
        ASSERT_TRUE(interrupted->process(blocks, 2, 0, {}, nullptr)) << "empty block at frame " << at;
        EXPECT_EQ(interrupted->mixMeters()[0].outputPeak[0], 0.0f);
        EXPECT_FALSE(interrupted->mixMeters()[0].limiterActive);
    }
    ASSERT_EQ(got.size(), expected.output.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected.output[i]) << "sample " << i;
}

TEST(MixFinishing, MixGainZeroIsSilentButStillRunsItsLimiter)
{
    Mix mix = limiterMix(false, true, true);
    mix.linearGain = 0.0f;
    auto graph = build(mixConfig(mix));
    ASSERT_TRUE(graph);
    const MixRun r = run(*graph, sine(2400, 2.0f), {});
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(peak(r.output), 0.0f);
    EXPECT_EQ(peak(r.monitor), 0.0f);
    EXPECT_FALSE(graph->mixMeters()[0].limiterActive);
}

// The trigger drives the ducker only while it is heard in the mix (or always with the LSP form), unmuted,
// with a gain, and not a muted microphone.
TEST(MixFinishing, DuckTriggerRules)
{
    struct Row {
        const char *name;
        bool lsp;
        bool triggerSendMuted;
        float triggerGain;
        bool microphoneMuted;
        bool ducks;
    } rows[] = {
        {"live trigger", false, false, 1.0f, false, true},
        {"trigger not sent into the mix", false, true, 1.0f, false, false},
        {"LSP form keys on the trigger regardless of sends", true, true, 1.0f, false, true},
        {"trigger gain exactly 0", false, false, 0.0f, false, false},
        {"trigger gain 0.001", false, false, 0.001f, false, true},
        {"microphone muted, trigger all microphone", false, false, 1.0f, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Mix mix;
        mix.openSourceDynamics = row.lsp;
        mix.duckSettings.enabled = true;
        mix.duckSettings.triggerChannelId = kVoiceChannel;
        mix.duckSettings.attenuationDb = -20.0f;
        Config config = mixConfig(mix);
        config.sources[0].microphone = true;
        config.sends[0].muted = row.triggerSendMuted;
        config.channels[0].linearGain = row.triggerGain;
        auto graph = build(config);
        ASSERT_TRUE(graph);
        graph->inspectDuck(kMix, kMusicChannel);
        const MixRun r = run(*graph, sine(24000, 0.5f, 300.0), sine(24000, 0.2f, 1000.0), 240,
                          {row.microphoneMuted, false});
        ASSERT_TRUE(r.accepted);
        const DuckInspection &duck = graph->inspectedDuck();
        EXPECT_TRUE(duck.valid);
        EXPECT_EQ(duck.meter.ducking, row.ducks);
        EXPECT_EQ(duck.meter.reductionDb > 10.0f, row.ducks) << duck.meter.reductionDb;
    }
}

// A 240-frame block gives 64 detector points, point j from the last frame f with floor(64 f / 240) = j;
// the target curve shows the ducked send as it reaches the mix.
TEST(MixFinishing, DuckInspectionSamplesTheBlock)
{
    Mix mix;
    mix.openSourceDynamics = true;
    mix.duckSettings.enabled = true;
    mix.duckSettings.triggerChannelId = kVoiceChannel;
    auto graph = build(mixConfig(mix));
    ASSERT_TRUE(graph);
    graph->inspectDuck(kMix, kMusicChannel);
    const std::vector<float> ramp = signal(240, [](std::size_t f) { return float(f) / 1000.0f; });
    const std::vector<float> music = signal(240, [](std::size_t f) { return 0.25f; });
    ASSERT_TRUE(run(*graph, ramp, music).accepted);
    const DuckInspection &duck = graph->inspectedDuck();
    EXPECT_TRUE(duck.valid);
    EXPECT_EQ(duck.mixId, kMix);
    EXPECT_EQ(duck.channelId, kMusicChannel);
    ASSERT_EQ(duck.sampleCount, 64u);
    for (std::size_t j = 0; j < 64; ++j) {
        std::size_t last = 0;
        for (std::size_t f = 0; f < 240; ++f)
            if (64 * f / 240 == j)
                last = f;
        EXPECT_FLOAT_EQ(duck.detector[j], ramp[2 * last]) << j;
        EXPECT_GT(duck.target[j], 0.0f) << j;
        EXPECT_LE(duck.target[j], 0.25f) << j;
    }

    graph->inspectDuck(0, 0);
    ASSERT_TRUE(run(*graph, ramp, music).accepted);
    EXPECT_FALSE(graph->inspectedDuck().valid);
    EXPECT_EQ(graph->inspectedDuck().sampleCount, 0u);
}

// A send whose chain fails resets its mix once: the mix chain starts from silence in that block, its monitor
// tap is withheld for that block only, and the next failed block of the same run does not reset it again.
TEST(MixFinishing, AFaultStartingInASendResetsItsMixOnce)
{
    auto script = std::make_shared<testing::ProcessorScript>();
    Config config = mixConfig();
    Effect native;
    native.id = 801;
    native.type = EffectType::NativeModule;
    native.native = testing::scriptedModule(script);
    config.sends[1].effects = {native};
    auto delay = std::make_shared<testing::ProcessorScript>();
    delay->latencyFrames = 64; // 64 frames of history for the reset to lose
    Effect mixDelay = native;
    mixDelay.id = 802;
    mixDelay.native = testing::scriptedModule(delay);
    config.mixes[0].effects = {mixDelay};
    auto graph = build(config);
    ASSERT_TRUE(graph);

    const std::vector<float> voice = sine(240, 0.3f, 200.0), music = sine(240, 0.3f, 400.0);
    auto block = [&] {
        SourceBlock blocks[2] = {{kVoiceSource, voice.data(), false}, {kMusicSource, music.data(), false}};
        return graph->process(blocks, 2, 240, {}, nullptr);
    };
    for (int b = 0; b < 20; ++b)
        ASSERT_TRUE(block());
    ASSERT_NE(graph->monitorInput(kMix), nullptr);
    EXPECT_GT(peak(std::vector<float>(graph->mixOutput(kMix), graph->mixOutput(kMix) + 128)), 0.1f);

    struct Step {
        std::uint32_t failBlocks;
        bool monitorOffered;
        bool mixStartsSilent;
    } steps[] = {{1, false, true}, {0, true, false}, {2, false, true}, {0, true, false}, {0, true, false}};
    for (const Step &step : steps) {
        script->failBlocks += step.failBlocks;
        ASSERT_TRUE(block()) << "a failing send is no refusal";
        EXPECT_EQ(graph->monitorInput(kMix) != nullptr, step.monitorOffered);
        const float *out = graph->mixOutput(kMix);
        EXPECT_EQ(peak(std::vector<float>(out, out + 2 * 64)) == 0.0f, step.mixStartsSilent);
        EXPECT_GT(peak(std::vector<float>(out + 2 * 120, out + 480)), 0.05f) << "the voice still plays";
    }
}

TEST(MixFinishing, UnknownIdsAnswerNothing)
{
    auto graph = build(mixConfig(limiterMix(false, true, true)));
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->mixOutput(999), nullptr);
    EXPECT_EQ(graph->monitorInput(999), nullptr);
    EXPECT_EQ(graph->sinkOutput(999), nullptr);
    EXPECT_EQ(graph->mixLatencyFrames(999), 0);
    EXPECT_EQ(graph->monitorInputLatencyFrames(999), 0);
    EXPECT_EQ(graph->sinkOutput(kSink), graph->mixOutput(kMix));
    EXPECT_NE(graph->mixOutput(kMix), nullptr);
}

TEST(MixFinishing, LoudnessMetersFollowTheRate)
{
    for (int rate : {48000, 32000}) {
        SCOPED_TRACE(rate);
        auto graph = build(mixConfig(), rate);
        ASSERT_TRUE(graph);
        ASSERT_TRUE(run(*graph, sine(rate, 0.25f, 500.0), {}).accepted);
        const NodeMeter &meter = graph->mixMeters()[0];
        EXPECT_EQ(meter.hasLoudness, rate == 48000);
        EXPECT_EQ(meter.loudnessValid, rate == 48000);
        EXPECT_EQ(std::isfinite(meter.loudness.momentaryLufs), rate == 48000);
    }
}

} // namespace
} // namespace parv::session
