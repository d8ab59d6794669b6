// The hand-over between graphs as a whole: what a rebuilt graph takes over from the running one, what it
// leaves fresh, and that it does so without allocating, locking or leaving its context behind.

#include "audio/tests/StepDetector.h"
#include "graph/tests/GraphBuilders.h"

#include "graph/DenoiseTransitionProof.h"
#include "graph/ProvenTransitionContext.h"
#include "graph/SessionGraphImpl.h"

#include "parv_lsp.h"

#include <parv/testing/RealtimeGuard.h>
#include <parv/testing/ScriptedPlugin.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

using namespace parv;
using namespace parv::session;
using namespace parv::testing;

namespace {

using Impl = SessionGraph::Impl;

constexpr std::uint64_t kVoice = 1, kMusic = 2, kSpare = 3;
constexpr std::uint64_t kVoiceChannel = 10, kMusicChannel = 11, kSpareChannel = 12;
constexpr std::uint64_t kMix = 20;
constexpr std::uint64_t kVoiceSend = 30, kMusicSend = 31, kSpareSend = 32;

std::vector<float> sine(std::size_t frames, double hz, float amplitude, std::size_t phase = 0)
{
    std::vector<float> x(2 * frames);
    for (std::size_t f = 0; f < frames; ++f)
        x[2 * f] = x[2 * f + 1] =
            float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(f + phase) / 48000.0));
    return x;
}

// Renders `input` (interleaved stereo, fed to every source) in blocks and appends the mix output.
bool render(SessionGraph &graph, const std::vector<float> &input, std::size_t block, std::vector<float> *output)
{
    const Config &config = graph.config();
    bool accepted = true;
    const std::size_t frames = input.size() / 2;
    for (std::size_t at = 0; at < frames; at += block) {
        const std::size_t n = std::min(block, frames - at);
        std::vector<SourceBlock> blocks;
        for (const Source &source : config.sources)
            blocks.push_back({source.nodeId, input.data() + 2 * at, false});
        accepted = graph.process(blocks.data(), blocks.size(), n, {}, nullptr) && accepted;
        if (output) {
            const float *out = graph.mixOutput(kMix);
            output->insert(output->end(), out, out + 2 * n);
        }
    }
    return accepted;
}

// Voice and music channels, each sent into one mix; a spare channel without sources feeds it too, and a
// spare source waits unused.
ConfigBuilder twoChannels()
{
    ConfigBuilder b;
    b.source(kVoice).source(kMusic).source(kSpare);
    b.channel(kVoiceChannel, {kVoice});
    b.channel(kMusicChannel, {kMusic});
    b.channel(kSpareChannel);
    b.mix(kMix).truePeak = true;
    b.send(kVoiceSend, kVoiceChannel, kMix);
    b.send(kMusicSend, kMusicChannel, kMix);
    b.send(kSpareSend, kSpareChannel, kMix);
    return b;
}

// The music channel and its send under new ids (a preset that renames the channel), fed by `sources`.
constexpr std::uint64_t kRenamedChannel = 13, kRenamedSend = 33;
std::function<void(Config &)> renameMusic(std::vector<std::uint64_t> sources)
{
    return [sources](Config &c) {
        c.channels[1].nodeId = kRenamedChannel;
        c.channels[1].sourceIds = sources;
        c.sends[1].nodeId = kRenamedSend;
        c.sends[1].channelId = kRenamedChannel;
    };
}

void expectContextClear(const Impl &g)
{
    EXPECT_EQ(g.previousGraph, nullptr);
    EXPECT_FALSE(g.ordinaryRoutes);
    EXPECT_EQ(g.vstTransitionEffectId, 0u);
    EXPECT_EQ(g.builtinTransitionEffectId, 0u);
    EXPECT_EQ(g.denoiseTransitionEffectId, 0u);
}

// adoptState under the real-time trap; the graphs are destroyed by the caller, outside it.
void adoptChecked(SessionGraph &next, SessionGraph &previous, const DenoiseTransitionProof &proof = {},
                  std::uint64_t serial = 0)
{
    RealtimeGuard guard;
    next.adoptState(previous, proof, serial);
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.frees() << " frees, "
                               << guard.locks() << " locks, " << guard.waits() << " waits";
}

TEST(ProvenTransitionContext, ProofCountsOnlyForItsGraphAndCapacity)
{
    struct Row {
        const char *name;
        DenoiseTransitionProof proof;
        std::uint64_t previousSerial;
        bool sameCapacity;
        bool exact; // what the exact-transition check answers
        ProvenTransitions expected;
        int asked; // how often the exact check is consulted
    };
    const DenoiseTransitionProof vst{7, 70, 0, 0, false, false};
    const DenoiseTransitionProof denoise{0, 0, 7, 80, false, false};
    const DenoiseTransitionProof builtin{0, 0, 7, 90, true, false};
    const DenoiseTransitionProof fallback{0, 0, 7, 90, true, true};
    const Row rows[] = {
        {"vst proof for this graph", vst, 7, true, true, {70, 0, 0}, 1},
        {"vst edit not exact", vst, 7, true, false, {0, 0, 0}, 1},
        {"vst proof for another graph", vst, 6, true, true, {0, 0, 0}, 0},
        {"vst proof, no previous serial", vst, 0, true, true, {0, 0, 0}, 0},
        {"vst proof, other capacity", vst, 7, false, true, {0, 0, 0}, 0},
        {"denoise proof", denoise, 7, true, true, {0, 0, 80}, 0},
        {"denoise proof for another graph", denoise, 8, true, true, {0, 0, 0}, 0},
        {"denoise proof, other capacity", denoise, 7, false, true, {0, 0, 0}, 0},
        {"built-in proof", builtin, 7, true, true, {0, 90, 0}, 1},
        {"built-in edit not exact", builtin, 7, true, false, {0, 0, 0}, 1},
        {"built-in not exact, denoise fallback", fallback, 7, true, false, {0, 0, 90}, 1},
        {"built-in exact wins over the fallback", fallback, 7, true, true, {0, 90, 0}, 1},
        {"fallback, other capacity", fallback, 7, false, false, {0, 0, 0}, 0},
        {"fallback, zero serial", fallback, 0, true, false, {0, 0, 0}, 0},
        {"zero proof, zero serial", {}, 0, true, true, {0, 0, 0}, 0},
        {"zero proof, a serial", {}, 7, true, true, {0, 0, 0}, 1},
    };
    for (const Row &row : rows) {
        int asked = 0;
        const ProvenTransitions t =
            provenTransitions(row.proof, row.previousSerial, row.sameCapacity, [&](std::uint64_t id, bool b) {
                ++asked;
                EXPECT_EQ(id, b ? row.proof.effectId : row.proof.vstEffectId) << row.name;
                return row.exact;
            });
        EXPECT_EQ(t.vstEffectId, row.expected.vstEffectId) << row.name;
        EXPECT_EQ(t.builtinEffectId, row.expected.builtinEffectId) << row.name;
        EXPECT_EQ(t.denoiseEffectId, row.expected.denoiseEffectId) << row.name;
        // A zero proof with a serial asks only the VST3 check, for effect 0, which refuses it.
        if (row.proof == DenoiseTransitionProof{} && row.previousSerial != 0)
            EXPECT_LE(asked, 1) << row.name;
        else
            EXPECT_EQ(asked, row.asked) << row.name;
    }
}

// What the mix of a rebuilt graph carries, per gating case: a different rate carries nothing, a different
// capacity still carries the nodes, and the one-argument form behaves as a zero proof.
TEST(StateHandOver, GatingDecidesWhatIsCarried)
{
    struct Row {
        const char *name;
        int rate;
        std::size_t frames;
        bool oneArgument;
        bool carried;
    };
    const Row rows[] = {
        {"same rate and capacity", 48000, 256, false, true},
        {"one-argument form", 48000, 256, true, true},
        {"other capacity", 48000, 512, false, true},
        {"other rate", 44100, 256, false, false},
    };
    for (const Row &row : rows) {
        ConfigBuilder b = twoChannels();
        b.config.sources[0].microphone = true;
        auto old = prepared(b.config, 48000, 256);
        auto next = prepared(b.config, row.rate, row.frames);
        ASSERT_TRUE(old && next);
        ASSERT_TRUE(render(*old, sine(4800, 440.0, 0.3f), 256, nullptr));
        old->setMicrophoneMuted(true);
        Impl &o = old->impl();
        Impl &n = next->impl();
        LoudnessMeter *loudness = o.mixes[0].loudness.get();
        const auto *truePeak = o.mixes[0].truePeakState.get();
        o.mixes[0].limiterGain = 0.5f;
        o.channels[1].gain = 0.25f; // the smoothed output gain a node carries

        {
            RealtimeGuard guard;
            if (row.oneArgument)
                next->adoptState(*old);
            else
                next->adoptState(*old, DenoiseTransitionProof{3, 30, 3, 30, false, true}, 3);
            EXPECT_TRUE(guard.clean()) << row.name;
        }
        expectContextClear(n);
        EXPECT_EQ(n.mixes[0].loudness.get() == loudness, row.carried) << row.name;
        EXPECT_EQ(n.mixMeters[0].loudnessValid, row.carried) << row.name;
        EXPECT_EQ(n.mixes[0].truePeakState.get() == truePeak, row.carried && row.rate == 48000) << row.name;
        EXPECT_EQ(n.mixes[0].limiterGain, row.carried ? 0.5f : 1.0f) << row.name;
        EXPECT_EQ(n.privacyApplied, row.carried) << row.name;
        EXPECT_EQ(n.channels[1].gain, row.carried ? 0.25f : 1.0f) << row.name;
        // The old graph holds the new graph's fresh objects in exchange, never nothing.
        EXPECT_NE(o.mixes[0].loudness, nullptr) << row.name;
        EXPECT_NE(o.mixes[0].truePeakState, nullptr) << row.name;
    }
}

// The effect sits on the voice channel of the running graph, which has rendered a while, and on the music
// channel of its replacement.
std::pair<std::unique_ptr<SessionGraph>, std::unique_ptr<SessionGraph>> movedEffect(const Effect &effect)
{
    ConfigBuilder before = twoChannels();
    before.config.channels[0].effects = {effect};
    ConfigBuilder after = twoChannels();
    after.config.channels[1].effects = {effect};
    auto old = prepared(before.config);
    auto next = prepared(after.config);
    if (old && !render(*old, sine(2560, 440.0, 0.3f), 256, nullptr))
        old.reset();
    return {std::move(old), std::move(next)};
}

TEST(StateHandOver, MovedPluginForgetsHistoryOnlyWhenItsOldPlaceSawTheCurrentStream)
{
    struct Row {
        const char *name;
        bool bumpAfterLastBlock; // the worker restarted after the old stage's last block
        std::uint64_t expectedInvalidations;
    };
    const Row rows[] = {
        {"old stage saw the current stream", false, 1},
        {"stream restarted since", true, 0},
    };
    for (const Row &row : rows) {
        auto instance = std::make_shared<ScriptedPlugin>();
        Effect vst = effectOf(50, EffectType::Vst3);
        vst.plugin = instance;
        auto [old, next] = movedEffect(vst);
        ASSERT_TRUE(old && next);
        if (row.bumpAfterLastBlock)
            instance->bumpStreamGeneration();
        const std::uint64_t calls = instance->invalidateCalls();
        adoptChecked(*next, *old);
        EXPECT_FALSE(next->impl().channels[1].stages[0].pluginAdopted) << row.name;
        EXPECT_EQ(instance->invalidateCalls() - calls, row.expectedInvalidations) << row.name;
    }
}

TEST(StateHandOver, MovedNativeModuleIsResetWithItsPendingFaultKept)
{
    for (const bool pending : {false, true}) {
        auto script = std::make_shared<ProcessorScript>();
        Effect native = effectOf(60, EffectType::NativeModule);
        native.native = scriptedModule(script);
        auto [old, next] = movedEffect(native);
        ASSERT_TRUE(old && next);
        old->impl().channels[0].stages[0].nativeFaultPending = pending;
        const std::uint64_t resets = script->resets;
        adoptChecked(*next, *old);
        const Impl::Stage &moved = next->impl().channels[1].stages[0];
        EXPECT_FALSE(moved.nativeAdopted);
        EXPECT_EQ(moved.nativeFaultPending, pending);
        EXPECT_EQ(script->resets - resets, 1u) << "pending " << pending;
        EXPECT_EQ(moved.nativePosition, 0u);
    }
}

TEST(StateHandOver, PrivateSourcesAreTheUnionAndANewlyPrivateOneMustBeMutedAgain)
{
    struct Row {
        const char *name;
        bool privateBefore;
        bool privateAfter;
        bool mutedBefore;
        bool expectedPrivate;
        bool expectedApplied;
    };
    const Row rows[] = {
        {"private in both, muted", true, true, true, true, true},
        {"private only before, muted", true, false, true, true, true},
        {"newly private, muted", false, true, true, true, false},
        {"never private, muted", false, false, true, false, true},
        {"private in both, not muted", true, true, false, true, false},
    };
    for (const Row &row : rows) {
        ConfigBuilder before = twoChannels();
        before.config.sources[1].microphone = row.privateBefore;
        ConfigBuilder after = twoChannels();
        after.config.sources[1].microphone = row.privateAfter;
        auto old = prepared(before.config);
        auto next = prepared(after.config);
        ASSERT_TRUE(old && next);
        if (row.mutedBefore)
            old->setMicrophoneMutedSoft(true);
        adoptChecked(*next, *old);
        const Impl &n = next->impl();
        EXPECT_EQ(n.privateSources[1], row.expectedPrivate) << row.name;
        EXPECT_EQ(n.privacyApplied, row.expectedApplied) << row.name;
        EXPECT_EQ(n.privacySoft, row.mutedBefore) << row.name;
        // The node flags follow the merged sources at once.
        EXPECT_EQ(n.channels[1].privacyDependent, row.expectedPrivate) << row.name;
        EXPECT_EQ(n.sends[1].privacyDependent, row.expectedPrivate) << row.name;
        EXPECT_EQ(n.mixes[0].privacyDependent, row.expectedPrivate) << row.name;
    }
}

// The mix keeps its limiter history only when no audible route into it was lost or changed.
TEST(StateHandOver, MixKeepsHistoryOnlyWhenEveryAudibleRouteSurvives)
{
    struct Row {
        const char *name;
        std::function<void(Config &)> edit;
        std::function<void(SessionGraph &old, SessionGraph &next)> before; // after the old graph rendered
        bool musicPlays;
        bool kept;
        std::function<void(Config &)> base = [](Config &) {}; // both graphs
    };
    auto spareStage = [](Effect effect) { return [effect](Config &c) { c.channels[2].effects = {effect}; }; };
    auto removeSend = [](std::uint64_t id) {
        return [id](Config &c) {
            std::erase_if(c.sends, [id](const Send &s) { return s.nodeId == id; });
        };
    };
    auto nothing = [](SessionGraph &, SessionGraph &) {};
    const Row rows[] = {
        {"unchanged", [](Config &) {}, nothing, true, true},
        {"silent sourceless send removed", removeSend(kSpareSend), nothing, true, true},
        {"audible send removed", removeSend(kMusicSend), nothing, true, false},
        {"audible send removed, mix allowed to drain", removeSend(kMusicSend),
         [](SessionGraph &, SessionGraph &next) { next.allowFiniteMixDrain({kMix}); }, true, true},
        {"quiet send removed, its source retiring", removeSend(kMusicSend),
         [](SessionGraph &, SessionGraph &next) { next.allowNaturalSourceRetirement({kMusic}); }, false, true},
        {"quiet send removed, source not retiring", removeSend(kMusicSend), nothing, false, false},
        {"channel muted", [](Config &c) { c.channels[1].muted = true; }, nothing, true, false},
        {"send moved to another channel",
         [](Config &c) {
             c.sends[1].channelId = kSpareChannel;
             c.sends.pop_back();
         },
         nothing, true, false},
        {"channel's sources changed", [](Config &c) { c.channels[1].sourceIds = {kSpare}; }, nothing, true, false},
        {"channel and its send renamed", renameMusic({kMusic}), nothing, true, true},
        {"channel renamed onto other sources", renameMusic({kSpare}), nothing, true, false},
        {"quiet sourceless send with a stage removed", removeSend(kSpareSend), nothing, true, true,
         spareStage(effectOf(80, EffectType::Gain))},
        {"sourceless send with an endless module tail removed", removeSend(kSpareSend), nothing, true, false,
         spareStage(nativeEffect(80, 0, false, 0, true))},
    };
    for (const Row &row : rows) {
        ConfigBuilder before = twoChannels();
        row.base(before.config);
        Config after = before.config;
        row.edit(after);
        auto old = prepared(before.config);
        auto next = prepared(after);
        ASSERT_TRUE(old && next);
        // The voice stays silent; the music plays, or stops early enough to have left the delay lines.
        std::vector<float> input = sine(4800, 440.0, row.musicPlays ? 0.3f : 0.0f);
        ASSERT_TRUE(render(*old, input, 256, nullptr)) << row.name;
        row.before(*old, *next);
        const auto *truePeak = old->impl().mixes[0].truePeakState.get();
        adoptChecked(*next, *old);
        EXPECT_EQ(next->impl().mixes[0].truePeakState.get() == truePeak, row.kept) << row.name;
    }
}

// Renamed with a gain change and a compressor on it, the music channel plays on through the mix: its gain
// glides, and the tone neither steps nor falls silent.
TEST(StateHandOver, ARenamedChannelPlaysOnThroughItsMix)
{
    ConfigBuilder before = twoChannels();
    Effect compressor = effectOf(70, EffectType::Compressor);
    compressor.voice.thresholdDb = -30.0f;
    before.config.channels[1].effects = {compressor};
    Config after = before.config;
    renameMusic({kMusic})(after);
    after.channels[1].linearGain = 0.7f;
    auto old = prepared(before.config);
    auto next = prepared(after);
    ASSERT_TRUE(old && next);
    constexpr std::size_t kFrames = 48000 / 4;
    std::vector<float> output;
    const std::vector<float> first = sine(kFrames, 997.0, 0.25f);
    ASSERT_TRUE(render(*old, first, 256, &output));
    adoptChecked(*next, *old);
    ASSERT_TRUE(render(*next, sine(kFrames, 997.0, 0.25f, kFrames), 256, &output));
    std::vector<float> left;
    for (std::size_t f = 48000 / 10; f < output.size() / 2; ++f)
        left.push_back(output[2 * f]);
    const hostsound::SineJudgement j = hostsound::judgeSine(left, 997.0);
    EXPECT_TRUE(j.clean()) << hostsound::describe(j);
}

TEST(StateHandOver, MutedChannelStartsFreshAndItsMixKeepsHistoryOnlyIfItWasMutedBefore)
{
    for (const bool mutedBefore : {false, true}) {
        ConfigBuilder before = twoChannels();
        before.config.channels[1].muted = mutedBefore;
        ConfigBuilder after = twoChannels();
        after.config.channels[1].muted = true;
        // An analyzer on both music channels shows whether the channel was adopted.
        before.config.mixes[0].duckSettings.enabled = after.config.mixes[0].duckSettings.enabled = true;
        before.config.mixes[0].duckSettings.onlyVoice = after.config.mixes[0].duckSettings.onlyVoice = true;
        before.config.mixes[0].duckSettings.triggerChannelId = kMusicChannel;
        after.config.mixes[0].duckSettings.triggerChannelId = kMusicChannel;
        auto old = prepared(before.config);
        auto next = prepared(after.config);
        ASSERT_TRUE(old && next);
        ASSERT_TRUE(render(*old, sine(4800, 440.0, 0.3f), 256, nullptr));
        const DenoiseProcessor *analyzer = old->impl().channels[1].speechAnalyzer.get();
        const DuckProcessor *duck = old->impl().mixes[0].duck.get();
        ASSERT_NE(analyzer, nullptr);
        adoptChecked(*next, *old);
        const Impl &n = next->impl();
        EXPECT_NE(n.channels[1].speechAnalyzer.get(), analyzer) << "muted before " << mutedBefore;
        EXPECT_EQ(n.mixes[0].duck.get() == duck, mutedBefore) << "muted before " << mutedBefore;
    }
}

TEST(StateHandOver, SpeechAnalyzerAndDuckerContinueOnAnUnchangedChannel)
{
    ConfigBuilder b = twoChannels();
    b.config.mixes[0].duckSettings.enabled = true;
    b.config.mixes[0].duckSettings.onlyVoice = true;
    b.config.mixes[0].duckSettings.triggerChannelId = kVoiceChannel;
    Config changedDuck = b.config;
    changedDuck.mixes[0].duckSettings.attackMs = 30.0f;
    for (const bool sameDuck : {true, false}) {
        auto old = prepared(b.config);
        auto next = prepared(sameDuck ? b.config : changedDuck);
        ASSERT_TRUE(old && next);
        ASSERT_TRUE(render(*old, sine(4800, 440.0, 0.3f), 256, nullptr));
        const DenoiseProcessor *analyzer = old->impl().channels[0].speechAnalyzer.get();
        const DuckProcessor *duck = old->impl().mixes[0].duck.get();
        adoptChecked(*next, *old);
        EXPECT_EQ(next->impl().channels[0].speechAnalyzer.get(), analyzer);
        EXPECT_EQ(next->impl().mixes[0].duck.get() == duck, sameDuck);
    }
}

// Integrated loudness of a programme rendered through one graph, and through five rebuilds each adopting
// the graph before it, agree.
TEST(StateHandOver, IntegratedLoudnessContinuesAcrossRebuilds)
{
    ConfigBuilder b = twoChannels();
    const std::size_t frames = 48000 * 6;
    std::vector<float> input(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        // A tone whose level steps every second, so the gating sees more than one level.
        const double level = 0.05 + 0.1 * double((f / 48000) % 3);
        input[2 * f] = input[2 * f + 1] = float(level * std::sin(2.0 * std::numbers::pi * 997.0 * double(f) / 48000.0));
    }

    auto reference = prepared(b.config);
    ASSERT_TRUE(reference);
    ASSERT_TRUE(render(*reference, input, 256, nullptr));
    ASSERT_TRUE(reference->mixMeters()[0].loudnessValid);
    const double expected = reference->mixMeters()[0].loudness.integratedLufs;

    std::unique_ptr<SessionGraph> running = prepared(b.config);
    const std::size_t piece = frames / 6;
    for (std::size_t at = 0; at < frames; at += piece) {
        if (at > 0) {
            // Each rebuild changes something elsewhere: a gain stage on the spare channel.
            Config edited = b.config;
            edited.channels[2].effects.push_back(effectOf(70 + at / piece, EffectType::Gain));
            auto next = prepared(edited);
            ASSERT_TRUE(next);
            adoptChecked(*next, *running);
            running = std::move(next);
        }
        const std::vector<float> part(input.begin() + 2 * at, input.begin() + 2 * std::min(frames, at + piece));
        ASSERT_TRUE(render(*running, part, 256, nullptr));
    }
    ASSERT_TRUE(running->mixMeters()[0].loudnessValid);
    EXPECT_NEAR(running->mixMeters()[0].loudness.integratedLufs, expected, 0.1);
}

// A mix limiter unit handed from a graph of small capacity to one of larger capacity accepts its blocks.
TEST(StateHandOver, CarriedLimiterUnitServesALargerCapacity)
{
    ConfigBuilder b = twoChannels();
    b.config.mixes[0].openSourceDynamics = true;
    b.config.mixes[0].protectionEnabled = true;
    auto old = prepared(b.config, 48000, 256);
    auto next = prepared(b.config, 48000, 1024);
    ASSERT_TRUE(old && next);
    std::vector<float> before;
    ASSERT_TRUE(render(*old, sine(4096, 440.0, 0.3f), 256, &before));
    float steady = 0.0f;
    for (std::size_t i = before.size() - 2 * 1024; i < before.size(); ++i)
        steady = std::max(steady, std::fabs(before[i]));
    ASSERT_GT(steady, 0.1f);
    parv_lsp_handle *unit = old->impl().mixes[0].limiter;
    adoptChecked(*next, *old);
    ASSERT_EQ(next->impl().mixes[0].limiter, unit);

    std::vector<float> out;
    EXPECT_TRUE(render(*next, sine(8192, 440.0, 0.3f, 4096), 1024, &out));
    // Not reset on every block, not silent: the tone goes on at its level.
    for (std::size_t block = 0; block < 8; ++block) {
        float peak = 0.0f;
        for (std::size_t i = 2 * 1024 * block; i < 2 * 1024 * (block + 1); ++i)
            peak = std::max(peak, std::fabs(out[i]));
        EXPECT_NEAR(peak, steady, 0.02f * steady) << "block " << block;
    }
}

// Toggling protection through a rebuild keeps the running limiter unit: its bypass glides, the latency and
// the look-ahead stay, and a running tone has no gap.
TEST(StateHandOver, ProtectionToggleCrossfadesInTheCarriedLimiter)
{
    for (const bool protectAfter : {false, true}) {
        ConfigBuilder before = twoChannels();
        before.config.mixes[0].openSourceDynamics = true;
        before.config.mixes[0].protectionEnabled = !protectAfter;
        Config after = before.config;
        after.mixes[0].protectionEnabled = protectAfter;
        auto old = prepared(before.config);
        auto next = prepared(after);
        ASSERT_TRUE(old && next);
        // Loud enough that the limiter audibly works when protection is on; voice and music both carry it.
        const float amplitude = 1.0f;
        std::vector<float> out;
        ASSERT_TRUE(render(*old, sine(9600, 440.0, amplitude), 256, &out));
        const std::int32_t latency = old->mixLatencyFrames(kMix);
        adoptChecked(*next, *old);
        EXPECT_EQ(next->mixLatencyFrames(kMix), latency);
        ASSERT_TRUE(render(*next, sine(48000, 440.0, amplitude, 9600), 256, &out));

        auto peakOf = [&](std::size_t from, std::size_t to) {
            float p = 0.0f;
            for (std::size_t f = from; f < to; ++f)
                p = std::max(p, std::fabs(out[2 * f]));
            return p;
        };
        const std::size_t end = out.size() / 2;
        const float levelBefore = peakOf(4800, 9600);
        const float levelAfter = peakOf(end - 4800, end);
        // The carried unit follows the new protection: limited, or the full tone once its bypass glided.
        if (protectAfter) {
            EXPECT_NEAR(levelBefore, 2.0f * amplitude, 0.05f);
            EXPECT_LT(levelAfter, 1.0f);
        } else {
            EXPECT_LT(levelBefore, 1.0f);
            EXPECT_NEAR(levelAfter, 2.0f * amplitude, 0.05f);
        }
        // No gap: every 10 ms window from well before the switch on holds the tone.
        const float floor = 0.5f * std::min(levelBefore, levelAfter);
        for (std::size_t start = 4800; start + 480 <= end; start += 480)
            ASSERT_GT(peakOf(start, start + 480), floor) << "protect after " << protectAfter << ", gap at " << start;
    }
}

} // namespace
