/*
 * Names, reads, writes and maintains the JSON records of scan outcomes: files per module version
 * in the cache folder and one disable file per module path in the quarantine folder. A path is
 * first reduced to its identity and then hashed, which gives stable file names. Migration,
 * clearing and pruning walk the cache under the same file and byte limits and poll the cancel flag
 * and deadline between files. A failure must have its disable file before pruning removes the
 * cached copy.
 */
#include "plugins/scan/ScanRecords.h"

#include "plugins/scan/Discovery.h"
#include "plugins/DurableFile.h"
#include "recorder/RecordingIo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace parv::engine::scan {

namespace {

bool halted(const QDeadlineTimer &deadline, const std::atomic<bool> *cancel)
{
    return (cancel && cancel->load(std::memory_order_relaxed)) || deadline.hasExpired();
}

QFileInfoList recordFiles(const QString &cacheFolder)
{
    return QDir(cacheFolder).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden, QDir::NoSort);
}

bool moduleSuffix(const QString &path)
{
    return path.endsWith(QLatin1String(".vst3"), Qt::CaseInsensitive);
}

// A legacy failure naming a module path that the maintenance passes may move: absolute, "vst3".
bool movableFailure(const QJsonObject &record, QString &path)
{
    if (record.value("ok") != QJsonValue(false) || !record.value("path").isString())
        return false;
    path = record.value("path").toString();
    return QDir::isAbsolutePath(path) && moduleSuffix(path);
}

} // namespace

// A link and its target get the same identity, so one module has one disable record. A missing
// /a/../b/X.vst3 becomes /b/X.vst3.
QString pathIdentity(const QFileInfo &path)
{
    const QString canonical = path.exists() ? path.canonicalFilePath() : QString();
    return QDir::cleanPath(canonical.isEmpty() ? path.absoluteFilePath() : canonical);
}

QByteArray pathKey(const QString &path)
{
    return QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// Both digests are fixed-length hex, so joining them to the path without separators stays
// unambiguous. A changed module or worker gives a new name, so its old record is no longer looked
// up.
QString cacheFileName(const QString &identityPath, const QByteArray &fingerprint, const QByteArray &workerHash)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(identityPath.toUtf8());
    hash.addData(fingerprint);
    hash.addData(workerHash);
    return QString::fromLatin1(hash.result().toHex()) + QStringLiteral(".json");
}

// Empty can also mean stopped midway, so callers that must tell a stop from a bad file test the
// deadline and flag again afterwards.
QJsonObject readResult(const QString &path, const QDeadlineTimer &deadline, const std::atomic<bool> *cancel)
{
    if (halted(deadline, cancel))
        return {};
    // Plug-in code writes the result file: a FIFO or a link put in its place must not hang or redirect us.
    QByteArray bytes;
    if (!plugins::readBounded(path, MaxRecordBytes, bytes, [&] { return halted(deadline, cancel); })
        || bytes.size() > MaxRecordBytes || deadline.hasExpired())
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (halted(deadline, cancel) || error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

QJsonObject readMetadataResult(const QString &path, const QDeadlineTimer &deadline, const std::atomic<bool> *cancel)
{
    return readResult(path, deadline, cancel);
}

bool writeResult(const QString &path, const QJsonObject &object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // An oversized record is refused before the file is touched, since readResult() would not
    // accept it back.
    return text.size() <= MaxRecordBytes && plugins::replaceDurably(path, text);
}

bool removeRecord(const QString &path)
{
    return plugins::removeDurably(path);
}

// Keeps the reason, error and digests of the given result, so the record still tells why the
// module was disabled.
QJsonObject disabled(QJsonObject result, const QString &identityPath)
{
    result.insert("ok", false);
    result.insert("protocol", 1);
    result.insert("path", identityPath);
    result.insert("disabled", true);
    result.insert("quarantined", true);
    result.insert("cached", false);
    result.remove("classes");
    return result;
}

QJsonObject stopped(const QDeadlineTimer &deadline, const std::atomic<bool> *cancel)
{
    // Cancel is tested first: when both apply the answer is "cancelled", which ends the whole run,
    // while a timeout ends one module.
    if (cancel && cancel->load(std::memory_order_relaxed))
        return failed(QStringLiteral("cancelled"), QStringLiteral("插件扫描已取消"));
    if (deadline.hasExpired())
        return failed(QStringLiteral("timeout"), QStringLiteral("插件扫描超时"));
    return {};
}

// Looks through the cache for failures recorded against this module and turns the first match into
// a disable record. The walk goes on after a match, so a cache over the limits stops the module
// whether or not a match came first.
Migration migrateLegacy(const QString &cacheFolder, const QString &identityPath, const QString &quarantineFolder,
                        const QString &disableFile, const QDeadlineTimer &deadline, const std::atomic<bool> *cancel)
{
    Migration out;
    const QByteArray key = pathKey(identityPath);
    qint64 read = 0;
    int count = 0;
    const QFileInfoList files = recordFiles(cacheFolder);
    for (const QFileInfo &file : files) {
        out.stop = stopped(deadline, cancel);
        if (!out.stop.isEmpty())
            return out;
        if (++count > MaxPassFiles) {
            out.stop = failed(QStringLiteral("cache-migration-limit"),
                              QStringLiteral("旧插件扫描缓存过多，禁用记录迁移未完成，未运行插件"));
            return out;
        }
        // Subtracting keeps the sum from overflowing: after 60 MiB read, a 5 MiB file exceeds the
        // remaining 4 MiB and stops the pass.
        if (file.size() < 0 || file.size() > MaxPassBytes - read) {
            out.stop = failed(QStringLiteral("cache-migration-limit"),
                              QStringLiteral("旧插件扫描缓存过大，禁用记录迁移未完成，未运行插件"));
            return out;
        }
        const QJsonObject record = readResult(file.absoluteFilePath(), deadline, cancel);
        out.stop = stopped(deadline, cancel);
        if (!out.stop.isEmpty())
            return out;
        read += file.size();
        QString path;
        if (!out.legacyDisabled.isEmpty() || !movableFailure(record, path) || pathKey(pathIdentity(QFileInfo(path))) != key)
            continue;
        out.legacyDisabled = disabled(record, identityPath);
        // An existing disable file wins and is left as it is; the caller still learns of the
        // legacy failure.
        if (QFileInfo::exists(disableFile))
            continue;
        if (!QDir().mkpath(quarantineFolder) || !writeResult(disableFile, out.legacyDisabled)) {
            out.stop = failed(QStringLiteral("quarantine"), QStringLiteral("无法迁移插件禁用记录，未运行插件"));
            return out;
        }
    }
    out.stop = stopped(deadline, cancel);
    return out;
}

// Deletes the cached failures of this module after a successful retry; if one were left, the next
// migrateLegacy() would disable the module again. False means the pass was incomplete, though some
// records may already be gone.
bool clearLegacyFailures(const QString &cacheFolder, const QString &identityPath, const QDeadlineTimer &deadline,
                         const std::atomic<bool> *cancel)
{
    const QByteArray key = pathKey(identityPath);
    qint64 read = 0;
    int count = 0;
    for (const QFileInfo &file : recordFiles(cacheFolder)) {
        if (halted(deadline, cancel) || ++count > MaxPassFiles || file.size() < 0 || file.size() > MaxPassBytes - read)
            return false;
        const QJsonObject record = readResult(file.absoluteFilePath(), deadline, cancel);
        if (halted(deadline, cancel))
            return false;
        if (record.value("ok") == QJsonValue(false) && record.value("path").isString()
            && pathKey(pathIdentity(QFileInfo(record.value("path").toString()))) == key
            && !removeRecord(file.absoluteFilePath()))
            return false;
        read += file.size();
    }
    return !halted(deadline, cancel);
}

void pruneMetadata(const QString &cacheFolder, const QString &quarantineFolder, int keep,
                   const QDeadlineTimer &deadline, const std::atomic<bool> *cancel)
{
    QFileInfoList files;
    for (const QFileInfo &file : recordFiles(cacheFolder)) {
        if (halted(deadline, cancel) || files.size() >= MaxPassFiles)
            break;
        files << file;
    }
    if (halted(deadline, cancel))
        return;
    std::sort(files.begin(), files.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    // The newest records stay, but never more than the migration pass can read: beyond that every
    // later module would be refused for ever.
    qsizetype kept = 0;
    qint64 keptBytes = 0;
    // Stops at the first record that does not fit, even if a smaller one follows: with keep 3 and
    // sizes of 40, 20 and 10 MiB, newest first, 4 MiB is left after two, so two stay. A negative
    // keep counts as 0.
    while (kept < std::max(keep, 0) && kept < files.size() && files.at(kept).size() <= MaxPassBytes - keptBytes)
        keptBytes += files.at(kept++).size();
    qint64 read = 0;
    bool removed = false;
    for (qsizetype i = kept; i < files.size(); ++i) {
        const QFileInfo &file = files.at(i);
        if (halted(deadline, cancel) || file.size() < 0 || file.size() > MaxPassBytes - read)
            break;
        const QJsonObject record = readResult(file.absoluteFilePath(), deadline, cancel);
        if (halted(deadline, cancel))
            break;
        // Successes and unreadable files go straight to removal; only a failure carries a disabled
        // state that must be saved first.
        if (record.value("ok") == QJsonValue(false)) {
            QString path;
            if (!movableFailure(record, path))
                continue;
            const QString identity = pathIdentity(QFileInfo(path));
            const QString disableFile = quarantineFolder + u'/' + QString::fromLatin1(pathKey(identity)) + ".json";
            // The record stays in the cache unless its disable file already exists or is written
            // now. This pass does not create the quarantine folder.
            if (!QFileInfo::exists(disableFile)
                && (!QFileInfo(quarantineFolder).isDir() || !writeResult(disableFile, disabled(record, identity))))
                continue;
        }
        if (halted(deadline, cancel))
            break;
        // The call stands left of ||, so an earlier success cannot skip it. The folder is synced
        // once after the loop, not per file.
        removed = RecordingIo::unlinkAt(AT_FDCWD, QFile::encodeName(file.absoluteFilePath()).constData()) || removed;
        read += file.size();
    }
    if (removed)
        RecordingIo::syncFolder(cacheFolder);
}

} // namespace parv::engine::scan
