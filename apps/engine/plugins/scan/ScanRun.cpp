/*
 * Takes modules one at a time through admission, disable record, legacy migration, fingerprints
 * and cache, and runs the scan function only when none of these settles the answer. A disable
 * record is written before that call and removed only after a validated success, so a crash, a
 * timeout or a failure leaves the module disabled. Cancelling during a scan normally puts the
 * earlier disable state back, and it ends the run; other stops end just the module. New successes
 * go to the cache, new failures to the quarantine.
 */
#include "plugins/scan/ScanRun.h"

#include "plugins/scan/Discovery.h"
#include "plugins/scan/ResultValidation.h"
#include "plugins/scan/ScanRecords.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace parv::engine::scan {

namespace {

QJsonObject fail(const char *reason, const char *error)
{
    return failed(QString::fromLatin1(reason), QString::fromUtf8(error));
}

bool usableReason(const QJsonObject &r)
{
    const QJsonValue reason = r.value("reason");
    if (!reason.isString())
        return false;
    const QString text = reason.toString();
    return text.size() <= 128 && !text.contains(QChar(0)) && !text.trimmed().isEmpty();
}

// One run's state; each module goes through `module`, which returns false when the run stops.
struct Run {
    // scanModules() fills the first seven members by position, so their order matters. The
    // references point at its arguments and hold only during that call.
    const QString cacheFolder;
    const QString quarantineFolder;
    const ScanOptions &options;
    const std::atomic<bool> *cancel;
    const ScanFunction &scan;
    ScanStats *stats;
    const int budgetMs;
    QString workerPath;
    QString workerIdentity;
    bool workerRegular = false;
    qint64 workerSize = -1;
    QDateTime workerModified;
    // Set on the first attempt, successful or not: the worker is hashed once per run, and a failed
    // digest is reported for each later module that gets this far.
    bool workerTaken = false;
    Fingerprint workerDigest;
    QJsonArray results;

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }

    void report(QJsonObject record, const QString &identity)
    {
        record.insert("path", identity);
        results.append(record);
    }

    // Restores the disable record as it was before this module's scan, then reports the cancellation.
    void restore(bool marker, const QJsonObject &prior, const QString &identity, const QString &disableFile)
    {
        // Without an earlier record the interrupted one is deleted. An earlier record that could
        // not be read is replaced by a readable quarantine failure, so the module stays disabled.
        bool ok;
        if (!marker)
            ok = removeRecord(disableFile);
        else if (prior.isEmpty())
            ok = writeResult(disableFile,
                             disabled(fail("quarantine", "原插件禁用记录不可读，请明确重新扫描"), identity));
        else
            ok = writeResult(disableFile, prior);
        QJsonObject r = fail("cancelled", "插件扫描已取消");
        if (!ok)
            r.insert("quarantineError", QString::fromUtf8("取消后禁用记录保留，请明确重新扫描"));
        report(r, identity);
    }

    bool module(const QString &path);
};

// Reports at most one record for the module. True lets the run go on, even after a failure; false
// ends it.
bool Run::module(const QString &path)
{
    if (cancelled())
        return false;
    const QDeadlineTimer deadline(budgetMs);
    const QString identity = pathIdentity(QFileInfo(path));
    const QString disableFile = quarantineFolder + u'/' + QString::fromLatin1(pathKey(identity)) + ".json";
    // A stop record ends the module; "cancelled" ends the run.
    auto stop = [&]() -> int {
        const QJsonObject s = stopped(deadline, cancel);
        if (s.isEmpty())
            return 0;
        report(s, identity);
        return s.value("reason") == QJsonValue("cancelled") ? 2 : 1;
    };
    // 0 goes on, 1 is a timeout and 2 a cancellation, so s == 1 returns true for the timeout and
    // false for the cancellation.
    if (const int s = stop())
        return s == 1;

    if (!options.macArchitecture.isEmpty()) {
        // An empty answer admits the module; otherwise its record is reported and neither the
        // disable file nor the cache is touched.
        const QJsonObject admission = macModuleAdmission(identity, options.macArchitecture);
        if (!admission.isEmpty()) {
            report(admission, identity);
            return true;
        }
    }

    // Without a retry, the file's existence alone disables the module; its content only decides
    // what is reported. The old record is kept in memory because the file is overwritten before
    // the scan.
    bool marker = QFileInfo::exists(disableFile);
    QJsonObject prior = marker ? readResult(disableFile, deadline, cancel) : QJsonObject();
    if (const int s = stop())
        return s == 1;
    if (marker && !options.retry) {
        const bool ours = prior.value("protocol") == QJsonValue(1) && prior.value("path") == QJsonValue(identity)
            && prior.value("ok") == QJsonValue(false);
        report(disabled(ours ? prior : fail("quarantine", "插件禁用记录不可读，请明确重新扫描"), identity), identity);
        return true;
    }

    const Migration migration = migrateLegacy(cacheFolder, identity, quarantineFolder, disableFile, deadline, cancel);
    if (!migration.stop.isEmpty()) {
        report(migration.stop, identity);
        return migration.stop.value("reason") != QJsonValue("cancelled");
    }
    if (!migration.legacyDisabled.isEmpty()) {
        // migrateLegacy() has just written this record, so marker and prior must follow the disk:
        // a cancelled retry then restores it instead of deleting it.
        if (!marker) {
            marker = true;
            prior = migration.legacyDisabled;
        }
        if (!options.retry) {
            report(disabled(prior, identity), identity);
            return true;
        }
    }

    if (!path.endsWith(QLatin1String(".vst3"), Qt::CaseInsensitive) || !QFileInfo::exists(path)) {
        report(fail("path", "VST3 文件或目录不存在"), identity);
        return true;
    }
    if (!workerRegular) {
        report(fail("worker", "插件工作进程不存在"), identity);
        return true;
    }
    if (!workerTaken) {
        workerTaken = true;
        if (stats)
            ++stats->workerFingerprints;
        workerDigest = fingerprint(workerIdentity, deadline, cancel, options.fingerprintLimits);
    }
    if (!workerDigest.ok()) {
        report(failed(workerDigest.reason, workerDigest.error), identity);
        return workerDigest.reason != QLatin1String("cancelled");
    }
    const QFileInfo workerNow(workerPath);
    // The digest stands for the worker seen at the start of the run; results from one replaced
    // since then would be stored under the wrong hash.
    if (pathIdentity(workerNow) != workerIdentity || workerNow.size() != workerSize
        || workerNow.lastModified() != workerModified) {
        report(fail("worker-changed", "插件工作进程在扫描中发生变化，请重新扫描"), identity);
        return true;
    }
    if (stats)
        ++stats->moduleFingerprints;
    const Fingerprint moduleDigest = fingerprint(identity, deadline, cancel, options.fingerprintLimits);
    if (!moduleDigest.ok()) {
        report(failed(moduleDigest.reason, moduleDigest.error), identity);
        return moduleDigest.reason != QLatin1String("cancelled");
    }
    auto stamp = [&](QJsonObject r) {
        r.insert("protocol", 1);
        r.insert("path", identity);
        r.insert("fingerprint", QString::fromLatin1(moduleDigest.digest));
        r.insert("workerHash", QString::fromLatin1(workerDigest.digest));
        r.insert("cached", false);
        return r;
    };

    if (!QDir().mkpath(cacheFolder)) {
        report(fail("cache", "无法创建插件扫描缓存"), identity);
        return true;
    }
    const QString cacheFile = cacheFolder + u'/' + cacheFileName(identity, moduleDigest.digest, workerDigest.digest);
    const QJsonObject cached = readResult(cacheFile, deadline, cancel);
    if (const int s = stop())
        return s == 1;
    if (!options.retry && cached.value("fingerprint") == QJsonValue(QString::fromLatin1(moduleDigest.digest))
        && cached.value("workerHash") == QJsonValue(QString::fromLatin1(workerDigest.digest))
        && cached.value("protocol") == QJsonValue(1)) {
        // A cached failure becomes a disable record first, so later runs stop at the marker check
        // without hashing the module again.
        if (cached.value("ok") == QJsonValue(false)) {
            const QJsonObject record = disabled(cached, identity);
            if (!QDir().mkpath(quarantineFolder) || !writeResult(disableFile, record)) {
                report(fail("quarantine", "无法保存插件禁用记录"), identity);
                return true;
            }
            if (const int s = stop())
                return s == 1;
            report(record, identity);
            return true;
        }
        QJsonObject valid = validateResult(cached);
        if (const int s = stop())
            return s == 1;
        if (valid.value("ok") == QJsonValue(true)) {
            valid.insert("cached", true);
            report(valid, identity);
            return true;
        }
    }

    if (cancelled()) {
        report(fail("cancelled", "插件扫描已取消"), identity);
        return false;
    }
    if (deadline.hasExpired()) {
        report(fail("timeout", "插件指纹扫描超时"), identity);
        return true;
    }
    // Durable before the worker runs: a crash from here on leaves the module disabled.
    const QJsonObject interrupted = disabled(stamp(fail("interrupted", "上次插件扫描未完成，请明确重新扫描")), identity);
    if (!QDir().mkpath(quarantineFolder) || !writeResult(disableFile, interrupted)) {
        report(fail("quarantine", "无法保存插件禁用记录，未运行插件"), identity);
        return true;
    }

    QJsonObject rec;
    bool toOutcome = false;
    QJsonObject r;
    // Writing the record takes time, so cancel and deadline are tested again before the worker
    // starts. toOutcome skips the handling of a scan result, as there is none.
    if (cancelled()) {
        r = fail("cancelled", "插件扫描已取消");
    } else if (deadline.hasExpired()) {
        rec = stamp(fail("timeout", "插件扫描超时，未运行插件"));
        toOutcome = true;
    } else {
        // The worker gets what is left of the module's budget: with 10000 ms and 2500 spent on
        // hashing and cache work, about 7500.
        r = scan(identity, workerIdentity, int(std::max<qint64>(0, deadline.remainingTime())), cancel);
    }

    if (!toOutcome) {
        // Tested before cancellation, because this outcome must keep the module disabled, and
        // restore() could delete its record.
        if (r.value("reason") == QJsonValue("cleanup")) {
            QJsonObject d = disabled(stamp(r), identity);
            if (!writeResult(disableFile, d))
                d.insert("quarantineError", QString::fromUtf8("扫描退出未确认，保留禁用记录"));
            report(d, identity);
            return !cancelled();
        }
        if (r.value("reason") == QJsonValue("cancelled") || cancelled()) {
            restore(marker, prior, identity, disableFile);
            return false;
        }
        const QJsonObject late = fail("timeout", "插件扫描超时，结果未采用");
        if (deadline.hasExpired())
            r = late;
        // A result that claims success or names a protocol gets the full validation; a plain
        // failure needs only a usable reason.
        if (r.value("ok") == QJsonValue(true) || r.contains("protocol"))
            r = validateResult(r);
        else if (!usableReason(r))
            r = fail("protocol", "插件扫描结果无效");
        if (cancelled()) {
            restore(marker, prior, identity, disableFile);
            return false;
        }
        if (deadline.hasExpired())
            r = late;
        rec = stamp(r);

        if (rec.value("ok") == QJsonValue(true)) {
            // A failure left in the cache would disable the module again at the next run's
            // migration, so a retry does not succeed until they are gone.
            if (options.retry && !clearLegacyFailures(cacheFolder, identity, deadline, cancel))
                rec = disabled(stamp(fail("quarantine", "旧插件禁用记录清理未完成，请明确重新扫描")), identity);
            if (cancelled()) {
                restore(marker, prior, identity, disableFile);
                return false;
            }
            if (deadline.hasExpired())
                rec = stamp(late);
            if (rec.value("ok") == QJsonValue(true)) {
                // The cache is written first and the disable file removed last: a crash in between
                // leaves the module disabled, as the marker is tested before the cache. A failed
                // cache write is only noted, and the scan still counts as a success.
                if (!writeResult(cacheFile, rec))
                    rec.insert("cacheError", QString::fromUtf8("扫描结果缓存保存失败"));
                if (cancelled()) {
                    restore(marker, prior, identity, disableFile);
                    return false;
                }
                if (deadline.hasExpired())
                    rec = stamp(late);
                else if (!removeRecord(disableFile))
                    rec = disabled(stamp(fail("quarantine", "无法清除插件禁用记录，请明确重新扫描")), identity);
            }
        }
    }

    if (rec.value("ok") != QJsonValue(true)) {
        // Replaces the interrupted record with the actual cause. If the write fails, the record
        // already on disk keeps the module disabled.
        rec = disabled(rec, identity);
        if (!writeResult(disableFile, rec))
            rec.insert("quarantineError", QString::fromUtf8("扫描失败详情保存失败，保留禁用记录"));
    }
    report(rec, identity);
    // Uses what is left of this module's deadline, so a timed-out module prunes nothing; the pass
    // at the start of the next run makes up for it.
    pruneMetadata(cacheFolder, quarantineFolder, options.cacheEntries, deadline, cancel);
    return true;
}

} // namespace

QJsonArray scanModules(const QStringList &modules, const QString &worker, const QString &cacheFolder,
                       const QString &quarantineFolder, const ScanOptions &options, const std::atomic<bool> *cancel,
                       const ScanFunction &scan, ScanStats *stats)
{
    if (modules.isEmpty() || (cancel && cancel->load(std::memory_order_relaxed)))
        return {};
    // The default is a sibling of the cache, such as /x/cache-quarantine for /x/cache, so the
    // cache passes do not list disable files.
    const QString quarantine =
        quarantineFolder.isEmpty() ? QFileInfo(cacheFolder).absoluteFilePath() + QStringLiteral("-quarantine") : quarantineFolder;
    // The clamped budget applies to each module: 0 becomes 50 ms and 120000 becomes 60000.
    Run run{cacheFolder, quarantine, options, cancel, scan, stats, std::clamp(options.timeoutMs, 50, 60000)};
    run.workerPath = worker;
    const QFileInfo workerInfo(worker);
    run.workerIdentity = pathIdentity(workerInfo);
    run.workerRegular = workerInfo.isFile();
    run.workerSize = workerInfo.size();
    run.workerModified = workerInfo.lastModified();
    // Pruning otherwise follows only a scanned module, while the migration pass refuses every module
    // once the cache is over its limits: start each run inside them.
    pruneMetadata(cacheFolder, quarantine, options.cacheEntries, QDeadlineTimer(run.budgetMs), cancel);
    // Stopping early keeps the records gathered so far; modules not reached have no record.
    for (const QString &module : modules) {
        if (!run.module(module))
            break;
    }
    return run.results;
}

} // namespace parv::engine::scan
