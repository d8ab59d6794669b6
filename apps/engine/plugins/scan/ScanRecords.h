#pragma once

// The scan cache and quarantine records: names, the bounded reader (also of the worker's result
// file), the durable writer, disable records and the cache maintenance passes. Plug-in scan task
// thread; one scan at a time, so no locks.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QString>

#include <atomic>

namespace parv::engine::scan {

inline constexpr qint64 MaxRecordBytes = 16777216;
inline constexpr int MaxPassFiles = 4096;
inline constexpr qint64 MaxPassBytes = 67108864;

// Canonical path when it exists, else the absolute path; cleaned.
QString pathIdentity(const QFileInfo &path);
// SHA-256 of the UTF-8 bytes, 64 lower-case hex digits.
QByteArray pathKey(const QString &path);
// "<key>.json" of a module version in the cache folder.
QString cacheFileName(const QString &identityPath, const QByteArray &fingerprint, const QByteArray &workerHash);

// One JSON object of at most 16 MiB, read through one descriptor that follows no link, never
// blocks and must be a regular file; empty for every failure.
QJsonObject readResult(const QString &path, const QDeadlineTimer &deadline, const std::atomic<bool> *cancel);
QJsonObject readMetadataResult(const QString &path, const QDeadlineTimer &deadline, const std::atomic<bool> *cancel);
// Compact JSON replacing the file whole: synced before the commit, its folder after it.
bool writeResult(const QString &path, const QJsonObject &object);
// Removes a record and syncs its folder; false when either fails.
bool removeRecord(const QString &path);

QJsonObject disabled(QJsonObject result, const QString &identityPath);
// The "cancelled" or "timeout" failure record, else empty.
QJsonObject stopped(const QDeadlineTimer &deadline, const std::atomic<bool> *cancel);

struct Migration {
    QJsonObject stop;           // empty unless the pass had to stop the module
    QJsonObject legacyDisabled; // the module's legacy failure as a disable record, or empty
};
Migration migrateLegacy(const QString &cacheFolder, const QString &identityPath, const QString &quarantineFolder,
                        const QString &disableFile, const QDeadlineTimer &deadline, const std::atomic<bool> *cancel);
bool clearLegacyFailures(const QString &cacheFolder, const QString &identityPath, const QDeadlineTimer &deadline,
                         const std::atomic<bool> *cancel);
// Keeps the newest `keep` records (and no more than 64 MiB of them); older legacy failures move to
// the quarantine first.
void pruneMetadata(const QString &cacheFolder, const QString &quarantineFolder, int keep,
                   const QDeadlineTimer &deadline, const std::atomic<bool> *cancel);

} // namespace parv::engine::scan
