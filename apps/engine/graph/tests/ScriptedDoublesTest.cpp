// The graph's tests lean on these stand-ins: their delay, answers and records must be exact.
#include <parv/testing/RealtimeGuard.h>
#include <parv/testing/ScriptedPlugin.h>
#include <parv/testing/ScriptedProcessor.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace parv;
using parv::testing::ScriptedPlugin;

namespace {

// Interleaved stereo ramp: frame f holds (f + 1, -(f + 1)).
std::vector<float> ramp(std::uint32_t frames, float start = 1.0f)
{
    // Two floats per frame, so ramp(8) yields 16 values.
    std::vector<float> v(2 * frames);
    for (std::uint32_t f = 0; f < frames; ++f) {
        // With start 100, frame 0 holds (100, -100) and frame 7 holds (107, -107). No two frames
        // are alike and the channels have opposite signs, so a shifted frame or swapped channels
        // would show.
        v[2 * f] = start + float(f);
        v[2 * f + 1] = -(start + float(f));
    }
    return v;
}

} // namespace

TEST(ScriptedPluginDouble, DelaysInPlaceAcrossBlocksAndRecordsTheSidechain)
{
    // The latency of 5 is shorter than a block of 8, so each block mixes old and new frames. The
    // record of 12 is shorter than the 16 frames rendered, so it must stop midway through the
    // second block.
    ScriptedPlugin plugin({.sidechain = true, .latencyFrames = 5, .gain = 0.5f, .sidechainRecordFrames = 12});
    std::vector<float> side = ramp(8, 100.0f);
    std::vector<float> out;
    for (int block = 0; block < 2; ++block) {
        // The second block starts at 9 and continues the first, which ends at 8. Input and output
        // are the same buffer, so the double must save its input before overwriting it.
        std::vector<float> buffer = ramp(8, 1.0f + 8.0f * block);
        ASSERT_EQ(plugin.render(buffer.data(), side.data(), buffer.data(), 8, plugin.streamGeneration()),
            plugins::kRenderOk);
        out.insert(out.end(), buffer.begin(), buffer.end());
    }
    for (std::uint32_t f = 0; f < 16; ++f) {
        // Frames 0 to 4 are silent and frame 5 is 0.5 * 1. Frame 8, the first of the second block,
        // is 0.5 * 4 = 2, a sample that came in with the first block.
        const float expected = f < 5 ? 0.0f : 0.5f * float(f - 5 + 1);
        EXPECT_EQ(out[2 * f], expected) << f;
        EXPECT_EQ(out[2 * f + 1], -expected) << f;
    }
    EXPECT_EQ(plugin.sidechainFrames(), 12u); // the record stops at its length
    // Index 16 is the left sample of frame 8. Both blocks pass the same sidechain, so the second
    // one starts at 100 again.
    EXPECT_EQ(plugin.sidechainRecord()[2 * 8], 100.0f);
    EXPECT_EQ(plugin.renderedFrames(), 16u);
}

TEST(ScriptedPluginDouble, RendersAllocationFree)
{
    // The double and the buffer are built before the guard exists, so their own allocations are
    // not counted. Rendering and invalidateHistory both run under it.
    ScriptedPlugin plugin({.latencyFrames = 64});
    std::vector<float> buffer = ramp(256);
    parv::testing::RealtimeGuard guard;
    for (int i = 0; i < 100; ++i)
        plugin.render(buffer.data(), nullptr, buffer.data(), 256, 0);
    plugin.invalidateHistory();
    EXPECT_TRUE(guard.clean());
}

TEST(ScriptedPluginDouble, AnswersAsScriptedAndSilencesEveryOtherAnswer)
{
    ScriptedPlugin plugin;
    using plugins::kRenderOk, plugins::kRenderLate, plugins::kRenderHeld, plugins::kRenderFailed;
    plugin.scriptRenders({kRenderOk, kRenderLate, kRenderHeld, kRenderFailed}, kRenderOk);
    // The fifth entry lies past the script of four and gets the steady answer.
    const plugins::RenderResult expected[] = {kRenderOk, kRenderLate, kRenderHeld, kRenderFailed, kRenderOk};
    for (plugins::RenderResult want : expected) {
        std::vector<float> buffer = ramp(4);
        EXPECT_EQ(plugin.render(buffer.data(), nullptr, buffer.data(), 4, 0), want);
        // The buffer is refilled each round, so a 0 can only come from this call. A late answer is
        // silenced too, although it counts as a render below.
        EXPECT_EQ(buffer[0], want == kRenderOk ? 1.0f : 0.0f) << std::int32_t(want);
    }
    EXPECT_EQ(plugin.rendersWithoutSidechain(), 3u); // answers 0, 1 and the steady 0 rendered
}

TEST(ScriptedPluginDouble, GenerationStatusAndHistoryRules)
{
    ScriptedPlugin plugin({.latencyFrames = 3});
    std::vector<float> buffer = ramp(4);
    const std::uint64_t first = plugin.streamGeneration();

    EXPECT_EQ(plugin.renderState(3), plugins::kRenderOk);
    EXPECT_EQ(plugin.renderState(4), plugins::kRenderFailed); // another latency than expected
    EXPECT_EQ(plugin.render(buffer.data(), nullptr, buffer.data(), 4, first + 1), plugins::kRenderHeld);

    plugin.invalidateHistory(); // nothing rendered yet: no effect
    EXPECT_FALSE(plugin.historyInvalid());

    // The bump lands inside the next render, which still succeeds because it began with the
    // current generation. The call after it passes the same number and is held.
    plugin.bumpGenerationDuringRender(2);
    EXPECT_EQ(plugin.render(buffer.data(), nullptr, buffer.data(), 4, first), plugins::kRenderOk);
    EXPECT_EQ(plugin.streamGeneration(), first + 1);
    EXPECT_EQ(plugin.render(buffer.data(), nullptr, buffer.data(), 4, first), plugins::kRenderHeld);

    buffer = ramp(4);
    // Generation 0 is accepted although the stream has moved on, where `first` was held just
    // before.
    EXPECT_EQ(plugin.render(buffer.data(), nullptr, buffer.data(), 4, 0), plugins::kRenderOk);
    plugin.invalidateHistory();
    // The early call that had no effect is counted as well.
    EXPECT_EQ(plugin.invalidateCalls(), 2u);
    EXPECT_TRUE(plugin.historyInvalid());
    EXPECT_EQ(plugin.status(), plugins::PluginStatus::HistoryInvalidated);
    EXPECT_FALSE(plugin.dryFallbackAllowed());
    EXPECT_EQ(plugin.renderState(-1), plugins::kRenderFailed);
    EXPECT_STREQ(plugins::statusName(plugin.snapshot().status), "history-invalidated");
    // Pins the number 14 to the name, so renumbering the status values would fail here.
    EXPECT_STREQ(plugins::statusName(plugins::PluginStatus(14)), "history-invalidated");
    EXPECT_STREQ(plugins::statusName(plugins::PluginStatus::ControlUnresponsive), "control-unresponsive");
}

TEST(ScriptedProcessorDouble, DelaysFailsAndChangesTimingAsScripted)
{
    // The test keeps its share of the script and changes it after the instance exists; the
    // processor follows those changes. Latency and tail must be set before the instance is made,
    // as its prepared values are checked straight away.
    auto script = std::make_shared<parv::testing::ProcessorScript>();
    script->latencyFrames = 3;
    script->tailFrames = 10;
    auto instance = parv::testing::scriptedModule(script, {48000, 2, 64});
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->prepared.latencyFrames, 3u);
    EXPECT_EQ(instance->prepared.tailFrames, 10u);

    std::vector<float> in = ramp(8), out(16);
    modules::Block block{in.data(), nullptr, out.data(), 8, 8, 0};
    {
        parv::testing::RealtimeGuard guard;
        EXPECT_TRUE(modules::processChecked(*instance->processor, instance->format, block, {}));
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(out[0], 0.0f);
    // With a latency of 3, frame 3 carries the first input frame, whose left sample is 1.
    EXPECT_EQ(out[2 * 3], 1.0f);

    // Each counter covers one block: this call fails, the next fails for nanBlocks, and the third
    // passes without either being reset by hand.
    script->failBlocks = 1;
    EXPECT_FALSE(modules::processChecked(*instance->processor, instance->format, block, {}));
    script->nanBlocks = 1;
    EXPECT_FALSE(modules::processChecked(*instance->processor, instance->format, block, {}));
    EXPECT_TRUE(modules::processChecked(*instance->processor, instance->format, block, {}));

    // The snapshot now reports 4 frames against the 3 that were prepared.
    script->timingChanged = true;
    EXPECT_EQ(instance->processor->snapshot().latencyFrames, 4u);
    instance->processor->reset();
    EXPECT_EQ(script->resets, 1u);
    // One guarded call, two that failed and one that passed make four: failed blocks count, and
    // reset leaves the counter alone.
    EXPECT_EQ(script->processCalls, 4u);
}
