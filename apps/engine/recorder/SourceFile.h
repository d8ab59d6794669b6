#pragma once

// A recording file that a repair only reads: opened without ever blocking on a FIFO or a device,
// read by offset, and compared afterwards with what it was, to notice a writer still at work.
// Caller's thread.

#include <QString>

#include <cstdint>

namespace parv::engine {

class SourceFile
{
public:
    enum Outcome { Opened, NotRegular, Failed };

    // What identifies the file's content: its canonical path, size and modification time.
    struct Snapshot
    {
        QString path;
        int64_t size = -1;
        int64_t modifiedNs = 0;
        bool operator==(const Snapshot &) const = default;
    };

    SourceFile() = default;
    ~SourceFile();
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // Anything but a regular file (symbolic links followed) is refused before it is opened; Failed
    // leaves errno set.
    Outcome open(const QString &path);
    Snapshot snapshot() const { return opened_; }
    // Bytes read at the offset (fewer at the end of the file); -1 with errno set on failure.
    int64_t readAt(int64_t offset, char *data, int64_t size) const;
    // Whether the path still names the same content as the noted snapshot.
    bool unchangedSince(const Snapshot &noted) const;

    // The snapshot of a path now (symbolic links followed); size -1 when it cannot be looked at.
    static Snapshot look(const QString &path);

private:
    QString path_;
    Snapshot opened_;
    int fd_ = -1;
};

} // namespace parv::engine
