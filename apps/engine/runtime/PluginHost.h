#pragma once

// The runtime's plug-in host: the hosted instances and their jobs, the plug-in state capture with its
// background scene store, the two-phase session change, the recovery trackers and the scan. It owns that
// state alone; the rest of the runtime asks it through the queries and commands below. Main thread only.

#include "plugins/PluginRecoveryTrackers.h"
#include "plugins/WorkerReceipts.h"
#include "runtime/PluginInstance.h"
#include "runtime/Runtime.h"

#include <QJsonObject>
#include <QString>

#include <map>
#include <memory>
#include <utility>
#include <vector>

class QTimer;

namespace parv::engine {

struct PluginSceneStore; // runtime/PluginCapture.h

class PluginHost
{
public:
    using PluginInstance = Runtime::PluginInstance;
    using Instances = std::map<QString, PluginInstance>;
    using SourceTransfer = Runtime::SourceTransfer;

    explicit PluginHost(Runtime &runtime);
    ~PluginHost();
    PluginHost(const PluginHost &) = delete;
    PluginHost &operator=(const PluginHost &) = delete;

    // What the rest of the runtime reads: the instance table, the plug-in session generation, the pending
    // capture's command (empty when none), whether a capture whose states are applied waits for its store,
    // whether a background scene store still runs, and whether a capture, a transfer or a store is under way.
    const Instances &instances() const { return instances_; }
    quint64 sessionGeneration() const { return sessionGeneration_; }
    QString captureKind() const;
    bool sceneCommitPending() const;
    bool sceneStorePending() const;
    bool captureWorkPending() const;
    // The capture's re-entry into the dispatcher: the capture is done (the command runs itself), and the
    // scene it captured is stored already.
    bool captureHandedOver() const { return captureDone_; }
    bool sceneStoredByCapture() const { return sceneAlreadyStored_; }
    // A plug-in job an audio (re)start waits for: with strict every job and a running scan too, else any job
    // but a "prepare" without an "enableIntent".
    bool workPending(bool strict) const;
    // The jobs a workspace import marked as its own, in id order (a copy: completing one changes the table).
    std::vector<std::shared_ptr<PluginJob>> workspaceImportJobs() const;
    // A configuration installs its instance table; the previous one comes back in `other`.
    void swapInstances(Instances &other) { std::swap(instances_, other); }

    // The operations, the "plugins" block and the scan (runtime/RuntimePlugins.cpp, runtime/PluginOperations.cpp,
    // runtime/PluginDuplicate.cpp).
    QJsonObject pluginCommand(const QString &op, const QJsonObject &args);
    QJsonObject pluginSnapshot() const;
    void pluginSnapshotInputs(BlockInputs &inputs) const;
    void adoptPluginScanResult(const QJsonObject &result);
    bool deferPluginReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);
    bool rememberPluginWorker(const std::shared_ptr<plugins::ControlWorker> &worker);
    bool pluginRetirementPending() const;
    QJsonObject beginPluginDuplicate(const QJsonObject &edit, bool enabled);

    // The capture and its scene store (runtime/PluginCapture.cpp, runtime/PluginSceneStore.cpp).
    QJsonObject capturePlugins(const QString &op, const QJsonObject &args);
    void pollPluginCapture();
    void finishPluginCapture(bool ok, const QString &message);
    bool startPluginSceneStore(const std::shared_ptr<PluginCapture> &capture);
    bool deferPluginCaptureReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);
    std::shared_ptr<PluginCapture> newPluginCapture(const QString &command, const QJsonObject &args,
                                                    const SessionModel &document);

    // Instances and jobs (runtime/PluginPreparation.cpp, runtime/PluginJobLifecycle.cpp, runtime/PluginPoll.cpp,
    // runtime/PluginRetirement.cpp).
    bool preparePlugins(const SessionModel &model, session::Config &config, Instances &prepared, QString &error);
    bool startPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &args);
    bool launchPluginJob(PluginInstance &instance, const std::shared_ptr<PluginJob> &job);
    void finishPluginJob(const std::shared_ptr<PluginJob> &job, bool ok, const QString &message);
    bool deferPluginJobReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);
    void dispatchPluginCleanup(PluginInstance &instance);
    void replacePluginSession();
    void stopPlugins();
    void pollPlugins();
    void holdReleasedPlugins(Instances &released);
    void releaseRetiringPlugins(bool all);

    // The two-phase session change (runtime/SourceMutation.cpp, runtime/SourceTransfer*.cpp).
    QJsonObject beginSourceMutation(const SessionModel &model, const QJsonObject &args, const QString &kind);
    QJsonObject sourceTransferCommand(const QString &op, const QJsonObject &args);
    QJsonObject beginSourceTransfer(const QJsonObject &args);
    bool sourceTransferPending() const;
    QJsonObject openSourceTransfer(const SessionImpact &impact, const SessionModel &model, const QJsonObject &args,
                                   const QString &kind);
    QJsonObject installSourceTransfer(std::unique_ptr<SourceTransfer> transfer,
                                      const std::shared_ptr<PluginCapture> &capture);
    std::unique_ptr<SourceTransfer> newSourceTransfer() const;
    void pollSourceTransfer();
    void finishSourceTransfer(bool ok, const QString &message);

    // Tests plant and read the tables through this seam alone (runtime/tests/PluginHostAccess.h).
    struct TestAccess;
    friend struct TestAccess;

private:
    struct PluginScan; // runtime/PluginScanControl.h; created by the first scan

    void addPluginJobExtras(const PluginJob &job, QJsonObject &ack) const;
    void cancelPluginJobs(const QString &message);
    QJsonObject pluginInstanceCommand(const QString &op, const QJsonObject &args);
    QJsonObject pluginRecoverCommand(const QString &id, const QJsonObject &args);
    void prepareScanAllowedPlugins(const QJsonArray &results);
    QJsonObject pluginScanState() const;
    void collectPluginJob(const std::shared_ptr<PluginJob> &job);
    void enablePrepared(const PluginJob &job, QLocalSocket *connection);
    bool commitPluginJob(const QString &key, PluginJob &job, const QJsonObject &values, QString &message);
    bool commitPluginStateSave(const QString &key, PluginJob &job, QString &message);
    void collectStoredDuplicate(const std::shared_ptr<PluginJob> &job);
    bool commitStateDuplicate(const QString &key, PluginJob &job, QString &message);
    bool automaticRecoveryAllowed() const;
    void pollAutomaticPluginRecovery();
    bool automaticCandidateStale(const QString &key, const PluginJob &job) const;
    static bool automaticCandidateHealthy(const PluginJob &job);
    void settleAutomaticRecovery(PluginInstance &instance, const PluginJob &job, bool ok, bool cancelled);
    void markRecoveredPlayback(const QString &effectId, const QJsonObject &targets);
    QJsonObject enableByRecovery(PluginInstance &instance, const QJsonObject &args);
    bool inPlaceToggle(const SessionModel &model, const QJsonObject &plain, const QString &id);
    bool audioIdle() const;
    bool sourceTransferStep(SourceTransfer &transfer, const std::shared_ptr<PluginCapture> &capture);
    bool takeTransferJob(SourceTransfer &transfer, const std::shared_ptr<PluginCapture> &capture, const QString &key,
                         const std::shared_ptr<PluginJob> &job);
    bool commitSourceTransfer(SourceTransfer &transfer, const std::shared_ptr<PluginCapture> &capture,
                              QString &message);

    Runtime &runtime_;

    // The pending plug-in state capture (at most one) and the most recently started background scene store.
    // A two-phase session change adds its transfer beside its capture, and the 5 ms timer that takes its
    // finished jobs at once.
    std::shared_ptr<PluginCapture> capture_;
    std::unique_ptr<SourceTransfer> transfer_;
    QTimer *transferTimer_ = nullptr; // child of the runtime
    std::shared_ptr<PluginSceneStore> sceneStore_;
    // Re-entry flags set by the capture around its call back into the dispatcher.
    bool captureDone_ = false;
    bool sceneAlreadyStored_ = false;

    Instances instances_;
    // Records of instances a commit replaced or removed, kept (their end cancels the instance) until the new
    // graph has crossfaded away from them: each with the monotonic time, in ms, after which it is released.
    std::vector<std::pair<qint64, PluginInstance>> retiring_;
    // Plug-in control threads: the receipt of every worker created, until it is idle; a retiring worker that
    // found no free slot sets the overflow flag. The session generation is advanced whenever all instances are
    // replaced or stopped; jobs and open editors carry it.
    plugins::CloseReceiptSlots closeReceipts_;
    std::map<quint64, std::shared_ptr<PluginJob>> jobs_; // by id, from admission to completion
    // While "pluginRecover" rebuilds the session: the instance it recovers and {key: serial} of its targets.
    QString recoveryId_;
    QJsonObject recoveryTargets_;
    PluginRecoveryProgress recoveryProgress_; // whether audio runs quietly enough for a hard recovery
    bool retirementOverflow_ = false;
    quint64 sessionGeneration_ = 0;
    std::shared_ptr<PluginScan> scan_;
};

} // namespace parv::engine
