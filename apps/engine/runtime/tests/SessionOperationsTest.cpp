/*
 * Sends session commands to an in-process runtime and compares the replies with the state they
 * leave behind: document, revision, undo and redo stacks, device bindings and audition fields.
 * Commands travel as JSON through the fixture's helpers, while the cases read, and sometimes
 * write, the runtime's state directly by reference. A test starts at revision 0 with no history,
 * and its steps build on one another. Expected revisions and stack sizes are therefore running
 * totals, and inserting or reordering a step shifts the numbers below it.
 */
#include "devices/DeviceInventory.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/FreshRuntime.h"
#include "runtime/tests/IsolatedStore.h"
#include "session/SessionModel.h"
#include "session/tests/SessionTestDocuments.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>

using namespace parv::engine;
using parv::testing::json;

namespace {

// One runtime (in the program's application object); no socket, no audio.
class SessionOperations : public ::testing::Test, protected parv::testing::FreshRuntime {
protected:
    void SetUp() override
    {
        // These cases work on the default document rather than the first-run starter.
        QString error;
        // The load goes straight into the model instead of through sessionCommit, so it costs no
        // revision and leaves no undo entry. The first accepted edit of a test is therefore
        // revision 1.
        ASSERT_TRUE(runtime->sessionState().model.load(SessionModel::defaults(), error));
    }

    // The operation name is read as Latin-1, so it has to stay plain ASCII. Left-out arguments
    // arrive as an empty object, which is what undo and redo expect.
    QJsonObject run(const char *op, const QJsonObject &args = {}) { return runtime->command(QString::fromLatin1(op), args); }
    // A refused edit comes back as an ordinary answer with ok false and does not fail the test by
    // itself, so callers have to check ok.
    QJsonObject edit(const char *text) { return run("sessionEdit", json(text)); }
    // This is a reference to the live state. A before-and-after comparison needs a copy taken
    // ahead of the command.
    SessionState &session() { return runtime->sessionState(); }
    QJsonObject state() { return runtime->snapshot(); }
};

// One row of the refusal table. The arguments are JSON text, and the error must match the answer's
// text exactly, not just in part.
struct Expectation {
    const char *op;
    const char *args;
    const char *error; // nullptr: accepted
};

// The rows share one runtime and one document copy taken before the loop, so a row that did change
// something would also make the rows after it fail.
TEST_F(SessionOperations, RefusalsCarryTheirTextAndChangeNothing)
{
    // Some rows break two rules at once and so pin the order of the checks. Undo with a stray
    // argument meets an empty history, yet the argument is reported; the proposal names revision 1
    // while the session is at 0, yet the missing fields are reported.
    const Expectation cases[] = {
        {"sessionEdit", R"({})", "矩阵操作需要 action"},
        {"sessionEdit", R"({"action":3})", "矩阵操作需要 action"},
        {"sessionEdit", R"({"action":"source.add","item":{},"index":0})", "未知字段：index"},
        {"sessionEdit", R"({"action":"mix.remove","id":"mix-live","force":true})", "未知字段：force"},
        // A removal naming its object by number is unknown to the model before the loose-removal check.
        {"sessionEdit", R"({"action":"source.remove","id":7})", "对象不存在"},
        {"sessionEdit", R"({"action":"channel.update","id":"channel-mic","patch":{"gainDb":19}})", "数值类型或范围无效"},
        {"sessionCommit", R"({"document":{},"schemaVersion":4})", "图提交需要版本 5 和完整 document"},
        {"sessionCommit", R"({"document":[],"schemaVersion":5})", "图提交需要版本 5 和完整 document"},
        {"sessionCommit", R"({"document":{},"schemaVersion":5,"x":1})", "图提交需要版本 5 和完整 document"},
        {"sessionCommit", R"({"document":{"schema":5},"schemaVersion":5})", "对象缺少必需字段"},
        {"sessionUndo", R"({"x":1})", "撤销或重做不接受附加参数"},
        {"sessionUndo", R"({})", "没有可恢复的编辑"},
        {"sessionRedo", R"({})", "没有可恢复的编辑"},
        {"effectAB", R"({"id":"voice-live","slot":"C"})", "A/B 比较需要现有实例和 A 或 B 状态"},
        {"effectAB", R"({"id":"ghost","slot":"A"})", "A/B 比较需要现有实例和 A 或 B 状态"},
        {"effectAB", R"({"id":"voice-live","slot":"A","x":1})", "A/B 比较需要现有实例和 A 或 B 状态"},
        {"effectProposal", R"({"baseRevision":1})", "对象缺少必需字段"},
    };
    const QJsonObject document = session().model.document();
    for (const Expectation &c : cases) {
        const QJsonObject answer = run(c.op, json(c.args));
        // The whole object is compared, so a refusal that also carried a document or a revision
        // would fail here. The streamed operation and arguments tell which row it was.
        EXPECT_EQ(answer, (QJsonObject{{"ok", false}, {"error", QString::fromUtf8(c.error)}})) << c.op << " " << c.args;
        EXPECT_EQ(session().model.document(), document);
        EXPECT_EQ(session().revision, 0u);
        EXPECT_TRUE(session().undoStack.empty());
    }
}

// The revision runs 1, 1, 2, 3 through this test: a gain change, the same change again, a channel
// removal and an effect toggle.
TEST_F(SessionOperations, EditCommitsAndAdvancesTheRevisionOnce)
{
    const QJsonObject answer = edit(R"({"action":"channel.update","id":"channel-mic","patch":{"gainDb":-3}})");
    ASSERT_TRUE(answer.value("ok").toBool()) << answer.value("error").toString().toStdString();
    EXPECT_EQ(answer.value("schemaVersion"), QJsonValue(5));
    EXPECT_EQ(answer.value("sessionRevision"), QJsonValue(1));
    EXPECT_EQ(answer.value("document").toObject(), session().model.document());
    // The snapshot is built separately from the answer, so both have to agree with the model.
    EXPECT_EQ(state().value("sessionRevision"), QJsonValue(1));
    EXPECT_EQ(state().value("session").toObject(), session().model.document());
    EXPECT_EQ(state().value("sessionHistory").toObject(), json(R"({"canUndo":true,"canRedo":false})"));

    // An accepted edit that changes nothing keeps the revision and adds no history.
    const QJsonObject same = edit(R"({"action":"channel.update","id":"channel-mic","patch":{"gainDb":-3}})");
    ASSERT_TRUE(same.value("ok").toBool());
    EXPECT_EQ(same.value("sessionRevision"), QJsonValue(1));
    EXPECT_EQ(session().undoStack.size(), 1u);

    // Removals and toggles take the immediate commit of the two-phase road; removing a source
    // makes the client's routing token stale.
    const quint64 routing = runtime->coreState().routingRevision;
    const QJsonObject removed = edit(R"({"action":"channel.remove","id":"channel-system"})");
    ASSERT_TRUE(removed.value("ok").toBool()) << removed.value("error").toString().toStdString();
    EXPECT_EQ(removed.value("schemaVersion"), QJsonValue(5));
    EXPECT_EQ(removed.value("sessionRevision"), QJsonValue(2));
    // The routing counter moves by exactly one for the removal. The toggle further down leaves it
    // there, which shows that it does not simply follow the session revision.
    EXPECT_EQ(runtime->coreState().routingRevision, routing + 1);
    EXPECT_EQ(session().undoStack.size(), 2u);
    const QJsonObject toggled =
        edit(R"({"action":"effect.update","ownerType":"send","ownerId":"send-mic-live","id":"voice-live","patch":{"enabled":false}})");
    ASSERT_TRUE(toggled.value("ok").toBool()) << toggled.value("error").toString().toStdString();
    EXPECT_EQ(toggled.value("sessionRevision"), QJsonValue(3));
    EXPECT_EQ(runtime->coreState().routingRevision, routing + 1);
}

// Seventeen edits give documents 0 to 17, with 17 current. The history keeps 16 entries, documents
// 1 to 16, so undoing to the end stops at document 1 and the default document is out of reach.
TEST_F(SessionOperations, UndoRedoOverSeventeenEdits)
{
    // The index is the number of edits made: at(0) is the default document and at(17) the last
    // one.
    QList<QJsonObject> documents{session().model.document()};
    for (int i = 1; i <= 17; ++i) {
        // The number makes each name new. A repeated name would be an edit that changes nothing,
        // which adds no history, and the counts below would fall short.
        const QByteArray request = QStringLiteral(R"({"action":"channel.update","id":"channel-mic","patch":{"name":"声道%1"}})")
                                       .arg(i)
                                       .toUtf8();
        ASSERT_TRUE(edit(request.constData()).value("ok").toBool());
        documents.append(session().model.document());
    }
    EXPECT_EQ(session().revision, 17u);
    ASSERT_EQ(session().undoStack.size(), 16u); // the oldest entry was dropped
    EXPECT_EQ(session().undoStack.front(), documents.at(1));

    // The first undo, with i at 16, replaces document 17 by document 16; the sixteenth brings back
    // document 1.
    for (int i = 16; i >= 1; --i) {
        // Unlike an edit, an undo answers with just ok and an empty error. The document has to be
        // read from the model.
        ASSERT_EQ(run("sessionUndo"), (QJsonObject{{"ok", true}, {"error", ""}}));
        EXPECT_EQ(session().model.document(), documents.at(i));
    }
    EXPECT_EQ(run("sessionUndo").value("error").toString(), "没有可恢复的编辑");
    EXPECT_EQ(session().redoStack.size(), 16u);
    EXPECT_EQ(state().value("sessionHistory").toObject(), json(R"({"canUndo":false,"canRedo":true})"));

    ASSERT_TRUE(run("sessionRedo").value("ok").toBool());
    // The session stood at document 1, so one redo leads to document 2.
    EXPECT_EQ(session().model.document(), documents.at(2));
    // A new edit clears the redo history.
    ASSERT_TRUE(edit(R"({"action":"mix.update","id":"mix-live","patch":{"name":"推流"}})").value("ok").toBool());
    EXPECT_TRUE(session().redoStack.empty());
    // The redo put document 1 back on the undo stack and the new edit added document 2.
    EXPECT_EQ(session().undoStack.size(), 2u);
    // Undo and redo advance the revision instead of turning it back: 17 edits, 16 undos, one redo
    // and one edit make 35. The refused undo does not count.
    EXPECT_EQ(session().revision, 17u + 16u + 1u + 1u);
}

// A document holds 2 channels with 8 effects of 56000 characters, or 896000 bytes of padding. Four
// come to about 3.6 million bytes and fit in 4194304, while five would need about 4.5 million. The
// size limit thus acts long before the limit of 16 entries.
TEST_F(SessionOperations, UndoHistoryStaysWithinFourMebibytes)
{
    // Documents of about 900 KB: unknown-kind effects carry the bulk.
    auto heavy = [](int variant) {
        // The variant picks the padding letter, so successive commits differ and each one adds a
        // history entry.
        QJsonObject document = SessionModel::defaults();
        QJsonArray channels = document.value("channels").toArray();
        // Both indices go into the identifier, pad0-0 to pad1-7, so no two padding effects share
        // one.
        for (int c = 0; c < 2; ++c) {
            QJsonArray chain;
            for (int e = 0; e < 8; ++e)
                chain.append(QJsonObject{{"id", QStringLiteral("pad%1-%2").arg(c).arg(e)},
                                         {"type", "mystery"},
                                         {"enabled", true},
                                         {"parameters", QJsonObject{{"blob", QString(56000, QChar('a' + variant))}}}});
            // Qt's JSON getters hand out copies. The changed channel has to be put back into the
            // array, and the array into the document, or the padding would be lost.
            QJsonObject channel = channels.at(c).toObject();
            channel.insert("effects", chain);
            channels.replace(c, channel);
        }
        document.insert("channels", channels);
        return document;
    };
    // The seven commits push the default document and variants 0 to 5, while variant 6 stays
    // current. Dropping the oldest leaves variants 2 to 5.
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(run("sessionCommit", QJsonObject{{"document", heavy(i)}, {"schemaVersion", 5}}).value("ok").toBool());
    // The entries are measured as compact JSON, where a padding letter takes one byte.
    qsizetype bytes = 0;
    for (const QJsonObject &entry : session().undoStack)
        bytes += QJsonDocument(entry).toJson(QJsonDocument::Compact).size();
    EXPECT_LE(bytes, 4194304);
    EXPECT_EQ(session().undoStack.size(), 4u);
    EXPECT_EQ(session().undoStack.back(), heavy(5));
}

TEST_F(SessionOperations, SnapshotAndCommit)
{
    // A snapshot tolerates unknown arguments, where undo refuses them. The exact comparison also
    // shows that this answer has no sessionRevision.
    const QJsonObject snapshot = run("sessionSnapshot", json(R"({"ignored":1})"));
    EXPECT_EQ(snapshot, (QJsonObject{{"ok", true}, {"schemaVersion", 5}, {"document", session().model.document()}}));

    QJsonObject document = session().model.document();
    QJsonArray mixes = document.value("mixes").toArray();
    mixes.removeAt(1); // "mix-capture" has no sends
    document.insert("mixes", mixes);
    const QJsonObject committed = run("sessionCommit", QJsonObject{{"document", document}, {"schemaVersion", 5}});
    ASSERT_TRUE(committed.value("ok").toBool()) << committed.value("error").toString().toStdString();
    EXPECT_EQ(committed.value("sessionRevision"), QJsonValue(1));
    EXPECT_EQ(session().model.document(), document);
    EXPECT_EQ(session().undoStack.size(), 1u);
}

// Adding the compressor moves the session to revision 1, the proposal's base. Accepting the
// proposal makes it revision 2, so the identical proposal is out of date when sent again.
TEST_F(SessionOperations, ProposalNeedsTheCurrentRevision)
{
    ASSERT_TRUE(edit(R"({"action":"effect.add","ownerType":"channel","ownerId":"channel-mic","item":{"id":"comp","type":"compressor"}})")
                    .value("ok")
                    .toBool());
    QJsonObject proposal = json(R"({"baseRevision":1,"ownerType":"channel","ownerId":"channel-mic","sourceId":"source-mic",
                                   "id":"comp","parameters":{"ratio":5},"lockedParameterIds":[]})");
    const QJsonObject answer = run("effectProposal", proposal);
    ASSERT_TRUE(answer.value("ok").toBool()) << answer.value("error").toString().toStdString();
    // A proposal's answer gives the new revision but not the schemaVersion that an edit's answer
    // has.
    EXPECT_FALSE(answer.contains("schemaVersion"));
    EXPECT_EQ(answer.value("sessionRevision"), QJsonValue(2));
    EXPECT_EQ(run("effectProposal", proposal).value("error").toString(), "分析结果已过期，请重新分析");
}

TEST_F(SessionOperations, EffectABRestoresBothStates)
{
    // Looks the effect up in the current document at each call. The result is a separate value, so
    // what is kept in original and edited is unaffected by later switches.
    auto voice = [&] {
        return findSessionEffect(session().model.document(), "voice-live");
    };
    const QJsonObject original = voice();
    ASSERT_TRUE(run("effectAB", json(R"({"id":"voice-live","slot":"B"})")).value("ok").toBool());
    EXPECT_EQ(voice(), original); // B starts as a copy of A
    // An edit made while B is live becomes B's state.
    ASSERT_TRUE(edit(R"({"action":"effect.update","ownerType":"send","ownerId":"send-mic-live","id":"voice-live",
                        "patch":{"parameters":{"gain":0.5}}})")
                    .value("ok")
                    .toBool());
    const QJsonObject edited = voice();
    // Leaving B has to store its live parameters before A's are restored; the switch back to B
    // below depends on that.
    ASSERT_TRUE(run("effectAB", json(R"({"id":"voice-live","slot":"A"})")).value("ok").toBool());
    EXPECT_EQ(voice(), original);
    ASSERT_TRUE(run("effectAB", json(R"({"id":"voice-live","slot":"B"})")).value("ok").toBool());
    EXPECT_EQ(voice(), edited);
    // Undo forgets every comparison.
    ASSERT_TRUE(run("sessionUndo").value("ok").toBool());
    EXPECT_TRUE(session().comparisons.isEmpty());
}

// A loop-back cable: what is played to its output comes back on its input.
QJsonObject loopBackInventory(const QString &endpoint)
{
    const QJsonObject common{{"id", endpoint}, {"nativeId", "test.cable"}, {"virtual", true}, {"routingBlocked", false}};
    QJsonObject output = common;
    // The output names the native id it shares with the input as its recording side. The input
    // entry does not get this field.
    output.insert("recordingEndpointNativeId", "test.cable");
    return {{"inputs", QJsonArray{common}}, {"outputs", QJsonArray{output}}};
}

// The loop under test runs from source-music through channel-music, the new send and mix-live into
// the cable, then back to source-music.
TEST_F(SessionOperations, ASendThatClosesALoopThroughALoopBackCableIsRefused)
{
    // The send goes before the cable is bound, so adding it again is the step that closes the
    // loop.
    ASSERT_TRUE(edit(R"({"action":"send.remove","id":"send-music-live"})").value("ok").toBool());
    // The cached inventory and both bindings must carry this same id, otherwise the mix and the
    // source would not meet at one cable.
    const QString cable = endpointIdForUid("test.cable");
    CoreState &core = runtime->coreState();
    core.deviceCache = loopBackInventory(cable);
    // The live mix plays into the cable, and the cable's recording feeds the music source.
    core.savedOutputBindings = QJsonArray{
        QJsonObject{{"id", "binding-live"}, {"mixId", "mix-live"}, {"endpointId", cable}, {"left", 0}, {"right", 1}}};
    core.savedInputBindings =
        QJsonArray{QJsonObject{{"endpointId", cable}, {"left", 0}, {"right", 1}, {"sourceId", "source-music"}}};
    // Taken after the removal above, which already advanced the revision and the history, so the
    // comparison covers the refused send alone.
    const QJsonObject document = session().model.document();
    const std::uint64_t revision = session().revision;
    const std::size_t history = session().undoStack.size();

    const QJsonObject answer = edit(R"({"action":"send.add","item":{"channelId":"channel-music","mixId":"mix-live"}})");
    EXPECT_EQ(answer, (QJsonObject{{"ok", false}, {"error", "已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus"}}));
    EXPECT_EQ(session().model.document(), document);
    EXPECT_EQ(session().revision, revision);
    EXPECT_EQ(session().undoStack.size(), history);
    // The same send into a mix the cable does not carry closes no loop.
    EXPECT_TRUE(edit(R"({"action":"send.add","item":{"channelId":"channel-music","mixId":"mix-capture"}})").value("ok").toBool());
}

TEST_F(SessionOperations, RemovedSourcesAndMixesTakeTheirRoutingAlong)
{
    // A second source lets the test tell apart a binding that must go from the microphone's, which
    // must stay.
    ASSERT_TRUE(edit(R"({"action":"source.add","item":{"id":"source-guitar","name":"吉他"}})").value("ok").toBool());
    CoreState &core = runtime->coreState();
    const QJsonObject mic{{"endpointId", "bWlj"}, {"left", 0}, {"right", 1}, {"sourceId", "source-mic"}};
    const QJsonObject guitar{{"endpointId", "Z3VpdGFy"}, {"left", 0}, {"right", 1}, {"sourceId", "source-guitar"}};
    core.savedInputBindings = QJsonArray{mic, guitar};
    core.routingInitialized = true;
    core.savedPreviewMix = "mix-capture";
    // Read after the source was added, so that an increase can only come from the removal.
    const quint64 routing = core.routingRevision;

    ASSERT_TRUE(edit(R"({"action":"source.remove","id":"source-guitar"})").value("ok").toBool());
    EXPECT_EQ(core.savedInputBindings, QJsonArray{mic});
    EXPECT_GT(core.routingRevision, routing);
    // Opened after the removal to check that the shortened list was also saved, and not just
    // changed in memory.
    QSettings store = parv::testing::engineStore();
    EXPECT_EQ(QJsonDocument::fromJson(store.value("devices/inputBindingsV1").toByteArray()).array(), QJsonArray{mic});

    // The monitor falls back to "mix-monitor" when its mix goes.
    ASSERT_TRUE(edit(R"({"action":"mix.remove","id":"mix-capture"})").value("ok").toBool());
    EXPECT_EQ(core.savedPreviewMix, "mix-monitor");
}

// Disabling the effect ends an audition in mode 5 but not one in mode 1, and renaming the channel
// leaves mode 5 running. Removing the send that owns the effect ends even mode 1.
TEST_F(SessionOperations, AnAuditionEndsWithItsEffect)
{
    ASSERT_TRUE(edit(R"({"action":"effect.add","ownerType":"channel","ownerId":"channel-mic",
                        "item":{"id":"changer","type":"voicechanger","enabled":true}})")
                    .value("ok")
                    .toBool());
    struct Case {
        const char *effect;
        int mode;
        const char *edit;
        bool ends;
    };
    // The rows share one document and the send removal is not undone, so a row placed after it
    // could no longer use voice-live.
    const Case cases[] = {
        {"changer", 1, R"({"action":"effect.update","ownerType":"channel","ownerId":"channel-mic","id":"changer","patch":{"enabled":false}})", false},
        {"changer", 5, R"({"action":"effect.update","ownerType":"channel","ownerId":"channel-mic","id":"changer","patch":{"enabled":false}})", true},
        {"changer", 5, R"({"action":"channel.update","id":"channel-mic","patch":{"name":"人声"}})", false},
        {"voice-live", 1, R"({"action":"send.remove","id":"send-mic-live"})", true},
    };
    CoreState &core = runtime->coreState();
    for (const Case &c : cases) {
        // Earlier rows leave the effect disabled, and disabling it again would change nothing. It
        // is switched on before the audition fields are set, so the row's own edit is the sole one
        // that can end the audition.
        ASSERT_TRUE(edit(R"({"action":"effect.update","ownerType":"channel","ownerId":"channel-mic","id":"changer","patch":{"enabled":true}})")
                        .value("ok")
                        .toBool());
        core.auditionEffectId = c.effect;
        core.auditionMode = c.mode;
        ASSERT_TRUE(edit(c.edit).value("ok").toBool()) << c.edit;
        // An ended audition has both an empty effect id and mode 0; a surviving one keeps both
        // values.
        EXPECT_EQ(core.auditionEffectId, c.ends ? QString() : QString(c.effect)) << c.edit;
        EXPECT_EQ(core.auditionMode, c.ends ? 0 : c.mode) << c.edit;
    }
}

} // namespace
