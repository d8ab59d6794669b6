/*
 * Wraps the POSIX file calls in functions that report failure by return value and errno. Apart
 * from close and errorText, each operation first asks injected whether a test wants this call to
 * fail or to run an action, and only then enters the kernel. The hook state is one countdown,
 * error and action per Op, shared by the whole process. A caller must read errorText before
 * another call changes errno.
 */
#include "recorder/RecordingIo.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace parv::engine {

namespace {

// Count must stay the last enumerator, since it sizes the hook arrays.
constexpr int kOps = int(RecordingIo::Op::Count);
// Relaxed throughout: a test arms the hooks before the work it observes starts.
std::atomic<int> gCountdown[kOps];
std::atomic<int> gError[kOps];
std::atomic<int64_t> gFreeSpaceOverride{-1};
// A plain object, not an atomic: the relaxed countdown does not publish it to another thread, so
// setting it needs its own ordering with the threads that call in.
std::function<void()> gAction[kOps]; // set by a test before it arms the countdown

// True when this call is the one a test asked to fail; errno is then set.
bool injected(RecordingIo::Op op)
{
    auto &countdown = gCountdown[int(op)];
    int left = countdown.load(std::memory_order_relaxed);
    // With nth = 3 the counter goes 3, 2, 1, 0, and the call that finds 1 is the one that fires.
    // At 0 the hook is disarmed.
    while (left > 0) {
        // A failed exchange reloads left and the loop tests it again, so concurrent calls each
        // consume a different count.
        if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            if (left != 1)
                return false;
            // The countdown is already 0 here, so the action may use the same operation without
            // triggering itself.
            if (gAction[int(op)]) {
                gAction[int(op)]();
                return false;
            }
            errno = gError[int(op)].load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

int RecordingIo::createNew(const QString &path)
{
    if (injected(Op::Open))
        return -1;
    int fd;
    do
        fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int RecordingIo::createTemporary(QString &pathTemplate)
{
    if (injected(Op::Open))
        return -1;
    QByteArray name = native(pathTemplate);
    // mkostemp overwrites the X characters in the buffer of name, which is why the path is decoded
    // back from it. On failure the caller's template stays unchanged.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    pathTemplate = QFile::decodeName(name);
    ::fchmod(fd, 0644); // it becomes a recording file, readable like the others
    return fd;
}

bool RecordingIo::createTemporaryFolder(QString &pathTemplate)
{
    if (injected(Op::MakeFolder))
        return false;
    QByteArray name = native(pathTemplate);
    if (!::mkdtemp(name.data()))
        return false;
    pathTemplate = QFile::decodeName(name);
    return true;
}

bool RecordingIo::makeFolder(const QString &path)
{
    if (injected(Op::MakeFolder))
        return false;
    // mkpath may fail without setting errno. Clearing it first shows that case, and EACCES then
    // stands in so that errorText has something to report.
    errno = 0;
    if (QDir().mkpath(path))
        return true;
    if (errno == 0)
        errno = EACCES;
    return false;
}

int64_t RecordingIo::write(int fd, const void *data, int64_t size)
{
    const char *bytes = static_cast<const char *>(data);
    int64_t done = 0;
    if (injected(Op::Write)) {
        // The real writes below can change errno, so the injected value is kept and put back.
        const int error = errno;
        // A short write: half of the bytes reach the file, as on a disk that fills up.
        const int64_t half = size / 2;
        while (done < half) {
            const ssize_t n = ::write(fd, bytes + done, size_t(half - done));
            if (n <= 0)
                break;
            done += n;
        }
        errno = error;
        return done;
    }
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno; ENOSPC keeps the caller from reporting a stale
            // one.
            if (n == 0)
                errno = ENOSPC;
            break;
        }
        done += n;
    }
    // Less than size means failure, with errno left from the call that stopped the loop.
    return done;
}

bool RecordingIo::writeAt(int fd, int64_t offset, const void *data, int64_t size)
{
    if (injected(Op::Write))
        return false;
    const char *bytes = static_cast<const char *>(data);
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, bytes + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

bool RecordingIo::syncData(int fd)
{
    if (injected(Op::Sync))
        return false;
    return ::fdatasync(fd) == 0;
}

bool RecordingIo::syncFolder(const QString &path)
{
    if (injected(Op::Sync))
        return false;
    const int fd = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    // close may overwrite errno, and the caller needs the value from fsync.
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool RecordingIo::cut(int fd, int64_t size)
{
    if (injected(Op::Cut))
        return false;
    return ::ftruncate(fd, off_t(size)) == 0;
}

bool RecordingIo::replace(const QString &from, const QString &to)
{
    if (injected(Op::Rename))
        return false;
    return ::rename(native(from).constData(), native(to).constData()) == 0;
}

bool RecordingIo::renameNoReplace(const QString &from, const QString &to, bool folder)
{
    if (injected(Op::Rename))
        return false;
    const QByteArray source = native(from);
    const QByteArray target = native(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // These three codes mean that the flag is not supported. Any other, such as EEXIST for a taken
    // name, is a final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // The file system refuses the flag. A hard link also fails on an existing name; a folder has no
    // such fallback, and a plain rename would replace an empty folder that appeared meanwhile.
    if (folder)
        return false;
    // Both names exist for a moment between link and unlink. The unlink result is ignored: true
    // promises that the target exists, not that the source name is gone.
    if (::link(source.constData(), target.constData()) != 0)
        return false;
    ::unlink(source.constData());
    return true;
}

int RecordingIo::openAt(int folder, const char *name, int flags, unsigned mode)
{
    if (injected(Op::Open))
        return -1;
    int fd;
    do
        fd = ::openat(folder, name, flags | O_CLOEXEC, mode_t(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool RecordingIo::syncAll(int fd)
{
    if (injected(Op::Sync))
        return false;
    return ::fsync(fd) == 0;
}

bool RecordingIo::makeFolderAt(int folder, const char *name, unsigned mode)
{
    if (injected(Op::MakeFolder))
        return false;
    return ::mkdirat(folder, name, mode_t(mode)) == 0;
}

bool RecordingIo::renameNoReplaceAt(int fromFolder, const char *from, int toFolder, const char *to)
{
    if (injected(Op::Rename))
        return false;
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // Goes through the public wrappers, so the fallback also counts against the Link and Unlink
    // hooks. A folder fails here, because it cannot be hard-linked.
    if (!linkAt(fromFolder, from, toFolder, to))
        return false;
    unlinkAt(fromFolder, from);
    return true;
}

bool RecordingIo::exchangeAt(int folder, const char *first, const char *second)
{
    if (injected(Op::Rename))
        return false;
    return ::renameat2(folder, first, folder, second, RENAME_EXCHANGE) == 0;
}

bool RecordingIo::linkAt(int fromFolder, const char *from, int toFolder, const char *to)
{
    if (injected(Op::Link))
        return false;
    return ::linkat(fromFolder, from, toFolder, to, 0) == 0;
}

bool RecordingIo::unlinkAt(int folder, const char *name, int flags)
{
    if (injected(Op::Unlink))
        return false;
    return ::unlinkat(folder, name, flags) == 0;
}

int64_t RecordingIo::freeSpace(const QString &path)
{
    // Comes before the override, so an injected failure gives -1 even while a forced value is set.
    if (injected(Op::FreeSpace))
        return -1;
    const int64_t forced = gFreeSpaceOverride.load(std::memory_order_relaxed);
    if (forced >= 0)
        return forced;
    struct statvfs info;
    if (::statvfs(native(path).constData(), &info) != 0)
        return -1;
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000000 blocks of
    // 4096 bytes give 4096000000.
    return int64_t(info.f_bavail) * int64_t(info.f_frsize);
}

// Resets the caller's variable, so a second close does nothing instead of closing an unrelated
// file that has since received the same number.
void RecordingIo::close(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

QString RecordingIo::errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString RecordingIo::errorText()
{
    return errorText(errno);
}

void RecordingIo::failOn(Op op, int nth, int error)
{
    // injected prefers an action to an error, so one left by actOn would turn this failure into a
    // normal call.
    gAction[int(op)] = nullptr;
    gError[int(op)].store(error, std::memory_order_relaxed);
    gCountdown[int(op)].store(nth, std::memory_order_relaxed);
}

void RecordingIo::actOn(Op op, int nth, std::function<void()> action)
{
    gAction[int(op)] = std::move(action);
    gCountdown[int(op)].store(nth, std::memory_order_relaxed);
}

void RecordingIo::setFreeSpaceOverride(int64_t bytes)
{
    gFreeSpaceOverride.store(bytes, std::memory_order_relaxed);
}

// The stored errors may stay: they are read only when a countdown fires, and failOn sets a new one
// before arming.
void RecordingIo::resetFaults()
{
    for (int i = 0; i < kOps; ++i) {
        gCountdown[i].store(0, std::memory_order_relaxed);
        gAction[i] = nullptr;
    }
    gFreeSpaceOverride.store(-1, std::memory_order_relaxed);
}

} // namespace parv::engine
