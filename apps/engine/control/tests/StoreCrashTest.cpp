// The normal service killed (SIGKILL) at random points of bursts of store-changing requests: the store it
// leaves always opens with every JSON value readable, the next start serves, scene operations work again
// (through an explicit scene save when a routing write was cut), and an acknowledged scene save comes back
// exactly. PARV_CRASH_CYCLES runs more cycles by hand; the seed is printed.

#include "EngineProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>

using namespace parv::enginetest;

namespace {

const QString kMarkerError = "上次设备绑定保存未完成，已保留配置并关闭自动启动";

class CrashedService
{
public:
    CrashedService() : home(place.tmp + "/home"), socket(place.tmp + "/Parv.Engine.v1.crash")
    {
        // Saved routing exists (as after a first start of audio), so every scene switch writes it guarded.
        QSettings store(storeFile(), QSettings::IniFormat);
        store.setValue("devices/routingInitializedV1", true);
    }
    ~CrashedService() { kill(); }

    bool start(ControlClient &client, QJsonObject *firstState = nullptr)
    {
        process.setProcessEnvironment(serviceEnvironment(place, home));
        process.start(QStringLiteral(PARV_ENGINE_EXE), {"--socket", "Parv.Engine.v1.crash"});
        return process.waitForStarted(kEngineStartMs) && connectAsController(client, socket, process, firstState)
            && client.handshake();
    }
    void kill()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(10000);
    }
    QString storeFile() const { return home + "/config/Parv/Engine.conf"; }

    IsolatedRoot place;
    QString home;
    QString socket;
    QProcess process;
};

// A request line changing what the store keeps, chosen by the generator.
QByteArray randomRequest(ControlClient &client, QRandomGenerator &random, double id)
{
    static const char *const scenes[] = {"workspace", "radio", "chat", "singing", "gaming", "sales"};
    const double level = random.bounded(2000) / 1000.0;
    // Scene switches carry the guarded routing writes a kill can cut: half of all requests.
    switch (random.bounded(2) ? 1 : random.bounded(7)) {
    case 0:
        return client.requestBytes("set", {{"path", "live.mic"}, {"value", level}}, id);
    case 1:
        return client.requestBytes("scene", {{"name", scenes[random.bounded(6)]}}, id);
    case 2:
        return client.requestBytes("sceneSave", {}, id);
    case 3:
        return client.requestBytes("sceneReset", {}, id);
    case 4:
        return client.requestBytes("voicePatch", {{"bus", "live"}, {"values", QJsonObject{{"gain", 0.5 + level / 2}}}}, id);
    case 5:
        return client.requestBytes("sessionEdit",
                                   {{"action", "channel.update"}, {"id", "channel-mic"},
                                    {"patch", QJsonObject{{"gainDb", -random.bounded(12)}}}},
                                   id);
    default:
        return client.requestBytes("set", {{"path", "monitor.master"}, {"value", level / 2}}, id);
    }
}

// Every value of the store that holds JSON text parses.
void expectReadableStore(const QString &file)
{
    QSettings store(file, QSettings::IniFormat);
    ASSERT_EQ(store.status(), QSettings::NoError);
    for (const QString &key : store.allKeys()) {
        const QByteArray bytes = store.value(key).toByteArray();
        if (!bytes.startsWith('{') && !bytes.startsWith('['))
            continue;
        QJsonParseError error{};
        QJsonDocument::fromJson(bytes, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << qPrintable(key);
    }
}

// Sends one request and reads up to its ack, keeping the newest state packet seen on the way.
QJsonObject requestWatchingState(ControlClient &client, const QString &op, const QJsonObject &args, double id,
                                 QJsonObject &state)
{
    if (!client.send(client.requestBytes(op, args, id)))
        return {};
    while (auto line = client.readLine(5000)) {
        const QJsonObject packet = QJsonDocument::fromJson(*line).object();
        if (packet.value("type") == QJsonValue("state"))
            state = packet.value("state").toObject();
        else if (packet.value("type") == QJsonValue("ack") && packet.value("id").toDouble() == id)
            return packet;
    }
    return {};
}

} // namespace

TEST(StoreCrash, AKillNeverWedgesTheStore)
{
    const int cycles = qEnvironmentVariableIntValue("PARV_CRASH_CYCLES") > 0 ? qEnvironmentVariableIntValue("PARV_CRASH_CYCLES") : 50;
    const quint32 seed = qEnvironmentVariableIsSet("PARV_CRASH_SEED") ? quint32(qEnvironmentVariableIntValue("PARV_CRASH_SEED"))
                                                                      : QRandomGenerator::global()->generate();
    std::printf("crash seed %u, %d cycles\n", seed, cycles);
    QRandomGenerator random(seed);
    CrashedService service;
    int markersLeft = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle << " seed " << seed);
        ControlClient client;
        ASSERT_TRUE(service.start(client));
        QJsonObject reply = client.request("sessionSnapshot");
        ASSERT_TRUE(reply.value("ok").toBool());
        // After a cut routing write every scene operation is refused until an explicit save.
        if (client.request("scene", {{"name", "workspace"}}).value("error").toString() == kMarkerError) {
            ++markersLeft;
            EXPECT_EQ(client.request("set", {{"path", "live.mic"}, {"value", 0.5}}).value("error").toString(), kMarkerError);
            ASSERT_TRUE(client.request("sceneSave").value("ok").toBool());
            ASSERT_TRUE(client.request("scene", {{"name", "workspace"}}).value("ok").toBool());
        }

        if (cycle % 5 == 4) {
            // An acknowledged save is what the next start restores.
            const double level = 0.1 + cycle / 1000.0;
            QJsonObject saved;
            ASSERT_TRUE(requestWatchingState(client, "set", {{"path", "live.mic"}, {"value", level}}, 900, saved)
                            .value("ok").toBool());
            ASSERT_TRUE(requestWatchingState(client, "sceneSave", {}, 901, saved).value("ok").toBool());
            ASSERT_FALSE(saved.isEmpty());
            service.kill();
            ControlClient again;
            QJsonObject restored;
            ASSERT_TRUE(service.start(again, &restored));
            for (const char *key : {"live", "monitor", "scene", "session"})
                EXPECT_EQ(restored.value(key), saved.value(key)) << key;
            service.kill();
            continue;
        }

        // A burst sent at once, and a kill somewhere inside it.
        QByteArray burst;
        const int count = 4 + int(random.bounded(24));
        for (int i = 0; i < count; ++i)
            burst += randomRequest(client, random, 1000 + cycle * 100 + i);
        ASSERT_TRUE(client.send(burst));
        const int delayMs = int(random.bounded(250));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < delayMs && client.readLine(5))
            ;
        service.kill();
        expectReadableStore(service.storeFile());
    }
    std::printf("%d of %d cycles left a routing marker\n", markersLeft, cycles);
}

TEST(StoreCrash, AKillInsideARoutingWriteHasAWayOut)
{
    // Scene switches, and a kill the moment the store on disk carries the routing write's marker. The engine is
    // stopped where it stands whenever the marker is seen: still there, the kill lands inside that write; gone
    // (the write ended between the look and the stop), it runs on to the next switch's write.
    CrashedService service;
    ControlClient switching;
    ASSERT_TRUE(service.start(switching));
    QByteArray burst;
    for (int i = 0; i < 40; ++i)
        burst += switching.requestBytes("scene", {{"name", i % 2 ? "radio" : "chat"}}, 100 + i);
    ASSERT_TRUE(switching.send(burst));
    const auto marked = [&service] {
        QFile store(service.storeFile());
        return store.open(QIODevice::ReadOnly) && store.readAll().contains("routingWritePendingV1");
    };
    const pid_t engine = pid_t(service.process.processId());
    QElapsedTimer clock;
    clock.start();
    bool cut = false;
    while (!cut && clock.elapsed() < 10000 && service.process.state() != QProcess::NotRunning) {
        if (!marked())
            continue;
        ASSERT_EQ(::kill(engine, SIGSTOP), 0);
        cut = marked();
        if (!cut)
            ASSERT_EQ(::kill(engine, SIGCONT), 0);
    }
    service.kill(); // a stopped process is killed all the same
    ASSERT_TRUE(cut) << "no kill landed inside a routing write";
    expectReadableStore(service.storeFile());

    // (The state's error may instead tell of a probe connection the start-up lost; the refusals are the proof.)
    ControlClient client;
    ASSERT_TRUE(service.start(client));
    EXPECT_EQ(client.request("scene", {{"name", "radio"}}).value("error").toString(), kMarkerError);
    EXPECT_EQ(client.request("set", {{"path", "live.mic"}, {"value", 0.5}}).value("error").toString(), kMarkerError);
    ASSERT_TRUE(client.request("sceneSave").value("ok").toBool());
    EXPECT_TRUE(client.request("scene", {{"name", "radio"}}).value("ok").toBool());
    EXPECT_TRUE(client.request("set", {{"path", "live.mic"}, {"value", 0.5}}).value("ok").toBool());
    EXPECT_TRUE(client.request("shutdown").value("ok").toBool());
    ASSERT_TRUE(service.process.waitForFinished(10000));

    QSettings store(service.storeFile(), QSettings::IniFormat);
    EXPECT_FALSE(store.contains("devices/routingWritePendingV1"));
    ControlClient again;
    QJsonObject first;
    ASSERT_TRUE(service.start(again, &first));
    EXPECT_EQ(first.value("scene").toString(), "radio");
    EXPECT_TRUE(again.request("scene", {{"name", "chat"}}).value("ok").toBool());
}
