/*
 * Keeps small state files in one private folder, reaching them by name relative to an open folder
 * descriptor and refusing symbolic links. open walks to the folder and stores that descriptor,
 * acquire takes an exclusive lock on a file inside it, and the other operations rely on both. New
 * content is written to a ".tmp-" file, synced, and then renamed or swapped into place, so a
 * target name does not show half-written data. The quota scan deletes leftover temporaries, which
 * is why it must run under the lock.
 */
#include "plugins/SecureRoot.h"

#include "recorder/RecordingIo.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace parv::plugins {

using engine::RecordingIo;
using Clock = std::chrono::steady_clock;

namespace {

// Also the distance between two cancellation tests while reading or writing, so a larger value
// makes cancelling slower.
constexpr qint64 kChunk = 65536;
constexpr const char *kCancelled = "插件状态操作已取消，保留上次成功状态";
constexpr const char *kAlias = "插件状态目录缺失、不安全或为文件系统别名，已拒绝访问";

// Owner, one link, no group or other write: the rule for files and (without the link count) folders.
bool ownerOnly(const struct stat &status)
{
    // The read bits are not part of the rule: mode 0644 passes and 0664 fails.
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openFolderAt(int parent, const char *name)
{
    // O_NOFOLLOW makes the open fail when the component is itself a symbolic link, so the walk
    // cannot be led elsewhere.
    return RecordingIo::openAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

} // namespace

Handle &Handle::operator=(Handle &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

// Closes the descriptor held so far and takes ownership of the new one. Passing the descriptor it
// already holds would close it and keep a dead number.
void Handle::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace secure {

void fail(QString &error, const char *utf8)
{
    error = QString::fromUtf8(utf8);
}

// An empty predicate means the operation cannot be cancelled.
bool cancelled(const CancelPredicate &cancel, QString &error)
{
    if (cancel && cancel()) {
        fail(error, kCancelled);
        return true;
    }
    return false;
}

// Returns true after a 10 ms pause when the caller should try again, or false with error set. The
// deadline is tested before sleeping, so a wait of 0 ms allows a single attempt.
bool waitAgain(Clock::time_point deadline, const CancelPredicate &cancel, QString &error)
{
    if (cancelled(cancel, error))
        return false;
    if (Clock::now() >= deadline) {
        fail(error, "插件状态存储繁忙，等待锁超时，请稍后重试");
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// Examines the open descriptor and not the path, so the answer holds for the very file that is
// used afterwards. A second hard link is refused because the content could be changed through that
// other name. The caller can go on to use status, for instance its size.
bool regular(int fd, struct stat &status, QString &error)
{
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 || !ownerOnly(status)) {
        fail(error, "插件状态文件的类型、所有者、权限或硬链接不安全，已拒绝访问");
        return false;
    }
    return true;
}

bool blobName(const QByteArray &name)
{
    return name.size() == 64
        && std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace secure

using namespace secure;

SecureRoot::~SecureRoot()
{
    lock_.reset(); // unlocks before the folder goes
    folder_.reset();
}

bool SecureRoot::open(const QString &path, bool create, QString &error)
{
    // Comparing with cleanPath turns away paths with "..", doubled slashes or a trailing slash,
    // such as "/a/../b" and "/a/b/".
    if (path.isEmpty() || path.contains(QChar(0)) || !path.startsWith(u'/') || QDir::cleanPath(path) != path) {
        fail(error, "插件状态目录必须是规范的本机绝对路径");
        return false;
    }
    Handle current(RecordingIo::openAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY));
    if (!current.valid()) {
        fail(error, "无法打开插件状态目录所在的文件系统");
        return false;
    }
    // Raw bytes of each component: no normalisation on this platform.
    const QList<QByteArray> parts = QFile::encodeName(path).split('/');
    bool any = false;
    for (const QByteArray &part : parts) {
        // The leading slash yields an empty first part. For "/" there is nothing else, so any
        // stays false and the root is refused below.
        if (part.isEmpty())
            continue;
        any = true;
        Handle next(openFolderAt(current.get(), part.constData()));
        if (!next.valid()) {
            // A missing component may be created; a link or a plain file in its place gives a
            // different errno and is refused even when create is set.
            if (!create || errno != ENOENT) {
                fail(error, kAlias);
                return false;
            }
            // EEXIST means someone else created the folder in the meantime. The second open, with
            // the same flags, decides whether it is acceptable.
            if (!RecordingIo::makeFolderAt(current.get(), part.constData(), 0700) && errno != EEXIST) {
                fail(error, "无法创建私有插件状态目录，请检查目录权限");
                return false;
            }
            next.reset(openFolderAt(current.get(), part.constData()));
            if (!next.valid()) {
                fail(error, kAlias);
                return false;
            }
            // Syncing the parent makes the new entry durable before the walk goes deeper;
            // otherwise a crash could lose the folder with everything below it.
            if (!RecordingIo::syncAll(current.get())) {
                fail(error, "插件状态目录未能可靠写入磁盘，未确认创建成功");
                return false;
            }
        }
        // Moving closes the parent, so one folder of the path stays open at a time.
        current = std::move(next);
    }
    if (!any) {
        fail(error, "插件状态目录不能使用文件系统根目录");
        return false;
    }
    struct stat status {};
    if (::fstat(current.get(), &status) != 0 || !ownerOnly(status)) {
        fail(error, "插件状态目录必须由当前用户拥有且仅供本人访问");
        return false;
    }
    folder_ = std::move(current);
    return true;
}

bool SecureRoot::acquire(int waitMs, const CancelPredicate &cancel, QString &error)
{
    // A wait of 55000 ms is kept, 90000 is cut to 60000, and a negative one becomes 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::clamp(waitMs, 0, 60000));
    for (;;) {
        lock_.reset(RecordingIo::openAt(folder_.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
        if (lock_.valid())
            break;
        const int code = errno;
        // Treated as passing conditions and retried, under the same deadline that the flock loop
        // below uses.
        if (code == ENOENT || code == EINTR) {
            if (!waitAgain(deadline, cancel, error))
                return false;
            continue;
        }
        error = QString::fromUtf8("无法安全打开插件状态存储锁（系统错误 %1）").arg(code);
        return false;
    }
    struct stat status {};
    QString reason;
    if (!regular(lock_.get(), status, reason)) {
        error = QString::fromUtf8("插件状态存储锁不安全：") + reason;
        return false;
    }
    // LOCK_NB keeps control here, so that waitAgain can watch the deadline and the predicate; a
    // blocking flock would sit through both.
    while (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            fail(error, "无法锁定插件状态存储，请稍后重试");
            return false;
        }
        if (!waitAgain(deadline, cancel, error))
            return false;
    }
    // A cancellation that arrives while the lock is being won still gives false. The descriptor is
    // kept, so the lock stays held until lock_ is reset or replaced.
    return !cancelled(cancel, error);
}

// Reads exactly expectedLength bytes, and out is assigned only after each check has passed.
// missing is set for a file that does not exist and repairable for a length that does not fit;
// other failures leave both false.
bool SecureRoot::read(const QString &name, qint64 expectedLength, QByteArray &out, const CancelPredicate &cancel,
                      QString &error, bool *missing, bool durable, bool *repairable)
{
    if (missing)
        *missing = false;
    if (repairable)
        *repairable = false;
    const QByteArray raw = name.toLatin1();
    // O_NONBLOCK keeps the open from hanging on a FIFO, which regular then rejects.
    Handle file(RecordingIo::openAt(folder_.get(), raw.constData(),
                                    (durable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid()) {
        // errno is read before fail, whose string allocation could change it.
        if (missing && errno == ENOENT)
            *missing = true;
        fail(error, "插件状态文件缺失或无法安全打开，未恢复默认状态");
        return false;
    }
    struct stat status {};
    if (!regular(file.get(), status, error))
        return false;
    if (expectedLength < 1 || expectedLength > MaxBlobBytes || status.st_size != expectedLength) {
        if (repairable)
            *repairable = true;
        fail(error, "插件状态文件长度与记录不一致，已拒绝恢复");
        return false;
    }
    // Left uninitialized because the loop either fills each byte or leaves the function without
    // handing the buffer out.
    QByteArray bytes(expectedLength, Qt::Uninitialized);
    qint64 done = 0;
    while (done < expectedLength) {
        if (cancelled(cancel, error))
            return false;
        // With a length of 100000 the first call asks for 65536 bytes and, if it gets them, the
        // next for 34464. A short read just goes round again, while 0 means the file ended early.
        const ssize_t n = ::read(file.get(), bytes.data() + done, size_t(std::min(kChunk, expectedLength - done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(error, "插件状态文件不完整或无法读取，已拒绝恢复");
            return false;
        }
        done += n;
    }
    char extra = 0;
    ssize_t more;
    // Tries for one byte beyond the expected end: getting it means the file grew after the size
    // was checked.
    do
        more = ::read(file.get(), &extra, 1);
    while (more < 0 && errno == EINTR);
    if (more != 0 || ::fstat(file.get(), &status) != 0 || status.st_size != expectedLength) {
        fail(error, "插件状态文件在读取期间发生变化，已拒绝恢复");
        return false;
    }
    if (durable) {
        if (cancelled(cancel, error))
            return false;
        // Being readable does not prove that a file reached the disk, as its writer may have died
        // before syncing. File and folder are therefore flushed before the caller may count it as
        // saved.
        if (!RecordingIo::syncAll(file.get()) || !RecordingIo::syncAll(folder_.get())) {
            fail(error, "已有插件状态文件及目录未能可靠写入磁盘，未确认保存成功");
            return false;
        }
    }
    out = std::move(bytes);
    return true;
}

bool SecureRoot::quota(qint64 incoming, qint64 maxBytes, int maxFiles, const CancelPredicate &cancel, QString &error)
{
    if (maxBytes < 0 || maxBytes > MaxStoreBytes || maxFiles < 1 || maxFiles > MaxStoreFiles) {
        fail(error, "插件状态存储限制无效，已拒绝操作");
        return false;
    }
    // Opened afresh so that the listing has its own read position and closedir does not close
    // folder_.
    Handle again(RecordingIo::openAt(folder_.get(), ".", O_RDONLY | O_DIRECTORY));
    if (!again.valid()) {
        fail(error, "无法检查插件状态存储配额");
        return false;
    }
    DIR *listing = ::fdopendir(again.get());
    if (!listing) {
        fail(error, "无法读取插件状态存储目录");
        return false;
    }
    again.release(); // the listing owns it now
    struct Closer {
        DIR *d;
        ~Closer() { ::closedir(d); }
    } closer{listing};

    qint64 total = incoming;
    // The incoming file is counted before the scan. With maxFiles 3, two stored files bring the
    // count to 3 and pass; a third is refused.
    int count = 1;
    bool removed = false;
    for (;;) {
        // readdir returns null both at the end and on an error; errno, cleared beforehand, tells
        // them apart.
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) {
                fail(error, "无法读取插件状态存储目录");
                return false;
            }
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == ".." || name == ".lock")
            continue;
        if (cancelled(cancel, error))
            return false;
        const bool temporary = name.startsWith(".tmp-");
        // An unknown name stops the operation instead of being skipped, so a stray file in this
        // folder blocks saving until it is removed.
        if (!blobName(name) && !temporary) {
            fail(error, "插件状态存储中存在未知条目，已拒绝操作");
            return false;
        }
        Handle entryFile(RecordingIo::openAt(folder_.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        struct stat status {};
        QString unsafe;
        if (!entryFile.valid() || !regular(entryFile.get(), status, unsafe)) {
            fail(error, "插件状态存储中存在不安全条目，已拒绝操作");
            return false;
        }
        // We hold the lock and every writer keeps it while its temporary exists: this one is orphaned.
        if (temporary && RecordingIo::unlinkAt(folder_.get(), name.constData())) {
            removed = true;
            continue;
        }
        // Written as a subtraction so that no sum can overflow. With a limit of 100 and 30
        // incoming, a stored 50 fits (50 <= 70) and makes 80; a further 30 exceeds the remaining
        // 20.
        if (status.st_size > maxBytes - total || count >= maxFiles) {
            fail(error, "插件状态存储容量已达上限，保留已有数据");
            return false;
        }
        total += status.st_size;
        ++count;
    }
    if (removed)
        RecordingIo::syncAll(folder_.get()); // best effort: a temporary that comes back is removed again
    // Needed for an empty folder, where the loop has compared nothing and the incoming size alone
    // may exceed the limit.
    if (total > maxBytes || count > maxFiles) {
        fail(error, "插件状态存储容量已达上限，保留已有数据");
        return false;
    }
    return true;
}

// On success the synced file stays under temporaryName, and the caller must rename or unlink it.
// Once created, it is removed here on each failure.
bool SecureRoot::writeTemporary(const QByteArray &bytes, QByteArray &temporaryName, const CancelPredicate &cancel,
                                QString &error)
{
    temporaryName = ".tmp-" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    // O_EXCL guarantees a new file, so existing content cannot be overwritten.
    Handle file(RecordingIo::openAt(folder_.get(), temporaryName.constData(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        fail(error, "无法创建插件状态临时文件，保留上次成功状态");
        return false;
    }
    auto discard = [&] { RecordingIo::unlinkAt(folder_.get(), temporaryName.constData()); };
    qint64 done = 0;
    while (done < bytes.size()) {
        if (cancelled(cancel, error)) {
            discard();
            return false;
        }
        const qint64 chunk = std::min(kChunk, bytes.size() - done);
        const qint64 n = RecordingIo::write(file.get(), bytes.constData() + done, chunk);
        done += n;
        // A short count is taken as a failed write and not continued.
        if (n != chunk) {
            discard();
            fail(error, "无法写入插件状态文件，保留上次成功状态");
            return false;
        }
    }
    if (!RecordingIo::syncAll(file.get())) {
        discard();
        fail(error, "插件状态文件未能写入磁盘，未确认保存成功");
        return false;
    }
    if (cancelled(cancel, error)) {
        discard();
        return false;
    }
    return true;
}

bool SecureRoot::write(const QString &name, const QByteArray &bytes, const CancelPredicate &cancel, QString &error)
{
    QByteArray temporary;
    if (!writeTemporary(bytes, temporary, cancel, error))
        return false;
    const QByteArray target = name.toLatin1();
    // Refuses a target that already exists, so a stored file is not overwritten here; replacing a
    // damaged one is the job of repair.
    if (!RecordingIo::renameNoReplaceAt(folder_.get(), temporary.constData(), folder_.get(), target.constData())) {
        RecordingIo::unlinkAt(folder_.get(), temporary.constData());
        fail(error, "无法原子提交插件状态文件；必须采用禁止覆盖的重命名方式");
        return false;
    }
    // If this sync fails, the file remains under its final name although false is returned,
    // because its directory entry may not survive a crash.
    if (!RecordingIo::syncAll(folder_.get())) {
        fail(error, "插件状态目录未能可靠写入磁盘，未确认保存成功");
        return false;
    }
    return true;
}

bool SecureRoot::repair(const QString &name, const QByteArray &bytes, const CancelPredicate &cancel, QString &error)
{
    QByteArray temporary;
    if (!writeTemporary(bytes, temporary, cancel, error))
        return false;
    const QByteArray target = name.toLatin1();
    // Swaps the two names in one step, so the target name exists throughout. It therefore needs a
    // file already present under that name, unlike write.
    if (!RecordingIo::exchangeAt(folder_.get(), temporary.constData(), target.constData())) {
        RecordingIo::unlinkAt(folder_.get(), temporary.constData());
        fail(error, "无法原子提交插件状态文件；必须采用禁止覆盖的重命名方式");
        return false;
    }
    // The temporary name now holds the damaged copy; a crash before this unlink leaves an orphan
    // that the next quota check removes.
    RecordingIo::unlinkAt(folder_.get(), temporary.constData());
    if (!RecordingIo::syncAll(folder_.get())) {
        fail(error, "插件状态目录未能可靠写入磁盘，未确认保存成功");
        return false;
    }
    return true;
}

} // namespace parv::plugins
