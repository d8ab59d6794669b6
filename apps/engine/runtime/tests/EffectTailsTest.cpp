// The tail watch of the sound-effect slots: a slot goes only after its meters stayed quiet for half a
// second and its latency plus tail has passed since its clip ended; a loud block starts the quiet wait over.

#include "audio/realtime/MeterFrames.h"
#include "runtime/CoreState.h"
#include "runtime/EffectTails.h"
#include "runtime/Runtime.h"

#include <gtest/gtest.h>

using parv::engine::CoreState;
using parv::engine::kEffectTailQuietFrames;
using parv::engine::MeterFrame;
using parv::engine::Runtime;
using parv::engine::watchEffectTails;

namespace {

constexpr std::uint64_t kChannel = 501;
constexpr std::uint64_t kSend = 502;
constexpr std::uint64_t kSource = 500;

Runtime::EffectRoute wiredRoute(std::uint64_t tailFrames)
{
    Runtime::EffectRoute route;
    route.active = true;
    route.source = kSource;
    route.channels = {kChannel};
    route.sends = {kSend};
    route.tailFrames = tailFrames;
    return route;
}

// One channel meter and one send meter; `id` 0 leaves that list without a match.
MeterFrame frameWith(std::uint64_t channelId, std::uint64_t sendId, float peak, std::int32_t latency)
{
    MeterFrame frame;
    frame.channels[0].id = channelId;
    frame.channels[0].outputPeak = {peak, 0.0f};
    frame.channels[0].latencyFrames = latency;
    frame.channelCount = 1;
    frame.sends[0].id = sendId;
    frame.sends[0].outputPeak = {0.0f, peak};
    frame.sends[0].latencyFrames = latency / 2;
    frame.sendCount = 1;
    return frame;
}

} // namespace

// One slot's watch from its clip's end at frame 1000: each row is a later pass at an offset from there.
TEST(EffectTails, SlotRetiresOnlyOnceQuietAndRungOut)
{
    const std::uint64_t start = 1000;
    const struct
    {
        const char *name;
        std::uint64_t tailFrames;
        std::int32_t latency;
        std::uint64_t offset;
        bool retired;
    } cases[] = {
        {"quiet one frame short of half a second", 0, 0, kEffectTailQuietFrames - 1, false},
        {"quiet half a second", 0, 0, kEffectTailQuietFrames, true},
        {"quiet well past", 0, 0, 10 * kEffectTailQuietFrames, true},
        {"tail and latency not yet rung out", 48000, 128, 48000 + 127, false},
        {"tail and latency rung out", 48000, 128, 48000 + 128, true},
        {"short tail still waits for the quiet", 100, 0, 5000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Runtime::EffectRoutes routes;
        routes[2] = wiredRoute(c.tailFrames);
        const MeterFrame quiet = frameWith(kChannel, kSend, 0.0f, c.latency);
        EXPECT_TRUE(watchEffectTails(routes, {}, quiet, start).empty());
        EXPECT_EQ(routes[2].releaseFrame, start);
        EXPECT_EQ(routes[2].quietFrame, start);

        const std::vector<std::uint64_t> retired = watchEffectTails(routes, {}, quiet, start + c.offset);
        if (c.retired) {
            EXPECT_EQ(retired, std::vector<std::uint64_t>{kSource});
            EXPECT_EQ(routes[2], Runtime::EffectRoute{});
        } else {
            EXPECT_TRUE(retired.empty());
            EXPECT_TRUE(routes[2].active);
            EXPECT_EQ(routes[2].releaseFrame, start);
        }
    }
}

// Passes that must leave the slot where it was, or only restart its quiet wait.
TEST(EffectTails, SlotWithoutEvidenceOrStillSoundingStays)
{
    const struct
    {
        const char *name;
        MeterFrame frame;
        bool playing;
        std::uint64_t processed;
        std::uint64_t releaseFrame; // after the pass, from a route that began at 1000 and went quiet at 2000
        std::uint64_t quietFrame;
    } cases[] = {
        {"no meter of the slot in the frame", frameWith(7, 8, 0.0f, 0), false, 900000, 1000, 2000},
        {"no frames processed yet", frameWith(kChannel, kSend, 0.0f, 0), false, 0, 1000, 2000},
        {"its clip is still playing", frameWith(kChannel, kSend, 0.0f, 0), true, 900000, 1000, 2000},
        {"a loud channel restarts the quiet wait", frameWith(kChannel, 0, 0.01f, 0), false, 900000, 1000, 0},
        {"a loud send restarts the quiet wait", frameWith(0, kSend, 0.01f, 0), false, 900000, 1000, 0},
        {"a peak at the quiet level counts as quiet", frameWith(kChannel, kSend, 0.000001f, 0), false, 900000, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Runtime::EffectRoutes routes;
        routes[5] = wiredRoute(0);
        routes[5].releaseFrame = 1000;
        routes[5].quietFrame = 2000;
        std::array<bool, 8> playing{};
        playing[5] = c.playing;
        const std::vector<std::uint64_t> retired = watchEffectTails(routes, playing, c.frame, c.processed);
        if (c.releaseFrame == 0) { // the only row that may retire
            EXPECT_EQ(retired, std::vector<std::uint64_t>{kSource});
            continue;
        }
        EXPECT_TRUE(retired.empty());
        EXPECT_TRUE(routes[5].active);
        EXPECT_EQ(routes[5].releaseFrame, c.releaseFrame);
        EXPECT_EQ(routes[5].quietFrame, c.quietFrame);
    }
}

// A stop leaves no slot wired, no virtual slot carrying a mix and no live slot, whatever ran before.
TEST(EffectTails, StopEmptiesRoutesAndVirtualSlots)
{
    Runtime runtime(nullptr, false);
    CoreState &core = runtime.coreState();
    core.effectRoutes[1] = wiredRoute(48000);
    core.effectRoutes[1].releaseFrame = 1000;
    core.virtualSlotMixes = {11, 12, 0, 14, 15};
    core.liveSlotBound = true;
    runtime.stop();
    EXPECT_EQ(core.effectRoutes, Runtime::EffectRoutes{});
    EXPECT_EQ(core.virtualSlotMixes, (std::array<std::uint64_t, 5>{}));
    EXPECT_FALSE(core.liveSlotBound);
}
