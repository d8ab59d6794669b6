/*
 * Checks an ObsConnection on a platform without a transport, through its public calls and the
 * `Data` that the test access exposes. `connectLocal` validates its arguments but refuses even
 * valid ones, so the tests tell the refusals apart by error text. A change counter attached to the
 * link shows which calls signal, and snapshots taken before and after show which calls leave the
 * state alone.
 */
#include "services/tests/ObsTestAccess.h"


#include <gtest/gtest.h>

using namespace parv::engine;

namespace {

const QString NoTransport = QStringLiteral("此平台尚未提供 OBS WebSocket 传输后端");

TEST(ObsConnection, ConnectArgumentsAreCheckedInOrderAndAlwaysRefused)
{
    const QString badNumber = "OBS 端口或音轨无效", badText = "OBS 文字参数无效", badRemember = "记住密码必须为布尔值";
    // The pairs mark the limits: port 65535 and track 6 pass validation and meet the transport
    // refusal, while 65536 and 7 are number faults. Likewise a password of 512 characters passes
    // and one of 513 doesn't. The rows with two faults fix the order: numbers, then texts, then
    // the boolean.
    const struct {
        QJsonObject args;
        QString error;
    } cases[] = {
        {{}, NoTransport},
        {{{"port", 65535}, {"expectedTrack", 6}, {"rememberPassword", true}, {"password", "x"}}, NoTransport},
        {{{"port", 0}}, badNumber},
        {{{"port", 65536}}, badNumber},
        {{{"port", 4455.5}}, badNumber},
        {{{"port", "4455"}}, badNumber},
        {{{"expectedTrack", 0}}, badNumber},
        {{{"expectedTrack", 7}}, badNumber},
        {{{"expectedTrack", QJsonValue::Null}}, badNumber},
        {{{"password", QString(512, 'p')}}, NoTransport},
        {{{"password", QString(513, 'p')}}, badText},
        {{{"password", QString("a") + QChar(0) + "b"}}, badText},
        {{{"inputUuid", 5}}, badText},
        {{{"expectedDeviceId", QString(2049, 'd')}}, badText},
        {{{"rememberPassword", "yes"}}, badRemember},
        // The first unknown key in the object's (sorted) order wins over every other fault.
        {{{"zeta", 1}, {"beta", 1}, {"port", 0}}, "不支持的 OBS 连接字段：beta"},
        {{{"Port", 4455}}, "不支持的 OBS 连接字段：Port"},
        {{{"port", 0}, {"password", 3}}, badNumber},
        {{{"password", 3}, {"rememberPassword", 1}}, badText},
    };
    ObsConnection link;
    obstest::ChangeCount changes(link);
    const QJsonObject before = link.snapshot();
    for (const auto &c : cases) {
        // Starts with a stale text, so a refusal that left `error` untouched would show.
        QString error = "stale";
        EXPECT_FALSE(link.connectLocal(c.args, error));
        EXPECT_EQ(error, c.error) << QJsonDocument(c.args).toJson().toStdString();
    }
    // One link served all cases, so this covers them together: no refusal signalled, altered the
    // snapshot or kept a password from the arguments.
    EXPECT_EQ(changes.size(), 0);
    EXPECT_EQ(link.snapshot(), before);
    EXPECT_TRUE(ObsConnectionAccess::data(link).password.isEmpty());
}

TEST(ObsConnection, FixedSnapshotOnThisPlatform)
{
    ObsConnection link;
    const QJsonObject snapshot = link.snapshot();
    // The count gives a short failure when a field is added or dropped; the full comparison below
    // then names the values.
    EXPECT_EQ(snapshot.size(), 22);
    const QJsonObject fixed{{"available", false}, {"processDetected", false}, {"detectedClients", QJsonArray{}},
        {"connecting", false}, {"connected", false}, {"identified", false}, {"authenticated", false},
        {"authenticationRequired", false}, {"authState", "disconnected"}, {"configurationVerified", false},
        {"engineReady", false}, {"inputActivity", false}, {"inputPeak", 0}, {"meterReceived", false},
        {"inputUuid", ""}, {"expectedDeviceId", ""}, {"expectedTrack", 1}, {"port", 4455}, {"obsVersion", ""},
        {"inputs", QJsonArray{}}, {"readOnly", true}, {"error", NoTransport}};
    EXPECT_EQ(snapshot, fixed);
}

TEST(ObsConnection, EngineStateTickAndRefreshSignalOnlyWhenTheyShould)
{
    ObsConnection link;
    obstest::ChangeCount changes(link);
    // The second call repeats the same value and must not signal, hence one change for two calls.
    link.setEngineState(true);
    link.setEngineState(true);
    EXPECT_EQ(changes.size(), 1);
    EXPECT_TRUE(link.snapshot()["engineReady"].toBool());

    const QJsonObject before = link.snapshot();
    // With no connection there is nothing to query, so a refresh neither signals nor alters the
    // snapshot.
    link.refresh();
    EXPECT_EQ(changes.size(), 1);
    EXPECT_EQ(link.snapshot(), before);

    // The timer emits once a second even when nothing changed.
    EXPECT_TRUE(changes.wait(1500));
    EXPECT_EQ(link.snapshot(), before);

    // Disconnecting resets the link's own state but keeps `engineReady`, which was set from
    // outside through `setEngineState`.
    link.disconnect();
    EXPECT_EQ(link.snapshot()["authState"], "disconnected");
    EXPECT_TRUE(link.snapshot()["engineReady"].toBool());
}

} // namespace
