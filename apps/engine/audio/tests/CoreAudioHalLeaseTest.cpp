/*
 * Walks a device stream through its lifetime of prepare, start, first callback, activation with a
 * token, fault, revoke and close, and checks what each step allows. Faults are raised by changing
 * the simulated device, and reconcile() tells how far they have been settled: 0 with nothing to
 * do, 1 while a fault waits for a matching token, 2 once it is latched in the run, 3 when it came
 * before activation, and 4 after a revoke or a close request. The tests also cover a callback that
 * overlaps the close, input privacy, and the limit on registered callbacks.
 */
#include "DeviceChangeRows.h"
#include "HalRig.h"

#include "audio/CoreAudioHalData.h"
#include "time/MachTime.h"

#include <thread>

namespace {

using namespace parv::testing;

// Activation needs a started stream and one callback seen on the lane, in that order. Refused
// tokens do no harm: the valid one is still accepted afterwards, and repeating it succeeds, but
// another token is not taken through this call.
TEST_F(HalRig, LeaseTableOfActivationRefreshReconcileAndRevoke)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = open(QStringLiteral("spk"), 1);
    QString error;
    EXPECT_FALSE(hal->activatePrepared(token)) << "not running yet";
    ASSERT_TRUE(hal->start(error));
    EXPECT_FALSE(hal->witnessed());
    EXPECT_FALSE(hal->activatePrepared(token)) << "no lane witnessed yet";
    sim::runCycle(device, 512);
    EXPECT_TRUE(hal->witnessed());
    EXPECT_FALSE(hal->activatePrepared(0));
    EXPECT_FALSE(hal->activatePrepared(16777215));
    EXPECT_TRUE(hal->activatePrepared(token));
    EXPECT_TRUE(hal->activatePrepared(token)) << "again with the same token";
    EXPECT_FALSE(hal->activatePrepared(token + 1));
    EXPECT_EQ(hal->reconcile(), 0u);

    // A fault under an old token is deferred; refreshed with the run's current token it is latched.
    const std::uint32_t newer = safety->issue(0, true, std::nullopt, false).gateToken;
    // The run has moved on while the stream still holds the old token; without this difference the
    // deferred case below would not be exercised.
    ASSERT_NE(newer, token);
    sim::setStreamFormat(sim::deviceId(QStringLiteral("spk")) + 1, {2, 0, sim::SampleFormat::Int16});
    EXPECT_TRUE(hal->failed());
    EXPECT_TRUE(hal->deviceChanged());
    EXPECT_STREQ(hal->failureReason(), "device-change");
    EXPECT_FALSE(safety->state().faultLatched());
    EXPECT_EQ(hal->reconcile(), 1u) << "retried while the token still differs";
    // A refresh is accepted although the stream has already failed. It supplies the matching token
    // that lets the next reconcile() latch the fault, taking the result from 1 to 2.
    EXPECT_TRUE(hal->refreshActive(newer));
    EXPECT_EQ(hal->reconcile(), 2u);
    EXPECT_TRUE(safety->state().faultLatched());
    EXPECT_EQ(hal->reconcile(), 2u);
    // Revoking overrides even a settled fault: the result goes from 2 to 4, and neither a refresh
    // nor a start is accepted from then on.
    hal->revoke();
    EXPECT_EQ(hal->reconcile(), 4u);
    EXPECT_FALSE(hal->refreshActive(newer)) << "revoked is final";
    EXPECT_FALSE(hal->start(error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 设备不在可启动状态"));
}

// A running output that dies or changes rate fails as a device change, whether the device reports it in the
// output scope or only in the global scope, where the opening read liveness and rate.
TEST_F(HalRig, LivenessAndRateChangesFailTheDeviceInEitherScope)
{
    for (const auto &row : parv::testing::deadOrReRatedOutputs()) {
        SCOPED_TRACE(row.name);
        sim::reset();
        const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
        auto hal = live(QStringLiteral("spk"), 1);
        ASSERT_TRUE(hal);
        ASSERT_FALSE(hal->failed());
        parv::testing::applyDeviceChange(device, row);
        EXPECT_TRUE(hal->failed());
        EXPECT_TRUE(hal->deviceChanged());
        // Destroys the stream before counting, since its listeners exist as long as it does, and
        // before the next row resets the simulation.
        hal.reset();
        EXPECT_EQ(sim::listenerCount(), 0u) << "every watch is removed";
    }
}

// Covers two moments before activation: an input that is already running when its rate changes,
// and an output that is prepared but not yet started when its buffer size changes. Both end at 3,
// and neither can go further.
TEST_F(HalRig, AListenerBeforeActivationSettlesTheFaultAndBlocksActivation)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("mic"), true));
    auto hal = open(QStringLiteral("mic"), 0);
    QString error;
    ASSERT_TRUE(hal->start(error));
    sim::runCycle(device, 512);
    sim::setNominalRate(device, 44100);
    EXPECT_FALSE(hal->activatePrepared(token));
    EXPECT_EQ(hal->reconcile(), 3u);
    EXPECT_FALSE(safety->state().faultLatched()) << "an input never publishes";

    sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto output = open(QStringLiteral("spk"), 1);
    sim::setBufferFrames(sim::deviceId(QStringLiteral("spk")), 256);
    EXPECT_FALSE(output->start(error)) << "a format change after prepare refuses the start";
    EXPECT_EQ(error, QStringLiteral("Core Audio 设备不在可启动状态"));
    EXPECT_EQ(output->reconcile(), 3u);
}

TEST_F(HalRig, StartFailureNamesTheStatusAndLatchesUnspecified)
{
    sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = open(QStringLiteral("spk"), 1);
    sim::Fault f;
    // Only the start call is made to fail, so opening the device has succeeded and there is
    // something left to close.
    f.call = sim::Call::Start;
    f.status = kAudioHardwareNotRunningError;
    sim::injectFault(f);
    QString error;
    std::int32_t status = 0;
    EXPECT_FALSE(hal->start(error, &status));
    EXPECT_EQ(status, std::int32_t(kAudioHardwareNotRunningError));
    // The number in the message is the injected status in hexadecimal.
    EXPECT_EQ(error, QStringLiteral("Core Audio 启动设备失败（状态 0x73746f70）；设备保持静音"));
    EXPECT_STREQ(hal->failureReason(), "unspecified");
    EXPECT_TRUE(hal->close(error)) << "a start was requested, so close stops it";
}

// While a callback is still inside, close() may neither free its state nor wait for ever. The
// first call waits half a second and gives up; the second reports a different, final error.
TEST_F(HalRig, CloseWaitsForAStuckCallbackNoLongerThanHalfASecondAndKeepsItsState)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = live(QStringLiteral("spk"), 1);
    ASSERT_TRUE(hal);
    // The output procedure reads the clock before and after entering the cookie: park at the second.
    sim::parkIoThread(device, 2);
    // The cycle needs a thread of its own, because it stays parked inside the procedure while this
    // thread closes the stream.
    std::thread io([&] { sim::runCycle(device, 512); });
    ASSERT_TRUE(sim::waitParked(5'000'000'000));
    const std::uint64_t before = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    QString error;
    EXPECT_FALSE(hal->close(error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 回调退出尚未确认，资源保持隔离"));
    EXPECT_GE(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - before, 500'000'000u) << "virtual time, not real";
    EXPECT_FALSE(hal->close(error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 关闭尚未确认，资源保持隔离，请重新启动程序"));
    EXPECT_TRUE(hal->failed()) << "the gate is closed: answers as if closed";
    std::vector<float> block(512, 0.5f);
    const float *lanes[1] = {block.data()};
    EXPECT_FALSE(hal->writeOutputBatch(lanes, 1, 256));
    EXPECT_EQ(hal->requestFlush(0), 0u);
    // Has to come before the release: the callback resumes only after the owner is gone, and still
    // uses that state until join() returns.
    hal.reset(); // the Data is retained, not freed, while the callback is inside
    sim::releaseParked();
    io.join();
    EXPECT_EQ(sim::listenerCount(), 0u);
}

TEST_F(HalRig, ALateCallbackAfterTheGateIsSilentAndCloseTwiceIsTrue)
{
    const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    auto hal = live(QStringLiteral("spk"), 1);
    std::vector<float> block(2 * 1024, 0.5f);
    const float *lanes[1] = {block.data()};
    // Leaves 3072 frames of audible signal queued, so the silence below comes from the closed gate
    // and not from an empty queue.
    for (int w = 0; w < 3; ++w)
        ASSERT_TRUE(hal->writeOutputBatch(lanes, 1, 1024));
    hal->requestClose();
    EXPECT_EQ(hal->reconcile(), 4u);
    ASSERT_TRUE(sim::runCycle(device, 512)) << "still started: the close has not stopped it";
    for (float v : sim::takeRecorded(device))
        ASSERT_EQ(v, 0.0f);
    QString error;
    EXPECT_TRUE(hal->close(error)) << error.toStdString();
    EXPECT_TRUE(hal->close(error));
    EXPECT_TRUE(hal->failed());
    // An orderly close answers as failed but names no fault, and telemetry falls back to its
    // resting values, such as a time base of 0 where an open stream gives 1.
    EXPECT_STREQ(hal->failureReason(), "none");
    EXPECT_EQ(hal->inputTelemetry().privacyMuted, true);
    EXPECT_EQ(hal->outputTelemetry().hostTimeNumer, 0u);
    EXPECT_EQ(sim::ioProcCount(device), 0u);
    EXPECT_EQ(sim::listenerCount(), 0u);
}

TEST_F(HalRig, InputPrivacyDiscardsWhatWasCapturedBeforeTheChange)
{
    sim::DeviceSpec spec = simpleDevice(QStringLiteral("mic"), true);
    spec.signal.kind = sim::InputSignal::Kind::Tone;
    const AudioObjectID device = sim::addDevice(spec);
    auto hal = live(QStringLiteral("mic"), 0);
    EXPECT_FALSE(hal->synchronizeInputConsumer()) << "private from the start";
    hal->setInputPrivacy(false);
    EXPECT_FALSE(hal->synchronizeInputConsumer()) << "the flush is not acknowledged yet";
    sim::runCycle(device, 256);
    EXPECT_TRUE(hal->synchronizeInputConsumer());
    // The cycle that acknowledged the flush contributed nothing: only this one's 256 frames are
    // readable.
    sim::runCycle(device, 256);
    EXPECT_EQ(hal->inputAvailableFrames(), 256u);
    hal->setInputPrivacy(true);
    float frame[2];
    // Takes effect at once, with 256 frames still buffered and no cycle run in between.
    EXPECT_FALSE(hal->readInputFrame(frame));
    sim::runCycle(device, 256);
    hal->setInputPrivacy(false);
    sim::runCycle(device, 256);
    EXPECT_TRUE(hal->synchronizeInputConsumer());
    EXPECT_EQ(hal->inputAvailableFrames(), 0u) << "everything captured before the change is gone";
    sim::runCycle(device, 128);
    EXPECT_EQ(hal->inputAvailableFrames(), 128u);
    const auto t = hal->inputTelemetry();
    EXPECT_FALSE(t.privacyMuted);
    // One flush for each of the three privacy changes. The six packets are the five cycles run
    // here and the one from live().
    EXPECT_EQ(t.flushRequested, 3u);
    EXPECT_EQ(t.flushCompleted, 3u);
    EXPECT_EQ(t.capturePackets, 6u);
}

// Run in a child process: the cookie table is per process and never gives a slot back.
TEST_F(HalRig, TheDeviceAfterTheLastOfFourThousandNinetySixCookiesIsRefused)
{
    sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    // The child leaves through _Exit, without running destructors or the test framework's
    // shutdown; its exit code carries the verdict.
    EXPECT_EXIT(
        {
            CoreAudioHal::Request request;
            request.uid = QStringLiteral("spk");
            request.direction = 1;
            QString error;
            int opened = 0;
            for (;;) {
                auto hal = CoreAudioHal::prepare(request, safety, 1, 1, error);
                if (!hal)
                    break;
                // May stop short of 4096, since the child inherits the slots that earlier tests in
                // this process have used.
                ++opened;
                QString ignored;
                // Closing each stream shows that the refusal comes from slots used up, not from
                // streams still open.
                hal->close(ignored);
            }
            const bool ok = error == QStringLiteral("Core Audio 安全回调注册次数已达上限，请重新启动程序")
                && opened <= 4096;
            std::fprintf(stderr, "opened %d\n", opened);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "opened");
}

} // namespace
