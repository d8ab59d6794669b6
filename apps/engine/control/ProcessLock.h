#pragma once

// The per-user process lock of the engine service: one service per base folder and socket name.
// Main thread, held until main returns.

#include <QString>

#include <memory>

class QLockFile;

namespace parv::engine {

// "engine-" + SHA-256 hex of (cleaned base path, one zero byte, socket name) + ".lock".
QString processLockFileName(const QString &baseFolder, const QString &socketName);

class ProcessLock
{
public:
    enum class Outcome { Acquired, NoFolder, Held };

    ProcessLock();
    ~ProcessLock();

    // One attempt, no waiting; a lock whose owner no longer runs on this host is taken over.
    Outcome acquire(const QString &baseFolder, const QString &socketName);
    // QLockFile's error after a failed attempt: 1 held elsewhere, 2 permission denied, 3 unknown.
    int error() const { return error_; }
    QString filePath() const;

private:
    std::unique_ptr<QLockFile> lock_;
    int error_ = 0;
};

} // namespace parv::engine
