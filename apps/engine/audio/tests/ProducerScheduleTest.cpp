#include <gtest/gtest.h>

#include "audio/realtime/ProducerSchedule.h"

#include <cstdint>
#include <vector>

namespace pa = parv::engine::private_audio;

namespace {

constexpr std::int64_t ms = 1'000'000;

struct TickCase {
    const char *name;
    pa::TickInput in;
    std::uint32_t frames;
    double carry;
    bool reset;
};

// One tick each: the nominal tick, fractions carried, the 256-frame cap, the catch-up reset with either block
// length, the limit itself, a closed gate dropping even a carried backlog, a clock that went backwards, and
// a backlog beyond what the emptiest output still holds, rendered whole (up to the limit).
TEST(ProducerSchedule, OneTickTable)
{
    std::vector<TickCase> const cases = {
        {"nominal 240", {5 * ms, 0.0, 240, true}, 240, 0.0, false},
        {"fraction carried", {5 * ms, 0.75, 240, true}, 240, 0.75, false},
        {"fractions add up", {5 * ms + 10'417, 0.5, 240, true}, 241, 0.000016, false},
        {"120-frame block", {2500'000, 0.0, 120, true}, 120, 0.0, false},
        {"stall capped at 256", {50 * ms, 0.0, 240, true}, 256, 2144.0, false},
        {"backlog at the limit is kept", {0, 4096.0, 240, true}, 256, 3840.0, false},
        {"above the limit resets to one block", {100 * ms, 0.0, 240, true}, 240, 0.0, true},
        {"reset with 120-frame blocks", {0, 4096.5, 120, true}, 120, 0.0, true},
        {"gate closed drops due and carry", {50 * ms, 300.0, 240, false}, 0, 0.0, false},
        {"gate closed never resets", {200 * ms, 0.0, 240, false}, 0, 0.0, false},
        {"clock backwards renders the carry only", {-3 * ms, 10.5, 240, true}, 10, 0.5, false},
        {"stall every output covers is capped", {50 * ms, 0.0, 240, true, 2160.0}, 256, 2144.0, false},
        {"stall an output ran dry in renders whole", {50 * ms, 0.0, 240, true, 2159.0}, 2400, 0.0, false},
        {"dry output, late wake renders whole", {6 * ms, 0.25, 240, true, 0.0}, 288, 0.25, false},
        {"dry output, backlog at the limit", {0, 4096.0, 240, true, 0.0}, 4096, 0.0, false},
        {"dry output, above the limit still resets", {100 * ms, 0.0, 240, true, 0.0}, 240, 0.0, true},
    };
    for (TickCase const &c : cases) {
        SCOPED_TRACE(c.name);
        pa::TickPlan const plan = pa::planTick(c.in);
        EXPECT_EQ(plan.frames, c.frames);
        EXPECT_NEAR(plan.carry, c.carry, 1e-3);
        EXPECT_EQ(plan.catchUpReset, c.reset);
    }
}

// After a 50 ms stall the following 5 ms ticks render 256 frames each while the backlog shrinks by 16 a tick,
// then fall back to 240 once it is gone; no frame is lost or invented on the way.
TEST(ProducerSchedule, StallIsCaughtUpOverLaterTicks)
{
    pa::TickPlan plan = pa::planTick({50 * ms, 0.0, 240, true});
    std::uint64_t rendered = plan.frames;
    double previousCarry = plan.carry;
    int ticks = 1;
    while (plan.carry > 0.5) {
        plan = pa::planTick({5 * ms, plan.carry, 240, true});
        ++ticks;
        rendered += plan.frames;
        ASSERT_LT(plan.carry, previousCarry);
        if (plan.carry > 0.5) {
            ASSERT_EQ(plan.frames, 256u);
        }
        previousCarry = plan.carry;
        ASSERT_LT(ticks, 200);
    }
    EXPECT_EQ(ticks, 1 + 2144 / 16);
    EXPECT_EQ(rendered, 2400u + 240u * std::uint64_t(ticks - 1));
    EXPECT_EQ(pa::planTick({5 * ms, plan.carry, 240, true}).frames, 240u);
}

TEST(ProducerSchedule, DeadlinesAndLateness)
{
    EXPECT_EQ(pa::nominalPeriodUs(240), 5000u);
    EXPECT_EQ(pa::nominalPeriodUs(120), 2500u);
    // On time: one period later. Late: never earlier than now. Near the end of time: wait forever.
    EXPECT_EQ(pa::nextDeadline(1000 * ms, 240, 1001 * ms), 1005 * ms);
    EXPECT_EQ(pa::nextDeadline(1000 * ms, 120, 1000 * ms), 1000 * ms + 2500'000);
    EXPECT_EQ(pa::nextDeadline(1000 * ms, 240, 1020 * ms), 1020 * ms);
    EXPECT_EQ(pa::nextDeadline(pa::neverDeadline - 10, 240, 0), pa::neverDeadline);
    EXPECT_EQ(pa::latenessUs(1000 * ms + 1'999, 1000 * ms), 1u);
    EXPECT_EQ(pa::latenessUs(999 * ms, 1000 * ms), 0u);
}

TEST(ProducerSchedule, RenderGate)
{
    struct Row {
        bool sharedEntry, graph, outputs, inputs, sharedMode, open;
    };
    Row const rows[] = {
        {true, true, true, true, false, true},
        {true, true, true, false, true, false}, // no input plan yet: nothing rendered
        {true, true, false, true, true, false},
        {true, false, true, true, true, false},
        {false, false, false, false, true, true}, // the fixed mixer renders without a graph
        {false, false, true, true, false, false},
        {false, true, false, false, false, true},
    };
    for (Row const &r : rows) {
        SCOPED_TRACE(testing::Message() << r.sharedEntry << r.graph << r.outputs << r.inputs << r.sharedMode);
        EXPECT_EQ(pa::renderGateOpen(r.sharedEntry, r.graph, r.outputs, r.inputs, r.sharedMode), r.open);
    }
}

} // namespace
