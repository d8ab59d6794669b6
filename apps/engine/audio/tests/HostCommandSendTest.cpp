#include <gtest/gtest.h>

#include "HalRig.h"

#include "audio/CoreAudioHal.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/NativeResourceSafety.h"
#include "audio/RunSafety.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// The control side of the command protocol, driven against a fake consumer thread that stands where the
// producer would: it takes commands, lets a test change the host as the producer would, and acknowledges.

namespace {

using parv::engine::WasapiAudio;
using Data = WasapiAudio::Data;
using Command = Data::Command;
using Clock = std::chrono::steady_clock;
namespace pa = parv::engine::private_audio;
namespace sim = parv::platform::sim;
using parv::engine::CoreAudioHal;

const QString notRunning = QStringLiteral("原生音频线程未运行");
const QString ringFull = QStringLiteral("音频命令队列已满，参数未执行");
const QString notAcknowledged = QStringLiteral("音频线程未确认控制命令，已锁定输出静音");
const QString gateChanged = QStringLiteral("Core Audio 安全状态在绑定期间改变，输出保持静音");

// Takes commands off the ring, runs the test's idea of applying each, then acknowledges as the producer does.
class FakeConsumer {
public:
    FakeConsumer(Data &data, std::function<void(const Command &)> apply) : data(data), apply(std::move(apply))
    {
        thread = std::thread([this] { run(); });
    }
    ~FakeConsumer()
    {
        stop = true;
        thread.join();
    }

private:
    void run()
    {
        Command command;
        while (!stop) {
            data.wake.acquireUntil(pa::steadyNowNs() + 1'000'000);
            while (data.commands.pop(command)) {
                apply(command);
                data.appliedSequence.store(command.sequence, std::memory_order_release);
                data.acknowledge.releaseIfNone();
            }
        }
    }

    Data &data;
    std::function<void(const Command &)> apply;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Host {
    std::atomic<bool> emergency{false};
    std::unique_ptr<Data> data = std::make_unique<Data>(emergency);

    Host()
    {
        data->sessionToken = 1;
        data->runningFlag = true;
    }
};

Command ofKind(std::int32_t kind)
{
    Command command;
    command.kind = kind;
    return command;
}

// A stopped host refuses at once and queues nothing; a full ring refuses without queueing but the sequence
// counter still moves on, so the next command never reuses a number.
TEST(HostCommandSend, RefusesOnAStoppedHostAndAFullRing)
{
    Host host;
    host.data->runningFlag = false;
    QString error;
    bool queued = true;
    EXPECT_FALSE(host.data->send(ofKind(Command::Flush), error, &queued));
    EXPECT_EQ(error, notRunning);
    EXPECT_FALSE(queued);
    EXPECT_EQ(host.data->commands.size(), 0u);
    EXPECT_EQ(host.data->commandSequence, 0u);

    host.data->runningFlag = true;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(host.data->commands.push(ofKind(Command::Flush)));
    queued = true;
    EXPECT_FALSE(host.data->send(ofKind(Command::Flush), error, &queued));
    EXPECT_EQ(error, ringFull);
    EXPECT_FALSE(queued);
    EXPECT_EQ(host.data->commandSequence, 1u);
    EXPECT_EQ(host.data->commands.size(), 64u);
    EXPECT_EQ(host.data->failureCode.load(), parv::engine::BlockFailure::None);
    EXPECT_FALSE(host.data->hardFailure);
    EXPECT_FALSE(host.data->stopRequest);
}

// Nobody applies the command: after about 500 ms the sender gives up, latches -4 with the control-timeout
// flag, asks the producer to stop and fails a pending receipt; the fault reaches the run-safety word through
// the host's lease record, or the shared emergency flag on a host without one.
TEST(HostCommandSend, UnacknowledgedCommandLatchesAControlTimeout)
{
    for (bool leased : {true, false}) {
        SCOPED_TRACE(leased ? "leased host" : "bare host");
        Host host;
        std::uint32_t token = 0;
        if (leased) {
            host.data->safety = std::make_shared<parv::audio::RunSafety>();
            token = host.data->safety->issue(0, true, std::nullopt, false).gateToken;
            host.data->lease = std::make_unique<parv::audio::NativeResourceSafety>();
            host.data->lease->activate(*host.data->safety, token);
        }
        host.data->receiptState = parv::engine::ReceiptState::Pending;
        QString error;
        bool queued = false;
        auto const began = Clock::now();
        EXPECT_FALSE(host.data->send(ofKind(Command::Flush), error, &queued));
        auto const took = Clock::now() - began;
        EXPECT_EQ(error, notAcknowledged);
        EXPECT_TRUE(queued);
        EXPECT_GE(took, std::chrono::milliseconds(490));
        EXPECT_LT(took, std::chrono::milliseconds(1500));
        EXPECT_EQ(host.data->failureCode.load(), parv::engine::BlockFailure::Unacknowledged);
        EXPECT_TRUE(host.data->controlTimeout);
        EXPECT_TRUE(host.data->hardFailure);
        EXPECT_TRUE(host.data->stopRequest);
        EXPECT_EQ(host.data->receiptState.load(), parv::engine::ReceiptState::Failed);
        if (leased) {
            EXPECT_TRUE(host.data->safety->state().faultLatched());
            EXPECT_FALSE(host.emergency);
        } else {
            EXPECT_TRUE(host.emergency);
        }
    }
}

// A producer that already latched a render failure (-2) still acknowledges; the sender reports the failure
// at once and keeps the producer's code, without calling it a control timeout.
TEST(HostCommandSend, AcknowledgedAfterALatchedFailureKeepsItsCode)
{
    Host host;
    FakeConsumer consumer(*host.data,
        [&](const Command &) { host.data->failureCode = parv::engine::BlockFailure::Render; });
    QString error;
    auto const began = Clock::now();
    EXPECT_FALSE(host.data->send(ofKind(Command::Configure), error));
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(400));
    EXPECT_EQ(error, notAcknowledged);
    EXPECT_EQ(host.data->failureCode.load(), parv::engine::BlockFailure::Render);
    EXPECT_FALSE(host.data->controlTimeout);
    EXPECT_TRUE(host.data->hardFailure);
    EXPECT_TRUE(host.data->stopRequest);
}

// A command that asks for no device confirmation returns as soon as it is acknowledged, with sequence and
// session token stamped by the sender.
TEST(HostCommandSend, AcknowledgedCommandCarriesSequenceAndSessionToken)
{
    Host host;
    host.data->sessionToken = 9;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    FakeConsumer consumer(*host.data, [&](const Command &c) { seen.emplace_back(c.sequence, c.sessionToken); });
    QString error;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(host.data->send(ofKind(Command::StopEffects), error)) << error.toStdString();
    ASSERT_EQ(seen.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(seen[i], std::make_pair(i + 1, std::uint64_t(9)));
}

class HostCommandSendDevices : public parv::testing::HalRig {
protected:
    // An output plan of one stereo lane on a started, witnessed, not yet leased output device.
    std::shared_ptr<Data::OutputPlan> outputPlan(const QString &uid)
    {
        sim::addDevice(parv::testing::simpleDevice(uid, false));
        std::shared_ptr<CoreAudioHal> device = open(uid, 1, {{0, 1}});
        QString error;
        EXPECT_TRUE(device->start(error)) << error.toStdString();
        sim::runCycle(sim::deviceId(uid), 512);
        EXPECT_TRUE(device->witnessed());
        auto path = std::make_shared<Data::OutputPath>();
        path->lease = std::make_unique<parv::audio::NativeResourceSafety>();
        path->device = device;
        path->started = true;
        auto plan = std::make_shared<Data::OutputPlan>();
        plan->paths.push_back(path);
        plan->routes.push_back({path.get(), 11, false, false});
        return plan;
    }

    Host host;
};

// The sender of setBindings confirms and leases the plan the producer has just installed (the serial it
// published), not the plan the control side still calls current; the new device ends leased under the gate.
TEST_F(HostCommandSendDevices, SetBindingsLeasesThePlanTheProducerInstalled)
{
    host.data->safety = safety;
    auto const installed = outputPlan("out-new");
    host.data->outputPlans[3] = std::make_shared<Data::OutputPlan>(); // the control side's current one
    host.data->outputPlanSerial = 3;
    host.data->currentOutputSerial = 3;
    host.data->outputPlans[4] = installed;
    FakeConsumer consumer(*host.data, [&](const Command &c) {
        if (c.kind == Command::SetBindings)
            host.data->currentOutputSerial.store(c.id, std::memory_order_release);
    });
    Command command = ofKind(Command::SetBindings);
    command.outputPlan = installed.get();
    command.id = 4;
    QString error;
    ASSERT_TRUE(host.data->send(command, error)) << error.toStdString();
    std::uint32_t const word = installed->paths[0]->lease->state.load();
    EXPECT_EQ(parv::audio::NativeResourceSafety::lease(word), parv::audio::NativeResourceSafety::Active);
    EXPECT_EQ(parv::audio::NativeResourceSafety::token(word), token);
}

// The gate token moves (a stop or panic was issued) between queueing and acknowledgement: the plan stays
// installed but none of its devices is leased.
TEST_F(HostCommandSendDevices, GateTokenChangedBeforeActivationLeasesNothing)
{
    host.data->safety = safety;
    auto const installed = outputPlan("out-gate");
    host.data->outputPlans[5] = installed;
    FakeConsumer consumer(*host.data, [&](const Command &c) {
        if (c.kind != Command::SetBindings)
            return;
        safety->issue(0, true, std::nullopt, false);
        host.data->currentOutputSerial.store(c.id, std::memory_order_release);
    });
    Command command = ofKind(Command::SetBindings);
    command.outputPlan = installed.get();
    command.id = 5;
    QString error;
    EXPECT_FALSE(host.data->send(command, error));
    EXPECT_EQ(error, gateChanged);
    EXPECT_EQ(installed->paths[0]->lease->state.load(), 0u);
    EXPECT_EQ(host.data->failureCode.load(), parv::engine::BlockFailure::None);
    EXPECT_FALSE(host.data->stopRequest);
}

// A flush the devices never confirm: the sender waits out the same 500 ms and then latches the control
// timeout, writing the diagnostic lines when asked to.
TEST_F(HostCommandSendDevices, UnconfirmedFlushTimesOutWithDiagnostics)
{
    host.data->safety = safety;
    auto const installed = outputPlan("out-stuck");
    host.data->outputPlans[6] = installed;
    host.data->currentOutputSerial = 6;
    FakeConsumer consumer(*host.data, [&](const Command &) {
        installed->paths[0]->flushRequested.fetch_add(1); // requested, never completed
    });
    qputenv("PARV_AUDIO_CONTROL_DIAGNOSTICS", "1");
    ::testing::internal::CaptureStderr();
    Command command = ofKind(Command::Flush);
    command.flushOutputs = true;
    QString error;
    EXPECT_FALSE(host.data->send(command, error));
    std::string const diagnostics = ::testing::internal::GetCapturedStderr();
    qunsetenv("PARV_AUDIO_CONTROL_DIAGNOSTICS");
    EXPECT_EQ(error, notAcknowledged);
    EXPECT_EQ(host.data->failureCode.load(), parv::engine::BlockFailure::Unacknowledged);
    EXPECT_TRUE(host.data->controlTimeout);
    EXPECT_NE(diagnostics.find("NATIVE_ACK_TIMEOUT kind=1 seq=1 applied=1 active=1 failure=0 monitor=0\n"),
        std::string::npos)
        << diagnostics;
    EXPECT_NE(diagnostics.find("NATIVE_FLUSH requested=1 completed=0 online=1 quiesced=0\n"), std::string::npos)
        << diagnostics;
}

} // namespace
