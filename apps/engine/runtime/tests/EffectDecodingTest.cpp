// Clip preparation through the platform decoder (GStreamer here) on files made at test time with
// libsndfile and ffmpeg: every format decodes to 48 kHz stereo at the tone's level, and broken files fail
// their own record with a message. No decoding copy is left behind.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/ClipFiles.h"
#include "runtime/tests/EventLoopSpin.h"
#include "sources/EffectClipState.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace parv::engine;

namespace {

// A 1 kHz tone at amplitude 0.5 for one second.
bool writeTone(const QString &path, int format, int rate, int channels)
{
    return parv::testing::writeSignal(path, format, rate, channels, rate, parv::testing::toneAt(rate, 0.5f));
}

// Runs ffmpeg quietly; false with its complaint when it fails.
bool ffmpeg(const QStringList &arguments, QString &complaint)
{
    QProcess process;
    process.start("ffmpeg", QStringList{"-nostdin", "-y", "-v", "error"} + arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        complaint = process.errorString() + ": " + QString::fromLocal8Bit(process.readAllStandardError());
        process.kill();
        return false;
    }
    return true;
}

QStringList decodingCopies()
{
    return QDir(QDir::tempPath()).entryList({"parv-sfx-*"}, QDir::Files | QDir::Hidden);
}

// Decoding copies go to the temporary folder: a private one for this test, so that tests running beside it in
// other processes never add to or take from what it counts.
struct PrivateTemporaryFolder {
    PrivateTemporaryFolder() { qputenv("TMPDIR", folder.path().toLocal8Bit()); }
    ~PrivateTemporaryFolder()
    {
        if (hadTmpdir)
            qputenv("TMPDIR", tmpdir);
        else
            qunsetenv("TMPDIR");
    }
    QTemporaryDir folder;
    bool hadTmpdir = qEnvironmentVariableIsSet("TMPDIR");
    QByteArray tmpdir = qgetenv("TMPDIR");
};

class EffectDecoding : public ::testing::Test {
protected:
    QJsonObject prepare(int id, const QString &path)
    {
        runtime.prepareEffect({{"id", id}, {"path", path}});
        const auto &record = runtime.coreState().effectClips.preparations[std::size_t(id)];
        EXPECT_TRUE(parv::testing::spinEventLoopUntil(
            [&] {
                const QString s = record.value("status").toString();
                return s == "ready" || s == "failed";
            },
            60000))
            << path.toStdString();
        return record;
    }

    // A ready record of one second of the tone at amplitude 0.5: peak and RMS within 0.1 dB (0.5 dB lossy).
    static void expectTone(const char *name, const QJsonObject &record, bool lossy)
    {
        ASSERT_EQ(record.value("status").toString(), "ready")
            << name << ": " << record.value("error").toString().toStdString();
        const QJsonObject a = record.value("analysis").toObject();
        const double tolerance = lossy ? 0.5 : 0.1;
        EXPECT_NEAR(a.value("duration").toDouble(), 1.0, lossy ? 0.1 : 0.002) << name;
        EXPECT_NEAR(a.value("peakDbFS").toDouble(), 20 * std::log10(0.5), tolerance) << name;
        EXPECT_NEAR(a.value("rmsDbFS").toDouble(), 20 * std::log10(0.5 / std::sqrt(2.0)), tolerance) << name;
    }

    PrivateTemporaryFolder temporary;
    QTemporaryDir dir;
    Runtime runtime{nullptr, false};
};

} // namespace

TEST_F(EffectDecoding, FormatsDecodeToTheToneLevel)
{
    const QStringList before = decodingCopies();
    const struct {
        const char *name;
        int format;
        int rate;
        int channels;
        bool lossy;
    } cases[] = {
        {"tone16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, false},
        {"tone24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, false},
        {"tonefloat.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, false},
        {"mono44.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, false},
        {"tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 48000, 2, false},
        {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, false},
        {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 2, true},
        {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 48000, 2, true},
    };
    int id = 0;
    for (const auto &c : cases) {
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(writeTone(path, c.format, c.rate, c.channels)) << c.name;
        expectTone(c.name, prepare(id++, path), c.lossy);
    }
    ASSERT_TRUE(parv::testing::spinEventLoopUntil([&] { return decodingCopies() == before; }, 10000));
}

// What the platform decoder opens beyond libsndfile's formats: AAC and ALAC in MP4, and an MP3 whose
// ID3v2.3 tag carries a cover picture.
TEST_F(EffectDecoding, ContainersMadeByFfmpegDecodeToTheToneLevel)
{
    const QStringList before = decodingCopies();
    const QString wav = dir.filePath("source.wav"), cover = dir.filePath("cover.png");
    ASSERT_TRUE(writeTone(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2));
    QString complaint;
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64:d=0.04", "-frames:v", "1", cover}, complaint))
        << complaint.toStdString();
    const struct {
        const char *name;
        QStringList encode; // between the inputs and the output
        bool lossy;
    } cases[] = {
        {"tone.m4a", {"-i", wav, "-c:a", "aac", "-b:a", "192k"}, true},
        {"alac.m4a", {"-i", wav, "-c:a", "alac"}, false},
        {"cover.mp3",
         {"-i", wav, "-i", cover, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-b:a", "192k", "-c:v", "copy",
          "-id3v2_version", "3", "-disposition:v", "attached_pic"},
         true},
    };
    int id = 0;
    for (const auto &c : cases) {
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(ffmpeg(c.encode + QStringList{path}, complaint)) << c.name << ": " << complaint.toStdString();
        expectTone(c.name, prepare(id++, path), c.lossy);
    }
    ASSERT_TRUE(parv::testing::spinEventLoopUntil([&] { return decodingCopies() == before; }, 10000));
}

TEST_F(EffectDecoding, BrokenFilesFailTheirOwnRecord)
{
    const QStringList before = decodingCopies();
    ASSERT_TRUE(writeTone(dir.filePath("whole.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2));
    QFile whole(dir.filePath("whole.wav"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray wav = whole.readAll();
    std::mt19937 random(7);
    QByteArray noise(65536, '\0');
    for (char &b : noise)
        b = char(random());
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"empty.wav", {}},
        {"random.mp3", noise},
        {"header-only.wav", wav.left(44)},
    };
    int id = 10;
    for (const auto &c : cases) {
        const QString path = dir.filePath(c.name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        const QJsonObject record = prepare(id++, path);
        EXPECT_EQ(record.value("status").toString(), "failed") << c.name;
        EXPECT_FALSE(record.value("error").toString().isEmpty()) << c.name;
    }
    // A file cut short plays what it holds.
    const QString truncated = dir.filePath("truncated.wav");
    QFile t(truncated);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.write(wav.left(wav.size() / 2));
    t.close();
    const QJsonObject record = prepare(20, truncated);
    if (record.value("status").toString() == "ready")
        EXPECT_NEAR(record.value("analysis").toObject().value("duration").toDouble(), 0.5, 0.01);
    else
        EXPECT_FALSE(record.value("error").toString().isEmpty());
    EXPECT_TRUE(runtime.coreState().running == false);
    ASSERT_TRUE(parv::testing::spinEventLoopUntil([&] { return decodingCopies() == before; }, 10000));
}
