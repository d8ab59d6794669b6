// The in-tree test module through a real worker: its clean gain path, and each misbehaviour ending or
// silencing only its own worker process.

#include "TestModule.h"
#include "WorkerDriver.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace parv::plugin::testing;
using parv::plugins::protocol::AudioPacket;
using parv::plugins::protocol::Command;
using parv::plugins::protocol::WorkerState;

namespace {

enum Mode { Clean, Crash, Hang, Nan, NanWithValuesRestart, Throw, LatencyRestart, Flood };
constexpr std::uint32_t GainId = 0;
constexpr std::uint32_t ModeId = 1;
constexpr std::uint32_t MixId = 2;

double modeValue(Mode mode)
{
    return double(mode) / 7.0;
}

std::vector<float> ramp(int frames, float scale)
{
    std::vector<float> block(std::size_t(frames) * 2);
    for (int i = 0; i < frames * 2; ++i)
        block[std::size_t(i)] = scale * float((i % 37) - 18) / 18.0f;
    return block;
}

bool waitForState(WorkerDriver &worker, WorkerState state, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 2) {
        if (worker.shared().state.load() == std::uint32_t(state))
            return true;
        ::usleep(2000);
    }
    return false;
}

// An opened, running test gain; `mode` is requested before the audio starts.
void startGain(WorkerDriver &worker, Mode mode = Clean, bool sidechain = true)
{
    ASSERT_TRUE(worker.launched()) << worker.launchError();
    Reply r = worker.open(testModule("ParvTestPlugin"), testClass(0), sidechain);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    if (mode != Clean) {
        ASSERT_TRUE(worker.parameter(ModeId, modeValue(mode)).ok);
    }
    ASSERT_TRUE(worker.resume().ok);
}

} // namespace

TEST(Containment, CleanGainWithSidechainLatencyAndState)
{
    WorkerDriver worker;
    startGain(worker);
    Reply info = worker.exchange(Command::Info);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.json().value("latencyFrames").toInt(), 32);
    EXPECT_EQ(worker.shared().latencyFrames.load(), 32u);
    EXPECT_EQ(info.json().value("initialState").toObject().value("componentCapture").toString(), "available");

    auto const in = ramp(64, 0.5f);
    auto const side = ramp(64, 0.25f);
    std::vector<float> const silence(in.size(), 0.0f);
    AudioPacket out{};
    ASSERT_TRUE(worker.pushPacket(in.data(), side.data()));
    ASSERT_TRUE(worker.popPacket(out, 2000));
    auto const first = heardLate(silence, in);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out.main[i], first[std::size_t(i)]) << i; // gain 0.5 is unity
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out.sidechain[i], 0.0f);

    // The gain and mix apply to the frames the block plays, late ones included.
    ASSERT_TRUE(worker.parameter(GainId, 0.25).ok);
    ASSERT_TRUE(worker.parameter(MixId, 1.0).ok);
    ASSERT_TRUE(worker.pushPacket(in.data(), side.data()));
    ASSERT_TRUE(worker.popPacket(out, 2000));
    auto const heard = heardLate(in, in), heardSide = heardLate(side, side);
    for (int i = 0; i < 128; ++i)
        ASSERT_FLOAT_EQ(out.main[i], heard[std::size_t(i)] * 0.5f + heardSide[std::size_t(i)]) << i;

    // The state taken here, restored into a fresh worker, gives the same output.
    ASSERT_TRUE(worker.exchange(Command::Pause).ok);
    Reply saved = worker.exchange(Command::SaveState);
    ASSERT_TRUE(saved.ok) << saved.text().toStdString();
    EXPECT_EQ(saved.json().value("controller").toString(), ""); // the controller does not implement getState

    WorkerDriver restored;
    ASSERT_TRUE(restored.launched());
    Reply r = restored.open(testModule("ParvTestPlugin"), testClass(0), true, 48000, saved.payload);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    ASSERT_TRUE(restored.parameter(MixId, 1.0).ok);
    ASSERT_TRUE(restored.resume().ok);
    AudioPacket again{};
    ASSERT_TRUE(restored.pushPacket(in.data(), side.data()));
    ASSERT_TRUE(restored.popPacket(again, 2000));
    auto const restoredHeard = heardLate(silence, in), restoredSide = heardLate(silence, side);
    for (int i = 0; i < 128; ++i)
        ASSERT_FLOAT_EQ(again.main[i], restoredHeard[std::size_t(i)] * 0.5f + restoredSide[std::size_t(i)]) << i;
}

// Requests for one parameter within a block: the plug-in sees them in offset order, a later request at
// the same offset replacing the earlier one (the test gain applies the last point of a queue).
TEST(Containment, RequestsInOneBlockByOffset)
{
    WorkerDriver worker;
    startGain(worker, Clean, false);
    struct Request {
        double value;
        std::int32_t offset;
    };
    struct Case {
        Request first, second;
        double applied;
    };
    Case const cases[] = {
        {{0.25, 10}, {0.75, 10}, 0.75},
        {{0.75, 10}, {0.25, 10}, 0.25},
        {{0.75, 20}, {0.25, 10}, 0.75},
        {{0.25, 10}, {0.75, 20}, 0.75},
        {{0.75, 0}, {0.25, 63}, 0.25},
    };
    auto const in = ramp(64, 0.5f);
    std::vector<float> previous(in.size(), 0.0f);
    for (auto const &c : cases) {
        ASSERT_TRUE(worker.parameter(GainId, c.first.value, c.first.offset).ok);
        ASSERT_TRUE(worker.parameter(GainId, c.second.value, c.second.offset).ok);
        AudioPacket out{};
        ASSERT_TRUE(worker.pushPacket(in.data(), nullptr));
        ASSERT_TRUE(worker.popPacket(out, 2000));
        auto const heard = heardLate(previous, in);
        previous = in;
        for (int i = 0; i < 128; ++i)
            ASSERT_FLOAT_EQ(out.main[i], heard[std::size_t(i)] * float(c.applied * 2.0))
                << c.first.value << '@' << c.first.offset << ' ' << c.second.value << '@' << c.second.offset;
    }
}

// A value the processor reports from a block that ran before the engine's newest request reached it must
// not put the controller back: the request stays pending with its value until a block applies it.
TEST(Containment, ReportedValueDoesNotOverwriteAPendingRequest)
{
    WorkerDriver worker;
    startGain(worker, Clean, false);
    auto gainOf = [&worker]() {
        Reply r = worker.exchange(Command::Info);
        for (auto const &p : r.json().value("parameters").toArray())
            if (p.toObject().value("id").toInt() == int(GainId))
                return p.toObject();
        return QJsonObject{};
    };
    // A block takes at most 128 requests, so the gain request queued behind 128 others waits for the
    // second block while the first reports the old gain.
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(worker.parameter(MixId, double(i) / 1000.0).ok) << i;
    ASSERT_TRUE(worker.parameter(GainId, 0.8).ok);
    auto const in = ramp(64, 0.5f);
    AudioPacket out{};
    ASSERT_TRUE(worker.pushPacket(in.data(), nullptr));
    ASSERT_TRUE(worker.popPacket(out, 2000));
    // The right channel of the block's first frame that is not silence, its input's first.
    std::size_t const firstHeard = 2 * kTestModuleLatency + 1;
    EXPECT_EQ(out.main[firstHeard], in[1]); // still unity gain
    QJsonObject gain = gainOf();
    EXPECT_TRUE(gain.value("pending").toBool());
    EXPECT_DOUBLE_EQ(gain.value("value").toDouble(), 0.8);
    EXPECT_DOUBLE_EQ(gain.value("requestedValue").toDouble(), 0.8);

    ASSERT_TRUE(worker.pushPacket(in.data(), nullptr));
    ASSERT_TRUE(worker.popPacket(out, 2000));
    EXPECT_FLOAT_EQ(out.main[firstHeard], in[1] * 1.6f);
    gain = gainOf();
    EXPECT_FALSE(gain.value("pending").toBool());
    EXPECT_DOUBLE_EQ(gain.value("value").toDouble(), 0.8);
}

// Each broken processing rule faults only its worker: the block says Faulted and no answer comes.
TEST(Containment, ProcessingFaultsSilenceTheWorker)
{
    struct Case {
        Mode mode;
        WorkerState state;
    };
    Case const cases[] = {
        {Nan, WorkerState::Faulted},
        {NanWithValuesRestart, WorkerState::Faulted}, // a pending values flag (4) does not excuse the NaN
        {Throw, WorkerState::Faulted},
        {Flood, WorkerState::Faulted},
        {LatencyRestart, WorkerState::RestartRequested},
    };
    for (auto const &c : cases) {
        WorkerDriver worker;
        startGain(worker, c.mode);
        auto const in = ramp(64, 0.5f);
        ASSERT_TRUE(worker.pushPacket(in.data(), in.data()));
        EXPECT_TRUE(waitForState(worker, c.state, 3000)) << int(c.mode) << " state " << worker.shared().state.load();
        AudioPacket out{};
        if (c.state == WorkerState::Faulted) {
            EXPECT_FALSE(worker.popPacket(out, 50)) << int(c.mode);
        }
        EXPECT_NE(worker.shared().holdRequest.load(), 0u);
        Reply info = worker.exchange(Command::Info);
        if (c.state == WorkerState::Faulted) {
            EXPECT_EQ(info.text(), "插件实例已发生故障，请重新加载插件");
        } else {
            ASSERT_TRUE(info.ok) << info.text().toStdString();
            EXPECT_EQ(info.json().value("restartFlags").toInt() & 8, 8);
        }
    }
}

// A latency change announced from inside process is resolved by pause, reconfigure and resume.
TEST(Containment, LatencyRestartFromProcessIsReconfigured)
{
    WorkerDriver worker;
    startGain(worker, LatencyRestart);
    auto const in = ramp(64, 0.5f);
    ASSERT_TRUE(worker.pushPacket(in.data(), in.data()));
    ASSERT_TRUE(waitForState(worker, WorkerState::RestartRequested, 3000));
    for (int waited = 0; waited < 3000 && worker.shared().holdAcknowledged.load() == 0; waited += 2)
        ::usleep(2000);
    // Held, but the plug-in is still active until a pause deactivates it.
    EXPECT_EQ(worker.exchange(Command::Reconfigure).text(), "修改插件总线或延迟前必须完成暂停，已拒绝操作");
    Reply r = worker.exchange(Command::Pause);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    ASSERT_TRUE(worker.parameter(ModeId, modeValue(Clean)).ok);
    r = worker.exchange(Command::Reconfigure);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_EQ(r.json().value("latencyFrames").toInt(), 64);
    EXPECT_EQ(r.json().value("restartFlags").toInt(), 0);
    EXPECT_EQ(worker.shared().latencyFrames.load(), 64u);
    ASSERT_TRUE(worker.resume().ok);
    ASSERT_TRUE(worker.pushPacket(in.data(), in.data()));
    AudioPacket out{};
    EXPECT_TRUE(worker.popPacket(out, 2000));
}

TEST(Containment, CrashInProcessEndsOnlyTheWorker)
{
    WorkerDriver worker;
    startGain(worker, Crash);
    auto const in = ramp(64, 0.5f);
    ASSERT_TRUE(worker.pushPacket(in.data(), in.data()));
    EXPECT_EQ(worker.waitExit(5000), 128 + SIGSEGV);
}

// A plug-in stuck in process fails the pause after 2 s; closing the socket still ends the worker with 7.
TEST(Containment, HangInProcessFailsThePause)
{
    WorkerDriver worker;
    startGain(worker, Hang);
    auto const in = ramp(64, 0.5f);
    ASSERT_TRUE(worker.pushPacket(in.data(), in.data()));
    ::usleep(50000);
    Reply r = worker.exchange(Command::Pause, {}, 5000);
    ASSERT_TRUE(r.delivered);
    EXPECT_EQ(r.text(), "插件音频暂停超时，已保持静音");
    worker.closeControl();
    EXPECT_EQ(worker.waitExit(5000), 7);
}

TEST(Containment, OpenRefusals)
{
    struct Case {
        QString module;
        QString classId;
        const char *text; // null: opens
        int channels;
    };
    Case const cases[] = {
        {testModule("ParvTestPlugin"), testClass(1), "插件类型不可用或初始化失败，已拒绝启动", 0},
        {testModule("ParvTestPlugin"), testClass(2), "插件初始组件状态超出受限数据流约定，已拒绝启动", 0},
        {testModule("ParvTestManyParameters"), testClass(0, 4), "插件参数数量无效，已拒绝读取", 0},
        {testModule("ParvTestMaxParameters"), testClass(0, 5), nullptr, 2},
        {testModule("ParvTestPlugin"), testClass(3), nullptr, 1},
        {testModule("ParvTestCrashEntry"), testClass(0, 1), nullptr, -1},
    };
    for (auto const &c : cases) {
        WorkerDriver worker;
        ASSERT_TRUE(worker.launched());
        Reply r = worker.open(c.module, c.classId, false);
        if (c.channels < 0) {
            EXPECT_FALSE(r.delivered); // died loading the module
            EXPECT_EQ(worker.waitExit(5000), 128 + SIGSEGV);
            continue;
        }
        ASSERT_TRUE(r.delivered);
        if (c.text) {
            EXPECT_EQ(r.text(), QString::fromUtf8(c.text));
            EXPECT_TRUE(worker.exchange(Command::Info).text() == "插件尚未初始化，已拒绝该操作");
        } else {
            ASSERT_TRUE(r.ok) << r.text().toStdString();
            EXPECT_EQ(r.json().value("channels").toInt(), c.channels);
        }
    }
}

TEST(Containment, ScanFaultsLeaveNoResult)
{
    QTemporaryDir dir;
    std::string const result = dir.filePath("scan.json").toStdString();
    pid_t pid = 0;

    pid = spawnWorker({"--scan", testModule("ParvTestCrashEntry").toStdString(), "--result", result}, -1);
    ASSERT_NE(pid, 0);
    EXPECT_EQ(waitStatus(pid, 5000), 128 + SIGSEGV);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(result)));

    // Hung in ModuleEntry: the guardian kills the group once the engine's pipe end closes.
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    pid = spawnWorker({"--scan", testModule("ParvTestHangEntry").toStdString(), "--result", result, "--parent-fd", "3"},
        pipeEnds[0]);
    ASSERT_NE(pid, 0);
    ::close(pipeEnds[0]);
    EXPECT_EQ(waitStatus(pid, 300), -1); // still hung
    ::close(pipeEnds[1]);
    EXPECT_EQ(waitStatus(pid, 5000), 128 + SIGKILL);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(result)));

    pid = spawnWorker({"--scan", testModule("ParvTestManyClasses").toStdString(), "--result", result});
    ASSERT_NE(pid, 0);
    EXPECT_EQ(waitStatus(pid, 5000), 0);
    QFile file(QString::fromStdString(result));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject const limits = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(limits.value("reason").toString(), "limits");
    EXPECT_EQ(limits.value("error").toString(), "too many factory classes");
}
