#pragma once

// The file layer beneath the plug-in state store: an owner-only folder opened component by component
// without following links, its advisory lock, bounded blob reads, the quota and exclusive writes.
// Plug-in control threads; one object lives for one store operation. Every file call goes through
// RecordingIo so that a test can fail any of them.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

struct stat;

namespace parv::plugins {

using CancelPredicate = std::function<bool()>;

// One owned descriptor; -1 when none.
class Handle
{
public:
    Handle() = default;
    explicit Handle(int fd) : fd_(fd) {}
    Handle(Handle &&other) noexcept : fd_(other.release()) {}
    Handle &operator=(Handle &&other) noexcept;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

namespace secure {

inline constexpr qint64 MaxBlobBytes = 44739280;
inline constexpr qint64 MaxStoreBytes = 1073741824;
inline constexpr int MaxStoreFiles = 4096;

void fail(QString &error, const char *utf8);
bool cancelled(const CancelPredicate &cancel, QString &error);
bool waitAgain(std::chrono::steady_clock::time_point deadline, const CancelPredicate &cancel, QString &error);
// A regular file of the effective user with one link and no group or other write bit.
bool regular(int fd, struct stat &status, QString &error);
// 64 lower-case hexadecimal digits.
bool blobName(const QByteArray &name);

} // namespace secure

class SecureRoot
{
public:
    SecureRoot() = default;
    ~SecureRoot();
    SecureRoot(const SecureRoot &) = delete;
    SecureRoot &operator=(const SecureRoot &) = delete;

    bool open(const QString &path, bool create, QString &error);
    bool acquire(int waitMs, const CancelPredicate &cancel, QString &error);
    // repairable (optional) is set when the name holds a safe file of the wrong length.
    bool read(const QString &name, qint64 expectedLength, QByteArray &out, const CancelPredicate &cancel,
              QString &error, bool *missing = nullptr, bool durable = false, bool *repairable = nullptr);
    // Removes orphaned temporaries first (a writer holds the lock while its temporary exists).
    bool quota(qint64 incoming, qint64 maxBytes, int maxFiles, const CancelPredicate &cancel, QString &error);
    bool write(const QString &name, const QByteArray &bytes, const CancelPredicate &cancel, QString &error);
    // Swaps verified bytes in place of a safe but damaged blob, then removes the damaged copy.
    bool repair(const QString &name, const QByteArray &bytes, const CancelPredicate &cancel, QString &error);

    int folder() const { return folder_.get(); }

private:
    // A new temporary holding the bytes, synced; its name in temporaryName.
    bool writeTemporary(const QByteArray &bytes, QByteArray &temporaryName, const CancelPredicate &cancel,
                        QString &error);

    Handle folder_;
    Handle lock_;
};

} // namespace parv::plugins
