// Which instance records a session rebuild makes: an unchanged effect keeps its record (and so its worker,
// control thread and serial) when only its measured latency or tail changed, any other change makes a new one
// with a new "prepare"; a disabled document effect is still prepared, a missing module and a full control
// capacity leave a dry path with their texts, and the built-in sound-effect channel's effects get their
// slot-0 stage copies. No worker ever starts: nothing here polls, and the modules are empty folders.

#include "plugins/ControlWorker.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "session/EffectDefaults.h"
#include "session/SessionModel.h"
#include "sources/EffectSlotStageKey.h"
#include "runtime/PluginHost.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using parv::engine::Runtime;
using parv::engine::SessionModel;

namespace {

QJsonObject vst3Effect(const QString &id, const QString &modulePath, bool enabled = true)
{
    QJsonObject parameters = parv::engine::moduleDefaults("vst3");
    parameters["modulePath"] = modulePath;
    parameters["classId"] = "0123456789ABCDEF0123456789ABCDEF";
    return {{"id", id}, {"type", "vst3"}, {"enabled", enabled}, {"parameters", parameters}};
}

// The default document with the effects appended to one channel's chain.
QJsonObject documentWith(const QJsonArray &effects, int channel = 0)
{
    QJsonObject document = SessionModel::defaults();
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject owner = channels.at(channel).toObject();
    QJsonArray chain = owner.value("effects").toArray();
    for (const QJsonValue &effect : effects)
        chain.append(effect);
    owner.insert("effects", chain);
    channels.replace(channel, owner);
    document.insert("channels", channels);
    return document;
}

QJsonObject commit(Runtime &runtime, const QJsonObject &document)
{
    return runtime.command("sessionCommit", {{"document", document}, {"schemaVersion", 5}});
}

QJsonObject edit(Runtime &runtime, const QString &id, const QJsonObject &parameters)
{
    return runtime.command("sessionEdit", {{"action", "effect.update"}, {"ownerType", "channel"},
                                           {"ownerId", "channel-mic"}, {"id", id},
                                           {"patch", QJsonObject{{"parameters", parameters}}}});
}

const Runtime::PluginInstance *record(Runtime &runtime, const QString &key)
{
    const auto &instances = runtime.pluginHost().instances();
    const auto found = instances.find(key);
    return found == instances.end() ? nullptr : &found->second;
}

QString runningKind(const Runtime::PluginInstance *instance)
{
    return instance && instance->control && instance->control->running ? instance->control->running->kind : QString();
}

class PluginPreparation : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = folder.filePath("Present.vst3");
        ASSERT_TRUE(QDir().mkpath(module)); // a bundle is a folder
    }

    QTemporaryDir folder;
    QString module;
};

} // namespace

TEST_F(PluginPreparation, OnlyALatencyOrTailChangeKeepsTheRecord)
{
    Runtime runtime{nullptr, false};
    ASSERT_TRUE(commit(runtime, documentWith({vst3Effect("fx", module)})).value("ok").toBool());
    const Runtime::PluginInstance *first = record(runtime, "fx");
    ASSERT_TRUE(first);
    EXPECT_EQ(runningKind(first), "prepare");
    EXPECT_EQ(first->instanceId, "fx");
    const std::uint64_t serial = first->serial;
    const auto control = first->control;
    QJsonObject parameters = first->effect;

    const struct {
        const char *key;
        QJsonValue value;
        bool kept;
    } cases[] = {{"latencyFrames", 448}, {"tailFrames", 96000}, {"values", QJsonObject{{"7", 0.5}}},
                 {"latencyFrames", 640}};
    std::uint64_t last = serial;
    for (const auto &c : cases) {
        parameters.insert(c.key, c.value);
        const QJsonObject ack = edit(runtime, "fx", parameters);
        ASSERT_TRUE(ack.value("ok").toBool()) << c.key << ": " << ack.value("error").toString().toStdString();
        const Runtime::PluginInstance *now = record(runtime, "fx");
        ASSERT_TRUE(now) << c.key;
        EXPECT_EQ(now->effect, parameters) << c.key;
        if (std::string(c.key) == "values") {
            EXPECT_GT(now->serial, last) << "a new record for a new configuration";
            EXPECT_NE(now->control, control);
            EXPECT_EQ(runningKind(now), "prepare");
            last = now->serial;
        } else {
            EXPECT_EQ(now->serial, last) << c.key;
        }
    }
    EXPECT_EQ(record(runtime, "fx")->serial, last);
}

TEST_F(PluginPreparation, DisabledMissingAndStageCopies)
{
    Runtime runtime{nullptr, false};
    const QString missing = folder.filePath("Gone.vst3");
    QJsonObject document = documentWith({vst3Effect("off", module, false), vst3Effect("gone", missing)});
    // channel-effects, fed by the built-in sound-effect source: its effects play in slot 0 through stage copies.
    QJsonArray channels = document.value("channels").toArray();
    int effectsChannel = -1;
    for (int i = 0; i < channels.size(); ++i)
        if (channels.at(i).toObject().value("id") == "channel-effects")
            effectsChannel = i;
    ASSERT_GE(effectsChannel, 0);
    QJsonObject owner = channels.at(effectsChannel).toObject();
    owner.insert("effects", QJsonArray{vst3Effect("sfx-a", module), vst3Effect("sfx-b", module)});
    channels.replace(effectsChannel, owner);
    document.insert("channels", channels);
    const QJsonObject ack = commit(runtime, document);
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();

    // A disabled document effect is prepared all the same; a missing module leaves the dry path.
    EXPECT_EQ(runningKind(record(runtime, "off")), "prepare");
    ASSERT_TRUE(record(runtime, "gone"));
    EXPECT_EQ(record(runtime, "gone")->error, "插件文件缺失；保留状态并临时输出干声");
    EXPECT_FALSE(record(runtime, "gone")->control);

    for (const char *id : {"sfx-a", "sfx-b"}) {
        const QString key = QStringLiteral("runtime:")
                            + QString::number(SessionModel::graphId(
                                parv::engine::effectSlotStageKey(0, SessionModel::graphId(id))));
        const Runtime::PluginInstance *copy = record(runtime, key);
        ASSERT_TRUE(copy) << id;
        EXPECT_EQ(copy->instanceId, id);
        EXPECT_EQ(copy->effect, record(runtime, id)->effect);
        EXPECT_EQ(runningKind(copy), "prepare");
    }
    EXPECT_EQ(runtime.pluginHost().instances().size(), 6u);
}

TEST_F(PluginPreparation, WithSixtyFourControlThreadsAliveANewEffectKeepsItsDryPath)
{
    std::vector<std::shared_ptr<parv::plugins::ControlWorker>> held;
    while (auto worker = parv::plugins::ControlWorker::create())
        held.push_back(std::move(worker));
    EXPECT_EQ(parv::plugins::ControlWorker::active_.load(), parv::plugins::ControlWorker::kMaxThreads);
    Runtime runtime{nullptr, false};
    ASSERT_TRUE(commit(runtime, documentWith({vst3Effect("fx", module)})).value("ok").toBool());
    ASSERT_TRUE(record(runtime, "fx"));
    EXPECT_EQ(record(runtime, "fx")->error, "插件控制容量已满；保留状态并临时输出干声，请稍后恢复插件");
    EXPECT_FALSE(record(runtime, "fx")->control);
    // The record has an error: a rebuild keeps it and starts nothing.
    held.clear();
    const std::uint64_t serial = record(runtime, "fx")->serial;
    QJsonObject parameters = record(runtime, "fx")->effect;
    parameters.insert("tailFrames", 10);
    ASSERT_TRUE(edit(runtime, "fx", parameters).value("ok").toBool());
    EXPECT_EQ(record(runtime, "fx")->serial, serial);
    EXPECT_FALSE(record(runtime, "fx")->control);
}
