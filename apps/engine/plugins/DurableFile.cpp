/*
 * Replaces, deletes and reads small files so that a finished change survives a crash. Both writing
 * functions end by syncing the folder, because a rename or unlink lasts only once the directory
 * itself is on disk. The reader checks and reads through one descriptor, so both concern the same
 * file even if the path is replaced meanwhile.
 */
#include "plugins/DurableFile.h"

#include "recorder/RecordingIo.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace parv::plugins {

using engine::RecordingIo;

bool replaceDurably(const QString &path, const QByteArray &bytes)
{
    const QFileInfo target(path);
    QString temporary = target.absoluteFilePath() + QStringLiteral(".tmp-XXXXXX");
    int fd = RecordingIo::createTemporary(temporary);
    if (fd < 0)
        return false;
    // The data must reach the disk before the rename, or a power cut could leave the target's name
    // on incomplete content. A short write counts as a failure.
    const bool written = RecordingIo::write(fd, bytes.constData(), bytes.size()) == bytes.size() && RecordingIo::syncData(fd);
    RecordingIo::close(fd);
    if (!written || !RecordingIo::replace(temporary, target.absoluteFilePath())) {
        RecordingIo::unlinkAt(AT_FDCWD, QFile::encodeName(temporary).constData());
        return false;
    }
    return RecordingIo::syncFolder(target.absolutePath());
}

bool removeDurably(const QString &path)
{
    const QFileInfo info(path);
    return RecordingIo::unlinkAt(AT_FDCWD, QFile::encodeName(info.absoluteFilePath()).constData())
        && RecordingIo::syncFolder(info.absolutePath());
}

bool readBounded(const QString &path, qint64 limit, QByteArray &out, const std::function<bool()> &stop)
{
    const int fd = RecordingIo::openAt(AT_FDCWD, QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > limit)
        return false;
    constexpr qint64 chunk = 65536;
    QByteArray bytes;
    bytes.reserve(qsizetype(status.st_size));
    std::vector<char> buffer(chunk);
    for (;;) {
        if (stop && stop())
            return false;
        // Asks for at most one byte past the limit: with limit 100000 and a full first chunk, the
        // second read asks for 34465 bytes. The count stays above zero, so a result of 0 means end
        // of file.
        const ssize_t n = ::read(fd, buffer.data(), size_t(std::min<qint64>(chunk, limit + 1 - bytes.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        bytes.append(buffer.data(), n);
        if (bytes.size() > limit)
            break;
    }
    out = std::move(bytes);
    return true;
}

} // namespace parv::plugins
