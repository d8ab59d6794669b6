// The clip analysis (levels, suggested gain and start) and the source key that names one version of a file.

#include "sources/EffectClipAnalysis.h"

#include <QDateTime>
#include <QFile>
#include <QJsonValue>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using parv::engine::analyzeEffectPcm;
using parv::engine::effectSourceKey;

namespace {

// frames of stereo silence with one frame of value at frame index `at` (none when negative).
std::vector<float> clipWithOnset(std::size_t frames, long at, float value)
{
    std::vector<float> pcm(frames * 2, 0.0f);
    if (at >= 0)
        for (std::size_t f = std::size_t(at); f < frames; ++f)
            pcm[2 * f + 1] = value;
    return pcm;
}

} // namespace

TEST(EffectClipAnalysis, LevelsGainAndStart)
{
    const struct {
        const char *name;
        std::vector<float> pcm;
        double start;
        bool silent;
    } cases[] = {
        {"digital silence", clipWithOnset(4800, -1, 0), 0.0, true},
        {"onset at frame 1000", clipWithOnset(4800, 1000, 0.5f), 760.0 / 48000.0, false},
        {"onset at frame 200", clipWithOnset(4800, 200, 0.5f), 0.0, false},
        // Below 0.00001 nothing counts as audible, however loud the rest is relative to it.
        {"below the floor", clipWithOnset(4800, 100, 0.000005f), 0.0, false},
    };
    for (const auto &c : cases) {
        const QJsonObject a = analyzeEffectPcm(c.pcm);
        EXPECT_DOUBLE_EQ(a.value("duration").toDouble(), 0.1) << c.name;
        EXPECT_DOUBLE_EQ(a.value("suggestedStart").toDouble(-1), c.start) << c.name;
        EXPECT_EQ(a.value("peakDbFS").isNull(), c.silent) << c.name;
        EXPECT_EQ(a.value("rmsDbFS").isNull(), c.silent) << c.name;
        EXPECT_FALSE(a.contains("storage")) << c.name;
        if (c.silent)
            EXPECT_EQ(a.value("suggestedGain").toDouble(), 1.0) << c.name;
    }
    // A full-scale square wave: peak 0 dBFS, RMS 0 dBFS, the gain keeps the RMS at -20 dBFS.
    std::vector<float> square(9600);
    for (std::size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 100) % 2 ? 1.0f : -1.0f;
    const QJsonObject a = analyzeEffectPcm(square);
    EXPECT_NEAR(a.value("peakDbFS").toDouble(), 0.0, 1e-12);
    EXPECT_NEAR(a.value("rmsDbFS").toDouble(), 0.0, 1e-12);
    EXPECT_NEAR(a.value("suggestedGain").toDouble(), 0.1, 1e-12);
    // A quiet sine: the peak ceiling of -12 dBFS binds only when the gain would raise it; it never does.
    std::vector<float> quiet(9600, 0.01f);
    EXPECT_EQ(analyzeEffectPcm(quiet).value("suggestedGain").toDouble(), 1.0);
}

TEST(EffectClipAnalysis, NonFiniteSamplesGiveNoAnalysis)
{
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> pcm(960, 0.25f);
        pcm[501] = bad;
        EXPECT_TRUE(analyzeEffectPcm(pcm).isEmpty());
    }
}

TEST(EffectClipAnalysis, StreamedClipsStartAtZero)
{
    parv::engine::EffectLevels levels{2 * 48000 * 30, 0.5, 0.0625 * 2 * 48000 * 30};
    const QJsonObject a = parv::engine::streamedEffectAnalysis(levels);
    EXPECT_DOUBLE_EQ(a.value("duration").toDouble(), 30.0);
    EXPECT_EQ(a.value("storage").toString(), "stream");
    EXPECT_EQ(a.value("suggestedStart").toDouble(-1), 0.0);
    EXPECT_NEAR(a.value("rmsDbFS").toDouble(), 20 * std::log10(0.25), 1e-9);
}

TEST(EffectClipAnalysis, SourceKeyNamesOneVersionOfOneFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.wav");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("12345");
    file.close();
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(1700000000123);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    file.close();

    const QString key = effectSourceKey(path);
    EXPECT_EQ(key, QFileInfo(path).canonicalFilePath() + "|5|1700000000123");
    // Through a link the canonical path is the same file's.
    ASSERT_TRUE(QFile::link(path, dir.filePath("link.wav")));
    EXPECT_EQ(effectSourceKey(dir.filePath("link.wav")), key);
    // Touching the file changes the key.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(stamp.addMSecs(1), QFileDevice::FileModificationTime));
    file.close();
    EXPECT_NE(effectSourceKey(path), key);
    EXPECT_TRUE(effectSourceKey(dir.filePath("missing.wav")).startsWith('|'));
}
