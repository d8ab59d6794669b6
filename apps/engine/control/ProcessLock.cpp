/*
 * Takes one attempt at a QLockFile whose name is hashed from the base folder and socket name; the
 * lock object is kept only on success, so filePath is empty in any other state.
 */
#include "control/ProcessLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>

namespace parv::engine {

QString processLockFileName(const QString &baseFolder, const QString &socketName)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QDir::cleanPath(baseFolder).toUtf8());
    // The zero byte marks where the folder ends; without it "a" with "bc" and "ab" with "c" would
    // hash alike.
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(socketName.toUtf8());
    return QStringLiteral("engine-") + QString::fromLatin1(hash.result().toHex()) + QStringLiteral(".lock");
}

ProcessLock::ProcessLock() = default;
ProcessLock::~ProcessLock() = default;

ProcessLock::Outcome ProcessLock::acquire(const QString &baseFolder, const QString &socketName)
{
    // QDir reads an empty path as the current directory, so an empty base is refused first.
    const QString folder = baseFolder.isEmpty() ? QString() : QDir(baseFolder).filePath(QStringLiteral("locks"));
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return Outcome::NoFolder;
    lock_ = std::make_unique<QLockFile>(QDir(folder).filePath(processLockFileName(baseFolder, socketName)));
    lock_->setStaleLockTime(0); // never stale by age, only when its owner is gone
    if (lock_->tryLock(0))
        return Outcome::Acquired;
    // Read before the reset, which destroys the object that holds the error.
    error_ = int(lock_->error());
    lock_.reset();
    return Outcome::Held;
}

QString ProcessLock::filePath() const
{
    return lock_ ? lock_->fileName() : QString();
}

} // namespace parv::engine
