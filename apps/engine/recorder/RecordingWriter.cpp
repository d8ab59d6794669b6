// Recorder thread: the writer operations that produce a recording's files (segments, journal,
// session file), in the order that lets the repairs rebuild a recording cut off at any moment.

#include "recorder/Recorder.h"

#include "recorder/RecorderData.h"
#include "recorder/RecordingFormat.h"
#include "recorder/RecordingIo.h"

#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::engine {

namespace {

int64_t fileSize(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? int64_t(info.st_size) : 0;
}

// A new segment file that appears under its name only with its whole header on the disk, so that
// no crash leaves a segment shorter than a header (which recovery would refuse). Like a plain
// create it fails when the name exists. The position is left after the header.
int createSegmentFile(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    QString temporary = path.left(slash + 1) + QLatin1Char('.') + path.mid(slash + 1) + QStringLiteral(".XXXXXX");
    const int fd = RecordingIo::createTemporary(temporary);
    if (fd < 0)
        return -1;
    const auto header = waveHeader(0);
    if (RecordingIo::write(fd, header.data(), kWaveHeaderBytes) == kWaveHeaderBytes && RecordingIo::syncData(fd)
        && RecordingIo::renameNoReplace(temporary, path, false))
        return fd;
    const int error = errno;
    ::unlink(QFile::encodeName(temporary).constData());
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace

bool Recorder::openSegment()
{
    const QString stem = d->basePath + segmentSuffix(d->segmentIndex + 1);
    d->segmentDataBytes = 0;
    d->dryPath = stem + QStringLiteral("-dry.wav");
    d->livePath = stem + QStringLiteral("-live.wav");
    d->dryFd = createSegmentFile(d->dryPath);
    if (d->dryFd >= 0)
        d->liveFd = createSegmentFile(d->livePath);
    // Both names must survive power loss before the session file may point at them.
    if (d->dryFd < 0 || d->liveFd < 0 || !RecordingIo::syncFolder(d->folder)) {
        RecordingIo::close(d->dryFd);
        RecordingIo::close(d->liveFd);
        return false;
    }
    ++d->segmentIndex;
    return true;
}

// Written in place at offset 0 without moving the file position, so appends go on at the end.
bool Recorder::writeHeader(int fd, uint32_t dataBytes)
{
    const auto header = waveHeader(dataBytes);
    return RecordingIo::writeAt(fd, 0, header.data(), kWaveHeaderBytes);
}

void Recorder::finishSegment()
{
    if (d->dryFd < 0 || d->liveFd < 0)
        return;
    const int64_t shorter = std::min(fileSize(d->dryFd), fileSize(d->liveFd));
    const uint64_t dataBytes = shorter > kWaveHeaderBytes ? uint64_t(shorter - kWaveHeaderBytes) / kFrameBytes * kFrameBytes
                                                          : 0;
    for (int *fd : {&d->dryFd, &d->liveFd}) {
        // Each step is tried even after one failed: a header that gives the common length keeps
        // the file readable when only the cut failed.
        const bool cut = RecordingIo::cut(*fd, int64_t(kWaveHeaderBytes + dataBytes));
        const bool header = writeHeader(*fd, uint32_t(dataBytes));
        const bool synced = RecordingIo::syncData(*fd);
        if (!cut || !header || !synced)
            fail(SegmentFailed);
        RecordingIo::close(*fd);
    }
    QJsonObject record;
    record.insert(QStringLiteral("dry"), d->dryPath);
    record.insert(QStringLiteral("live"), d->livePath);
    record.insert(QStringLiteral("firstFrame"), qint64(d->framesBeforeSegment));
    record.insert(QStringLiteral("frames"), qint64(dataBytes / kFrameBytes));
    d->segments.append(record);
    d->framesBeforeSegment += dataBytes / kFrameBytes;
    d->segmentDataBytes = 0;
    d->framesWritten.store(d->framesBeforeSegment);
}

void Recorder::drainMarkers()
{
    uint64_t remaining = d->events.readable(); // lines queued later wait for the next call
    while (remaining > 0) {
        const uint64_t chunk = std::min(remaining, kJournalChunk);
        d->events.read(d->journalChunk, chunk);
        remaining -= chunk;
        if (d->journalFd < 0 || RecordingIo::write(d->journalFd, d->journalChunk, int64_t(chunk)) != int64_t(chunk)) {
            failOnce(MetadataFailed);
            return;
        }
        d->journalBytes += chunk;
        d->journalLines += uint64_t(std::count(d->journalChunk, d->journalChunk + chunk, '\n'));
        d->sessionDue = true;
    }
}

void Recorder::writeMetadata(const QString &status)
{
    drainMarkers();
    if (d->journalFd >= 0 && !RecordingIo::syncData(d->journalFd))
        failOnce(MetadataFailed);

    const int code = d->errorCode.load();
    QJsonObject session = d->session;
    session.insert(QStringLiteral("eventCount"), qint64(d->journalLines));
    session.insert(QStringLiteral("eventBytes"), qint64(d->journalBytes));
    session.insert(QStringLiteral("status"), code == NoError ? status : QStringLiteral("failed"));
    session.insert(QStringLiteral("frames"), qint64(d->framesWritten.load()));
    session.insert(QStringLiteral("segments"), d->segments);
    session.insert(QStringLiteral("error"), errorMessage(code));
    if (d->dryFd >= 0) {
        QJsonObject current;
        current.insert(QStringLiteral("dry"), d->dryPath);
        current.insert(QStringLiteral("live"), d->livePath);
        current.insert(QStringLiteral("firstFrame"), qint64(d->framesBeforeSegment));
        current.insert(QStringLiteral("frames"), qint64(d->segmentDataBytes / kFrameBytes));
        session.insert(QStringLiteral("currentSegment"), current);
    }
    d->sessionDue = false;
    d->sessionTimer.start();

    // Atomic replace: readers see the previous or the next whole file, before and after power loss.
    const QByteArray text = QJsonDocument(session).toJson(QJsonDocument::Indented);
    const QString target = metadataPath();
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    QString temporary = target.left(slash + 1) + QLatin1Char('.') + target.mid(slash + 1) + QStringLiteral(".XXXXXX");
    int fd = RecordingIo::createTemporary(temporary);
    const bool created = fd >= 0;
    bool ok = created && RecordingIo::write(fd, text.constData(), text.size()) == text.size()
        && RecordingIo::syncData(fd);
    RecordingIo::close(fd);
    ok = ok && RecordingIo::replace(temporary, target);
    if (!ok && created)
        QFile::remove(temporary);
    if (!ok || !RecordingIo::syncFolder(d->folder))
        failOnce(MetadataFailed);
}

} // namespace parv::engine
