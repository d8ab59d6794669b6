/*
 * Opens buffered readers over ranges of a spooled clip and limits how many exist at once. Opening
 * checks the range, claims a place in the shared count, starts the stream and polls until enough
 * is buffered. From then on the reader only serves what is already buffered, and its destructor
 * gives the place back.
 */
#include "sources/EffectStream.h"

#include "sources/EffectDiskSpool.h"
#include "sources/EffectStreamReader.h"
#include "sources/PcmStream.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <atomic>
#include <thread>

namespace parv::engine {

namespace {

constexpr int kMaxReaders = 8;
constexpr std::int64_t kPrefillFrames = 16384;

// Raised by compare-and-swap below the limit, lowered by each reader's destructor; guards nothing else.
std::atomic<int> readers{0};

class Reader final : public EffectStreamReader {
public:
    explicit Reader(std::shared_ptr<const EffectDiskPcm> clip) : disk(std::move(clip)) {}
    ~Reader() override
    {
        stream.reset(); // stops and joins the read-ahead thread
        // Lowered only after the stream is gone, so a reader still shutting down its thread counts
        // towards the limit.
        readers.fetch_sub(1, std::memory_order_relaxed);
    }

    bool read(float *buffer, std::size_t frames) override
    {
        // Testing ready first means a read that would run short is never tried. One such miss
        // fails the reader for good, and renderEffects ends the voice on the false it gets.
        if (!failed.load(std::memory_order_relaxed) && stream->ready(frames) && stream->read(buffer, frames))
            return true;
        // Sticky; other threads only ever see it go from 0 to 1, and nothing is published with it.
        failed.store(1, std::memory_order_relaxed);
        return false;
    }
    bool ready(std::size_t frames) const override
    {
        return !failed.load(std::memory_order_relaxed) && stream->ready(frames);
    }
    std::int64_t sampleCount() const override { return disk->frames * 2; }
    bool failure() const override { return failed.load(std::memory_order_relaxed) != 0; }

    std::shared_ptr<const EffectDiskPcm> disk;
    std::unique_ptr<PcmStream> stream;
    std::atomic<int> failed{0};
};

} // namespace

int effectStreamReaderCount()
{
    return readers.load(std::memory_order_relaxed);
}

std::shared_ptr<EffectStreamReader> prepareEffectStream(std::shared_ptr<const EffectDiskPcm> clip,
                                                        std::int64_t start, std::int64_t end, bool loop,
                                                        QString &error)
{
    // A frame is two 4-byte floats, so 48000 frames need a file of exactly 384000 bytes. A missing
    // file reports size 0 and is refused too.
    if (!clip || start < 0 || start % 2 != 0 || end % 2 != 0 || end <= start || end > clip->frames * 2
        || QFileInfo(clip->path).size() != clip->frames * 8) {
        error = QStringLiteral("音效磁盘缓存区间或完整性无效，请重新准备");
        return nullptr;
    }
    int seen = readers.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the limit is tested again with the current count before
    // the next try.
    do {
        if (seen >= kMaxReaders) {
            error = QStringLiteral("8 个音效读取器正在使用，请停止音效后重试");
            return nullptr;
        }
    } while (!readers.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));

    std::shared_ptr<Reader> reader;
    try {
        reader = std::make_shared<Reader>(clip);
        reader->stream = std::make_unique<PcmStream>();
        reader->stream->seekRange(clip->path, start / 2, end / 2, loop);
    } catch (...) {
        // Without a Reader object no destructor will run, so the claimed place must be returned by
        // hand here and only here.
        if (!reader)
            readers.fetch_sub(1, std::memory_order_relaxed);
        error = QStringLiteral("音效读取器无法分配，未开始播放");
        return nullptr; // a reader made already returns its slot as it goes
    }
    // A short range without loop can never buffer more than itself: samples 0 to 2000 wait for
    // 1000 frames. A loop wraps round and can fill the whole target.
    const std::size_t target = std::size_t(loop ? kPrefillFrames : std::min(kPrefillFrames, (end - start) / 2));
    QElapsedTimer elapsed;
    elapsed.start();
    while (!reader->ready(target) && reader->stream->error().isEmpty() && elapsed.elapsed() <= 249)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked again because the wait also ends on a stream error or on timeout. Returning null
    // destroys the reader, which stops its thread and frees its place.
    if (!reader->ready(target)) {
        error = QStringLiteral("音效磁盘缓存未能及时预读，本次未播放，请重试");
        return nullptr;
    }
    return reader;
}

} // namespace parv::engine
