// The read-ahead thread runs run(); everything else but read and ready runs on the main thread. The thread
// holds the mutex only to wait and to take requests; file input and ring copies happen unlocked.

#include "sources/PcmStream.h"

#include "thread/ThreadName.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace parv::engine {

namespace {

// The thread stops filling when less than one chunk of room is left.
constexpr std::uint64_t kHighWater = PcmStream::kRingBytes - PcmStream::kChunkBytes;

// Both counters are running byte totals that are not wrapped to the ring size. The read-ahead
// thread alone advances written, so for it a stale consumed can only make the result too high,
// never let it overwrite unread bytes.
std::uint64_t buffered(const PcmStream::Buffer &b)
{
    return b.written.load(std::memory_order_acquire) - b.consumed.load(std::memory_order_acquire);
}

void failRing(PcmStream::Buffer &b, const QString &message)
{
    // The message is written before the flag is released, so whoever sees failed may read it
    // without a lock. run does no more work on a failed ring, so the text does not change
    // afterwards.
    b.error = message;
    b.failed.store(true, std::memory_order_release);
}

} // namespace

// run starts at once and uses the mutex, the condition variable and the request fields, so the
// class must declare those before thread.
PcmStream::PcmStream() : thread([this] { run(); }) {}

PcmStream::~PcmStream()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void PcmStream::request(Request next, std::int64_t start, std::int64_t end, bool loopRange)
{
    // A second reference is taken first, because next is moved away under the lock. Request, range
    // and loop flag change together there, so the thread cannot pair a new path with an old range.
    std::shared_ptr<Buffer> ring = next.buffer;
    {
        std::lock_guard lock(mutex);
        pendingRequest = std::move(next);
        rangeStart = start;
        rangeEnd = end;
        loop = loopRange;
        pending = true;
    }
    // Letting go of the old ring does not pull it from under the read-ahead thread, which holds
    // its own reference in taken until it picks up the new request.
    buffer = std::move(ring);
    current = buffer.get();
    wake.notify_all();
}

void PcmStream::seekRange(const QString &path, std::int64_t startFrame, std::int64_t endFrame, bool loopRange)
{
    // With this off, read does not notify, and the thread notices freed room through its 10 ms
    // wait.
    wakeOnRead.store(false, std::memory_order_relaxed);
    request({path, startFrame, std::make_shared<Buffer>(), nullptr}, startFrame, endFrame, loopRange);
}

void PcmStream::seek(const QString &path, std::int64_t startFrame, std::shared_ptr<PcmProgress> progress)
{
    request({path, startFrame, std::make_shared<Buffer>(), std::move(progress)}, 0, -1, false);
}

void PcmStream::clear()
{
    // A request without a ring makes read return false and has the thread close its file, after
    // which a retired path can be deleted.
    request({}, 0, -1, false);
}

void PcmStream::retire(const QString &path)
{
    if (path.isEmpty())
        return;
    {
        std::lock_guard lock(mutex);
        retired.append(path);
    }
    wake.notify_all();
}

bool PcmStream::read(float *out, std::size_t frames)
{
    Buffer *b = current;
    if (!b || b->failed.load(std::memory_order_acquire))
        return false;
    const std::uint64_t bytes = std::uint64_t(frames) * 8;
    // ended first: once it is seen, the written read after it is final.
    const bool ended = b->ended.load(std::memory_order_acquire);
    const std::uint64_t written = b->written.load(std::memory_order_acquire);
    const std::uint64_t consumed = b->consumed.load(std::memory_order_relaxed); // only this side writes it
    const std::uint64_t have = written - consumed;
    // Before the end, a read is all or nothing: a short ring returns false and consumes nothing.
    // After the end, the rest is padded with silence: for 512 frames with 100 left, 800 bytes are
    // copied and 3296 zeroed. An exhausted ring goes on returning true with pure silence.
    if (have < bytes && !ended)
        return false;
    const std::uint64_t n = std::min(have, bytes);
    char *target = reinterpret_cast<char *>(out);
    const std::uint64_t at = consumed % kRingBytes;
    const std::uint64_t first = std::min(n, kRingBytes - at);
    std::memcpy(target, b->ring.data() + at, first);
    std::memcpy(target + first, b->ring.data(), n - first);
    b->consumed.store(consumed + n, std::memory_order_release);
    if (n < bytes)
        std::memset(target + n, 0, bytes - n);
    // Notified without the mutex, so the wake can be missed; the timed wait in run limits the
    // delay to about 10 ms.
    if (wakeOnRead.load(std::memory_order_relaxed))
        wake.notify_one();
    return true;
}

bool PcmStream::ready(std::size_t frames) const
{
    const Buffer *b = current;
    if (!b || b->failed.load(std::memory_order_acquire))
        return false;
    // An ended ring is ready at any fill level, since read pads what is missing.
    const bool ended = b->ended.load(std::memory_order_acquire);
    return buffered(*b) >= std::uint64_t(frames) * 8 || ended;
}

QString PcmStream::error() const
{
    const Buffer *b = current;
    return b && b->failed.load(std::memory_order_acquire) ? b->error : QString();
}

void PcmStream::run()
{
    pthread_setname_np("parv-clip-read");
    QFile file;
    Request taken;
    std::int64_t start = 0, end = -1;
    bool looping = false;
    bool waitingForProgress = false;
    std::int64_t position = 0; // byte offset of the next read
    QStringList doomed;
    std::vector<char> chunk(kChunkBytes);

    for (;;) {
        bool fresh = false;
        {
            std::unique_lock lock(mutex);
            // The thread sleeps only when it has nothing to do; with room in the ring it goes
            // straight on to the next chunk. The wait is timed because new progress and reads
            // without a notify do not wake it.
            if (!pending && !stopping) {
                const Buffer *b = taken.buffer.get();
                if (waitingForProgress || !b || b->ended.load(std::memory_order_acquire)
                    || b->failed.load(std::memory_order_acquire) || buffered(*b) > kHighWater)
                    wake.wait_for(lock, std::chrono::milliseconds(10));
            }
            if (stopping)
                return;
            if (pending) {
                taken = std::move(pendingRequest);
                pendingRequest = {};
                start = rangeStart;
                end = rangeEnd;
                looping = loop;
                pending = false;
                fresh = true;
            }
            doomed += retired;
            retired.clear();
        }

        if (fresh) {
            // The previous file is closed before the deletions below, so a path retired along with
            // this change is no longer held open here.
            file.close();
            waitingForProgress = false;
            if (taken.buffer) {
                file.setFileName(taken.path);
                position = taken.startFrame * 8;
                if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !file.seek(position))
                    failRing(*taken.buffer, file.errorString());
            }
        }

        // A path still being streamed stays on the list until another request replaces it. A
        // failed removal is tried again on the next pass, and a file that is already gone counts
        // as done.
        for (auto it = doomed.begin(); it != doomed.end();) {
            if (taken.buffer && *it == taken.path)
                ++it;
            else if (QFile::remove(*it) || !QFileInfo::exists(*it))
                it = doomed.erase(it);
            else
                ++it;
        }

        Buffer *b = taken.buffer.get();
        if (!b || b->ended.load(std::memory_order_relaxed) || b->failed.load(std::memory_order_relaxed)
            || buffered(*b) > kHighWater)
            continue;
        waitingForProgress = false;

        std::int64_t want = std::int64_t(kChunkBytes);
        if (end >= 0) {
            // A loop continues in the same ring without a gap: for frames 100 to 612, position
            // reaches byte 4896 and returns to 800. If start equals end, the read below asks for 0
            // bytes and the ring ends instead of spinning.
            if (position >= end * 8) {
                if (!looping) {
                    b->ended.store(true, std::memory_order_release);
                    continue;
                }
                position = start * 8;
                if (!file.seek(position)) {
                    failRing(*b, file.errorString());
                    continue;
                }
            }
            want = std::min<std::int64_t>(end * 8 - position, want);
        }
        // The file may still be growing, so only confirmed frames are read. confirmed can be older
        // than finished: if 1000 was loaded just before the writer confirmed 1500 and finished,
        // position 8000 is still below 12000, so the thread waits for another pass instead of
        // ending early.
        if (const PcmProgress *progress = taken.progress.get()) {
            const std::int64_t confirmed = progress->confirmedFrames.load(std::memory_order_acquire) * 8;
            if (position < confirmed) {
                want = std::min(want, confirmed - position);
            } else if (!progress->finished.load(std::memory_order_acquire)
                       || position < progress->totalFrames.load(std::memory_order_acquire) * 8) {
                waitingForProgress = true;
                continue;
            } else {
                b->ended.store(true, std::memory_order_release);
                continue;
            }
        }

        const qint64 got = file.read(chunk.data(), want);
        if (got < 0) {
            failRing(*b, file.errorString());
        } else if (taken.progress && got < want) {
            // Confirmed bytes must already be in the file, so a short read is an error here.
            // Without progress, a short read is accepted and the next pass carries on from there.
            failRing(*b, QStringLiteral("已确认的分离前缀尚未完整写入文件"));
        } else if (got > 0) {
            const std::uint64_t written = b->written.load(std::memory_order_relaxed); // only this thread writes it
            // The fill check above left at least one chunk of room and got is at most one chunk,
            // so the copy cannot reach unread bytes, even when it wraps.
            const std::uint64_t at = written % kRingBytes;
            const std::uint64_t first = std::min<std::uint64_t>(std::uint64_t(got), kRingBytes - at);
            std::memcpy(b->ring.data() + at, chunk.data(), first);
            std::memcpy(b->ring.data(), chunk.data() + first, std::uint64_t(got) - first);
            b->written.store(written + std::uint64_t(got), std::memory_order_release);
            position += got;
        } else if (end < 0 || position >= end * 8) {
            b->ended.store(true, std::memory_order_release);
        } else {
            failRing(*b, QStringLiteral("音效缓存未到预期末尾便结束"));
        }
    }
}

} // namespace parv::engine
