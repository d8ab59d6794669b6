// The plug-in operations, the plug-in block of the state and the deferral of plug-in replies. Main thread; the scan itself runs on the global thread pool.

#include "runtime/PluginHost.h"

#include "base/DiscoveryMode.h"
#include "base/Reply.h"
#include "base/StorageLocation.h"
#include "runtime/PluginScanControl.h"
#include "plugins/scan/Discovery.h"
#include "plugins/scan/PluginScanner.h"
#include "plugins/WorkerLocation.h"
#include "plugins/WorkerReceipts.h"
#include "runtime/ChangeWatch.h"
#include "runtime/CoreState.h"
#include "runtime/PluginInstancesBlock.h"
#include "runtime/SessionState.h"
#include "runtime/SourceTransfer.h"
#include "session/DocumentEffectFacts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <vector>

namespace parv::engine {

namespace {

// Runs plug-in scans off the main thread and reports plug-in state for broadcasts. A scan command
// checks its folders, marks the state busy and hands a pool task copies of what it needs; the
// task's result returns through a future watcher to adoptPluginScanResult, which replaces the scan
// state and broadcasts. The snapshot joins that scan state with the document's effects and the
// live instances, while a companion method lists the values that decide whether the snapshot must
// be built again. The second half lets Runtime pass its plug-in calls on to the host object that
// holds this state.
constexpr int kScanTimeoutMs = 15000;
constexpr int kMaxScanFolders = 16;

// Both the scan task and the "available" flag of the snapshot take the path from here, so they
// look at the same worker file.
QString workerPath()
{
    return plugins::workerPath(QCoreApplication::applicationDirPath());
}

// One effect reduced to what the snapshot needs. A missing or non-string field in the document
// becomes an empty string, and an empty modulePath is later reported as "missing".
struct PluginEffect
{
    QString id;
    QString modulePath;
};

// The VST3 effects of the session's document, in document order. Every broadcast asks about the current
// document again, so the answer is kept while the document's effect facts stay the same shared value.
const std::vector<PluginEffect> &documentPluginEffects(const SessionModel &model)
{
    // The memo holds the facts by shared pointer, not by raw address: while it owns them, no newer
    // facts object can be allocated at the same address and pass for the old one.
    struct Memo
    {
        std::shared_ptr<const EffectFacts> facts;
        std::vector<PluginEffect> effects;
    };
    thread_local Memo memo;
    std::shared_ptr<const EffectFacts> facts = model.effectFacts();
    // Compares pointers, not contents, so an unchanged document costs no JSON walk. The returned
    // reference is to the thread's own memo; a later call with other facts refills the same
    // vector, so callers should not keep it across calls.
    if (memo.facts == facts)
        return memo.effects;
    memo.effects.clear();
    for (const QJsonValue &value : facts->plugins) {
        const QJsonObject effect = value.toObject();
        memo.effects.push_back(
            {effect.value(QLatin1String("id")).toString(),
             effect.value(QLatin1String("parameters")).toObject().value(QLatin1String("modulePath")).toString()});
    }
    // Stored after the loop has finished, so the memo's key is replaced once the list that belongs
    // to it is complete.
    memo.facts = std::move(facts);
    return memo.effects;
}

// Pass 1 of "instances": every VST3 effect of the document, by whether its module is there now.
QJsonObject documentInstances(const SessionModel &model)
{
    QJsonObject instances;
    for (const PluginEffect &effect : documentPluginEffects(model)) {
        // The path is tested for emptiness first, so an effect without a modulePath counts as
        // missing with no file lookup. exists() follows the disk at the moment of the call, so the
        // same document can give "stopped" now and "missing" after the module is removed.
        const bool present = !effect.modulePath.isEmpty() && QFileInfo::exists(effect.modulePath);
        instances.insert(effect.id, present ? QJsonObject{{"status", "stopped"}, {"error", QStringLiteral("随音频启动或明确恢复时加载")}}
                                            : QJsonObject{{"status", "missing"}, {"error", QStringLiteral("插件文件缺失；保留原始状态")}});
    }
    return instances;
}

} // namespace

// Handles the two scan operations here and passes any other op to pluginInstanceCommand. An
// accepted "pluginScan" means the task was started; its results come later through the state, not
// in this reply.
QJsonObject PluginHost::pluginCommand(const QString &op, const QJsonObject &args)
{
    if (op == QLatin1String("pluginScanCancel")) {
        if (!args.isEmpty())
            return reply(false, QStringLiteral("取消扫描不接受参数"));
        // Cancelling with no scan, or twice, still answers ok. The flag merely asks the task to
        // stop: the state stays busy until the task returns and its result is adopted.
        if (scan_ && scan_->cancel)
            scan_->cancel->exchange(true); // the task reads it at every step
        return reply(true, QString());
    }
    if (op == QLatin1String("pluginScan")) {
        if (discovery::isolated())
            return reply(false, QStringLiteral("隔离回归不执行原生插件扫描"));
        // QJsonObject returns its keys sorted, so comparing with "directories", "retry" in that
        // order matches however the sender ordered them, and any extra key fails the comparison.
        const QStringList keys = args.keys();
        // Sixteen folders pass and seventeen are refused. An empty array also has the right shape,
        // and "retry" may be left out but must be a boolean when given.
        const bool shape = (keys == QStringList{"directories"} || keys == QStringList{"directories", "retry"})
            && (!args.contains("retry") || args.value("retry").isBool()) && args.value("directories").isArray()
            && args.value("directories").toArray().size() <= kMaxScanFolders;
        if (!shape)
            return reply(false, QStringLiteral("扫描需要最多十六个本地插件目录"));
        QStringList folders;
        // One bad entry refuses the whole request, and this happens before the scan state is
        // touched, so earlier results stay visible after a refusal.
        for (const QJsonValue &folder : args.value("directories").toArray()) {
            if (!folder.isString() || !scan::validDirectoryPath(folder.toString()))
                return reply(false, QStringLiteral("插件扫描目录无效"));
            folders << QDir::fromNativeSeparators(folder.toString());
        }
        if (!scan_)
            scan_ = std::make_shared<PluginScan>();
        PluginScan &scan = *scan_;
        // One scan at a time: the watcher follows a single future, and a second setFuture would
        // lose the result of the first. After a cancel this keeps refusing until the task has
        // really returned.
        if (scan.watcher && scan.watcher->isRunning())
            return reply(false, QStringLiteral("插件扫描尚未结束"));
        if (!scan.watcher) {
            // The watcher is made and connected once and then reused; connecting again on each
            // scan would adopt the same result several times. Runtime is both its parent and the
            // context of the connection, so the result is adopted on Runtime's thread.
            scan.watcher = new QFutureWatcher<QJsonObject>(&runtime_);
            QObject::connect(scan.watcher, &QFutureWatcherBase::finished, &runtime_,
                    [this] { adoptPluginScanResult(scan_->watcher->result()); });
        }
        const bool retry = args.value("retry").toBool(false);
        const QString worker = workerPath();
        const QString cache = storage::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/plugins");
        const QString quarantine =
            storage::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/plugin-quarantine");
        // Replaces the results of the previous scan, so a snapshot taken while the task runs shows
        // busy with an empty list.
        scan.state = QJsonObject{{"busy", true}, {"results", QJsonArray()}};
        // A new flag for each scan, so a cancel meant for an earlier one cannot stop this one. The
        // task shares ownership, which keeps the flag alive for as long as the task reads it.
        scan.cancel = std::make_shared<std::atomic<bool>>(false);
        // The lambda captures values and the shared flag but not the host, so the pool thread
        // reads no main-thread state. Its one way back is the returned object.
        scan.watcher->setFuture(QtConcurrent::run([folders, worker, cache, quarantine, retry, cancel = scan.cancel] {
            const QStringList modules = PluginScanner::discover(folders, cancel.get());
            const QJsonArray results =
                PluginScanner::scanMany(modules, worker, cache, kScanTimeoutMs, retry, cancel.get(), quarantine);
            // The flag is read after the scan. A cancel that arrives during the last module
            // therefore still marks the result cancelled, though results may already hold entries.
            return QJsonObject{{"busy", false}, {"cancelled", cancel->load()}, {"results", results}};
        }));
        return reply(true, QString());
    }
    return pluginInstanceCommand(op, args);
}

// Also creates the scan record when there is none, so a result can be adopted without a scan
// having been started through pluginCommand.
void PluginHost::adoptPluginScanResult(const QJsonObject &result)
{
    if (!scan_)
        scan_ = std::make_shared<PluginScan>();
    scan_->state = result;
    // Results of a cancelled scan are shown but not prepared, since the list may be partial. A
    // result without these two keys reads as finished and uncancelled.
    if (!result.value(QLatin1String("busy")).toBool() && !result.value(QLatin1String("cancelled")).toBool())
        prepareScanAllowedPlugins(result.value(QLatin1String("results")).toArray());
    runtime_.broadcast(true);
}

QJsonObject PluginHost::pluginSnapshot() const
{
    // The order matters: the document's effects are entered first, then addPluginInstances works
    // on the same object, so it finds the placeholders already in place.
    QJsonObject instances = documentInstances(runtime_.sessionState().model);
    addPluginInstances(*this, runtime_.coreState(), instances);
    return {{"available", QFileInfo(workerPath()).isFile()},
            {"scan", scan_ ? scan_->state : QJsonObject()},
            {"instances", instances},
            {"captureBusy", bool(capture_)},
            {"captureOperation", captureKind()}};
}

// Must name what pluginSnapshot depends on. A value added there but not here could change without
// the block being rebuilt, leaving clients with the old state.
void PluginHost::pluginSnapshotInputs(BlockInputs &inputs) const
{
    const CoreState &core = runtime_.coreState();
    // The worker and module files are looked at again once a second; a live instance record is read at every
    // look, through the block itself.
    inputs << fileLookSecond() << runtime_.sessionState().model.document() << (scan_ ? scan_->state : QJsonObject())
           << bool(capture_) << captureKind();
    // With no instance records the counter is left out, so its movement alone does not make the
    // block look changed.
    if (!instances_.empty())
        inputs << core.stateLooks;
}

// The handlers are asked in turn and the first to return true ends the search, so a reply is
// deferred by at most one of them. False means that none took it.
bool PluginHost::deferPluginReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    return runtime_.deferWorkspaceReply(reply, socket, id) || deferPluginCaptureReply(reply, socket, id)
           || deferPluginJobReply(reply, socket, id);
}

bool PluginHost::rememberPluginWorker(const std::shared_ptr<plugins::ControlWorker> &worker)
{
    return plugins::rememberWorkerReceipt(closeReceipts_, worker);
}

// Reads the same receipts that rememberPluginWorker fills. The overflow flag alone is enough to
// report pending, even when no receipt is outstanding.
bool PluginHost::pluginRetirementPending() const
{
    return retirementOverflow_ || plugins::workerReceiptsPending(closeReceipts_);
}


// Runtime's plug-in methods belong to the host.

QJsonObject Runtime::pluginCommand(const QString &op, const QJsonObject &args)
{
    return plugins_->pluginCommand(op, args);
}

QJsonObject Runtime::pluginSnapshot() const
{
    return plugins_->pluginSnapshot();
}

void Runtime::pluginSnapshotInputs(BlockInputs &inputs) const
{
    plugins_->pluginSnapshotInputs(inputs);
}

void Runtime::adoptPluginScanResult(const QJsonObject &result)
{
    plugins_->adoptPluginScanResult(result);
}

bool Runtime::deferPluginReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    return plugins_->deferPluginReply(reply, socket, id);
}

bool Runtime::rememberPluginWorker(const std::shared_ptr<plugins::ControlWorker> &worker)
{
    return plugins_->rememberPluginWorker(worker);
}

bool Runtime::pluginRetirementPending() const
{
    return plugins_->pluginRetirementPending();
}

QJsonObject Runtime::capturePlugins(const QString &op, const QJsonObject &args)
{
    return plugins_->capturePlugins(op, args);
}

void Runtime::pollPluginCapture()
{
    plugins_->pollPluginCapture();
}

void Runtime::finishPluginCapture(bool ok, const QString &message)
{
    plugins_->finishPluginCapture(ok, message);
}

bool Runtime::startPluginSceneStore(const std::shared_ptr<PluginCapture> &capture)
{
    return plugins_->startPluginSceneStore(capture);
}

bool Runtime::deferPluginCaptureReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    return plugins_->deferPluginCaptureReply(reply, socket, id);
}

std::shared_ptr<PluginCapture> Runtime::newPluginCapture(const QString &command, const QJsonObject &args,
                                                         const SessionModel &document)
{
    return plugins_->newPluginCapture(command, args, document);
}

// The prepared map, the config and the error text are the caller's own objects, passed by
// reference and filled in by the host.
bool Runtime::preparePlugins(const SessionModel &model, session::Config &config,
                             std::map<QString, PluginInstance> &prepared, QString &error)
{
    return plugins_->preparePlugins(model, config, prepared, error);
}

bool Runtime::startPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &args)
{
    return plugins_->startPluginJob(instance, kind, args);
}

bool Runtime::launchPluginJob(PluginInstance &instance, const std::shared_ptr<PluginJob> &job)
{
    return plugins_->launchPluginJob(instance, job);
}

void Runtime::finishPluginJob(const std::shared_ptr<PluginJob> &job, bool ok, const QString &message)
{
    plugins_->finishPluginJob(job, ok, message);
}

bool Runtime::deferPluginJobReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    return plugins_->deferPluginJobReply(reply, socket, id);
}

void Runtime::dispatchPluginCleanup(PluginInstance &instance)
{
    plugins_->dispatchPluginCleanup(instance);
}

void Runtime::replacePluginSession()
{
    plugins_->replacePluginSession();
}

void Runtime::stopPlugins()
{
    plugins_->stopPlugins();
}

void Runtime::pollPlugins()
{
    plugins_->pollPlugins();
}

void Runtime::holdReleasedPlugins(std::map<QString, PluginInstance> &released)
{
    plugins_->holdReleasedPlugins(released);
}

void Runtime::releaseRetiringPlugins(bool all)
{
    plugins_->releaseRetiringPlugins(all);
}

QJsonObject Runtime::beginSourceMutation(const SessionModel &model, const QJsonObject &args, const QString &kind)
{
    return plugins_->beginSourceMutation(model, args, kind);
}

QJsonObject Runtime::sourceTransferCommand(const QString &op, const QJsonObject &args)
{
    return plugins_->sourceTransferCommand(op, args);
}

QJsonObject Runtime::beginSourceTransfer(const QJsonObject &args)
{
    return plugins_->beginSourceTransfer(args);
}

bool Runtime::sourceTransferPending() const
{
    return plugins_->sourceTransferPending();
}

QJsonObject Runtime::openSourceTransfer(const SessionImpact &impact, const SessionModel &model, const QJsonObject &args,
                                        const QString &kind)
{
    return plugins_->openSourceTransfer(impact, model, args, kind);
}

// Ownership of the transfer moves through to the host; the caller's pointer is empty afterwards,
// whatever the answer says.
QJsonObject Runtime::installSourceTransfer(std::unique_ptr<SourceTransfer> transfer,
                                           const std::shared_ptr<PluginCapture> &capture)
{
    return plugins_->installSourceTransfer(std::move(transfer), capture);
}

std::unique_ptr<Runtime::SourceTransfer> Runtime::newSourceTransfer() const
{
    return plugins_->newSourceTransfer();
}

void Runtime::pollSourceTransfer()
{
    plugins_->pollSourceTransfer();
}

void Runtime::finishSourceTransfer(bool ok, const QString &message)
{
    plugins_->finishSourceTransfer(ok, message);
}

} // namespace parv::engine
