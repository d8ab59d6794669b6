/*
 * Checks what a session graph forgets when the microphone is muted or a source is removed, and
 * which mixes may play out what they still hold. The mute and removal tests plant audible values
 * straight into SessionGraph::Impl, make one call without processing a block, and read the same
 * buffers, lines, meters and flags back. The last test instead runs real blocks, to hear whether
 * an impulse survives a mute. Where a RealtimeGuard watches a call, the graph was built before it.
 */
#include "graph/SessionGraphImpl.h"
#include "graph/tests/GraphBuilders.h"

#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>
#include <parv/testing/ScriptedProcessor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace parv::session;
using parv::testing::ProcessorScript;
using Impl = SessionGraph::Impl;

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kFrames = 256;

// Source 1 is the microphone in channel 10, which runs a scripted module; sources 2 and 3 are music in
// channels 11 and 12, and channel 12 runs a module keyed by channel 11. Sends: 30: 10→20, 31: 11→20, 32: 11→21, 33: 12→20. Mixes 20 and 21 have no stages,
// no ducker and the built-in limiter, so mix 20 (dependent through send 30) may drain: sends 31 and 33
// keep feeding it audible music.
struct Studio {
    std::shared_ptr<ProcessorScript> micModule = std::make_shared<ProcessorScript>();
    std::shared_ptr<ProcessorScript> keyedModule = std::make_shared<ProcessorScript>();
    Config config;

    Studio()
    {
        // The order of adding matters: tests reach nodes by index, so sends[1] is send 31,
        // sends[3] is send 33 and mixes[0] is mix 20. A node inserted in between would shift what
        // the tables expect.
        parv::testing::ConfigBuilder b;
        b.source(1, true).source(2).source(3);
        micModule->latencyFrames = 16;
        Effect module = parv::testing::effectOf(40, EffectType::NativeModule);
        module.native = parv::testing::scriptedModule(micModule, {kRate, 2, kFrames});
        module.latencyFrames = 16;
        b.channel(10, {1}).effects = {module};
        b.channel(11, {2});
        Effect keyed = parv::testing::effectOf(41, EffectType::NativeModule);
        // This key makes the module in channel 12 depend on source 2 as well, which is why
        // removing that source must reset it too.
        keyed.sidechainChannel = 11;
        keyed.native = parv::testing::scriptedModule(keyedModule, {kRate, 2, kFrames});
        b.channel(12, {3}).effects = {keyed};
        b.send(30, 10, 20);
        b.send(31, 11, 20);
        b.send(32, 11, 21);
        b.send(33, 12, 20);
        b.mix(20);
        b.mix(21);
        config = b.config;
    }

    std::unique_ptr<SessionGraph> prepare() const { return parv::testing::prepared(config, kRate, kFrames); }
};

// An empty vector is silent too, so an expected false also proves that the buffer has samples.
bool silent(const std::vector<float> &v)
{
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

void fill(std::vector<float> &v)
{
    std::fill(v.begin(), v.end(), 0.5f);
}

// Leaves something audible in every buffer, line and meter that privacy may clear.
void leaveHistory(Impl &g)
{
    for (auto *meters : {&g.channelMeters, &g.sendMeters, &g.mixMeters})
        for (NodeMeter &meter : *meters)
            meter.outputPeak = {0.5f, 0.5f};
    for (auto &channel : g.channels) {
        fill(channel.buffer);
        fill(channel.sidechainTap);
    }
    for (auto &send : g.sends) {
        fill(send.buffer);
        fill(send.delayLine);
        send.delayWrite = 7;
    }
    for (auto &mix : g.mixes) {
        fill(mix.buffer);
        fill(mix.monitorInput);
    }
}

struct Call {
    bool muted;
    bool soft;
};

struct Transition {
    const char *name;
    std::vector<Call> before;
    Call call;
    bool clearsDependent; // the microphone channel and its send
    // Mix 20, whose output and monitor input are emptied by a hard mute but not by a soft one,
    // which leaves the music to push the remnant out.
    bool clearsDrainableMix;
    bool appliedAfter, softAfter;
    bool mixRequiresReset;
};

void PrintTo(const Transition &t, std::ostream *os) { *os << t.name; }

const Call kHard{true, false}, kSoft{true, true}, kUnmute{false, false}, kUnmuteSoft{false, true};

// Clearing happens when the microphone becomes muted, or when a hard mute follows a soft one,
// which had left the mix alone. Repeating a mute, or softening a hard one, clears nothing. The
// last two flags follow the call alone: softAfter equals its soft, and mixRequiresReset is the
// opposite, even for an unmute.
const Transition kTransitions[] = {
    {"HardMute", {}, kHard, true, true, true, false, true},
    {"SoftMute", {}, kSoft, true, false, true, true, false},
    {"HardAfterSoft", {kSoft}, kHard, true, true, true, false, true},
    {"SoftAfterSoft", {kSoft}, kSoft, false, false, true, true, false},
    {"HardAfterHard", {kHard}, kHard, false, false, true, false, true},
    {"SoftAfterHard", {kHard}, kSoft, false, false, true, true, false},
    {"Unmute", {kHard}, kUnmute, false, false, false, false, true},
    {"UnmuteSoft", {kHard}, kUnmuteSoft, false, false, false, true, false},
    {"HardAfterUnmute", {kHard, kUnmute}, kHard, true, true, true, false, true},
};

class PrivacyTransitions : public ::testing::TestWithParam<Transition> {};

TEST_P(PrivacyTransitions, ClearWhatTheMuteCallsFor)
{
    const Transition &t = GetParam();
    Studio studio;
    auto graph = studio.prepare();
    ASSERT_TRUE(graph);
    Impl &g = graph->impl();
    auto apply = [&](Call c) {
        c.soft ? graph->setMicrophoneMutedSoft(c.muted) : graph->setMicrophoneMuted(c.muted);
    };
    for (Call c : t.before)
        apply(c);
    // Planted after the earlier calls, so that silence found below can come from the tested call
    // alone.
    leaveHistory(g);
    g.auditionEffectId = 40;
    g.auditionMode = AuditionMode::WetMatched;
    g.inspection.effectId = 40;
    g.duckInspection.valid = true;
    const std::uint64_t resetsBefore = studio.micModule->resets;

    bool requiresReset = false;
    {
        parv::testing::RealtimeGuard guard;
        apply(t.call);
        requiresReset = graph->mixRequiresPrivacyReset(20);
        EXPECT_TRUE(guard.clean());
    }

    EXPECT_EQ(silent(g.channels[0].buffer), t.clearsDependent);
    EXPECT_EQ(silent(g.sends[0].delayLine), t.clearsDependent);
    EXPECT_EQ(studio.micModule->resets > resetsBefore, t.clearsDependent);
    EXPECT_EQ(g.inspection.effectId == 0, t.clearsDependent);
    EXPECT_EQ(!g.duckInspection.valid, t.clearsDependent);
    if (t.clearsDependent) {
        // A cleared line starts over as if targetDelay frames of silence had already gone through
        // it: write position 0, delay at its target, and a silent count equal to it.
        EXPECT_EQ(g.sends[0].delayWrite, 0u);
        EXPECT_EQ(g.sends[0].currentDelay, g.sends[0].targetDelay);
        EXPECT_EQ(g.sends[0].silentFrames, std::uint64_t(g.sends[0].targetDelay));
    }
    EXPECT_EQ(silent(g.mixes[0].buffer) && silent(g.mixes[0].monitorInput), t.clearsDrainableMix);
    // Nothing that carries no microphone is touched.
    EXPECT_FALSE(silent(g.channels[1].buffer));
    // Send 31 feeds the same mix as the microphone, yet its line holds music alone and must
    // survive even a hard mute.
    EXPECT_FALSE(silent(g.sends[1].delayLine));
    EXPECT_FALSE(silent(g.mixes[1].buffer));

    EXPECT_EQ(g.privacyApplied, t.appliedAfter);
    EXPECT_EQ(g.privacySoft, t.softAfter);
    EXPECT_EQ(requiresReset, t.mixRequiresReset);
    EXPECT_EQ(g.auditionEffectId == 0, t.call.muted); // every mute call ends an audition
    // Sensitivity follows the routing, not the mute state: send 30 makes mix 20 dependent after an
    // unmute too, while mix 21 hears channel 11 alone.
    EXPECT_TRUE(graph->mixPrivacySensitive(20));
    EXPECT_FALSE(graph->mixPrivacySensitive(21));
}

// Row names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Calls, PrivacyTransitions, ::testing::ValuesIn(kTransitions),
    [](const ::testing::TestParamInfo<Transition> &info) { return std::string(info.param.name); });


// A null change leaves Studio as built; frames is expected to be 0 wherever drains is false.
struct DrainCase {
    const char *name;
    std::function<void(Config &)> change;
    std::uint64_t mix;
    bool drains;
    std::uint64_t frames;
};

void PrintTo(const DrainCase &c, std::ostream *os) { *os << c.name; }

// A mix may drain while it is unmuted, has no stage and no ducker, and at least one send without
// microphone brings it something audible. One such send is enough: with send 31 at gain 0, send 33
// still carries channel 12. Muting both, silencing both channels, taking their sources away or
// turning those into microphones ends it. For the lookahead row, 5 ms at 48000 Hz is 240 frames,
// and 64 are expected on top.
const DrainCase kDrains[] = {
    {"FedByMusic", nullptr, 20, true, 0},
    {"OnlyMusicMix", nullptr, 21, true, 0},
    {"TruePeakLookahead5ms", [](Config &c) { c.mixes[0].truePeak = true; c.mixes[0].lookaheadMs = 5.0f; }, 20, true,
        240 + 64},
    {"UnknownMix", nullptr, 99, false, 0},
    {"MutedMix", [](Config &c) { c.mixes[0].muted = true; c.mixes[0].truePeak = true; }, 20, false, 0},
    {"MixWithAStage", [](Config &c) { c.mixes[0].effects.resize(1); c.mixes[0].effects[0].id = 50;
        c.mixes[0].effects[0].type = EffectType::Gain; }, 20, false, 0},
    {"DuckedMix", [](Config &c) { c.mixes[0].duckSettings.enabled = true; c.mixes[0].duckSettings.triggerChannelId = 12; },
        20, false, 0},
    {"MusicSendsMuted", [](Config &c) { c.sends[1].muted = true; c.sends[3].muted = true; }, 20, false, 0},
    {"OneMusicSendSilent", [](Config &c) { c.sends[1].linearGain = 0.0f; }, 20, true, 0},
    {"MusicChannelsSilent", [](Config &c) { c.channels[1].linearGain = 0.0f; c.channels[2].muted = true; }, 20, false, 0},
    {"MusicChannelsWithoutSources", [](Config &c) { c.channels[1].sourceIds.clear(); c.channels[2].sourceIds.clear(); },
        20, false, 0},
    {"MusicTurnedMicrophone", [](Config &c) { c.sources[1].microphone = c.sources[2].microphone = true; }, 20, false, 0},
};

class FiniteDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(FiniteDrain, AnswersWhetherAndHowLongAMixMayDrain)
{
    Studio studio;
    if (GetParam().change)
        GetParam().change(studio.config);
    auto graph = studio.prepare();
    ASSERT_TRUE(graph);
    parv::testing::RealtimeGuard guard;
    EXPECT_EQ(graph->mixCanDrainFiniteHistory(GetParam().mix), GetParam().drains);
    EXPECT_EQ(graph->mixFiniteHistoryFrames(GetParam().mix), GetParam().frames);
    EXPECT_FALSE(graph->mixRetainedFiniteHistory(GetParam().mix));
    EXPECT_TRUE(guard.clean());
}

INSTANTIATE_TEST_SUITE_P(Mixes, FiniteDrain, ::testing::ValuesIn(kDrains),
    [](const ::testing::TestParamInfo<DrainCase> &info) { return std::string(info.param.name); });

TEST(FiniteDrain, AnLspLimiterDrainsOverItsLatencyAndTheTruePeakFilter)
{
    for (bool truePeak : {false, true}) {
        Studio studio;
        studio.config.mixes[0].openSourceDynamics = true;
        studio.config.mixes[0].truePeak = truePeak;
        auto graph = studio.prepare();
        ASSERT_TRUE(graph);
        const Impl::MixState &mix = graph->impl().mixes[0];
        ASSERT_TRUE(mix.limiter);
        // The sum below has no term for a tail, so it holds only while the tail is 0.
        ASSERT_EQ(mix.lspTail, 0);
        EXPECT_TRUE(graph->mixCanDrainFiniteHistory(20));
        EXPECT_EQ(graph->mixFiniteHistoryFrames(20), std::uint64_t(mix.lspLatency) + (truePeak ? 62 : 0));
    }
}

TEST(FiniteDrain, AllowListsKeepTheirCapacityAndDropZeroIds)
{
    Studio studio;
    auto graph = studio.prepare();
    ASSERT_TRUE(graph);
    Impl &g = graph->impl();
    // Seven ids for five places: the first five stay in order, and 6 and 7 are dropped.
    graph->allowFiniteMixDrain({1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(g.finiteDrainMixCount, 5u);
    EXPECT_EQ(g.finiteDrainMixIds[4], 5u);
    // A new call replaces the old list, and the 0 takes up no place, so 7 lands in the first one.
    graph->allowFiniteMixDrain({0, 7});
    EXPECT_EQ(g.finiteDrainMixCount, 1u);
    EXPECT_EQ(g.finiteDrainMixIds[0], 7u);

    // Values 0 to 69: without the 0, 69 ids remain, and the 64 places take 1 to 64.
    std::vector<std::uint64_t> sources(70);
    for (std::size_t i = 0; i < sources.size(); ++i)
        sources[i] = i; // the first is 0 and dropped
    graph->allowNaturalSourceRetirement(sources);
    EXPECT_EQ(g.naturalRetirementSourceCount, 64u);
    EXPECT_EQ(g.naturalRetirementSourceIds[0], 1u);
    EXPECT_EQ(g.naturalRetirementSourceIds[63], 64u);
}

struct Removal {
    const char *name;
    std::uint64_t source;
    bool allowDrain;
    // One character for each node in index order, '1' for cleared: "0110" means sends 31 and 32.
    const char *channels, *sends, *mixes; // which were cleared
    bool keyedModuleReset;
};

void PrintTo(const Removal &r, std::ostream *os) { *os << r.name; }

// Source 2 sits in channel 11, so its rows clear that channel and its sends 31 and 32. With
// draining allowed mix 20 is kept, since send 33 still plays into it; without, both mixes are
// cleared. Removing the microphone clears mix 20 even though music flows there and draining is
// allowed.
const Removal kRemovals[] = {
    // Mix 20 keeps audible music from channel 12, which pushes the remnant out; mix 21 has no other feed.
    {"DrainsWhereOtherMusicFlows", 2, true, "010", "0110", "01", true},
    {"WithoutDrainResetsEveryMix", 2, false, "010", "0110", "11", true},
    {"OtherChannelDrainsMix", 3, true, "001", "0001", "00", true}, // the module sits in that channel
    {"MicrophoneNeverDrains", 1, true, "100", "1000", "10", false},
    {"UnknownSourceClearsNothing", 9, true, "000", "0000", "00", false},
};

class SourceRemoval : public ::testing::TestWithParam<Removal> {};

TEST_P(SourceRemoval, ClearsWhatTheSourceLeftBehind)
{
    const Removal &r = GetParam();
    Studio studio;
    auto graph = studio.prepare();
    ASSERT_TRUE(graph);
    Impl &g = graph->impl();
    leaveHistory(g);
    g.inspection.effectId = 40;
    g.duckInspection.valid = true;
    g.auditionEffectId = 40;
    const std::uint64_t keyedResets = studio.keyedModule->resets;
    {
        parv::testing::RealtimeGuard guard;
        graph->resetSource(r.source, r.allowDrain);
        EXPECT_TRUE(guard.clean());
    }

    auto cleared = [](const auto &nodes, const auto &meters, auto &&line) {
        std::string s;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            // Audio and meter must both be cleared for a '1', so a node with a leftover peak reads
            // as '0' and breaks the match.
            const bool quiet = silent(line(nodes[i])) && meters[i].outputPeak[0] == 0.0f;
            s += quiet ? '1' : '0';
        }
        return s;
    };
    EXPECT_EQ(cleared(g.channels, g.channelMeters, [](auto &n) -> auto & { return n.buffer; }), r.channels);
    EXPECT_EQ(cleared(g.sends, g.sendMeters, [](auto &n) -> auto & { return n.delayLine; }), r.sends);
    EXPECT_EQ(cleared(g.mixes, g.mixMeters, [](auto &n) -> auto & { return n.buffer; }), r.mixes);
    EXPECT_EQ(studio.keyedModule->resets > keyedResets, r.keyedModuleReset);
    EXPECT_EQ(g.inspection.effectId, 0u); // the inspection may have shown the source
    // Removal reaches less far than a mute that clears: the duck inspection and the audition live
    // on, and not even the microphone's removal counts as a privacy mute.
    EXPECT_TRUE(g.duckInspection.valid);
    EXPECT_EQ(g.auditionEffectId, 40u);
    EXPECT_FALSE(g.privacyApplied);
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceRemoval, ::testing::ValuesIn(kRemovals),
    [](const ::testing::TestParamInfo<Removal> &info) { return std::string(info.param.name); });


// Blocks run: a microphone impulse waits in its send's delay line (the music channel's module is 960 frames
// late) when the microphone is muted; it must never reach the mix, not even after the unmute.
struct ImpulseCase {
    const char *name;
    int mute; // 0 none, 1 hard, 2 soft, 3 through the block's safety bit
    bool impulseHeard;
};

void PrintTo(const ImpulseCase &c, std::ostream *os) { *os << c.name; }

const ImpulseCase kImpulses[] = {
    {"NoMute", 0, true},
    {"HardMute", 1, false},
    {"SoftMute", 2, false},
    {"SafetyBit", 3, false},
};

class PrivacyImpulse : public ::testing::TestWithParam<ImpulseCase> {};

TEST_P(PrivacyImpulse, AMuteEmptiesTheSendLineHoldingIt)
{
    constexpr std::size_t kBlock = 240;
    auto late = std::make_shared<ProcessorScript>();
    late->latencyFrames = 960;
    late->gain = 0.0f; // the music channel carries nothing audible: whatever reaches the mix is the impulse
    parv::testing::ConfigBuilder b;
    b.source(1, true).source(2);
    b.channel(10, {1});
    Effect module = parv::testing::effectOf(40, EffectType::NativeModule);
    module.latencyFrames = 960;
    module.native = parv::testing::scriptedModule(late, {kRate, 2, kBlock});
    b.channel(11, {2}).effects = {module};
    b.send(30, 10, 20);
    b.send(31, 11, 20);
    b.mix(20);
    Config config = b.config;
    config.meterLoudness = false;

    auto graph = parv::testing::prepared(config, kRate, kBlock);
    ASSERT_TRUE(graph);
    // The microphone's send waits for the late music channel, so 960 / 240 = 4 blocks pass before
    // the impulse, sent in frame 0, is due. Without this delay it would reach the mix before the
    // mute and prove nothing.
    ASSERT_EQ(graph->impl().sends[0].targetDelay, 960);

    std::vector<float> mic(2 * kBlock, 0.0f), music(2 * kBlock, 0.25f);
    mic[0] = mic[1] = 1.0f;
    SourceBlock blocks[] = {{1, mic.data(), true}, {2, music.data(), false}};
    ASSERT_TRUE(graph->process(blocks, 2, kBlock, {}, nullptr));
    // The blocks array still points at this vector, so the following calls carry a silent
    // microphone and the impulse is sent once.
    std::fill(mic.begin(), mic.end(), 0.0f);

    const int mute = GetParam().mute;
    if (mute == 1 || mute == 2) {
        parv::testing::RealtimeGuard guard;
        mute == 1 ? graph->setMicrophoneMuted(true) : graph->setMicrophoneMutedSoft(true);
        EXPECT_TRUE(guard.clean());
    }
    // A muted microphone's sends stand still; after the unmute they run again, and whatever their lines
    // kept would sound now.
    SafetyState safety;
    safety.microphoneMuted = mute != 0;
    ASSERT_TRUE(graph->process(blocks, 2, kBlock, safety, nullptr));
    float heard = std::abs(graph->mixOutput(20)[0]);
    // Eight blocks leave room for the impulse, which is due in the third of them when nothing was
    // muted, and one block later if its line stood still during the muted one.
    for (int b = 0; b < 8; ++b) {
        ASSERT_TRUE(graph->process(blocks, 2, kBlock, {}, nullptr));
        const float *out = graph->mixOutput(20);
        for (std::size_t i = 0; i < 2 * kBlock; ++i)
            heard = std::max(heard, std::abs(out[i]));
    }
    EXPECT_EQ(heard > 0.5f, GetParam().impulseHeard) << heard;
    // After a mute no trace is allowed, so a remnant below the 0.5 threshold fails as well.
    if (!GetParam().impulseHeard)
        EXPECT_EQ(heard, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Mutes, PrivacyImpulse, ::testing::ValuesIn(kImpulses),
    [](const ::testing::TestParamInfo<ImpulseCase> &info) { return std::string(info.param.name); });

} // namespace
