// The output callback's own faults, the hand-over's completion and the underrun latch, on an endpoint
// state driven directly or through a simulated device.

#include "HalRig.h"
#include "StepDetector.h"
#include "TwoLaneOutput.h"

#include "audio/CoreAudioEndpoint.h"

#include <parv/testing/RealtimeGuard.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace parv::testing;
using namespace parv::engine::private_audio::coreaudio;

// An armed two-lane output endpoint state at 48 kHz (Float32, four channels).
struct Endpoint {
    std::shared_ptr<parv::audio::RunSafety> safety = std::make_shared<parv::audio::RunSafety>();
    std::unique_ptr<EndpointState> state = std::make_unique<EndpointState>(safety, 1, 1);
    std::vector<float> device = std::vector<float>(512 * 4, 0.0f);
    OutputBuffer out{device.data(), device.size() * 4, 4};

    explicit Endpoint(std::uint32_t period = 512) { EXPECT_TRUE(armTwoLaneOutput(*state, *safety, period)); }

    bool write(float value, std::size_t frames)
    {
        std::vector<float> block(2 * frames, value);
        const float *lanes[2] = {block.data(), block.data()};
        return state->writeOutputBatch(lanes, 2, frames, 1.0f);
    }
};

TEST(CoreAudioOutputCallback, ResamplerFaultsLatchTheirReasonAndLeaveSilence)
{
    struct Row {
        const char *reason;
        float value;                              // what the producer queues
        std::function<void(EndpointState &)> skew; // what puts the cycle out of joint
    };
    const Row rows[] = {
        // The lanes' resamplers out of step take different numbers of engine frames: a whole frame apart,
        // so they differ by one whatever the drift ratio.
        {"lane-clock", 0.5f, [](EndpointState &s) { s.lanes[1]->phase = 0.0; }},
        // A first lane that needs more engine frames than the cycle's window holds.
        {"callback-window", 0.5f, [](EndpointState &s) { s.lanes[0]->step = 4.0; }},
        // Finite producer samples whose filtered sum is not (taps adding up to 64 in place of 1).
        {"converted-nonfinite", std::numeric_limits<float>::max(),
            [](EndpointState &s) { std::fill_n(&s.lanes[0]->kernel[0][0], 257 * 64, 1.0f); }},
        // Another call still inside (the flag stays with it).
        {"callback-overlap", 0.5f, [](EndpointState &s) { s.inCallback.store(true); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reason);
        Endpoint e;
        for (int w = 0; w < 4; ++w)
            ASSERT_TRUE(e.write(row.value, 512));
        row.skew(*e.state);
        for (auto &lane : e.state->lanes)
            lane->laneFadeIn = 7; // fade state a faulted cycle must drop
        std::fill(e.device.begin(), e.device.end(), 1.0f);
        bool ok = true;
        {
            RealtimeGuard guard;
            ok = e.state->callback(nullptr, 0, &e.out, 1, nullptr);
            EXPECT_TRUE(guard.clean());
        }
        EXPECT_FALSE(ok);
        EXPECT_STREQ(faultReasonName(e.state->faultReason.load()), row.reason);
        for (float v : e.device)
            ASSERT_EQ(v, 0.0f);
        if (e.state->faultReason.load() != CallbackOverlap) {
            for (auto &lane : e.state->lanes)
                EXPECT_EQ(lane->laneFadeIn, 0u);
        }
        e.state->inCallback.store(false);
        EXPECT_FALSE(e.write(0.5f, 512));
        EXPECT_TRUE(e.state->callback(nullptr, 0, &e.out, 1, nullptr)) << "a faulted endpoint only stays silent";
        EXPECT_EQ(e.device[100], 0.0f);
    }
}

TEST(CoreAudioOutputCallback, TheUnderrunLatchHoldsTheLargerTargetUntilTwoCleanSeconds)
{
    // Small producer blocks lower the base target from 480 to 384 engine frames; a short cycle latches it
    // back to 480 until two seconds of device frames ran clean in one stretch.
    constexpr std::uint32_t n = 256; // need = 256 < 480
    Endpoint e(n);
    std::vector<float> device(n * 4);
    OutputBuffer out{device.data(), device.size() * 4, 4};
    std::uint64_t written = 0;
    const auto fillTo = [&](std::uint64_t queued) {
        while (written - e.state->consumedEngineFrames.load() < queued) {
            ASSERT_TRUE(e.write(0.25f, 128));
            written += 128;
        }
    };
    const auto cycle = [&] {
        EXPECT_TRUE(e.state->callback(nullptr, 0, &out, 1, nullptr));
        return e.state->targetFrames.load();
    };
    std::uint64_t target = 0;
    for (int i = 0; i < 20; ++i) {
        fillTo(900);
        target = cycle();
    }
    EXPECT_TRUE(e.state->smallBlocks.load());
    EXPECT_EQ(target, 256u + 384);
    EXPECT_FALSE(e.state->underrunLatch);

    // Starve one cycle: it runs short and latches.
    while (written - e.state->consumedEngineFrames.load() >= 64)
        cycle();
    cycle();
    EXPECT_TRUE(e.state->underrunLatch);
    EXPECT_GT(e.state->underrunCallbacks.load(), 0u);

    const std::uint32_t cleanCycles = 2 * 48000 / n; // 375
    const auto runClean = [&](std::uint32_t cycles) {
        for (std::uint32_t i = 0; i < cycles; ++i) {
            fillTo(900);
            target = cycle();
        }
    };
    runClean(20);
    EXPECT_EQ(target, 256u + 480) << "latched: the base target is 480";
    // A flush breaks the stretch: the count starts again.
    runClean(cleanCycles - 40);
    EXPECT_TRUE(e.state->underrunLatch);
    const std::uint64_t sequence = e.state->requestLaneFlush(0, false);
    for (int i = 0; i < 10 && e.state->lanes[0]->completed.load() < sequence; ++i) {
        fillTo(900);
        cycle();
    }
    runClean(cleanCycles - 20);
    EXPECT_TRUE(e.state->underrunLatch) << "the clean run restarted after the flush";
    runClean(40);
    EXPECT_FALSE(e.state->underrunLatch) << "two clean seconds release it";
    fillTo(900);
    EXPECT_EQ(cycle(), 256u + 384);
}

TEST(CoreAudioOutputCallback, AHardFlushPrimesTheQueueAgainBeforeTheLanesSound)
{
    // The producer writes half a cycle before each callback and half after it, so the queue meets each
    // callback a block under its level after the write. A flush of both lanes skips the stale frames; the
    // fresh ones left are short of the target, and played at once they run dry at the first late write.
    Endpoint e;
    const auto cycle = [&] {
        RealtimeGuard guard;
        EXPECT_TRUE(e.state->callback(nullptr, 0, &e.out, 1, nullptr));
        EXPECT_TRUE(guard.clean());
    };
    for (int w = 0; w < 3; ++w)
        ASSERT_TRUE(e.write(0.5f, 512));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(e.write(0.5f, 256));
        cycle();
        ASSERT_TRUE(e.write(0.5f, 256));
    }
    const std::uint64_t target = e.state->targetFrames.load();
    ASSERT_EQ(target, 1024u);
    const std::uint64_t flushes[2] = {e.state->requestLaneFlush(0, false), e.state->requestLaneFlush(1, false)};
    const auto complete = [&] {
        return e.state->lanes[0]->completed.load() >= flushes[0] && e.state->lanes[1]->completed.load() >= flushes[1];
    };
    int cycles = 0;
    for (; !complete() && cycles < 20; ++cycles) {
        ASSERT_TRUE(e.write(0.3f, 256));
        cycle();
        ASSERT_TRUE(e.write(0.3f, 256));
    }
    ASSERT_TRUE(complete());
    const std::uint64_t shortCycles = e.state->underrunCallbacks.load();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(e.write(0.3f, 256));
        EXPECT_GE(e.state->publishedEngineFrames.load() - e.state->consumedEngineFrames.load(), target - 256 - 16)
            << "cycle " << i << " after the flush: the queue stands at its target again";
        cycle();
        ASSERT_TRUE(e.write(0.3f, 256));
        if (i == 0)
            continue; // the fresh frames ring in through the resampler's taps
        for (std::size_t f = 0; f < 512; ++f)
            ASSERT_NEAR(e.device[4 * f], 0.3f, 1e-3f) << "cycle " << i << " frame " << f;
    }
    EXPECT_EQ(e.state->underrunCallbacks.load(), shortCycles) << "no short cycle once the lanes sound";
    EXPECT_FALSE(e.state->faulted());
}

// A flush may be private: nothing the lane still had queued is heard after it. The lane fades out over what its
// resampler had already taken in and is heard again from silence with a 5 ms fade-in, so a tone leaves and comes
// back without a step. The queue at the request holds the flushed lanes' tone at a level they never play
// (0.9 against 0.5): heard, it would stand out. Judged by the tone's step residual and its zero runs on both
// lanes, flushed or playing on.
TEST(CoreAudioOutputCallback, AFlushFadesTheLaneOutOverWhatItHadTakenAndBackIn)
{
    constexpr double kHz = 997.0;
    constexpr float kHeard = 0.5f, kQueuedAtRequest = 0.9f;
    struct Row {
        const char *name;
        bool flushed[2];
    };
    const Row rows[] = {{"both lanes", {true, true}}, {"the first lane", {true, false}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Endpoint e;
        std::uint64_t written = 0;
        const auto write = [&](std::size_t frames, float flushedLevel) {
            std::vector<float> block[2] = {std::vector<float>(2 * frames), std::vector<float>(2 * frames)};
            for (std::size_t f = 0; f < frames; ++f, ++written) {
                const double wave = std::sin(2 * M_PI * kHz * double(written) / 48000.0);
                for (std::size_t lane = 0; lane < 2; ++lane)
                    block[lane][2 * f] = block[lane][2 * f + 1] =
                        float((row.flushed[lane] ? flushedLevel : kHeard) * wave);
            }
            const float *lanes[2] = {block[0].data(), block[1].data()};
            ASSERT_TRUE(e.state->writeOutputBatch(lanes, 2, frames, 1.0f));
        };
        std::vector<float> heard[2];
        bool clean = true;
        const auto cycle = [&] {
            write(256, kHeard);
            {
                RealtimeGuard guard;
                EXPECT_TRUE(e.state->callback(nullptr, 0, &e.out, 1, nullptr));
                clean = clean && guard.clean();
            }
            for (std::size_t lane = 0; lane < 2; ++lane)
                for (std::size_t f = 0; f < 512; ++f)
                    heard[lane].push_back(e.device[4 * f + 2 * lane]);
            write(256, kHeard);
        };
        for (int w = 0; w < 3; ++w)
            write(512, kHeard);
        for (int i = 0; i < 20; ++i)
            cycle();
        write(512, kQueuedAtRequest);
        std::uint64_t flushes[2] = {0, 0};
        for (std::uint32_t lane = 0; lane < 2; ++lane)
            if (row.flushed[lane])
                flushes[lane] = e.state->requestLaneFlush(lane, false);
        for (int i = 0; i < 30; ++i)
            cycle();
        for (std::size_t lane = 0; lane < 2; ++lane) {
            SCOPED_TRACE(lane);
            ASSERT_GE(e.state->lanes[lane]->completed.load(), flushes[lane]);
            // From the fourth cycle on: the start's own priming is behind.
            const std::vector<float> x(heard[lane].begin() + 3 * 512, heard[lane].end());
            const hostsound::SineJudgement j = hostsound::judgeSine(x, kHz);
            EXPECT_TRUE(j.steps.empty()) << "a step where the lane left or came back: " << hostsound::describe(j);
            if (!row.flushed[lane]) {
                EXPECT_TRUE(j.zeroRuns.empty()) << "the lane plays on: " << hostsound::describe(j);
                continue;
            }
            ASSERT_EQ(j.zeroRuns.size(), 1u) << hostsound::describe(j);
            const hostsound::ZeroRun &gap = j.zeroRuns[0];
            EXPECT_FALSE(gap.hardEnd) << hostsound::describe(j);
            // Into the gap the wave falls frame by frame, from its level to nothing.
            ASSERT_GE(gap.at, 32u);
            float before = 0.0f;
            for (std::size_t f = gap.at - 32; f < gap.at - 16; ++f)
                before = std::max(before, std::fabs(x[f]));
            float last = 0.0f;
            for (std::size_t f = gap.at - 4; f < gap.at; ++f)
                last = std::max(last, std::fabs(x[f]));
            EXPECT_LT(last, 0.2f * before) << "the lane fades into its flush";
            float loudest = 0.0f;
            for (const float v : x)
                loudest = std::max(loudest, std::fabs(v));
            EXPECT_LT(loudest, 1.02f * kHeard) << "the queue at the request is not heard";
            EXPECT_GT(std::fabs(x.back()) + std::fabs(x[x.size() - 12]), 0.0f) << "the lane plays again";
        }
        EXPECT_TRUE(clean);
        EXPECT_FALSE(e.state->faulted());
    }
}

// A lane detached while it plays (its binding removed, or its device no longer fed) fades out over 5 ms of what
// it had queued, then stays silent, and says so to the side that would close its device only a whole cycle after
// its last frame. Cycles of 128 frames, so the fade spans two. A flush that comes after the detach still leaves
// nothing of the queue but the resampler's tail, from where the fade stood.
TEST(CoreAudioOutputCallback, ADetachedLaneFadesOutOverWhatItHadQueuedThenStaysSilent)
{
    constexpr double kHz = 997.0;
    constexpr float kLevel = 0.5f;
    constexpr std::uint32_t kCycle = 128;
    struct Row {
        const char *name;
        bool detached[2];
        bool fed;          // the producer goes on writing the device after the detach
        bool flushedAfter; // a flush of the first lane after the detach's first cycle
        std::size_t fadeFrames[2]; // bounds of the frames heard after the detach
    };
    const Row rows[] = {
        {"the first lane, the other plays on", {true, false}, true, false, {230, 290}},
        {"both lanes, no longer fed", {true, true}, false, false, {230, 290}},
        {"the first lane, flushed after a cycle", {true, false}, true, true, {kCycle, kCycle + 40}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Endpoint e(kCycle);
        e.out.bytes = kCycle * 4 * 4;
        std::uint64_t written = 0;
        const auto write = [&](std::size_t frames) {
            std::vector<float> block(2 * frames);
            for (std::size_t f = 0; f < frames; ++f, ++written)
                block[2 * f] = block[2 * f + 1] = float(kLevel * std::sin(2 * M_PI * kHz * double(written) / 48000.0));
            const float *lanes[2] = {block.data(), block.data()};
            ASSERT_TRUE(e.state->writeOutputBatch(lanes, 2, frames, 1.0f));
        };
        std::vector<float> heard[2];
        bool clean = true;
        bool detached = false;
        const auto cycle = [&] {
            if (row.fed || !detached)
                write(kCycle);
            {
                RealtimeGuard guard;
                EXPECT_TRUE(e.state->callback(nullptr, 0, &e.out, 1, nullptr));
                clean = clean && guard.clean();
            }
            for (std::size_t lane = 0; lane < 2; ++lane)
                for (std::size_t f = 0; f < kCycle; ++f)
                    heard[lane].push_back(e.device[4 * f + 2 * lane]);
        };
        write(4 * kCycle);
        for (int i = 0; i < 30; ++i)
            cycle();
        const std::size_t detachedAt = heard[0].size();
        {
            RealtimeGuard guard;
            for (std::uint32_t lane = 0; lane < 2; ++lane)
                if (row.detached[lane])
                    e.state->detachLane(lane);
            clean = clean && guard.clean();
        }
        detached = true;
        cycle();
        for (std::uint32_t lane = 0; lane < 2; ++lane)
            EXPECT_EQ(e.state->laneLeaving(lane), row.detached[lane]) << "the fade is not played out yet";
        if (row.flushedAfter)
            e.state->requestLaneFlush(0, false);
        for (int i = 0; i < 20; ++i)
            cycle();
        for (std::uint32_t lane = 0; lane < 2; ++lane) {
            SCOPED_TRACE(lane);
            EXPECT_FALSE(e.state->laneLeaving(lane));
            // From the fourth cycle on: the start's own priming is behind.
            const std::vector<float> x(heard[lane].begin() + 4 * kCycle, heard[lane].end());
            const hostsound::SineJudgement j = hostsound::judgeSine(x, kHz);
            if (!row.detached[lane]) {
                EXPECT_TRUE(j.clean()) << "the lane plays on: " << hostsound::describe(j);
                continue;
            }
            EXPECT_TRUE(j.steps.empty()) << "a step where the lane left: " << hostsound::describe(j);
            ASSERT_EQ(j.zeroRuns.size(), 1u) << hostsound::describe(j);
            const hostsound::ZeroRun &gap = j.zeroRuns[0];
            // Only the later flush cuts the fade short (its tail falls from where the fade stood).
            EXPECT_TRUE(!gap.hardStart || row.flushedAfter) << hostsound::describe(j);
            EXPECT_EQ(gap.at + gap.length, x.size()) << "silent to the end";
            const std::size_t fade = gap.at + 4 * kCycle - detachedAt;
            EXPECT_GE(fade, row.fadeFrames[0]);
            EXPECT_LE(fade, row.fadeFrames[1]);
        }
        EXPECT_TRUE(clean);
        EXPECT_FALSE(e.state->faulted());
    }
}

TEST_F(HalRig, AHandoverPlaysTheQueueOnAndCompletesAfterACleanCycle)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false, {4}));
    auto hal = live(QStringLiteral("spk"), 1, {{0, 1}, {2, 3}});
    ASSERT_TRUE(hal);
    std::vector<float> stale(2 * 256, 0.5f), fresh(2 * 256, 0.3f), other(2 * 256, 0.25f);
    const float *before[2] = {stale.data(), other.data()};
    const float *after[2] = {fresh.data(), other.data()};
    for (int w = 0; w < 4; ++w)
        ASSERT_TRUE(hal->writeOutputBatch(before, 2, 256));
    ASSERT_TRUE(sim::runCycle(device, 512)); // primes at its target and plays
    for (int w = 0; w < 2; ++w)
        ASSERT_TRUE(hal->writeOutputBatch(before, 2, 256));
    sim::takeRecorded(device);

    const std::uint64_t sequence = hal->requestHandover(0);
    EXPECT_FALSE(hal->flushComplete(sequence, 0));
    hal->synchronizeOutputProducer(0);
    int cycles = 0;
    bool heardFresh = false;
    while (!hal->flushComplete(sequence, 0) && cycles < 10) {
        ASSERT_TRUE(hal->writeOutputBatch(after, 2, 256));
        ASSERT_TRUE(hal->writeOutputBatch(after, 2, 256));
        ASSERT_TRUE(sim::runCycle(device, 512));
        ++cycles;
        const std::vector<float> played = sim::takeRecorded(device);
        for (std::size_t f = 0; f < 512; ++f) {
            const float v = played[4 * f];
            ASSERT_TRUE(v > 0.2f && v < 0.6f) // the step from 0.5 to 0.3 rings a little
                << "a hand-over never silences the lane: cycle " << cycles << " frame " << f << " " << v;
            heardFresh = heardFresh || std::fabs(v - 0.3f) < 1e-4;
        }
    }
    EXPECT_TRUE(heardFresh);
    // Two cycles of the stale queue, one whose first 64 fresh frames still settle, then one clean cycle.
    EXPECT_EQ(cycles, 4);
    EXPECT_TRUE(hal->flushComplete(sequence, 0));
    EXPECT_FALSE(hal->failed());

    // A hand-over asked while the lane is still in an earlier request's flush is a flush: it silences.
    const std::uint64_t flush = hal->requestFlush(0);
    const std::uint64_t asFlush = hal->requestHandover(0);
    EXPECT_EQ(asFlush, flush + 1);
    hal->synchronizeOutputProducer(0);
    ASSERT_TRUE(hal->writeOutputBatch(after, 2, 256));
    ASSERT_TRUE(hal->writeOutputBatch(after, 2, 256));
    ASSERT_TRUE(sim::runCycle(device, 512));
    const std::vector<float> played = sim::takeRecorded(device);
    EXPECT_LT(played[4 * 10], played[0]) << "fades out over what the lane had taken";
    EXPECT_EQ(played[4 * 40], 0.0f);
}

TEST_F(HalRig, ASecondCallInsideTheProcedureBeforeTheCallbackPlaysItsCycleAndCloseStillConfirms)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = live(QStringLiteral("spk"), 1);
    ASSERT_TRUE(hal);
    std::vector<float> block(2 * 256, 0.5f);
    const float *lanes[1] = {block.data()};
    for (int w = 0; w < 10; ++w)
        ASSERT_TRUE(hal->writeOutputBatch(lanes, 1, 256));
    // The procedure's second clock read comes after it entered the cookie and before the callback.
    sim::callConcurrently(device, 2);
    ASSERT_TRUE(sim::runCycle(device, 512));
    const std::vector<float> played = sim::takeRecorded(device);
    ASSERT_EQ(played.size(), 2u * 512 * 2);
    EXPECT_NEAR(played[2 * 700], 0.5f, 1e-3) << "both cycles played in turn";
    EXPECT_FALSE(hal->failed()) << hal->failureReason();
    const auto t = hal->outputTelemetry();
    EXPECT_EQ(t.underrunFrames, 0u);
    EXPECT_EQ(t.outputCallbacks, 3u);
    QString error;
    EXPECT_TRUE(hal->close(error)) << "both calls left the cookie: " << error.toStdString();
}

TEST_F(HalRig, AStalledCycleShowsInTheCallbackTimingAndJitterStaysWithinItsBound)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = live(QStringLiteral("spk"), 1, {}, 480);
    ASSERT_TRUE(hal);
    constexpr std::uint64_t period = 10'000'000; // 480 frames at 48 kHz
    ASSERT_TRUE(sim::runCycles(device, 480, 5));
    auto t = hal->outputTelemetry();
    EXPECT_EQ(t.worstGapNs, period);
    sim::setIoTiming(device, 4'000'000, 0);
    ASSERT_TRUE(sim::runCycles(device, 480, 3));
    t = hal->outputTelemetry();
    EXPECT_EQ(t.worstGapNs, period + 4'000'000) << "the stalled cycle came late";
    EXPECT_EQ(t.lastGapNs, period) << "the deadlines after it hold";
    EXPECT_EQ(t.sampleDiscontinuities, 0u) << "a late cycle still carries the next samples";
    sim::setIoTiming(device, 0, 3'000'000);
    std::uint64_t shortest = ~0ull, longest = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(sim::runCycles(device, 480, 1));
        const std::uint64_t gap = hal->outputTelemetry().lastGapNs;
        shortest = std::min(shortest, gap);
        longest = std::max(longest, gap);
    }
    EXPECT_GT(shortest, period - 3'000'000);
    EXPECT_LT(longest, period + 3'000'000);
    EXPECT_GT(longest - shortest, 1'000'000u) << "the jitter shows";
    EXPECT_EQ(hal->outputTelemetry().overPeriodCallbacks, 0u);
    EXPECT_FALSE(hal->failed());
}

} // namespace
