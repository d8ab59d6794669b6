#include "control/SocketLocation.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace parv::engine::control {

bool isPrivateFolder(const QString &path)
{
    struct stat info{};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

QString serviceSocketPath(const QString &name, QString &error, const QString &sharedTemp)
{
    if (name.contains(QLatin1Char('/')) || qEnvironmentVariableIsSet("TMPDIR"))
        return name;
    const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeFolder.isEmpty() && QDir::isAbsolutePath(runtimeFolder) && isPrivateFolder(runtimeFolder))
        return QDir(runtimeFolder).filePath(name);

    const QString folder = QDir(sharedTemp).filePath(QStringLiteral("parv-%1").arg(::geteuid()));
    const QByteArray encoded = QFile::encodeName(folder);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("Cannot create the private Parv socket folder %1: %2")
                    .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    // Whoever made it first, it must now be ours alone: a folder another user made or opened is refused.
    if (!isPrivateFolder(folder)) {
        error = QStringLiteral("The Parv socket folder %1 is not a private folder of this user (owner, mode or link)")
                    .arg(folder);
        return QString();
    }
    return QDir(folder).filePath(name);
}

ExistingSocket clearDeadSocket(const QString &path)
{
    const QString full = QDir::isAbsolutePath(path) ? path : QDir(QDir::tempPath()).filePath(path);
    const QByteArray encoded = QFile::encodeName(full);
    struct stat info{};
    if (::lstat(encoded.constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return ExistingSocket::None;

    sockaddr_un address{};
    if (size_t(encoded.size()) >= sizeof address.sun_path)
        return ExistingSocket::None; // the server refuses such a name itself
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return ExistingSocket::Serving; // cannot tell: never replace what may be alive
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int reason = errno;
    ::close(probe);
    if (connected == 0 || reason == EAGAIN) // accepted, or a live listener with a full backlog
        return ExistingSocket::Serving;
    if (reason != ECONNREFUSED)
        return ExistingSocket::None; // not ours to judge (another user's, say): the server's own checks decide
    return ::unlink(encoded.constData()) == 0 || errno == ENOENT ? ExistingSocket::Removed : ExistingSocket::Blocked;
}

} // namespace parv::engine::control
