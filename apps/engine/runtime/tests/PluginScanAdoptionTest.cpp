// A finished plug-in scan taken over on the main thread: only an effect held back because its module's scan was
// disabled, with a control record, whose module the new scan reports usable, is prepared again (a
// scan-readiness "prepare" on its own control thread); any other error, a module still disabled or quarantined,
// a record without control, and a cancelled scan start nothing.

#include "plugins/ControlWorker.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/PluginHostAccess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <memory>

using parv::engine::Runtime;
using parv::engine::PluginHostAccess;

namespace {

const QString kHeldBack = QStringLiteral("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件");

class PluginScanAdoption : public ::testing::Test {
protected:
    PluginScanAdoption() : runtime(nullptr, false), core(runtime.coreState()), hostState(runtime) {}

    // A module file (not a real plug-in: its preparation fails, which this test does not look at).
    QString module(const QString &name)
    {
        const QString path = QDir(folder.path()).filePath(name + ".vst3");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return path;
    }

    Runtime::PluginInstance &add(const QString &key, const QString &modulePath, const QString &error,
                                 bool withControl = true)
    {
        Runtime::PluginInstance record;
        record.instanceId = key;
        record.disabled = true;
        record.error = error;
        record.effect = {{"modulePath", modulePath}, {"classId", "0123456789ABCDEF0123456789ABCDEF"},
                         {"state", ""}, {"values", QJsonObject{}}};
        if (withControl) {
            auto control = std::make_shared<parv::engine::PluginControl>();
            control->worker = parv::plugins::ControlWorker::create();
            EXPECT_TRUE(control->worker && runtime.rememberPluginWorker(control->worker));
            record.control = std::move(control);
        }
        return hostState.instances().emplace(key, std::move(record)).first->second;
    }

    static QJsonObject result(const QJsonArray &entries, bool cancelled = false)
    {
        return {{"busy", false}, {"cancelled", cancelled}, {"results", entries}};
    }

    static QJsonObject entry(const QString &path, bool ok, bool disabled = false, bool quarantined = false)
    {
        return {{"path", path}, {"ok", ok}, {"disabled", disabled}, {"quarantined", quarantined}};
    }

    QString runningKind(const QString &key) const
    {
        const auto &control = hostState.instances().at(key).control;
        return control && control->running ? control->running->kind : QString();
    }

    QTemporaryDir folder;
    Runtime runtime;
    parv::engine::CoreState &core;
    parv::engine::PluginHostAccess hostState;
};

} // namespace

TEST_F(PluginScanAdoption, OnlyTheScanHeldInstanceIsPreparedAgain)
{
    const QString allowed = module("allowed");
    const QString stillDisabled = module("disabled");
    const QString quarantined = module("quarantined");
    const QString failed = module("failed");
    add("held", allowed, kHeldBack);
    add("other-error", allowed, QStringLiteral("插件文件缺失；保留状态并临时输出干声"));
    add("still-disabled", stillDisabled, kHeldBack);
    add("quarantined", quarantined, kHeldBack);
    add("failed-scan", failed, kHeldBack);
    add("no-control", allowed, kHeldBack, false);

    // A cancelled scan adopts its list but prepares nothing.
    runtime.adoptPluginScanResult(result({entry(allowed, true)}, true));
    EXPECT_TRUE(hostState.jobs().empty());

    runtime.adoptPluginScanResult(result({entry(allowed, true), entry(stillDisabled, true, true),
                                          entry(quarantined, true, false, true), entry(failed, false)}));
    ASSERT_EQ(runningKind("held"), "prepare");
    EXPECT_EQ(hostState.instances().at("held").control->running->args.value("scanReadiness"), true);
    EXPECT_FALSE(hostState.instances().at("held").control->scanReadinessOwed) << "the job was taken";
    for (const char *key : {"other-error", "still-disabled", "quarantined", "failed-scan"})
        EXPECT_TRUE(runningKind(key).isEmpty()) << key;
    EXPECT_FALSE(hostState.instances().at("no-control").control);
    EXPECT_EQ(hostState.jobs().size(), 1u);
    EXPECT_EQ(runtime.pluginSnapshot().value("scan").toObject().value("results").toArray().size(), 4);
}
