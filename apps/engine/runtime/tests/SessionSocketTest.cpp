// The session document operations end to end: the real engine program as an isolated service,
// driven through its control socket the way the user interface drives it.

#include "runtime/tests/EngineSocket.h"
#include "session/SessionModel.h"
#include "session/tests/SessionTestDocuments.h"

#include <QJsonArray>

using parv::engine::SessionModel;
using parv::testing::json;

namespace {

class SessionSocket : public parv::testing::EngineSocket {};

TEST_F(SessionSocket, DocumentOperationsEndToEnd)
{
    // A first run starts from the starter document; these cases work on the default document.
    SessionModel starter;
    QString loadError;
    ASSERT_TRUE(starter.load(SessionModel::starterWorkspace("chat", false), loadError));
    EXPECT_EQ(initialState.value("session").toObject(), starter.document());
    EXPECT_EQ(initialState.value("sessionRevision"), QJsonValue(0));
    EXPECT_EQ(initialState.value("sessionHistory").toObject(), json(R"({"canUndo":false,"canRedo":false})"));
    QJsonObject ack = request("sessionCommit", QJsonObject{{"document", SessionModel::defaults()}, {"schemaVersion", 5}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();

    // An accepted edit: the forced state packet carries the new document and revision.
    ack = request("sessionEdit", json(R"({"action":"channel.update","id":"channel-mic","patch":{"gainDb":-3}})"));
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(ack.value("type"), QJsonValue("ack"));
    EXPECT_EQ(ack.value("schemaVersion"), QJsonValue(5));
    EXPECT_EQ(ack.value("sessionRevision"), QJsonValue(2));
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.last().value("sessionRevision"), QJsonValue(2));
    EXPECT_EQ(states.last().value("session").toObject(), ack.value("document").toObject());
    EXPECT_EQ(states.last().value("sessionHistory").toObject(), json(R"({"canUndo":true,"canRedo":false})"));
    const QJsonObject edited = ack.value("document").toObject();

    // Refusals leave document and revision alone; a removal with a stray key is refused by the model first.
    ack = request("sessionEdit", json(R"({"action":"source.remove","id":"source-music","why":"x"})"));
    EXPECT_EQ(ack.value("error").toString(), "未知字段：why");
    ack = request("sessionEdit", json(R"({"id":"x"})"));
    EXPECT_EQ(ack.value("error").toString(), "矩阵操作需要 action");
    ack = request("sessionCommit", json(R"({"document":[],"schemaVersion":5})"));
    EXPECT_EQ(ack.value("error").toString(), "图提交需要版本 5 和完整 document");
    ack = request("sessionSnapshot");
    EXPECT_EQ(ack, (QJsonObject{{"ok", true}, {"schemaVersion", 5}, {"document", edited}, {"type", "ack"},
                                {"id", ack.value("id")}, {"engineInstance", instance}, {"ownerGeneration", generation},
                                {"faultEpoch", ack.value("faultEpoch")}}));

    // A removal commits at once while no audio runs.
    ack = request("sessionEdit", json(R"({"action":"channel.remove","id":"channel-system"})"));
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(ack.value("sessionRevision"), QJsonValue(3));

    // Undo and redo walk the history; each replaced document advances the revision.
    ack = request("sessionUndo");
    EXPECT_EQ(ack.value("ok"), QJsonValue(true));
    EXPECT_EQ(ack.value("error"), QJsonValue(""));
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.last().value("session").toObject(), edited);
    EXPECT_EQ(states.last().value("sessionRevision"), QJsonValue(4));
    EXPECT_EQ(states.last().value("sessionHistory").toObject(), json(R"({"canUndo":true,"canRedo":true})"));
    EXPECT_TRUE(request("sessionRedo").value("ok").toBool());
    EXPECT_EQ(request("sessionRedo").value("error").toString(), "没有可恢复的编辑");
    EXPECT_EQ(request("sessionUndo", json(R"({"x":1})")).value("error").toString(), "撤销或重做不接受附加参数");

    // The A/B switch and a proposal against the current revision.
    EXPECT_TRUE(request("effectAB", json(R"({"id":"voice-live","slot":"B"})")).value("ok").toBool());
    ack = request("sessionEdit", json(R"({"action":"effect.add","ownerType":"channel","ownerId":"channel-mic","item":{"id":"comp","type":"compressor"}})"));
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    QJsonObject proposal = json(R"({"ownerType":"channel","ownerId":"channel-mic","sourceId":"source-mic","id":"comp",
                                   "parameters":{"ratio":5},"lockedParameterIds":[]})");
    proposal.insert("baseRevision", ack.value("sessionRevision"));
    ack = request("effectProposal", proposal);
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(request("effectProposal", proposal).value("error").toString(), "分析结果已过期，请重新分析");

    // A whole document commit.
    ack = request("sessionCommit", QJsonObject{{"document", SessionModel::defaults()}, {"schemaVersion", 5}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(ack.value("document").toObject(), SessionModel::defaults());
    EXPECT_EQ(states.last().value("session").toObject(), SessionModel::defaults());
}

} // namespace
