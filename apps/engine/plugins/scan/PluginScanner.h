#pragma once

// The front of plug-in scanning: which folders to search, and the scan run with the worker scan as
// its scan function. Stateless; runs on the plug-in scan task's thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace parv::engine {

class PluginScanner
{
public:
    static QStringList discover(const QStringList &folders, const std::atomic<bool> *cancel = nullptr);
    static QJsonArray scanMany(const QStringList &modules, const QString &worker, const QString &cacheFolder,
                               int timeoutMs, bool retry, const std::atomic<bool> *cancel,
                               const QString &quarantineFolder);
    static QJsonObject scan(const QString &module, const QString &worker, const QString &cacheFolder, int timeoutMs,
                            bool retry, const std::atomic<bool> *cancel, const QString &quarantineFolder);

    // The system's standard VST3 folders, in search order; a test may replace them (empty restores).
    static QStringList standardFolders();
    static void setStandardFoldersForTesting(std::function<QStringList()> folders);
};

} // namespace parv::engine
