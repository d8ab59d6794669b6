// Node rendering with plug-in and native module stages: faults and their travel downstream, retries,
// sticky timing faults, stream restarts and bypass crossfades.

#include "BlockTestGraphs.h"

#include "parv/testing/ScriptedPlugin.h"
#include "parv/testing/ScriptedProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace parv::session {
namespace {

using namespace blocktest;

// Counts single values, not frames, so 64 interleaved stereo frames need 128. The count must not
// exceed the vector's size, because the end of the range is computed from it directly. Negative
// zero passes as zero; a NaN does not.
bool allZeroSpan(const std::vector<float> &x, std::size_t values)
{
    return std::all_of(x.begin(), x.begin() + std::ptrdiff_t(values), [](float v) { return v == 0.0f; });
}
using testing::ProcessorScript;
using testing::ScriptedPlugin;

// The latency in the effect is stated apart from the instance's own, so a caller must pass the
// number the plug-in was scripted with, as the restart test does with 64 in both places.
Effect pluginEffect(std::uint64_t id, const std::shared_ptr<ScriptedPlugin> &plugin, std::int32_t latency = 0)
{
    Effect effect = effectOf(EffectType::Vst3, id);
    effect.plugin = plugin;
    effect.latencyFrames = latency;
    return effect;
}

Effect nativeEffect(std::uint64_t id, const std::shared_ptr<ProcessorScript> &script)
{
    Effect effect = effectOf(EffectType::NativeModule, id);
    effect.native = testing::scriptedModule(script);
    return effect;
}

// One channel into one mix, running a scripted module.
std::unique_ptr<SessionGraph> moduleChannel(const std::shared_ptr<ProcessorScript> &script)
{
    // The caller keeps a share of the script and edits it between blocks to change how the running
    // module behaves. The id 1001 is also what the audition test names.
    Config config = routes(1);
    config.channels[0].effects = {nativeEffect(1001, script)};
    return build(config);
}

// The largest change from one sample to the next: a glide has no step.
float largestStep(const std::vector<float> &x)
{
    // Compares neighbours in the vector, so pass one side of a stereo block, not interleaved data.
    // With fewer than two samples the result is 0.
    float step = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i)
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

TEST(NodeRendering, PluginFaultSilencesItsSendsClearsTheirLinesAndResetsDownstreamOncePerRun)
{
    // Channel 102 (plug-in, then a module) feeds the route that waits 64 frames for channel 101's clipper;
    // the mix runs a module too, so resets can be counted.
    auto plugin = std::make_shared<ScriptedPlugin>();
    auto after = std::make_shared<ProcessorScript>();
    auto mixModule = std::make_shared<ProcessorScript>();
    Config config = routes(2);
    config.channels[0].effects.push_back(effectOf(EffectType::SoftClip, 1001));
    config.channels[1].effects = {pluginEffect(1002, plugin), nativeEffect(1003, after)};
    config.mixes[0].effects = {nativeEffect(1004, mixModule)};
    std::unique_ptr<SessionGraph> graph = build(config);
    ASSERT_TRUE(graph);

    const std::vector<float> click = impulse(32, 0, 0.5f), quiet = constant(64, 0.0f);
    // Only 32 frames are played here, fewer than the 64-frame wait, so the click is still in the
    // line when the faults begin. A line that ran on would release it at frame 64, in the third
    // failed block (32 + 16 + 16); one that merely stood still would release it after the
    // recovery.
    const SourceBlock first[] = {{2, click.data(), false}};
    ASSERT_TRUE(graph->process(first, 1, 32, {}, nullptr));
    // Baselines: resets made up to this point do not count, and the loop below checks the
    // difference only.
    const std::uint64_t afterResets = after->resets, mixResets = mixModule->resets;

    // Three failed renders while the dry signal may not stand in.
    plugin->scriptRenders({plugins::kRenderFailed, plugins::kRenderFailed, plugins::kRenderFailed});
    plugin->setDryFallbackAllowed(false);
    const SessionGraph::Impl &g = graph->impl();
    // As many blocks as scripted failures, so the plug-in renders normally again afterwards. The
    // faulted flag holds for the whole run, while faultStarted is true in its first block only,
    // matching the single reset counted downstream.
    for (int block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        ASSERT_TRUE(runBlock(*graph, quiet.data(), 16));
        EXPECT_TRUE(g.channels[1].faulted);
        EXPECT_EQ(g.channels[1].faultStarted, block == 0);
        EXPECT_TRUE(g.sends[1].faulted);
        EXPECT_EQ(g.sends[1].faultStarted, block == 0);
        EXPECT_EQ(graph->sendMeters()[1].outputPeak[0], 0.0f);
        EXPECT_EQ(after->resets, afterResets + 1) << "stages after the failing one reset once per run";
        EXPECT_EQ(mixModule->resets, mixResets + 1) << "the mix resets once per run";
        // The fault travels along its own route and into the mix, not across to the neighbouring
        // channel.
        EXPECT_FALSE(g.channels[0].faulted);
    }
    EXPECT_EQ(plugin->invalidateCalls(), 0u) << "the failing plug-in keeps its history";

    // Recovered: the impulse that waited in the line was cleared with it.
    plugin->setDryFallbackAllowed(true);
    // Three blocks of 64 frames make 192, three times the wait, so a leftover click would have
    // time to come out.
    for (int block = 0; block < 3; ++block) {
        ASSERT_TRUE(runBlock(*graph, quiet.data(), 64));
        EXPECT_FALSE(g.channels[1].faulted);
        EXPECT_TRUE(allZeroSpan(mixBuffer(*graph), 128));
    }
}

TEST(NodeRendering, NativeModuleFaultsAreRetriedUnlessItsTimingChanged)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing. It is applied
        // after one good block, so the fault hits a module that is already running.
        void (*script)(ProcessorScript &);
        bool sticky;
    };
    const Case cases[] = {
        {"failed block", [](ProcessorScript &s) { s.failBlocks = 1; }, false},
        {"non-finite block", [](ProcessorScript &s) { s.nanBlocks = 1; }, false},
        {"timing changed", [](ProcessorScript &s) { s.timingChanged = true; }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script and graph for each case keep a sticky fault from leaking into the next
        // one.
        auto script = std::make_shared<ProcessorScript>();
        script->gain = 0.5f;
        std::unique_ptr<SessionGraph> graph = moduleChannel(script);
        ASSERT_TRUE(graph);
        const std::vector<float> one = constant(64, 1.0f);
        ASSERT_TRUE(runBlock(*graph, one.data(), 64));
        // Index 127 is the right side of frame 63, the last value of the block: input 1.0 times
        // gain 0.5.
        EXPECT_FLOAT_EQ(mixBuffer(*graph)[127], 0.5f);

        c.script(*script);
        ASSERT_TRUE(runBlock(*graph, one.data(), 64));
        EXPECT_TRUE(graph->impl().channels[0].faulted);
        // A faulted module gives silence; the dry input would read 1.0 here.
        EXPECT_EQ(mixBuffer(*graph)[127], 0.0f);
        // Taken after the faulty block, so the three blocks that follow add exactly three calls
        // when the stage is retried and none when the fault is sticky.
        const std::uint64_t calls = script->processCalls;
        for (int block = 0; block < 3; ++block)
            ASSERT_TRUE(runBlock(*graph, one.data(), 64));
        if (c.sticky) {
            EXPECT_EQ(script->processCalls, calls) << "never called again";
            EXPECT_TRUE(graph->impl().channels[0].faulted);
            EXPECT_EQ(mixBuffer(*graph)[127], 0.0f);
        } else {
            EXPECT_EQ(script->processCalls, calls + 3);
            EXPECT_FALSE(graph->impl().channels[0].faulted);
            EXPECT_FLOAT_EQ(mixBuffer(*graph)[127], 0.5f);
        }
    }
}

TEST(NodeRendering, ReportedFailureStatusFaultsOnlyWhileItLasts)
{
    auto script = std::make_shared<ProcessorScript>();
    std::unique_ptr<SessionGraph> graph = moduleChannel(script);
    ASSERT_TRUE(graph);
    const std::vector<float> one = constant(32, 1.0f);
    // Unlike the counted failures above, the status stays set until the test clears it, so the
    // fault must follow its present value.
    script->status = 7;
    ASSERT_TRUE(runBlock(*graph, one.data(), 32));
    EXPECT_TRUE(graph->impl().channels[0].faulted);
    script->status = 0;
    ASSERT_TRUE(runBlock(*graph, one.data(), 32));
    EXPECT_FALSE(graph->impl().channels[0].faulted);
    // By the end of the first block after the status clears, the input is back at full level.
    EXPECT_FLOAT_EQ(mixBuffer(*graph)[63], 1.0f);
}

TEST(NodeRendering, BypassedZeroLatencyStageCrossfadesToDryThenStopsRunning)
{
    auto script = std::make_shared<ProcessorScript>();
    script->gain = 0.5f;
    std::unique_ptr<SessionGraph> graph = moduleChannel(script);
    ASSERT_TRUE(graph);
    const std::vector<float> one = constant(240, 1.0f);
    ASSERT_TRUE(runBlock(*graph, one.data(), 240));
    // Set directly on the running graph, without a rebuild, so the stage itself has to notice the
    // change and start the fade.
    graph->impl().channels[0].stages[0].effect.bypass = true;

    std::vector<float> out;
    for (int block = 0; block < 100; ++block) { // half a second
        ASSERT_TRUE(runBlock(*graph, one.data(), 240));
        for (std::size_t f = 0; f < 240; ++f)
            out.push_back(mixBuffer(*graph)[2 * f]);
    }
    // An exponential glide from 0.5 to 1.0 over 384 frames moves at most about 0.5 / 384 = 0.0013
    // per sample, which is under the bound; a hard switch would step by 0.5.
    EXPECT_LT(largestStep(out), 0.002f);
    // 8 ms at 48 kHz is 384 frames. After one time constant 1 / e of the 0.5 gap is left, so about
    // 0.816 is expected.
    EXPECT_NEAR(out[384], 1.0f - 0.5f * std::exp(-1.0f), 0.01f) << "8 ms time constant";
    // Exact equality: the fade must end on the dry signal itself, not just close to it. Only then
    // is the module's output no longer needed, which the call count below checks.
    EXPECT_EQ(out.back(), 1.0f);
    const std::uint64_t calls = script->processCalls;
    ASSERT_TRUE(runBlock(*graph, one.data(), 240));
    EXPECT_EQ(script->processCalls, calls) << "an idle bypassed stage is not called";
}

TEST(NodeRendering, PluginRestartPassesAlignedDryForItsLatencyBeforeFadingIn)
{
    ScriptedPlugin::Options options;
    options.latencyFrames = 64;
    options.gain = 0.5f;
    auto plugin = std::make_shared<ScriptedPlugin>(options);
    Config config = routes(1);
    config.channels[0].effects = {pluginEffect(1001, plugin, 64)};
    std::unique_ptr<SessionGraph> graph = build(config);
    ASSERT_TRUE(graph);
    const std::vector<float> one = constant(32, 1.0f);
    // 6400 frames, far more than the 64 of latency, so the start-up fade is over before the
    // restart is tried.
    for (int block = 0; block < 200; ++block)
        ASSERT_TRUE(runBlock(*graph, one.data(), 32));
    EXPECT_FLOAT_EQ(mixBuffer(*graph)[63], 0.5f) << "settled on the plug-in's output";

    // The instance stays the same; only its stream generation changes, and the graph must treat
    // that as a restart.
    plugin->bumpStreamGeneration();
    std::vector<float> out;
    for (int block = 0; block < 100; ++block) {
        ASSERT_TRUE(runBlock(*graph, one.data(), 32));
        for (std::size_t f = 0; f < 32; ++f)
            out.push_back(mixBuffer(*graph)[2 * f]);
    }
    // With a constant input of 1.0 the dry signal reads 1.0 and the plug-in 0.5, so any early
    // share of the plug-in's output would show in these 64 frames.
    for (std::size_t f = 0; f < 64; ++f)
        EXPECT_EQ(out[f], 1.0f) << "the aligned dry stands in while the plug-in refills: " << f;
    EXPECT_NEAR(out.back(), 0.5f, 1e-3f);
    // The vector begins at the restart, so this measures the fade back to the plug-in and not the
    // change from 0.5 to 1.0 at its first frame.
    EXPECT_LT(largestStep(out), 0.002f) << "faded in, not switched";
}

TEST(NodeRendering, MatchedAuditionsPlayBothSidesAtTheQuieterLevel)
{
    // A module 12 dB down and 50 frames late: dry and wet auditions both settle at the wet level.
    struct Case {
        AuditionMode mode;
        // Input 0.5 through gain 0.25 gives 0.125. Plain dry keeps 0.5; matched dry is lowered to
        // 0.125, and matched wet already is the quieter side.
        float settled;
    };
    for (const Case c : {Case{AuditionMode::Dry, 0.5f}, Case{AuditionMode::DryMatched, 0.125f},
                         Case{AuditionMode::WetMatched, 0.125f}}) {
        SCOPED_TRACE(int(c.mode));
        auto script = std::make_shared<ProcessorScript>();
        script->gain = 0.25f;
        script->latencyFrames = 50;
        std::unique_ptr<SessionGraph> graph = moduleChannel(script);
        ASSERT_TRUE(graph);
        graph->auditionEffect(1001, c.mode);
        const std::vector<float> x = constant(240, 0.5f);
        for (int block = 0; block < 400; ++block) // 2 s: five time constants of the level match
            ASSERT_TRUE(runBlock(*graph, x.data(), 240));
        const float *audition = graph->auditionOutput();
        ASSERT_NE(audition, nullptr);
        EXPECT_NEAR(audition[479], c.settled, 2e-3f);
        // The dry modes report the module's 50 frames too, so both sides of a comparison are heard
        // at the same time.
        EXPECT_EQ(graph->auditionLatencyFrames(), 50u);
    }
}

TEST(NodeRendering, DenoiseBypassFadeTakesItsOwnLengthThenPassesTheInputExactly)
{
    Config config = routes(1);
    config.channels[0].effects = {effectOf(EffectType::Denoise, 1001)};
    std::unique_ptr<SessionGraph> graph = build(config, 48000, 512);
    ASSERT_TRUE(graph);
    std::vector<float> x(2 * 480);
    // A fixed seed makes the noise the same in each run.
    std::uint32_t seed = 5;
    auto fill = [&] {
        for (float &v : x) {
            // Unsigned arithmetic wraps modulo 2^32 by definition. Read as a signed number and
            // scaled by 0.1 / 2^31, the seed gives values within about -0.1 to 0.1.
            seed = seed * 1664525u + 1013904223u;
            v = float(std::int32_t(seed)) * (0.1f / 2147483648.0f);
        }
    };
    for (int block = 0; block < 20; ++block) {
        fill();
        ASSERT_TRUE(runBlock(*graph, x.data(), 480));
    }
    // A bypass fade handed over from a running graph: engaged to bypassed.
    SessionGraph::Impl::Stage &stage = graph->impl().channels[0].stages[0];
    stage.effect.bypass = true;
    // The fields are filled by position, so reordering them in the struct would change what this
    // line sets. Flag and fade must both be in place before the next block is processed.
    stage.bypassFade = {true, true, true, false, false, 0, 1.0f};
    // The output is compared with x below, so x must hold the very block that is played.
    fill();
    ASSERT_TRUE(runBlock(*graph, x.data(), 480));
    const std::vector<float> &out = mixBuffer(*graph);
    // 6 ms in whole frames, rounded up: (144000 + 499) / 500 = 288 at 48 kHz, while 44100 would
    // give 265 for 264.6.
    const std::size_t length = (3 * 48000 + 499) / 500;
    ASSERT_EQ(length, 288u);
    EXPECT_GT(std::fabs(out[2 * 200] - x[2 * 200]), 1e-3f) << "still fading";
    // From frame 288 on, the left side must equal the input bit for bit and in the same frame, so
    // neither a remaining share of the stage nor a delay is allowed.
    for (std::size_t f = length; f < 480; ++f)
        ASSERT_EQ(out[2 * f], x[2 * f]) << f;
}

} // namespace
} // namespace parv::session
