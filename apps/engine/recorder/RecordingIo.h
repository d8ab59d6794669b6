#pragma once

// The one door through which the recorder's writer and both repairs touch the disk: open, write,
// sync, cut, rename, folder creation and the free-space query. Recorder thread or the repair's
// caller; never the audio thread. Every operation reports failure with errno set, so callers pass
// on the file system's own text (errorText). A test can make the Nth call of an operation fail.
// The plug-in state store, run journal and scan records use the folder-relative calls below.

#include <QString>

#include <cstdint>
#include <functional>

namespace parv::engine {

class RecordingIo
{
public:
    enum class Op { Open, Write, Sync, Cut, Rename, MakeFolder, FreeSpace, Link, Unlink, Count };

    // A new file, write-only (O_EXCL: an existing name fails). -1 on failure.
    static int createNew(const QString &path);
    // A new uniquely named file from a template ending in XXXXXX, read-write; the name is returned in path.
    static int createTemporary(QString &pathTemplate);
    // A new uniquely named folder from a template ending in XXXXXX; false on failure.
    static bool createTemporaryFolder(QString &pathTemplate);
    // The folder with all missing parents.
    static bool makeFolder(const QString &path);
    // Appends all bytes; returns the bytes written (fewer on failure).
    static int64_t write(int fd, const void *data, int64_t size);
    // Writes all bytes at an offset without moving the file position; true only when all were written.
    static bool writeAt(int fd, int64_t offset, const void *data, int64_t size);
    static bool syncData(int fd);
    // fsync of a folder, so that a created or renamed entry survives power loss.
    static bool syncFolder(const QString &path);
    static bool cut(int fd, int64_t size);
    // Replaces the target if it exists (the session file's atomic replace).
    static bool replace(const QString &from, const QString &to);
    // Never replaces: a file that appeared meanwhile makes it fail. A file system without the
    // no-replace flag gets link and unlink for a file and a failure for a folder.
    static bool renameNoReplace(const QString &from, const QString &to, bool folder);
    // Folder-relative forms: ::openat (mode used with O_CREAT), fsync of a file or folder, ::mkdirat,
    // an exclusive rename (renameat2 no-replace, else link and unlink; never a plain rename), an
    // atomic exchange of two names, ::linkat without following links and ::unlinkat.
    static int openAt(int folder, const char *name, int flags, unsigned mode = 0);
    static bool syncAll(int fd);
    static bool makeFolderAt(int folder, const char *name, unsigned mode);
    static bool renameNoReplaceAt(int fromFolder, const char *from, int toFolder, const char *to);
    static bool exchangeAt(int folder, const char *first, const char *second);
    static bool linkAt(int fromFolder, const char *from, int toFolder, const char *to);
    static bool unlinkAt(int folder, const char *name, int flags = 0);
    // Bytes available to us on the volume of the path; -1 when it cannot be queried.
    static int64_t freeSpace(const QString &path);

    static void close(int &fd);
    static QString errorText(int error);
    static QString errorText();

    // Test hooks. failOn: the nth call of op from now (1 = the next) fails with the given errno; a
    // failing write first writes half of its bytes. freeSpaceOverride: reported instead of the
    // volume's real free space while not -1. Both are process-wide; reset clears them.
    static void failOn(Op op, int nth, int error = 5 /* EIO */);
    // Runs the action just before the nth call of op from now, which then goes ahead (a writer
    // that changes a source while a repair reads it).
    static void actOn(Op op, int nth, std::function<void()> action);
    static void setFreeSpaceOverride(int64_t bytes);
    static void resetFaults();
};

} // namespace parv::engine
