/*
 * Plays the OBS side of the WebSocket protocol against an ObsConnection without any socket.
 * Messages go in as JSON text through `message`, and what the link would send is read from the
 * `outgoing` queue in its `Data`. The link asks one step at a time, so the helpers follow its
 * order: `hello`, `identified`, the version answer, the input list, then the checks for each
 * input. Answers find their request id in `pending`, so a request must have been made before it
 * can be answered. Time limits are tested by advancing the clock in `Data` instead of waiting.
 */
#include "services/tests/ObsTestAccess.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace parv::engine;
using namespace parv::engine::obstest;

namespace {

const QString Watched = QStringLiteral("wasapi_input_capture");
const QStringList AllRequests = {"GetVersion", "GetInputList", "GetInputSettings", "GetInputDefaultSettings",
    "GetInputMute", "GetInputAudioMonitorType", "GetInputAudioTracks"};

// The name is derived from the uuid, and the kind defaults to the one the link watches; another
// kind makes an input it should pass over.
QJsonObject watchedInput(const QString &uuid, const QString &kind = Watched)
{
    return {{"inputUuid", uuid}, {"inputName", "name-" + uuid}, {"inputKind", kind}};
}

// Only track 1 varies. It is the track a new link expects, so passing false breaks the
// verification by itself.
QJsonObject allTracks(bool first = true)
{
    return {{"1", first}, {"2", false}, {"3", false}, {"4", false}, {"5", false}, {"6", false}};
}

// A scripted OBS server speaking the published protocol to the link.
class ObsProtocolTest : public ::testing::Test
{
protected:
    ObsConnection link;
    // Refers into `link`, as `changes` does, so `link` must stay declared before both: members are
    // built in this order and destroyed in reverse.
    ObsConnection::Data &d = ObsConnectionAccess::data(link);
    obstest::ChangeCount changes{link};

    void deliver(const QJsonObject &message) { link.message(text(message)); }
    // Fields in `extra` are inserted after the default, so they can add to the body or replace
    // `rpcVersion`.
    void hello(const QJsonObject &extra = {})
    {
        QJsonObject body{{"rpcVersion", 1}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        deliver({{"op", 0}, {"d", body}});
    }
    void identified() { deliver({{"op", 2}, {"d", QJsonObject{{"negotiatedRpcVersion", 1}}}}); }
    // Gives an empty string when nothing matches, which tests also use to show that a request was
    // not made or is settled. The default context matches requests kept without an input.
    QString pendingId(const QString &type, const QString &context = {}) const
    {
        for (auto it = d.pending.begin(); it != d.pending.end(); ++it)
            if (it->requestType == type && it->context == context)
                return it.key();
        return {};
    }
    // Answers the request the link really made, under its own id. Code 100 is success; another
    // code, such as 204, also sets `result` to false. A failed assertion here leaves only this
    // helper, and the test goes on.
    void respond(const QString &type, const QString &context, const QJsonObject &data, int code = 100)
    {
        const QString id = pendingId(type, context);
        ASSERT_FALSE(id.isEmpty()) << type.toStdString() << " not pending";
        deliver({{"op", 7},
            {"d", QJsonObject{{"requestType", type}, {"requestId", id},
                      {"requestStatus", QJsonObject{{"result", code == 100}, {"code", code}}}, {"responseData", data}}}});
    }
    // Leaves the link identified with `GetInputList` pending, so `list` can follow directly.
    // Leaving a name out of `available` plays a server that lacks that query.
    void identify(const QStringList &available = AllRequests)
    {
        hello();
        identified();
        respond("GetVersion", {}, {{"availableRequests", QJsonArray::fromStringList(available)}, {"obsVersion", "29.0.2"}});
    }
    void list(const QJsonArray &inputs) { respond("GetInputList", {}, {{"inputs", inputs}}); }
    // Answers the five checks of one input; with the default arguments they describe a correctly
    // set up source, so a test varies just the value it is about. The default settings are asked
    // by kind, but their request is still kept under the input's uuid.
    void answerChecks(const QString &uuid, const QString &device, bool muted = false,
        const QString &monitor = "OBS_MONITORING_TYPE_NONE", const QJsonObject &tracks = allTracks())
    {
        respond("GetInputSettings", uuid, {{"inputKind", Watched}, {"inputSettings", QJsonObject{{"device_id", device}}}});
        respond("GetInputDefaultSettings", uuid, {{"defaultInputSettings", QJsonObject{{"device_id", "default"}}}});
        respond("GetInputMute", uuid, {{"inputMuted", muted}});
        respond("GetInputAudioMonitorType", uuid, {{"monitorType", monitor}});
        respond("GetInputAudioTracks", uuid, {{"inputAudioTracks", tracks}});
    }
    void meters(const QJsonArray &inputs) { deliver({{"op", 5}, {"d", QJsonObject{{"eventType", "InputVolumeMeters"}, {"eventData", QJsonObject{{"inputs", inputs}}}}}}); }
    void event(const QString &type, const QJsonObject &data) { deliver({{"op", 5}, {"d", QJsonObject{{"eventType", type}, {"eventData", data}}}}); }
    // An unknown uuid gives an empty object, whose fields read as false, 0 or empty.
    QJsonObject inputOf(const QString &uuid) const
    {
        for (const QJsonValue &input : link.snapshot().value("inputs").toArray())
            if (input["uuid"] == uuid)
                return input.toObject();
        return {};
    }
    // A fault that ends the link must record its text and also drop the handshake flags, the
    // inputs and both queues, so that nothing of the old session leaks into the next one.
    void expectFailedEmpty(const QString &error)
    {
        EXPECT_EQ(d.error, error);
        EXPECT_EQ(d.authState, "failed");
        EXPECT_FALSE(d.identified);
        EXPECT_FALSE(d.helloReceived);
        EXPECT_TRUE(d.inputs.isEmpty());
        EXPECT_TRUE(d.pending.isEmpty());
        EXPECT_TRUE(d.outgoing.isEmpty());
        EXPECT_TRUE(d.availableRequests.isEmpty());
    }
};

TEST_F(ObsProtocolTest, HandshakeWithoutAuthenticationQueuesIdentifyThenVersionRequest)
{
    hello();
    ASSERT_EQ(d.outgoing.size(), 1);
    // Compared as text, so this also fixes the compact form and the sorted keys, with `d` before
    // `op`.
    EXPECT_EQ(d.outgoing[0], R"({"d":{"eventSubscriptions":196616,"rpcVersion":1},"op":1})");
    EXPECT_EQ(d.authState, "identifying");
    identified();
    ASSERT_EQ(d.outgoing.size(), 2);
    EXPECT_EQ(parsed(d.outgoing[1]),
        (QJsonObject{{"op", 6}, {"d", QJsonObject{{"requestType", "GetVersion"}, {"requestId", "1"}, {"requestData", QJsonObject{}}}}}));
    EXPECT_EQ(d.authState, "notRequired");
    EXPECT_TRUE(link.snapshot()["identified"].toBool());
    EXPECT_TRUE(link.snapshot()["authenticated"].toBool());

    // A second identified message is out of order, so it ends the link although the first one was
    // accepted.
    identified();
    expectFailedEmpty("OBS 鉴权响应顺序或版本无效");
    // Request ids never restart, also after the link fell.
    hello();
    identified();
    // The first session used id 1 for its version request, so the new one gets 2. An answer meant
    // for the old session can't match a request of the new one.
    EXPECT_EQ(parsed(d.outgoing.last())["d"].toObject()["requestId"], "2");
}

TEST_F(ObsProtocolTest, AuthenticatedHandshakeAnswersTheChallengeAndWipesThePassword)
{
    // Written straight into the state, because `connectLocal` refuses on a platform without a
    // transport and so never stores a password.
    d.password = "canary-Pässwort";
    const QByteArray expected = ObsConnection::authentication("canary-Pässwort", "s4lt", "ch4llenge");
    hello({{"authentication", QJsonObject{{"salt", "s4lt"}, {"challenge", "ch4llenge"}}}});
    ASSERT_EQ(d.outgoing.size(), 1);
    EXPECT_EQ(parsed(d.outgoing[0])["d"].toObject()["authentication"].toString().toLatin1(), expected);
    EXPECT_EQ(d.authState, "authenticating");
    // Only the derived answer may enter the queue, never the password itself. It is wiped once the
    // server has accepted the answer.
    EXPECT_FALSE(d.outgoing[0].contains("canary"));
    identified();
    EXPECT_EQ(d.authState, "authenticated");
    EXPECT_TRUE(d.password.isEmpty());
    EXPECT_TRUE(link.snapshot()["authenticationRequired"].toBool());
}

// Computes the answer with a second implementation, so the test doesn't merely repeat the link's
// own code. The password holds a non-ASCII letter, which shows that its UTF-8 bytes are hashed.
TEST_F(ObsProtocolTest, AuthenticationMatchesTheOpensslComputation)
{
    // secret = base64(sha256(password + salt)); answer = base64(sha256(secret + challenge))
    const auto opensslBase64Sha256 = [](const QByteArray &input) {
        QProcess openssl;
        openssl.start("sh", {"-c", "openssl dgst -sha256 -binary | openssl base64 -A"});
        openssl.write(input);
        // openssl reads until the end of its input, so without this it would not finish. `-binary`
        // hashes to raw bytes, not hex, and `-A` keeps the base64 on one line.
        openssl.closeWriteChannel();
        openssl.waitForFinished(10000);
        return openssl.readAllStandardOutput().trimmed();
    };
    const QByteArray password = "pa55 wörd", salt = "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                     challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
    // The secret goes into the second hash as base64 text, not as the raw digest. An empty result
    // means the program gave no output.
    const QByteArray secret = opensslBase64Sha256(password + salt);
    ASSERT_FALSE(secret.isEmpty()) << "openssl is needed";
    EXPECT_EQ(ObsConnection::authentication(password, salt, challenge), opensslBase64Sha256(secret + challenge));
}

TEST_F(ObsProtocolTest, OrderAndFormatFaultsEndTheConnectionWithAnEmptyState)
{
    // The order counts: the stages are compared with `>=` below, so `Identified` also runs the
    // step of `AfterHello`.
    enum Stage { Fresh, AfterHello, Identified };
    const struct {
        Stage stage;
        QByteArray message;
        const char *error;
    } cases[] = {
        {Fresh, "{", "OBS 返回无效 JSON"},
        {Fresh, "[1]", "OBS 返回无效 JSON"},
        {Fresh, R"({"op":10,"d":{}})", "OBS 消息格式无效"},
        {Fresh, R"({"op":1.5,"d":{}})", "OBS 消息格式无效"},
        {Fresh, R"({"op":"0","d":{"rpcVersion":1}})", "OBS 消息格式无效"},
        {Fresh, R"({"op":0,"d":[]})", "OBS 消息格式无效"},
        {Fresh, R"({"op":0,"d":{"rpcVersion":2}})", "OBS 握手版本或顺序无效"},
        {AfterHello, R"({"op":0,"d":{"rpcVersion":1}})", "OBS 握手版本或顺序无效"},
        {Identified, R"({"op":0,"d":{"rpcVersion":1}})", "OBS 握手版本或顺序无效"},
        {Fresh, R"({"op":2,"d":{"negotiatedRpcVersion":1}})", "OBS 鉴权响应顺序或版本无效"},
        {AfterHello, R"({"op":2,"d":{"negotiatedRpcVersion":2}})", "OBS 鉴权响应顺序或版本无效"},
        {AfterHello, R"({"op":5,"d":{"eventType":"InputCreated"}})", "OBS 在完成鉴权前发送了业务消息"},
        {Fresh, R"({"op":7,"d":{}})", "OBS 在完成鉴权前发送了业务消息"},
        {Identified, R"({"op":3,"d":{}})", "OBS 返回了不支持的消息操作码"},
        {Identified, R"({"op":9,"d":{}})", "OBS 返回了不支持的消息操作码"},
        {Fresh, R"({"op":0,"d":{"rpcVersion":1,"authentication":{"salt":")" + QByteArray(1025, 'a') + R"(","challenge":"c"}}})",
            "OBS 鉴权挑战无效"},
        {Fresh, R"({"op":0,"d":{"rpcVersion":1,"authentication":{"salt":"s"}}})", "OBS 鉴权挑战无效"},
        {Fresh, R"({"op":0,"d":{"rpcVersion":1,"authentication":{"salt":"s\u0000","challenge":"c"}}})", "OBS 鉴权挑战无效"},
    };
    for (const auto &c : cases) {
        // Each case needs its own connection, as a fault resets the state that the stage has built
        // up.
        ObsConnection fresh;
        ObsConnection::Data &state = ObsConnectionAccess::data(fresh);
        if (c.stage >= AfterHello)
            fresh.message(R"({"op":0,"d":{"rpcVersion":1}})");
        if (c.stage >= Identified)
            fresh.message(R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
        fresh.message(c.message);
        // Cut to 120 bytes, since one of the messages carries a salt of 1025.
        SCOPED_TRACE(c.message.left(120).toStdString());
        EXPECT_EQ(state.error, QString::fromUtf8(c.error));
        EXPECT_EQ(state.authState, "failed");
        EXPECT_FALSE(state.identified || state.helloReceived || state.authenticationRequired);
        // Past `Fresh` the queue already held messages, the identify and for `Identified` also the
        // version request, so the fault must have emptied it.
        EXPECT_TRUE(state.outgoing.isEmpty() && state.pending.isEmpty());
    }
    // A salt of exactly 1024 code units is accepted.
    ObsConnection edge;
    edge.message(R"({"op":0,"d":{"rpcVersion":1,"authentication":{"salt":")" + QByteArray(1024, 'a') + R"(","challenge":"c"}}})");
    EXPECT_EQ(ObsConnectionAccess::data(edge).authState, "authenticating");
}

TEST_F(ObsProtocolTest, InputListRunsFiveChecksPerWatchedInputAndVerifiesTheConfiguration)
{
    d.expectedDeviceId = "{0.0.1.00000000}.{cable}";
    identify();
    EXPECT_EQ(d.obsVersion, "29.0.2");
    // Five entries give two inputs: the other kind, the repeated `a` and the empty uuid add none.
    // The fault in the uuids is recorded as text but doesn't end the link.
    list({watchedInput("b"), watchedInput("a"), watchedInput("x", "pulse_input_capture"), watchedInput("a"), watchedInput("")});
    EXPECT_EQ(d.inputs.keys(), (QStringList{"a", "b"}));
    EXPECT_EQ(d.error, "OBS 未返回唯一输入 UUID，无法核对持久来源");
    // GetVersion, GetInputList and five checks for each of the two inputs.
    ASSERT_EQ(d.outgoing.size(), 2 + 1 + 10);
    // The queue holds identify, version and list at 0 to 2, so the first input's checks begin at 3
    // and its default settings are at 4. The first input is `b`: checks go out in the order of the
    // list, while `keys` above is sorted.
    const QJsonObject defaults = parsed(d.outgoing[2 + 1 + 1])["d"].toObject();
    EXPECT_EQ(defaults["requestType"], "GetInputDefaultSettings");
    EXPECT_EQ(defaults["requestData"], (QJsonObject{{"inputKind", Watched}}));
    EXPECT_EQ(parsed(d.outgoing[2 + 1])["d"].toObject()["requestData"], (QJsonObject{{"inputUuid", "b"}}));

    // Only `b` captures the expected device, so the snapshot selects it although no uuid was asked
    // for. The input `a` stays listed but doesn't match.
    answerChecks("b", "{0.0.1.00000000}.{cable}");
    answerChecks("a", "{0.0.1.00000000}.{mic}");
    QJsonObject snapshot = link.snapshot();
    EXPECT_EQ(snapshot["inputUuid"], "b");
    EXPECT_TRUE(snapshot["configurationVerified"].toBool());
    EXPECT_TRUE(inputOf("b")["checksComplete"].toBool());
    EXPECT_FALSE(inputOf("a")["deviceMatches"].toBool());
    EXPECT_EQ(snapshot["inputs"].toArray().size(), 2);

    // Each event that breaks one condition clears the verification; setting it back restores it.
    const struct {
        const char *type;
        QJsonObject breaking, mending;
    } events[] = {
        {"InputMuteStateChanged", {{"inputMuted", true}}, {{"inputMuted", false}}},
        {"InputAudioMonitorTypeChanged", {{"monitorType", "OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT"}},
            {{"monitorType", "OBS_MONITORING_TYPE_NONE"}}},
        {"InputAudioTracksChanged", {{"inputAudioTracks", allTracks(false)}}, {{"inputAudioTracks", allTracks(true)}}},
    };
    for (const auto &e : events) {
        // Copied because the table is const and the uuid of the input has to be added to both
        // halves.
        QJsonObject breaking = e.breaking, mending = e.mending;
        breaking.insert("inputUuid", "b");
        mending.insert("inputUuid", "b");
        event(e.type, breaking);
        EXPECT_FALSE(link.snapshot()["configurationVerified"].toBool()) << e.type;
        event(e.type, mending);
        EXPECT_TRUE(link.snapshot()["configurationVerified"].toBool()) << e.type;
    }
    event("InputActiveStateChanged", {{"inputUuid", "b"}, {"videoActive", true}});
    EXPECT_TRUE(inputOf("b")["active"].toBool());
    // Only track 1 is on, so expecting track 2 fails at once. No message arrives in between: the
    // snapshot works out the verification from the current state.
    d.expectedTrack = 2;
    EXPECT_FALSE(link.snapshot()["configurationVerified"].toBool());
    d.expectedTrack = 1;

    // A structural event lists the inputs anew.
    event("InputCreated", {{"inputUuid", "c"}});
    // The old inputs go at once, before the new list arrives, so nothing outdated is shown
    // meanwhile. The known requests are kept, so the version need not be asked again.
    EXPECT_TRUE(d.inputs.isEmpty());
    EXPECT_FALSE(pendingId("GetInputList").isEmpty());
    EXPECT_EQ(d.availableRequests.size(), AllRequests.size());
}

TEST_F(ObsProtocolTest, InputSelectionNeedsExactlyOneRealDeviceMatch)
{
    // The word `default` names no particular device, so it doesn't count as a match even when both
    // sides are equal.
    d.expectedDeviceId = "default";
    identify();
    list({watchedInput("a")});
    answerChecks("a", "default");
    EXPECT_FALSE(inputOf("a")["deviceMatches"].toBool());
    EXPECT_EQ(link.snapshot()["inputUuid"], "");

    d.expectedDeviceId = "cable";
    // Queues a new `GetInputList`; without it `list` would find no request to answer.
    link.refresh();
    list({watchedInput("a"), watchedInput("b")});
    answerChecks("a", "cable");
    answerChecks("b", "cable");
    QJsonObject snapshot = link.snapshot();
    // Two inputs capture the expected device, so neither is chosen and nothing is verified. Naming
    // `b` explicitly below settles it.
    EXPECT_EQ(snapshot["inputUuid"], "");
    EXPECT_FALSE(snapshot["configurationVerified"].toBool());
    d.inputUuid = "b";
    snapshot = link.snapshot();
    EXPECT_EQ(snapshot["inputUuid"], "b");
    EXPECT_TRUE(snapshot["configurationVerified"].toBool());
}

TEST_F(ObsProtocolTest, QueryFaultsOnlyRecordTheirText)
{
    // The negative lookahead keeps every name except exactly `GetInputMute`. The link must then
    // record the missing query and not send it, but carry on with the others.
    identify(QStringList(AllRequests).filter(QRegularExpression("^(?!GetInputMute$)")));
    list({watchedInput("a")});
    EXPECT_EQ(d.error, "OBS 不支持所需查询：GetInputMute");
    EXPECT_TRUE(pendingId("GetInputMute", "a").isEmpty());

    QJsonObject tracks = allTracks();
    tracks.remove("6");
    respond("GetInputAudioTracks", "a", {{"inputAudioTracks", tracks}});
    EXPECT_EQ(d.error, "OBS 查询字段无效：GetInputAudioTracks");
    // The incomplete answer, five tracks instead of six, is still shown in the snapshot. It isn't
    // counted as answered, so the checks of this input can't complete.
    EXPECT_EQ(inputOf("a")["tracks"], tracks);
    EXPECT_FALSE(d.inputs["a"].answered.contains("GetInputAudioTracks"));

    // The answer names another kind than the input was listed with, and its settings hold no
    // device.
    respond("GetInputSettings", "a", {{"inputKind", "other"}, {"inputSettings", QJsonObject{}}});
    EXPECT_EQ(d.error, "OBS 查询字段无效：GetInputSettings");

    respond("GetInputAudioMonitorType", "a", {}, 204);
    EXPECT_EQ(d.error, "OBS 查询失败：GetInputAudioMonitorType（204）");
    // The faults so far concern single queries, so the link stays identified.
    EXPECT_TRUE(d.identified);
    EXPECT_FALSE(inputOf("a")["checksComplete"].toBool());

    const int before = changes.size();
    // An id that was never issued is passed over without a signal.
    deliver({{"op", 7}, {"d", QJsonObject{{"requestType", "GetInputMute"}, {"requestId", "999"}, {"requestStatus", QJsonObject{}}}}});
    EXPECT_EQ(changes.size(), before);

    // A response to another type than asked ends the link.
    deliver({{"op", 7},
        {"d", QJsonObject{{"requestType", "GetInputMute"}, {"requestId", pendingId("GetInputDefaultSettings", "a")},
                  {"requestStatus", QJsonObject{{"result", true}, {"code", 100}}}}}});
    expectFailedEmpty("OBS 查询响应不匹配");
}

TEST_F(ObsProtocolTest, MetersAreCheckedPerInputAndGoStale)
{
    identify();
    list({watchedInput("a"), watchedInput("b")});
    // Builds the level list of one input: the outer list holds its channels, each with its own
    // list of numbers.
    const auto levels = [](std::initializer_list<std::initializer_list<QJsonValue>> channels) {
        QJsonArray list;
        for (const auto &channel : channels)
            list.append(QJsonArray(channel));
        return list;
    };
    meters(QJsonArray{QJsonObject{{"inputUuid", "a"}, {"inputLevelsMul", levels({{0.1, 0.2, 0.3}, {0.9, 0.5, 0.1}})}}});
    // The peak is the highest middle value of the channels: 0.2 and 0.5 give 0.5. The 0.9 in first
    // place doesn't count.
    EXPECT_DOUBLE_EQ(d.inputs["a"].peak, 0.5);
    EXPECT_TRUE(inputOf("a")["meterReceived"].toBool());
    EXPECT_TRUE(inputOf("a")["inputActivity"].toBool());

    // Each of the filled cases carries a 0.9 or its negative, so a wrongly accepted one would move
    // the peak away from 0.5. In the fourth, one short channel spoils the valid one beside it.
    const QJsonArray badChannels[] = {
        levels({{0.1, 0.9}}),
        levels({{0.1, -0.9, 0.1}}),
        levels({{0.1, "0.9", 0.1}}),
        levels({{0.1, 0.9, 0.1}, {0.1, 0.9}}),
        QJsonArray{},
    };
    for (const QJsonArray &bad : badChannels) {
        meters(QJsonArray{QJsonObject{{"inputUuid", "a"}, {"inputLevelsMul", bad}}});
        EXPECT_DOUBLE_EQ(d.inputs["a"].peak, 0.5);
    }
    QJsonArray tooMany;
    // Each channel is valid by itself with a middle value of 0.9, so only their number, 65, can be
    // the reason for refusing them.
    for (int channel = 0; channel < 65; ++channel)
        tooMany.append(QJsonArray{0, 0.9, 0});
    meters(QJsonArray{QJsonObject{{"inputUuid", "a"}, {"inputLevelsMul", tooMany}}});
    EXPECT_DOUBLE_EQ(d.inputs["a"].peak, 0.5);
    // More than 256 entries: the whole event is ignored, also for the valid entry.
    QJsonArray crowded;
    for (int entry = 0; entry < 257; ++entry)
        crowded.append(QJsonObject{{"inputUuid", "b"}, {"inputLevelsMul", levels({{0, 0.7, 0}})}});
    meters(crowded);
    // -1 stands for no meter received yet.
    EXPECT_EQ(d.inputs["b"].meterAtMs, -1);

    // Measured from the meter's own time: the clock also runs in real time, which a loaded machine stretches.
    const qint64 meterAt = d.inputs["a"].meterAtMs;
    // Adds just what is missing to the wanted age: if 30 ms have passed, 1870 are added to reach
    // 1900. At that age the level still counts, and at 2010 it is stale and the snapshot shows a
    // peak of 0.
    d.clock.advancedMs += 1900 - (d.clock.now() - meterAt);
    EXPECT_TRUE(inputOf("a")["meterReceived"].toBool());
    d.clock.advancedMs += 2010 - (d.clock.now() - meterAt);
    EXPECT_FALSE(inputOf("a")["meterReceived"].toBool());
    EXPECT_EQ(inputOf("a")["inputPeak"].toDouble(), 0.0);
}

TEST_F(ObsProtocolTest, TickTimesOutRequestsAndConnectAttemptsOnTheClock)
{
    identify();
    ASSERT_FALSE(pendingId("GetInputList").isEmpty());
    // Measured from the request's own time, with room: the clock also runs in real time on a loaded machine.
    const qint64 sentAt = d.pending.value(pendingId("GetInputList")).sentAtMs;
    // At an age of 5950 ms the request must still be pending, and at 6010 it must be gone. `tick`
    // is called directly, so the test doesn't depend on the timer.
    d.clock.advancedMs += 5950 - (d.clock.now() - sentAt);
    link.tick();
    EXPECT_FALSE(pendingId("GetInputList").isEmpty());
    d.clock.advancedMs += 6010 - (d.clock.now() - sentAt);
    const int before = changes.size();
    link.tick();
    EXPECT_TRUE(d.pending.isEmpty());
    EXPECT_EQ(d.error, "OBS 查询超时：GetInputList");
    // A lost answer costs only that query and not the link, and it is signalled once.
    EXPECT_TRUE(d.identified);
    EXPECT_EQ(changes.size(), before + 1);

    // A transport's connect attempt that never completes.
    link.disconnect();
    // Set by hand, as no transport starts an attempt here. Unlike a query's timeout, this one
    // fails the whole link.
    d.connecting = true;
    d.connectStartedMs = d.clock.now();
    d.clock.advancedMs += 6010;
    link.tick();
    EXPECT_EQ(d.error, "OBS 连接或鉴权超时");
    EXPECT_EQ(d.authState, "failed");
    EXPECT_FALSE(d.connecting);
}

TEST_F(ObsProtocolTest, AFullQueueEndsTheLinkWithoutLeavingInputsBehind)
{
    // Identify, version and list take 3 places and each input 5. So 204 inputs make 3 + 1020 =
    // 1023 messages, which fit into 1024, while 256 would need 1283.
    for (const int count : {204, 256}) {
        ObsConnection fresh;
        ObsConnection::Data &state = ObsConnectionAccess::data(fresh);
        // The fixture's `respond` speaks to `link`, so the fresh connection needs its own version.
        // It looks for the type alone, which suffices as the version and the list are each asked
        // once.
        const auto answer = [&](const QString &type, const QJsonObject &data) {
            QString id;
            for (auto it = state.pending.begin(); it != state.pending.end(); ++it)
                if (it->requestType == type)
                    id = it.key();
            fresh.message(text({{"op", 7},
                {"d", QJsonObject{{"requestType", type}, {"requestId", id},
                          {"requestStatus", QJsonObject{{"result", true}, {"code", 100}}}, {"responseData", data}}}}));
        };
        fresh.message(R"({"op":0,"d":{"rpcVersion":1}})");
        fresh.message(R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
        answer("GetVersion", {{"availableRequests", QJsonArray::fromStringList(AllRequests)}});
        QJsonArray inputs;
        // The three-digit number keeps the uuids unique, so none is dropped as a repeat and the
        // count holds.
        for (int i = 0; i < count; ++i)
            inputs.append(watchedInput(QString::asprintf("input-%03d", i)));
        // A later entry would set the uniqueness text over the failure if the loop went on.
        if (count == 256)
            inputs[255] = watchedInput("");
        answer("GetInputList", {{"inputs", inputs}});
        SCOPED_TRACE(count);
        if (count == 204) {
            EXPECT_EQ(state.outgoing.size(), 1023);
            EXPECT_EQ(state.inputs.size(), 204);
            EXPECT_TRUE(state.identified);
        } else {
            EXPECT_EQ(state.error, "OBS 请求队列超限");
            EXPECT_EQ(state.authState, "failed");
            // The failure comes while inputs are being added, so it must also remove those already
            // entered, and the rest of the list must not add more.
            EXPECT_TRUE(state.inputs.isEmpty());
            EXPECT_TRUE(state.outgoing.isEmpty() && state.pending.isEmpty());
            EXPECT_TRUE(fresh.snapshot()["inputs"].toArray().isEmpty());
        }
    }
    // The 1025th queued message fails the link.
    for (int i = 0; i < 1024; ++i)
        ObsConnectionAccess::send(link, {{"op", 1}});
    // The limit itself is allowed: 1024 messages stay queued and the next one fails the link and
    // empties the queue. No handshake is needed, since `send` is called directly.
    EXPECT_EQ(d.outgoing.size(), 1024);
    ObsConnectionAccess::send(link, {{"op", 1}});
    EXPECT_EQ(d.error, "OBS 请求队列超限");
    EXPECT_TRUE(d.outgoing.isEmpty());
}

// Name and path must both fit: a matching path doesn't help another program's name, nor a matching
// name a foreign path. The upper-case extension shows that the case of the name is ignored there.
TEST(ObsClientDetection, RecognisesTheLiveCompanionByNameAndPath)
{
    const QString path = "C:/Program Files/直播伴侣/直播伴侣.exe";
    EXPECT_TRUE(ObsConnection::isDouyinLiveClient("直播伴侣.EXE", path));
    EXPECT_TRUE(ObsConnection::isDouyinLiveClient("抖音直播伴侣.exe", path));
    EXPECT_FALSE(ObsConnection::isDouyinLiveClient("obs64.exe", path));
    EXPECT_FALSE(ObsConnection::isDouyinLiveClient("直播伴侣.exe", "C:/Other/app.exe"));
}

} // namespace
