#include "control/StaleStoreLock.h"

#include <QFile>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::engine::control {

QString engineStoreFile()
{
    // Opening reads nothing yet; the lock is only taken by the first sync.
    const QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Parv"),
                          QStringLiteral("Engine"));
    return store.fileName();
}

bool removeStaleStoreLock(const QString &storeFile)
{
    if (storeFile.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(storeFile + QStringLiteral(".lock"));
    struct stat info{};
    if (::lstat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // A live holder keeps an exclusive flock on its lock file for as long as it holds it.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    const bool removed = ::unlink(path.constData()) == 0;
    if (fd >= 0)
        ::close(fd);
    return removed;
}

} // namespace parv::engine::control
