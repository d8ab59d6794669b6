// The routing values a start persists, as a transaction: staged while the devices open, then kept (committed) or
// rolled back when the start's lease is retired. Each sync of staging and finishing is made to fail in turn, and the
// store is read back as a later process would.

#include "runtime/RoutingSettingsWrite.h"
#include "runtime/tests/StoreFolder.h"

#include <QSettings>

#include <gtest/gtest.h>

using namespace parv::engine;
using parv::testing::routingChange;
using parv::testing::seedRouting;
using parv::testing::StoreFolder;

namespace {

const QString marker = "devices/routingWritePendingV1";
const QString saveFailed = "设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储";
const QString commitFailed = "设备绑定提交未完成，请检查配置存储";

// What the store holds: the values from before the start, or the start's own.
enum class Values { Old, New };

void expectOnDisk(StoreFolder &folder, Values values, bool markerSet)
{
    EXPECT_EQ(folder.storedHas(marker), markerSet);
    if (values == Values::Old) {
        EXPECT_EQ(folder.stored("devices/bindingsV1").toString(), "old-bindings");
        EXPECT_EQ(folder.stored("devices/audioMode").toString(), "shared");
        EXPECT_FALSE(folder.storedHas("devices/previewMixV1"));
    } else {
        EXPECT_EQ(folder.stored("devices/bindingsV1").toString(), "new-bindings");
        EXPECT_FALSE(folder.storedHas("devices/audioMode"));
        EXPECT_EQ(folder.stored("devices/previewMixV1").toString(), "mix-live");
    }
}

enum class Step { None, Stage, Finish };

} // namespace

TEST(RoutingSettingsTransaction, EachFailedSyncLeavesTheStoreAsTheNextStartMustFindIt)
{
    // One sync fails (its folder is blocked for that sync only); the syncs after it succeed.
    struct Case {
        const char *name;
        bool staged;
        bool committed;
        Step failIn;
        unsigned failingSync;
        bool stageOk;
        Values afterStage;
        bool markerAfterStage;
        bool finishOk;
        QString finishMessage;
        Values afterFinish;
        bool markerAfterFinish;
    };
    const Case cases[] = {
        {"committed", true, true, Step::None, 0, true, Values::New, true, true, "", Values::New, false},
        {"rolled back", true, false, Step::None, 0, true, Values::New, true, true, "", Values::Old, false},
        {"never staged", false, false, Step::None, 0, true, Values::Old, false, true, "", Values::Old, false},
        {"stage: marker sync", true, false, Step::Stage, MarkerWritten, false, Values::Old, true, true, "", Values::Old,
         false},
        {"stage: values sync", true, false, Step::Stage, ValuesWritten, false, Values::Old, true, true, "", Values::Old,
         false},
        {"commit: marker removal", true, true, Step::Finish, MarkerRemoved, true, Values::New, true, false, commitFailed,
         Values::New, true},
        // A rollback that cannot complete keeps the marker: the next start distrusts the stored routing.
        {"rollback: marker sync", true, false, Step::Finish, MarkerWritten, true, Values::New, true, false, saveFailed,
         Values::New, true},
        {"rollback: values sync", true, false, Step::Finish, ValuesWritten, true, Values::New, true, false, saveFailed,
         Values::New, true},
        {"rollback: marker removal", true, false, Step::Finish, MarkerRemoved, true, Values::New, true, false,
         saveFailed, Values::New, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreFolder folder;
        seedRouting(folder.file());
        RoutingSettingsWrite write(QSettings(folder.file(), QSettings::IniFormat), routingChange);
        Step running = Step::None;
        bool blocked = false;
        write.beforeSync = [&](unsigned sync) {
            if (running == c.failIn && sync == c.failingSync) {
                folder.block();
                blocked = true;
            }
        };
        write.afterSync = [&](unsigned) {
            if (blocked) {
                folder.unblock();
                blocked = false;
            }
        };

        if (c.staged) {
            running = Step::Stage;
            QString error;
            EXPECT_EQ(write.stage(error), c.stageOk);
            EXPECT_EQ(error, c.stageOk ? QString() : saveFailed);
            EXPECT_TRUE(write.staged.load());
        }
        expectOnDisk(folder, c.afterStage, c.markerAfterStage);

        write.committed.store(c.committed);
        running = Step::Finish;
        EXPECT_FALSE(write.finished.load());
        write.finish();
        EXPECT_TRUE(write.finished.load());
        EXPECT_EQ(write.succeeded.load(), c.finishOk);
        EXPECT_EQ(write.message, c.finishMessage);
        expectOnDisk(folder, c.afterFinish, c.markerAfterFinish);
    }
}

TEST(RoutingSettingsTransaction, OpensAStoreOfTheSameIdentity)
{
    // An application-named store (as the engine's, in this program's private folder) and a file store (as a
    // test's) are both found again.
    const QSettings named(QSettings::IniFormat, QSettings::UserScope, "ParvTest", "Routing");
    RoutingSettingsWrite byName(named, {{"devices/audioMode", "shared"}});
    EXPECT_EQ(byName.open()->fileName(), named.fileName());

    StoreFolder folder;
    seedRouting(folder.file());
    QSettings file(folder.file(), QSettings::IniFormat);
    file.setFallbacksEnabled(false);
    RoutingSettingsWrite byFile(file, {{"devices/audioMode", "exclusive-low-latency"}});
    const auto reopened = byFile.open();
    EXPECT_EQ(reopened->fileName(), folder.file());
    EXPECT_FALSE(reopened->fallbacksEnabled());
    EXPECT_EQ(byFile.previous.value("devices/audioMode").toString(), "shared");
}
