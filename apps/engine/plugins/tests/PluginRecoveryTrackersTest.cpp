// The two clocks of automatic recovery, driven by a fake clock: the audio counts as quiet only while its
// frames advanced within 350 ms and nothing was late for 3000 ms; a restored instance is trusted again after
// 3000 ms of healthy progress.

#include "plugins/PluginRecoveryTrackers.h"

#include <gtest/gtest.h>

using parv::engine::PluginAutomaticRecovery;
using parv::engine::PluginRecoveryProgress;

TEST(PluginRecoveryTrackers, QuietAudioNeedsAdvancingFramesAndThreeSecondsWithoutLateness)
{
    const struct
    {
        const char *name;
        std::int64_t stepMs;      // between observations
        std::uint64_t frameStep;  // meter frames per step
        std::int64_t lateAtMs;    // a late block counted at this time; -1 for none
        std::int64_t untilMs;
        bool quiet;               // the answer at untilMs
    } cases[] = {
        {"steady progress", 100, 4800, -1, 3100, true},
        {"not yet three seconds", 100, 4800, -1, 2900, false},
        {"frames standing still", 100, 0, -1, 5000, false},
        {"frames every 351 ms are too rare", 351, 16848, -1, 7020, false},
        {"frames every 350 ms are enough", 350, 16800, -1, 3850, true},
        {"a late block restarts the three seconds", 100, 4800, 1000, 3900, false},
        {"three seconds after the late block", 100, 4800, 1000, 4100, true},
    };
    for (const auto &c : cases) {
        PluginRecoveryProgress progress;
        std::uint64_t frame = 4800;
        std::uint64_t late = 0;
        bool quiet = false;
        for (std::int64_t now = 1; now <= c.untilMs; now += c.stepMs) {
            if (c.lateAtMs >= 0 && now >= c.lateAtMs && late == 0)
                late = 1;
            quiet = progress.observe(now, frame, true, 0, late);
            frame += c.frameStep;
        }
        EXPECT_EQ(quiet, c.quiet) << c.name;
    }
    PluginRecoveryProgress invalid;
    for (std::int64_t now = 1; now < 5000; now += 100)
        EXPECT_FALSE(invalid.observe(now, std::uint64_t(now) * 48, false, 0, 0)) << "a frame without samples";
}

TEST(PluginRecoveryTrackers, ARestoredInstanceIsTrustedAfterThreeHealthySeconds)
{
    const struct
    {
        const char *name;
        bool soft;            // softRecovered, else inactivePrepared
        bool healthy;
        std::uint64_t blocksPerStep;
        std::int64_t missAtMs; // -1 for none
        bool trusted;         // cleared after 3200 ms of 100 ms observations
    } cases[] = {
        {"a soft recovery gets its attempts back", true, true, 8, -1, true},
        {"an inactive preparation loses its mark", false, true, 8, -1, true},
        {"unhealthy", true, false, 8, -1, false},
        {"no block progress", true, true, 0, -1, false},
        {"a missed callback restarts the period", true, true, 8, 1000, false},
    };
    for (const auto &c : cases) {
        PluginAutomaticRecovery recovery;
        recovery.attempts = 1;
        recovery.nextAttemptMs = 77;
        recovery.softRecovered = c.soft;
        recovery.inactivePrepared = !c.soft;
        std::uint64_t processed = 0;
        std::uint64_t missed = 0;
        for (std::int64_t now = 1; now <= 3201; now += 100) {
            if (c.missAtMs >= 0 && now >= c.missAtMs)
                missed = 1;
            recovery.observeHealthy(now, 1, processed, missed, 0, c.healthy);
            processed += c.blocksPerStep;
        }
        const bool cleared = c.soft ? !recovery.softRecovered : !recovery.inactivePrepared;
        EXPECT_EQ(cleared, c.trusted) << c.name;
        if (c.soft)
            EXPECT_EQ(recovery.attempts, c.trusted ? 0u : 1u) << c.name;
        else
            EXPECT_EQ(recovery.attempts, 1u) << "an inactive preparation keeps its count";
    }
}
