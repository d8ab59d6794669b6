// The recording's files: names, headers, session keys and their refresh, read back by libsndfile,
// and every failure path of the writer made to happen through the file-operation seam.

#include "RecorderProbe.h"

#include "recorder/Recorder.h"
#include "recorder/RecordingFormat.h"
#include "recorder/RecordingIo.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace parv::engine {
namespace {

// RecordingIo's faults are static and shared by the whole process, so they are cleared on both
// sides of a test: a fault left armed would hit the next recording. TearDown also runs after a
// failed assertion.
class RecordingFilesTest : public ::testing::Test
{
protected:
    void SetUp() override { RecordingIo::resetFaults(); }
    void TearDown() override { RecordingIo::resetFaults(); }

    QString folder(const char *name) const { return dir.path() + QLatin1Char('/') + QLatin1String(name); }

    // Pushes the counter signal from `first` on in blocks, from a thread of its own.
    static bool pushCounter(Recorder &recorder, uint64_t first, uint64_t frames, uint64_t block = 1000)
    {
        bool ok = true;
        // One thread pushes the blocks in order and stops at the first refusal. The last block
        // takes what is left: 1500 frames in blocks of 1000 go out as 1000 and 500. With 0 frames
        // the loop does not run and the result is true.
        std::thread audio([&] {
            std::vector<float> dry, live;
            for (uint64_t at = first; at < first + frames && ok; at += block) {
                const uint64_t n = std::min(block, first + frames - at);
                counterFrames(at, n, dry, live);
                ok = recorder.push(dry.data(), live.data(), n);
            }
        });
        audio.join();
        return ok;
    }
    static bool waitFor(const std::function<bool()> &condition)
    {
        // Tests the condition up to 5000 times with a 1 ms sleep between, and returns false when
        // it did not come true; a caller that can go on without it ignores the result.
        for (int i = 0; i < 5000; ++i) {
            if (condition())
                return true;
            QThread::msleep(1);
        }
        return false;
    }

    // Every segment the session file lists holds the counter from its first frame, as libsndfile
    // reads it, and the segments add up to the session's frames.
    static void expectSegmentsHoldTheCounter(const QJsonObject &session)
    {
        // The running sum is both the expected first frame of the next segment and the offset of
        // its counter, so a gap or overlap between files shows. A session without segments passes
        // if its frames read as 0, which a missing key does too.
        int64_t frames = 0;
        for (const QJsonValue &value : session.value(QStringLiteral("segments")).toArray()) {
            const QJsonObject segment = value.toObject();
            const int64_t count = segment.value(QStringLiteral("frames")).toInteger();
            EXPECT_EQ(segment.value(QStringLiteral("firstFrame")).toInteger(), frames);
            const OutsideView dry = readWithSndfile(segment.value(QStringLiteral("dry")).toString());
            const OutsideView live = readWithSndfile(segment.value(QStringLiteral("live")).toString());
            EXPECT_TRUE(outsideReaderAgrees(segment.value(QStringLiteral("dry")).toString(), count));
            EXPECT_TRUE(outsideReaderAgrees(segment.value(QStringLiteral("live")).toString(), count));
            std::vector<float> expectDry, expectLive;
            counterFrames(uint64_t(frames), uint64_t(count), expectDry, expectLive);
            EXPECT_EQ(dry.samples, expectDry);
            EXPECT_EQ(live.samples, expectLive);
            frames += count;
        }
        EXPECT_EQ(session.value(QStringLiteral("frames")).toInteger(), frames);
    }

    QTemporaryDir dir;
};

TEST_F(RecordingFilesTest, SegmentNamesFollowTheirNumber)
{
    // The first segment has no suffix; later numbers are padded to three digits but not cut, so
    // 1000 keeps four.
    const struct
    {
        uint32_t segment;
        const char *suffix;
    } cases[] = {{1, ""}, {2, "-part002"}, {10, "-part010"}, {999, "-part999"}, {1000, "-part1000"}};
    for (const auto &c : cases)
        EXPECT_EQ(segmentSuffix(c.segment), QLatin1String(c.suffix)) << c.segment;
    const QString base = recordingBaseName(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)),
                                           QUuid(QStringLiteral("{0123abcd-ef01-2345-6789-abcdef012345}")));
    EXPECT_EQ(base, QStringLiteral("Parv-20260304-050607-0123abcd"));
}

TEST_F(RecordingFilesTest, RolloverWritesExactHeadersSessionAndJournal)
{
    Recorder recorder;
    // A frame takes 8 bytes (two floats), so 8192 bytes hold 1024 frames and 2600 frames make
    // segments of 1024, 1024 and 552. Blocks of 100 frames do not end on 1024, so the audio of one
    // push is split across two files.
    RecorderProbe::setSegmentLimit(recorder, 8192);
    const QJsonObject initial{{QStringLiteral("scene"), QStringLiteral("talk")},
                              {QStringLiteral("events"), QJsonArray{1}},
                              {QStringLiteral("status"), QStringLiteral("mine")}};
    ASSERT_TRUE(RecorderProbe::startAndArm(recorder, folder("files"), initial));
    ASSERT_TRUE(pushCounter(recorder, 0, 1500, 100));
    // Marked between two pushes, after 1500 frames have been accepted; the journal line must give
    // that frame, wherever the writer has got to.
    recorder.markState({{QStringLiteral("action"), QStringLiteral("set")}, {QStringLiteral("scene"), QStringLiteral("music")}});
    ASSERT_TRUE(pushCounter(recorder, 1500, 1100, 100));
    recorder.stop();

    const QString session = recorder.metadataPath();
    const QString base = session.left(session.size() - int(strlen("-session.json")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Parv-\\d{8}-\\d{6}-[0-9a-f]{8}$"))
                    .match(QFileInfo(base).fileName())
                    .hasMatch())
        << base.toStdString();
    const QJsonObject s = readObject(session);
    EXPECT_EQ(s.value(QStringLiteral("version")), QJsonValue(2));
    EXPECT_EQ(s.value(QStringLiteral("eventsFile")).toString(), QFileInfo(base).fileName() + "-events.jsonl");
    EXPECT_EQ(s.value(QStringLiteral("sampleRate")), QJsonValue(48000));
    EXPECT_EQ(s.value(QStringLiteral("channels")), QJsonValue(2));
    EXPECT_EQ(s.value(QStringLiteral("format")).toString(), QStringLiteral("float32"));
    EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QStringLiteral("complete")) << "recorder keys win";
    EXPECT_EQ(s.value(QStringLiteral("error")).toString(), QString());
    EXPECT_EQ(s.value(QStringLiteral("scene")).toString(), QStringLiteral("talk"));
    EXPECT_FALSE(s.contains(QStringLiteral("events")));
    EXPECT_FALSE(s.contains(QStringLiteral("currentSegment")));
    EXPECT_TRUE(QDateTime::fromString(s.value(QStringLiteral("startedAt")).toString(), Qt::ISODateWithMs).isValid());
    EXPECT_EQ(s.value(QStringLiteral("eventCount")), QJsonValue(1));
    EXPECT_EQ(s.value(QStringLiteral("eventBytes")).toInteger(), readAll(base + "-events.jsonl").size());
    EXPECT_EQ(s.value(QStringLiteral("frames")), QJsonValue(2600));

    const QJsonArray segments = s.value(QStringLiteral("segments")).toArray();
    ASSERT_EQ(segments.size(), 3);
    const char *suffixes[] = {"", "-part002", "-part003"};
    const int64_t frames[] = {1024, 1024, 552};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject segment = segments[i].toObject();
        EXPECT_EQ(segment.value(QStringLiteral("dry")).toString(), base + suffixes[i] + "-dry.wav");
        EXPECT_EQ(segment.value(QStringLiteral("live")).toString(), base + suffixes[i] + "-live.wav");
        EXPECT_EQ(segment.value(QStringLiteral("frames")).toInteger(), frames[i]);
        // The size in the header covers the data without the header: 1024 frames give 8192, in a
        // file of 8236 bytes; 552 frames give 4416, in one of 4460.
        const auto header = waveHeader(uint32_t(frames[i] * 8));
        for (const char *stream : {"dry", "live"}) {
            const QByteArray bytes = readAll(segment.value(QLatin1String(stream)).toString());
            EXPECT_EQ(bytes.size(), 44 + frames[i] * 8);
            EXPECT_EQ(bytes.left(44), QByteArray(reinterpret_cast<const char *>(header.data()), 44));
        }
    }
    expectSegmentsHoldTheCounter(s);
    // Keys in ascending order, whole numbers without a fraction.
    const QByteArray journal = readAll(base + "-events.jsonl");
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    R"(^\{"action":"set","at":"[^"]+","frame":1500,"kind":"state","state":\{"scene":"music"\}\}\n$)"))
                    .match(QString::fromUtf8(journal))
                    .hasMatch())
        << journal.toStdString();
}

TEST_F(RecordingFilesTest, StopBeforeAudioLeavesHeaderOnlySegment)
{
    // The first segment exists before audio arrives, so a recording without audio still lists one
    // segment, with 0 frames, that libsndfile opens.
    Recorder recorder;
    ASSERT_TRUE(RecorderProbe::startAndArm(recorder, folder("empty")));
    recorder.stop();
    const QJsonObject s = readObject(recorder.metadataPath());
    const QJsonArray segments = s.value(QStringLiteral("segments")).toArray();
    ASSERT_EQ(segments.size(), 1);
    EXPECT_EQ(segments[0].toObject().value(QStringLiteral("frames")), QJsonValue(0));
    for (const char *stream : {"dry", "live"})
        EXPECT_TRUE(outsideReaderAgrees(segments[0].toObject().value(QLatin1String(stream)).toString(), 0));
}

TEST_F(RecordingFilesTest, HeaderIsRefreshedAtEvery48000FramesOfASegment)
{
    // The header gives the data at the end of the block that reached or crossed the multiple.
    const struct
    {
        // The bounds are half open: 0 to 1 means the header still says 0 frames, 48000 to 48001
        // means exactly 48000. At 96500 the second refresh falls on the block that reaches 96000,
        // which may end up to 1023 frames past it.
        uint64_t frames;
        uint64_t refreshedAtLeast;
        uint64_t refreshedBelow;
    } cases[] = {{47999, 0, 1}, {48000, 48000, 48001}, {96500, 96000, 96000 + 1024}};
    for (const auto &c : cases) {
        Recorder recorder;
        ASSERT_TRUE(RecorderProbe::startAndArm(recorder, folder("refresh") + QString::number(c.frames)));
        ASSERT_TRUE(pushCounter(recorder, 0, c.frames));
        ASSERT_TRUE(waitFor([&] { return RecorderProbe::data(recorder).framesWritten.load() == c.frames; }));
        const QString dry = RecorderProbe::data(recorder).dryPath;
        // Bytes 40 to 43 of the header hold the size of the data; divided by 8 it gives frames.
        const uint32_t header = little32(readAll(dry), 40);
        EXPECT_GE(header / 8, c.refreshedAtLeast) << c.frames;
        EXPECT_LT(header / 8, c.refreshedBelow) << c.frames;
        EXPECT_EQ(little32(readAll(RecorderProbe::data(recorder).livePath), 40), header) << c.frames;
        // The session file written at the refresh gives the same frames.
        EXPECT_TRUE(waitFor([&] {
            // The session file is replaced separately from the header, so it is polled. In the
            // 47999 case a missing key also reads as the expected 0.
            const QJsonObject current =
                readObject(recorder.metadataPath()).value(QStringLiteral("currentSegment")).toObject();
            return current.value(QStringLiteral("frames")).toInteger() == header / 8;
        })) << c.frames;
        recorder.stop();
        EXPECT_EQ(little32(readAll(dry), 40), uint32_t(c.frames * 8));
    }
}

// One failure of a file operation, and what must be left afterwards.
struct FailureCase
{
    const char *name;
    std::function<void()> armBeforeStart;
    std::function<void()> armWhileRecording;
    uint64_t frames;          // pushed after arming
    bool markerAfterPush;     // a state marker after the audio
    bool pauseAfter;          // a pause, whose marker asks for a session write at once
    int code;                 // the error code that must result
    // Reads preparing when the replacement itself failed: the rename did not happen, so the
    // earlier session file stays on disk.
    const char *finalStatus;  // the status of the session file left on disk
};

TEST_F(RecordingFilesTest, EveryFailedFileOperationEndsTheRecordingAndKeepsWhatWasSynced)
{
    using Op = RecordingIo::Op;
    auto fail = [](Op op, int nth) { return [=] { RecordingIo::failOn(op, nth); }; };
    const std::function<void()> none = [] {};
    // The rows armed before the start trace the preparation: syncs 1 to 7 are the folder after the
    // journal, the dry and live headers, the folder after segment 1, the journal, the session's
    // content and the folder after its rename. A sync added or moved there shifts these numbers.
    // In this table code 2 goes with the audio files and disk space, code 3 with the journal and
    // session file.
    const FailureCase cases[] = {
        {"short block write", none, fail(Op::Write, 1), 1000, false, false, 2, "failed"},
        {"failed stem sync at the header refresh", none, fail(Op::Sync, 1), 48000, false, false, 2, "failed"},
        {"failed cut at the segment's close", none, fail(Op::Cut, 1), 1000, false, false, 2, "failed"},
        {"free space under 1 MiB", none, [] { RecordingIo::setFreeSpaceOverride(1048575); }, 48000, false, false, 2, "failed"},
        {"failed session rename", none, fail(Op::Rename, 1), 1000, false, false, 3, "preparing"},
        {"journal write short", none, fail(Op::Write, 1), 0, true, true, 3, "failed"},
        {"journal sync at a session write", none, fail(Op::Sync, 1), 0, true, true, 3, "failed"},
        {"segment not creatable at rollover", none, fail(Op::Open, 1), 1500, false, false, 2, "failed"},
        {"journal not creatable", fail(Op::Open, 1), none, 0, false, true, 3, "failed"},
        {"folder sync after the journal", fail(Op::Sync, 1), none, 0, false, true, 3, "failed"},
        {"dry header sync of segment 1", fail(Op::Sync, 2), none, 0, false, true, 2, "failed"},
        {"live header sync of segment 1", fail(Op::Sync, 3), none, 0, false, true, 2, "failed"},
        {"folder sync after segment 1", fail(Op::Sync, 4), none, 0, false, true, 2, "failed"},
        {"journal sync at the first session write", fail(Op::Sync, 5), none, 0, false, true, 3, "failed"},
        {"session content sync", fail(Op::Sync, 6), none, 0, false, true, 3, "failed"},
        {"folder sync after the session rename", fail(Op::Sync, 7), none, 0, false, true, 3, "failed"},
        {"segment publishing rename at rollover", none, fail(Op::Rename, 1), 1500, false, false, 2, "failed"},
    };
    // Indexed by error code; the table expects just 2 and 3, so 0 and 1 stay empty. A row with a
    // higher code needs an entry here.
    const QString messages[] = {QString(), QString(), Recorder::errorMessage(2), Recorder::errorMessage(3)};
    int index = 0;
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingIo::resetFaults();
        Recorder recorder;
        // 1500 frames mark a rollover row: with the 500 before them they make 2000, past the 1024
        // that fit in 8192 bytes. Rows with 48000 reach 48500 and so cross the header refresh at
        // 48000. Changing a row's frames can change which path it takes.
        RecorderProbe::setSegmentLimit(recorder, c.frames == 1500 ? 8192 : kDefaultSegmentLimit);
        const QString where = folder("failure") + QString::number(index++);
        c.armBeforeStart();
        const bool armed = RecorderProbe::startAndArm(recorder, where);
        if (armed) {
            ASSERT_TRUE(pushCounter(recorder, 0, 500));
            // Without this wait the fault could hit a write of the first 500 frames and not the
            // step the row names.
            ASSERT_TRUE(waitFor([&] { return RecorderProbe::data(recorder).framesWritten.load() == 500; }));
            c.armWhileRecording();
            pushCounter(recorder, 500, c.frames);
            if (c.markerAfterPush)
                recorder.markState({{QStringLiteral("action"), QStringLiteral("set")}, {QStringLiteral("x"), 1}});
            if (c.pauseAfter)
                recorder.pause(true);
            // Until the failure ended the recording, or the audio reached the files.
            waitFor([&] {
                // Some faults strike when the recording is closed, such as the cut, so a row
                // without a pause also goes on once its audio is written. With a pause, whose
                // marker asks for a session write at once, the wait is for the failure itself.
                return RecorderProbe::data(recorder).finished.load()
                    || (!c.pauseAfter && RecorderProbe::data(recorder).framesWritten.load() == 500 + c.frames);
            });
        }
        // Order matters: faults that strike at the close must still be armed during stop(), and
        // are cleared after it.
        recorder.stop();
        RecordingIo::resetFaults();
        EXPECT_EQ(RecorderProbe::data(recorder).errorCode.load(), c.code);
        EXPECT_EQ(recorder.error(), messages[c.code]);
        const QJsonObject s = readObject(recorder.metadataPath());
        EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QLatin1String(c.finalStatus));
        if (QLatin1String(c.finalStatus) == QLatin1String("failed"))
            EXPECT_EQ(s.value(QStringLiteral("error")).toString(), messages[c.code]);
        // Holds after a failure too: the listed frames must match what the files hold, so audio
        // that was not kept may not be counted.
        expectSegmentsHoldTheCounter(s);
        // A session closed as failed must have dropped currentSegment; the one left as preparing
        // may still have it.
        EXPECT_FALSE(s.contains(QStringLiteral("currentSegment")) && QLatin1String(c.finalStatus) == QLatin1String("failed"));
        // Names with a leading dot are working files; a step that fails before publishing them has
        // to remove them.
        for (const QString &entry : entries(where))
            EXPECT_FALSE(entry.startsWith(QLatin1Char('.'))) << "working file left: " << entry.toStdString();
    }
}

TEST_F(RecordingFilesTest, FolderThatCannotBeCreatedLeavesNoFile)
{
    // A plain file stands where a parent folder is needed, so the folder cannot be created. The
    // path itself is valid, so start() accepts it and the failure comes later from the recorder
    // thread, as code 4.
    ASSERT_TRUE(writeAll(folder("plain-file"), "x"));
    Recorder recorder;
    QString error;
    ASSERT_TRUE(recorder.start(folder("plain-file") + QStringLiteral("/rec"), error, {}));
    for (int i = 0; i < 5000 && !RecorderProbe::data(recorder).finished.load(); ++i)
        QThread::msleep(1);
    recorder.stop();
    EXPECT_EQ(RecorderProbe::data(recorder).errorCode.load(), 4);
    EXPECT_EQ(recorder.error(), QStringLiteral("无法创建录音目录，请检查权限和磁盘空间"));
    EXPECT_FALSE(recorder.poll());
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("plain-file")});
}

} // namespace
} // namespace parv::engine
