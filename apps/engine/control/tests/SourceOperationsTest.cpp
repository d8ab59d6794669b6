// The application-source operations on an in-process runtime without audio, on the simulated desktop:
// every refusal, offline and online selections, a detach of a source that never ran, and the selections a
// later run of the engine reads back.

#include "control/ControlState.h"
#include "devices/CaptureSources.h"
#include "devices/tests/ApplicationDocument.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using parv::engine::Runtime;
using parv::engine::SessionModel;
namespace sim = parv::platform::sim;

namespace {

// An application's identity is the full path of its executable. The session document names the
// identity a source expects, and a chosen process must match it.
const QString kPlayer = QStringLiteral("/Applications/Player.app/Contents/MacOS/Player");
const QString kOther = QStringLiteral("/Applications/Other.app/Contents/MacOS/Other");
// Pids are kept as doubles because JSON numbers are doubles; they are cast back where the
// simulator needs an integer.
constexpr double kPlayerPid = 72001;
constexpr double kOtherPid = 72002;
const QString kSource = QStringLiteral("app-player");

// With inChannel false the application source is not part of an input channel, which is a ground
// for refusing an attach.
QJsonObject documentWith(const QString &identity, bool inChannel = true)
{
    return parv::testing::documentWithApplication(kSource, identity, inChannel);
}

// The engine's store as a fresh reader sees it.
QSettings store()
{
    return QSettings(QSettings::defaultFormat(), QSettings::UserScope, "Parv", "Engine");
}

// Empty bytes mean that nothing was stored under this key, while "{}" means that a selection was
// stored and then forgotten. The tests rely on the difference.
QByteArray storedSelections()
{
    return store().value("devices/applicationSelectionsV1").toByteArray();
}

// Each test starts with two known processes, an empty store and a document whose application
// source expects kPlayer. Commands then change the selections, a map from source id to identity,
// which the tests compare both in the runtime's state and in the store. Replacing the runtime
// plays the part of an engine restart, since the selections are read back on construction.
class SourceOperations : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::loadDefaultMachine();
        sim::addProcess({quint32(kPlayerPid), 1, 0, kPlayer.toUtf8()});
        sim::addProcess({quint32(kOtherPid), 1, 0, kOther.toUtf8()});
        // Cleared before the runtime is built, because a new runtime reads the stored selections
        // and would otherwise inherit those of an earlier test.
        store().clear();
        runtime = std::make_unique<Runtime>(nullptr, false);
        useDocument(documentWith(kPlayer));
    }

    // Returns void because the ASSERT macros can be used only in functions of that return type.
    void useDocument(const QJsonObject &document)
    {
        const QJsonObject reply =
            runtime->command("sessionCommit", {{"document", document}, {"schemaVersion", 5}});
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    }

    QJsonObject command(const QString &op, const QJsonObject &args) { return runtime->command(op, args); }
    // Returns a copy, so a caller compares the selections as they were at the moment of the call.
    QJsonObject selections() { return runtime->coreState().applicationSelections; }

    std::unique_ptr<Runtime> runtime;
};

TEST_F(SourceOperations, RefusalsChangeNothing)
{
    // Planted in the state without a command, so nothing is stored. The test can then show that a
    // refusal neither alters the selection in memory nor writes one.
    runtime->coreState().applicationSelections.insert(kSource, kPlayer);
    const QString chooseSource = "请选择独立应用音源";
    const QString needsPid = "应用音源需要 sourceId 和有效当前 pid";
    // The rows also fix the bounds and the order of the checks. Pid 3 fails the pid rule and 4
    // passes it; 4294967295 passes too and fails later on identity, while 4294967296 is already
    // too large. An attach with pid 4 reports stopped audio rather than a wrong identity, so the
    // audio check comes first.
    struct Case {
        const char *name;
        QString op;
        QJsonObject args;
        QString error;
    } cases[] = {
        {"no source id", "sourceAttach", {{"pid", kPlayerPid}}, chooseSource},
        {"empty source id", "sourceSelect", {{"sourceId", ""}, {"pid", 0}}, chooseSource},
        {"microphone", "sourceSelect", {{"sourceId", "source-mic"}, {"pid", kPlayerPid}}, chooseSource},
        {"music", "sourceAttach", {{"sourceId", "source-music"}, {"pid", kPlayerPid}}, chooseSource},
        {"system", "sourceDetach", {{"sourceId", "source-system"}}, chooseSource},
        {"effects", "sourceSelect", {{"sourceId", "source-effects"}, {"pid", kPlayerPid}}, chooseSource},
        {"detach extra key", "sourceDetach", {{"sourceId", kSource}, {"pid", 4}}, "停止音源参数无效"},
        {"pid 3", "sourceAttach", {{"sourceId", kSource}, {"pid", 3}}, needsPid},
        {"pid 4.5", "sourceAttach", {{"sourceId", kSource}, {"pid", 4.5}}, needsPid},
        {"pid 2^32", "sourceAttach", {{"sourceId", kSource}, {"pid", 4294967296.0}}, needsPid},
        {"pid as text", "sourceSelect", {{"sourceId", kSource}, {"pid", "72001"}}, needsPid},
        {"third key", "sourceAttach", {{"sourceId", kSource}, {"pid", kPlayerPid}, {"x", 1}}, needsPid},
        {"third key with pid 0", "sourceSelect", {{"sourceId", kSource}, {"pid", 0}, {"x", 1}}, needsPid},
        {"another program", "sourceSelect", {{"sourceId", kSource}, {"pid", kOtherPid}},
         "应用身份与当前进程不符；未保存选择"},
        {"pid past pid_t", "sourceSelect", {{"sourceId", kSource}, {"pid", 4294967295.0}},
         "应用身份与当前进程不符；未保存选择"},
        {"pid 4 passes the pid rule", "sourceAttach", {{"sourceId", kSource}, {"pid", 4}},
         "请先启动设备并解除紧急静音，再明确启动应用音源"},
        {"audio stopped", "sourceAttach", {{"sourceId", kSource}, {"pid", kPlayerPid}},
         "请先启动设备并解除紧急静音，再明确启动应用音源"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = command(c.op, c.args);
        EXPECT_FALSE(reply.value("ok").toBool());
        EXPECT_EQ(reply.value("error").toString(), c.error);
        // Checked after each row, so the trace names the request that changed something.
        EXPECT_EQ(selections(), (QJsonObject{{kSource, kPlayer}}));
    }
    EXPECT_TRUE(storedSelections().isEmpty());

    // Takes the source out of its channel and repeats the attach of the last row. The answer
    // changes from stopped audio to the missing channel, so the channel is checked before the
    // audio.
    useDocument(documentWith(kPlayer, false));
    EXPECT_EQ(command("sourceAttach", {{"sourceId", kSource}, {"pid", kPlayerPid}}).value("error").toString(),
              "此应用尚未加入输入通道；请先添加到卡片，未接管原声播放");
}

TEST_F(SourceOperations, OfflineSelectionNeedsAnInstalledExecutable)
{
    QTemporaryDir folder;
    const QString program = folder.filePath("Program");
    const QString plain = folder.filePath("Plain");
    // Both files stay empty, because existence and permissions are what this check looks at, not
    // the content.
    for (const QString &path : {program, plain}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The execute permission is the one relevant difference between the two files.
    QFile(program).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QString refused = "离线应用需要已安装的本地可执行文件身份";
    // The first row puts a second slash before an absolute path. On macOS that still leads to the
    // same executable, so it is the spelling of the identity that is refused.
    struct Case {
        const char *name;
        QString identity;
        bool accepted;
    } cases[] = {
        {"two slashes", "/" + program, false},
        {"relative path", "Applications/Program", false},
        {"folder", folder.path(), false},
        {"not executable", plain, false},
        {"missing", folder.filePath("Missing"), false},
        {"installed executable", program, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The path under test becomes the identity of the source in the document; the request
        // itself carries no path.
        useDocument(documentWith(c.identity));
        // Pid 0 asks for an offline selection, with no running process to compare against.
        const QJsonObject reply = command("sourceSelect", {{"sourceId", kSource}, {"pid", 0}});
        if (c.accepted) {
            // An offline selection answers with its own fields, among them online false, unlike
            // the plain ok and error of an online one.
            EXPECT_EQ(reply, (QJsonObject{{"ok", true}, {"selected", true}, {"online", false}, {"identity", program}}));
            EXPECT_EQ(selections().value(kSource).toString(), program);
        } else {
            EXPECT_EQ(reply.value("error").toString(), refused);
            // The accepted row comes last, so no earlier row can have left a selection behind.
            EXPECT_TRUE(selections().isEmpty());
        }
    }
    // A source that is not an application cannot be chosen offline either.
    EXPECT_EQ(command("sourceSelect", {{"sourceId", "source-mic-x"}, {"pid", 0}}).value("error").toString(), refused);
}

// A selection survives the engine's restart; a detach of a source that never ran forgets it.
TEST_F(SourceOperations, SelectionsPersistAndDetachForgetsThem)
{
    const QJsonObject selected = command("sourceSelect", {{"sourceId", kSource}, {"pid", kPlayerPid}});
    EXPECT_EQ(selected, (QJsonObject{{"ok", true}, {"error", ""}}));
    // What is stored is the identity and not the pid, which would mean nothing after the
    // application restarts.
    EXPECT_EQ(QJsonDocument::fromJson(storedSelections()).object(), (QJsonObject{{kSource, kPlayer}}));

    // The old runtime is destroyed first; assigning the new one directly would build it while the
    // old one still existed.
    runtime.reset();
    runtime = std::make_unique<Runtime>(nullptr, false);
    EXPECT_EQ(selections(), (QJsonObject{{kSource, kPlayer}}));

    // A refusal the platform gave is cleared by a detach, as is the last attach error.
    auto &captures = *runtime->coreState().captures;
    // Nothing was captured in this test, so the platform's refusal and the attach error are both
    // planted by hand for the detach to clear.
    captures.stoppedIdentities.insert(kPlayer);
    runtime->coreState().applicationStartErrors.insert(kSource, "x");
    EXPECT_EQ(command("sourceDetach", {{"sourceId", kSource}}), (QJsonObject{{"ok", true}, {"error", ""}}));
    EXPECT_TRUE(selections().isEmpty());
    EXPECT_TRUE(captures.stoppedIdentities.isEmpty());
    EXPECT_TRUE(runtime->coreState().applicationStartErrors.isEmpty());
    // The detach writes the emptied map back, so a later start cannot revive the selection.
    EXPECT_EQ(storedSelections(), "{}");
}

// A stored selection that no longer matches its source's identity is dropped when the engine starts.
TEST_F(SourceOperations, StaleStoredSelectionIsDroppedAtStart)
{
    // Both programs exist as simulated processes, so the entry is stale purely because the
    // document expects kPlayer. The temporary QSettings writes its change out when it is destroyed
    // at the end of the statement.
    store().setValue("devices/applicationSelectionsV1",
                     QJsonDocument(QJsonObject{{kSource, kOther}}).toJson(QJsonDocument::Compact));
    runtime.reset();
    runtime = std::make_unique<Runtime>(nullptr, false);
    EXPECT_TRUE(selections().isEmpty());
}

// The reply carries the list held before the enumeration that the request starts; one runs at a time.
TEST_F(SourceOperations, ExternalSourcesRepliesWithTheHeldList)
{
    // The marker key tells the planted list apart from one produced by a real enumeration.
    const QJsonObject held{{"processes", QJsonArray()}, {"marker", 1}};
    runtime->coreState().externalSources = held;
    const QJsonObject first = command("externalSources", {});
    // The event loop does not run between the two requests, so the first enumeration cannot have
    // delivered yet and both replies must show the planted list. Unknown arguments are ignored.
    const QJsonObject second = command("externalSources", {{"ignored", true}});
    EXPECT_EQ(first, (QJsonObject{{"ok", true}, {"sources", held}}));
    EXPECT_EQ(second, first);
    const auto &job = runtime->coreState().captures->externalSourcesWatcher;
    // Shows that the requests did start an enumeration, although their replies came from the held
    // list.
    ASSERT_TRUE(job.busy());
    QElapsedTimer clock;
    clock.start();
    // The result arrives through the event loop, so events are processed until the job ends, for
    // at most 5 seconds. A job still busy then fails the last check.
    while (job.busy() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    // The planted list had no processSupported key, so finding it true shows that the enumeration
    // replaced the held list.
    const QJsonObject list = runtime->coreState().externalSources;
    EXPECT_TRUE(list.value("processSupported").toBool());
    EXPECT_EQ(list.value("sessionDetection").toString(), "best-effort");
    EXPECT_FALSE(job.busy());
}

} // namespace
