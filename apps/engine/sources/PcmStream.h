#pragma once

// Read-ahead of a raw PCM file (interleaved stereo float, 8 bytes a frame) into a 1 MiB ring. A thread of the
// stream's own copies the file in 32 KiB chunks while there is room; one consumer takes frames out with read
// and ready, which never block, lock or allocate. Requests (seekRange, seek, clear, retire) and the
// destructor belong to the main thread, and a request is made only while no consumer reads.

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace parv::engine {

// How far another writer has filled a file that seek streams from.
struct PcmProgress {
    std::atomic<std::int64_t> confirmedFrames{0};
    std::atomic<bool> finished{false};
    std::atomic<std::int64_t> totalFrames{0};
};

class PcmStream {
public:
    static constexpr std::uint64_t kRingBytes = 1048576;
    static constexpr std::uint64_t kChunkBytes = 32768;

    // One ring; its counters only grow. The thread writes the ring, then publishes written (release); the
    // consumer reads written (acquire), copies, then publishes consumed (release). error is written before
    // failed is set and read only after seeing it.
    struct Buffer {
        std::array<char, kRingBytes> ring;
        std::atomic<std::uint64_t> written{0};
        std::atomic<std::uint64_t> consumed{0};
        std::atomic<bool> ended{false};
        std::atomic<bool> failed{false};
        QString error;
    };

    struct Request {
        QString path;
        std::int64_t startFrame = 0;
        std::shared_ptr<Buffer> buffer;
        std::shared_ptr<PcmProgress> progress;
    };

    // Starts the thread; throws std::system_error when it cannot.
    PcmStream();
    PcmStream(const PcmStream &) = delete;
    PcmStream &operator=(const PcmStream &) = delete;
    ~PcmStream(); // stops and joins the thread

    // Frames [start, end) of the file, again and again when loop is set.
    void seekRange(const QString &path, std::int64_t startFrame, std::int64_t endFrame, bool loop);
    // From startFrame to the end of a file another writer may still be filling, as far as progress confirms.
    void seek(const QString &path, std::int64_t startFrame, std::shared_ptr<PcmProgress> progress);
    // Stops streaming; read and ready then answer false.
    void clear();
    // Hands a file to the thread for deletion.
    void retire(const QString &path);

    // Consumer side. read fills frames × 2 floats: false on a failed ring or an underrun before the end;
    // after the end it takes what is left and zeroes the rest.
    bool read(float *buffer, std::size_t frames);
    bool ready(std::size_t frames) const;
    QString error() const;

private:
    void request(Request next, std::int64_t rangeStart, std::int64_t rangeEnd, bool loop);
    void run();

    std::shared_ptr<Buffer> buffer;
    Buffer *current = nullptr; // the consumer's plain view of buffer: it never copies the shared pointer
    std::mutex mutex;
    std::condition_variable wake;
    Request pendingRequest;
    std::int64_t rangeStart = 0;
    std::int64_t rangeEnd = -1;
    bool loop = false;
    QStringList retired;
    bool pending = false;
    bool stopping = false;
    // Ranged streams never wake the thread from read: it polls every 10 ms instead, so the consumer makes
    // no system call. Set before any consumer reads; relaxed suffices.
    std::atomic<bool> wakeOnRead{true};
    std::thread thread; // last: started once every member above exists
};

} // namespace parv::engine
