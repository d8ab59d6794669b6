// State packets built from the cached blocks: byte for byte the packet of a fresh snapshot, and one
// packet for every change of every block, made through the block's owner.

#include "EngineProcess.h"
#include "StateKeys.h"

#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "control/StateCache.h"
#include "devices/CaptureSources.h"
#include "devices/DeviceRecovery.h"
#include "devices/DeviceCheck.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/StateBlocks.h"
#include "audio/RunSafety.h"
#include "audio/WasapiAudio.h"
#include "effects/Mixer.h"
#include "runtime/tests/FirstInventory.h"
#include "services/ObsConnection.h"
#include "session/tests/MaximalDocument.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>
#include <QLocalSocket>
#include <QSettings>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

using parv::engine::Runtime;
using parv::engine::StateCache;
using parv::enginetest::ControlClient;
using parv::enginetest::pump;

namespace {

QByteArray freshPacket(const Runtime &runtime, quint64 revision)
{
    return parv::engine::control::statePacket(revision, runtime.snapshot());
}

QString firstChannel(const Runtime &runtime)
{
    const QJsonArray channels = runtime.sessionState().model.document().value("channels").toArray();
    return channels.first().toObject().value("id").toString();
}

// The first effect of the document's chains.
QString firstEffect(const Runtime &runtime)
{
    const QJsonObject document = runtime.sessionState().model.document();
    for (const char *owners : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(owners).toArray())
            for (const QJsonValue &effect : owner.toObject().value("effects").toArray())
                return effect.toObject().value("id").toString();
    return {};
}

QJsonObject gainEdit(const QString &channel, double gainDb)
{
    return {{"action", "channel.update"}, {"id", channel}, {"patch", QJsonObject{{"gainDb", gainDb}}}};
}

// Nothing to discover: the state changes only when a test changes it.
struct QuietMachine {
    QuietMachine()
    {
        QString error;
        parv::platform::sim::loadMachineJson(R"({"systemVersion": "13.0"})", error);
    }
    ~QuietMachine() { parv::platform::sim::loadDefaultMachine(); }
};

} // namespace

TEST(StatePacket, CachedBlocksMakeTheBytesOfAFreshSnapshot)
{
    QuietMachine machine;
    Runtime runtime(nullptr, false);
    StateCache cache;
    const auto expectSame = [&](const char *what) {
        ASSERT_TRUE(cache.refresh(runtime)) << what;
        EXPECT_EQ(cache.object(), runtime.snapshot()) << what;
        for (const quint64 revision : {quint64(1), quint64(4294967296ull + 7), quint64(9007199254740991ull)})
            EXPECT_EQ(cache.packet(revision), freshPacket(runtime, revision)) << what << " at revision " << revision;
        EXPECT_FALSE(cache.refresh(runtime)) << what << ": nothing changed since";
    };

    expectSame("default session");

    const QJsonObject committed
        = runtime.command("sessionCommit", {{"document", parv::enginetest::maximalDocument()}, {"schemaVersion", 5}});
    ASSERT_TRUE(committed.value("ok").toBool()) << qPrintable(committed.value("error").toString());
    expectSame("maximal session");

    // Mid-edit: one fader moved and a bus setting changed; only their keys are written again.
    ASSERT_TRUE(runtime.command("sessionEdit", gainEdit("ch7", -4.25)).value("ok").toBool());
    ASSERT_TRUE(runtime.command("set", {{"path", "live.master"}, {"value", 0.3}}).value("ok").toBool());
    expectSame("maximal session after an edit");

    // Texts that the writer escapes, and a number that is not an integer.
    runtime.coreState().statusError = QString::fromUtf8("\"引号\"\\ \n\t\x01 \xF0\x9F\x8E\xA4");
    ASSERT_TRUE(runtime.command("set", {{"path", "monitor.master"}, {"value", 0.123456789}}).value("ok").toBool());
    expectSame("escaped text");
}

TEST(StatePacket, TheStateHasItsSixtyFiveKeys)
{
    QuietMachine machine;
    Runtime runtime(nullptr, false);
    const QJsonObject state = runtime.snapshot();
    ASSERT_EQ(parv::enginetest::stateKeys().size(), 65);
    EXPECT_EQ(state.keys(), parv::enginetest::stateKeys());
    EXPECT_TRUE(state.value("latencyMs").isNull());
    EXPECT_TRUE(state.value("denoiseAvailable").toBool());
    runtime.fail(QStringLiteral("测试故障"), false);
    EXPECT_EQ(runtime.snapshot().keys(), parv::enginetest::stateKeys()) << "after a fault";
    EXPECT_EQ(runtime.snapshot().value("audioSafety").toObject().value("lifecycle").toString(), "fault");
}

TEST(StatePacket, BlocksFillDisjointKeys)
{
    QuietMachine machine;
    Runtime runtime(nullptr, false);
    std::set<QString> keys;
    qsizetype total = 0;
    for (const parv::engine::StateBlock &block : parv::engine::stateBlocks()) {
        QJsonObject fragment;
        block.build(runtime, fragment);
        EXPECT_FALSE(fragment.isEmpty()) << block.name;
        total += fragment.size();
        for (const QString &key : fragment.keys())
            EXPECT_TRUE(keys.insert(key).second) << qPrintable(key) << " is filled by two blocks";
    }
    EXPECT_EQ(runtime.snapshot().size(), total);
}

namespace {

class StateBlockChanges : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The first device check would change "devices" and "deviceDiscovery" in the middle of a row.
        ASSERT_TRUE(parv::testing::waitForFirstInventory(runtime));
        name = "parv-test-" + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(runtime.listen(name));
        // The 3 s enumeration would change "externalSources" in the middle of a slow run.
        runtime.coreState().externalSourceTimer->stop();
        ASSERT_TRUE(client.connectTo(QDir::tempPath() + "/" + name));
        QElapsedTimer clock;
        clock.start();
        while (runtime.controlState().controller.isNull() && clock.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_FALSE(runtime.controlState().controller.isNull());
        // The default chains are empty: one effect for the inspection rows to choose.
        const QJsonObject added = runtime.command(
            "sessionEdit", {{"action", "effect.add"}, {"ownerType", "channel"}, {"ownerId", firstChannel(runtime)},
                            {"item", QJsonObject{{"id", "comp"}, {"type", "compressor"}}}});
        ASSERT_TRUE(added.value("ok").toBool()) << qPrintable(added.value("error").toString());
    }

    // The raw state packets that arrived, pumping the engine side meanwhile until it has nothing left to
    // send (a loaded machine may take many turns to pass a whole packet through the socket).
    QList<QByteArray> drain()
    {
        QList<QByteArray> packets;
        QElapsedTimer clock;
        clock.start();
        for (int quiet = 0; quiet < 5 && clock.elapsed() < 10000;) {
            pump(5);
            bool any = false;
            while (auto line = client.readLine(5)) {
                any = true;
                if (line->contains(R"("type":"state")"))
                    packets << *line + '\n';
            }
            const auto &control = runtime.controlState();
            const bool queued = control.controller && (control.controller->bytesToWrite() > 0 || !control.pendingState.isEmpty());
            quiet = any || queued ? 0 : quiet + 1;
        }
        return packets;
    }

    QuietMachine machine;
    Runtime runtime{nullptr, false};
    QString name;
    ControlClient client;
};

struct BlockChange
{
    const char *block;
    // Changes only this block, through its owner; empty for a block that never changes in a process.
    std::function<void(Runtime &)> change;
    // Keys of other blocks that follow the same change by design.
    std::set<QString> follows{};
};

// One row for every block of the state object.
const BlockChange kBlockChanges[] = {
    {"protocol", {}},
    {"session",
     [](Runtime &runtime) {
         // A name: gains and mutes of some channels are mirrored into the bus settings.
         const QJsonObject reply = runtime.command(
             "sessionEdit", {{"action", "channel.update"}, {"id", firstChannel(runtime)}, {"patch", QJsonObject{{"name", "主播"}}}});
         ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
     },
     // The edit's scene save is work a start waits for.
     {"audioSafety"}},
    // The fault path latches the fault in the run-safety word.
    {"status", [](Runtime &runtime) { runtime.fail(QStringLiteral("测试故障"), false); }, {"audioSafety"}},
    // The native poll takes a merged meter frame's levels.
    {"audio", [](Runtime &runtime) { runtime.coreState().levelSummary[4] = 0.5f; }},
    // A stored exclusive mode is restored as it was; "audioMode" itself only ever stores "shared".
    {"audioMode", [](Runtime &runtime) { runtime.coreState().audioMode = QStringLiteral("exclusive-low-latency"); }},
    // Device work and source enumeration replace these wholesale when their jobs finish.
    {"devices",
     [](Runtime &runtime) {
         runtime.coreState().deviceCache = QJsonObject{{"inputs", QJsonArray{QJsonObject{{"id", "usb-1"}}}}};
     }},
    // The device check's result step sets the warning of the last accepted inventory.
    {"deviceDiscovery",
     [](Runtime &runtime) { runtime.coreState().deviceCheck->discoveryWarning = QStringLiteral("直播设备不可用"); }},
    // A system capture that cannot start (no capture session here), kept in "error" for its owner.
    {"captures",
     [](Runtime &runtime) {
         parv::platform::sim::setSystemVersion(14, 4);
         QString error;
         runtime.coreState().captures->systemCapture.start({{"mode", "system"}}, {}, error, true);
         parv::platform::sim::setSystemVersion(13, 0);
     },
     // The system source's meter shows its capture's state.
     {"sessionMeters"}},
    {"externalSources",
     [](Runtime &runtime) {
         runtime.coreState().externalSources = QJsonObject{{"applications", QJsonArray{QJsonObject{{"pid", 7}}}}};
     }},
    {"startupRouting", [](Runtime &runtime) { runtime.advanceRoutingRevision(); }},
    // The preview level shows only in the preview selection.
    {"bindings", [](Runtime &runtime) { runtime.coreState().previewGain = 0.5f; }},
    {"deviceAutoSwitch", [](Runtime &runtime) { runtime.reportDeviceAutoSwitchUnavailable(QStringLiteral("设备绑定尚未初始化")); }},
    // Arming needs running audio; the report shows whatever record is there, here an ended one.
    {"autoRecovery",
     [](Runtime &runtime) {
         auto ended = std::make_unique<Runtime::DeviceRecovery>();
         ended->active = false;
         ended->status = QStringLiteral("exhausted");
         runtime.coreState().deviceRecovery = std::move(ended);
     }},
    // A type the catalogue lacks is listed once the document uses it.
    {"effectCatalog",
     [](Runtime &runtime) {
         // A document saved where the module was installed: its effect is kept as it was.
         QJsonObject document = runtime.sessionState().model.document();
         QJsonArray channels = document.value("channels").toArray();
         QJsonObject channel = channels.first().toObject();
         QJsonArray effects = channel.value("effects").toArray();
         QJsonObject gone = effects.first().toObject(); // the fixture's compressor
         gone.insert("id", "gone");
         gone.insert("type", "thirdparty.gone");
         effects.append(gone);
         channel.insert("effects", effects);
         channels.replace(0, channel);
         document.insert("channels", channels);
         const QJsonObject reply = runtime.command("sessionCommit", {{"document", document}, {"schemaVersion", 5}});
         ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
     },
     {"session", "sessionRevision", "sessionHistory", "plugins", "sessionMeters", "effectTelemetry", "audioSafety"}},
    {"settings",
     [](Runtime &runtime) {
         // A switch the session document does not mirror.
         const QJsonObject reply = runtime.command("set", {{"path", "sidechainAudition"}, {"value", 2}});
         ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
     },
     // The fixed mixer's monitor plays the audition, with its latency; the store write is work a start waits for.
     {"monitorProcessingLatencyMs", "audioSafety"}},
    {"scenes", [](Runtime &runtime) { runtime.coreState().storeForWrite().setValue("panelScenes/v4/radio", "{}"); }},
    // A finished scan is taken over.
    {"plugins", [](Runtime &runtime) { runtime.adoptPluginScanResult({{"busy", false}, {"cancelled", true}}); }},
    // A server's Hello, as a transport would hand it over (the native poll owns "engineReady").
    {"obs", [](Runtime &runtime) { runtime.obs().message(R"({"op":0,"d":{"rpcVersion":1}})"); }},
    // The engine's store has an empty catalogue: nothing it shows can change.
    {"resources", {}},
    // The native poll copies a new merged frame.
    {"sessionMeters", [](Runtime &runtime) { runtime.coreState().meterFrame->position += 4800; }},
    // Without a host the fixed mixer's own meters show.
    {"busMeters", [](Runtime &runtime) { runtime.coreState().mixer->meters[1].output.peak = {0.5f, 0.25f}; }},
    {"effectTelemetry",
     [](Runtime &runtime) {
         const QString effect = firstEffect(runtime);
         ASSERT_FALSE(effect.isEmpty());
         const QJsonObject reply = runtime.command("effectInspect", {{"id", effect}});
         ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
     }},
    {"duckTelemetry",
     [](Runtime &runtime) {
         const QString mix = runtime.sessionState().model.document().value("mixes").toArray().first().toObject().value("id").toString();
         const QJsonObject reply = runtime.command("duckInspect", {{"mixId", mix}, {"targetChannelId", ""}});
         ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
     }},
    // An accepted audition, as only running audio accepts it.
    {"effectAudition",
     [](Runtime &runtime) {
         runtime.coreState().auditionEffectId = QStringLiteral("fx");
         runtime.coreState().auditionMode = 3;
     }},
    // A reference recording chosen for the next take.
    {"tuning",
     [](Runtime &runtime) {
         QTemporaryFile reference;
         ASSERT_TRUE(reference.open());
         const QJsonObject reply = runtime.command("tuningReference", {{"path", reference.fileName()}});
         ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
     }},
    // A panic's flag in the run-safety word.
    {"audioSafety",
     [](Runtime &runtime) { runtime.coreState().runSafety->issue(parv::audio::RunSafety::UserPanic, false, std::nullopt, false); }},
    // A live binding to the headphones: a physical route that is not up while no host runs.
    {"outputSafety",
     [](Runtime &runtime) {
         QString error;
         const QJsonArray bindings{QJsonObject{{"id", "binding-live"}, {"mixId", "mix-live"},
                                               {"endpointId", "QnVpbHRJbkhlYWRwaG9uZU91dHB1dERldmljZQ=="},
                                               {"left", 0}, {"right", 1}}};
         ASSERT_TRUE(runtime.configureBindings(bindings, error, nullptr, QStringLiteral("mix-monitor"))) << qPrintable(error);
     },
     {"sessionBindings", "startupRouting"}},
    // No endpoint service on this platform: the transport never changes.
    {"virtualEndpoint", {}},
    // A clip's record appears once it is asked for.
    {"effectClips",
     [](Runtime &runtime) {
         runtime.coreState().effectClips.preparations[7] = QJsonObject{{"id", 7}, {"status", "failed"}};
     }},
    // Application capture comes with macOS 14.2; the monitor's copy protection names it too. Last: it stays.
    {"capabilities", [](Runtime &) { parv::platform::sim::setSystemVersion(14, 4); }, {"monitorSafety"}},
};

} // namespace

TEST(StatePacket, EveryBlockHasAChangeRow)
{
    std::set<std::string> rows;
    for (const BlockChange &row : kBlockChanges)
        rows.insert(row.block);
    std::set<std::string> blocks;
    for (const parv::engine::StateBlock &block : parv::engine::stateBlocks())
        blocks.insert(block.name);
    EXPECT_EQ(rows, blocks);
}

TEST_F(StateBlockChanges, AChangedBlockSendsOnePacketWithTheNextRevision)
{
    for (const BlockChange &row : kBlockChanges) {
        SCOPED_TRACE(row.block);
        const parv::engine::StateBlock *block = nullptr;
        for (const parv::engine::StateBlock &candidate : parv::engine::stateBlocks())
            if (std::string(candidate.name) == row.block)
                block = &candidate;
        ASSERT_NE(block, nullptr);
        QJsonObject own;
        block->build(runtime, own);

        // An edit's scene save runs 300 ms later and shows in "audioSafety": let the earlier rows' end first.
        parv::enginetest::pumpUntil([&] { return !runtime.audioDeclarationWorkPending(false); });
        runtime.broadcast(true);
        drain();
        const quint64 revision = runtime.controlState().stateRevision;
        const QJsonObject before = runtime.snapshot();
        runtime.broadcast(false);
        ASSERT_TRUE(drain().isEmpty()) << "no change, no packet";

        if (row.change)
            row.change(runtime);
        runtime.broadcast(false);
        runtime.broadcast(false);
        const QList<QByteArray> packets = drain();
        if (!row.change) {
            EXPECT_TRUE(packets.isEmpty());
            continue;
        }
        ASSERT_EQ(packets.size(), 1);
        EXPECT_EQ(packets.first(), freshPacket(runtime, revision + 1));
        const QJsonObject after = QJsonDocument::fromJson(packets.first()).object().value("state").toObject();
        for (const QString &key : after.keys()) {
            if (!own.contains(key) && !row.follows.count(key))
                EXPECT_EQ(after.value(key), before.value(key)) << qPrintable(key) << " is outside the block";
        }
        EXPECT_NE(after, before) << "the block's own keys changed";
    }
}

// Thousands of programs with long paths: the list sent stops at 1 MiB, so no packet reaches the protocol's
// limit and the controller stays; the stored list keeps every program.
TEST_F(StateBlockChanges, AHugeApplicationListKeepsTheControllerConnected)
{
    QJsonArray processes;
    for (int i = 0; i < 4096; ++i)
        processes.append(QJsonObject{{"pid", 1000 + i}, {"identity", "/Applications/" + QString(4000, QChar('a' + i % 26))},
                                     {"name", QString::number(i)}});
    parv::enginetest::pumpUntil([&] { return !runtime.audioDeclarationWorkPending(false); });
    runtime.broadcast(true);
    drain();
    runtime.coreState().externalSources = QJsonObject{{"processes", processes}, {"processSupported", true}};
    runtime.broadcast(false);
    const QList<QByteArray> packets = drain();
    ASSERT_EQ(packets.size(), 1);
    EXPECT_LT(packets.first().size(), parv::engine::control::MaxPacketBytes);
    EXPECT_FALSE(runtime.controlState().controller.isNull()) << "still the controller";
    const QJsonObject sent = QJsonDocument::fromJson(packets.first()).object().value("state").toObject().value("externalSources").toObject();
    EXPECT_TRUE(sent.value("truncated").toBool());
    EXPECT_TRUE(sent.value("processSupported").toBool());
    const QJsonArray shown = sent.value("processes").toArray();
    ASSERT_GT(shown.size(), 200);
    ASSERT_LT(shown.size(), 4096);
    for (qsizetype i = 0; i < shown.size(); ++i)
        ASSERT_EQ(shown.at(i), processes.at(i)) << "in order, from the first";
    EXPECT_LE(QJsonDocument(shown).toJson(QJsonDocument::Compact).size(), 1048576);
    EXPECT_GT(QJsonDocument(QJsonArray(shown) << processes.at(shown.size())).toJson(QJsonDocument::Compact).size(), 1048576)
        << "the next one would not have fitted";
    EXPECT_EQ(runtime.coreState().externalSources.value("processes").toArray().size(), 4096);

    // The operation answers the same list; a short one is sent whole, without the mark.
    EXPECT_EQ(runtime.command("externalSources", {}).value("sources").toObject(), sent);
    runtime.coreState().externalSources = QJsonObject{{"processes", QJsonArray{processes.first()}}};
    EXPECT_FALSE(runtime.externalSourcesSnapshot().contains("truncated"));
    EXPECT_EQ(runtime.externalSourcesSnapshot(), runtime.coreState().externalSources);
}
