/*
 * Opens a regular file for reading, serves bytes at absolute offsets and tells later whether the
 * content changed. open() checks the name, opens it, checks the descriptor again, and fills path_
 * and opened_ only on success. readAt() works on fd_, while unchangedSince() looks path_ up
 * afresh, so both need an earlier Opened.
 */
#include "recorder/SourceFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::engine {

SourceFile::~SourceFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

SourceFile::Outcome SourceFile::open(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before;
    if (::stat(name.constData(), &before) != 0)
        return Failed;
    if (!S_ISREG(before.st_mode))
        return NotRegular;
    // Non-blocking as well: the name may have been swapped for a FIFO since the look above.
    fd_ = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return Failed;
    struct stat info;
    if (::fstat(fd_, &info) != 0)
        return Failed;
    if (!S_ISREG(info.st_mode))
        return NotRegular;
    path_ = path;
    opened_.path = QFileInfo(path).canonicalFilePath();
    opened_.size = int64_t(info.st_size);
    opened_.modifiedNs = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return Opened;
}

int64_t SourceFile::readAt(int64_t offset, char *data, int64_t size) const
{
    int64_t done = 0;
    while (done < size) {
        // pread may deliver less than asked, so the loop requests the rest: with 10 bytes wanted
        // and 4 done, it reads 6 at offset + 4.
        const ssize_t n = ::pread(fd_, data + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? done : -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

bool SourceFile::unchangedSince(const Snapshot &noted) const
{
    // A failed look keeps size -1, which cannot equal a snapshot filled by open().
    return look(path_) == noted;
}

SourceFile::Snapshot SourceFile::look(const QString &path)
{
    Snapshot now;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return now;
    now.path = QFileInfo(path).canonicalFilePath();
    now.size = int64_t(info.st_size);
    now.modifiedNs = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return now;
}

} // namespace parv::engine
