// Disk streaming of spooled clips: ranges, loops across ring wraps, the reader limit, files that are short
// or shortened, underruns that fail for good, and a consumer that never allocates, locks or waits.

#include "audio/realtime/EffectVoices.h"
#include "sources/EffectDiskSpool.h"
#include "sources/EffectStream.h"
#include "sources/EffectStreamReader.h"
#include "sources/PcmStream.h"

#include "parv/testing/RealtimeGuard.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace parv::engine;

namespace {

// A clip whose sample i is i (exact in float up to 2^24).
std::shared_ptr<const EffectDiskPcm> rampClip(const QTemporaryDir &dir, std::int64_t frames, const char *name = "ramp")
{
    const QString path = dir.filePath(QString("parv-effect-%1.pcm").arg(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    std::vector<float> samples(std::size_t(frames * 2));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(i);
    file.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * 4));
    file.close();
    // No reservation: the test's files are not counted against the budget.
    return std::make_shared<const EffectDiskPcm>(path, frames, nullptr, nullptr);
}

// Waits (generously) until the stream can serve frames.
bool waitReady(EffectStreamReader &reader, std::size_t frames)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reader.ready(frames)) {
        if (reader.failure() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(PcmStream, AShortRangeEndsWithZeros)
{
    QTemporaryDir dir;
    auto clip = rampClip(dir, 1000);
    QString error;
    auto reader = prepareEffectStream(clip, 200, 400, false, error); // frames 100 to 199
    ASSERT_TRUE(reader) << error.toStdString();
    EXPECT_TRUE(reader->ready(100));
    EXPECT_TRUE(reader->ready(4096)); // ended: any size is served
    std::vector<float> out(512, -1.0f);
    ASSERT_TRUE(reader->read(out.data(), 256));
    for (std::size_t i = 0; i < 200; ++i)
        ASSERT_EQ(out[i], float(200 + i)) << i;
    for (std::size_t i = 200; i < 512; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(reader->sampleCount(), 2000);
    EXPECT_FALSE(reader->failure());
}

// A loop over three ring wraps delivers the range again and again, bit for bit, and never ends. The reads
// themselves run under the real-time trap.
TEST(PcmStream, ALoopAcrossRingWrapsEqualsTheFileBitForBit)
{
    QTemporaryDir dir;
    const std::int64_t frames = 50001; // an odd frame count: the range never lines up with the ring
    auto clip = rampClip(dir, frames);
    QString error;
    auto reader = prepareEffectStream(clip, 2, frames * 2, true, error);
    ASSERT_TRUE(reader) << error.toStdString();
    const std::int64_t rangeFrames = frames - 1;
    const std::int64_t total = 3 * std::int64_t(PcmStream::kRingBytes / 8) + 12345;
    std::vector<float> block(2 * 240);
    std::int64_t at = 0;
    std::size_t allocations = 0, locks = 0, waits = 0;
    while (at < total) {
        ASSERT_TRUE(waitReady(*reader, 240)) << at;
        bool ok = false;
        {
            parv::testing::RealtimeGuard guard;
            ok = reader->read(block.data(), 240);
            allocations += guard.allocations() + guard.frees();
            locks += guard.locks();
            waits += guard.waits();
        }
        ASSERT_TRUE(ok) << at;
        for (std::size_t k = 0; k < 240; ++k) {
            const std::int64_t frame = 1 + (at + std::int64_t(k)) % rangeFrames;
            ASSERT_EQ(block[2 * k], float(2 * frame)) << at + std::int64_t(k);
            ASSERT_EQ(block[2 * k + 1], float(2 * frame + 1)) << at + std::int64_t(k);
        }
        at += 240;
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(waits, 0u);
}

TEST(PcmStream, RefusesBadRangesAndShortenedFiles)
{
    QTemporaryDir dir;
    auto clip = rampClip(dir, 100);
    const struct {
        const char *name;
        std::int64_t start, end;
    } cases[] = {{"odd start", 1, 10}, {"odd end", 0, 9}, {"empty", 10, 10}, {"negative", -2, 10},
                 {"beyond the clip", 0, 202}};
    for (const auto &c : cases) {
        QString error;
        EXPECT_FALSE(prepareEffectStream(clip, c.start, c.end, false, error)) << c.name;
        EXPECT_EQ(error, "音效磁盘缓存区间或完整性无效，请重新准备") << c.name;
    }
    QString error;
    EXPECT_FALSE(prepareEffectStream(nullptr, 0, 2, false, error));
    QFile::resize(clip->path, 799);
    EXPECT_FALSE(prepareEffectStream(clip, 0, 200, false, error));
    EXPECT_EQ(error, "音效磁盘缓存区间或完整性无效，请重新准备");
    EXPECT_EQ(effectStreamReaderCount(), 0);
}

TEST(PcmStream, AtMostEightReaders)
{
    QTemporaryDir dir;
    auto clip = rampClip(dir, 100);
    std::vector<std::shared_ptr<EffectStreamReader>> readers;
    QString error;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(prepareEffectStream(clip, 0, 200, true, error));
        ASSERT_TRUE(readers.back()) << error.toStdString();
    }
    EXPECT_EQ(effectStreamReaderCount(), 8);
    EXPECT_FALSE(prepareEffectStream(clip, 0, 200, true, error));
    EXPECT_EQ(error, "8 个音效读取器正在使用，请停止音效后重试");
    readers.pop_back();
    EXPECT_TRUE(prepareEffectStream(clip, 0, 200, true, error));
    readers.clear();
    EXPECT_EQ(effectStreamReaderCount(), 0);
}

TEST(PcmStream, FailuresAreSticky)
{
    QTemporaryDir dir;
    // A file that ends before the range does: the stream fails with the premature end.
    {
        PcmStream stream;
        auto clip = rampClip(dir, 100, "short");
        stream.seekRange(clip->path, 0, 200, false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stream.error().isEmpty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(stream.error(), "音效缓存未到预期末尾便结束");
        std::vector<float> out(2);
        EXPECT_FALSE(stream.read(out.data(), 1));
        EXPECT_FALSE(stream.ready(1));
    }
    // A consumer faster than the disk (here: asking more than the ring ever holds) fails its read, and the
    // reader stays failed while the ring holds plenty.
    auto clip = rampClip(dir, 200000, "long");
    QString error;
    auto reader = prepareEffectStream(clip, 0, 400000, false, error);
    ASSERT_TRUE(reader) << error.toStdString();
    std::vector<float> out(2 * 140000);
    EXPECT_FALSE(reader->read(out.data(), 140000));
    EXPECT_TRUE(reader->failure());
    EXPECT_FALSE(reader->ready(1));
    EXPECT_FALSE(reader->read(out.data(), 1));
}

// The audio host's voice render over a real reader of a spool file: thousands of blocks of a loop across
// ring wraps, sample-exact, without allocating, locking or waiting; then an underrun ends the voice.
TEST(PcmStream, TheHostRendersASpooledLoopInRealTime)
{
    QTemporaryDir dir;
    const std::int64_t frames = 20001;
    auto clip = rampClip(dir, frames);
    QString error;
    auto reader = prepareEffectStream(clip, 0, frames * 2, true, error);
    ASSERT_TRUE(reader) << error.toStdString();
    parv::engine::private_audio::RawEffect voice;
    voice.stream = reader.get();
    voice.end = std::uint64_t(frames * 2);
    voice.loop = true;
    voice.active = true;
    voice.effectId = 1;
    constexpr std::size_t kBlock = 240;
    std::vector<float> block(2 * kBlock), effects(2 * kBlock), monitor(2 * kBlock), live(2 * kBlock),
        preview(2 * kBlock);
    const parv::engine::private_audio::EffectBuses buses{effects.data(), monitor.data(), live.data(), preview.data()};
    std::int64_t at = 0;
    bool clean = true;
    for (int n = 0; n < 3000; ++n) {
        ASSERT_TRUE(waitReady(*reader, kBlock)) << n;
        std::fill(block.begin(), block.end(), 0.0f);
        std::fill(effects.begin(), effects.end(), 0.0f);
        bool playing = false;
        {
            parv::testing::RealtimeGuard guard;
            playing = parv::engine::private_audio::renderVoice(voice, block.data(), buses, kBlock);
            clean = clean && guard.clean();
        }
        ASSERT_TRUE(playing) << n;
        for (std::size_t k = 0; k < kBlock; ++k) {
            const std::int64_t frame = (at + std::int64_t(k)) % frames;
            ASSERT_EQ(effects[2 * k], float(2 * frame)) << n << " " << k;
        }
        at += kBlock;
    }
    EXPECT_TRUE(clean);
    std::vector<float> huge(2 * 140000);
    std::vector<float> hugeBus(2 * 140000);
    const parv::engine::private_audio::EffectBuses wide{hugeBus.data(), hugeBus.data(), hugeBus.data(),
                                                        hugeBus.data()};
    EXPECT_FALSE(parv::engine::private_audio::renderVoice(voice, huge.data(), wide, 140000));
    EXPECT_TRUE(reader->failure());
}
