// What the graph tells about one effect: the inspection record with its rolling history, selection by
// effect id or instance key, the description against what an impulse shows, and the audition capture.

#include "effects/LinearPhaseEq.h"
#include "graph/tests/MixGraphFixture.h"

#include "parv/testing/ScriptedPlugin.h"
#include "parv/testing/ScriptedProcessor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace parv::session {
namespace {

using namespace mixtest;

// Leaves every setting not passed in at its default, so a test states only what it depends on.
Effect effect(std::uint64_t id, EffectType type, bool bypass = false)
{
    Effect e;
    e.id = id;
    e.type = type;
    e.bypass = bypass;
    return e;
}

// All six bands are on but only the first three have gain, which makes the designed response
// uneven enough to tell one frequency point from another.
Effect linearPhaseEq(std::uint64_t id)
{
    Effect e = effect(id, EffectType::Equalizer);
    e.linearPhase = true;
    e.voice.eqBandEnabled = {true, true, true, true, true, true};
    e.voice.eqDb = {4.0f, -3.0f, 2.0f, 0.0f, 0.0f, 0.0f};
    return e;
}

// A mix that adds no latency and never limits what these tests send.
Config chainConfig(std::vector<Effect> effects)
{
    Mix mix;
    mix.protectionEnabled = false;
    Config c = mixConfig(mix);
    c.channels[0].effects = std::move(effects);
    // Muting the second send keeps its channel out of the mix, so what the mix carries comes from
    // the chain under test.
    c.sends[1].muted = true;
    return c;
}

// Frame f holds step * (f + 1), so the signal rises strictly and is never zero. In any span the
// minimum is therefore the first frame and the maximum the last, which lets the history test name
// the exact sample behind each window.
std::vector<float> ramp(std::size_t frames, float step = 0.001f)
{
    return signal(frames, [&](std::size_t f) { return step * float(f + 1); });
}

// Feeds the voice source alone, as interleaved stereo, so voice must point to 2 * frames floats.
// It returns what the graph returns, and callers assert on it.
bool process(SessionGraph &graph, const float *voice, std::size_t frames, SafetyState safety = {})
{
    SourceBlock block{kVoiceSource, voice, false};
    return graph.process(&block, 1, frames, safety, nullptr);
}

TEST(EffectInspection, RollingHistoryWindowsAndSelection)
{
    auto graph = build(chainConfig({effect(601, EffectType::Stereo), effect(602, EffectType::SoftClip)}));
    ASSERT_TRUE(graph);
    const std::vector<float> x = ramp(1000);
    // Selecting before the first block makes the history start at frame 0, which the window
    // arithmetic below relies on.
    graph->inspectEffect(601);

    // 100-frame blocks against 120-frame windows: complete windows, then the one in progress.
    const std::uint64_t expectedCount[] = {1, 2, 3, 4};
    // After block b the history covers 100 * (b + 1) frames, and a window counts as soon as it is
    // begun: 100 frames give 1 window, 200 give 2, 300 give 3 and 400 give 4.
    for (int b = 0; b < 4; ++b) {
        ASSERT_TRUE(process(*graph, x.data() + 200 * b, 100));
        const EffectInspection &r = graph->inspectedEffect();
        EXPECT_EQ(r.effectId, 601u);
        EXPECT_TRUE(r.captured);
        EXPECT_EQ(r.frames, 100u);
        EXPECT_EQ(r.position, 100u * (b + 1));
        EXPECT_EQ(r.historyWindowFrames, 120);
        EXPECT_EQ(r.historyCount, expectedCount[b]);
        if (b == 1) // re-selecting the same key keeps the running history
            graph->inspectEffect(601);
    }
    // Window w covers frames 120w to 120w + 119, cut off at the last frame sent. The fourth would
    // run from 360 to 479 but only has data up to 399, so its maximum is the value of frame 399,
    // about 0.4.
    const EffectInspection &r = graph->inspectedEffect();
    for (std::uint64_t w = 0; w < 4; ++w) {
        const std::uint64_t first = 120 * w, last = std::min<std::uint64_t>(120 * w + 119, 399);
        EXPECT_FLOAT_EQ(r.inputHistory[w].min, x[2 * first]) << w;
        EXPECT_FLOAT_EQ(r.inputHistory[w].max, x[2 * last]) << w;
        EXPECT_FLOAT_EQ(r.outputHistory[w].max, x[2 * last]) << "a neutral stereo stage passes its input";
    }
    // Waveform: point j from frame floor(j * 100 / 64) of the last block.
    EXPECT_EQ(r.wavePoints, 64u);
    // The last block began at frame 300. Point 1 reads frame 300 + floor(100 / 64) = 301 and point
    // 63 reads 300 + floor(6300 / 64) = 398, so 64 points stretch over 100 frames without
    // averaging.
    for (std::size_t j = 0; j < 64; ++j)
        EXPECT_FLOAT_EQ(r.inputWave[j], x[2 * (300 + j * 100 / 64)]) << j;

    // Another key starts over at once.
    graph->inspectEffect(602);
    // Until a block has run under the new key the record is empty, so a reader cannot take figures
    // of the old stage for those of the new one.
    EXPECT_EQ(graph->inspectedEffect().effectId, 0u);
    ASSERT_TRUE(process(*graph, x.data(), 100));
    EXPECT_EQ(graph->inspectedEffect().effectId, 602u);
    EXPECT_EQ(graph->inspectedEffect().historyCount, 1u);
    // These are the soft clip's own figures; the stereo stage ahead of it in the chain adds
    // nothing to them.
    EXPECT_EQ(graph->inspectedEffect().latencyFrames, 64);
    EXPECT_EQ(graph->inspectedEffect().tailFrames, 128);

    // An empty block: the stage ran, nothing was captured.
    ASSERT_TRUE(process(*graph, x.data(), 0));
    EXPECT_FALSE(graph->inspectedEffect().captured);
    EXPECT_EQ(graph->inspectedEffect().wavePoints, 0u);
}

TEST(EffectInspection, RingKeepsTheLatest256Windows)
{
    auto graph = build(chainConfig({effect(601, EffectType::Stereo)}));
    ASSERT_TRUE(graph);
    graph->inspectEffect(601);
    // 480 floats are 240 stereo frames, so each block fills exactly two windows and no window
    // mixes the values of two blocks.
    std::vector<float> block(480);
    for (int b = 0; b < 160; ++b) { // 320 windows of 120 frames
        // The left sample is 0.001 * b and the right one lies 0.5 lower. The maximum of a window
        // thus comes from the left channel and the minimum from the right, which shows that the
        // history spans both.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = 0.001f * float(b) + (i % 2 ? -0.5f : 0.0f);
        ASSERT_TRUE(process(*graph, block.data(), 240));
    }
    const EffectInspection &r = graph->inspectedEffect();
    // Of the 320 windows the first 64 have been overwritten. At two windows per block, window 64
    // is the first one of block 32, whose left value is 0.032.
    ASSERT_EQ(r.historyCount, 256u);
    // Oldest first: window 64 came from block 32; the newest from block 159.
    EXPECT_FLOAT_EQ(r.inputHistory[0].max, 0.032f);
    EXPECT_FLOAT_EQ(r.inputHistory[255].max, 0.159f);
    EXPECT_FLOAT_EQ(r.inputHistory[255].min, 0.159f - 0.5f);
}

TEST(EffectInspection, InstanceKeysAndPartnerPairs)
{
    Effect clip = effect(602, EffectType::SoftClip);
    // Gives the stage an instance key that differs from its effect id, so the lookup by key can be
    // told from the lookup by id.
    clip.sourceEffect = 7002;
    Effect transform = effect(610, EffectType::Transform);
    // Only the second half of the pair is bypassed. A record that showed the bypass of the
    // transform would therefore be caught.
    Effect pitch = effect(611, EffectType::Pitch, true);
    auto graph = build(chainConfig({clip, transform, pitch}));
    ASSERT_TRUE(graph);
    const std::vector<float> x = ramp(240);

    graph->inspectEffect(7002);
    ASSERT_TRUE(process(*graph, x.data(), 240));
    EXPECT_EQ(graph->inspectedEffect().effectId, 7002u) << "the record names the key it was selected with";
    EXPECT_EQ(graph->inspectedEffect().latencyFrames, 64);

    // The transform and the pitch effect share one stage, which goes by the id of the first, so
    // 611 can only be found through the partner.
    graph->inspectEffect(611);
    ASSERT_TRUE(process(*graph, x.data(), 240));
    EXPECT_EQ(graph->inspectedEffect().effectId, 611u);
    EXPECT_TRUE(graph->inspectedEffect().bypassed) << "matched through the partner: the partner's bypass";
    EXPECT_EQ(graph->inspectedEffect().transformPairedEffect, 610u);

    // Either half can be described. The two ids change places, while the latency is the same
    // because one stage does the work of both.
    const EffectDescription own = graph->describeEffect(610), partner = graph->describeEffect(611);
    EXPECT_EQ(own.id, 610u);
    EXPECT_EQ(own.pairedEffect, 611u);
    EXPECT_EQ(partner.id, 611u);
    EXPECT_EQ(partner.pairedEffect, 610u);
    EXPECT_EQ(own.latencyFrames, partner.latencyFrames);
    EXPECT_GT(own.analysisWindowFrames, 0);

    // An id that matches no stage gives a description with everything at zero, not a failure, so
    // callers can tell by the id being 0.
    const EffectDescription none = graph->describeEffect(999);
    EXPECT_EQ(none.id, 0u);
    EXPECT_EQ(none.latencyFrames, 0);
    EXPECT_EQ(none.kernelTaps, 0u);
    for (float v : none.response)
        ASSERT_EQ(v, 0.0f);
}

// Each kind fills its own telemetry group, copied from its processor or instance after the block; a stage
// without plug-in or module says so.
TEST(EffectInspection, KindTelemetry)
{
    testing::ScriptedPlugin::Options options;
    // The plug-in reports 32 frames and the module 16, so a record filled from the wrong source
    // would show the wrong number.
    options.latencyFrames = 32;
    auto plugin = std::make_shared<testing::ScriptedPlugin>(options);
    auto script = std::make_shared<testing::ProcessorScript>();
    script->latencyFrames = 16;
    script->tailInfinite = true;
    Effect withPlugin = effect(602, EffectType::Vst3);
    withPlugin.plugin = plugin;
    // The effect declares the same latency as its plug-in reports; the record is checked for both,
    // as the stage's latency and as the plug-in's own.
    withPlugin.latencyFrames = 32;
    Effect withModule = effect(602, EffectType::NativeModule);
    withModule.native = testing::scriptedModule(script);
    // Each row is one stage under id 602 with the checks for its record. The checks run after the
    // last block, while the graph of that row still exists.
    struct Row {
        const char *name;
        Effect stage;
        std::function<void(const EffectInspection &)> check;
    } rows[] = {
        {"plug-in", withPlugin,
         [&](const EffectInspection &r) {
             EXPECT_FALSE(r.pluginMissing);
             EXPECT_EQ(r.plugin.pluginLatencyFrames, 32u);
             // Compares with the plug-in's live call count when the check runs. The lambda holds
             // plugin by reference, so plugin must outlive the table.
             EXPECT_EQ(r.plugin.submittedBlocks, plugin->renderCalls());
             EXPECT_EQ(r.latencyFrames, 32);
         }},
        {"no plug-in", effect(602, EffectType::Vst3),
         [](const EffectInspection &r) {
             EXPECT_TRUE(r.pluginMissing);
             EXPECT_EQ(r.plugin.status, plugins::PluginStatus::Ready);
             EXPECT_EQ(r.plugin.faultStatus, plugins::PluginStatus::Ready);
         }},
        {"native module", withModule,
         [](const EffectInspection &r) {
             EXPECT_FALSE(r.nativeMissing);
             EXPECT_FALSE(r.nativeFailed);
             EXPECT_EQ(r.nativeResult, 0);
             EXPECT_TRUE(r.tailInfinite);
             EXPECT_EQ(r.tailFrames, 0) << "an endless tail reports 0";
             EXPECT_EQ(r.native.latencyFrames, 16u);
             EXPECT_GT(r.native.endPosition, 0u);
         }},
        {"stereo", effect(602, EffectType::Stereo),
         [](const EffectInspection &r) { EXPECT_TRUE(r.correlationValid); EXPECT_NEAR(r.correlation, 1.0f, 1e-3f); }},
        {"adaptive equaliser", effect(602, EffectType::AdaptiveEq),
         [](const EffectInspection &r) {
             EXPECT_EQ(r.adaptiveEqWet, 1.0f);
             // Its sections as applied: normalised (a0 = 1), each one a real section.
             for (const auto &section : r.adaptiveEqSections)
                 EXPECT_NE(section[0], 0.0);
         }},
        {"denoise", effect(602, EffectType::Denoise),
         [](const EffectInspection &r) {
             EXPECT_TRUE(r.speechProbabilityAvailable);
             EXPECT_GE(r.speechProbability, 0.0f);
             EXPECT_GT(r.analysisWindowFrames, 0);
         }},
        {"resonance", effect(602, EffectType::Resonance),
         [](const EffectInspection &r) {
             EXPECT_GT(r.analysisWindowFrames, 0);
             EXPECT_EQ(r.decisionLatencyFrames, r.analysisWindowFrames);
         }},
        {"de-esser", effect(602, EffectType::Deesser),
         [](const EffectInspection &r) { EXPECT_TRUE(r.detectorValid); EXPECT_GT(r.detectorPeak[0], 0.0f); }},
        {"soft clip", effect(602, EffectType::SoftClip),
         [](const EffectInspection &r) {
             EXPECT_FALSE(r.detectorValid);
             EXPECT_EQ(r.plugin.status, plugins::PluginStatus::Ready) << "other groups keep their initial values";
             EXPECT_EQ(r.transform.targetMidi, -1);
             EXPECT_EQ(r.adaptiveEqGain, 1.0f);
         }},
    };
    // A sine of 0.37 radians per frame, about 2.8 kHz at 48 kHz. It is well above silence, so the
    // de-esser's detector has something to measure.
    const std::vector<float> x = signal(240, [](std::size_t f) { return 0.3 * std::sin(0.37 * double(f)); });
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto graph = build(chainConfig({row.stage}));
        ASSERT_TRUE(graph);
        graph->inspectEffect(602);
        // Forty blocks of 240 frames make 9600 frames, which gives the stages that work on
        // analysis windows time to produce telemetry before the record is read.
        for (int b = 0; b < 40; ++b)
            ASSERT_TRUE(process(*graph, x.data(), 240));
        const EffectInspection &r = graph->inspectedEffect();
        ASSERT_TRUE(r.captured);
        row.check(r);
    }
}

// The latency a description gives is where an impulse through that one stage comes out.
TEST(EffectInspection, DescriptionLatencyIsWhatAnImpulseShows)
{
    // The soft clip appears active and bypassed because its bypass keeps the delay: the
    // description has to match the impulse in both states.
    const Effect rows[] = {effect(602, EffectType::SoftClip), effect(602, EffectType::SoftClip, true),
                           effect(602, EffectType::Compressor), linearPhaseEq(602)};
    for (const Effect &e : rows) {
        // Packs kind, bypass and linear phase into one number, so the trace of a failure tells the
        // rows apart.
        SCOPED_TRACE(int(e.type) * 10 + (e.bypass ? 1 : 0) + (e.linearPhase ? 2 : 0));
        auto graph = build(chainConfig({e}));
        ASSERT_TRUE(graph);
        const EffectDescription d = graph->describeEffect(602);
        EXPECT_EQ(d.id, 602u);
        // The chain holds this one stage and the mix adds no latency, so the latency of the whole
        // mix path must equal that of the stage.
        EXPECT_EQ(graph->mixLatencyFrames(kMix), d.latencyFrames);
        // The impulse sits at frame 100, not at the start, so a peak that came out too early would
        // also be seen. With the soft clip's 64 frames the peak is expected at frame 164.
        const MixRun r = run(*graph, impulse(9600, 100, 0.25f), {});
        ASSERT_TRUE(r.accepted);
        EXPECT_EQ(peakFrame(r.output), std::size_t(100 + d.latencyFrames));
    }
}

TEST(EffectInspection, LinearPhaseDescriptionListsItsDesignedResponse)
{
    const Effect e = linearPhaseEq(602);
    auto graph = build(chainConfig({e}));
    ASSERT_TRUE(graph);
    LinearPhaseEq::Error error;
    // Designs the same equaliser a second time, outside the graph and from the same settings. The
    // description must repeat the figures of this reference, so a change to the design needs no
    // new numbers here.
    auto reference = LinearPhaseEq::prepare(e.voice, 48000, &error);
    ASSERT_TRUE(reference);
    const EffectDescription d = graph->describeEffect(602);
    EXPECT_EQ(d.kernelTaps, reference->taps());
    EXPECT_EQ(d.latencyFrames, reference->latencyFrames());
    EXPECT_EQ(d.stateBytes, reference->stateBytes());
    EXPECT_EQ(d.verifiedErrorDb, reference->verifiedErrorDb());
    for (int k : {0, 42, 127}) {
        // The response has 128 points spaced evenly on a logarithmic scale from 20 Hz to 20 kHz.
        // Point 0 is 20 Hz, point 42 is 20 * 1000^(42/127), about 196 Hz, and point 127 is 20 kHz.
        const double hz = 20.0 * std::pow(1000.0, k / 127.0);
        EXPECT_FLOAT_EQ(d.response[k], float(reference->responseDb(hz))) << hz;
    }
    // Asks for 20 kHz as a literal this time, with a small tolerance because the power above may
    // round to a slightly different frequency.
    EXPECT_NEAR(d.response[127], reference->responseDb(20000.0), 1e-4);
}

// Which stage and mode give an audition, with what latency; and the dry audition is the aligned input.
TEST(EffectInspection, AuditionCaptureByStageAndMode)
{
    Effect deesser = effect(602, EffectType::Deesser);
    // The field active says whether auditionOutput gives a buffer, and it has to hold for every
    // block from the first one on, not only at the end.
    struct Row {
        const char *name;
        Effect stage;
        AuditionMode mode;
        bool active;
        bool impulseAtLatency; // the audition carries the impulse at the stage's latency
    } rows[] = {
        {"soft clip dry", effect(602, EffectType::SoftClip), AuditionMode::Dry, true, true},
        {"soft clip dry matched", effect(602, EffectType::SoftClip), AuditionMode::DryMatched, true, true},
        {"soft clip wet matched", effect(602, EffectType::SoftClip), AuditionMode::WetMatched, true, true},
        {"soft clip removed: nothing removed there", effect(602, EffectType::SoftClip), AuditionMode::Removed, false, false},
        {"soft clip off", effect(602, EffectType::SoftClip), AuditionMode::Off, false, false},
        {"de-esser detector", deesser, AuditionMode::Detector, true, false},
        {"denoise removed", effect(602, EffectType::Denoise), AuditionMode::Removed, true, false},
        {"gain stage never captures", effect(602, EffectType::Gain), AuditionMode::Dry, false, false},
        {"voice stage never captures", effect(602, EffectType::Voice), AuditionMode::Dry, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto graph = build(chainConfig({row.stage}));
        ASSERT_TRUE(graph);
        // Selected before any block runs, so the audition has no blocks missing and a position in
        // heard is a frame of the input stream.
        graph->auditionEffect(602, row.mode);
        const std::vector<float> x = impulse(4800, 100, 0.25f);
        std::vector<float> heard;
        // Twenty blocks of 240 frames. Each audition block is 480 interleaved floats, copied out
        // at once and joined to the earlier ones.
        for (std::size_t at = 0; at < 4800; at += 240) {
            ASSERT_TRUE(process(*graph, x.data() + 2 * at, 240));
            const float *a = graph->auditionOutput();
            ASSERT_EQ(a != nullptr, row.active) << "block at " << at;
            if (a)
                heard.insert(heard.end(), a, a + 480);
        }
        // Without a buffer there is neither a latency nor a peak to compare.
        if (!row.active)
            continue;
        const EffectDescription d = graph->describeEffect(602);
        // What denoise removes is heard at the time of its decision, so this row expects the
        // decision latency; the other active rows expect the latency of the stage itself.
        const std::uint32_t expected
            = row.stage.type == EffectType::Denoise ? std::uint32_t(d.decisionLatencyFrames) : std::uint32_t(d.latencyFrames);
        EXPECT_EQ(graph->auditionLatencyFrames(), expected);
        if (row.impulseAtLatency) {
            // For the soft clip this is 100 + 64 = 164: even the dry signal is delayed, so that it
            // lines up with the processed one.
            EXPECT_EQ(peakFrame(heard), 100 + graph->auditionLatencyFrames());
        }
    }
}

TEST(EffectInspection, AMutedMicrophoneOrOutputCancelsTheAudition)
{
    // Sets one safety flag at a time, which shows that either of them is enough to cancel.
    for (SafetyState safety : {SafetyState{true, false}, SafetyState{false, true}}) {
        auto graph = build(chainConfig({effect(602, EffectType::SoftClip)}));
        ASSERT_TRUE(graph);
        const std::vector<float> x = ramp(240);
        graph->auditionEffect(602, AuditionMode::Dry);
        ASSERT_TRUE(process(*graph, x.data(), 240));
        EXPECT_NE(graph->auditionOutput(), nullptr);
        ASSERT_TRUE(process(*graph, x.data(), 240, safety));
        EXPECT_EQ(graph->auditionOutput(), nullptr);
        // The flags are clear again in this third block, yet the audition must stay off until
        // someone selects it anew.
        ASSERT_TRUE(process(*graph, x.data(), 240));
        EXPECT_EQ(graph->auditionOutput(), nullptr) << "the selection is gone, not paused";
    }
}

// Selections, descriptions and every query between blocks, on a graph whose mix runs the LSP limiter and
// ducker and a loudness meter.
TEST(EffectInspection, SelectionsAndQueriesAreRealtimeSafe)
{
    Mix mix;
    mix.openSourceDynamics = true;
    mix.truePeak = true;
    mix.duckSettings.enabled = true;
    // The voice channel triggers the ducking, and the loop below inspects it on the music channel.
    mix.duckSettings.triggerChannelId = kVoiceChannel;
    Config config = mixConfig(mix);
    Effect clip = effect(602, EffectType::SoftClip);
    clip.sourceEffect = 7002;
    // The chain has a plain stage, one that also answers to an instance key and one with a long
    // designed kernel, so the keys below reach different kinds of stage.
    config.channels[0].effects = {effect(601, EffectType::Stereo), clip, linearPhaseEq(603)};
    auto graph = build(config);
    ASSERT_TRUE(graph);
    const std::vector<float> x = ramp(240, 0.002f);
    SourceBlock blocks[2] = {{kVoiceSource, x.data(), false}, {kMusicSource, x.data(), false}};
    std::uint64_t checksum = 0;
    {
        // The guard starts after the graph and all buffers exist, because building them allocates.
        // Anything added inside this scope must not allocate, free, lock or wait.
        parv::testing::RealtimeGuard guard;
        for (int b = 0; b < 300; ++b) {
            const std::uint64_t keys[] = {601, 7002, 603, 0};
            // The inspected key changes every 50 blocks and the auditioned one every 30, so the
            // two drift apart: at block 30 the audition is on 7002 while the inspection is still
            // on 601. The audition mode steps through six values.
            graph->inspectEffect(keys[b / 50 % 4]);
            graph->auditionEffect(keys[b / 30 % 4], AuditionMode(b / 30 % 6));
            graph->inspectDuck(b % 3 ? kMix : 0, kMusicChannel);
            // Every seventh block is empty and every eleventh sets a safety flag, so both paths
            // run under the guard, at blocks 0 and 77 even together.
            if (!graph->process(blocks, 2, b % 7 ? 240 : 0, {b % 11 == 0, false}, nullptr))
                ++checksum;
            // The results go into the checksum so that each query is really made and used; its
            // exact value has no meaning.
            checksum += graph->mixOutput(kMix) != nullptr;
            checksum += graph->monitorInput(kMix) != nullptr;
            checksum += graph->sinkOutput(kSink) != nullptr;
            checksum += graph->auditionOutput() != nullptr;
            checksum += graph->describeEffect(603).kernelTaps;
            checksum += graph->inspectedEffect().historyCount + graph->inspectedDuck().sampleCount;
            checksum += graph->mixMeters()[0].limiterLatencyFrames + graph->auditionLatencyFrames();
            checksum += std::uint64_t(graph->monitorInputLatencyFrames(kMix));
        }
        EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.frees() << " frees, "
                                   << guard.locks() << " locks, " << guard.waits() << " waits";
    }
    EXPECT_GT(checksum, 0u);
}

} // namespace
} // namespace parv::session
