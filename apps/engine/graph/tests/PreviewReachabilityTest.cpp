/*
 * Checks, as one table, whether a source is heard at the point a preview listens to. Each row
 * starts from the same small routing, may edit it, and asks copiedSourceReachesPreview once.
 * Effect 0 makes the named mix the point; another effect id makes the place holding that effect
 * the point, and an unknown id answers no instead of falling back to the mix. Mutes and zero gains
 * before the point close the path; at an effect, the mute of the node holding it still counts but
 * that node's own gain does not.
 */
#include "graph/PreviewReachability.h"

#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>

using parv::engine::copiedSourceReachesPreview;
using namespace parv::session;

namespace {

// Source 1 in channel 10 (effect 40), which sends to mixes 20 (send 30, effect 41) and 21 (send 31), not
// to 22; mix 20 holds effect 42; source 2 sits in no channel.
Config routing()
{
    Config c;
    c.sources = {{1, false}, {2, false}};
    Channel channel;
    channel.nodeId = 10;
    channel.sourceIds = {1};
    channel.effects.resize(1);
    channel.effects[0].id = 40;
    c.channels = {channel};
    Send to20;
    to20.nodeId = 30;
    to20.channelId = 10;
    to20.mixId = 20;
    to20.effects.resize(1);
    to20.effects[0].id = 41;
    // The copy keeps channel 10 as its origin. Its effects are cleared below so that id 41 is held
    // in one place only.
    Send to21 = to20;
    to21.nodeId = 31;
    to21.mixId = 21;
    to21.effects.clear();
    c.sends = {to20, to21};
    // The rows edit by index, not id: mixes[0] is 20 and sends[0] is 30, so reordering these lists
    // would change what the rows test.
    c.mixes.resize(3);
    c.mixes[0].nodeId = 20;
    c.mixes[0].effects.resize(1);
    c.mixes[0].effects[0].id = 42;
    c.mixes[1].nodeId = 21;
    c.mixes[2].nodeId = 22;
    return c;
}

struct Case {
    const char *name;
    // Null leaves the routing as built.
    std::function<void(Config &)> change;
    std::uint64_t source, mix, effect;
    bool reaches;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// For example, effect 41 sits in send 30: with the send's gain at zero it still hears source 1,
// but with channel 10's gain at zero nothing arrives, so the answer is no.
const Case kCases[] = {
    {"MixFedBySend", nullptr, 1, 20, 0, true},
    {"SecondMixFedBySend", nullptr, 1, 21, 0, true},
    {"MixWithoutSend", nullptr, 1, 22, 0, false},
    {"UnknownMix", nullptr, 1, 99, 0, false},
    {"SourceInNoChannel", nullptr, 2, 20, 0, false},
    {"SourceZero", nullptr, 0, 20, 0, false},
    {"SourceZeroAtEffect", nullptr, 0, 22, 40, false},
    {"SendMuted", [](Config &c) { c.sends[0].muted = true; }, 1, 20, 0, false},
    {"SendGainZero", [](Config &c) { c.sends[0].linearGain = 0.0f; }, 1, 20, 0, false},
    {"SendGainNaN", [](Config &c) { c.sends[0].linearGain = std::nanf(""); }, 1, 20, 0, false},
    {"ChannelMuted", [](Config &c) { c.channels[0].muted = true; }, 1, 20, 0, false},
    {"ChannelGainZero", [](Config &c) { c.channels[0].linearGain = 0.0f; }, 1, 20, 0, false},
    {"MixMuted", [](Config &c) { c.mixes[0].muted = true; }, 1, 20, 0, false},
    {"MixGainZero", [](Config &c) { c.mixes[0].linearGain = 0.0f; }, 1, 20, 0, false},
    // An effect in a channel is heard wherever the channel is, whatever mix is named, whatever its gain.
    {"ChannelEffectIgnoresMix", nullptr, 1, 22, 40, true},
    {"ChannelEffectOtherSource", nullptr, 2, 20, 40, false},
    {"ChannelEffectGainZero", [](Config &c) { c.channels[0].linearGain = 0.0f; }, 1, 22, 40, true},
    {"ChannelEffectChannelMuted", [](Config &c) { c.channels[0].muted = true; }, 1, 22, 40, false},
    {"SendEffect", nullptr, 1, 22, 41, true},
    {"SendEffectGainZeroStillHeard", [](Config &c) { c.sends[0].linearGain = 0.0f; }, 1, 22, 41, true},
    {"SendEffectSendMuted", [](Config &c) { c.sends[0].muted = true; }, 1, 22, 41, false},
    {"SendEffectMixMuted", [](Config &c) { c.mixes[0].muted = true; }, 1, 22, 41, false},
    {"SendEffectChannelGainZero", [](Config &c) { c.channels[0].linearGain = 0.0f; }, 1, 22, 41, false},
    {"SendEffectUnknownChannel", [](Config &c) { c.sends[0].channelId = 77; }, 1, 22, 41, false},
    // An effect in a mix makes that mix the point; the mix's own gain does not matter there.
    {"MixEffectNamesItsMix", nullptr, 1, 22, 42, true},
    {"MixEffectMixGainZero", [](Config &c) { c.mixes[0].linearGain = 0.0f; }, 1, 22, 42, true},
    {"MixEffectMixMuted", [](Config &c) { c.mixes[0].muted = true; }, 1, 22, 42, false},
    {"MixEffectSendMuted", [](Config &c) { c.sends[0].muted = true; }, 1, 22, 42, false},
    {"UnknownEffect", nullptr, 1, 20, 99, false},
    // The first place holding an id decides, even when a later one would answer otherwise.
    {"ChannelBeforeSend", [](Config &c) { c.sends[0].effects[0].id = 40; c.sends[0].muted = true; }, 1, 20, 40, true},
};

class PreviewReachability : public ::testing::TestWithParam<Case> {};

TEST_P(PreviewReachability, AnswersByRoutingGainsAndMutes)
{
    Config config = routing();
    // Calling an empty std::function throws, hence the test.
    if (GetParam().change)
        GetParam().change(config);
    // Starts after the configuration is built and edited, since that allocates; only the query
    // itself has to be real-time clean.
    parv::testing::RealtimeGuard guard;
    const bool reaches = copiedSourceReachesPreview(config, GetParam().source, GetParam().mix, GetParam().effect);
    EXPECT_TRUE(guard.clean());
    EXPECT_EQ(reaches, GetParam().reaches);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Points, PreviewReachability, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
