// The native-live migration that the first applied inventory of a runtime runs: saved live bindings move to
// the driver's live device only from a trusted routing while audio is stopped, the stored bytes are kept
// once as the backup (never overwritten), and a later inventory never migrates again.

#include "devices/DeviceCheck.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/EngineStore.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using namespace parv::engine;

const QString kBindings = QStringLiteral("devices/bindingsV1");
const QString kBackup = QStringLiteral("devices/nativeLiveMigrationBackupV1");

QString endpoint(const char *uid)
{
    return QString::fromLatin1(QByteArray(uid).toBase64());
}

QByteArray liveBindingOn(const char *uid)
{
    const QJsonObject binding{
        {"id", "binding-live"}, {"mixId", "mix-live"}, {"endpointId", endpoint(uid)}, {"left", 0}, {"right", 1}};
    return QJsonDocument(QJsonArray{binding}).toJson(QJsonDocument::Compact);
}

// The driver's live device as a usable input and output.
QJsonObject inventoryWithDriverLive()
{
    const auto entry = [](bool output) {
        QJsonObject device{{"id", endpoint("io.parv.live.v1")}, {"nativeId", "io.parv.live.v1"}, {"virtual", true},
                           {"routingBlocked", false}};
        if (output)
            device.insert("recordingEndpointNativeId", "io.parv.live.v1");
        return device;
    };
    return {{"inputs", QJsonArray{entry(false)}}, {"outputs", QJsonArray{entry(true)}}, {"endpointService", false}};
}

QString storedEndpoint(const QSettings &store)
{
    return QJsonDocument::fromJson(store.value(kBindings).toByteArray())
        .array().at(0).toObject().value("endpointId").toString();
}

TEST(NativeLiveMigrationOnce, StoredStatesAndResults)
{
    const QByteArray legacy = liveBindingOn("io.parv.live.vbcable.v1");
    const QByteArray onDriver = liveBindingOn("io.parv.live.v1");
    const QString driverEndpoint = endpoint("io.parv.live.v1");
    const QString legacyEndpoint = endpoint("io.parv.live.vbcable.v1");
    const QString changedOnDisk = QStringLiteral("保存的直播绑定已改变，未执行后台迁移");
    struct Row {
        const char *name;
        QByteArray stored;                       // "devices/bindingsV1" when the runtime starts
        std::optional<QByteArray> backup;        // a backup already stored
        std::function<void(Runtime &)> before;   // the state at the first applied inventory
        QString endpoint;                        // the live binding's endpoint afterwards, in memory and stored
        std::optional<QByteArray> backupAfter;   // empty: no backup key
        bool routingValid;
        QString routingError;                    // null: any non-empty message
    };
    const Row rows[] = {
        {"legacy binding moves, backup of the stored bytes", legacy, std::nullopt, nullptr, driverEndpoint, legacy,
         true, ""},
        {"an existing backup is never overwritten", legacy, QByteArray("[\"older\"]"), nullptr, driverEndpoint,
         QByteArray("[\"older\"]"), true, ""},
        {"already on the driver: nothing written", onDriver, std::nullopt, nullptr, driverEndpoint, std::nullopt, true,
         ""},
        {"audio running: skipped", legacy, std::nullopt, [](Runtime &r) { r.coreState().running = true; },
         legacyEndpoint, std::nullopt, true, ""},
        {"routing invalid: skipped", legacy, std::nullopt,
         [](Runtime &r) {
             r.coreState().routingValid = false;
             r.coreState().routingError = r.coreState().statusError = "earlier";
         },
         legacyEndpoint, std::nullopt, false, "earlier"},
        {"stored bindings changed meanwhile: nothing written", legacy, std::nullopt,
         [](Runtime &r) { r.coreState().store->setValue(kBindings, QByteArray("[]")); }, QString(), std::nullopt,
         false, changedOnDisk},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        parv::testing::clearEngineStore();
        {
            QSettings seed = parv::testing::engineStore();
            seed.setValue(kBindings, row.stored);
            if (row.backup)
                seed.setValue(kBackup, *row.backup);
        }
        auto runtime = std::make_unique<Runtime>(nullptr, false);
        CoreState &core = runtime->coreState();
        ASSERT_TRUE(core.routingValid) << core.routingError.toStdString();
        const QJsonArray loaded = core.savedOutputBindings;
        ASSERT_EQ(loaded, QJsonDocument::fromJson(row.stored).array());
        // Isolated discovery never migrates; the test stands for the first inventory of a real one.
        core.deviceCheck->nativeLiveMigrationPending = true;
        if (row.before)
            row.before(*runtime);
        runtime->applyDeviceInventory(inventoryWithDriverLive());
        core.running = false;

        EXPECT_FALSE(core.deviceCheck->nativeLiveMigrationPending);
        EXPECT_EQ(core.routingValid, row.routingValid);
        if (!row.routingValid) {
            EXPECT_EQ(core.routingError, row.routingError);
            EXPECT_EQ(core.statusError, row.routingError);
        }
        if (!row.endpoint.isNull()) {
            EXPECT_EQ(core.savedOutputBindings.at(0).toObject().value("endpointId").toString(), row.endpoint);
            EXPECT_EQ(storedEndpoint(*core.store), row.endpoint);
        } else {
            EXPECT_EQ(core.savedOutputBindings, loaded);
        }
        EXPECT_EQ(core.store->contains(kBackup), row.backupAfter.has_value());
        if (row.backupAfter)
            EXPECT_EQ(core.store->value(kBackup).toByteArray(), *row.backupAfter);

        // Once per runtime: a later inventory from a trusted, stopped routing migrates nothing.
        const QJsonArray afterFirst = core.savedOutputBindings;
        const QVariant storedAfterFirst = core.store->value(kBindings);
        core.routingValid = true;
        runtime->applyDeviceInventory(inventoryWithDriverLive());
        EXPECT_EQ(core.savedOutputBindings, afterFirst);
        EXPECT_EQ(core.store->value(kBindings), storedAfterFirst);
        EXPECT_EQ(core.store->contains(kBackup), row.backupAfter.has_value());
    }
    parv::testing::clearEngineStore();
}

// A routing write that fails leaves the bindings in memory as they were and the saved routing untrusted.
TEST(NativeLiveMigrationOnce, AFailedWriteRestoresTheBindings)
{
    parv::testing::clearEngineStore();
    const QByteArray legacy = liveBindingOn("io.parv.live.vbcable.v1");
    parv::testing::engineStore().setValue(kBindings, legacy);
    auto runtime = std::make_unique<Runtime>(nullptr, false);
    CoreState &core = runtime->coreState();
    const QJsonArray loaded = core.savedOutputBindings;
    ASSERT_EQ(loaded, QJsonDocument::fromJson(legacy).array());
    core.deviceCheck->nativeLiveMigrationPending = true;
    {
        parv::testing::BlockedEngineStore blocked;
        runtime->applyDeviceInventory(inventoryWithDriverLive());
    }
    EXPECT_EQ(core.savedOutputBindings, loaded);
    EXPECT_FALSE(core.routingValid);
    EXPECT_FALSE(core.routingError.isEmpty());
    EXPECT_EQ(core.statusError, core.routingError);
    const QSettings store = parv::testing::engineStore();
    EXPECT_EQ(store.value(kBindings).toByteArray(), legacy);
    EXPECT_FALSE(store.contains(kBackup));
    runtime.reset();
    parv::testing::clearEngineStore();
}

} // namespace
