// The single-file repair: one cut-off segment file becomes a new valid WAV file. Caller's thread;
// the source is only read, the result is built in a hidden working file and published by one
// rename that never replaces.

#include "recorder/Recorder.h"

#include "recorder/RecordingFormat.h"
#include "recorder/RecordingIo.h"
#include "recorder/SourceFile.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace parv::engine {

namespace {

// A multiple of kFrameBytes (131072 frames), so a full chunk ends on a frame boundary.
constexpr int64_t kRepairChunk = 1048576;

const QString kCancelled = QStringLiteral("恢复已取消，原文件未修改");

// A null pointer means that the caller offers no way to cancel.
bool cancelled(const std::atomic<bool> *cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed); // a plain request, it orders nothing
}

// Whether any 32-bit sample is an infinity or a NaN.
bool holdsNonFinite(const char *bytes, int64_t size)
{
    for (int64_t i = 0; i + 4 <= size; i += 4) {
        uint32_t bits;
        std::memcpy(&bits, bytes + i, 4);
        // The mask drops the sign, and an exponent of all ones marks both infinity and NaN.
        // 0xFF800000, minus infinity, becomes 0x7F800000 and is caught.
        if ((bits & 0x7FFFFFFFu) >= 0x7F800000u)
            return true;
    }
    return false;
}

void putLittle32(char *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = char(value >> (8 * i));
}

// The working file, removed unless published.
struct WorkingFile
{
    QString path;
    int fd = -1;
    bool keep = false;
    // Runs on every return from recover, so the error paths need no cleanup of their own.
    ~WorkingFile()
    {
        RecordingIo::close(fd);
        if (!keep && !path.isEmpty())
            ::unlink(QFile::encodeName(path).constData());
    }
};

} // namespace

// Checks the source, copies its whole frames behind a corrected header into a working file, then
// confirms that the source did not change, syncs and renames. outputPath is filled only on
// success.
bool Recorder::recover(const QString &source, QString &error, QString *outputPath, const std::atomic<bool> *cancel,
                       const QString &destination, int64_t maxFrames)
{
    error.clear();
    if (outputPath)
        outputPath->clear();
    if (cancelled(cancel)) {
        error = kCancelled;
        return false;
    }

    const QString notSupported = QStringLiteral("不是支持恢复的 Parv 48 kHz 立体声浮点 WAV 文件");
    SourceFile in;
    switch (in.open(source)) {
    case SourceFile::Opened:
        break;
    case SourceFile::NotRegular:
        // A FIFO or a device would block the open, and a folder is no recording either.
        error = notSupported;
        return false;
    case SourceFile::Failed:
        error = RecordingIo::errorText();
        return false;
    }
    const SourceFile::Snapshot noted = in.snapshot();
    QByteArray header(kWaveHeaderBytes, Qt::Uninitialized);
    // A file shorter than the header leaves fewer than 44 bytes here, which validRecoveryWave
    // rejects by size.
    header.truncate(int(in.readAt(0, header.data(), kWaveHeaderBytes)));
    if (!validRecoveryWave(header, noted.size)) {
        error = notSupported;
        return false;
    }

    // The frame count comes from the real file size, not from the header. A file of 1057 bytes has
    // 1013 after the header: 126 frames, with the last 5 bytes dropped.
    const int64_t sourceFrames = (noted.size - kWaveHeaderBytes) / kFrameBytes;
    // A negative maxFrames means no limit, and one above the source's length has no effect.
    const int64_t limit = maxFrames >= 0 && maxFrames < sourceFrames ? maxFrames : sourceFrames;
    if (limit <= 0) {
        error = QStringLiteral("文件中没有可恢复的完整音频帧");
        return false;
    }
    // The casts cannot truncate, because validRecoveryWave has already limited the whole file to
    // 4294967295 bytes.
    putLittle32(header.data() + 4, uint32_t(limit * kFrameBytes + 36));
    putLittle32(header.data() + 40, uint32_t(limit * kFrameBytes));

    const QString target = destination.isEmpty()
        ? QFileInfo(absolutePath(source)).absolutePath() + QLatin1Char('/') + QFileInfo(source).completeBaseName()
            + QStringLiteral("-recovered-") + uuidHex() + QStringLiteral(".wav")
        : absolutePath(destination);
    const QFileInfo targetInfo(target);
    // exists follows links and is false for a dangling one, so isSymLink is needed to refuse that
    // name too.
    if (targetInfo.exists() || targetInfo.isSymLink()
        || targetInfo.suffix().compare(QLatin1String("wav"), Qt::CaseInsensitive) != 0) {
        error = QStringLiteral("恢复目标必须是新的 WAV 文件，不能覆盖已有文件");
        return false;
    }

    WorkingFile work;
    // In the target's own folder, because a rename cannot cross file systems.
    work.path = targetInfo.absolutePath() + QStringLiteral("/.parv-recovery-XXXXXX");
    work.fd = RecordingIo::createTemporary(work.path);
    if (work.fd < 0) {
        error = RecordingIo::errorText();
        // No file was created, so the destructor must not try to remove the unfilled template
        // name.
        work.path.clear();
        return false;
    }
    if (RecordingIo::write(work.fd, header.constData(), kWaveHeaderBytes) != kWaveHeaderBytes) {
        error = RecordingIo::errorText();
        return false;
    }

    QByteArray chunk(int(std::min<int64_t>(kRepairChunk, limit * kFrameBytes)), Qt::Uninitialized);
    int64_t offset = kWaveHeaderBytes;
    int64_t remaining = limit * kFrameBytes;
    while (remaining > 0) {
        if (cancelled(cancel)) {
            error = kCancelled;
            return false;
        }
        const int64_t want = std::min(remaining, int64_t(chunk.size()));
        // A read of 0 bytes at the end of the file sets no errno; clearing it first separates that
        // case from a real read error.
        errno = 0;
        const int64_t got = in.readAt(offset, chunk.data(), want);
        // A shorter read is accepted if it ends on a whole frame, which keeps samples aligned for
        // holdsNonFinite and offset on a frame boundary.
        if (got <= 0 || got % kFrameBytes != 0) {
            error = QStringLiteral("恢复时无法读取完整音频帧：")
                + (errno ? RecordingIo::errorText() : QStringLiteral("Unexpected end of file"));
            return false;
        }
        if (holdsNonFinite(chunk.constData(), got)) {
            error = QStringLiteral("录音包含无效采样值，未生成恢复文件");
            return false;
        }
        if (RecordingIo::write(work.fd, chunk.constData(), got) != got) {
            error = RecordingIo::errorText();
            return false;
        }
        offset += got;
        remaining -= got;
    }

    // Must follow the last read, so that a change at any time during the copy is noticed before
    // anything is published.
    if (!in.unchangedSince(noted)) {
        error = QStringLiteral("恢复期间原文件发生变化，请停止写入后重试");
        return false;
    }
    // The last point at which a cancel counts; after it the repair runs to its end.
    if (cancelled(cancel)) {
        error = kCancelled;
        return false;
    }
    // The data must be on the disk before the final name exists, or a power loss could leave a
    // published file with missing contents.
    if (!RecordingIo::syncData(work.fd)) {
        error = RecordingIo::errorText();
        return false;
    }
    RecordingIo::close(work.fd);
    // The target may have appeared since the check above, so this rename is what really prevents
    // an overwrite.
    if (!RecordingIo::renameNoReplace(work.path, target, false)) {
        error = RecordingIo::errorText();
        return false;
    }
    // The file now belongs to the caller, so the destructor must no longer unlink the working
    // name.
    work.keep = true;
    RecordingIo::syncFolder(targetInfo.absolutePath()); // the file is published; a lost entry only loses the copy
    if (outputPath)
        *outputPath = target;
    return true;
}

} // namespace parv::engine
