// A worker that answers late, or is paused for a state save, heard through the session graph's plug-in stage:
// a 997 Hz tone through a worker-backed instance whose answers (half the input) the test releases packet by
// packet, so every frame is exact and no clock decides anything. While answers are missing, and while the
// worker is held, the dry signal stands in, reached by a fade and left by one after the answers are back; no
// sample steps further than such a fade, and the graph's render stays free of allocation, locks and waits.

#include "graph/tests/BlockTestGraphs.h"
#include "plugins/isolated/WorkerPlugin.h"
#include "plugins/tests/ScriptedWorkerEnd.h"
#include "plugins/tests/SharedBlockFixture.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace parv::plugins {
namespace {

using session::blocktest::effectOf;
using session::blocktest::mixBuffer;
using session::blocktest::routes;

constexpr std::size_t kBlock = 256;
constexpr std::uint32_t kQuantum = 64; // the scripted end's
constexpr double kRate = 48000.0;
constexpr double kAmplitude = 0.25;
constexpr double kOmega = 2.0 * std::numbers::pi * 997.0 / kRate;
constexpr float kWet = 0.5f; // what the played worker makes of its input

// The tone, one block of interleaved stereo from frame `at`.
std::vector<float> tone(std::uint64_t at)
{
    std::vector<float> x(2 * kBlock);
    for (std::size_t f = 0; f < kBlock; ++f)
        x[2 * f] = x[2 * f + 1] = float(kAmplitude * std::sin(kOmega * double(at + f)));
    return x;
}

// |x[n+1] - 2cos(w)x[n] + x[n-1]| over the amplitude: 0 for a pure tone at any level, large at a step.
double largestResidual(const std::vector<float> &x)
{
    double largest = 0.0;
    for (std::size_t n = 1; n + 1 < x.size(); ++n)
        largest = std::max(largest, std::fabs(x[n + 1] - 2.0 * std::cos(kOmega) * x[n] + x[n - 1]) / kAmplitude);
    return largest;
}

struct LateRun {
    std::vector<float> left;     // the mix's left side, frame by frame
    std::vector<float> reference; // the tone the stage's latency later
    bool realtimeClean = true;
};

// One worker-backed instance, played by the test, as the only effect of a channel of a block-driven graph.
struct PlayedStage {
    testing::ScriptedWorkerEnd end;
    std::shared_ptr<IsolatedPlugin> plugin;
    std::unique_ptr<testing::PlayedWorker> worker;
    std::unique_ptr<session::SessionGraph> graph;
    std::uint64_t latency = 0;
    session::SourceBlock source{};
    std::uint64_t rendered = 0; // frames

    PlayedStage()
    {
        std::string error;
        plugin = WorkerPlugin::prepareWith(testing::scriptedOptions(), end.launcher(), error);
        EXPECT_TRUE(plugin) << error;
        if (!plugin)
            return;
        worker = std::make_unique<testing::PlayedWorker>(end.block());
        worker->shape = [](protocol::AudioPacket &p) {
            for (std::uint32_t i = 0; i < 2 * p.frames; ++i)
                p.main[i] *= kWet;
        };
        session::Config config = routes(1);
        source = {config.sources[0].nodeId, nullptr, false};
        session::Effect effect = effectOf(session::EffectType::Vst3, 1001);
        effect.plugin = plugin;
        effect.latencyFrames = std::int32_t(plugin->latencyFrames());
        config.channels[0].effects = {effect};
        graph = session::blocktest::build(config, int(kRate), kBlock);
        latency = plugin->latencyFrames();
    }

    // Renders the next block into `result`.
    void render(LateRun &result)
    {
        const std::vector<float> x = tone(rendered);
        session::SourceBlock block = source;
        block.samples = x.data();
        {
            parv::testing::RealtimeGuard guard;
            EXPECT_TRUE(graph->process(&block, 1, kBlock, {}, nullptr));
            result.realtimeClean = result.realtimeClean && guard.clean();
        }
        const std::vector<float> &y = mixBuffer(*graph);
        for (std::size_t f = 0; f < kBlock; ++f, ++rendered) {
            result.left.push_back(y[2 * f]);
            result.reference.push_back(
                rendered < latency ? 0.0f : float(kAmplitude * std::sin(kOmega * double(rendered - latency))));
        }
    }
};

// Renders `blocks` blocks; the worker answers every packet after each block, except that from block
// `lateFrom` on the packets from the one due in the middle of block `firstMissing` wait until block `lateTo`
// has played.
LateRun run(std::size_t blocks, std::size_t lateFrom, std::size_t lateTo, std::size_t firstMissing)
{
    LateRun result;
    PlayedStage stage;
    if (!stage.graph)
        return result;
    const std::uint64_t withheldFrom = (firstMissing * kBlock + kBlock / 2 - stage.latency) / kQuantum + 1;
    for (std::size_t b = 0; b < blocks; ++b) {
        stage.render(result);
        stage.worker->step(b >= lateFrom && b < lateTo ? withheldFrom - 1 : ~std::uint64_t(0));
    }
    return result;
}

// Where the stage plays the answer, the dry signal, or something between them.
enum class Heard { Wet, Dry, Between };

Heard heard(float y, float reference)
{
    if (std::fabs(y - kWet * reference) < 1e-5f)
        return Heard::Wet;
    if (std::fabs(y - reference) < 1e-5f)
        return Heard::Dry;
    return Heard::Between;
}

// What the run played from block 30 on, settled on the answer; it starts and ends on the answer, with the dry
// signal standing in somewhere between.
std::vector<Heard> judgedHearing(const LateRun &r)
{
    std::vector<Heard> h;
    for (std::size_t n = 30 * kBlock; n < r.left.size(); ++n)
        h.push_back(heard(r.left[n], r.reference[n]));
    EXPECT_FALSE(h.empty());
    if (h.empty())
        return h;
    EXPECT_EQ(h.front(), Heard::Wet);
    EXPECT_EQ(h.back(), Heard::Wet) << "the answer plays again";
    EXPECT_NE(std::find(h.begin(), h.end(), Heard::Dry), h.end()) << "the dry signal stands in";
    return h;
}

// No step beyond that of a linear fade between the two levels over 1 ms: a level step d per frame leaves at
// most d (at the fade's ends) plus 2 sin(w) d (along it).
void expectNoStepBeyondAFade(const LateRun &r)
{
    const std::vector<float> judged(r.left.begin() + std::ptrdiff_t(30 * kBlock), r.left.end());
    const double fadeBound = (1.0 + 2.0 * std::sin(kOmega)) * (1.0 - kWet) / (kRate / 1000.0);
    EXPECT_LT(largestResidual(judged), fadeBound) << "against " << fadeBound;
}

TEST(LateAnswerFade, ALateWorkerHandsOverToTheDrySignalAndBackWithinTenMilliseconds)
{
    // Settled on the answer after 40 blocks; the packets from the one due in the middle of block 44 on come
    // only after block 46.
    constexpr std::size_t kBlocks = 60;
    const LateRun r = run(kBlocks, 40, 46, 44);
    ASSERT_EQ(r.left.size(), kBlocks * kBlock);
    EXPECT_TRUE(r.realtimeClean);

    const std::vector<Heard> h = judgedHearing(r);
    // Each hand-over: a run of frames between wet and dry, at most 10 ms long.
    std::size_t handOvers = 0, between = 0, longest = 0;
    for (std::size_t i = 1; i < h.size(); ++i) {
        if (h[i] == Heard::Between) {
            longest = std::max(longest, ++between);
            continue;
        }
        if (between > 0 || h[i] != h[i - 1])
            ++handOvers;
        between = 0;
    }
    EXPECT_EQ(handOvers, 2u) << "out to the dry signal and back";
    EXPECT_GT(longest, 0u) << "faded, not switched";
    EXPECT_LE(longest, std::size_t(kRate / 100)) << "within 10 ms";
    expectNoStepBeyondAFade(r);
}

// A state save holds the worker's audio. The answer fades out to the dry signal before the worker is held,
// rather than being switched off when the renders stop, and comes back by the stage's own fade after the
// resume. The save runs on its own thread, as on an instance's control thread, while the blocks go on.
TEST(LateAnswerFade, AStateSaveHandsOverToTheDrySignalAndBackByFades)
{
    LateRun r;
    PlayedStage stage;
    ASSERT_TRUE(stage.graph);
    constexpr std::size_t kSettled = 40, kAfter = 400, kMostBlocks = 5000;
    for (std::size_t b = 0; b < kSettled; ++b) {
        stage.render(r);
        stage.worker->step();
    }
    std::atomic<bool> saved{false};
    bool savedOk = false;
    std::string state, error;
    std::thread control([&] {
        savedOk = stage.plugin->saveState(state, error);
        saved.store(true, std::memory_order_release); // publishes the save's results
    });
    // Paced loosely like a device, so that the save meets a stream that plays on.
    std::size_t after = 0;
    for (std::size_t b = kSettled; b < kMostBlocks && after < kAfter; ++b) {
        const bool done = saved.load(std::memory_order_acquire);
        after += done ? 1 : 0;
        stage.render(r);
        stage.worker->step();
        if (!done)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    control.join();
    ASSERT_TRUE(savedOk) << error;
    ASSERT_EQ(after, kAfter) << "the save ended while the blocks went on";
    EXPECT_TRUE(r.realtimeClean);
    judgedHearing(r);
    expectNoStepBeyondAFade(r);
}

} // namespace
} // namespace parv::plugins
