/*
 * Drives audio through simulated Core Audio devices and checks both the samples and the counters.
 * On the output side writeOutputBatch only queues interleaved blocks; nothing is played until
 * sim::runCycle calls the device's IO procedure, and sim::takeRecorded then drains what the device
 * received. On the input side runCycle fills a ring that readInputFrame and readInputFrames empty,
 * but only once privacy is lifted, a further cycle has acknowledged the flush and
 * synchronizeInputConsumer has succeeded. live() hands back a stream that has already seen one
 * callback, so callback totals run one above the cycles a test drives itself.
 */
#include "HalRig.h"

#include <parv/testing/RealtimeGuard.h>

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

using namespace parv::testing;

// Counts real-time breaches of every IO procedure call while alive.
struct TrappedProcedures {
    // Atomic, so the counts hold whichever thread runs the procedure; it also makes the type
    // non-copyable, which keeps the pointer captured below at one address.
    std::atomic<int> calls{0}, dirty{0};
    TrappedProcedures()
    {
        // The guard spans exactly one procedure call, and its verdict is read before it goes out
        // of scope, so a breach is charged to the callback that made it.
        sim::setProcedureWrapper([this](const std::function<void()> &call) {
            RealtimeGuard guard;
            call();
            ++calls;
            if (!guard.clean())
                ++dirty;
        });
    }
    // The wrapper holds a pointer to this object, so an empty one must replace it before the
    // object goes away.
    ~TrappedProcedures() { sim::setProcedureWrapper({}); }
};

// Takes the root mean square of one channel: stride is the channel count, offset the channel, and
// from is counted in frames, not samples. Stride 1 with offset 0 covers every sample of every
// channel. An empty range gives 0, so a check for silence needs a size check beside it if missing
// audio must not pass.
double rms(const std::vector<float> &v, std::size_t from, std::size_t stride, std::size_t offset)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from * stride + offset; i < v.size(); i += stride, ++n)
        sum += double(v[i]) * v[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

// Producer and callback are guarded separately: the trap watches the IO procedure, a local guard
// watches the producer's calls. The trap is declared after the stream, so it is removed before the
// stream is destroyed.
TEST_F(HalRig, ALaneCarriesTheProducersToneAfterPrimingWithoutAllocatingOrLocking)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = live(QStringLiteral("spk"), 1);
    ASSERT_TRUE(hal);
    TrappedProcedures trap;
    ToneSource tone;
    int producerDirty = 0;
    std::vector<float> block;
    for (int cycle = 0; cycle < 100; ++cycle) {
        // The first cycle is fed 5 x 256 = 1280 frames, enough to pass the 1024-frame target;
        // later cycles get 2 x 256 = 512, just what one period plays, so the queue neither runs
        // dry nor builds up.
        for (int w = 0; w < (cycle == 0 ? 5 : 2); ++w) {
            // The vector is made before the guard exists, because its allocation belongs to the
            // test and must not count against the producer calls.
            block = tone.next(256);
            RealtimeGuard guard;
            const float *lanes[1] = {block.data()};
            EXPECT_TRUE(hal->writeOutputBatch(lanes, 1, 256));
            hal->synchronizeOutputProducer(0);
            hal->outputTelemetry();
            if (!guard.clean())
                ++producerDirty;
        }
        ASSERT_TRUE(sim::runCycle(device, 512));
    }
    EXPECT_EQ(trap.dirty.load(), 0);
    EXPECT_EQ(trap.calls.load(), 100);
    EXPECT_EQ(producerDirty, 0);

    const std::vector<float> played = sim::takeRecorded(device);
    ASSERT_EQ(played.size(), 100u * 512 * 2);
    const auto t = hal->outputTelemetry();
    EXPECT_EQ(t.primingSilentFrames, 0u) << "five blocks of 256 reach the 1024-frame target at once";
    EXPECT_EQ(t.underrunFrames, 0u);
    EXPECT_EQ(t.targetFrames, 1024u);
    // One more than the 100 trapped calls: live() drove a callback before the trap was installed.
    EXPECT_EQ(t.outputCallbacks, 101u);
    EXPECT_EQ(t.observations, 101u);
    EXPECT_EQ(t.hostTimeNumer, 1u);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. The first 4096 frames are
    // left out, so the start of playback does not weigh on the figure.
    EXPECT_NEAR(rms(played, 4096, 2, 0), 0.5 / std::sqrt(2.0), 0.002);
    // The right channel must be the exact negative of the left, which would expose swapped, mixed
    // or shifted channels that an RMS of one channel cannot show.
    for (std::size_t f = 100; f < 100 * 512; ++f)
        ASSERT_FLOAT_EQ(played[2 * f + 1], -played[2 * f]) << f;
}

TEST_F(HalRig, EveryContainerConvertsBothWaysThroughASimulatedDevice)
{
    struct Row {
        sim::SampleFormat format;
        bool bigEndian, nonInterleaved;
        // Largest error accepted per sample. For Int16, 1/16000 is about two steps of 1/32768; the
        // wider formats have to come within 1e-6.
        double tolerance;
    };
    const Row rows[] = {
        {sim::SampleFormat::Float32, false, false, 1e-6}, {sim::SampleFormat::Float32, true, true, 1e-6},
        {sim::SampleFormat::Float64, false, false, 1e-6}, {sim::SampleFormat::Float64, true, false, 1e-6},
        {sim::SampleFormat::Int16, false, false, 1.0 / 16000}, {sim::SampleFormat::Int16, true, true, 1.0 / 16000},
        {sim::SampleFormat::Int24, false, false, 1e-6}, {sim::SampleFormat::Int24, true, false, 1e-6},
        {sim::SampleFormat::Int24High, false, false, 1e-6}, {sim::SampleFormat::Int24High, true, true, 1e-6},
        {sim::SampleFormat::Int24Low, false, false, 1e-6}, {sim::SampleFormat::Int24Low, true, false, 1e-6},
        {sim::SampleFormat::Int32, false, false, 1e-6}, {sim::SampleFormat::Int32, true, false, 1e-6},
    };
    for (const Row &row : rows) {
        // Packs the row into one number for failure output: dividing by 4 gives the format, bit 1
        // is the byte order and bit 0 the layout.
        SCOPED_TRACE(int(row.format) * 4 + row.bigEndian * 2 + row.nonInterleaved);
        // Clears the previous row's devices so that the same two UIDs can be added again. The
        // streams of that row were already destroyed at the end of its loop body.
        sim::reset();
        const sim::StreamSpec stream{2, 0, row.format, row.bigEndian, row.nonInterleaved};
        sim::DeviceSpec micSpec = simpleDevice(QStringLiteral("mic"), true, stream);
        micSpec.signal.kind = sim::InputSignal::Kind::Tone;
        micSpec.signal.frequency = 750;
        micSpec.signal.amplitude = 0.75;
        const AudioObjectID mic = sim::addDevice(micSpec);
        const AudioObjectID spk = sim::addDevice(simpleDevice(QStringLiteral("spk"), false, stream));

        // In: the microphone's tone read back frame by frame.
        auto input = live(QStringLiteral("mic"), 0);
        ASSERT_TRUE(input);
        input->setInputPrivacy(false);
        ASSERT_TRUE(sim::runCycle(mic, 512)); // acknowledges the privacy flush
        ASSERT_TRUE(input->synchronizeInputConsumer());
        ASSERT_TRUE(sim::runCycle(mic, 512));
        ASSERT_EQ(input->inputAvailableFrames(), 512u);
        for (std::uint32_t f = 0; f < 512; ++f) {
            float frame[2];
            ASSERT_TRUE(input->readInputFrame(frame));
            // The tone's phase counts from the device's first frame. Two cycles of 512 went by
            // before the readable one, in live() and for the flush, so frame f here is frame 1024
            // + f of the tone.
            const double expected = 0.75 * std::sin(2 * M_PI * 750.0 * double(1024 + f) / 48000.0);
            ASSERT_NEAR(frame[0], expected, row.tolerance) << f;
            ASSERT_NEAR(frame[1], expected, row.tolerance) << f;
        }

        // Out: constant levels, which the resampler passes exactly, and clamping at full scale.
        auto output = live(QStringLiteral("spk"), 1);
        ASSERT_TRUE(output);
        std::vector<float> block(2 * 1024);
        for (std::size_t f = 0; f < 1024; ++f) {
            block[2 * f] = 0.5f;
            block[2 * f + 1] = -2.0f;
        }
        const float *lanes[1] = {block.data()};
        // Queues 3 x 1024 = 3072 frames: above the 1024-frame target, so the lane plays at once,
        // and below the 4800-frame backlog threshold, so nothing is trimmed.
        for (int w = 0; w < 3; ++w)
            ASSERT_TRUE(output->writeOutputBatch(lanes, 1, 1024));
        ASSERT_TRUE(sim::runCycle(spk, 512));
        const std::vector<float> played = sim::takeRecorded(spk);
        const bool integer = row.format != sim::SampleFormat::Float32 && row.format != sim::SampleFormat::Float64;
        for (std::size_t f = 100; f < 512; ++f) {
            ASSERT_NEAR(played[2 * f], 0.5, row.tolerance) << f;
            // Int16 at full scale reads back as -32767/32768, above -1. Int32 is left out because
            // a float has 24 significant bits, and (2^31 - 1) / 2^31 rounds to exactly 1.
            if (integer && row.format != sim::SampleFormat::Int32) // full scale is 2^(bits-1) - 1, never the most negative code
                ASSERT_GT(played[2 * f + 1], -1.0f) << f;
            // Integer formats clamp -2.0 to full scale, and 1/32000 is just wide enough for the
            // one step of 1/32768 that Int16 falls short of -1. Float formats carry -2.0 through
            // unclamped.
            ASSERT_NEAR(played[2 * f + 1], integer ? -1.0 : -2.0, integer ? 1.0 / 32000 : 1e-5) << f;
        }
    }
}

// The expected numbers are in frames at 48000 Hz, not at the device rate. A period of 512 at 44100
// Hz lasts 557.3 such frames, rounded up to 558, and twice that is 1116; 4096 at 96000 Hz is 2048,
// doubled to 4096. The thresholds agree with four times the target but at least 4800: 4 x 1116 =
// 4464 stays at 4800, while 4 x 4096 gives 16384.
TEST_F(HalRig, QueueNumbersFollowRateAndPeriod)
{
    struct Row {
        double rate;
        std::uint32_t period, blockFrames;
        std::uint64_t target, threshold;
    };
    const Row rows[] = {
        {48000, 512, 512, 1024, 4800},
        {44100, 512, 512, 1116, 4800},
        {48000, 128, 120, 512, 4800}, // small producer blocks: 128 + 384
        {96000, 4096, 1024, 4096, 16384},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        sim::reset();
        sim::DeviceSpec spec = simpleDevice(QStringLiteral("spk"), false, {2}, row.rate);
        spec.bufferFrames = row.period;
        const AudioObjectID device = sim::addDevice(spec);
        auto hal = live(QStringLiteral("spk"), 1, {}, row.period);
        ASSERT_TRUE(hal);
        std::vector<float> block(2 * row.blockFrames, 0.1f);
        const float *lanes[1] = {block.data()};
        // All 32 blocks go in before a cycle takes anything out, up to 32 x 1024 = 32768 frames,
        // and the queue has to accept them even where that is beyond the threshold.
        for (int w = 0; w < 32; ++w)
            ASSERT_TRUE(hal->writeOutputBatch(lanes, 1, row.blockFrames));
        ASSERT_TRUE(sim::runCycle(device, row.period));
        const auto t = hal->outputTelemetry();
        EXPECT_EQ(t.targetFrames, row.target);
        EXPECT_EQ(t.backlogThresholdFrames, row.threshold);
    }
}

TEST_F(HalRig, ABacklogIsTrimmedToTheTargetAndFadesBackIn)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = live(QStringLiteral("spk"), 1);
    std::vector<float> block(2 * 1000, 0.25f);
    const float *lanes[1] = {block.data()};
    // 6 x 1000 frames exceed the 4800-frame threshold, so the next callback cuts 6000 - 1024 =
    // 4976 of them and keeps the target.
    for (int w = 0; w < 6; ++w)
        ASSERT_TRUE(hal->writeOutputBatch(lanes, 1, 1000));
    ASSERT_TRUE(sim::runCycle(device, 512));
    auto t = hal->outputTelemetry();
    EXPECT_EQ(t.backlogEvents, 1u);
    EXPECT_EQ(t.backlogCutoffFrames, 6000u - 1024);
    EXPECT_EQ(t.backlogDroppedFrames, 4976u);
    EXPECT_EQ(t.backlogAfterTrimFrames, 1024u);
    EXPECT_FALSE(t.backlogPending);
    std::vector<float> played = sim::takeRecorded(device);
    EXPECT_EQ(rms(played, 0, 1, 0), 0.0) << "the trimming cycle is silent";
    ASSERT_TRUE(sim::runCycle(device, 512));
    played = sim::takeRecorded(device);
    EXPECT_LT(std::fabs(played[0]), 0.01f) << "fades in over 8 ms";
    // Frame 500 lies past the ramp, since 8 ms at 48000 Hz is 384 frames.
    EXPECT_NEAR(played[2 * 500], 0.25f, 1e-5);
}

// Lane 0 feeds device channels 0 and 1, lane 1 feeds 2 and 3, so in the recording index 4 * f is
// lane 0's left sample and 4 * f + 2 is lane 1's.
TEST_F(HalRig, AFlushSilencesOneLaneUntilSixtyFourFreshFramesWhileTheOtherPlaysOn)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false, {4}));
    auto hal = live(QStringLiteral("spk"), 1, {{0, 1}, {2, 3}});
    ASSERT_TRUE(hal);
    std::vector<float> a(2 * 256, 0.5f), b(2 * 256, 0.25f);
    const float *lanes[2] = {a.data(), b.data()};
    for (int w = 0; w < 4; ++w)
        ASSERT_TRUE(hal->writeOutputBatch(lanes, 2, 256));
    ASSERT_TRUE(sim::runCycle(device, 512)); // primes at its target and plays
    for (int w = 0; w < 2; ++w)
        ASSERT_TRUE(hal->writeOutputBatch(lanes, 2, 256));
    // Drops the priming cycle's recording, so that later reads hold one cycle each.
    sim::takeRecorded(device);

    // Requests on a lane are numbered upwards. Neither 0, which is no request, nor a lane that
    // does not exist may ever report completion.
    const std::uint64_t first = hal->requestFlush(0);
    const std::uint64_t second = hal->requestFlush(0);
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(hal->flushComplete(second, 0));
    EXPECT_FALSE(hal->flushComplete(0, 0));
    EXPECT_FALSE(hal->flushComplete(1, 9));
    const std::uint64_t handover = hal->requestHandover(0);
    EXPECT_EQ(handover, second + 1) << "a hand-over while a flush is pending is a flush";
    hal->synchronizeOutputProducer(0);
    // The stale queue (1024 frames) plays on lane 1 and is silence on lane 0, but for the fade of what lane 0's
    // resampler had already taken (its 32 frames of look-ahead) at the start of the first cycle; then 64 fresh
    // frames settle.
    std::vector<float> played;
    int cycles = 0;
    // The bound of 8 cycles turns a flush that never completes into a failed count below instead
    // of a hang.
    while (!hal->flushComplete(handover, 0) && cycles < 8) {
        ASSERT_TRUE(hal->writeOutputBatch(lanes, 2, 256));
        ASSERT_TRUE(hal->writeOutputBatch(lanes, 2, 256));
        ASSERT_TRUE(sim::runCycle(device, 512));
        ++cycles;
        played = sim::takeRecorded(device);
        // Counts the leading frames of lane 0 that still sound. It stays 0 after the first cycle,
        // so from then on the whole period has to be exactly silent.
        std::size_t fade = 0;
        while (cycles == 1 && fade < 512 && played[4 * fade] != 0.0f)
            ++fade;
        if (cycles == 1)
            EXPECT_GE(fade, 24u) << "the first cycle fades the lane out";
        ASSERT_LE(fade, 32u);
        for (std::size_t f = 1; f < fade; ++f)
            ASSERT_LT(played[4 * f], played[4 * (f - 1)]) << "falls frame by frame: " << f;
        for (std::size_t f = fade; f < 512; ++f)
            ASSERT_EQ(played[4 * f], 0.0f) << cycles << " " << f;
        EXPECT_NEAR(played[4 * 300 + 2], 0.25f, 1e-5) << "the other lane plays on";
    }
    EXPECT_EQ(cycles, 3) << "two cycles of stale frames, then the one that consumes 64 fresh frames";
    EXPECT_TRUE(hal->flushComplete(first, 0)) << "one completion answers every earlier request";
    ASSERT_TRUE(hal->writeOutputBatch(lanes, 2, 256));
    ASSERT_TRUE(hal->writeOutputBatch(lanes, 2, 256));
    ASSERT_TRUE(sim::runCycle(device, 512));
    played = sim::takeRecorded(device);
    EXPECT_NEAR(played[4 * 400], 0.5f, 1e-3) << "plays again from the next cycle";

    // The producer still passes both lanes after the detach, and the batch must be accepted as
    // before.
    hal->detachOutputLane(1);
    ASSERT_TRUE(hal->writeOutputBatch(lanes, 2, 256));
    ASSERT_TRUE(hal->writeOutputBatch(lanes, 2, 256));
    ASSERT_TRUE(sim::runCycle(device, 512));
    played = sim::takeRecorded(device);
    EXPECT_EQ(played[4 * 400 + 2], 0.0f) << "a detached lane is silent";
}

// Reading many input frames in one call takes the very bytes that single frame reads take: twin devices
// playing the same tone, one read frame by frame and one in bulk, across the ring's wrap, with counts
// beyond what is buffered, and while the input is private.
TEST_F(HalRig, BulkInputReadsTakeTheFramesOfSingleReads)
{
    // A frame takes 32 x 4 = 128 bytes, and 4 MiB / 128 = 32768.
    constexpr std::uint32_t Channels = 32; // the 4 MiB ring wraps every 32768 frames
    std::unique_ptr<CoreAudioHal> byFrame, inBulk;
    AudioObjectID ids[2] = {};
    for (int d = 0; d < 2; ++d) {
        const QString uid = d ? QStringLiteral("bulk") : QStringLiteral("single");
        sim::DeviceSpec spec = simpleDevice(uid, true, {Channels});
        spec.signal.kind = sim::InputSignal::Kind::Tone;
        spec.signal.frequency = 997;
        spec.signal.amplitude = 0.5;
        ids[d] = sim::addDevice(spec);
        (d ? inBulk : byFrame) = live(uid, 0);
        ASSERT_TRUE(d ? inBulk : byFrame);
        (d ? inBulk : byFrame)->setInputPrivacy(false);
        ASSERT_TRUE(sim::runCycle(ids[d], 512)); // acknowledges the privacy flush
        ASSERT_TRUE((d ? inBulk : byFrame)->synchronizeInputConsumer());
    }
    // Each cycle uses up all five counts: 1 + 7 + 129 + 300 = 437 of the 512 frames, then 700
    // finds only 75 left and comes back short. That gives one short read per cycle, 80 in all.
    const std::size_t counts[] = {1, 7, 129, 300, 700};
    std::vector<float> a(Channels * 701), b(Channels * 701);
    std::size_t next = 0, frames = 0, shortReads = 0;
    float peak = 0.0f;
    bool clean = true;
    for (int cycle = 0; cycle < 80; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(sim::runCycle(ids[0], 512));
        ASSERT_TRUE(sim::runCycle(ids[1], 512));
        ASSERT_EQ(inBulk->inputAvailableFrames(), byFrame->inputAvailableFrames());
        for (bool drained = false; !drained;) {
            const std::size_t count = counts[next++ % std::size(counts)];
            std::size_t single = 0;
            while (single < count && byFrame->readInputFrame(a.data() + single * Channels))
                ++single;
            // Created after the single reads, so that only the bulk read is judged.
            RealtimeGuard guard;
            const std::size_t bulk = inBulk->readInputFrames(b.data(), count);
            clean = clean && guard.clean();
            ASSERT_EQ(bulk, single) << count;
            ASSERT_EQ(std::memcmp(a.data(), b.data(), single * Channels * sizeof(float)), 0) << count;
            ASSERT_EQ(inBulk->inputAvailableFrames(), byFrame->inputAvailableFrames());
            for (std::size_t i = 0; i < single * Channels; ++i)
                peak = std::max(peak, std::fabs(b[i]));
            frames += single;
            drained = single < count;
            shortReads += drained;
        }
    }
    EXPECT_TRUE(clean);
    // 80 cycles of 512 frames make 40960, more than one turn of the ring.
    EXPECT_GT(frames, 32768u); // past the wrap
    EXPECT_EQ(shortReads, 80u);
    EXPECT_NEAR(peak, 0.5f, 0.01f); // the tone, not silence

    byFrame->setInputPrivacy(true);
    inBulk->setInputPrivacy(true);
    ASSERT_TRUE(sim::runCycle(ids[0], 512));
    ASSERT_TRUE(sim::runCycle(ids[1], 512));
    EXPECT_FALSE(byFrame->readInputFrame(a.data()));
    EXPECT_EQ(inBulk->readInputFrames(b.data(), 10), 0u);
}

// Tells two kinds of refusal apart: a malformed call is turned away and leaves the stream usable,
// while a non-finite sample fails it for good and latches the run's fault.
TEST_F(HalRig, ProducerRefusalsLatchTheirFaults)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = live(QStringLiteral("spk"), 1);
    // Holds one frame more than the largest accepted batch of 1024, so the refused count of 1025
    // still describes real memory.
    std::vector<float> block(2 * 1025, 0.1f);
    const float *lanes[1] = {block.data()};
    EXPECT_FALSE(hal->writeOutputBatch(lanes, 1, 0));
    EXPECT_FALSE(hal->writeOutputBatch(lanes, 1, 1025));
    EXPECT_FALSE(hal->writeOutputBatch(lanes, 0, 10));
    EXPECT_FALSE(hal->failed());
    // Index 7 is the right sample of frame 3, inside the 10 frames offered next.
    block[7] = std::nanf("");
    EXPECT_FALSE(hal->writeOutputBatch(lanes, 1, 10));
    EXPECT_TRUE(hal->failed());
    EXPECT_STREQ(hal->failureReason(), "output-nonfinite");
    block[7] = 0;
    EXPECT_FALSE(hal->writeOutputBatch(lanes, 1, 10)) << "latched for good";
    EXPECT_TRUE(safety->state().faultLatched()) << "an active output publishes into the run";
    ASSERT_TRUE(sim::runCycle(device, 512));
    EXPECT_EQ(rms(sim::takeRecorded(device), 0, 1, 0), 0.0);
}

} // namespace
