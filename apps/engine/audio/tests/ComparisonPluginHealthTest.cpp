/*
 * Checks how a plug-in's current state is judged against the snapshot recorded for it: Steady,
 * Changed or Failed. A row alters one property of a SnapshotPlugin after the snapshot was taken
 * and names the expected verdict. Verdicts other than Failed are followed by a second call with
 * the same record, and the calls run under the real-time guard.
 */
#include "audio/realtime/ComparisonPluginHealth.h"
#include "SnapshotPlugin.h"

#include <gtest/gtest.h>

#include <parv/testing/RealtimeGuard.h>

namespace {

using parv::engine::private_audio::PluginHealthVerdict;
using parv::engine::private_audio::judgePluginHealth;
using parv::plugins::PluginSnapshot;
using parv::plugins::PluginStatus;
using parv::testing::SnapshotPlugin;

TEST(ComparisonPluginHealth, EachDepartureFromTheInstalledStreamIsJudged)
{
    struct Row {
        const char *name;
        void (*change)(SnapshotPlugin &);
        PluginHealthVerdict verdict;
    };
    const Row rows[] = {
        {"unchanged", [](SnapshotPlugin &) {}, PluginHealthVerdict::Steady},
        {"counters move on", [](SnapshotPlugin &p) { p.state.processedBlocks += 10; }, PluginHealthVerdict::Steady},
        {"late but rendering", [](SnapshotPlugin &p) { p.state.status = PluginStatus::Late; }, PluginHealthVerdict::Steady},
        {"restart pending", [](SnapshotPlugin &p) { p.state.restartFlags = 1; }, PluginHealthVerdict::Changed},
        {"parameters changed", [](SnapshotPlugin &p) { p.state.parameterRevision += 1; }, PluginHealthVerdict::Changed},
        {"tail changed", [](SnapshotPlugin &p) { p.state.tailFrames = 4800; }, PluginHealthVerdict::Changed},
        {"cannot render", [](SnapshotPlugin &p) { p.renderAnswer = parv::plugins::kRenderHeld; }, PluginHealthVerdict::Failed},
        {"new stream", [](SnapshotPlugin &p) { p.state.streamGeneration += 1; }, PluginHealthVerdict::Failed},
        {"plug-in latency", [](SnapshotPlugin &p) { p.state.pluginLatencyFrames = 64; }, PluginHealthVerdict::Failed},
        {"transport latency", [](SnapshotPlugin &p) { p.state.transportLatencyFrames = 256; }, PluginHealthVerdict::Failed},
        {"fault", [](SnapshotPlugin &p) { p.state.faultStatus = PluginStatus::Crashed; }, PluginHealthVerdict::Failed},
        {"crashed", [](SnapshotPlugin &p) { p.state.status = PluginStatus::Crashed; }, PluginHealthVerdict::Failed},
        {"protocol error", [](SnapshotPlugin &p) { p.state.status = PluginStatus::ProtocolError; }, PluginHealthVerdict::Failed},
        {"processing error", [](SnapshotPlugin &p) { p.state.status = PluginStatus::ProcessingError; }, PluginHealthVerdict::Failed},
        {"deadline overload", [](SnapshotPlugin &p) { p.state.status = PluginStatus::DeadlineOverload; }, PluginHealthVerdict::Failed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SnapshotPlugin plugin;
        // Starting values other than zero, so the rows depart from an established stream:
        // generation 3 becomes 4, transport latency 128 becomes 256 and parameter revision 7
        // becomes 8.
        plugin.state.streamGeneration = 3;
        plugin.state.transportLatencyFrames = 128;
        plugin.state.parameterRevision = 7;
        // Must be taken before the row's change, or there would be no difference to judge. It is
        // not const because the judgement updates it.
        PluginSnapshot recorded = plugin.snapshot();
        row.change(plugin);
        parv::testing::RealtimeGuard guard;
        EXPECT_EQ(judgePluginHealth(plugin, recorded), row.verdict);
        if (row.verdict != PluginHealthVerdict::Failed) {
            // The change is taken as the new reference: the next block is steady again.
            plugin.state.restartFlags = 0;
            // The changed revision or tail is still in the plug-in here, so Steady is possible
            // only if the first call wrote it into recorded. The restart flag is cleared
            // beforehand because this call is to see no pending restart.
            EXPECT_EQ(judgePluginHealth(plugin, recorded), PluginHealthVerdict::Steady);
        }
        EXPECT_TRUE(guard.clean());
    }
}

} // namespace
