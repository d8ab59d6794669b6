// The single-file repair: what it keeps, what it refuses with which message, and that a failure
// anywhere (through the file-operation seam too) leaves no working file and no target.

#include "RecorderProbe.h"

#include "recorder/Recorder.h"
#include "recorder/RecordingFormat.h"
#include "recorder/RecordingIo.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::engine {
namespace {

// The tests compare whole texts, so a message reworded in the recorder has to be changed here as
// well. Failures of the system itself are not listed, because those are expected as
// RecordingIo::errorText of the errno value.
const QString kNotSupported = QStringLiteral("不是支持恢复的 Parv 48 kHz 立体声浮点 WAV 文件");
const QString kNoFrames = QStringLiteral("文件中没有可恢复的完整音频帧");
const QString kTarget = QStringLiteral("恢复目标必须是新的 WAV 文件，不能覆盖已有文件");
const QString kInvalidSample = QStringLiteral("录音包含无效采样值，未生成恢复文件");
const QString kCancelled = QStringLiteral("恢复已取消，原文件未修改");

// A recorder segment as a crash leaves it: the counter signal, stale sizes and a torn tail.
QByteArray segmentBytes(uint64_t frames, int tornBytes = 0, uint32_t headerBytes = 0)
{
    // counterFrames fills both stems, but only the dry one is used. headerBytes is the data size
    // the header claims; it disagrees with the samples on purpose, so a repair has to count the
    // frames from the file's length.
    std::vector<float> dry, live;
    counterFrames(0, frames, dry, live);
    const auto header = waveHeader(headerBytes);
    QByteArray bytes(reinterpret_cast<const char *>(header.data()), 44);
    bytes.append(reinterpret_cast<const char *>(dry.data()), qsizetype(dry.size() * sizeof(float)));
    bytes.append(QByteArray(tornBytes, 'x'));
    return bytes;
}

void setSample(QByteArray &bytes, qsizetype at, uint32_t bits)
{
    // `at` is a byte offset from the start of the file, so the same helper patches header fields,
    // such as the rate at 24. Calling data() on a non-const QByteArray detaches it, which keeps
    // `good` intact when its copy `nan` is changed.
    std::memcpy(bytes.data() + at, &bits, 4);
}

class RecordingRepairTest : public ::testing::Test
{
protected:
    // Armed faults live in RecordingIo and not in the fixture, so they are cleared on both sides
    // of a test; one left armed would hit the next test's file operations.
    void SetUp() override { RecordingIo::resetFaults(); }
    void TearDown() override { RecordingIo::resetFaults(); }
    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }
    QTemporaryDir dir;
};

TEST_F(RecordingRepairTest, KeepsEveryWholeFrameWithAMatchingHeader)
{
    const QByteArray source = segmentBytes(1024, 3);
    ASSERT_TRUE(writeAll(path("cut-dry.wav"), source));
    // Both start as "stale", so the checks below prove that a successful call clears the error and
    // overwrites the output.
    QString error = QStringLiteral("stale");
    QString output = QStringLiteral("stale");
    // With an empty destination the repair chooses the name itself: the source's base name,
    // "-recovered-", 32 characters and ".wav", 54 characters here. The second run below must get a
    // different one.
    ASSERT_TRUE(Recorder::recover(path("cut-dry.wav"), error, &output, nullptr, QString(), -1)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(QFileInfo(output).fileName().startsWith(QStringLiteral("cut-dry-recovered-")));
    EXPECT_EQ(QFileInfo(output).fileName().size(), int(strlen("cut-dry-recovered-") + 32 + 4));
    const QByteArray repaired = readAll(output);
    // 1024 frames of 8 bytes are 8192 bytes, and the 44-byte header makes 8236. The RIFF size at
    // offset 4 leaves out the first 8 bytes, hence 8228. The 3 torn bytes are gone.
    EXPECT_EQ(repaired.size(), 8236);
    EXPECT_EQ(little32(repaired, 4), 8228u);
    EXPECT_EQ(little32(repaired, 40), 8192u);
    EXPECT_EQ(repaired.mid(44), source.mid(44, 8192));
    EXPECT_EQ(readAll(path("cut-dry.wav")), source) << "the source is only read";
    EXPECT_TRUE(outsideReaderAgrees(output, 1024));

    QString second;
    ASSERT_TRUE(Recorder::recover(path("cut-dry.wav"), error, &second, nullptr, QString(), -1));
    EXPECT_NE(second, output);

    // `kept` is the smaller of maxFrames and the 1024 whole frames in the source, and a negative
    // limit means no limit. The target suffix may be in capitals.
    const struct
    {
        int64_t maxFrames;
        int64_t kept;
        const char *destination;
    } limits[] = {{10, 10, "ten.wav"}, {1024, 1024, "all.wav"}, {5000, 1024, "more.WAV"}, {-7, 1024, "negative.wav"}};
    for (const auto &c : limits) {
        ASSERT_TRUE(Recorder::recover(path("cut-dry.wav"), error, &output, nullptr, path(c.destination), c.maxFrames))
            << c.destination << ": " << error.toStdString();
        EXPECT_EQ(output, path(c.destination));
        EXPECT_TRUE(outsideReaderAgrees(output, c.kept)) << c.destination;
    }
}

TEST_F(RecordingRepairTest, LargeFilesAreCopiedChunkByChunk)
{
    // The header claims 8192 data bytes, which is 1024 frames, while 300000 follow; a copy that
    // believed the header would stop far too early.
    const QByteArray source = segmentBytes(300000, 5, 8192); // 2.4 MB: three chunks
    ASSERT_TRUE(writeAll(path("long.wav"), source));
    QString error, output;
    ASSERT_TRUE(Recorder::recover(path("long.wav"), error, &output, nullptr, path("long-copy.wav"), -1));
    const QByteArray repaired = readAll(output);
    EXPECT_EQ(repaired.mid(44), source.mid(44, 300000 * 8));
    EXPECT_TRUE(outsideReaderAgrees(output, 300000));

    // A non-finite sample in the last chunk is found as well.
    QByteArray infinite = source;
    // Negative infinity in the second channel of frame 299999, the last whole sample before the 5
    // torn bytes. A check that stopped one sample short would miss it.
    setSample(infinite, 44 + 299999 * 8 + 4, 0xFF800000);
    ASSERT_TRUE(writeAll(path("infinite.wav"), infinite));
    EXPECT_FALSE(Recorder::recover(path("infinite.wav"), error, &output, nullptr, QString(), -1));
    EXPECT_EQ(error, kInvalidSample);
}

TEST_F(RecordingRepairTest, RefusalsLeaveNothingBehind)
{
    const QByteArray good = segmentBytes(64);
    QByteArray nan = good;
    setSample(nan, 44, 0x7FC00000);
    QByteArray wrongRate = good;
    setSample(wrongRate, 24, 44100);
    ASSERT_TRUE(writeAll(path("good.wav"), good));
    ASSERT_TRUE(writeAll(path("existing.wav"), "x"));
    // An ordinary existence check follows the link and finds nothing there, so the target check
    // has to notice the link itself.
    ASSERT_EQ(::symlink("nowhere.wav", QFile::encodeName(path("dangling.wav")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo.wav")).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(path("folder.wav")));
    {
        // The header comes from a good file, so the size is the only reason left to refuse this
        // one.
        QFile huge(path("huge.wav")); // sparse, one byte over the 32-bit limit
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly) && huge.write(good.left(44)) == 44 && huge.resize(4294967296));
    }
    const std::atomic<bool> cancel{true};
    const struct
    {
        const char *name;
        QByteArray bytes; // written to the source unless empty
        const char *source;
        const char *destination;
        int64_t maxFrames;
        const std::atomic<bool> *cancel;
        QString message;
    } cases[] = {
        {"not a WAV", "invalid", "invalid.wav", "", -1, nullptr, kNotSupported},
        {"another rate", wrongRate, "rate.wav", "", -1, nullptr, kNotSupported},
        {"a FIFO (must not block)", {}, "fifo.wav", "", -1, nullptr, kNotSupported},
        {"a folder", {}, "folder.wav", "", -1, nullptr, kNotSupported},
        {"over 4294967295 bytes", {}, "huge.wav", "", -1, nullptr, kNotSupported},
        {"header only", good.left(44), "header.wav", "", -1, nullptr, kNoFrames},
        {"keep none", {}, "good.wav", "", 0, nullptr, kNoFrames},
        {"not a .wav target", {}, "good.wav", "wrong.mp3", -1, nullptr, kTarget},
        {"existing target", {}, "good.wav", "existing.wav", -1, nullptr, kTarget},
        {"the source itself", {}, "good.wav", "good.wav", -1, nullptr, kTarget},
        {"a dangling link as target", {}, "good.wav", "dangling.wav", -1, nullptr, kTarget},
        {"target folder missing", {}, "good.wav", "missing/copy.wav", -1, nullptr, RecordingIo::errorText(ENOENT)},
        {"source missing", {}, "missing.wav", "", -1, nullptr, RecordingIo::errorText(ENOENT)},
        {"a NaN sample", nan, "nan.wav", "", -1, nullptr, kInvalidSample},
        {"cancelled", {}, "good.wav", "", -1, &cancel, kCancelled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.isEmpty())
            ASSERT_TRUE(writeAll(path(c.source), c.bytes));
        // Listed after the source is written, so a later difference can only come from the repair.
        const QStringList before = entries(dir.path());
        QString error, output = QStringLiteral("stale");
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(Recorder::recover(path(c.source), error, &output, c.cancel,
                                       *c.destination ? path(c.destination) : QString(), c.maxFrames));
        EXPECT_LT(timer.elapsed(), 5000);
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(output.isEmpty());
        EXPECT_EQ(entries(dir.path()), before);
    }
    EXPECT_EQ(readAll(path("existing.wav")), QByteArray("x"));
}

TEST_F(RecordingRepairTest, FailedFileOperationsReportTheSystemTextAndLeaveNoFile)
{
    using Op = RecordingIo::Op;
    ASSERT_TRUE(writeAll(path("good.wav"), segmentBytes(64, 2)));
    // These fail the repair at different stages, from creating the working file to giving it its
    // final name, and the folder must look the same after each.
    const Op ops[] = {Op::Open, Op::Write, Op::Sync, Op::Rename};
    for (const Op op : ops) {
        SCOPED_TRACE(int(op));
        const QStringList before = entries(dir.path());
        RecordingIo::failOn(op, 1, EIO);
        QString error, output;
        EXPECT_FALSE(Recorder::recover(path("good.wav"), error, &output, nullptr, path("copy.wav"), -1));
        // Cleared before the checks, so that no fault is still armed when the next operation's
        // turn comes.
        RecordingIo::resetFaults();
        EXPECT_EQ(error, RecordingIo::errorText(EIO));
        EXPECT_TRUE(output.isEmpty());
        EXPECT_EQ(entries(dir.path()), before);
    }
}

TEST_F(RecordingRepairTest, PublishingNeverReplaces)
{
    // A file or an empty folder that appears at the target between the check and the rename.
    ASSERT_TRUE(writeAll(path("work"), "new"));
    ASSERT_TRUE(writeAll(path("appeared"), "someone else's"));
    EXPECT_FALSE(RecordingIo::renameNoReplace(path("work"), path("appeared"), false));
    // errno is checked first, before the file reads below can overwrite it.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readAll(path("appeared")), QByteArray("someone else's"));
    EXPECT_EQ(readAll(path("work")), QByteArray("new"));

    ASSERT_TRUE(QDir().mkpath(path("work-folder/inner")));
    ASSERT_TRUE(QDir().mkpath(path("empty-target")));
    // A plain POSIX rename silently replaces an empty folder, so this case fails unless the
    // no-replace rule is really applied. The inner folder shows that the source stayed whole.
    EXPECT_FALSE(RecordingIo::renameNoReplace(path("work-folder"), path("empty-target"), true));
    EXPECT_TRUE(QFileInfo::exists(path("work-folder/inner")));
    EXPECT_TRUE(QDir(path("empty-target")).isEmpty());

    EXPECT_TRUE(RecordingIo::renameNoReplace(path("work"), path("fresh"), false));
    EXPECT_EQ(readAll(path("fresh")), QByteArray("new"));
}

} // namespace
} // namespace parv::engine
