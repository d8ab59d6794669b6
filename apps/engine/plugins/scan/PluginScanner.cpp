/*
 * Builds the list of folders to search for VST3 modules and hands module lists to the scan run
 * with the worker scan plugged in. Roots go out in a set order: the standard folders, a folder
 * beside the program when it runs from a MacOS directory, then the caller's extras. A single scan
 * goes through the batch path, so both share the same cache, quarantine and cancel handling.
 */
#include "plugins/scan/PluginScanner.h"

#include "plugins/scan/Discovery.h"
#include "plugins/scan/ScanRun.h"
#include "plugins/scan/WorkerScan.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace parv::engine {

namespace {

constexpr int kMaxExtraFolders = 16;

std::function<QStringList()> &standardOverride()
{
    // Built on first use; an empty function tests as false, so the built-in list applies.
    static std::function<QStringList()> folders;
    return folders;
}

} // namespace

QStringList PluginScanner::standardFolders()
{
    if (standardOverride())
        return standardOverride()();
    // This system's places for VST3 modules: the user's own, then the system's.
    return {QDir::homePath() + QStringLiteral("/.vst3"), QStringLiteral("/usr/lib/vst3"),
            QStringLiteral("/usr/local/lib/vst3")};
}

void PluginScanner::setStandardFoldersForTesting(std::function<QStringList()> folders)
{
    standardOverride() = std::move(folders);
}

QStringList PluginScanner::discover(const QStringList &folders, const std::atomic<bool> *cancel)
{
    QStringList roots = standardFolders();
    if (QCoreApplication::instance()) {
        const QDir program(QCoreApplication::applicationDirPath());
        QDir parent = program;
        // A program in App/Contents/MacOS adds App/Contents/VST3 to the roots.
        if (program.dirName() == QLatin1String("MacOS") && parent.cdUp())
            roots << parent.absoluteFilePath(QStringLiteral("VST3"));
    }
    // Extras beyond the sixteenth are dropped without an error; a shorter list passes whole.
    roots << folders.mid(0, kMaxExtraFolders);
    return scan::discoverModules(roots, cancel);
}

QJsonArray PluginScanner::scanMany(const QStringList &modules, const QString &worker, const QString &cacheFolder,
                                   int timeoutMs, bool retry, const std::atomic<bool> *cancel,
                                   const QString &quarantineFolder)
{
    scan::ScanOptions options;
    options.timeoutMs = timeoutMs;
    options.retry = retry;
    return scan::scanModules(modules, worker, cacheFolder, quarantineFolder, options, cancel, scan::runScan);
}

QJsonObject PluginScanner::scan(const QString &module, const QString &worker, const QString &cacheFolder,
                                int timeoutMs, bool retry, const std::atomic<bool> *cancel,
                                const QString &quarantineFolder)
{
    const QJsonArray results = scanMany({module}, worker, cacheFolder, timeoutMs, retry, cancel, quarantineFolder);
    // A run cancelled before its module starts returns no records, so the caller gets a
    // "cancelled" failure instead of an empty object.
    if (results.isEmpty())
        return scan::failed(QStringLiteral("cancelled"), QStringLiteral("插件扫描已取消"));
    return results.first().toObject();
}

} // namespace parv::engine
