// The built-in capture operations on an in-process engine of the simulated default machine, its captures
// scripted: every refusal and its order, a start that plays into the mix, a refused start that leaves the
// playing capture heard, a stop and the state object's "external" and "system" after it.

#include "control/ControlState.h"
#include "devices/CaptureSources.h"
#include "devices/tests/ApplicationDocument.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/RunningEngine.h"
#include "sim/Simulator.h"
#include "sources/tests/ScriptedCapture.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace parv;
using namespace parv::engine;
using namespace std::chrono_literals;
using parv::testing::ScriptedCapture;
namespace sim = parv::platform::sim;

const QString kPlayer = QStringLiteral("/Applications/Player.app/Contents/MacOS/Player");
constexpr double kPlayerPid = 75001;
constexpr double kHelperPid = 75002; // a child of the player

QJsonObject playerCapture()
{
    return {{"mode", "process"}, {"pid", kPlayerPid}};
}

class CaptureOperations : public ::testing::Test, public parv::testing::RecoveryPolling {
protected:
    void SetUp() override
    {
        sim::addProcess({quint32(kPlayerPid), 1, 0, kPlayer.toUtf8()});
        sim::addProcess({quint32(kHelperPid), quint32(kPlayerPid), 0, "/Applications/Player.app/Contents/MacOS/Helper"});
        ASSERT_TRUE(engine.control(*this, parv::testing::RunningEngine::Inventory::FirstCheck));
    }

    void startAudio()
    {
        const QJsonObject reply = runtime->command("start", parv::testing::RunningEngine::firstStart());
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        ASSERT_TRUE(pollUntil([&] { return core().running && !runtime->audioMutationBusy(); }, 10s));
    }

    CoreState &core() { return runtime->coreState(); }
    CaptureSources &captures() { return *core().captures; }
    QString error(const QString &op, const QJsonObject &args)
    {
        return runtime->command(op, args).value("error").toString();
    }
    QJsonObject external() { return runtime->snapshot().value("external").toObject(); }

    ScriptedCapture script;
    parv::testing::RunningEngine engine; // last: the engine stops before the scripted captures go
};

TEST_F(CaptureOperations, StartsNeedAudioWithoutEmergencyMute)
{
    core().settings.emergency = true;
    EXPECT_EQ(error("externalStart", playerCapture()), "请先解除紧急静音，再明确启动采集");
    core().settings.emergency = false;
    EXPECT_EQ(error("externalStart", playerCapture()), "请先启动音频设备");
    EXPECT_EQ(error("systemStart", {{"mode", "system"}}), "请先启动音频设备");
    // A stop works at any time, and zeroes the slot's level.
    core().levelSummary[1] = 0.5f;
    runtime->command("externalStop", {});
    EXPECT_EQ(core().levelSummary[1], 0.0f);
    EXPECT_EQ(external().value("status").toString(), "stopped");
    EXPECT_EQ(runtime->snapshot().value("system").toObject().value("capacitySeconds").toDouble(), 0.1);
}

// Refusals with audio running, in the order they are checked; none of them starts anything.
TEST_F(CaptureOperations, RefusalsWithAudioRunning)
{
    startAudio();
    ASSERT_TRUE(runtime->command("externalStart", playerCapture()).value("ok").toBool());
    const auto processRuns = [&] {
        int runs = 0;
        for (const auto &config : script.configs())
            runs += config.processScope ? 1 : 0;
        return runs;
    };
    ASSERT_TRUE(script.waitUntil([&] { return processRuns() == 1; }, 10s));
    const struct {
        const char *name;
        QString op;
        QJsonObject args;
        QString error;
    } cases[] = {
        {"music takes processes only", "externalStart", {{"mode", "system"}},
         "音乐仅允许进程采集；应用通道支持进程或明确设备回环"},
        {"no mode", "systemStart", {}, "音乐仅允许进程采集；应用通道支持进程或明确设备回环"},
        {"same tree as the music", "systemStart", {{"mode", "process"}, {"pid", kHelperPid}},
         "两个采集源包含同一进程树，或设备回环可能重复包含应用；本次未启动"},
        {"unknown key", "externalStart", {{"mode", "process"}, {"pid", kPlayerPid}, {"volume", 1}},
         "不支持的采集参数：volume"},
        {"bad pid", "externalStart", {{"mode", "process"}, {"pid", 3}}, "请选择有效播放器进程"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error(c.op, c.args), c.error);
    }
    poll(50ms); // a capture thread started by mistake would have shown itself by now
    EXPECT_EQ(processRuns(), 1);
}

// A start refused by its checks while the music plays leaves it playing and heard: its slot is given back.
TEST_F(CaptureOperations, RefusedStartKeepsThePlayingCaptureHeard)
{
    startAudio();
    script.streamLevel.store(0.25f);
    const QJsonObject started = runtime->command("externalStart", playerCapture());
    ASSERT_TRUE(started.value("ok").toBool()) << started.value("error").toString().toStdString();
    ASSERT_TRUE(pollUntil([&] { return external().value("status").toString() == "playing"; }, 10s))
        << external().value("status").toString().toStdString();

    EXPECT_EQ(error("externalStart", {{"mode", "process"}, {"pid", kPlayerPid}, {"volume", 1}}),
              "不支持的采集参数：volume");
    poll(400ms); // four ring-fulls of audio arrive meanwhile: only a ring the host renders takes them all
    const QJsonObject now = external();
    EXPECT_EQ(now.value("droppedFrames").toDouble(), 0);
    EXPECT_GT(now.value("receivedFrames").toDouble(), 3 * 4800);
    EXPECT_TRUE(pollUntil([&] { return external().value("status").toString() == "playing"; }, 5s));

    const QJsonObject stopped = runtime->command("externalStop", {});
    EXPECT_TRUE(stopped.value("ok").toBool()) << stopped.value("error").toString().toStdString();
    EXPECT_EQ(external().value("status").toString(), "stopped");
    EXPECT_FALSE(external().contains("pid"));
    EXPECT_EQ(core().levelSummary[1], 0.0f);
}

// While a channel mixes "source-system" the running engine keeps a system capture: bound to slot 1 and
// admitted as soon as it starts (prepared: phase 1), heard once it captures (phase 2), and started again
// after it ends.
TEST_F(CaptureOperations, SystemCaptureFollowsTheMix)
{
    script.startState.store(platform::CapturePrepared);
    startAudio();
    const auto system = [&] { return runtime->snapshot().value("system").toObject(); };
    ASSERT_TRUE(pollUntil([&] { return runtime->macSystemCapturePhase() == 1; }, 10s))
        << runtime->macSystemCapturePhase();
    EXPECT_EQ(system().value("captureState").toString(), "prepared");
    EXPECT_EQ(system().value("admissionState").toString(), "admitted");
    EXPECT_EQ(system().value("captureSemantics").toString(), "parv-device-takeover");

    script.streamLevel.store(0.25f);
    ASSERT_TRUE(script.post([](ScriptedCapture::Impl &impl) { impl.state.exchange(platform::CaptureCapturing); }));
    ASSERT_TRUE(pollUntil([&] { return runtime->macSystemCapturePhase() == 2; }, 10s));
    EXPECT_TRUE(pollUntil([&] { return system().value("status").toString() == "playing"; }, 10s))
        << system().value("status").toString().toStdString();

    const int runs = script.runs.load();
    ASSERT_TRUE(script.post([](ScriptedCapture::Impl &impl) { impl.state.exchange(platform::CaptureEnded); }));
    EXPECT_TRUE(pollUntil([&] { return script.runs.load() > runs; }, 10s)) << "started again after its end";
}

// An application source's capture owns its process tree: the music may not take any process of it.
TEST_F(CaptureOperations, ApplicationSourceOwnsItsProcessTree)
{
    startAudio();
    const QJsonObject commit = runtime->command(
        "sessionCommit", {{"document", parv::testing::documentWithApplication("app-player", kPlayer)}, {"schemaVersion", 5}});
    ASSERT_TRUE(commit.value("ok").toBool()) << commit.value("error").toString().toStdString();
    const QJsonObject attach = runtime->command("sourceAttach", {{"sourceId", "app-player"}, {"pid", kPlayerPid}});
    ASSERT_TRUE(attach.value("ok").toBool()) << attach.value("error").toString().toStdString();
    EXPECT_EQ(error("externalStart", {{"mode", "process"}, {"pid", kHelperPid}}), "采集范围与独立音源重复");
    EXPECT_FALSE(captures().externalCapture.active());
}

} // namespace
