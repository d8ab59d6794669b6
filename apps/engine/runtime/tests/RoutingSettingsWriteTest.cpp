// The guarded routing write: what the store holds after a write that succeeds, fails at each stage, or is
// killed between its marker and the marker's removal; the writes that follow a transient store failure; and the
// native live-binding migration.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/tests/IsolatedStore.h"
#include "runtime/tests/StoreFolder.h"
#include "session/tests/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace parv::engine;
using parv::testing::routingChange;
using parv::testing::seedRouting;
using parv::testing::StoreFolder;

namespace {

// A write puts this key in the store before it touches any value and takes it out last, so finding
// it at start-up means that a write did not run to its end.
const QString marker = "devices/routingWritePendingV1";
// Compared word for word, both with the error of a single failed write and with the error a
// runtime keeps repeating afterwards.
const QString failureText = "设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储";

} // namespace

// The change covers the three things a write can do to a key: replace bindingsV1, remove audioMode
// and add previewMixV1.
TEST(RoutingWrite, WritesRemovesAndClearsTheMarker)
{
    StoreFolder folder;
    seedRouting(folder.file());
    QSettings store(folder.file(), QSettings::IniFormat);
    QList<unsigned> stages;
    QString error;
    // The callback is told of each stage just before its sync, so the recorded list is the order
    // of the syncs.
    ASSERT_TRUE(writeRoutingValues(store, routingChange, false, error, [&](unsigned stage) { stages.append(stage); }));
    EXPECT_EQ(stages, (QList<unsigned>{MarkerWritten, ValuesWritten, MarkerRemoved}));
    EXPECT_EQ(folder.stored("devices/bindingsV1").toString(), "new-bindings");
    EXPECT_FALSE(folder.storedHas("devices/audioMode"));
    EXPECT_EQ(folder.stored("devices/previewMixV1").toString(), "mix-live");
    EXPECT_FALSE(folder.storedHas(marker));

    // With the fourth argument true the write ends after its values, and removing the marker is
    // left to whoever finishes the transaction.
    QString keptError;
    ASSERT_TRUE(writeRoutingValues(store, {{"devices/audioMode", "shared"}}, true, keptError));
    EXPECT_TRUE(folder.storedHas(marker)) << "a staged write keeps its marker";
}

TEST(RoutingWrite, AStoreFailureAtAnyStageRollsBackAndKeepsTheMarker)
{
    // The folder is blocked just before the sync of one stage; the rollback sync then fails too, so what a
    // later process reads is the store as the last good sync left it.
    struct Case
    {
        unsigned failingStage;
        bool markerOnDisk;      // the marker's sync had succeeded
        QString bindingsOnDisk; // the values never reached the disk
    };
    // In the last row the values were synced one stage before the failure, so the disk holds the
    // new bindings while memory is back at the old ones. The marker still on disk is what tells a
    // later process not to rely on them.
    const Case cases[] = {
        {MarkerWritten, false, "old-bindings"},
        {ValuesWritten, true, "old-bindings"},
        {MarkerRemoved, true, "new-bindings"},
    };
    for (const Case &c : cases) {
        StoreFolder folder;
        seedRouting(folder.file());
        QSettings store(folder.file(), QSettings::IniFormat);
        QList<unsigned> stages;
        QString error;
        const bool ok = writeRoutingValues(
            store, routingChange, false, error,
            [&](unsigned stage) {
                stages.append(stage);
                if (stage == c.failingStage)
                    folder.block();
            });
        // The folder must be back before the disk is read. The reads also have to come while
        // `store` is alive: it still holds unsaved changes, and the destructor of a QSettings
        // tries to write those.
        folder.unblock();
        EXPECT_FALSE(ok) << c.failingStage;
        EXPECT_EQ(error, failureText);
        EXPECT_EQ(stages.last(), unsigned(RolledBack)) << c.failingStage;
        // The stage numbers count from 1, so a failure at stage n gives n reports plus the
        // rollback's. For ValuesWritten, which is 2, the list is MarkerWritten, ValuesWritten,
        // RolledBack: 3 entries.
        EXPECT_EQ(stages.size(), int(c.failingStage) + 1) << c.failingStage;
        // In memory the previous values are back (unless the marker itself failed) and the marker is set.
        EXPECT_TRUE(store.value(marker).toBool());
        EXPECT_EQ(store.value("devices/bindingsV1").toString(), "old-bindings") << c.failingStage;
        EXPECT_EQ(store.value("devices/audioMode").toString(), "shared") << c.failingStage;
        EXPECT_FALSE(store.contains("devices/previewMixV1")) << c.failingStage;
        EXPECT_EQ(folder.storedHas(marker), c.markerOnDisk) << c.failingStage;
        EXPECT_EQ(folder.stored("devices/bindingsV1").toString(), c.bindingsOnDisk) << c.failingStage;
    }
}

TEST(RoutingWrite, RollbackRestoresWhatTheLastSyncCanWrite)
{
    // The store fails once, after the values: the rollback's own sync succeeds and writes the old values back.
    StoreFolder folder;
    seedRouting(folder.file());
    QSettings store(folder.file(), QSettings::IniFormat);
    QString error;
    bool blocked = false;
    // Runs ahead of the sync, so the values' sync meets a blocked folder, whereas the marker's
    // sync before it went through.
    const auto before = [&](unsigned stage) {
        if (stage == ValuesWritten) {
            folder.block();
            blocked = true;
        }
    };
    // Called after the sync even though that sync failed. This is what frees the folder in time
    // for the rollback's sync, which comes next.
    const auto after = [&](unsigned stage) {
        if (blocked && stage == ValuesWritten) {
            folder.unblock();
            blocked = false;
        }
    };
    EXPECT_FALSE(writeRoutingValues(store, routingChange, false, error, before, after));
    // A rollback that reaches the disk still leaves the marker there: the old values are back, but
    // the write as a whole did not complete.
    EXPECT_TRUE(folder.storedHas(marker));
    EXPECT_EQ(folder.stored("devices/bindingsV1").toString(), "old-bindings");
    EXPECT_EQ(folder.stored("devices/audioMode").toString(), "shared");
    EXPECT_FALSE(folder.storedHas("devices/previewMixV1"));
}

namespace {

// GoogleTest builds a new fixture object for each test, so the base's constructor and destructor
// run around every one. The aliases below let suites with different names share this class.
class EngineStore : public ::testing::Test, protected parv::testing::EmptyEngineStore
{
};

// Reads the raw file instead of going through QSettings, so values that are only in memory do not
// show. A file that cannot be opened gives an empty array.
QByteArray storeBytes()
{
    QFile file(parv::testing::engineStoreFile());
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

using RoutingWriteCrash = EngineStore;

TEST_F(RoutingWriteCrash, KilledBetweenMarkerAndRemovalKeepsTheStoredConfigurationNextStart)
{
    {
        // The scope closes this store before the child process below starts, so the child finds
        // these two values on disk.
        QSettings store = parv::testing::engineStore();
        store.setValue("devices/routingInitializedV1", true);
        store.setValue("devices/audioMode", "exclusive-low-latency");
        store.sync();
    }
    // The engine dies right after the marker reached the disk, before the values were written.
    EXPECT_EXIT(
        {
            QSettings store = parv::testing::engineStore();
            QString error;
            writeRoutingValues(store, {{"devices/audioMode", "shared"}}, false, error, {}, [](unsigned stage) {
                // EXPECT_EXIT runs its statement in a child process, so only what reached the disk
                // is left for the parent. _Exit skips destructors, hence no QSettings gets to
                // flush the pending values on the way out. Code 9 shows that the write died here;
                // 0 would mean that it returned.
                if (stage == MarkerWritten)
                    std::_Exit(9);
            });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(9), "");

    const QByteArray before = storeBytes();
    ASSERT_TRUE(before.contains("routingWritePendingV1"));
    {
        Runtime runtime(nullptr, false);
        const CoreState &core = runtime.coreState();
        // A marker found at start-up has its own message, different from the one a write reports
        // when it fails.
        const QString expected = "上次设备绑定保存未完成，已保留配置并关闭自动启动";
        EXPECT_FALSE(core.routingValid);
        EXPECT_TRUE(core.routingInitialized);
        EXPECT_EQ(core.routingError, expected);
        EXPECT_EQ(runtime.snapshot().value("error").toString(), expected);
        // The value stored before the killed write, not the "shared" which that write was about to
        // store.
        EXPECT_EQ(core.audioMode, "exclusive-low-latency");
        // Nothing later may write while the routing is invalid.
        QString error;
        EXPECT_FALSE(runtime.writeRoutingSettings({{"devices/audioMode", "shared"}}, error));
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(runtime.saveSceneSettings(error));
        EXPECT_EQ(error, expected);
    }
    // Compared after the runtime is destroyed, so a write during its shutdown would show up as
    // well.
    EXPECT_EQ(storeBytes(), before) << "the start-up restore rewrote the stored configuration";
}

using RoutingRevision = EngineStore;

TEST_F(RoutingRevision, StaysJsonSafe)
{
    Runtime runtime(nullptr, false);
    CoreState &core = runtime.coreState();
    // One below 2^53 - 1 = 9007199254740991, up to which a double, and so a JSON number, holds
    // every integer exactly. The first advance reaches that limit and is still valid; the second
    // neither passes it nor wraps, but leaves the revision where it is and makes the routing
    // invalid.
    core.routingRevision = 9007199254740990ull;
    runtime.advanceRoutingRevision();
    EXPECT_EQ(core.routingRevision, 9007199254740991ull);
    EXPECT_TRUE(core.routingValid);
    runtime.advanceRoutingRevision();
    EXPECT_EQ(core.routingRevision, 9007199254740991ull);
    EXPECT_FALSE(core.routingValid);
    EXPECT_EQ(core.routingError, "设备绑定版本已耗尽，请重启引擎");
    QString error;
    // An exhausted revision also stops the saving of input bindings, with the same error.
    EXPECT_FALSE(runtime.persistInputBindings("workspace", error));
    EXPECT_EQ(error, "设备绑定版本已耗尽，请重启引擎");
}

TEST_F(RoutingRevision, AFailedRuntimeWriteLatchesTheRoutingInvalid)
{
    Runtime runtime(nullptr, false);
    const QString file = parv::testing::engineStoreFile();
    const QString folder = QFileInfo(file).absolutePath();
    // The folder has to exist for the rename below to have something to move aside.
    ASSERT_TRUE(QDir().mkpath(folder));
    QDir().rename(folder, folder + ".away");
    // A plain file now stands where the store's folder was, so the store can neither be opened nor
    // created under that path.
    QFile blocker(folder);
    blocker.open(QIODevice::WriteOnly);
    blocker.close();
    QString error;
    EXPECT_FALSE(runtime.writeRoutingSettings({{"devices/audioMode", "shared"}}, error));
    QFile::remove(folder);
    QDir().rename(folder + ".away", folder);
    EXPECT_EQ(error, failureText);
    EXPECT_FALSE(runtime.coreState().routingValid);
    QString second;
    // The folder is in place again by now, so this refusal comes from the latched routing state
    // and not from the disk. It holds for a different key too.
    EXPECT_FALSE(runtime.writeRoutingSettings({{"devices/previewMixV1", "x"}}, second));
    EXPECT_EQ(second, failureText);
}

using parv::testing::BlockedEngineStore;
using StoreRecovery = EngineStore;

// One failed save must not make every later write report a failure, nor latch the routing invalid.
TEST_F(StoreRecovery, EachWriteAfterATransientFailureReportsItsOwnOutcome)
{
    const QJsonObject accepted{{"ok", true}, {"error", ""}};
    struct Case
    {
        const char *name;
        std::function<bool(Runtime &)> write;
    };
    // The routing write has to stay last: each round clears the store, and the check after the
    // loop reads what the last round left on disk.
    const Case cases[] = {
        {"microphone mute", [&](Runtime &runtime) {
             return runtime.command("set", {{"path", "micMuted"}, {"value", false}}) == accepted;
         }},
        {"monitor copy", [&](Runtime &runtime) {
             return runtime.command("set", {{"path", "previewLive"}, {"value", true}}) == accepted;
         }},
        {"scene save", [&](Runtime &runtime) { return runtime.command("sceneSave", {}).value("ok").toBool(); }},
        {"scene switch", [&](Runtime &runtime) { return runtime.command("scene", {{"name", "chat"}}) == accepted; }},
        {"routing write", [](Runtime &runtime) {
             QString error;
             return runtime.writeRoutingSettings({{"devices/audioMode", "exclusive-low-latency"}}, error);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parv::testing::clearEngineStore();
        // Built while the store still works, so the only failure it meets is the blocked save
        // below.
        Runtime runtime(nullptr, false);
        {
            // The store is blocked only for this scope, which makes the failure a passing one.
            BlockedEngineStore blocked;
            // The answer is not ok although the mute took effect: the message says that the state
            // was applied and only saving it failed.
            EXPECT_EQ(runtime.command("set", {{"path", "micMuted"}, {"value", true}}),
                      QJsonObject({{"ok", false}, {"error", "麦克风静音状态已应用，但保存失败"}}));
        }
        EXPECT_TRUE(c.write(runtime));
        EXPECT_TRUE(runtime.coreState().routingValid) << runtime.coreState().routingError.toStdString();
        EXPECT_FALSE(storeBytes().contains("routingWritePendingV1"));
    }
    // What the routing write stored is on the disk.
    EXPECT_TRUE(storeBytes().contains("audioMode=exclusive-low-latency"));
}

namespace {

QString endpoint(const char *uid)
{
    return QString::fromLatin1(QByteArray(uid).toBase64());
}

// An output also names a recording endpoint, here under the same uid as the input side of the
// device.
QJsonObject device(const char *uid, bool output)
{
    QJsonObject entry{{"id", endpoint(uid)}, {"nativeId", uid}, {"virtual", true}, {"routingBlocked", false}};
    if (output)
        entry.insert("recordingEndpointNativeId", uid);
    return entry;
}

// A binding covers two neighbouring channels, so left 0 means the pair 0/1 and left 2 the pair
// 2/3.
QJsonObject binding(const QString &id, const QString &endpointId, int left)
{
    return {{"id", id}, {"mixId", "mix-live"}, {"endpointId", endpointId}, {"left", left}, {"right", left + 1}};
}

} // namespace

TEST(NativeLiveMigration, MovesOnlyCanonicalFormalFirstPairBindingsOfAbsentLiveDevices)
{
    const QJsonObject inventory{{"inputs", QJsonArray{device("io.parv.live.v1", false)}},
                                {"outputs", QJsonArray{device("io.parv.live.v1", true)}}};
    const QString driver = endpoint("io.parv.live.v1");
    const QString legacy = endpoint("io.parv.live.vbcable.v1");
    // The legacy uid has 23 bytes, so its Base64 text is 32 characters long with one "=" at the
    // end; 31 remain here. The live uid has 15 bytes and needs no padding.
    QString unpadded = endpoint("io.parv.live.vbcable.v1");
    while (unpadded.endsWith('='))
        unpadded.chop(1);
    // Only the first binding may move. The second differs from it in its id alone, the third also
    // uses the pair 2/3, and the fourth also spells the endpoint without its padding.
    const QJsonArray given{binding("binding-live", legacy, 0), binding("binding-monitor", legacy, 0),
                           binding("binding-mix2", legacy, 2), binding("binding-x", unpadded, 0)};
    const QJsonArray migrated = migrateNativeLiveBindings(given, inventory);
    // Bindings that do not move are kept as they are, so the count and the order stay those of the
    // input.
    ASSERT_EQ(migrated.size(), 4);
    EXPECT_EQ(migrated[0].toObject().value("endpointId").toString(), driver);
    EXPECT_EQ(migrated[1], given[1]);
    EXPECT_EQ(migrated[2], given[2]);
    EXPECT_EQ(migrated[3], given[3]);

    // Present in the inventory: never moved.
    QJsonObject withLegacy = inventory;
    withLegacy.insert("outputs", QJsonArray{device("io.parv.live.v1", true), device("io.parv.live.vbcable.v1", true)});
    EXPECT_EQ(migrateNativeLiveBindings(given, withLegacy)[0], given[0]);
    // Two outputs carrying the live endpoint: the live device is not usable.
    QJsonObject twice = inventory;
    twice.insert("outputs", QJsonArray{device("io.parv.live.v1", true), device("io.parv.live.v1", true)});
    EXPECT_EQ(migrateNativeLiveBindings(given, twice), given);
}
