#pragma once

// The crash-safety journal of plug-in runs: a run is opened before its worker starts and settled
// when the instance retires. A run that never settled keeps its plug-in disabled until the user
// asks for recovery. Plug-in control threads (begin, finish, evidence); acceptRecovery on the main
// thread. Never waits for a lock.

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

class QLockFile;

namespace parv::engine {

class PluginRunSafety
{
public:
    struct Identity {
        QString instance;
        QString module;
        QString classId;
        QString worker;
        QString quarantine; // may be empty: no quarantine check
    };
    enum class Recovery { None = 0, Ordinary = 1, Automatic = 2, Startup = 3 };
    enum class Completion { Clean = 0, Aborted = 1, Faulted = 2 };

    static std::shared_ptr<PluginRunSafety> begin(const QString &root, const Identity &identity, bool retry,
                                                  const std::atomic<bool> *cancel, QString &error,
                                                  Recovery recovery = Recovery::Ordinary,
                                                  const QString &startupToken = {}, bool *deferred = nullptr);
    bool finish(Completion completion, QString &error);
    bool acceptRecovery(QString &error);
    void setRetirementEvidence(const QJsonObject &evidence);

    ~PluginRunSafety();

    std::shared_ptr<std::atomic<bool>> faulted = std::make_shared<std::atomic<bool>>(false);
    // The shared fault flag, set by the watcher of the run.
    bool faultFlagged() const { return faulted && faulted->load(std::memory_order_acquire); }
    const QString &recordPath() const { return recordPath_; }
    const QString &token() const { return token_; }

private:
    PluginRunSafety() = default;
    static std::vector<std::shared_ptr<PluginRunSafety>> liveIn(const QString &folder);

    QString folder_;
    QString recordPath_;
    QString token_;
    QString successorPath_;
    QString successorToken_;
    QJsonObject record_;
    std::unique_ptr<QLockFile> runLock_;
    std::map<QString, QByteArray> absorbedRecords_;
    std::atomic<bool> recoveryAccepted_{false};
    bool finished_ = false;
};

} // namespace parv::engine
