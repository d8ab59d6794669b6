/*
 * Checks what one call of poll() does with the queues in Data, which the tests fill by hand
 * without starting the host. Retired keys make poll() erase the registry entries they name, and
 * queued meter frames come back folded into one. Its result tells only whether a meter frame
 * arrived, so retirements are handled even when it returns false. Each test builds its own Host,
 * so no queue or registry state carries over.
 */
#include "audio/realtime/WasapiAudioData.h"
#include "audio/realtime/MonitorStage.h"
#include "graph/SessionGraph.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using parv::engine::WasapiAudio;

// Member order matters: audio is built from emergency, and d refers into the object audio owns.
struct Host {
    std::atomic<bool> emergency{false};
    std::unique_ptr<WasapiAudio> audio = std::make_unique<WasapiAudio>(emergency);
    WasapiAudio::Data &d = audio->data();
};

TEST(HostPoll, RetiredKeysFreeExactlyTheirObjectsOnThisThread)
{
    Host host;
    auto &d = host.d;
    auto clip = std::make_shared<const std::vector<float>>(16, 0.5f);
    std::weak_ptr<const std::vector<float>> clipAlive = clip;
    // The move leaves the registry as the only strong owner, so clipAlive expires only once that
    // entry is gone.
    d.clipRegistry[1] = std::move(clip);
    d.clipRegistry[2] = std::make_shared<const std::vector<float>>(16, 0.5f);
    // Shares key 1 with the clip: one retired effect key clears both registries. A null value is
    // enough, since the check below counts keys.
    d.readerRegistry[1] = nullptr;
    auto stage = std::make_shared<parv::engine::private_audio::MonitorStage>(64);
    std::weak_ptr<parv::engine::private_audio::MonitorStage> stageAlive = stage;
    d.graphRegistry[5] = nullptr;
    d.monitorStageRegistry[5] = std::move(stage);
    d.graphRegistry[6] = nullptr;
    d.comparisonRegistry[70] = std::make_unique<WasapiAudio::Data::PreparedComparison>();
    d.comparisonRegistry[71] = std::make_unique<WasapiAudio::Data::PreparedComparison>();
    d.outputPlans[8] = std::make_shared<WasapiAudio::Data::OutputPlan>();
    d.outputPlans[9] = std::make_shared<WasapiAudio::Data::OutputPlan>();
    d.inputPlans[10] = std::make_shared<WasapiAudio::Data::InputPlan>();
    d.inputPlans[11] = std::make_shared<WasapiAudio::Data::InputPlan>();

    ASSERT_TRUE(d.retiredEffects.push(1));
    ASSERT_TRUE(d.retiredGraphs.push(5));
    ASSERT_TRUE(d.retiredComparisons.push(70));
    ASSERT_TRUE(d.retiredOutputPlans.push(8));
    ASSERT_TRUE(d.retiredInputPlans.push(11));
    ASSERT_TRUE(d.retiredInputPlans.push(99)); // unknown keys are harmless

    auto frame = std::make_unique<WasapiAudio::MeterFrame>();
    frame->position = 1234;
    EXPECT_FALSE(host.audio->poll(*frame)); // no meter frame arrived: the caller's frame stays
    EXPECT_EQ(frame->position, 1234u);

    EXPECT_TRUE(clipAlive.expired());
    EXPECT_TRUE(stageAlive.expired());
    EXPECT_EQ(d.clipRegistry.count(2), 1u);
    EXPECT_EQ(d.readerRegistry.count(1), 0u);
    EXPECT_EQ(d.graphRegistry.count(5), 0u);
    EXPECT_EQ(d.graphRegistry.count(6), 1u);
    EXPECT_EQ(d.comparisonRegistry.count(70), 0u);
    EXPECT_EQ(d.comparisonRegistry.count(71), 1u);
    EXPECT_EQ(d.outputPlans.count(8), 0u);
    EXPECT_EQ(d.outputPlans.count(9), 1u);
    EXPECT_EQ(d.inputPlans.count(10), 1u);
    EXPECT_EQ(d.inputPlans.count(11), 0u);
    EXPECT_TRUE(d.retiredInputPlans.empty());
}

TEST(HostPoll, PendingMeterFramesArriveMerged)
{
    Host host;
    auto frame = std::make_unique<WasapiAudio::MeterFrame>();
    for (std::uint32_t frames : {240u, 0u, 240u}) {
        frame->frames = frames;
        frame->appliedSequence = 4;
        frame->position += 240;
        ASSERT_TRUE(host.d.meterFrames.push(*frame));
    }
    auto merged = std::make_unique<WasapiAudio::MeterFrame>();
    ASSERT_TRUE(host.audio->poll(*merged));
    // 240 + 1 + 240: a frame count of 0 adds one to the sum, while position ends at the last
    // frame's value (240, 480, 720).
    EXPECT_EQ(merged->frames, 481u);
    EXPECT_EQ(merged->position, 720u);
    // The first call emptied the queue, so nothing is left to merge.
    EXPECT_FALSE(host.audio->poll(*merged));
}

} // namespace
