#include "graph/GainPlan.h"

#include "session/SessionConfig.h"

#include <gtest/gtest.h>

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
    std::function<void(Config &)> change;
    bool accepted;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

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
    if (!GetParam().accepted)
        return;
    ASSERT_EQ(plan.channelCount, config.channels.size());
    ASSERT_EQ(plan.sendCount, config.sends.size());
    ASSERT_EQ(plan.mixCount, config.mixes.size());
    for (std::size_t i = 0; i < config.sends.size(); ++i) {
        EXPECT_EQ(plan.sends[i].id, config.sends[i].nodeId);
        EXPECT_EQ(plan.sends[i].gain, config.sends[i].linearGain);
    }
}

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

} // namespace
