/*
 * Guards plug-in runs with JSON records on disk, kept in one folder per combination of plug-in
 * identity and exact binaries. Starting a run judges the records earlier runs left there, absorbs
 * those its recovery mode accepts, saves its own active record and then removes the absorbed ones.
 * Finishing deletes that record or rewrites it as failed, so a run that dies midway leaves an
 * active record for the next start to find. Within the process a folder mutex covers each start
 * and finish, and lock files do the same between processes. Faults and accepted recoveries arrive
 * through atomic flags, which finishing reads to choose between deleting and failing.
 */
#include "plugins/PluginRunSafety.h"

#include "plugins/RunRecordFiles.h"
#include "plugins/scan/Fingerprint.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QSysInfo>
#include <QUuid>

#include <mutex>

namespace parv::engine {

using namespace journal;

namespace {

// The records of one folder (one instance's identity and binaries) are read and written by one journal at a
// time; journals of other instances go on beside it, so independent plug-ins prepare in parallel. A folder's
// lock is taken before the registry's, never the other way round.
std::mutex registryMutex; // guards `live` and `folderLocks` only
// Keyed by record path. The pointers are weak, so the registry never keeps a retired journal
// alive.
std::map<QString, std::weak_ptr<PluginRunSafety>> live;
// Held by pointer and never erased, so a mutex reference stays valid after the registry lock is
// released.
std::map<QString, std::unique_ptr<std::mutex>> folderLocks; // one per folder ever used: a handful

// Holds the registry lock just for the lookup; the caller locks the returned mutex afterwards,
// which keeps the folder-before-registry order.
std::mutex &folderMutex(const QString &folder)
{
    std::lock_guard registry(registryMutex);
    std::unique_ptr<std::mutex> &lock = folderLocks[folder];
    if (!lock)
        lock = std::make_unique<std::mutex>();
    return *lock;
}

// One time budget for both fingerprints and the record scan together.
constexpr int kDeadlineMs = 15000;
// Records examined without an explicit retry; a retry may go up to kRetryLimit, so a user can
// still clear a larger pile.
constexpr int kLimit = 128;
constexpr int kRetryLimit = 4096;

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// True for an empty string too, so the caller checks the length separately.
bool upperHex(const QString &id)
{
    for (QChar c : id) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

// Id128 gives 32 hexadecimal digits without braces or hyphens. The token becomes the record's file
// name up to the first dot, so it must not contain one.
QString newToken()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Malformed bytes and documents that are not objects both give an empty object, so callers test
// the content instead of a parse error.
QJsonObject parse(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// Null when the path was never registered and also when its journal is already destroyed. In both
// cases begin falls back to the record's lock file to see whether the run is alive.
std::shared_ptr<PluginRunSafety> owner(const QString &path)
{
    std::lock_guard registry(registryMutex);
    const auto it = live.find(path);
    return it == live.end() ? nullptr : it->second.lock();
}

void pruneRegistry()
{
    std::lock_guard registry(registryMutex);
    for (auto it = live.begin(); it != live.end();)
        it = it->second.expired() ? live.erase(it) : std::next(it);
}

void forget(const QString &path)
{
    std::lock_guard registry(registryMutex);
    live.erase(path);
}

} // namespace

// The live journals of a folder, whose fields its lock guards.
std::vector<std::shared_ptr<PluginRunSafety>> PluginRunSafety::liveIn(const QString &folder)
{
    // Returns strong pointers, so the journals outlive the registry lock taken here. The caller
    // must hold the folder's mutex, and must not hold registryMutex, which is not recursive.
    std::vector<std::shared_ptr<PluginRunSafety>> journals;
    std::lock_guard registry(registryMutex);
    for (const auto &[path, weak] : live)
        if (const auto journal = weak.lock(); journal && journal->folder_ == folder)
            journals.push_back(journal);
    return journals;
}

namespace {


// A lock file taken without waiting; null when busy.
std::unique_ptr<QLockFile> tryLock(const QString &path, bool staleDetection)
{
    auto lock = std::make_unique<QLockFile>(path);
    // Zero switches off the age test. A run's lock is held as long as the plug-in runs, and with
    // the default age limit a long run could be taken for a stale one.
    if (!staleDetection)
        lock->setStaleLockTime(0);
    return lock->tryLock(0) ? std::move(lock) : nullptr;
}

} // namespace

PluginRunSafety::~PluginRunSafety()
{
    // Releases the lock but leaves the record alone. If finish never settled the run, the record
    // stays active with a free lock, which the next begin reads as an abnormal end.
    runLock_.reset();
}

// Returns the opened journal, or null with a message in error. The order is fixed: check the
// identity, fingerprint the binaries, lock the folder, judge each record, save the new record,
// remove the absorbed ones, register. A refusal before the save leaves the old records in place,
// apart from a live faulted run's record, which may have been marked failed.
std::shared_ptr<PluginRunSafety> PluginRunSafety::begin(const QString &root, const Identity &id, bool retry,
                                                        const std::atomic<bool> *cancel, QString &error,
                                                        Recovery recovery, const QString &startupToken, bool *deferred)
{
    if (deferred)
        *deferred = false;
    error.clear();
    auto refuse = [&](const char *message) {
        error = text(message);
        return std::shared_ptr<PluginRunSafety>();
    };
    auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
    // The startup token is stored in the new record and compared at the next startup recovery, so
    // a malformed one is refused before anything is read.
    if (recovery == Recovery::Startup && (retry || !startupNonce(startupToken)))
        return refuse("插件启动恢复身份无效，未运行插件");
    if (cancelled())
        return refuse("插件准备已取消，未运行插件");
    if (!QDir::isAbsolutePath(root) || id.instance.isEmpty() || id.instance.size() > 256 || id.classId.size() != 32
        || !QDir::isAbsolutePath(id.module) || !QDir::isAbsolutePath(id.worker))
        return refuse("插件安全身份无效，未运行插件");
    // Lowercase ids pass as well; the identity below stores them in uppercase, so both spellings
    // lead to the same folder.
    if (!upperHex(id.classId.toUpper()))
        return refuse("插件组件身份无效，未运行插件");
    const QString module = normalized(id.module);
    // The compact JSON of this object names the folder. Adding or changing a field moves every
    // plug-in to a new folder, where its earlier failures are no longer found.
    const QJsonObject identity{{"format", "VST3"},
                               {"architecture", QSysInfo::buildCpuArchitecture()},
                               {"instance", id.instance},
                               {"module", module},
                               {"classId", id.classId.toUpper()}};
    // The existence of the file is enough to refuse; its content is not read.
    if (!id.quarantine.isEmpty()
        && QFileInfo::exists(id.quarantine + u'/' + QString::fromLatin1(digest(module.toUtf8())) + ".json"))
        return refuse("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件");

    const QDeadlineTimer deadline(kDeadlineMs);
    const scan::FingerprintLimits limits;
    const scan::Fingerprint moduleDigest = scan::fingerprint(id.module, deadline, cancel, limits);
    // The worker is hashed only if the module succeeded, so the error below is the worker's only
    // in that case.
    const scan::Fingerprint workerDigest =
        moduleDigest.ok() ? scan::fingerprint(id.worker, deadline, cancel, limits) : scan::Fingerprint{};
    if (!moduleDigest.ok() || !workerDigest.ok()) {
        error = text("无法核实插件或宿主文件，保持静音：") + (moduleDigest.ok() ? workerDigest.error : moduleDigest.error);
        return nullptr;
    }
    // Covers both binaries, so updating either the plug-in or the worker starts a folder with no
    // failure history.
    const QString runFingerprint = QString::fromLatin1(digest(moduleDigest.digest + workerDigest.digest));
    const QString folder = root + u'/'
        + QString::fromLatin1(digest(QJsonDocument(identity).toJson(QJsonDocument::Compact))) + u'/' + runFingerprint;

    // Held until return, so no other journal in this process can scan or change the folder between
    // the judgement of the records and the saving of the new one.
    std::lock_guard folderGuard(folderMutex(folder));
    pruneRegistry();
    if (!QDir().mkpath(folder))
        return refuse("无法创建插件安全记录，未运行插件");
    // Does the same between processes. It is held only briefly, so the normal stale detection is
    // left on.
    const auto ownerLock = tryLock(folder + QStringLiteral("/owner.lock"), true);
    if (!ownerLock)
        return refuse("插件安全记录正被使用，保持静音；请稍后恢复");

    std::shared_ptr<PluginRunSafety> journal(new PluginRunSafety);
    journal->folder_ = folder;
    QJsonObject inherited;
    QString inheritedToken;
    bool automaticUsed = false, startupUsed = false, automaticSeen = false, deferredOverload = false;
    QString rememberedStartup;

    const int limit = retry ? kRetryLimit : kLimit;
    int counted = 0;
    // Hidden and system files are included so that no record is overlooked. The order is
    // unspecified, so the rules below must not depend on which record comes first.
    const QFileInfoList entries = QDir(folder).entryInfoList({QStringLiteral("*.json")},
                                                             QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo &entryInfo : entries) {
        const QString path = entryInfo.absoluteFilePath();
        if (cancelled())
            return refuse("插件准备已取消，未运行插件");
        // These files are neither counted nor judged as run records.
        if (pairedMetadata(path, identity, runFingerprint))
            continue;
        // Tested before counting: with a limit of 128 the 128th record is still examined and the
        // 129th refuses the start.
        if (counted >= limit || deadline.hasExpired())
            return refuse("插件安全记录超出检查限制，保持静音；请明确恢复插件");
        ++counted;
        QByteArray bytes = read(path);
        QJsonObject entry = parse(bytes);
        const QString baseName = entryInfo.fileName().section(u'.', 0, 0);
        // The token must equal the file's base name, so a record copied or renamed to another name
        // does not match.
        const bool matching = bytes.size() <= MaxRecordBytes && valid(entry, identity)
            && entry.value("fingerprint").toString() == runFingerprint && entry.value("token").toString() == baseName;
        const auto entryOwner = owner(path);
        // Marks of earlier recoveries are collected even from records that are skipped further
        // down. An explicit retry ignores them, so its record does not inherit a spent automatic
        // attempt.
        if (!retry && matching) {
            automaticSeen = automaticSeen || entry.contains("automaticRecoveryAttempts");
            if (entry.contains("startupRecoveryToken"))
                rememberedStartup = entry.value("startupRecoveryToken").toString();
        }
        const QString phase = entry.value("phase").toString();
        // No journal in this process owns the record. A lock file that cannot be taken means
        // another process is still running it; one that can be taken is released again at once.
        if (!entryOwner) {
            const QString lockPath = path + QStringLiteral(".lock");
            if (QFileInfo::exists(lockPath) && !tryLock(lockPath, false))
                return refuse("此插件仍在另一运行实例中使用，请稍后重试");
        } else if (!entryOwner->faulted->load()) {
            // A live run without a fault is tolerated only if its record is intact and active, and
            // if any recovery it performs has already been accepted.
            if (!matching || phase != QLatin1String("active")
                || (entry.value("priorFailure").toBool() && !entryOwner->recoveryAccepted_.load()))
                return refuse("此前插件运行或恢复尚未结束；保持静音，请等待本次结果");
            continue; // a healthy live run
        } else if (matching && phase == QLatin1String("active")) {
            // The owner has faulted but its record still says active. The failure is saved now
            // with the evidence held in memory, so it survives even if the owner never finishes.
            const QJsonObject evidence = boundedEvidence(entryOwner->record_.value("evidence").toObject());
            if (!evidence.isEmpty())
                entry.insert("evidence", evidence);
            entry.insert("phase", "failed");
            if (!write(path, entry))
                return refuse("无法保存已发生的插件故障；保持静音");
            // The digests below are taken from bytes, so it has to follow the changed entry.
            bytes = QJsonDocument(entry).toJson(QJsonDocument::Compact);
        }
        // Another live run of this folder that recovered cleanly already owns this history.
        bool heldElsewhere = false;
        for (const std::shared_ptr<PluginRunSafety> &other : liveIn(folder)) {
            if (other->recoveryAccepted_.load() && !other->faulted->load()) {
                const auto it = other->absorbedRecords_.find(path);
                // The digest must match as well: a record rewritten since the other run absorbed
                // it is new history and is judged here.
                heldElsewhere = heldElsewhere || (it != other->absorbedRecords_.end() && it->second == digest(bytes));
            }
        }
        if (heldElsewhere)
            continue;

        // The key can be present while e is empty. Such unusable evidence rules out the soft crash
        // case below, whereas a missing key does not.
        const bool hasEvidence = entry.contains("evidence");
        const QJsonObject e = boundedEvidence(entry.value("evidence").toObject());
        const QJsonObject p = boundedEvidence(entry.value("priorEvidence").toObject());
        const QString eCause = e.value("cause").toString(), eObserved = e.value("observedStatus").toString();
        const QString pCause = p.value("cause").toString(), pObserved = p.value("observedStatus").toString();
        const bool activeNoOwner = phase == QLatin1String("active") && !entryOwner;
        // One unsettled run without a hard cause is forgiven. The new record then carries
        // priorFailure, so if that run is not settled either, the next ordinary begin finds the
        // flag and refuses.
        const bool softCrash = recovery == Recovery::Ordinary && matching && activeNoOwner
            && !entry.value("priorFailure").toBool() && !entry.contains("priorEvidence")
            && (!hasEvidence || (!e.isEmpty() && !hardCause(eCause) && !hardCause(eObserved)));
        const bool overload = eCause == QLatin1String("deadline-overload")
            && (eObserved == QLatin1String("deadline-overload") || eObserved == QLatin1String("cancelled"));
        // Covers a recovery run that ended without evidence of its own; the overload it was
        // recovering from still decides.
        const bool inheritedOverload = activeNoOwner && !hasEvidence && pCause == QLatin1String("deadline-overload");
        // The presence of the attempts key, not its value, uses up the automatic budget.
        const bool automaticEligible = recovery == Recovery::Automatic && matching
            && !entry.contains("automaticRecoveryAttempts") && (overload || inheritedOverload);
        // The current failure is an overload and nothing worse preceded it: either the prior
        // evidence is an overload too, or there is no prior failure at all.
        const bool overloadHistory = overload && matching
            && ((pCause == QLatin1String("deadline-overload")
                 && (pObserved == QLatin1String("deadline-overload") || pObserved == QLatin1String("cancelled")))
                || (!entry.value("priorFailure").toBool() && !entry.contains("priorEvidence")));
        // One attempt per token. After a recovery with token A the new record holds A, so a second
        // try with A is refused while a later startup with token B qualifies again.
        const bool startupEligible = recovery == Recovery::Startup && overloadHistory
            && entry.value("startupRecoveryToken").toString() != startupToken;

        // One unsuitable record refuses the whole start; startup and automatic recovery never
        // absorb just part of the history.
        if (recovery == Recovery::Startup && !startupEligible)
            return refuse("本次启动已重验证或历史故障不适合启动恢复；保留诊断，请明确恢复");
        if (recovery == Recovery::Automatic && !automaticEligible)
            return refuse("插件自动恢复预算已用尽或故障不适合自动重验证；保留故障，请明确恢复");
        if (startupEligible || automaticEligible || softCrash || retry) {
            // The digest pins the content that was judged, so the removal later can tell whether
            // the file has changed since.
            journal->absorbedRecords_[path] = digest(bytes);
            startupUsed = startupUsed || startupEligible;
            automaticUsed = automaticUsed || automaticEligible;
            if (matching && inherited.isEmpty()) {
                // A hard cause in the record's own evidence wins. Otherwise the older prior
                // evidence is preferred, so that a mild later failure does not hide the original
                // one.
                QJsonObject candidate = hardCause(eCause) ? e : p;
                if (candidate.isEmpty())
                    candidate = e;
                if (!candidate.isEmpty()) {
                    inherited = candidate;
                    // The token names the run the evidence came from, which for prior evidence is
                    // an earlier run than this record's.
                    inheritedToken = candidate == e ? entry.value("token").toString()
                                                    : entry.value("priorEvidenceToken").toString();
                    if (!startupNonce(inheritedToken))
                        inheritedToken = entry.value("token").toString();
                }
            }
            continue;
        }
        // Only noted here. The scan goes on, because a later record may call for an outright
        // refusal.
        if (recovery == Recovery::Ordinary && overloadHistory) {
            deferredOverload = true;
            continue;
        }
        if (!matching)
            return refuse("插件安全记录损坏或不可读；已禁用并保留完整状态，请点击“恢复插件”重试");
        if (phase == QLatin1String("active") && entry.value("priorFailure").toBool() && e.isEmpty() && p.isEmpty())
            return refuse("此前插件恢复未正常结束，缺少可验证的故障原因；已保留完整状态，请点击“恢复插件”确认重试");
        return refuse("此插件上次运行异常或未正常退出；已禁用并保留完整状态，请点击“恢复插件”重试");
    }
    // Reached with exactly 128 counted records, which the loop lets through. Allowing at most 127
    // keeps the total within 128 once the new record is added.
    if (!retry && counted >= kLimit)
        return refuse("同一效果器的运行实例过多，保持静音；请先停止音效");
    if (cancelled())
        return refuse("插件准备已取消，未运行插件");
    if (deferredOverload) {
        // Soft crashes were absorbed beside an overload. This mix is refused without setting
        // deferred, so the caller does not treat it as a plain overload.
        if (!journal->absorbedRecords_.empty())
            return refuse("插件历史同时含有未完成运行和处理超时；已保留完整状态，请明确恢复");
        if (deferred)
            *deferred = true;
        return refuse("插件此前发生处理超时，已保留完整状态，等待安全条件下的隔离重验证");
    }

    journal->token_ = newToken();
    journal->recordPath_ = folder + u'/' + journal->token_ + QStringLiteral(".json");
    // Taken before the record is written, because an active record with a free lock is read as a
    // run that has died.
    journal->runLock_ = tryLock(journal->recordPath_ + QStringLiteral(".lock"), false);
    if (!journal->runLock_)
        return refuse("无法取得插件运行记录的独占权限，未运行插件");
    QJsonObject record{{"version", 1},
                       {"identity", identity},
                       {"fingerprint", runFingerprint},
                       {"token", journal->token_},
                       {"phase", "active"},
                       {"priorFailure", !journal->absorbedRecords_.empty()}};
    // A startup recovery also spends the automatic attempt, and a mark seen in a matching record
    // is carried on.
    if (automaticUsed || automaticSeen || startupUsed)
        record.insert("automaticRecoveryAttempts", 1);
    if (startupUsed)
        record.insert("startupRecoveryToken", startupToken);
    else if (!rememberedStartup.isEmpty())
        record.insert("startupRecoveryToken", rememberedStartup);
    if (!inherited.isEmpty()) {
        record.insert("priorEvidence", inherited);
        record.insert("priorEvidenceToken", inheritedToken);
    }
    journal->record_ = record;
    // Saved before the old records are removed. A crash in between leaves both on disk, while the
    // reverse order could leave no trace of the failure.
    if (!write(journal->recordPath_, record))
        return refuse("无法保存插件运行保护记录，未运行插件");

    for (const auto &[path, noted] : journal->absorbedRecords_) {
        const QByteArray bytes = read(path);
        // The file has gone or changed since it was judged; a changed one stays for the next begin
        // to examine.
        if (!QFileInfo::exists(path) || digest(bytes) != noted)
            continue;
        const QJsonObject removed = parse(bytes);
        // The new record stays on disk with priorFailure set, so the next ordinary begin refuses
        // as well.
        if (!removeRecord(path, identity, runFingerprint))
            return refuse("无法整理插件安全记录；保留禁用保护，未运行插件");
        if (valid(removed, identity) && removed.value("fingerprint").toString() == runFingerprint) {
            const QString removedToken = removed.value("token").toString();
            for (const std::shared_ptr<PluginRunSafety> &other : liveIn(folder)) {
                if (other->finished_)
                    continue;
                // The removed record may belong to a journal that is still alive and will finish
                // later. It is pointed at this run so it can hand over its evidence. The second
                // case follows chains: if A pointed to B and this run absorbs B, A now points
                // here.
                if ((other->recordPath_ == path && other->token_ == removedToken)
                    || (other->successorPath_ == path && other->successorToken_ == removedToken)) {
                    other->successorPath_ = journal->recordPath_;
                    other->successorToken_ = journal->token_;
                }
            }
        }
        // Must come after liveIn, which locks the same mutex. A living owner's entry is kept; its
        // own finish removes it.
        std::lock_guard registry(registryMutex);
        const auto it = live.find(path);
        if (it != live.end() && it->second.expired())
            live.erase(it);
    }
    std::lock_guard registry(registryMutex);
    // Registered last, so a refused start never appears as a live run.
    live[journal->recordPath_] = journal;
    return journal;
}

// Settles the run once; later calls return true without effect. On false the run is not settled,
// and a record still on disk keeps counting against the plug-in.
bool PluginRunSafety::finish(Completion completion, QString &error)
{
    error.clear();
    std::lock_guard folderGuard(folderMutex(folder_));
    if (finished_)
        return true;
    auto fail = [&](const char *message) {
        error = text(message);
        return false;
    };
    const auto ownerLock = tryLock(folder_ + QStringLiteral("/owner.lock"), true);
    // The run is still registered and unsettled here, so the call can be repeated.
    if (!ownerLock)
        return fail("无法更新插件安全记录；保留禁用保护");
    const QJsonObject identity = record_.value("identity").toObject();
    const QString runFingerprint = record_.value("fingerprint").toString();
    auto unregister = [&] { forget(recordPath_); };
    // After this, setRetirementEvidence has no effect and begin no longer redirects the journal to
    // a successor.
    auto settle = [&] {
        finished_ = true;
        releaseOwnership(runLock_, recordPath_);
    };

    if (QFileInfo::exists(recordPath_)) {
        const QByteArray bytes = read(recordPath_);
        const QJsonObject onDisk = parse(bytes);
        // Someone else's content is neither overwritten nor deleted; the journal only leaves the
        // registry.
        if (bytes.isEmpty() || bytes.size() > MaxRecordBytes || !valid(onDisk, identity)
            || onDisk.value("token").toString() != token_ || onDisk.value("fingerprint").toString() != runFingerprint) {
            unregister();
            return fail("插件安全记录已改变；保留禁用保护");
        }
        const bool priorFailure = record_.value("priorFailure").toBool();
        // A run that followed a failure must end cleanly and with its recovery accepted. An
        // aborted run without prior failure does not count as a failure and has its record removed
        // below.
        if (completion == Completion::Faulted || faulted->load()
            || (priorFailure && (completion == Completion::Aborted || !recoveryAccepted_.load()))) {
            // Exchange keeps the earlier value, since a fault flagged before this call also counts
            // for the evidence below.
            const bool wasFaulted = faulted->exchange(true);
            QJsonObject copy = record_;
            copy.insert("phase", "failed");
            QJsonObject evidence = copy.value("evidence").toObject();
            if ((completion == Completion::Faulted || wasFaulted) && !evidence.isEmpty()
                && !hardCause(evidence.value("cause").toString())) {
                // Replaces a cause that is not hard. The record then no longer reads as a deadline
                // overload, so automatic and startup recovery turn it down.
                evidence.insert("cause", "teardown-fault");
                copy.insert("evidence", evidence);
            }
            // If the write fails, the run stays unsettled and the record on disk is not replaced
            // by this step, so the next start does not see a finished run.
            const bool written = write(recordPath_, copy);
            if (written)
                settle();
            unregister();
            return written || fail("插件故障详情保存失败；保留运行中断保护");
        }
        // begin normally removed these files already; this catches any that are back with the same
        // content. If one cannot be removed, this run's own record stays too and keeps the
        // protection.
        if (completion == Completion::Clean && recoveryAccepted_.load() && !absorbedRecords_.empty()) {
            bool allRemoved = true;
            for (const auto &[path, noted] : absorbedRecords_) {
                if (!QFileInfo::exists(path) || digest(read(path)) != noted)
                    continue;
                if (removeRecord(path, identity, runFingerprint))
                    forget(path);
                else
                    allRemoved = false;
            }
            if (!allRemoved) {
                unregister();
                return fail("插件退出记录清理失败；下次需明确恢复");
            }
        }
        // With the record gone, this run leaves nothing for the next begin to judge.
        const bool removed = removeRecord(recordPath_, identity, runFingerprint);
        if (removed)
            settle();
        unregister();
        return removed || fail("插件退出记录清理失败；下次需明确恢复");
    }

    // A later run absorbed this record: hand it this run's evidence when it has none.
    const QJsonObject evidence = boundedEvidence(record_.value("evidence").toObject());
    // Without evidence or an existing successor there is nothing to hand over, and the run simply
    // settles.
    if (!evidence.isEmpty() && !successorPath_.isEmpty() && QFileInfo::exists(successorPath_)) {
        QJsonObject successor = parse(read(successorPath_));
        if (!valid(successor, identity) || successor.value("fingerprint").toString() != runFingerprint
            || successor.value("token").toString() != successorToken_) {
            unregister();
            return fail("插件恢复记录已改变；未转移旧诊断");
        }
        // Prior evidence the successor already has is kept.
        if (successor.value("priorEvidence").toObject().isEmpty()) {
            successor.insert("priorEvidence", evidence);
            successor.insert("priorEvidenceToken", token_);
            if (!write(successorPath_, successor))
                return fail("插件旧诊断保存失败；未改变恢复权限");
            // The live successor's copy in memory must change too, because its finish writes that
            // copy over the file and would drop the evidence again. The folder mutex held here
            // guards that field.
            if (const auto next = owner(successorPath_); next && next->token_ == successorToken_) {
                next->record_.insert("priorEvidence", evidence);
                next->record_.insert("priorEvidenceToken", token_);
            }
        }
    }
    unregister();
    settle();
    return true;
}

// Changes only the flag in memory; the record on disk keeps priorFailure until finish. A fault
// after acceptance still wins, because finish tests the fault flag first.
bool PluginRunSafety::acceptRecovery(QString &error)
{
    error.clear();
    if (faulted->load()) {
        error = text("插件已发生故障，未解除禁用");
        return false;
    }
    recoveryAccepted_.store(true);
    return true;
}

// Keeps the evidence in memory; it reaches the disk when finish or a later begin writes the
// record. It must therefore be set before finish, and empty evidence does not replace what was
// stored earlier.
void PluginRunSafety::setRetirementEvidence(const QJsonObject &evidence)
{
    const QJsonObject bounded = boundedEvidence(evidence);
    std::lock_guard folderGuard(folderMutex(folder_));
    if (!finished_ && !bounded.isEmpty())
        record_.insert("evidence", bounded);
}

} // namespace parv::engine
