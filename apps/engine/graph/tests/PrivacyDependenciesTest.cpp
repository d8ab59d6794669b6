/*
 * Checks which channels, sends and mixes are marked as carrying a private source, which is a
 * microphone or a source flagged by its index. The table rows edit three parallel routes, call
 * privacyDependencies once and compare the marks as strings of 0 and 1. Marks follow the sound
 * from channel to send to mix, and also pass through sidechain keys and an enabled duck trigger. A
 * configuration over the size limits gets all its marks set.
 */
#include "graph/PrivacyDependencies.h"

#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using namespace parv::session;

namespace {

// Sources 1 (microphone) and 2; channels 10 (source 1), 11 (source 2), 12 (source 2); sends 30: 10→20,
// 31: 11→21, 32: 12→22; mixes 20, 21, 22.
Config studio()
{
    Config c;
    c.sources = {{1, true}, {2, false}};
    for (std::uint64_t i = 0; i < 3; ++i) {
        Channel channel;
        channel.nodeId = 10 + i;
        // Only the first route starts at the microphone, so an unedited studio gives 100 for each
        // kind of node.
        channel.sourceIds = {i == 0 ? 1u : 2u};
        c.channels.push_back(channel);
        Send send;
        send.nodeId = 30 + i;
        send.channelId = 10 + i;
        send.mixId = 20 + i;
        c.sends.push_back(send);
        Mix mix;
        mix.nodeId = 20 + i;
        c.mixes.push_back(mix);
    }
    return c;
}

Effect keyedBy(std::uint64_t channelId)
{
    Effect e;
    // The offset keeps effect ids apart from the node ids: a key on channel 10 gives effect 910.
    e.id = 900 + channelId;
    e.type = EffectType::Resonance;
    e.sidechainChannel = channelId;
    return e;
}

template <std::size_t N>
std::string flags(const std::array<bool, N> &a, std::size_t count)
{
    // One character per node in list order, so {true, false, false} with a count of 3 reads 100.
    // The count must not exceed N.
    std::string s;
    for (std::size_t i = 0; i < count; ++i)
        s += a[i] ? '1' : '0';
    return s;
}

struct Case {
    const char *name;
    std::function<void(Config &)> change;
    bool privateSecondSource;
    // Expected marks by position in the lists, not by node id.
    const char *channels, *sends, *mixes;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"MicrophoneChannelItsSendAndMix", nullptr, false, "100", "100", "100"},
    {"NoMicrophone", [](Config &c) { c.sources[0].microphone = false; }, false, "000", "000", "000"},
    {"PrivateSourceByIndex", nullptr, true, "111", "111", "111"},
    {"ChannelKeyedByMicrophone", [](Config &c) { c.channels[1].effects = {keyedBy(10)}; }, false, "110", "110", "110"},
    // 12 keyed by 11, 11 keyed by 10: listed before what keys them, marked within the pass bound.
    {"SidechainChainListedBackwards",
        [](Config &c) {
            std::swap(c.channels[0], c.channels[2]);
            c.channels[1].effects = {keyedBy(10)};
            // After the swap index 0 is channel 12 and channel 10 stands last. A single pass from
            // the front would find 12 and 11 still unkeyed by anything marked and end at 001;
            // further passes carry the mark to 11 and then to 12.
            c.channels[0].effects = {keyedBy(11)};
        },
        false, "111", "111", "111"},
    {"UnknownSidechainIgnored", [](Config &c) { c.channels[1].effects = {keyedBy(77)}; }, false, "100", "100", "100"},
    {"SendKeyedByMicrophone", [](Config &c) { c.sends[1].effects = {keyedBy(10)}; }, false, "100", "110", "110"},
    {"MixKeyedByMicrophone", [](Config &c) { c.mixes[2].effects = {keyedBy(10)}; }, false, "100", "100", "101"},
    {"DuckOffTriggerOnMicrophone", [](Config &c) { c.mixes[1].duckSettings.triggerChannelId = 10; }, false, "100",
        "100", "100"},
    {"DuckOnTriggerOnMicrophone",
        [](Config &c) {
            // The trigger counts only while ducking is on; the row before sets the same trigger
            // without this line and mix 21 stays unmarked.
            c.mixes[1].duckSettings.enabled = true;
            c.mixes[1].duckSettings.triggerChannelId = 10;
        },
        false, "100", "100", "110"},
    {"SecondSendOfMicrophoneChannel",
        [](Config &c) {
            // A copy of the microphone channel's send, led to mix 22. It becomes the fourth send,
            // hence 1001, and marks the third mix as well.
            Send extra = c.sends[0];
            extra.nodeId = 33;
            extra.mixId = 22;
            c.sends.push_back(extra);
        },
        false, "100", "1001", "101"},
};

class PrivacyDependenciesTable : public ::testing::TestWithParam<Case> {};

TEST_P(PrivacyDependenciesTable, MarksWhatCarriesTheMicrophone)
{
    Config config = studio();
    if (GetParam().change)
        GetParam().change(config);
    std::array<bool, 64> privateSources{};
    // Indexed by position in the source list: entry 1 is the source with id 2.
    privateSources[1] = GetParam().privateSecondSource;

    parv::testing::RealtimeGuard guard;
    // A null pointer means no further private sources, leaving the microphone flags to decide.
    const PrivacyDependencies d = privacyDependencies(config, GetParam().privateSecondSource ? &privateSources : nullptr);
    EXPECT_TRUE(guard.clean());

    EXPECT_EQ(flags(d.channels, config.channels.size()), GetParam().channels);
    EXPECT_EQ(flags(d.sends, config.sends.size()), GetParam().sends);
    EXPECT_EQ(flags(d.mixes, config.mixes.size()), GetParam().mixes);
    // Array entries beyond the configured channels must stay unmarked; the search starts at the
    // first unused one.
    EXPECT_EQ(flags(d.channels, 32).find('1', config.channels.size()), std::string::npos); // past the counts
}

INSTANTIATE_TEST_SUITE_P(Routes, PrivacyDependenciesTable, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(PrivacyDependencies, AConfigurationOverTheLimitsMarksAllNodes)
{
    // Each edit goes one past a single limit: 64 sources, 32 channels, 160 sends or 5 mixes.
    const std::function<void(Config &)> overflows[] = {
        [](Config &c) { c.sources.resize(65); },
        [](Config &c) { c.channels.resize(33); },
        [](Config &c) { c.sends.resize(161); },
        [](Config &c) { c.mixes.resize(6); },
    };
    for (const auto &overflow : overflows) {
        Config config = studio();
        // With no microphone left, the marks can come only from the exceeded limit.
        config.sources[0].microphone = false;
        overflow(config);
        const PrivacyDependencies d = privacyDependencies(config, nullptr);
        // 32 + 160 + 5 = 197 marks, including entries that stand for no configured node.
        EXPECT_EQ(flags(d.channels, 32) + flags(d.sends, 160) + flags(d.mixes, 5), std::string(197, '1'));
    }
}

} // namespace
