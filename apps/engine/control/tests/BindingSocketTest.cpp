// The binding operations through the real engine's control socket, as the user interface drives them: each
// accepted change sends its state packet before the ack and reaches the settings store; a conflict is answered
// once and confirmed by the same request with "replace"; a store that cannot sync answers false while the
// binding stays live.

#include "BindingMachine.h"
#include "EngineProcess.h"

#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <gtest/gtest.h>

using namespace parv::enginetest;

namespace {

struct Exchange
{
    QJsonObject ack;
    QJsonObject state; // the last state packet before the ack; empty when none came
};

class BindingService
{
public:
    BindingService() : home(place.tmp + "/home"), socket(place.tmp + "/Parv.Engine.v1.bind")
    {
        QFile machine(place.tmp + "/machine.json");
        if (machine.open(QIODevice::WriteOnly))
            machine.write(bindingMachine());
    }
    ~BindingService()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool start()
    {
        process.setProcessEnvironment(serviceEnvironment(place, home));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(PARV_ENGINE_EXE), {"--socket", "Parv.Engine.v1.bind"});
        return process.waitForStarted(kEngineStartMs) && connectAsController(client, socket, process) && client.handshake()
            && client.awaitDeviceInventory();
    }
    Exchange exchange(const QString &op, const QJsonObject &args)
    {
        Exchange result;
        if (!client.send(client.requestBytes(op, args, client.nextId++)))
            return result;
        while (const auto line = client.readLine()) {
            const QJsonObject packet = QJsonDocument::fromJson(*line).object();
            if (packet.value("type") == QJsonValue("state"))
                result.state = packet.value("state").toObject();
            if (packet.value("type") == QJsonValue("ack")) {
                result.ack = packet;
                break;
            }
        }
        return result;
    }
    QString storeDir() const { return home + "/config/Parv"; }
    QJsonValue stored(const QString &key) const
    {
        const QSettings store(storeDir() + "/Engine.conf", QSettings::IniFormat);
        const QJsonDocument json = QJsonDocument::fromJson(store.value(key).toByteArray());
        return json.isArray() ? QJsonValue(json.array()) : QJsonValue(json.object());
    }

    IsolatedRoot place;
    QString home;
    QString socket;
    QProcess process;
    ControlClient client;
};

QJsonObject bind(const QString &mix, const QString &endpoint, int left, bool replace)
{
    return {{"endpointId", endpoint}, {"left", left}, {"mixId", mix}, {"replace", replace}, {"right", left + 1}};
}

// "mix@left" of each entry of the state's "sessionBindings".
QStringList shown(const QJsonObject &state)
{
    QStringList list;
    for (const QJsonValue &value : state.value("sessionBindings").toArray())
        list << value.toObject().value("mixId").toString() + "@" + QString::number(value.toObject().value("left").toInt());
    return list;
}

} // namespace

TEST(BindingSocket, RepliesStateAndStoreOfEachRequest)
{
    BindingService service;
    ASSERT_TRUE(service.start());
    const QString usb = endpointOf(kInterfaceUid);
    const QString mic = endpointOf(kMicUid);
    const QJsonObject committed =
        service.exchange("sessionCommit", {{"document", parv::engine::SessionModel::defaults()}, {"schemaVersion", 5}}).ack;
    ASSERT_TRUE(committed.value("ok").toBool()) << committed.value("error").toString().toStdString();
    ASSERT_EQ(service.exchange("sessionBind", bind("mix-live", usb, 0, false)).ack.value("ok"), QJsonValue(true));

    struct Step
    {
        const char *name;
        const char *op;
        QJsonObject args;
        QString code;     // empty: accepted
        bool routing;     // the accepted reply carries "startupRouting"
        QStringList bindings; // the stored output bindings afterwards, as "mix@left"
    };
    const Step steps[] = {
        {"a second pair", "sessionBind", bind("mix-capture", usb, 2, false), "", true, {"mix-live@0", "mix-capture@2"}},
        {"another mix on the first pair", "sessionBind", bind("mix-monitor", usb, 0, false), "bindingConflict", false,
         {"mix-live@0", "mix-capture@2"}},
        {"confirmed", "sessionBind", bind("mix-monitor", usb, 0, true), "", true, {"mix-capture@2", "mix-monitor@0"}},
        {"the preview onto a formal pair", "previewSelect",
         {{"endpointId", usb}, {"left", 2}, {"mixId", "mix-monitor"}, {"replace", false}, {"right", 3}},
         "bindingConflict", false, {"mix-capture@2", "mix-monitor@0"}},
        {"confirmed", "previewSelect",
         {{"endpointId", usb}, {"left", 2}, {"mixId", "mix-monitor"}, {"replace", true}, {"right", 3}}, "", false,
         {"mix-monitor@0"}},
        {"the monitor on the headphones", "monitorSelect", {{"endpointId", endpointOf(kPhonesUid)}}, "", true,
         {"mix-monitor@0", "mix-monitor@0"}},
        {"a microphone input", "sourceInputBind",
         {{"endpointId", mic}, {"left", 0}, {"right", 0}, {"sourceId", "source-mic"}}, "", false,
         {"mix-monitor@0", "mix-monitor@0"}},
    };
    for (const Step &s : steps) {
        const Exchange e = service.exchange(s.op, s.args);
        ASSERT_FALSE(e.ack.isEmpty()) << s.name;
        if (!s.code.isEmpty()) {
            EXPECT_EQ(e.ack.value("code").toString(), s.code) << s.name;
            EXPECT_TRUE(e.ack.value("existing").isObject()) << s.name;
            // A state packet of an unrelated change may come first; none shows a change of the bindings.
            if (!e.state.isEmpty())
                EXPECT_EQ(shown(e.state), s.bindings) << s.name << ": a refusal changes no binding";
        } else {
            EXPECT_TRUE(e.ack.value("ok").toBool()) << s.name << ": " << e.ack.value("error").toString().toStdString();
            EXPECT_EQ(e.ack.contains("startupRouting"), s.routing) << s.name;
            ASSERT_FALSE(e.state.isEmpty()) << s.name << ": the change is broadcast before the ack";
            EXPECT_EQ(shown(e.state), s.bindings) << s.name;
        }
        QStringList stored;
        for (const QJsonValue &value : service.stored("devices/bindingsV1").toArray())
            stored << value.toObject().value("mixId").toString() + "@" + QString::number(value.toObject().value("left").toInt());
        EXPECT_EQ(stored, s.bindings) << s.name;
    }
    EXPECT_EQ(service.stored("devices/inputBindingsV1"),
              QJsonValue(QJsonArray{QJsonObject{{"endpointId", mic}, {"left", 0}, {"right", 0}, {"sourceId", "source-mic"}}}));
    EXPECT_EQ(service.stored("devices/previewOutputV1"), QJsonValue(QJsonObject{{"endpointId", usb}, {"left", 2}, {"right", 3}}));

    // The scene save the commit scheduled runs now, so that only the request below meets the broken store: a
    // save still waiting would fail on it first and leave the routing untrusted, refusing the request.
    ASSERT_TRUE(service.exchange("sceneSave", {}).ack.value("ok").toBool());
    // A file where the store's folder was: the write cannot sync.
    ASSERT_TRUE(QDir().rename(service.storeDir(), service.storeDir() + ".away"));
    QFile blocker(service.storeDir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Exchange failed = service.exchange("sessionBind", bind("mix-live", usb, 0, true));
    EXPECT_FALSE(failed.ack.value("ok").toBool());
    EXPECT_FALSE(failed.ack.value("error").toString().isEmpty());
    EXPECT_FALSE(failed.ack.contains("startupRouting"));
    // The next state packet is the unforced broadcast after the request: the binding is live.
    const auto state = service.client.next("state", 3000);
    ASSERT_TRUE(state);
    EXPECT_TRUE(shown(state->value("state").toObject()).contains("mix-live@0"));
    service.client.request("shutdown");
    service.process.waitForFinished(10000);
}
