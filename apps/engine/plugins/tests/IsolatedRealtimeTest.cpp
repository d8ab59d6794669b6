// The handle's real-time entry points neither allocate, lock nor wait: through a normal run, late quanta,
// a hold, a NaN packet and a history invalidation, against a worker end the test plays.

#include "plugins/isolated/WorkerPlugin.h"
#include "plugins/tests/ScriptedWorkerEnd.h"
#include "plugins/tests/SharedBlockFixture.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace parv::plugins;
using parv::plugins::testing::PlayedWorker;
using parv::plugins::testing::ScriptedWorkerEnd;
using parv::plugins::testing::scriptedOptions;

namespace {

// Drives a WorkerPlugin handle against a PlayedWorker on the same shared block, so each test
// decides when answers arrive. realtimeBlock makes the handle's calls for one audio block under a
// RealtimeGuard and hands back what they returned; the tests step the worker between those calls,
// outside the guard. One test goes through late answers, a foreign stream generation and a history
// invalidation, the other through a full input and a NaN packet.
constexpr std::uint32_t kBlock = 256;

struct Calls {
    RenderResult state, result;
    bool dry;
    PluginSnapshot snapshot;
};

// Every real-time entry point once, under the trap.
Calls realtimeBlock(WorkerPlugin &handle, std::vector<float> &buffer, bool invalidate = false)
{
    Calls c;
    parv::testing::RealtimeGuard guard;
    c.state = handle.renderState(std::int64_t(handle.latencyFrames()));
    c.result = handle.render(buffer.data(), nullptr, buffer.data(), kBlock, handle.streamGeneration());
    c.dry = handle.dryFallbackAllowed();
    // Comes after render, so the render results in this Calls predate the invalidation; the next
    // block is the first that can show it.
    if (invalidate)
        handle.invalidateHistory();
    c.snapshot = handle.snapshot();
    // clean() is evaluated first and the counts are streamed only on failure, so building the
    // message cannot spoil the verdict.
    EXPECT_TRUE(guard.clean()) << guard.allocations() << ' ' << guard.locks() << ' ' << guard.waits();
    return c;
}

} // namespace

TEST(IsolatedRealtime, RenderingLateQuantaAndAnInvalidationStayRealtimeClean)
{
    ScriptedWorkerEnd end;
    std::string error;
    auto handle = WorkerPlugin::prepareWith(scriptedOptions(), end.launcher(), error);
    ASSERT_TRUE(handle) << error;
    PlayedWorker worker(end.block());
    std::vector<float> buffer(2 * kBlock, 0.25f);
    for (int b = 0; b < 10; ++b) {
        Calls const c = realtimeBlock(*handle, buffer);
        ASSERT_EQ(c.result, kRenderOk) << b;
        ASSERT_TRUE(c.dry);
        // With four quanta to a block, blocks 8 and 9 play quanta 22 to 25 and 26 to 29, so
        // holding back quantum 30 and later does not hurt them yet.
        worker.step(b >= 7 ? 30 : ~0ull); // block 10 begins with quantum 30, sent in block 7: answered late
    }
    EXPECT_EQ(realtimeBlock(*handle, buffer).result, kRenderLate);
    worker.step();
    Calls const after = realtimeBlock(*handle, buffer);
    EXPECT_EQ(after.result, kRenderOk);
    // The late block should have played quanta 30 to 33. The unlimited step answers them after
    // their turn, so the next block finds four stale answers and goes on with quantum 34.
    EXPECT_EQ(after.snapshot.staleBlocks, 4u);
    EXPECT_EQ(after.snapshot.missedCallbacks, 1u);

    // A caller still on an older stream gets silence; generation 0 is always accepted.
    std::vector<float> other(2 * kBlock, 0.5f);
    // Any generation that is neither 0 nor the current one will do here. The buffer starts at 0.5,
    // so zeros prove that the refused render wrote silence.
    EXPECT_EQ(handle->render(other.data(), nullptr, other.data(), kBlock, handle->streamGeneration() + 1), kRenderHeld);
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(handle->render(other.data(), nullptr, other.data(), kBlock, 0), kRenderOk);

    realtimeBlock(*handle, buffer, true);
    Calls const invalid = realtimeBlock(*handle, buffer);
    EXPECT_EQ(invalid.state, kRenderFailed);
    EXPECT_EQ(invalid.result, kRenderFailed);
    EXPECT_FALSE(invalid.dry);
    EXPECT_EQ(invalid.snapshot.status, PluginStatus::HistoryInvalidated);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; }));
}

TEST(IsolatedRealtime, AHoldAndANanPacketSilenceThePathRealtimeClean)
{
    for (bool nan : {false, true}) {
        SCOPED_TRACE(nan ? "NaN packet" : "input full");
        ScriptedWorkerEnd end;
        std::string error;
        auto handle = WorkerPlugin::prepareWith(scriptedOptions(), end.launcher(), error);
        ASSERT_TRUE(handle) << error;
        PlayedWorker worker(end.block());
        worker.shape = [](protocol::AudioPacket &p) { p.main[3] = std::numeric_limits<float>::quiet_NaN(); };
        std::vector<float> buffer(2 * kBlock, 0.25f);
        // The loop condition reads c.result before the first block has run, so c must be
        // value-initialised.
        Calls c{};
        // Without steps nothing takes packets out and the input fills up; 40 blocks bound the wait
        // for that. Late blocks on the way are expected and must not end the loop.
        for (int b = 0; b < 40 && (c.result == kRenderOk || c.result == kRenderLate); ++b) {
            c = realtimeBlock(*handle, buffer);
            if (nan)
                worker.step();
        }
        EXPECT_EQ(c.result, nan ? kRenderFailed : kRenderHeld);
        EXPECT_FALSE(c.dry);
        EXPECT_EQ(handle->status(), nan ? PluginStatus::ProcessingError : PluginStatus::TransportHeld);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; }));
        // Only the full input asks the worker to hold; the NaN packet fails the handle without
        // such a request.
        EXPECT_EQ(end.block().holdRequest.load(), nan ? 0u : 1u);
    }
}
