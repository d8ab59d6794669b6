// The song decoder through the platform decoder, on click tracks written with libsndfile: the raw file, the
// waveform and the tempo; refusals that leave no output file; a cancel set by another thread; and a call
// from a thread of its own.

#include "runtime/tests/ClipFiles.h"
#include "sources/SongDecoder.h"
#include "sources/TempoEstimator.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace parv::engine;

namespace {

// A click track at the tempo (bpm), as the estimator's self test makes it, for the given seconds.
bool writeClicks(const QString &path, double tempo, int seconds)
{
    return parv::testing::writeSignal(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, std::int64_t(seconds) * 48000,
                                      [tempo](std::int64_t f) {
                                          const double d = std::floor(std::fmod(double(f), 2880000.0 / tempo));
                                          return d < 480 ? float(0.7 * std::exp(-d / 100.0) * std::cos(0.3 * d)) : 0.0f;
                                      });
}

} // namespace

TEST(SongDecoder, TempoEstimatorOnSyntheticMaterial)
{
    EXPECT_TRUE(bpmSelfTest());
    TempoEstimator shortSong; // under 8 s: no estimate
    for (int f = 0; f < 48000 * 7; ++f)
        shortSong.add(f % 24000 < 480 ? 0.7f : 0.0f, 0.0f);
    EXPECT_EQ(shortSong.estimate(), (std::pair<double, double>{0, 0}));
}

TEST(SongDecoder, DecodesAClickTrackWithItsTempo)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("clicks.wav"), output = dir.filePath("song.pcm");
    ASSERT_TRUE(writeClicks(source, 120, 16));
    const DecodedSong song = decodeSong(source, output, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(song.error.isEmpty()) << song.error.toStdString();
    EXPECT_EQ(song.frames, 16 * 48000);
    EXPECT_EQ(QFileInfo(output).size(), song.frames * 8);
    ASSERT_EQ(song.waveform.size(), 256);
    EXPECT_NEAR(song.waveform[0].toDouble(), 0.7, 0.01);
    EXPECT_NEAR(song.bpm, 120, 1.5);
    EXPECT_GE(song.bpmConfidence, 0.5);

    // The same on a thread with its own event loop.
    const QString second = dir.filePath("song2.pcm");
    DecodedSong threaded;
    QThread *thread = QThread::create([&] { threaded = decodeSong(source, second, nullptr); });
    thread->start();
    ASSERT_TRUE(thread->wait(60000));
    delete thread;
    EXPECT_TRUE(threaded.error.isEmpty()) << threaded.error.toStdString();
    EXPECT_EQ(threaded.frames, 16 * 48000);
}

TEST(SongDecoder, FailuresLeaveNoOutput)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("clicks.wav");
    ASSERT_TRUE(writeClicks(source, 90, 2));
    // An output that exists is refused and left as it was.
    const QString existing = dir.filePath("existing.pcm");
    QFile e(existing);
    ASSERT_TRUE(e.open(QIODevice::WriteOnly));
    e.write("keep");
    e.close();
    DecodedSong song = decodeSong(source, existing, nullptr);
    EXPECT_FALSE(song.error.isEmpty());
    QFile kept(existing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "keep");

    const QString output = dir.filePath("out.pcm");
    song = decodeSongBounded(source, output, nullptr, 1000);
    EXPECT_EQ(song.error, "音频超过此次准备的 PCM 容量上限");
    EXPECT_FALSE(QFile::exists(output));

    // A cancel set from another thread.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread([cancel] { cancel->store(true); }).join();
    song = decodeSong(source, output, cancel);
    EXPECT_EQ(song.error, "歌曲加载已取消");
    EXPECT_FALSE(QFile::exists(output));

    QFile empty(dir.filePath("empty.mp3"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    song = decodeSong(empty.fileName(), output, nullptr);
    EXPECT_FALSE(song.error.isEmpty());
    EXPECT_FALSE(QFile::exists(output));
}
