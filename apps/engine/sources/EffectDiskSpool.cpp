/*
 * Keeps the raw files of spooled clips in a session folder and counts their bytes against one
 * budget for the process. Preparing the spool locks the root, clears sessions whose owner lock is
 * free, then creates and locks a new one. A clip's reservation grows by compare-and-swap, and the
 * clip's destructor deletes the file and settles the reservation. The clip also shares ownership
 * of its session, so the folder and its lock stay until the last such clip is gone.
 */
#include "sources/EffectDiskSpool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace parv::engine {

namespace {

// Changed only by compare-and-swap (growth) and atomic subtraction (release); no other memory depends on
// its value, so relaxed ordering suffices.
std::atomic<std::int64_t> reservedDisk{0};

const QRegularExpression &sessionName()
{
    static const QRegularExpression pattern(QStringLiteral("^session-[A-Za-z0-9]{6}$"));
    return pattern;
}

const QRegularExpression &clipName()
{
    static const QRegularExpression pattern(QStringLiteral("^parv-effect-[A-Za-z0-9]{6}\\.pcm$"));
    return pattern;
}

const QString kOwnerLock = QStringLiteral("owner.lock");

class SpoolSession final : public EffectSpoolSession {
public:
    explicit SpoolSession(const QString &root)
        : directory(root + QStringLiteral("/session-XXXXXX"))
    {
        if (directory.isValid())
            ownerLock = std::make_unique<QLockFile>(directory.path() + u'/' + kOwnerLock);
    }
    // Declared in this order so that the owner lock goes first (its file disappears), then the folder with
    // anything left in it.
    QTemporaryDir directory;
    std::unique_ptr<QLockFile> ownerLock;
};

// Empties and removes one old session folder whose owner is gone. Empty error when it was cleaned.
QString cleanOldSession(const QFileInfo &folder)
{
    const QString lockPath = folder.absoluteFilePath() + u'/' + kOwnerLock;
    if (QFileInfo(lockPath).isSymLink())
        return {}; // not ours to judge; left alone
    QLockFile owner(lockPath);
    // With 0 a lock never expires by age, so a long-running session keeps its folder; a lock left
    // by a dead process is still recognised by its process id.
    owner.setStaleLockTime(0);
    if (!owner.tryLock(0))
        return QStringLiteral("另一个音频实例仍在使用音效缓存，请稍后重试");
    const QFileInfoList entries =
        QDir(folder.absoluteFilePath())
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The whole folder is checked before the first deletion, so one unexpected entry, such as a
    // subfolder or a link, leaves everything in place.
    for (const QFileInfo &entry : entries) {
        const bool plainFile = entry.isFile() && !entry.isSymLink();
        if (!plainFile || (entry.fileName() != kOwnerLock && !clipName().match(entry.fileName()).hasMatch()))
            return QStringLiteral("旧音效缓存含有无法确认的条目，未删除或写入新缓存");
    }
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() != kOwnerLock && !QFile::remove(entry.absoluteFilePath()))
            return QStringLiteral("旧音效缓存无法清理，请检查缓存目录权限");
    }
    // Unlocking deletes the lock file, which has to go first because rmdir removes only an empty
    // folder.
    owner.unlock();
    QDir().rmdir(folder.absoluteFilePath());
    return {};
}

} // namespace

std::int64_t effectDiskReservedBytes()
{
    return reservedDisk.load(std::memory_order_relaxed);
}

EffectDiskReservation::~EffectDiskReservation()
{
    if (!leaked)
        release();
}

bool EffectDiskReservation::grow(std::int64_t total)
{
    if (total > kEffectSpoolFileBytes || total < bytes_)
        return false;
    // The argument is the new total, not an increment: going from 10 MiB to 30 MiB reserves 20 MiB
    // more.
    const std::int64_t delta = total - bytes_;
    std::int64_t seen = reservedDisk.load(std::memory_order_relaxed);
    while (seen <= kEffectSpoolTotalBytes - delta) {
        // A failed exchange loads the current count into seen, so the budget is tested again with
        // what other threads reserved meanwhile.
        if (reservedDisk.compare_exchange_weak(seen, seen + delta, std::memory_order_relaxed)) {
            bytes_ = total;
            return true;
        }
    }
    return false;
}

void EffectDiskReservation::release()
{
    if (bytes_ != 0) {
        reservedDisk.fetch_sub(bytes_, std::memory_order_relaxed);
        // Zeroing makes a second release harmless, as when the destructor runs after the file was
        // already discarded.
        bytes_ = 0;
    }
}

void discardEffectSpoolFile(const QString &path, EffectDiskReservation &reservation)
{
    // A file that was already missing counts as gone: the removal fails, but nothing exists at the
    // path, so the bytes are released.
    if (!path.isEmpty() && !QFile::remove(path) && QFileInfo::exists(path))
        reservation.leaked = true;
    else
        reservation.release();
}

EffectDiskPcm::EffectDiskPcm(QString path_, std::int64_t frames_, std::shared_ptr<EffectDiskReservation> reservation_,
                             std::shared_ptr<EffectSpoolSession> session_)
    : path(std::move(path_)), frames(frames_), reservation(std::move(reservation_)), session(std::move(session_))
{
}

EffectDiskPcm::~EffectDiskPcm()
{
    // This body runs before the members are destroyed, so the file is deleted while the session
    // still holds its folder.
    if (reservation)
        discardEffectSpoolFile(path, *reservation);
    else
        QFile::remove(path);
}

std::shared_ptr<EffectSpoolSession> prepareEffectSpool(const QString &cacheLocation, QString &error)
{
    const QString root = cacheLocation + QStringLiteral("/effect-spool-v1");
    if (!QDir().mkpath(root) || QFileInfo(root).isSymLink()) {
        error = QStringLiteral("音效磁盘缓存目录不可用");
        return nullptr;
    }
    // Held until this function returns on every path: it serialises the processes that scan the spool.
    QLockFile sessions(root + QStringLiteral("/sessions.lock"));
    sessions.setStaleLockTime(0);
    if (!sessions.tryLock(250)) {
        error = QStringLiteral("音效磁盘缓存正在清理，请稍后重试");
        return nullptr;
    }
    const QFileInfoList folders = QDir(root).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &folder : folders) {
        if (folder.isSymLink() || !sessionName().match(folder.fileName()).hasMatch())
            continue;
        // One session that cannot be cleaned, including one whose owner is still alive, ends the
        // preparation with its message.
        const QString failure = cleanOldSession(folder);
        if (!failure.isEmpty()) {
            error = failure;
            return nullptr;
        }
    }
    auto session = std::make_shared<SpoolSession>(root);
    if (!session->directory.isValid() || !session->ownerLock) {
        error = QStringLiteral("音效磁盘缓存会话无法创建");
        return nullptr;
    }
    session->ownerLock->setStaleLockTime(0);
    // Taken while the root lock is still held; otherwise another process could scan the new folder
    // before it has an owner and remove it.
    if (!session->ownerLock->tryLock(0)) {
        error = QStringLiteral("音效磁盘缓存会话无法创建");
        return nullptr; // the folder goes with the session
    }
    session->path = session->directory.path();
    return session;
}

} // namespace parv::engine
