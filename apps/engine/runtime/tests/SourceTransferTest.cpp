/*
 * Moves one source to another channel and checks the result at two levels. The first tests call
 * the shape check and the proposal directly on a JSON document, so refusals and the resulting
 * document can be read without a running engine. The later ones send the same arguments through
 * the command dispatcher of a runtime loaded with that document, and check the reply and that a
 * refused request leaves the session as it was. The order of the checks matters throughout: shape,
 * then busy state, then the source, then the target, then the validity of the whole proposed
 * document.
 */
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/SourceTransferProposal.h"
#include "runtime/tests/FreshRuntime.h"
#include "session/SessionModel.h"
#include "session/tests/SessionTestDocuments.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

using namespace parv::engine;
using parv::testing::json;

namespace {

// The shape check only answers yes or no, so the direct test fills in this text itself, while the
// dispatcher tests expect it in the reply.
constexpr const char *malformed = "转移需要音源和唯一目标通道；不接受完整配置";

// The default workspace with the live mix excluding the music source (and so without its send).
QJsonObject workspace()
{
    // The live mix is taken by its position, third in the defaults. The JSON values are copies, so
    // each changed object has to be put back into its array and the array back into the document.
    QJsonObject document = SessionModel::defaults();
    QJsonArray mixes = document.value("mixes").toArray();
    QJsonObject live = mixes.at(2).toObject();
    live["excludedSourceIds"] = QJsonArray{"source-music"};
    mixes.replace(2, live);
    document["mixes"] = mixes;
    QJsonArray sends;
    for (const QJsonValue &send : document.value("sends").toArray()) {
        if (send["id"].toString() != "send-music-live")
            sends.append(send);
    }
    document["sends"] = sends;
    return document;
}

// An id that is not found gives an empty object, whose sourceIds then read as an empty array.
QJsonObject channel(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &c : document.value("channels").toArray()) {
        if (c["id"].toString() == id)
            return c.toObject();
    }
    return {};
}

// Several requests carry two faults at once, and the expected text shows which check comes first.
// A missing source with targetChannelId 7 must report the source, not the invalid target.
TEST(SourceTransferProposal, RefusalsInTheirOrder)
{
    struct Case {
        const char *args;
        const char *error; // nullptr: accepted
    };
    // The first five fail the shape: no target, an extra key, both kinds of target, a source id
    // that is not text, and a document instead of a target. The later ones have the right shape
    // and are judged by the proposal.
    const Case cases[] = {
        {R"({"sourceId":"source-music"})", malformed},
        {R"({"sourceId":"source-music","targetChannelId":"channel-mic","x":1})", malformed},
        {R"({"sourceId":"source-music","targetChannelId":"channel-mic","newChannel":{}})", malformed},
        {R"({"sourceId":7,"targetChannelId":"channel-mic"})", malformed},
        {R"({"document":{},"sourceId":"source-music"})", malformed},
        // The source is looked up before either target is read.
        {R"({"sourceId":"source-gone","targetChannelId":7})", "待转移音源已不存在"},
        {R"({"sourceId":"source-gone","newChannel":[]})", "待转移音源已不存在"},
        {R"({"sourceId":"source-music","newChannel":[]})", "新通道参数无效"},
        {R"({"sourceId":"source-music","newChannel":{"icon":"i","id":"c","name":"n","gainDb":0}})",
         "新通道仅接受标识、名称和图标"},
        {R"({"sourceId":"source-music","newChannel":{"icon":"i","id":"c"}})", "新通道仅接受标识、名称和图标"},
        {R"({"sourceId":"source-music","newChannel":{"icon":1,"id":"channel-mic","name":"n"}})",
         "新通道仅接受标识、名称和图标"},
        {R"({"sourceId":"source-music","newChannel":{"icon":"i","id":"channel-mic","name":"n"}})", "新通道标识已存在"},
        // Another object's id passes here; the document's own validation refuses it.
        {R"({"sourceId":"source-music","newChannel":{"icon":"i","id":"mix-live","name":"n"}})", nullptr},
        {R"({"sourceId":"source-music","targetChannelId":7})", "目标通道标识无效"},
        {R"({"sourceId":"source-music","targetChannelId":"channel-gone"})", "目标通道已不存在"},
        {R"({"sourceId":"source-music","targetChannelId":"channel-mic"})", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const QJsonObject args = json(c.args);
        const bool shaped = sourceTransferShape(args);
        // The proposal is only asked for arguments that passed the shape check, the same order the
        // dispatcher answers in.
        const QString error = shaped ? proposeSourceTransfer(workspace(), args).error : QString(malformed);
        // An accepted case has a null error here, which becomes the empty text a successful
        // proposal carries.
        EXPECT_EQ(error, QString(c.error ? c.error : ""));
    }
}

// The source leaves its old channel, and the new channel gets one send per mix that does not
// exclude the source. With three mixes and the live one excluding it, that makes two.
TEST(SourceTransferProposal, ANewChannelSendsToEachMixThatHearsTheSource)
{
    const QJsonObject before = workspace();
    const SourceTransferProposal proposal = proposeSourceTransfer(
        before, json(R"({"sourceId":"source-music","newChannel":{"icon":"star","id":"channel-new","name":"新"}})"));
    ASSERT_TRUE(proposal.error.isEmpty());
    ASSERT_FALSE(proposal.unchanged);
    const QJsonObject &after = proposal.document;

    const QJsonArray channels = after["channels"].toArray();
    ASSERT_EQ(channels.size(), before["channels"].toArray().size() + 1);
    // The new channel goes to the end of the list. Only icon, id and name come from the request;
    // the whole object is compared, so an extra or missing key fails too.
    EXPECT_EQ(channels.last().toObject(), json(R"({"icon":"star","id":"channel-new","name":"新",
        "sourceIds":["source-music"],"gainDb":0,"muted":false,"effects":[]})"));
    EXPECT_EQ(channel(after, "channel-music")["sourceIds"].toArray(), QJsonArray());

    // Three mixes, the live one excluding the source: two sends, in the order of the mixes.
    const QJsonArray sendsBefore = before["sends"].toArray();
    const QJsonArray sends = after["sends"].toArray();
    ASSERT_EQ(sends.size(), sendsBefore.size() + 2);
    const char *mixes[] = {"mix-monitor", "mix-capture"};
    for (int i = 0; i < 2; ++i) {
        // New sends follow the existing ones, so the first is found at the old size of the list
        // and the second right after it.
        const QJsonObject send = sends.at(sendsBefore.size() + i).toObject();
        // QJsonObject gives its keys sorted, hence the alphabetical list.
        EXPECT_EQ(send.keys(), QStringList({"channelId", "effects", "enabled", "gainDb", "id", "mixId", "muted"}));
        // The id joins a fixed prefix, the channel and the mix, for example
        // send-transfer-channel-new-mix-monitor.
        EXPECT_EQ(send["id"].toString(), QString("send-transfer-channel-new-") + mixes[i]);
        EXPECT_EQ(send["channelId"].toString(), "channel-new");
        EXPECT_EQ(send["mixId"].toString(), mixes[i]);
        EXPECT_EQ(send["enabled"], QJsonValue(true));
        // In linear terms this gain is a factor of 0.8, since 20 * log10(0.8) is about -1.9382.
        EXPECT_EQ(send["gainDb"].toDouble(), -1.938200260161128);
        EXPECT_EQ(send["muted"], QJsonValue(false));
        EXPECT_EQ(send["effects"].toArray(), QJsonArray());
    }

    // The proposal is a valid document as a whole.
    SessionModel model;
    QString error;
    // Loading runs the model's own validation, which covers references and ids across the document
    // that the field checks above do not look at.
    EXPECT_TRUE(model.load(after, error)) << error.toStdString();
}

// The source is taken out wherever it is listed and appended to the target. With the microphone
// channel at music, mic and the music channel also listing music, the result is mic, music in the
// first and nothing in the second.
TEST(SourceTransferProposal, TheSourceEndsLastInTheTargetAndOnlyThere)
{
    struct Case {
        const char *name;
        QJsonArray mic;    // the microphone channel's sources before
        QJsonArray music;  // the music channel's sources before
        QJsonArray micAfter;
        QJsonArray musicAfter;
        bool unchanged;
    };
    // Only a source that is already last in the target and listed nowhere else counts as
    // unchanged. Being in the target at another place, or twice, still produces a new document.
    const Case cases[] = {
        {"moved", {"source-mic"}, {"source-music"}, {"source-mic", "source-music"}, {}, false},
        {"already listed first", {"source-music", "source-mic"}, {"source-music"}, {"source-mic", "source-music"}, {},
         false},
        {"listed twice in the target", {"source-music", "source-music"}, {}, {"source-music"}, {}, false},
        {"already there alone", {"source-mic", "source-music"}, {}, {"source-mic", "source-music"}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject document = workspace();
        QJsonArray channels = document["channels"].toArray();
        // The two channels are reached by position: microphone first, music second.
        QJsonObject mic = channels.at(0).toObject();
        QJsonObject music = channels.at(1).toObject();
        mic["sourceIds"] = c.mic;
        music["sourceIds"] = c.music;
        channels.replace(0, mic);
        channels.replace(1, music);
        document["channels"] = channels;
        const SourceTransferProposal proposal =
            proposeSourceTransfer(document, json(R"({"sourceId":"source-music","targetChannelId":"channel-mic"})"));
        ASSERT_TRUE(proposal.error.isEmpty()) << proposal.error.toStdString();
        EXPECT_EQ(proposal.unchanged, c.unchanged);
        // An unchanged proposal is only judged by its flag; its document is not read.
        if (c.unchanged)
            continue;
        EXPECT_EQ(channel(proposal.document, "channel-mic")["sourceIds"].toArray(), c.micAfter);
        EXPECT_EQ(channel(proposal.document, "channel-music")["sourceIds"].toArray(), c.musicAfter);
        EXPECT_EQ(proposal.document["sends"], document["sends"]); // no send made or copied for an existing target
    }
}

// One runtime in the program's application object; no socket, no audio.
class SourceTransferRequest : public ::testing::Test, protected parv::testing::FreshRuntime {
protected:
    // The workspace is loaded straight into the model, without a command. If that fails, the fatal
    // assertion keeps the test body from running on some other document.
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(runtime->sessionState().model.load(workspace(), error)) << error.toStdString();
    }
    QJsonObject transfer(const char *args) { return runtime->command("sourceTransfer", json(args)); }
    // Returned by value, so a copy taken before a request can be compared with the state after it.
    QJsonObject document() const { return runtime->sessionState().model.document(); }
};

// A move to the channel that already holds the source alone succeeds without doing anything; the
// other two are refused. In all three cases the document and its revision must stay put.
TEST_F(SourceTransferRequest, AnsweredByTheDispatcher)
{
    const QJsonObject before = document();
    // The revision is compared as well, because committing an identical document would not show in
    // the document itself.
    const quint64 revision = runtime->sessionState().revision;
    struct Case {
        const char *args;
        QJsonObject reply;
    };
    const Case cases[] = {
        {R"({"sourceId":"source-music","targetChannelId":"channel-music"})", json(R"({"ok":true,"error":""})")},
        {R"({"sourceId":"source-music","targetChannelId":"channel-mic","x":0})",
         json(QString(R"({"ok":false,"error":"%1"})").arg(malformed).toUtf8().constData())},
        {R"({"sourceId":"source-music","targetChannelId":"channel-gone"})",
         json(R"({"ok":false,"error":"目标通道已不存在"})")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(transfer(c.args), c.reply) << c.args;
        EXPECT_EQ(document(), before);
        EXPECT_EQ(runtime->sessionState().revision, revision);
    }
}

// The id mix-live is free among the channels but already names a mix, so the proposal accepts it
// and only the validation of the full document refuses it.
TEST_F(SourceTransferRequest, TheProposedDocumentIsValidatedAsAWhole)
{
    const QJsonObject before = document();
    const QJsonObject answer =
        transfer(R"({"sourceId":"source-music","newChannel":{"icon":"i","id":"mix-live","name":"n"}})");
    EXPECT_FALSE(answer["ok"].toBool());
    SessionModel model;
    QString error;
    // The same proposal is built again and loaded into a separate model, so the expected text
    // comes from the validation itself rather than from a copy kept here.
    QJsonObject proposed = proposeSourceTransfer(before, json(R"({"sourceId":"source-music",
        "newChannel":{"icon":"i","id":"mix-live","name":"n"}})")).document;
    ASSERT_FALSE(model.load(proposed, error));
    EXPECT_EQ(answer["error"].toString(), error);
    EXPECT_EQ(document(), before);
}

// The source in these requests does not exist, so the answer shows how far the request got: the
// busy text means it stopped before the lookup, the missing source means it went past.
TEST_F(SourceTransferRequest, BusyBeforeTheSourceIsLookedUp)
{
    const QJsonObject before = document();
    const char *busy = "配置或插件状态正在保存，请稍后转移";
    PluginHostAccess hostState{*runtime};
    hostState.sceneStore() = std::make_shared<PluginSceneStore>(); // still running
    EXPECT_EQ(transfer(R"({"sourceId":"source-gone","targetChannelId":"channel-mic"})")["error"].toString(), busy);
    // The shape is checked first.
    EXPECT_EQ(transfer(R"({"sourceId":"source-gone"})")["error"].toString(), malformed);
    // Once done is set the store no longer blocks, although the object is still in place.
    hostState.sceneStore()->done.store(true, std::memory_order_release);
    EXPECT_EQ(transfer(R"({"sourceId":"source-gone","targetChannelId":"channel-mic"})")["error"].toString(),
              "待转移音源已不存在");
    // A plugin capture blocks by being present, until it is reset.
    hostState.capture() = std::make_shared<PluginCapture>();
    EXPECT_EQ(transfer(R"({"sourceId":"source-gone","targetChannelId":"channel-mic"})")["error"].toString(), busy);
    hostState.capture().reset();
    EXPECT_EQ(document(), before);
}

TEST_F(SourceTransferRequest, AValidMoveIsHandedToTheTwoPhaseChange)
{
    // Past every check of the request itself: what answers is the two-phase change.
    const QJsonObject answer = transfer(R"({"sourceId":"source-music","targetChannelId":"channel-mic"})");
    // The refusals the request can give before the move is handed on, as the tests above expect
    // them.
    const QStringList requestRefusals{malformed,
                                      "配置或插件状态正在保存，请稍后转移",
                                      "待转移音源已不存在",
                                      "新通道参数无效",
                                      "新通道仅接受标识、名称和图标",
                                      "新通道标识已存在",
                                      "目标通道标识无效",
                                      "目标通道已不存在"};
    // This exact reply belongs to a move that changes nothing, so a real move must not get it.
    // Whether the two-phase change then succeeds or refuses is left open; a refusal only has to
    // carry a text of its own.
    EXPECT_NE(answer, json(R"({"ok":true,"error":""})"));
    if (!answer["ok"].toBool())
        EXPECT_FALSE(requestRefusals.contains(answer["error"].toString())) << answer["error"].toString().toStdString();
}

} // namespace
