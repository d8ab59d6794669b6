/*
 * Checks the gain shaping applied to the monitor signal and the routing question of whether a
 * source can be heard in a mix. The shaping functions work in place on interleaved stereo blocks,
 * and the caller holds their progress (frames done, fade level, applied gain) and passes it back
 * in for the next block. Constant input buffers make each output sample reveal the gain it was
 * given. A RealtimeGuard surrounds every shaping call, while the routing test only edits a small
 * session configuration and asks about it.
 */
#include "audio/realtime/MonitorShaping.h"

#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <vector>

using namespace parv::engine::private_audio;

namespace {

// Holds two samples per frame, so the left sample of frame k is at 2 * k and the last right sample
// is at 2 * frames - 1.
std::vector<float> constant(std::size_t frames, float value) { return std::vector<float>(2 * frames, value); }

} // namespace

// Changing the previewed mix crossfades from the old mix to the new one over exactly 240 frames, carried
// across blocks of any size.
TEST(MonitorShaping, HandoverCrossfadesOverExactly240Frames)
{
    // The sizes cover a single frame, a block that does not divide 240, an exact fit and a block
    // longer than the whole fade.
    for (const std::size_t block : {std::size_t(1), std::size_t(100), std::size_t(240), std::size_t(1024)}) {
        SCOPED_TRACE(block);
        std::vector<float> heard;
        std::uint64_t done = 0;
        bool complete = false;
        std::size_t blocksToComplete = 0;
        while (heard.size() < 1024) {
            // With the old mix at 1 and the new one at 0, each output sample equals the old mix's
            // share. Both buffers are built before the guard starts.
            const auto old = constant(block, 1.0f);
            auto monitor = constant(block, 0.0f);
            {
                parv::testing::RealtimeGuard guard;
                if (!complete) {
                    // The result is written over monitor, and done carries the position into the
                    // next block. Once this returns true the call is no longer made, so later
                    // blocks hold the new mix alone.
                    complete = crossfadeHandover(old.data(), monitor.data(), block, done);
                    ++blocksToComplete;
                }
                EXPECT_TRUE(guard.clean());
            }
            for (std::size_t k = 0; k < block; ++k)
                heard.push_back(monitor[2 * k]);
        }
        // The old mix's share: 239/240 on the first frame, 0 from frame 239 on.
        EXPECT_NEAR(heard[0], 239.0 / 240, 1e-6);
        // Frame k keeps (239 - k) / 240 of the old mix, which is 120/240 at frame 119.
        EXPECT_NEAR(heard[119], 120.0 / 240, 1e-6);
        EXPECT_NEAR(heard[238], 1.0 / 240, 1e-6);
        for (std::size_t k = 239; k < heard.size(); ++k)
            ASSERT_EQ(heard[k], 0.0f) << k;
        // The division rounds up: blocks of 100 need (240 + 99) / 100 = 3 calls, and a block of
        // 1024 needs one.
        EXPECT_EQ(blocksToComplete, (240 + block - 1) / block);
    }
}

// Fades move 1/384 a frame, scale monitor and preview (or replace the monitor by a side output), and stop
// at their ends; the preview gain ramps by 1/240 a frame, cuts at 0 and leaves unity untouched.
TEST(MonitorShaping, FadesAndPreviewGainRampAtTheirRates)
{
    struct Case {
        const char *name;
        float level;
        bool up;
        bool side;
        std::size_t frames;
        // The level moves before it scales a frame, so a fade out from 1 starts at 383/384. The
        // 500-frame fade in reaches 1 on its 384th frame and holds it for the other 116. In the
        // side output row the level becomes 193/384, which scales the side signal of 0.2 for the
        // monitor but still scales the preview's own 0.25.
        float monitorFirst, monitorLast, previewLast, levelAfter;
    } cases[] = {
        {"fade out from 1", 1.0f, false, false, 384, 0.5f * 383 / 384, 0.0f, 0.0f, 0.0f},
        {"fade in from 0 stops at 1", 0.0f, true, false, 500, 0.5f / 384, 0.5f, 0.25f, 1.0f},
        {"side output replaces the monitor", 0.5f, true, true, 1, 0.2f * (0.5f + 1.0f / 384), 0.2f * (0.5f + 1.0f / 384),
            0.25f * (0.5f + 1.0f / 384), 0.5f + 1.0f / 384},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto monitor = constant(c.frames, 0.5f), preview = constant(c.frames, 0.25f), side = constant(c.frames, 0.2f);
        float level = c.level;
        parv::testing::RealtimeGuard guard;
        // A null side pointer means that the monitor's own samples are faded. The level is updated
        // in place.
        fadeMonitor(level, c.up, monitor.data(), preview.data(), c.side ? side.data() : nullptr, c.frames);
        EXPECT_TRUE(guard.clean());
        EXPECT_NEAR(monitor[0], c.monitorFirst, 1e-6);
        EXPECT_NEAR(monitor[2 * c.frames - 1], c.monitorLast, 1e-6);
        EXPECT_NEAR(preview[2 * c.frames - 1], c.previewLast, 1e-6);
        EXPECT_NEAR(level, c.levelAfter, 1e-6);
    }

    struct GainCase {
        const char *name;
        float applied, target;
        std::size_t frames;
        // At 1/240 a frame, the ramp from 0 to 1 ends on frame 240 of 300 and then holds, and the
        // move from 1 to 0.5 takes 120 frames of its 240. A zero target skips the ramp, so even
        // the first frame is silent.
        float first, last, appliedAfter;
    } gains[] = {
        {"unity stays untouched", 1.0f, 1.0f, 4, 1.0f, 1.0f, 1.0f},
        {"zero target cuts at once", 1.0f, 0.0f, 4, 0.0f, 0.0f, 0.0f},
        {"restart from 0 ramps to 1 in 240 frames", 0.0f, 1.0f, 300, 1.0f / 240, 1.0f, 1.0f},
        {"down to a half", 1.0f, 0.5f, 240, 1.0f - 1.0f / 240, 0.5f, 0.5f},
    };
    for (const auto &g : gains) {
        SCOPED_TRACE(g.name);
        auto monitor = constant(g.frames, 1.0f);
        float applied = g.applied;
        parv::testing::RealtimeGuard guard;
        // The buffer holds 1 throughout, so its samples read back the gain itself; applied returns
        // the gain reached, for the next block to start from.
        applyPreviewGain(applied, g.target, monitor.data(), g.frames);
        EXPECT_TRUE(guard.clean());
        EXPECT_NEAR(monitor[0], g.first, 1e-5);
        EXPECT_NEAR(monitor[2 * g.frames - 1], g.last, 1e-5);
        EXPECT_NEAR(applied, g.appliedAfter, 1e-5);
    }
}

// A capture counts as audible in a mix only through an unmuted channel and send with gain into an
// unmuted mix with gain.
TEST(MonitorShaping, SourceAudibleInMixFollowsGainsAndMutes)
{
    using namespace parv::session;
    Config base;
    base.sources.resize(2);
    base.channels.resize(2);
    base.sends.resize(2);
    base.mixes.resize(2);
    // Builds two separate routes, 1 to 10 to 20 to 30 and 2 to 11 to 21 to 31 (source, channel,
    // send, mix), leaving gains and mutes at their defaults.
    for (std::uint64_t i = 0; i < 2; ++i) {
        base.sources[i].nodeId = 1 + i;
        base.channels[i].nodeId = 10 + i;
        base.channels[i].sourceIds = {1 + i};
        base.sends[i].nodeId = 20 + i;
        base.sends[i].channelId = 10 + i;
        base.sends[i].mixId = 30 + i;
        base.mixes[i].nodeId = 30 + i;
    }
    struct Case {
        const char *name;
        // Most edits break one link of the first route. The one that adds source 1 to the second
        // channel opens a path through send 21 to mix 31, so every channel holding the source has
        // to be considered, not just the first.
        void (*edit)(Config &);
        std::uint64_t source, mix;
        bool audible;
    } cases[] = {
        {"routed", [](Config &) {}, 1, 30, true},
        {"other mix", [](Config &) {}, 1, 31, false},
        {"other source", [](Config &) {}, 2, 30, false},
        {"mix muted", [](Config &c) { c.mixes[0].muted = true; }, 1, 30, false},
        {"mix gain 0", [](Config &c) { c.mixes[0].linearGain = 0; }, 1, 30, false},
        {"channel muted", [](Config &c) { c.channels[0].muted = true; }, 1, 30, false},
        {"channel gain 0", [](Config &c) { c.channels[0].linearGain = 0; }, 1, 30, false},
        {"send muted", [](Config &c) { c.sends[0].muted = true; }, 1, 30, false},
        {"send gain 0", [](Config &c) { c.sends[0].linearGain = 0; }, 1, 30, false},
        {"second channel routes it", [](Config &c) { c.channels[1].sourceIds.push_back(1); }, 1, 31, true},
        {"source 0", [](Config &) {}, 0, 30, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so no mute or zero gain carries over into the next.
        Config config = base;
        c.edit(config);
        EXPECT_EQ(sourceAudibleInMix(config, c.source, c.mix), c.audible);
    }
}
