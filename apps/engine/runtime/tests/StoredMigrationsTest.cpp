// Migrations the start-up restore stores: the open-source effect upgrade with its backup and report, and
// the one-time emptying of input channels' effect chains; each refused when a different backup exists.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/IsolatedStore.h"
#include "session/DocumentItems.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"
#include "session/tests/SessionTestDocuments.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace parv::engine;
using parv::testing::compact;
using parv::testing::engineStore;
using parv::testing::findById;
using parv::testing::withItem;

namespace {

// Every test seeds its scenes first and constructs a Runtime afterwards, because the migrations
// have already run when the constructor returns. Seeding after that point would test nothing.
class StoredMigrations : public ::testing::Test, protected parv::testing::EmptyEngineStore
{
protected:
    static void seed(const QString &key, const QVariant &value)
    {
        // The sync puts the value in the store before a Runtime opens it through a settings object
        // of its own.
        QSettings store = engineStore();
        store.setValue(key, value);
        store.sync();
    }
};

// The default document with a legacy compressor on the live mix.
QJsonObject withLegacyMixEffect()
{
    // Index 2 is the mix the tests later find as "mix-live". The insert replaces its whole effects
    // array, so the chain holds exactly one effect.
    return withItem(SessionModel::defaults(), "mixes", 2, [](QJsonObject &mix) {
        mix.insert("effects", QJsonArray{makeEffect("mix-comp", "compressor")});
    });
}

// The default document with an effect on the microphone channel.
QJsonObject withInputEffect()
{
    // Index 0 is the channel the tests find as "channel-mic". The effect already has the type the
    // open-source upgrade produces, which leaves the input chain as the thing to migrate.
    return withItem(SessionModel::defaults(), "channels", 0, [](QJsonObject &channel) {
        channel.insert("effects", QJsonArray{makeEffect("mic-comp", "oss.compressor")});
    });
}

} // namespace

TEST_F(StoredMigrations, TheOpenSourceUpgradeIsStoredWithItsBackupOnce)
{
    const QByteArray stored = compact(withLegacyMixEffect());
    seed("panelScenes/v5/workspace", stored);
    // Backup and report are both filed under the hex SHA-256 of the exact stored bytes, so the
    // test can work out the key before the Runtime starts.
    const QString name = QCryptographicHash::hash(stored, QCryptographicHash::Sha256).toHex();
    QJsonObject upgraded;
    {
        // The inner scope ends this Runtime before the store is read, so the document is copied
        // out of it first.
        Runtime runtime(nullptr, false);
        ASSERT_TRUE(runtime.coreState().routingValid) << runtime.coreState().routingError.toStdString();
        upgraded = runtime.sessionState().model.document();
    }
    const QJsonArray chain = findById(upgraded, "mixes", "mix-live").value("effects").toArray();
    ASSERT_EQ(chain.size(), 1);
    EXPECT_EQ(chain[0].toObject().value("type").toString(), "oss.compressor");
    QSettings store = engineStore();
    // The backup has to match the seeded scene byte for byte, not merely as equal JSON.
    EXPECT_EQ(store.value("effects/openSourceMigrationV1/backups/" + name).toByteArray(), stored);
    const QJsonArray report =
        QJsonDocument::fromJson(store.value("effects/openSourceMigrationV1/reports/" + name).toByteArray()).array();
    // One upgraded effect gives one report entry, whose "from" is the legacy type.
    ASSERT_EQ(report.size(), 1);
    EXPECT_EQ(report[0].toObject().value("from").toString(), "compressor");
    EXPECT_EQ(store.value("panelScenes/v5/workspace").toByteArray(), compact(upgraded));

    // The next start finds nothing left to upgrade and writes no second backup.
    const int keys = store.allKeys().size();
    // A second backup would be filed under the hash of the upgraded bytes, a different name, so it
    // would show as an extra key in the count.
    Runtime again(nullptr, false);
    EXPECT_EQ(again.sessionState().model.document(), upgraded);
    store.sync();
    EXPECT_EQ(store.allKeys().size(), keys);
}

TEST_F(StoredMigrations, ADifferentUpgradeBackupKeepsTheLoadedDocument)
{
    const QByteArray stored = compact(withLegacyMixEffect());
    const QString name = QCryptographicHash::hash(stored, QCryptographicHash::Sha256).toHex();
    seed("panelScenes/v5/workspace", stored);
    // The conflict sits under the very name the upgrade will use, with other content. The upgrade
    // must not overwrite it.
    seed("effects/openSourceMigrationV1/backups/" + name, QByteArray("other"));
    Runtime runtime(nullptr, false);
    EXPECT_FALSE(runtime.coreState().routingValid);
    EXPECT_EQ(runtime.coreState().routingError, "效果器迁移备份冲突，已保留原配置");
    // The loaded document still has the legacy type, so a refused upgrade leaves neither the model
    // nor the stored scene half converted.
    EXPECT_EQ(findById(runtime.sessionState().model.document(), "mixes", "mix-live").value("effects").toArray()[0]
                  .toObject().value("type").toString(),
              "compressor");
    EXPECT_EQ(engineStore().value("panelScenes/v5/workspace").toByteArray(), stored);
    // The refusal also keeps the later input chain migration from being marked complete.
    EXPECT_FALSE(engineStore().contains("effects/emptyInputChainsV1/complete"));
}

TEST_F(StoredMigrations, InputChainsAreEmptiedInEveryStoredSceneOnce)
{
    // Both scenes hold identical bytes. This migration files its backups by scene name, not by
    // hash, so two separate backups are still expected.
    const QByteArray workspace = compact(withInputEffect());
    const QByteArray chat = compact(withInputEffect());
    seed("panelScenes/v5/workspace", workspace);
    seed("panelScenes/v5/chat", chat);
    {
        Runtime runtime(nullptr, false);
        ASSERT_TRUE(runtime.coreState().routingValid) << runtime.coreState().routingError.toStdString();
        EXPECT_TRUE(findById(runtime.sessionState().model.document(), "channels", "channel-mic").value("effects").toArray().isEmpty());
    }
    QSettings store = engineStore();
    EXPECT_EQ(store.value("effects/emptyInputChainsV1/complete").toString(), "true");
    EXPECT_EQ(store.value("effects/emptyInputChainsV1/backups/workspace").toByteArray(), workspace);
    EXPECT_EQ(store.value("effects/emptyInputChainsV1/backups/chat").toByteArray(), chat);
    // The chat scene is checked in the store, since the Runtime's model is compared only for the
    // workspace.
    const QJsonObject chatNow = QJsonDocument::fromJson(store.value("panelScenes/v5/chat").toByteArray()).object();
    EXPECT_TRUE(findById(chatNow, "channels", "channel-mic").value("effects").toArray().isEmpty());
}

TEST_F(StoredMigrations, ADifferentInputChainBackupStopsTheMigrationWritingNothing)
{
    const QByteArray chat = compact(withInputEffect());
    seed("panelScenes/v5/chat", chat);
    // The planted backup uses the scene's name and differs from its bytes, which is what makes the
    // migration stop.
    seed("effects/emptyInputChainsV1/backups/chat", QByteArray("other"));
    Runtime runtime(nullptr, false);
    EXPECT_FALSE(runtime.coreState().routingValid);
    EXPECT_EQ(runtime.coreState().routingError, "输入效果链迁移未完成，已保留原配置：已有不同的输入效果链备份");
    QSettings store = engineStore();
    EXPECT_EQ(store.value("panelScenes/v5/chat").toByteArray(), chat);
    // Without the completion mark the store does not claim that the chains were emptied.
    EXPECT_FALSE(store.contains("effects/emptyInputChainsV1/complete"));
}
