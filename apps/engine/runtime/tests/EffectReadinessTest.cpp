// Whether a live clip may enter the effects channel's path: each VST3 effect on it needs a ready plug-in
// instance, a slot copy prepared with the document's parameters, and a mix effect its own instance.

#include "devices/tests/FakeIsolatedPlugin.h"
#include "runtime/CoreState.h"
#include "runtime/PluginInstance.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/EngineStore.h"
#include "sources/EffectSlotStageKey.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <functional>

using namespace parv::engine;
using parv::testing::FakeIsolatedPlugin;

namespace {

// A VST3 effect named "Comp" whose parameters hold one value.
QJsonObject compressor(const QString &id, double value, bool enabled = true)
{
    QJsonObject effect = parv::testing::vst3Effect(id, enabled);
    QJsonObject parameters = effect.value("parameters").toObject();
    parameters["name"] = "Comp";
    parameters["values"] = QJsonObject{{"7", value}};
    effect["parameters"] = parameters;
    return effect;
}

// The default document with `effects` on the effects channel's chain and `mixEffects` on the monitor mix.
QJsonObject effectsDocument(const QJsonArray &effects, const QJsonArray &mixEffects = {})
{
    QJsonObject document = SessionModel::defaults();
    for (const auto &[collection, id, chain] : {std::tuple{"channels", "channel-effects", effects},
                                                std::tuple{"mixes", "mix-monitor", mixEffects}}) {
        QJsonArray owners = document.value(collection).toArray();
        for (qsizetype i = 0; i < owners.size(); ++i) {
            QJsonObject owner = owners[i].toObject();
            if (owner.value("id").toString() == QLatin1String(id)) {
                owner["effects"] = chain;
                owners.replace(i, owner);
            }
        }
        document.insert(collection, owners);
    }
    return document;
}

QString slotCopyKey(const QString &effectId)
{
    return "runtime:" + QString::number(SessionModel::graphId(effectSlotStageKey(0, SessionModel::graphId(effectId))));
}

class EffectReadiness : public ::testing::Test, protected parv::testing::EmptyEngineStore {
protected:

    void load(const QJsonObject &document)
    {
        QString error;
        ASSERT_TRUE(runtime.sessionState().model.load(document, error)) << qPrintable(error);
    }

    // A ready record made from `effect`'s parameters, serving the document effect `origin`.
    Runtime::PluginInstance instance(const QJsonObject &effect, const QString &origin)
    {
        Runtime::PluginInstance record;
        record.effect = effect.value("parameters").toObject();
        record.instanceId = origin;
        record.plugin = plugin;
        return record;
    }

    std::map<QString, Runtime::PluginInstance> &instances() { return PluginHostAccess(runtime).instances(); }

    Runtime runtime{nullptr, false};
    std::shared_ptr<FakeIsolatedPlugin> plugin = std::make_shared<FakeIsolatedPlugin>();
};

TEST_F(EffectReadiness, EachSlotCopyMustBeReadyAndPreparedWithTheDocumentsParameters)
{
    const QString key = slotCopyKey("fx-a");
    // The detail names the copy's state as the state's plug-in block reports it.
    const auto detailOf = [&key](const char *status) {
        return "Comp（原实例 fx-a，播放实例 " + key + "，状态 " + status + "）";
    };
    const QString detail = detailOf("missing");
    const QString warming = "音效插件正在预热，请完成后重试；本次未播放";
    struct Row {
        const char *name;
        double documentValue;                                 // the document's value; the copy was made with 0.5
        std::function<void(Runtime::PluginInstance &)> change; // to the copy's record
        bool present;
        bool ready;
        QString error;
    } rows[] = {
        {"no copy yet", 0.5, {}, false, false,
         warming + "：效果实例 " + QString::number(SessionModel::graphId("fx-a"))},
        {"ready", 0.5, {}, true, true, ""},
        {"only its latency and tail measured since", 0.5,
         [](Runtime::PluginInstance &r) {
             r.effect["latencyFrames"] = 64;
             r.effect["tailFrames"] = 4800;
         },
         true, true, ""},
        {"no worker yet", 0.5, [](Runtime::PluginInstance &r) { r.plugin.reset(); }, true, false,
         warming + "：" + detail},
        {"no worker, with its failure", 0.5,
         [](Runtime::PluginInstance &r) {
             r.plugin.reset();
             r.error = "模块缺失";
         },
         true, false, "音效插件尚未准备：模块缺失：" + detail},
        {"crashed", 0.5,
         [](Runtime::PluginInstance &r) {
             auto crashed = std::make_shared<FakeIsolatedPlugin>();
             crashed->currentStatus = parv::plugins::PluginStatus::Crashed;
             r.plugin = crashed;
         },
         true, false, "音效插件尚未准备；本次未播放：" + detailOf("crashed")},
        {"disabled by its crash-safety record", 0.5, [](Runtime::PluginInstance &r) { r.disabled = true; }, true, false,
         "音效插件尚未准备；本次未播放：" + detailOf("disabled")},
        {"the user changed the effect since", 0.75, {}, true, false,
         "音效插件参数已变化，正在重新预热；本次未播放：" + detailOf("ready")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        load(effectsDocument({compressor("fx-a", row.documentValue), compressor("fx-off", 0.5, false)}));
        instances().clear();
        if (row.present) {
            Runtime::PluginInstance record = instance(compressor("fx-a", 0.5), "fx-a");
            if (row.change)
                row.change(record);
            instances()[key] = record;
        }
        QString error;
        EXPECT_EQ(runtime.effectRouteReady(error), row.ready);
        EXPECT_EQ(error, row.error) << qPrintable(error) << " / " << qPrintable(row.error);
    }

    // The changed effect's copy was prepared again, into a fresh table, from the document's parameters; this
    // test's effect names no installed module, so the fresh copy reports that until it is installed.
    ASSERT_EQ(instances().count(key), 1u);
    EXPECT_EQ(QJsonValue(instances().at(key).effect), compressor("fx-a", 0.75).value("parameters"));
    QString error;
    EXPECT_FALSE(runtime.effectRouteReady(error));
    EXPECT_TRUE(error.startsWith("音效插件尚未准备：")) << qPrintable(error);
}

// A mix effect is its document instance, never a slot copy, and is not prepared again for a changed value.
TEST_F(EffectReadiness, AMixEffectUsesItsOwnInstance)
{
    load(effectsDocument({}, {compressor("fx-m", 0.75)}));
    QString error;
    EXPECT_FALSE(runtime.effectRouteReady(error));
    EXPECT_EQ(error, "音效插件正在预热，请完成后重试；本次未播放：效果实例 " + QString::number(SessionModel::graphId("fx-m")));

    instances()[slotCopyKey("fx-m")] = instance(compressor("fx-m", 0.75), "fx-m");
    EXPECT_FALSE(runtime.effectRouteReady(error)) << "a copy does not serve the mix";

    instances()["fx-m"] = instance(compressor("fx-m", 0.5), "fx-m");
    error.clear();
    EXPECT_TRUE(runtime.effectRouteReady(error)) << qPrintable(error);
    EXPECT_EQ(instances().size(), 2u);
}

} // namespace
