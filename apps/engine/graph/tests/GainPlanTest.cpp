/*
 * Checks how node gains and mutes travel from a session configuration into a flat plan and from
 * there into a prepared graph. The first table feeds edited configurations to prepareGains and
 * compares the plan with its source; the second edits a valid plan and expects updateGains to take
 * it whole or leave the graph's configuration as it was. The last part plays a constant signal
 * through one channel, send and mix and compares the output with a smoother computed in the test.
 * Entries are matched by position, so the order of nodes matters as much as their ids.
 */
#include "graph/GainPlan.h"
#include "graph/SessionGraphImpl.h"
#include "graph/tests/GraphBuilders.h"

#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>

using namespace parv::session;

namespace {

// Two channels, three sends and two mixes with distinct ids.
Config small()
{
    Config c;
    c.channels.resize(2);
    c.sends.resize(3);
    c.mixes.resize(2);
    // Ids run from 101 to 107 over channels, then sends, then mixes, so no two nodes share one,
    // even across kinds.
    std::uint64_t id = 100;
    for (auto &x : c.channels)
        x.nodeId = ++id;
    for (auto &x : c.sends)
        x.nodeId = ++id;
    for (auto &x : c.mixes)
        x.nodeId = ++id;
    return c;
}

struct Case {
    const char *name;
    // May be empty, which leaves the configuration as small() built it. The test checks before
    // calling, since calling an empty std::function throws.
    std::function<void(Config &)> change;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A gain of exactly 8 passes, while 8.000001f rounds to the next float above 8 and is refused. The
// resize cases fill up with copies of the first element, ids included, so the accepted 32 channels
// also show that prepareGains tolerates repeated ids.
const Case kCases[] = {
    {"Defaults", nullptr, true},
    {"GainEight", [](Config &c) { c.sends[1].linearGain = 8.0f; }, true},
    {"GainAboveEight", [](Config &c) { c.sends[1].linearGain = 8.000001f; }, false},
    {"GainPositiveZero", [](Config &c) { c.mixes[0].linearGain = 0.0f; }, true},
    {"GainNegativeZero", [](Config &c) { c.mixes[0].linearGain = -0.0f; }, true},
    {"GainNegative", [](Config &c) { c.channels[0].linearGain = -0.001f; }, false},
    {"GainNaN", [](Config &c) { c.channels[1].linearGain = std::nanf(""); }, false},
    {"GainInfinite", [](Config &c) { c.mixes[1].linearGain = std::numeric_limits<float>::infinity(); }, false},
    {"GainTiny", [](Config &c) { c.sends[0].linearGain = std::numeric_limits<float>::denorm_min(); }, true},
    {"IdZero", [](Config &c) { c.sends[2].nodeId = 0; }, false},
    {"ThirtyThreeChannels", [](Config &c) { c.channels.resize(33, c.channels[0]); }, false},
    {"ThirtyTwoChannels", [](Config &c) { c.channels.resize(32, c.channels[0]); }, true},
    {"HundredSixtyOneSends", [](Config &c) { c.sends.resize(161, c.sends[0]); }, false},
    {"SixMixes", [](Config &c) { c.mixes.resize(6, c.mixes[0]); }, false},
};

class PrepareGains : public ::testing::TestWithParam<Case> {};

TEST_P(PrepareGains, AcceptsOnlyValidConfigurations)
{
    Config config = small();
    if (GetParam().change)
        GetParam().change(config);
    GainPlan plan;
    EXPECT_EQ(prepareGains(config, plan), GetParam().accepted);
    // What a refused configuration leaves in the plan is not checked, so callers get no promise
    // about it from this test.
    if (!GetParam().accepted)
        return;
    // The counts must hold before the loop below uses the configuration's size to index the plan,
    // hence ASSERT and not EXPECT.
    ASSERT_EQ(plan.channelCount, config.channels.size());
    ASSERT_EQ(plan.sendCount, config.sends.size());
    ASSERT_EQ(plan.mixCount, config.mixes.size());
    for (std::size_t i = 0; i < config.sends.size(); ++i) {
        EXPECT_EQ(plan.sends[i].id, config.sends[i].nodeId);
        EXPECT_EQ(plan.sends[i].gain, config.sends[i].linearGain);
    }
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Plans, PrepareGains, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(PrepareGains, CarriesMutesAndGainsInOrder)
{
    Config config = small();
    config.channels[1].muted = true;
    config.mixes[1].linearGain = 0.25f;
    GainPlan plan;
    ASSERT_TRUE(prepareGains(config, plan));
    EXPECT_TRUE(plan.channels[1].muted);
    EXPECT_FALSE(plan.channels[0].muted);
    EXPECT_EQ(plan.mixes[1].gain, 0.25f);
    EXPECT_EQ(plan.mixes[1].id, config.mixes[1].nodeId);
}


// Channel 10 runs a module of 960 frames of latency; sends 30: 10→20, 31: 11→20, 32: 10→21. Send 31 is
// delayed by 960 frames to meet send 30 in mix 20.
Config routedGraph()
{
    parv::testing::ConfigBuilder b;
    b.source(1).source(2);
    // nativeEffect writes the 960 frames only into the module's script, so the effect's own
    // latency field is set to the same number afterwards.
    Effect module = parv::testing::nativeEffect(40, 960);
    module.latencyFrames = 960;
    b.channel(10, {1}).effects = {module};
    b.channel(11, {2});
    b.send(30, 10, 20);
    b.send(31, 11, 20);
    b.send(32, 10, 21);
    b.mix(20);
    b.mix(21);
    return b.config;
}

struct Update {
    const char *name;
    std::function<void(GainPlan &)> change;
    bool accepted;
};

void PrintTo(const Update &u, std::ostream *os) { *os << u.name; }

// Four of the refused plans also carry a valid new gain of 0.5. An update that wrote entries while
// still checking others would leave that 0.5 behind and fail the comparison with the original.
// MixesSwapped holds only known ids and is refused for their order alone.
const Update kUpdates[] = {
    {"Unchanged", nullptr, true},
    {"GainsAndMutes", [](GainPlan &p) { p.sends[0].gain = 0.25f; p.mixes[1].muted = true; p.channels[1].gain = 8.0f; },
        true},
    {"NegativeZero", [](GainPlan &p) { p.channels[0].gain = -0.0f; }, true},
    {"MuteTheLatentSend", [](GainPlan &p) { p.sends[0].muted = true; }, true},
    {"AboveEight", [](GainPlan &p) { p.sends[0].gain = 0.5f; p.mixes[0].gain = 8.000001f; }, false},
    {"NaN", [](GainPlan &p) { p.sends[0].gain = 0.5f; p.channels[1].gain = std::nanf(""); }, false},
    {"Negative", [](GainPlan &p) { p.mixes[1].gain = -1e-30f; }, false},
    {"SecondSendIdDiffers", [](GainPlan &p) { p.sends[0].gain = 0.5f; p.sends[1].id = 999; }, false},
    {"OneMixFewer", [](GainPlan &p) { p.channels[0].gain = 0.5f; p.mixCount = 1; }, false},
    {"OneChannelMore", [](GainPlan &p) { p.channels[2] = {12, 1.0f, false}; p.channelCount = 3; }, false},
    {"MixesSwapped", [](GainPlan &p) { std::swap(p.mixes[0], p.mixes[1]); }, false},
};

class UpdateGains : public ::testing::TestWithParam<Update> {};

TEST_P(UpdateGains, AppliesAWholePlanOrNothing)
{
    const Config config = routedGraph();
    auto graph = parv::testing::prepared(config);
    ASSERT_TRUE(graph);
    const SessionGraph::Impl &g = graph->impl();
    // Send 31 must start out delayed, or the checks at the end that its delay survives the update
    // would prove nothing.
    ASSERT_EQ(g.sends[1].targetDelay, 960);

    GainPlan plan;
    ASSERT_TRUE(prepareGains(config, plan));
    if (GetParam().change)
        GetParam().change(plan);
    bool accepted = false;
    {
        // The guard covers the update alone; preparing the graph and the plan happens before it,
        // and the node comparisons come after it is gone.
        parv::testing::RealtimeGuard guard;
        accepted = graph->updateGains(plan);
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(accepted, GetParam().accepted);

    auto expectNodes = [&](const auto &items, const auto &original, const auto &entries) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The graph's own answer picks the expected side, so its state must agree with what it
            // returned even where that answer is wrong for the case.
            const float gain = accepted ? entries[i].gain : original[i].linearGain;
            // 0.0f and -0.0f compare equal, so only the sign bit shows whether the NegativeZero
            // plan arrived unchanged.
            EXPECT_EQ(std::signbit(items[i].linearGain), std::signbit(gain)) << i;
            EXPECT_EQ(items[i].linearGain, gain) << i;
            EXPECT_EQ(items[i].muted, accepted ? entries[i].muted : original[i].muted) << i;
        }
    };
    expectNodes(graph->config().channels, config.channels, plan.channels);
    expectNodes(graph->config().sends, config.sends, plan.sends);
    expectNodes(graph->config().mixes, config.mixes, plan.mixes);
    // Routes never move in time on a level or mute change: send delays stay as prepared.
    EXPECT_EQ(g.sends[0].targetDelay, 0);
    // When send 30 is muted, a fresh preparation would give send 31 no delay, as the muted
    // LatencyPlan cases show. The update keeps 960 all the same.
    EXPECT_EQ(g.sends[1].targetDelay, 960);
    EXPECT_EQ(g.sends[1].currentDelay, 960);
}

INSTANTIATE_TEST_SUITE_P(Plans, UpdateGains, ::testing::ValuesIn(kUpdates),
    [](const ::testing::TestParamInfo<Update> &info) { return std::string(info.param.name); });

struct Glide {
    const char *name;
    int node; // 0 channel, 1 send, 2 mix
    float to;
};

void PrintTo(const Glide &g, std::ostream *os) { *os << g.name; }

const Glide kGlides[] = {
    {"ChannelDown", 0, 0.25f},
    {"SendUp", 1, 2.0f},
    {"MixDown", 2, 0.1f},
    {"SendToZero", 1, 0.0f},
};

class GainGlide : public ::testing::TestWithParam<Glide> {};

// A constant source through channel, send and mix: after a plan the mix output follows the 8 ms one-pole
// from the old level to the new one, with no step; a gain of 0 silences at the next block.
TEST_P(GainGlide, FollowsTheEightMillisecondSmoother)
{
    parv::testing::ConfigBuilder b;
    b.source(1);
    b.channel(10, {1});
    b.send(30, 10, 20);
    b.mix(20);
    Config config = b.config;
    config.meterLoudness = false;

    // A block is 5 ms at 48000 Hz, so the ten blocks before the plan last 50 ms and the twenty
    // after it 100 ms.
    constexpr std::size_t kBlock = 240;
    auto graph = parv::testing::prepared(config, 48000, kBlock);
    ASSERT_TRUE(graph);
    std::vector<float> input(2 * kBlock, 0.125f);
    const SourceBlock block{1, input.data(), false};
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(graph->process(&block, 1, kBlock, {}, nullptr));
    const float *out = graph->mixOutput(20);
    ASSERT_TRUE(out);
    ASSERT_FLOAT_EQ(out[2 * kBlock - 1], 0.125f);

    GainPlan plan;
    ASSERT_TRUE(prepareGains(config, plan));
    GainEntry &entry = GetParam().node == 0 ? plan.channels[0] : GetParam().node == 1 ? plan.sends[0] : plan.mixes[0];
    entry.gain = GetParam().to;
    ASSERT_TRUE(graph->updateGains(plan));

    const double target = 0.125 * GetParam().to;
    const double pole = 1.0 - std::exp(-1.0 / (0.008 * 48000.0));
    // The reference moves before each comparison, so frame 0 has already taken one step. For
    // ChannelDown the target is 0.03125 and the pole about 0.0026, which puts the first value near
    // 0.12476.
    double expected = 0.125;
    std::vector<float> glide;
    for (int b = 0; b < 20; ++b) {
        ASSERT_TRUE(graph->process(&block, 1, kBlock, {}, nullptr));
        for (std::size_t f = 0; f < kBlock; ++f)
            glide.push_back(graph->mixOutput(20)[2 * f]);
    }
    // Zero does not glide: every frame of the twenty blocks must be exactly 0, from the first one
    // on, so the smoother comparison is skipped.
    if (GetParam().to == 0.0f) {
        for (float x : glide)
            ASSERT_EQ(x, 0.0f);
        return;
    }
    for (std::size_t n = 0; n < glide.size(); ++n) {
        expected += (target - expected) * pole;
        ASSERT_NEAR(glide[n], expected, 1e-4 * 0.125 * std::max(1.0f, GetParam().to)) << n;
    }
    // 8 ms after the plan the remaining distance is 1/e of the whole step.
    EXPECT_NEAR((glide[383] - target) / (0.125 - target), std::exp(-1.0), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Nodes, GainGlide, ::testing::ValuesIn(kGlides),
    [](const ::testing::TestParamInfo<Glide> &info) { return std::string(info.param.name); });

} // namespace
