// The block, reset, gain plans, privacy calls, selections and queries of a running graph allocate, free,
// lock and wait for nothing: checked with the real-time trap on a graph at capacity and on one holding
// every stage kind, over hundreds of blocks with selections and mutes switched between them.

#include "BlockTestGraphs.h"
#include "GraphWorkloads.h"

#include "graph/AnalysisBlock.h"
#include "graph/GainPlan.h"
#include "parv/testing/RealtimeGuard.h"
#include "parv/testing/ScriptedPlugin.h"
#include "parv/testing/ScriptedProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace parv::session {
namespace {

using namespace blocktest;

// Every stage kind in one graph: a voice channel, a channel of the built-in processors, a channel of the
// external stages keyed by the first, and a mix chain.
Config everyKindConfig(const std::shared_ptr<testing::ScriptedPlugin> &plugin,
                       const std::shared_ptr<testing::ProcessorScript> &script)
{
    Config config = routes(3);
    Effect voice = effectOf(EffectType::Voice, 1000);
    voice.voice.denoise = true;
    config.channels[0].effects = {voice, effectOf(EffectType::Gain, 1001), effectOf(EffectType::Denoise, 1002),
                                  effectOf(EffectType::VoiceChanger, 1003)};
    // Index 2 is the plain denoise effect, not the voice effect in front of it.
    config.channels[0].effects[2].gateEnabled = true;
    // A second equalizer in linear phase, so that the channel below holds both forms.
    Effect linear = effectOf(EffectType::Equalizer, 1009);
    linear.linearPhase = true;
    // These are twelve effects but eleven stages, as the transform and the pitch effect next to it
    // are merged.
    config.channels[1].effects = {effectOf(EffectType::Expander, 1004),   effectOf(EffectType::Equalizer, 1005),
                                  effectOf(EffectType::Compressor, 1006), effectOf(EffectType::Deesser, 1007),
                                  effectOf(EffectType::Reverb, 1008),     linear,
                                  effectOf(EffectType::Stereo, 1010),     effectOf(EffectType::SoftClip, 1011),
                                  effectOf(EffectType::AdaptiveEq, 1012), effectOf(EffectType::Transform, 1013),
                                  effectOf(EffectType::Pitch, 1014),      effectOf(EffectType::Resonance, 1015)};
    Effect vst = effectOf(EffectType::Vst3, 1016);
    vst.plugin = plugin;
    // Keys the plugin with the first channel, which makes channel 103 depend on the output of
    // channel 101 in the same block.
    vst.sidechainChannel = 101;
    Effect native = effectOf(EffectType::NativeModule, 1017);
    native.native = testing::scriptedModule(script);
    config.channels[2].effects = {vst, native, effectOf(EffectType::Denoise, 1018, true),
                                  effectOf(EffectType::Stereo, 1019, true)};
    config.sends[1].effects = {effectOf(EffectType::Compressor, 1020)};
    config.mixes[0].effects = {effectOf(EffectType::SoftClip, 1021)};
    config.mixes[0].protectionEnabled = true;
    config.mixes[0].truePeak = true;
    // Ducking needs its parts spread over the graph: channel 102 triggers it, and send 201 is
    // marked below as the one to be turned down.
    config.mixes[0].duckSettings.enabled = true;
    config.mixes[0].duckSettings.onlyVoice = true;
    config.mixes[0].duckSettings.triggerChannelId = 102;
    config.sends[0].duckTarget = true;
    config.sources[0].microphone = true;
    return config;
}

// Runs blocks of speech-like noise, switching selections, gains, mutes and privacy between blocks.
void exercise(SessionGraph &graph, std::size_t blocks)
{
    const Config &config = graph.config();
    std::vector<float> samples(2 * 256);
    std::vector<SourceBlock> sourceBlocks;
    // All sources point at the one sample buffer, which is refilled in place and must not be
    // resized after this. A microphone source is flagged private in every block.
    for (const Source &source : config.sources)
        sourceBlocks.push_back({source.nodeId, samples.data(), source.microphone});
    // The plan, the id list and the analysis block are prepared ahead of the guard, so that their
    // own allocations are not counted.
    GainPlan plan;
    ASSERT_TRUE(prepareGains(config, plan));
    std::vector<std::uint64_t> effectIds;
    for (const Channel &channel : config.channels)
        for (const Effect &effect : channel.effects)
            effectIds.push_back(effect.id);
    AnalysisBlock analysis;
    std::uint32_t noise = 1;
    std::size_t refusedBlocks = 0, refusedPlans = 0; // counted, not asserted: a failing check allocates

    // From here until the counters are read nothing in the loop may allocate, the test's own code
    // included; hence the plain integer noise and the counters in place of checks.
    testing::RealtimeGuard guard;
    // The switching periods are different primes, so the changes meet in ever new combinations. At
    // block 0 they all fall together. The remainders below need at least one effect, channel, send
    // and mix.
    for (std::size_t b = 0; b < blocks; ++b) {
        for (float &x : samples) {
            // Unsigned arithmetic wraps by definition. Read as signed and scaled, the value lies
            // within 0.3 either way, and the slow sine takes it through silence, as at block 0.
            noise = noise * 1664525u + 1013904223u;
            x = float(std::int32_t(noise)) * (0.3f / 2147483648.0f) * float(std::sin(0.01 * double(b)));
        }
        if (b % 7 == 0)
            graph.inspectEffect(effectIds[(b / 7) % effectIds.size()]);
        // Walks through the effects and the six audition modes together.
        if (b % 11 == 0)
            graph.auditionEffect(effectIds[(b / 11) % effectIds.size()], AuditionMode((b / 11) % 6));
        if (b % 13 == 0)
            graph.inspectDuck(config.mixes[0].nodeId, config.channels[0].nodeId);
        if (b % 17 == 0) {
            // The plan is kept between rounds, so mutes flipped here add up; the send gain takes
            // the values 0, 0.5 and 1, the first of which silences at once.
            plan.channels[b % plan.channelCount].muted = !plan.channels[b % plan.channelCount].muted;
            plan.sends[b % plan.sendCount].gain = float(b % 3) * 0.5f;
            plan.mixes[b % plan.mixCount].muted = b % 2 == 0;
            refusedPlans += graph.updateGains(plan) ? 0 : 1;
        }
        if (b % 19 == 0) { // mutes straight in the running configuration, as a plan leaves them
            Config &running = graph.impl().config;
            running.channels[b % running.channels.size()].muted ^= true;
            running.sends[b % running.sends.size()].muted ^= true;
        }
        // Mutes at block 0, releases at 29, mutes again at 58. The soft mute below runs the other
        // way round with a period of 31, so the two overlap in changing ways.
        if (b % 29 == 0)
            graph.setMicrophoneMuted(b % 58 == 0);
        if (b % 31 == 0)
            graph.setMicrophoneMutedSoft(b % 62 != 0);
        if (b % 97 == 0)
            graph.reset();
        // The microphone is muted for the last 4 of every 40 blocks and the output for the last 3
        // of every 150. Three in a row cover both setting the output mute latch and running while
        // it is set.
        const SafetyState safety{b % 40 >= 36, b % 150 >= 147};
        // Every 23rd block has no frames; the others have 240, 224, 208, 192 or 176, all within
        // the capacity of 256.
        const std::size_t frames = b % 23 == 0 ? 0 : 240 - (b % 5) * 16;
        // Analysis is passed on every second block, so the graph runs both with and without it.
        refusedBlocks += graph.process(sourceBlocks.data(), sourceBlocks.size(), frames, safety,
                                       b % 2 == 0 ? &analysis : nullptr)
                             ? 0
                             : 1;
        // The answers are dropped; the queries are here so that the guard sees them too.
        for (const Mix &mix : config.mixes) {
            (void)graph.mixOutput(mix.nodeId);
            (void)graph.monitorInput(mix.nodeId);
            (void)graph.mixLatencyFrames(mix.nodeId);
            (void)graph.monitorInputLatencyFrames(mix.nodeId);
            (void)graph.mixRequiresPrivacyReset(mix.nodeId);
            (void)graph.mixPrivacySensitive(mix.nodeId);
            (void)graph.mixFiniteHistoryFrames(mix.nodeId);
        }
        (void)graph.auditionOutput();
        (void)graph.inspectedEffect();
        (void)graph.inspectedDuck();
        (void)graph.describeEffect(effectIds[b % effectIds.size()]);
    }
    // Read before the checks below, which may allocate themselves while the guard is still alive.
    const bool clean = guard.clean();
    // Without this a graph that refused its blocks would pass, having done next to no work.
    EXPECT_EQ(refusedBlocks, 0u);
    EXPECT_EQ(refusedPlans, 0u);
    EXPECT_TRUE(clean) << "allocations " << guard.allocations() << ", frees " << guard.frees()
                               << ", locks " << guard.locks() << ", waits " << guard.waits();
}

TEST(BlockRealtime, CapacityGraphRunsWithoutAllocatingOrLocking)
{
    std::unique_ptr<SessionGraph> graph = build(workload::capacityConfig(), 48000, 256);
    ASSERT_TRUE(graph);
    exercise(*graph, 300);
}

TEST(BlockRealtime, EveryStageKindRunsWithoutAllocatingOrLocking)
{
    testing::ScriptedPlugin::Options options;
    // The plugin has to offer a sidechain, because the configuration keys it from another channel.
    options.sidechain = true;
    auto plugin = std::make_shared<testing::ScriptedPlugin>(options);
    auto script = std::make_shared<testing::ProcessorScript>();
    std::unique_ptr<SessionGraph> graph = build(everyKindConfig(plugin, script), 48000, 256);
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->impl().channels[1].stages.size(), 11u) << "transform and pitch share one stage";
    exercise(*graph, 400);
    // The plugin and the module must really have been called, otherwise the run would say nothing
    // about the external stages.
    EXPECT_GT(plugin->renderCalls(), 0u);
    EXPECT_GT(script->processCalls, 0u);
}

} // namespace
} // namespace parv::session
