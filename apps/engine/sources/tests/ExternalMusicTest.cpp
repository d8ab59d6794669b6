/*
 * Checks which running programs are offered for capture and which are refused. The fixture
 * registers application bundles and processes with the simulator, and the tests compare the
 * resulting source list and probe results with exact JSON. The process rule tests skip the
 * simulator and pass small hand-made tables to the functions that judge safety, ancestry and
 * bundles. Simulated pids start at 70001, and a bundle must name the same executable path as its
 * process for the two to be matched.
 */
#include "sources/ExternalMusic.h"

#include "sources/LoopbackCapture.h"
#include "sources/ProcessTable.h"
#include "sim/Simulator.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <unistd.h>

using parv::engine::ExternalMusic;
namespace sim = parv::platform::sim;
namespace mac = parv::platform::mac;

namespace {

// Text that does not parse gives an empty object, so a typing error in an expected value shows up
// as a failed comparison.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A missing pid gives an empty object, whose fields then fail the caller's comparisons instead of
// crashing the test.
QJsonObject processWithPid(const QJsonArray &processes, double pid)
{
    for (const QJsonValue &p : processes) {
        if (p.toObject().value("pid").toDouble() == pid)
            return p.toObject();
    }
    return {};
}

// A desktop of simulated applications beside the real processes of this machine.
class ExternalSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::loadDefaultMachine();
        const QString music = "/Applications/Music.app";
        // The helper's bundle lies inside Music's, which is what ties process 70002 to application
        // 70001.
        const QString helper = music + "/Contents/Frameworks/Music Helper.app";
        sim::addBundle({music, "APPL", QStringLiteral("Music"), std::nullopt, false, music + "/Contents/MacOS/Music"});
        // Only the second of the two optional names is set here, while Music sets only the first;
        // either one ends up as the "app" name in the list.
        sim::addBundle({helper, "APPL", std::nullopt, QStringLiteral("Music Helper"), false,
            helper + "/Contents/MacOS/Music Helper"});
        sim::addBundle({"/Applications/Agent.app", "APPL", QStringLiteral("Agent"), std::nullopt, true,
            "/Applications/Agent.app/Contents/MacOS/Agent"});
        sim::addBundle({"/System/Library/Other.app", "APPL", QStringLiteral("Other"), std::nullopt, false,
            "/System/Library/Other.app/Contents/MacOS/Other"});
        // With neither name set, the list has to fall back on the folder name, "Viewer".
        sim::addBundle({"/System/Library/CoreServices/Applications/Viewer.app", "APPL", std::nullopt, std::nullopt, false,
            "/System/Library/CoreServices/Applications/Viewer.app/Contents/MacOS/Viewer"});
        // The bundle is called Studio, but its executable carries the engine's name, and that
        // alone keeps it from being offered or probed.
        sim::addBundle({"/Applications/Studio.app", "APPL", QStringLiteral("Studio"), std::nullopt, false,
            "/Applications/Studio.app/Contents/MacOS/ParvEngine"});
        sim::addProcess({70001, 1, 0, (music + "/Contents/MacOS/Music").toUtf8()});
        sim::addProcess({70002, 70001, 0, (helper + "/Contents/MacOS/Music Helper").toUtf8()});
        sim::addProcess({70003, 1, 0, "/Applications/Agent.app/Contents/MacOS/Agent"});
        sim::addProcess({70004, 1, 0, "/System/Library/Other.app/Contents/MacOS/Other"});
        sim::addProcess({70005, 1, 0, "/System/Library/CoreServices/Applications/Viewer.app/Contents/MacOS/Viewer"});
        sim::addProcess({70006, 1, 0, "/Applications/Studio.app/Contents/MacOS/ParvEngine"});
        // Only the helper plays audio. Music itself has no session, so anything the list says
        // about its audio must come from its child.
        sim::addAudioProcess(70002, true);
    }
    void TearDown() override { sim::loadDefaultMachine(); }
};

} // namespace

TEST_F(ExternalSources, ListsCapturableApplicationsWithTheirAudioSessions)
{
    const QJsonObject list = ExternalMusic::sources();
    EXPECT_EQ(list.value("devices"), QJsonValue(QJsonArray()));
    EXPECT_EQ(list.value("processSupported"), QJsonValue(true));
    EXPECT_EQ(list.value("captureSemantics"), QJsonValue("selected-process-takeover"));
    EXPECT_EQ(list.value("originalPlaybackManaged"), QJsonValue(true));
    EXPECT_EQ(list.value("sessionDetection"), QJsonValue("best-effort"));
    EXPECT_EQ(list.value("appInputRouted"), QJsonValue(false));

    const QJsonArray processes = list.value("processes").toArray();
    std::vector<double> pids;
    for (const QJsonValue &p : processes)
        pids.push_back(p.toObject().value("pid").toDouble());
    // 70003 is background-only, 70004 is the system component and 70006 has the engine's
    // executable name, which leaves these three in pid order.
    EXPECT_EQ(pids, (std::vector<double>{70001, 70002, 70005}))
        << "background-only, system components outside CoreServices and the engine's own names are left out";

    const QString instance = QString::number(mac::identity(70001).instanceId, 16);
    // Music is shown as active with "sessionPid" 70002: the helper's session is credited to the
    // application that owns it. The whole object is compared, so adding or renaming a field fails
    // here.
    EXPECT_EQ(processWithPid(processes, 70001),
        QJsonObject({{"pid", 70001}, {"name", "Music"}, {"app", "Music"},
            {"identity", "/Applications/Music.app/Contents/MacOS/Music"}, {"instanceId", instance},
            {"recognized", false}, {"guiApplication", true}, {"audioSession", true}, {"activeSession", true},
            {"running", true}, {"quiet", false}, {"helper", false}, {"applicationPid", 70001}, {"sessionPid", 70002},
            {"supported", true}, {"reason", ""}}));

    const QJsonObject helper = processWithPid(processes, 70002);
    EXPECT_EQ(helper.value("name"), QJsonValue("Music Helper"));
    EXPECT_EQ(helper.value("app"), QJsonValue("Music Helper"));
    EXPECT_TRUE(helper.value("helper").toBool());
    EXPECT_EQ(helper.value("applicationPid"), QJsonValue(70001));

    const QJsonObject viewer = processWithPid(processes, 70005);
    EXPECT_EQ(viewer.value("app"), QJsonValue("Viewer")) << "the bundle folder's name without .app";
    EXPECT_TRUE(viewer.value("quiet").toBool());
    EXPECT_EQ(viewer.value("reason"),
        QJsonValue("已识别运行进程，当前未枚举到音频会话；仍可按进程采集，请确认播放器已开始播放"));
}

TEST_F(ExternalSources, ApplicationWithASilentSessionIsQuiet)
{
    // False registers a session that is not playing. The program stays quiet, but the reason
    // changes from no session found to a session that is not playing yet.
    sim::addAudioProcess(70005, false);
    const QJsonObject viewer = processWithPid(ExternalMusic::sources().value("processes").toArray(), 70005);
    EXPECT_TRUE(viewer.value("audioSession").toBool());
    EXPECT_TRUE(viewer.value("quiet").toBool());
    EXPECT_EQ(viewer.value("reason"), QJsonValue("枚举到的音频会话暂未播放"));
}

TEST_F(ExternalSources, OlderSystemsListNothingAndCopyOnly)
{
    sim::setSystemVersion(14, 1);
    const QJsonObject list = ExternalMusic::sources();
    // An unsupported system still returns the full set of keys with an empty list, so a reader
    // need not handle missing fields.
    EXPECT_EQ(list, json(R"({"devices": [], "processes": [], "processSupported": false, "sessionDetection": "best-effort",
        "captureSemantics": "copy-only", "originalPlaybackManaged": false, "appInputRouted": false})"));
}

TEST_F(ExternalSources, ProbeRefusesTheEngineItselfAndUnknownProcesses)
{
    const QString refused = QStringLiteral("进程不安全、不存在或系统不支持进程回环；未打开采集");
    // Each pid is refused for its own reason: this process, its parent, two ids below the lowest
    // valid pid of 4, a program with the engine's name, and an id beyond the platform's range. All
    // get the same text.
    for (quint32 pid : {quint32(getpid()), quint32(getppid()), 0u, 3u, 70006u, 4294967295u}) {
        const QJsonObject result = ExternalMusic::probeProcess(pid);
        EXPECT_EQ(result, QJsonObject({{"ok", false}, {"pid", double(pid)}, {"outputOpened", false},
                              {"recorded", false}, {"error", refused}}))
            << pid;
    }
    // A safe process gets as far as the capture, which this build cannot start.
    const QJsonObject music = ExternalMusic::probeProcess(70001);
    EXPECT_FALSE(music.value("ok").toBool());
    // A different error from the one above shows that the safety check was passed.
    EXPECT_EQ(music.value("error"), QJsonValue("采集线程未启动"));
}

TEST(ProcessRules, SafetyRefusesTheEngineFamilyAndBrokenChains)
{
    // A hand-made table: 10 launchd-like root, 20 the UI app with the engine 21 and a worker 22 inside its
    // bundle, 30 a player, 31 a child started before its parent (a reused parent id).
    const mac::ProcessTable table{
        {10, {10, 1, 100, "/sbin/launchd"}},
        {20, {20, 10, 200, "/Applications/Parv.app/Contents/MacOS/Parv"}},
        {21, {21, 20, 210, "/Applications/Parv.app/Contents/MacOS/ParvEngine"}},
        {22, {22, 21, 220, "/Applications/Parv.app/Contents/MacOS/ParvPluginWorker"}},
        {30, {30, 10, 300, "/Applications/Player.app/Contents/MacOS/Player"}},
        {31, {31, 30, 250, "/Applications/Player.app/Contents/MacOS/Child"}},
        {40, {40, 10, 400, "/opt/tools/ParvEngine"}},
    };
    struct Case {
        std::uint32_t target;
        bool safe;
    };
    // Process 21 plays the engine. 20 and 10 are its ancestors, 22 shares its bundle, 40 has its
    // name elsewhere, and 99 is not in the table. 31 started at 250 but its parent at 300, so its
    // chain cannot be trusted.
    for (const Case &c : {Case{30, true}, Case{20, false}, Case{21, false}, Case{22, false}, Case{10, false},
             Case{31, false}, Case{40, false}, Case{99, false}})
        EXPECT_EQ(mac::safe(table, c.target, 21), c.safe) << c.target;

    EXPECT_EQ(mac::applicationRoot(table, 22), 20u) << "the topmost process of the same bundle";
    // 22 reaches 20 through 21, so ancestry is followed over more than one step.
    EXPECT_TRUE(mac::descendant(table, 20, 22));
    EXPECT_FALSE(mac::descendant(table, 30, 31)) << "a parent that started after its child is not its parent";
    // With nested bundles the outermost one counts, which groups a helper with its application. A
    // path outside any bundle gives an empty result.
    EXPECT_EQ(mac::bundle("/A.app/Contents/B.app/Contents/MacOS/B"), QByteArray("/A.app"));
    EXPECT_TRUE(mac::bundle("/usr/bin/x").isEmpty());
}

TEST(ProcessRules, AncestorTablesGiveUpBeyond256Records)
{
    // Each process is the child of the pid just below it, so the starting pid sets the length of
    // the chain.
    auto chain = [](std::uint32_t pid) { return mac::Process{pid, pid - 1, 1000, "/bin/x"}; };
    EXPECT_EQ(mac::loadAncestors({200}, chain).size(), 197u) << "pids 200 down to 4; lower ones are never valid";
    // From 300 down to 4 would be 297 records, over the limit of 256. The result is empty rather
    // than cut short, so no decision is made on a partial chain.
    EXPECT_TRUE(mac::loadAncestors({300}, chain).empty());
}
