// The "instances" of the "plugins" block: a committed session prepares its VST3 effects (a record per effect,
// a "prepare" job where the module is there); once audio stops only the document is left, by whether each
// module file is there at the time of the snapshot, also while the document stays the same.

#include "runtime/Runtime.h"
#include "session/EffectDefaults.h"
#include "session/SessionModel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using parv::engine::Runtime;

namespace {

QJsonObject vst3Effect(const QString &id, const QString &modulePath)
{
    QJsonObject parameters = parv::engine::moduleDefaults("vst3");
    parameters["modulePath"] = modulePath;
    parameters["classId"] = "0123456789abcdefABCDEF0123456789";
    return {{"id", id}, {"type", "vst3"}, {"enabled", true}, {"parameters", parameters}};
}

// The default document with the effects appended to the microphone channel's chain.
QJsonObject documentWith(const QJsonArray &effects)
{
    QJsonObject document = parv::engine::SessionModel::defaults();
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject mic = channels.at(0).toObject();
    QJsonArray chain = mic.value("effects").toArray();
    for (const QJsonValue &effect : effects)
        chain.append(effect);
    mic.insert("effects", chain);
    channels.replace(0, mic);
    document.insert("channels", channels);
    return document;
}

QString statusOf(const Runtime &runtime, const char *id)
{
    return runtime.pluginSnapshot().value("instances").toObject().value(id).toObject().value("status").toString();
}

// A stop's cleanup ends once the effect's preparation has let go, which a loaded machine delays; until then a
// commit is refused as busy. Waits as a controller waits for that confirmation.
bool cleanupFinishes(Runtime &runtime)
{
    const QDeadlineTimer deadline(10000);
    while (runtime.audioMutationBusy()) {
        if (deadline.hasExpired())
            return false;
        runtime.pollNative();
        QThread::msleep(1);
    }
    return true;
}

} // namespace

TEST(PluginInstancesState, FollowTheDocumentAndTheModuleFiles)
{
    QTemporaryDir folder;
    const QString present = folder.filePath("Present.vst3");
    const QString later = folder.filePath("Later.vst3");
    ASSERT_TRUE(QDir().mkpath(present));
    Runtime runtime{nullptr, false};
    EXPECT_TRUE(runtime.pluginSnapshot().value("instances").toObject().isEmpty());

    const QJsonObject committed = runtime.command(
        "sessionCommit",
        {{"document", documentWith({vst3Effect("fx-present", present), vst3Effect("fx-later", later)})}, {"schemaVersion", 5}});
    ASSERT_EQ(committed.value("ok"), QJsonValue(true)) << committed.value("error").toString().toStdString();
    EXPECT_EQ(runtime.pluginSnapshot().value("instances").toObject().keys(), (QStringList{"fx-later", "fx-present"}));
    // Nothing polls here: the job stays the running one.
    const QJsonObject instances = runtime.pluginSnapshot().value("instances").toObject();
    EXPECT_EQ(statusOf(runtime, "fx-present"), "starting");
    EXPECT_EQ(instances.value("fx-present").toObject().value("controlOperation"), "prepare");
    EXPECT_EQ(statusOf(runtime, "fx-later"), "missing");
    EXPECT_EQ(instances.value("fx-later").toObject().value("error"), "插件文件缺失；保留状态并临时输出干声");

    runtime.stop();
    EXPECT_EQ(runtime.pluginSnapshot().value("instances").toObject().keys(), (QStringList{"fx-later", "fx-present"}));
    EXPECT_EQ(statusOf(runtime, "fx-present"), "stopped");
    EXPECT_EQ(statusOf(runtime, "fx-later"), "missing");

    // Same document, the module appears and the other goes away.
    ASSERT_TRUE(QDir().mkpath(later));
    ASSERT_TRUE(QDir(present).removeRecursively());
    EXPECT_EQ(statusOf(runtime, "fx-later"), "stopped");
    EXPECT_EQ(statusOf(runtime, "fx-present"), "missing");

    ASSERT_TRUE(cleanupFinishes(runtime));
    const QJsonObject removed = runtime.command(
        "sessionCommit", {{"document", documentWith({vst3Effect("fx-present", present)})}, {"schemaVersion", 5}});
    ASSERT_EQ(removed.value("ok"), QJsonValue(true)) << removed.value("error").toString().toStdString();
    runtime.stop();
    EXPECT_EQ(runtime.pluginSnapshot().value("instances").toObject().keys(), QStringList{"fx-present"});
    EXPECT_EQ(runtime.snapshot().value("plugins").toObject().value("instances"), runtime.pluginSnapshot().value("instances"));
}
