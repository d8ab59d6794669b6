// Application sources and the automatic system capture with running audio on the simulated default machine.
// No capture thread exists yet, so every capture start fails: what is tested is where the failed captures go
// (always into a lease, destroyed on the retire thread) and how often a start is tried again.
// The device-work service is one per process: ctest runs every test here in a process of its own.

#include "audio/tests/SimMachine.h"
#include "devices/tests/DefaultMachinePlan.h"
#include "devices/tests/DeviceWorkPolling.h"
#include "devices/tests/DevicesTestApplication.h"

#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/AudioSessionLease.h"
#include "devices/CaptureSources.h"
#include "devices/DeviceInventory.h"
#include "devices/StartupRouting.h"
#include "devices/tests/ApplicationDocument.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/FirstInventory.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"
#include "sim/WallClockStep.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;

const QString kPlayer = QStringLiteral("/Applications/Player.app/Contents/MacOS/Player");
constexpr quint32 kPlayerPid = 73001;
const QString kSource = QStringLiteral("app-player");

class CapturedSources : public ::testing::Test {
protected:
    static void SetUpTestSuite() { parv::testing::installDevicesTestApplication(); }

    void SetUp() override
    {
        sim::loadDefaultMachine();
        sim::addProcess({kPlayerPid, 1, 0, kPlayer.toUtf8()});
        runtime = std::make_unique<Runtime>(nullptr, false);
        ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
        QString error;
        const QJsonObject document = parv::testing::documentWithApplication(kSource, kPlayer);
        ASSERT_TRUE(runtime->sessionState().model.load(document, error)) << error.toStdString();
        ASSERT_TRUE(runtime->beginAudioDeviceStart(parv::testing::defaultMachinePlan(), QStringLiteral("shared"), error,
                                                   std::nullopt))
            << error.toStdString();
        ASSERT_TRUE(pollUntil(5s, [this] { return work().activeLease && !work().routingWriteInFlight; }))
            << core().statusError.toStdString();
    }

    void TearDown() override
    {
        runtime->stopLeasedAudio();
        pollUntil(5s, [this] { return !runtime->audioMutationBusy(); });
        runtime.reset();
    }

    template <class Done>
    bool pollUntil(std::chrono::milliseconds timeout, Done done)
    {
        return parv::testing::pollDeviceWorkUntil(*runtime, timeout, done);
    }

    AudioDeviceState &work() { return runtime->deviceState(); }
    CoreState &core() { return runtime->coreState(); }
    CaptureSources &captures() { return *core().captures; }
    QString destroyed() { return runtime->audioDeviceWorkSnapshot().value("destroyed").toString(); }

    // A system-capture attempt with none before it; its steady time, or nothing when none was made.
    std::optional<std::int64_t> firstSystemCaptureAttempt()
    {
        if (captures().systemCapture.active())
            runtime->ensureMacSystemCapture(); // the activation's own attempt, now seen failed
        if (captures().systemCapture.active())
            return std::nullopt;
        captures().systemCaptureAttemptAt.reset();
        runtime->ensureMacSystemCapture();
        return captures().systemCaptureAttemptAt;
    }

    std::unique_ptr<Runtime> runtime;
};

// A start that fails leaves its capture and preparation; the next poll retires both into a lease, whose
// retirement destroys the capture off the main thread.
TEST_F(CapturedSources, FailedStartIsRetiredThroughALease)
{
    const QJsonObject reply = runtime->command("sourceAttach", {{"sourceId", kSource}, {"pid", double(kPlayerPid)}});
    EXPECT_EQ(reply, (QJsonObject{{"ok", false}, {"error", "无法启动回环采集线程"}}));
    ASSERT_EQ(captures().applications.count(kSource), 1u);
    ASSERT_EQ(captures().preparations.count(kSource), 1u);
    EXPECT_FALSE(captures().preparations.at(kSource).retired);
    EXPECT_EQ(core().applicationStartErrors.value(kSource).toString(), "无法启动回环采集线程");
    EXPECT_TRUE(core().applicationSelections.isEmpty()); // only a capture that started is remembered

    const QString before = destroyed();
    runtime->pollApplicationPreparations();
    EXPECT_TRUE(captures().applications.empty());
    EXPECT_TRUE(captures().preparations.empty());
    EXPECT_TRUE(pollUntil(5s, [&] { return destroyed() != before; }));
}

// A lease whose 64 source slots are taken refuses the capture: the preparation stays retired with the capture
// out of the graph, a detach forgives that, and the next poll retires it with a lease of its own.
TEST_F(CapturedSources, FullLeaseKeepsTheRetirementPendingForTheNextPoll)
{
    runtime->command("sourceAttach", {{"sourceId", kSource}, {"pid", double(kPlayerPid)}});
    QString error;
    std::shared_ptr<AudioSessionLease> full = work().deviceWork->reserveSourceRetirement(1, error);
    ASSERT_TRUE(full) << error.toStdString();
    for (auto &slot : full->sources)
        slot = std::make_unique<ExternalMusic>();
    EXPECT_FALSE(runtime->retireApplicationSource(kSource, error, full, false));
    EXPECT_EQ(error, "音源回收容量不足");
    full.reset();
    ASSERT_EQ(captures().applications.count(kSource), 1u);
    EXPECT_TRUE(captures().preparations.at(kSource).retired);
    EXPECT_FALSE(captures().applications.at(kSource)->admitted());

    runtime->pollApplicationPreparations();
    EXPECT_TRUE(captures().applications.empty());
    EXPECT_TRUE(captures().preparations.empty());
    EXPECT_TRUE(core().statusError.isEmpty()) << core().statusError.toStdString();
}

// Attaching a process past pid_t's range never reaches the platform as a negative pid.
TEST_F(CapturedSources, PidPastTheSignedRangeIsNoProcess)
{
    sim::addProcess({4294967295u, 1, 0, kPlayer.toUtf8()});
    for (double pid : {2147483648.0, 4294967295.0}) {
        const QJsonObject reply = runtime->command("sourceAttach", {{"sourceId", kSource}, {"pid", pid}});
        EXPECT_EQ(reply.value("error").toString(), "应用身份与当前进程不符；未采集或回退其他程序") << pid;
    }
    EXPECT_TRUE(captures().applications.empty());
}

// A stop hands every capture still held to the session's lease, so none is destroyed on the main thread.
TEST_F(CapturedSources, StopHandsCapturesToTheLease)
{
    runtime->command("sourceAttach", {{"sourceId", kSource}, {"pid", double(kPlayerPid)}});
    captures().preparations.clear(); // as if admitted: only the stop takes it out
    ExternalMusic *capture = captures().applications.at(kSource).get();
    std::shared_ptr<AudioSessionLease> lease = work().activeLease; // held until checked
    ASSERT_TRUE(runtime->stopLeasedAudio());
    EXPECT_TRUE(captures().applications.empty());
    EXPECT_EQ(lease->sources[0].get(), capture);
    lease.reset();
    EXPECT_TRUE(pollUntil(5s, [this] { return !runtime->audioMutationBusy(); }));
}

// While a channel mixes the system source the runtime tries the system capture at most every 2000 ms of
// steady time; a capture that did not start never enters the graph and is stopped at the next poll.
TEST_F(CapturedSources, SystemCaptureAttemptsAreSpaced)
{
    ExternalMusic &system = captures().systemCapture;
    const std::optional<std::int64_t> attempt = firstSystemCaptureAttempt();
    ASSERT_TRUE(attempt);
    const std::int64_t first = *attempt;
    EXPECT_TRUE(system.active());
    EXPECT_FALSE(captures().systemCaptureBound);
    EXPECT_FALSE(system.admitted());
    EXPECT_EQ(runtime->macSystemCapturePhase(), 4);

    runtime->ensureMacSystemCapture(); // the failure is seen: stopped, the next start waits
    EXPECT_FALSE(system.active());
    EXPECT_FALSE(captures().systemCaptureBound);
    EXPECT_EQ(*captures().systemCaptureAttemptAt, first);
    runtime->ensureMacSystemCapture();
    EXPECT_EQ(*captures().systemCaptureAttemptAt, first);

    *captures().systemCaptureAttemptAt -= 2'000'000'000; // 2000 ms later
    runtime->ensureMacSystemCapture();
    EXPECT_GT(*captures().systemCaptureAttemptAt, first - 2'000'000'000);
    EXPECT_TRUE(system.active());

    // Without a channel of the system source the capture goes at once.
    QJsonObject document = runtime->sessionState().model.document();
    QJsonArray channels;
    QStringList removed;
    for (const QJsonValue &channel : document.value("channels").toArray()) {
        if (!channel.toObject().value("sourceIds").toArray().contains(QJsonValue("source-system")))
            channels.append(channel);
        else
            removed.append(channel.toObject().value("id").toString());
    }
    QJsonArray sends;
    for (const QJsonValue &send : document.value("sends").toArray()) {
        if (!removed.contains(send.toObject().value("channelId").toString()))
            sends.append(send);
    }
    document.insert("channels", channels);
    document.insert("sends", sends);
    QString error;
    ASSERT_TRUE(runtime->sessionState().model.load(document, error)) << error.toStdString();
    ASSERT_FALSE(Runtime::applicationHasChannel(runtime->sessionState().model, "source-system"));
    runtime->ensureMacSystemCapture();
    EXPECT_FALSE(system.active());
    EXPECT_EQ(runtime->macSystemCapturePhase(), 0);
}

// The wall clock stepped back an hour between two attempts (a time-server correction) neither stalls the
// next system-capture start nor brings it sooner: it comes 2000 ms of steady time after the last.
TEST_F(CapturedSources, SystemCaptureAttemptsOutlastABackwardWallClockStep)
{
    const std::optional<std::int64_t> attempt = firstSystemCaptureAttempt();
    ASSERT_TRUE(attempt);
    const std::int64_t first = *attempt;

    sim::stepWallClock(-3'600'000);
    std::int64_t polls = 0;
    const bool retried = pollUntil(3500ms, [&] {
        runtime->ensureMacSystemCapture();
        ++polls;
        return *captures().systemCaptureAttemptAt != first;
    });
    sim::stepWallClock(3'600'000);
    ASSERT_TRUE(retried) << "no attempt within 3.5 s of the last";
    EXPECT_GE(*captures().systemCaptureAttemptAt - first, 2'000'000'000);
    EXPECT_GT(polls, 10); // polled all along, not once after a long sleep
    EXPECT_TRUE(captures().systemCapture.active());
}

} // namespace
