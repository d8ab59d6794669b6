// The control side of a captured source on the simulated desktop: what a start accepts and remembers, how
// captures collide, how a remembered identity is found again, and the admission gate the render path reads.

#include "sources/ExternalMusic.h"

#include "sources/LoopbackCapture.h"
#include "sim/Simulator.h"
#include <parv/testing/RealtimeGuard.h>

#include <QJsonArray>

#include <gtest/gtest.h>

#include <unistd.h>
#include <vector>

using parv::engine::ExternalMusic;
namespace sim = parv::platform::sim;

namespace {

// The full executable path is what a source reports and accepts as a program's identity.
const QString kMusic = QStringLiteral("/Applications/Music.app/Contents/MacOS/Music");
const QString kPlayer = QStringLiteral("/Applications/Player.app/Contents/MacOS/Player");
constexpr quint32 kMusicPid = 71001;
constexpr quint32 kHelperPid = 71002; // a child of Music
constexpr quint32 kPlayerPid = 71003;

// Lower-case hexadecimal without a prefix, the form the snapshot reports and a start accepts as
// "instanceId".
QString instanceOf(quint32 pid)
{
    return QString::number(parv::platform::LoopbackCapture::processInstanceId(pid), 16);
}

// Puts three programs on the simulated desktop: Music, its child Helper, and the unrelated Player.
// Reloading the machine first removes what an earlier test added.
class CaptureControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::loadDefaultMachine();
        sim::addProcess({kMusicPid, 1, 0, kMusic.toUtf8()});
        sim::addProcess({kHelperPid, kMusicPid, 0, "/Applications/Music.app/Contents/MacOS/Helper"});
        sim::addProcess({kPlayerPid, 1, 0, kPlayer.toUtf8()});
    }

    // The pid is a double because JSON numbers are, which also lets a test pass 123.5 or 2^32,
    // values no integer pid parameter could carry.
    static QJsonObject process(double pid) { return {{"mode", "process"}, {"pid", pid}}; }
};

// Every refusal leaves the capture that runs untouched; only an accepted start replaces it.
TEST_F(CaptureControl, StartRefusalsLeaveTheSourceAsItWas)
{
    const double self = double(getpid());
    // The two largest pids fail at different steps. 4294967296 does not fit 32 bits and is refused
    // as an invalid pid, while 4294967295 fits, passes that check and is then refused because no
    // capturable process has it.
    struct Case {
        const char *name;
        QJsonObject arguments;
        const char *error;
    } cases[] = {
        {"unknown key", {{"mode", "process"}, {"pid", double(kMusicPid)}, {"volume", 1}}, "不支持的采集参数：volume"},
        {"pid as text", {{"mode", "process"}, {"pid", "71001"}}, "请选择有效播放器进程"},
        {"pid 3", process(3), "请选择有效播放器进程"},
        {"pid 123.5", process(123.5), "请选择有效播放器进程"},
        {"pid 2^32", process(4294967296.0), "请选择有效播放器进程"},
        {"largest pid", process(4294967295.0), "不能采集 Parv、自身父进程树或已退出的进程"},
        {"own process", process(self), "不能采集 Parv、自身父进程树或已退出的进程"},
        {"identity as number", {{"mode", "process"}, {"pid", double(kMusicPid)}, {"identity", 5}},
         "进程身份已变化，拒绝采集被重用的 PID"},
        {"identity of another program", {{"mode", "process"}, {"pid", double(kMusicPid)}, {"identity", kPlayer}},
         "进程身份已变化，拒绝采集被重用的 PID"},
        {"instance as number", {{"mode", "process"}, {"pid", double(kMusicPid)}, {"instanceId", 5}},
         "应用实例已结束或 PID 已重用，请刷新来源列表"},
        {"instance 0", {{"mode", "process"}, {"pid", double(kMusicPid)}, {"instanceId", "0"}},
         "应用实例已结束或 PID 已重用，请刷新来源列表"},
        {"instance not hexadecimal", {{"mode", "process"}, {"pid", double(kMusicPid)}, {"instanceId", "xyz"}},
         "应用实例已结束或 PID 已重用，请刷新来源列表"},
        {"instance of another process", {{"mode", "process"}, {"pid", double(kMusicPid)}, {"instanceId", instanceOf(kPlayerPid) + "1"}},
         "应用实例已结束或 PID 已重用，请刷新来源列表"},
        {"other mode", {{"mode", "device"}}, "采集模式应为 process 或 system"},
    };
    ExternalMusic music;
    QString error;
    // False here is not a refusal: the request is accepted, the capture thread cannot start, and
    // the last argument keeps the failed source active. That gives the rows below a source they
    // could disturb.
    EXPECT_FALSE(music.start(process(kPlayerPid), {}, error, true));
    ASSERT_TRUE(music.active());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied so that the text compared below must come from this row's own call.
        error.clear();
        EXPECT_FALSE(music.start(c.arguments, {}, error, true));
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        EXPECT_TRUE(music.active());
        // The pid shows that the player's capture is still the one held, not merely that some
        // capture is active.
        EXPECT_EQ(music.snapshot().value("pid").toDouble(), double(kPlayerPid));
    }
}

// No capture thread exists yet: an accepted start fails; kept, the source stays active in "error" with what it
// was asked, the identity normalised and the instance in lower-case hexadecimal; not kept, it is stopped.
TEST_F(CaptureControl, AcceptedStartFailsAndKeepsTheFailureOnlyWhenAsked)
{
    ExternalMusic kept;
    QString error;
    // The path holds "/./" and "//", and the instance is in upper case. The snapshot below must
    // show the plain path and lower-case digits, so both are matched by meaning and stored in one
    // form.
    QJsonObject request{{"mode", "process"},
                        {"pid", double(kMusicPid)},
                        {"identity", "/Applications/Music.app/Contents/./MacOS//Music"},
                        {"instanceId", instanceOf(kMusicPid).toUpper()}};
    EXPECT_FALSE(kept.start(request, {}, error, true));
    EXPECT_EQ(error, "无法启动回环采集线程");
    // The failure is told twice in different words: the error argument names the thread that did
    // not start, while the snapshot carries a general text for the failed capture.
    const QJsonObject state = kept.snapshot();
    EXPECT_TRUE(kept.active());
    EXPECT_FALSE(kept.readyForAdmission());
    EXPECT_EQ(state.value("status").toString(), "error");
    EXPECT_EQ(state.value("captureState").toString(), "error");
    EXPECT_EQ(state.value("error").toString(), "回环采集失败；请检查进程、设备或权限，未扩大采集范围");
    EXPECT_EQ(state.value("identity").toString(), kMusic);
    EXPECT_EQ(state.value("instanceId").toString(), instanceOf(kMusicPid));
    EXPECT_EQ(state.value("mode").toString(), "process");

    // The same failure with false as the last argument leaves nothing behind, though the caller
    // still gets the error text.
    ExternalMusic dropped;
    EXPECT_FALSE(dropped.start(QJsonObject{{"mode", "system"}}, {}, error, false));
    EXPECT_EQ(error, "无法启动回环采集线程");
    EXPECT_FALSE(dropped.active());

    // A stop drops the request as well as the capture: "mode" and "pid" are absent, not empty or
    // zero. The capacity is still reported, because it does not depend on a running capture.
    kept.stop();
    const QJsonObject stopped = kept.snapshot();
    EXPECT_EQ(stopped.value("status").toString(), "stopped");
    EXPECT_FALSE(stopped.value("selected").toBool());
    EXPECT_EQ(stopped.value("admissionState").toString(), "inactive");
    EXPECT_FALSE(stopped.contains("mode"));
    EXPECT_FALSE(stopped.contains("pid"));
    EXPECT_EQ(stopped.value("capacitySeconds").toDouble(), 0.1);
}

TEST_F(CaptureControl, SystemStartNeedsTheNewerSystem)
{
    // One minor version below the 14.2 that the error text asks for.
    sim::setSystemVersion(14, 1);
    ExternalMusic music;
    QString error;
    EXPECT_FALSE(music.start(QJsonObject{{"mode", "system"}}, {}, error, true));
    EXPECT_EQ(error, "系统声音采集需要 macOS 14.2 或更高版本；麦克风和其他路由不受影响");
    // Although the call asked for failures to be kept, the source stays inactive: the version
    // check refuses the request before there is a capture to keep.
    EXPECT_FALSE(music.active());
    EXPECT_FALSE(music.start(process(kMusicPid), {}, error, true));
    EXPECT_EQ(error, "当前系统版本不支持应用采集；不会自动改为系统范围采集");
}

// Two captures of the same kind collide when they share a process tree or are both system
// captures. A process capture and a system capture may run together, whichever started first.
TEST_F(CaptureControl, ConflictsFollowModesAndProcessTrees)
{
    QString error;
    ExternalMusic musicCapture;
    // The results are ignored because these starts fail for want of a capture thread. Being kept,
    // both sources still remember their mode and pid, and those are what the conflict check
    // compares.
    musicCapture.start(process(kMusicPid), {}, error, true);
    ExternalMusic systemCapture;
    systemCapture.start(QJsonObject{{"mode", "system"}}, {}, error, true);
    const ExternalMusic idle;
    struct Case {
        const char *name;
        // A reference, so each row asks the very source started above.
        const ExternalMusic &running;
        QJsonObject arguments;
        bool conflicts;
    } cases[] = {
        {"same pid", musicCapture, process(kMusicPid), true},
        {"child process", musicCapture, process(kHelperPid), true},
        {"unrelated application", musicCapture, process(kPlayerPid), false},
        {"process then system", musicCapture, {{"mode", "system"}}, false},
        {"system then process", systemCapture, process(kMusicPid), false},
        {"two system captures", systemCapture, {{"mode", "system"}}, true},
        {"unknown mode", musicCapture, {{"mode", "device"}}, true},
        {"stopped source", idle, {{"mode", "system"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.running.conflicts(c.arguments), c.conflicts);
    }
}

// The answer comes from the list passed in, not from the simulated process table: a row may give
// the Player's pid the path of Music, and the list is believed. A result of 0 means no process was
// chosen, and the error says why.
TEST_F(CaptureControl, RememberedIdentityResolvesToItsOneRunningProcess)
{
    const auto entry = [](double pid, const QString &identity, bool supported, const QJsonValue &instance) {
        return QJsonObject{{"pid", pid}, {"identity", identity}, {"supported", supported}, {"instanceId", instance}};
    };
    const auto list = [](QJsonArray processes, bool supported = true) {
        return QJsonObject{{"processSupported", supported}, {"processes", processes}};
    };
    // The entries run from pid 100 to 4196 and none has the path of Music, yet the expected error
    // is an invalid list, not an offline program. The size is therefore checked before the search.
    QJsonArray many;
    for (int i = 0; i < 4097; ++i)
        many.append(entry(100 + i, "/x", true, "1"));
    struct Case {
        const char *name;
        QString identity;
        QJsonObject sources;
        quint32 pid;
        const char *error;
    } cases[] = {
        {"one running copy", kMusic, list({entry(kMusicPid, kMusic, true, "1a"), entry(kPlayerPid, kPlayer, true, "2")}),
         kMusicPid, ""},
        {"a program name", "Music", list({}), 0, "应用身份必须是完整可执行文件路径，不能使用名称或 PID"},
        {"no process capture", kMusic, list({}, false), 0, "当前系统不支持进程回环"},
        {"4097 processes", kMusic, list(many), 0, "应用发现列表无效"},
        {"bad pid", kMusic, list({entry(2, kMusic, true, "1")}), 0, "应用发现返回了无效进程标识"},
        {"offline", kMusic, list({entry(kPlayerPid, kPlayer, true, "2")}), 0,
         "所配置应用当前离线，未改用同名程序或其他进程"},
        {"two copies", kMusic, list({entry(kMusicPid, kMusic, true, "1"), entry(kPlayerPid, kMusic, true, "2")}), 0,
         "同一路径有多个应用实例，无法确定恢复目标，请明确选择实例"},
        {"not supported", kMusic, list({entry(kMusicPid, kMusic, false, "1")}), 0,
         "所配置应用当前不可安全采集或无查询权限"},
        {"instance 0", kMusic, list({entry(kMusicPid, kMusic, true, "0")}), 0, "所配置应用当前不可安全采集或无查询权限"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A leftover text shows that success clears the error: the first row expects it empty.
        QString error = "stale";
        EXPECT_EQ(ExternalMusic::resolveIdentity(c.identity, c.sources, error), c.pid);
        EXPECT_EQ(error, QString::fromUtf8(c.error));
    }
}

// pid_t is 32-bit signed: an id past its range would reach the platform as a negative pid (a process group,
// or every process). Such an id has no process, even where the table would answer for its negative twin.
TEST_F(CaptureControl, PidsBeyondThePlatformRangeHaveNoProcess)
{
    // As a signed 32-bit number 4294967295 is -1. The entry makes the table able to answer for it,
    // so the lookups below must refuse the id by its range, not because nothing is found.
    sim::addProcess({4294967295u, 1, 0, kPlayer.toUtf8()});
    for (quint32 pid : {2147483648u, 4294967295u}) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(ExternalMusic::processIdentity(pid).isNull());
        EXPECT_EQ(parv::platform::LoopbackCapture::processInstanceId(pid), 0u);
        EXPECT_FALSE(parv::platform::LoopbackCapture::safeProcess(pid));
        // For an id that cannot be checked, each answer is the cautious one: not safe to capture,
        // and overlapping with any process it is compared with here.
        EXPECT_TRUE(parv::platform::LoopbackCapture::processesOverlap(pid, kPlayerPid));
    }
    EXPECT_EQ(ExternalMusic::processIdentity(kPlayerPid), kPlayer);
    // The largest id within range is looked up normally and simply has no process.
    EXPECT_EQ(ExternalMusic::processIdentity(2147483647u), QString());
}

// The gate sits on the ring: an idle source has none to open; a kept start's ring begins closed, opens
// and closes for its owner, and goes with the ring at a stop. Render reads it without allocating or locking.
TEST_F(CaptureControl, AdmissionGateIsTheRingsAndReadByARealtimeSafeRender)
{
    ExternalMusic music;
    // Filled with 1.0 so that zeros at the end prove render wrote the block.
    std::vector<float> block(2 * 512, 1.0f);
    // With no ring there is nothing to open, and the request is not remembered: the start below
    // still begins closed.
    music.setAdmitted(true);
    EXPECT_FALSE(music.admitted());
    QString error;
    EXPECT_FALSE(music.start(process(kPlayerPid), {}, error, true));
    EXPECT_FALSE(music.admitted());
    for (bool open : {true, false}) {
        music.setAdmitted(open);
        EXPECT_EQ(music.admitted(), open);
        // Created after the gate is set, so that only render is held to the real-time rule;
        // setting the gate is the owner's work and is not measured.
        parv::testing::RealtimeGuard guard;
        music.render(block.data(), 512);
        EXPECT_TRUE(guard.clean()) << open;
    }
    for (float sample : block)
        ASSERT_EQ(sample, 0.0f);
    // Opened again so that the closed gate after the stop is the stop's doing.
    music.setAdmitted(true);
    music.stop();
    EXPECT_FALSE(music.admitted());
}

} // namespace
