// Recorder thread: preparing a recording, the 10 ms drain of both rings into the files, and the end
// of a recording. Only this thread touches the writer state.

#include "recorder/Recorder.h"

#include "recorder/RecorderData.h"
#include "recorder/RecordingFormat.h"
#include "recorder/RecordingIo.h"

#include <QTimer>

#include <algorithm>

namespace parv::engine {

// Sets up the session object, the journal and the first segment, then starts the timer that drives
// drain. Each early return leaves finished set, here directly or through finish, so a waiter is
// released even when nothing was recorded.
void Recorder::prepare(const QJsonObject &initialState)
{
    // A stop can arrive before this runs. Nothing has been created yet, so it ends without calling
    // finish, which would write metadata.
    if (d->stopRequested.load()) {
        d->startPending.store(false);
        d->finished.store(true, std::memory_order_release);
        return;
    }

    if (!RecordingIo::makeFolder(d->folder)) {
        fail(FolderFailed);
        d->startPending.store(false);
        d->finished.store(true, std::memory_order_release);
        return;
    }

    d->segments = QJsonArray();
    d->session = initialState;
    d->session.remove(QStringLiteral("pauses"));
    d->session.remove(QStringLiteral("events"));
    d->journalLines = 0;
    d->journalBytes = 0;
    d->sessionDue = false;
    d->sessionTimer.invalidate();
    // The text after the last slash. Without a slash lastIndexOf gives -1, so mid(0) keeps the
    // whole path.
    const QString baseName = d->basePath.mid(d->basePath.lastIndexOf(QLatin1Char('/')) + 1);
    d->session.insert(QStringLiteral("version"), 2);
    d->session.insert(QStringLiteral("eventsFile"), baseName + QStringLiteral("-events.jsonl"));
    d->session.insert(QStringLiteral("sampleRate"), 48000);
    d->session.insert(QStringLiteral("channels"), 2);
    d->session.insert(QStringLiteral("format"), QStringLiteral("float32"));
    d->session.insert(QStringLiteral("startedAt"), utcStamp());
    d->session.insert(QStringLiteral("dryTap"),
                      QStringLiteral("pre-gain; no voice effects; privacy mute applied; delayed only to align "
                                     "with recorded microphone branch"));
    d->freeSpace.store(RecordingIo::freeSpace(d->folder));

    d->journalFd = RecordingIo::createNew(d->basePath + QStringLiteral("-events.jsonl"));
    // The new name must survive power loss as well as the lines written to it later.
    if (d->journalFd < 0 || !RecordingIo::syncFolder(d->folder)) {
        failOnce(MetadataFailed);
        finish();
        return;
    }
    if (!openSegment()) {
        fail(SegmentFailed);
        finish();
        return;
    }
    writeMetadata(QStringLiteral("preparing"));

    // Stricter than drain: at this point any error ends the recording, while drain goes on with
    // codes below SegmentFailed. It also catches an error raised while the metadata was written.
    if (d->errorCode.load() != NoError || d->stopRequested.load()) {
        finish();
        return;
    }
    d->drainTimer->start();
    d->ready.store(true);
}

// One timer tick: markers first, then all queued audio, then the stop request, then metadata if
// due. Each failure path goes through finish, which also stops the timer.
void Recorder::drain()
{
    if (d->finished.load())
        return;
    drainMarkers();
    // The numeric order of the error codes matters: a code below SegmentFailed is recorded but
    // lets the drain continue.
    if (d->errorCode.load() >= SegmentFailed) {
        finish();
        return;
    }
    while (d->audio.readable() >= kRingFrameBytes) {
        // Rolls over only when more audio is waiting, so a stop at an exactly full segment opens
        // no empty one. segmentLimit must be a multiple of kFrameBytes; otherwise room could
        // become 0 and the loop would make no progress.
        if (d->segmentDataBytes >= d->segmentLimit && !rollOver()) {
            finish();
            return;
        }
        const uint64_t waiting = d->audio.readable() / kRingFrameBytes;
        const uint64_t room = (d->segmentLimit - d->segmentDataBytes) / kFrameBytes;
        const uint64_t frames = std::min({waiting, room, kMaxPushFrames});
        d->audio.read(d->ringBlock, frames * kRingFrameBytes);
        // A ring frame holds four samples, the dry pair and then the live pair. For i = 1, ring
        // samples 4 and 5 go to dry 2 and 3, and samples 6 and 7 go to live 2 and 3.
        for (uint64_t i = 0; i < frames; ++i) {
            d->dryBlock[2 * i] = d->ringBlock[4 * i];
            d->dryBlock[2 * i + 1] = d->ringBlock[4 * i + 1];
            d->liveBlock[2 * i] = d->ringBlock[4 * i + 2];
            d->liveBlock[2 * i + 1] = d->ringBlock[4 * i + 3];
        }
        if (!writeBlock(frames)) {
            fail(SegmentFailed);
            finish();
            return;
        }
    }

    // Tested after the loop, so audio already queued when the stop was requested still reaches the
    // files.
    if (d->stopRequested.load()) {
        finish();
        return;
    }
    const QString status = d->paused.load() ? QStringLiteral("paused") : QStringLiteral("recording");
    // exchange clears the request as it reads it, so one request causes one write. Other changes
    // wait until kSessionIntervalMs has passed.
    if (d->sessionNow.exchange(false))
        writeMetadata(status);
    else if (d->sessionDue && d->sessionTimer.isValid() && d->sessionTimer.elapsed() >= kSessionIntervalMs)
        writeMetadata(status);
}

// Appends one block to both stems and refreshes the headers at every whole 48000 frames of the segment.
bool Recorder::writeBlock(uint64_t frames)
{
    const int64_t bytes = int64_t(frames * kFrameBytes);
    // A short write counts as failure. The size advances only after both stems took the whole
    // block, so it never covers data that one of them lacks.
    if (RecordingIo::write(d->dryFd, d->dryBlock, bytes) != bytes
        || RecordingIo::write(d->liveFd, d->liveBlock, bytes) != bytes)
        return false;
    d->segmentDataBytes += uint64_t(bytes);
    d->framesWritten.store(d->framesBeforeSegment + d->segmentDataBytes / kFrameBytes);
    // A remainder below the block size means this block reached or crossed a refresh boundary.
    // With 480 frames, a total of 48100 leaves 100 and refreshes; a total of 47900 does not.
    if ((d->segmentDataBytes / kFrameBytes) % kRefreshFrames >= frames)
        return true;

    const auto dataBytes = uint32_t(d->segmentDataBytes);
    if (!writeHeader(d->dryFd, dataBytes) || !writeHeader(d->liveFd, dataBytes))
        return false;
    // Flushed to the disk, not only to the kernel: the refreshed size must survive power loss.
    if (!RecordingIo::syncData(d->dryFd) || !RecordingIo::syncData(d->liveFd))
        return false;
    const int64_t free = RecordingIo::freeSpace(d->folder);
    d->freeSpace.store(free);
    // A negative value means the query failed, which does not end the recording. Too little space
    // returns false, and drain reports that as SegmentFailed.
    if (free >= 0 && free < kMinFreeBytes)
        return false;
    writeMetadata(d->paused.load() ? QStringLiteral("paused") : QStringLiteral("recording"));
    return true;
}

// Closes the full segment and opens the next; false when the recording must end.
bool Recorder::rollOver()
{
    finishSegment();
    // Closing the old segment may itself have raised an error, so the code is checked before a new
    // file is created.
    if (d->errorCode.load() > RingOverflow) {
        fail(SegmentFailed);
        return false;
    }
    if (!openSegment()) {
        fail(SegmentFailed);
        return false;
    }
    writeMetadata(QStringLiteral("recording"));
    return d->errorCode.load() < SegmentFailed;
}

// The common end for success and failure. The segment is finished while its descriptors are still
// open, and finished is stored last with release order, so a thread that reads it with acquire
// sees everything written before.
void Recorder::finish()
{
    d->drainTimer->stop();
    finishSegment();
    RecordingIo::close(d->dryFd);
    RecordingIo::close(d->liveFd);
    d->accepting.store(false);
    d->ready.store(false);
    d->startPending.store(false);
    // Any recorded error gives "failed", including one that let drain continue to a normal stop.
    writeMetadata(d->errorCode.load() == NoError ? QStringLiteral("complete") : QStringLiteral("failed"));
    RecordingIo::close(d->journalFd);
    d->finished.store(true, std::memory_order_release);
}

} // namespace parv::engine
