// The recorder's lifecycle: start refusals, acceptance, push limits, pause and state markers, error
// codes, ring overflow and the real-time rule of push.

#include "RecorderProbe.h"

#include "recorder/Recorder.h"

#include <parv/testing/RealtimeGuard.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace parv::engine {
namespace {

// Reads the session's event journal through the base path in the recorder's private data, one
// object per non-empty line. A line that does not parse becomes an empty object and is still
// counted, so a size check covers it while its values read as missing.
QList<QJsonObject> journalLines(Recorder &recorder)
{
    QList<QJsonObject> lines;
    const QString path = RecorderProbe::data(recorder).basePath + QStringLiteral("-events.jsonl");
    for (const QByteArray &line : readAll(path).split('\n')) {
        // The journal ends in a newline, so split yields a last empty piece; without this check it
        // would count as one more line.
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

// Gives each test a temporary folder that goes away with the fixture. Recorders are locals of the
// test body, so they are destroyed before the folder they write to.
class RecorderTest : public ::testing::Test
{
protected:
    QString folder(const char *name) const { return dir.path() + QLatin1Char('/') + QLatin1String(name); }
    // Pushes counted frames from a thread of its own, as the audio thread would.
    bool pushCounter(Recorder &recorder, uint64_t first, uint64_t frames)
    {
        std::vector<float> dry, live;
        counterFrames(first, frames, dry, live);
        bool ok = false;
        // The join comes before the return, so the buffers outlive the push and reading ok needs
        // no atomic.
        std::thread audio([&] { ok = recorder.push(dry.data(), live.data(), frames); });
        audio.join();
        return ok;
    }
    QTemporaryDir dir;
};

TEST_F(RecorderTest, StartRefusalsLeaveTheRecorderUnchanged)
{
    // Compact JSON adds 8 bytes around the value: 49145 + 8 = 49153, one byte over the accepted
    // 49152 (48 KiB).
    const QJsonObject tooLarge{{QStringLiteral("k"), QString(49144 + 1, QLatin1Char('x'))}};
    const struct
    {
        QString folder;
        QJsonObject state;
        QString message;
    } cases[] = {
        {QStringLiteral("   "), {}, QStringLiteral("请选择有效的绝对录音目录")},
        {QString(), {}, QStringLiteral("请选择有效的绝对录音目录")},
        {QStringLiteral("relative/folder"), {}, QStringLiteral("请选择有效的绝对录音目录")},
        {folder("big"), tooLarge, QStringLiteral("录音初始状态超过 48 KiB，未启动录音")},
    };
    for (const auto &c : cases) {
        Recorder recorder;
        QString error = QStringLiteral("before");
        EXPECT_FALSE(recorder.start(c.folder, error, c.state)) << c.folder.toStdString();
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(recorder.metadataPath().isEmpty());
        EXPECT_FALSE(RecorderProbe::data(recorder).startPending.load());
    }
    EXPECT_FALSE(QFileInfo::exists(folder("big")));

    Recorder recorder;
    ASSERT_TRUE(RecorderProbe::startAndArm(recorder, folder("busy")));
    const QString session = recorder.metadataPath();
    QString error;
    // The folder is valid and the state empty, so the refusal comes from the recording in
    // progress. The metadata path must stay that of the first session.
    EXPECT_FALSE(recorder.start(folder("other"), error, {}));
    EXPECT_EQ(error, QStringLiteral("录音正在进行或仍在写入收尾"));
    EXPECT_EQ(recorder.metadataPath(), session);
    recorder.stop();
}

TEST_F(RecorderTest, InitialStateOf49152BytesIsAccepted)
{
    // {"k":"…"} is 8 bytes around the value.
    const QJsonObject exact{{QStringLiteral("k"), QString(49144, QLatin1Char('x'))}};
    ASSERT_EQ(QJsonDocument(exact).toJson(QJsonDocument::Compact).size(), 49152);
    Recorder recorder;
    EXPECT_TRUE(RecorderProbe::startAndArm(recorder, folder("exact"), exact));
    recorder.stop();
    const QJsonObject session = readObject(recorder.metadataPath());
    EXPECT_EQ(session.value(QStringLiteral("k")).toString().size(), 49144);
    EXPECT_EQ(session.value(QStringLiteral("status")).toString(), QStringLiteral("complete"));
}

TEST_F(RecorderTest, PushIsRefusedBeforeArmingAndAboveOneBlock)
{
    Recorder recorder;
    QString error;
    ASSERT_TRUE(recorder.start(folder("push"), error, {}));
    // start() leaves the preparation to the recorder thread and acceptance begins in poll(), so
    // this push is refused even if that thread is already done.
    EXPECT_FALSE(pushCounter(recorder, 0, 16)) << "before poll armed acceptance";
    // The bound of 5000 rounds of about 1 ms lets a recorder that fails to arm end in the
    // assertion below and not in a hang.
    for (int i = 0; i < 5000 && !RecorderProbe::data(recorder).accepting.load(); ++i) {
        recorder.poll();
        QThread::msleep(1);
    }
    ASSERT_TRUE(RecorderProbe::data(recorder).accepting.load());
    EXPECT_FALSE(recorder.poll()) << "true only once per start";
    // One frame over the block limit of 1024 is refused whole, without an error code, and the
    // recording goes on: the next push starts at frame 0 again and the session ends with 1024
    // frames.
    EXPECT_FALSE(pushCounter(recorder, 0, 1025));
    EXPECT_TRUE(pushCounter(recorder, 0, 1024));
    EXPECT_TRUE(pushCounter(recorder, 1024, 0));
    EXPECT_EQ(RecorderProbe::data(recorder).errorCode.load(), 0);
    recorder.stop();
    EXPECT_EQ(readObject(recorder.metadataPath()).value(QStringLiteral("frames")).toInteger(), 1024);
}

TEST_F(RecorderTest, PauseAndStateMarkers)
{
    Recorder recorder;
    const QJsonObject initial{{QStringLiteral("micMuted"), false}, {QStringLiteral("pauses"), QJsonArray{1}}};
    ASSERT_TRUE(RecorderProbe::startAndArm(recorder, folder("markers"), initial));
    ASSERT_TRUE(pushCounter(recorder, 0, 512));
    EXPECT_TRUE(recorder.pause(true));
    EXPECT_TRUE(recorder.pause(true)) << "a second pause queues nothing";
    // The paused push returns true but does not advance the frame count, which is why both markers
    // and the session below give 512.
    EXPECT_TRUE(pushCounter(recorder, 512, 512)) << "dropped while paused";
    EXPECT_TRUE(recorder.pause(false));
    recorder.markState({{QStringLiteral("action"), QStringLiteral("mute")}, {QStringLiteral("micMuted"), false}});
    recorder.markState({{QStringLiteral("micMuted"), true}, {QStringLiteral("frame"), 7}});
    recorder.markState({{QStringLiteral("action"), 5}, {QStringLiteral("micMuted"), true}});
    recorder.stop();

    const QList<QJsonObject> lines = journalLines(recorder);
    // Six calls were made, but the repeated pause writes nothing: pause, resume and three state
    // lines make 5.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0].value(QStringLiteral("action")).toString(), QStringLiteral("pause"));
    EXPECT_EQ(lines[1].value(QStringLiteral("action")).toString(), QStringLiteral("resume"));
    EXPECT_EQ(lines[0].value(QStringLiteral("frame")).toInteger(), 512);
    EXPECT_EQ(lines[1].value(QStringLiteral("frame")).toInteger(), 512);
    // An unchanged value still writes a line, with an empty state.
    EXPECT_EQ(lines[2].value(QStringLiteral("state")).toObject(), QJsonObject());
    EXPECT_EQ(lines[2].value(QStringLiteral("action")).toString(), QStringLiteral("mute"));
    // Just the changed value is kept; the frame of 7 given by the caller is left out of the state.
    EXPECT_EQ(lines[3].value(QStringLiteral("state")).toObject(), QJsonObject({{QStringLiteral("micMuted"), true}}));
    // No action in the state, or one that is not a string: the line carries none, so recovery accepts it.
    EXPECT_FALSE(lines[3].contains(QStringLiteral("action")));
    EXPECT_FALSE(lines[4].contains(QStringLiteral("action")));
    for (const QJsonObject &line : lines)
        EXPECT_TRUE(QDateTime::fromString(line.value(QStringLiteral("at")).toString(), Qt::ISODateWithMs).isValid());

    const QJsonObject session = readObject(recorder.metadataPath());
    EXPECT_EQ(session.value(QStringLiteral("frames")).toInteger(), 512);
    EXPECT_EQ(session.value(QStringLiteral("eventCount")).toInteger(), 5);
    EXPECT_FALSE(session.contains(QStringLiteral("pauses")));
    EXPECT_EQ(session.value(QStringLiteral("micMuted")), QJsonValue(false)) << "the initial state, not the changes";

    QString error;
    // Reads the closed session back through recovery. The count must be present and 0: a missing
    // key reads as undefined and would not equal 0.
    const QJsonObject recovered = Recorder::recoverSession(recorder.metadataPath(), error, nullptr, QString());
    ASSERT_FALSE(recovered.isEmpty()) << error.toStdString();
    EXPECT_EQ(recovered.value(QStringLiteral("recovery")).toObject().value(QStringLiteral("unmappedMarkerCount")),
              QJsonValue(0));
}

TEST_F(RecorderTest, OversizedMarkerEndsTheRecordingWithCode5)
{
    Recorder recorder;
    ASSERT_TRUE(RecorderProbe::startAndArm(recorder, folder("oversized")));
    ASSERT_TRUE(pushCounter(recorder, 0, 256));
    // Audio still in the ring when a code of 2 or more appears is not written; wait until it is.
    for (int i = 0; i < 5000 && RecorderProbe::data(recorder).framesWritten.load() < 256; ++i)
        QThread::msleep(1);
    // The value alone is 65536 characters, and the keys and quotes come on top. The refusal ends
    // the recording at once, so acceptance is off before stop() is called.
    EXPECT_FALSE(recorder.queueMarker({{QStringLiteral("kind"), QStringLiteral("state")},
                                       {QStringLiteral("big"), QString(65536, QLatin1Char('x'))}},
                                      false));
    EXPECT_FALSE(RecorderProbe::data(recorder).accepting.load());
    EXPECT_FALSE(pushCounter(recorder, 256, 256));
    recorder.stop();
    const QString message = QStringLiteral("录音事件超过大小或缓冲限制，录音已停止并保留已写入内容");
    EXPECT_EQ(recorder.error(), message);
    const QJsonObject session = readObject(recorder.metadataPath());
    EXPECT_EQ(session.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(session.value(QStringLiteral("error")).toString(), message);
    EXPECT_EQ(session.value(QStringLiteral("frames")).toInteger(), 256) << "what was written is kept";

    // The message stays until the next successful start.
    QString error;
    // A refused start leaves the message alone; the accepted one after it clears it before
    // returning.
    EXPECT_FALSE(recorder.start(QStringLiteral("relative"), error, {}));
    EXPECT_EQ(recorder.error(), message);
    ASSERT_TRUE(recorder.start(folder("after"), error, {}));
    EXPECT_TRUE(recorder.error().isEmpty());
    recorder.stop();
}

TEST_F(RecorderTest, StopRightAfterStartCreatesNoFile)
{
    Recorder recorder;
    // Declared after the recorder and so destroyed before it: an early return from a failed
    // assertion still releases the recorder thread first.
    RecorderProbe::Hold hold;
    ASSERT_TRUE(RecorderProbe::holdThread(recorder, hold));
    QString error;
    ASSERT_TRUE(recorder.start(folder("never"), error, {}));
    // Released only once the stop is asked for: a fixed wait lost the race to a slow machine.
    std::thread releaser([&] {
        // Bounded, so that the thread is released after 5000 rounds even when no stop is seen, and
        // the join below ends.
        for (int i = 0; i < 5000 && !RecorderProbe::data(recorder).stopRequested.load(); ++i)
            QThread::msleep(1);
        hold.release.release();
    });
    recorder.stop(); // queued behind the preparation, which then sees the stop
    releaser.join();
    EXPECT_FALSE(recorder.poll());
    EXPECT_TRUE(RecorderProbe::data(recorder).finished.load());
    EXPECT_FALSE(QFileInfo::exists(folder("never")));
    recorder.stop(); // idle: returns at once
}

TEST_F(RecorderTest, FullAudioRingFailsWithCode1AndKeepsEveryAcceptedFrame)
{
    Recorder recorder;
    ASSERT_TRUE(RecorderProbe::startAndArm(recorder, folder("overflow")));
    {
        // Keeps the recorder thread from draining the ring, so its capacity can be filled exactly:
        // 256 blocks of 1024 frames are 262144. One more frame finds no room, which sets code 1
        // and ends acceptance within the push. The end of the scope releases the thread, which
        // stop() needs to write out the ring.
        RecorderProbe::Hold hold;
        ASSERT_TRUE(RecorderProbe::holdThread(recorder, hold));
        for (uint64_t block = 0; block < 256; ++block)
            ASSERT_TRUE(pushCounter(recorder, block * 1024, 1024)) << block;
        EXPECT_FALSE(pushCounter(recorder, 262144, 1));
        EXPECT_EQ(RecorderProbe::data(recorder).errorCode.load(), 1);
        EXPECT_FALSE(RecorderProbe::data(recorder).accepting.load());
    }
    recorder.stop();
    EXPECT_EQ(recorder.error(), QStringLiteral("磁盘写入跟不上，录音已停止并保留已接收内容"));
    const QJsonObject session = readObject(recorder.metadataPath());
    EXPECT_EQ(session.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    // Unlike a code of 2 or more, code 1 still lets the ring be written out: the 262144 accepted
    // frames reach the file, without the refused one.
    EXPECT_EQ(session.value(QStringLiteral("frames")).toInteger(), 262144);
    const QJsonObject segment = session.value(QStringLiteral("segments")).toArray().at(0).toObject();
    const OutsideView dry = readWithSndfile(segment.value(QStringLiteral("dry")).toString());
    ASSERT_EQ(dry.frames, 262144);
    std::vector<float> expectDry, expectLive;
    counterFrames(0, 262144, expectDry, expectLive);
    EXPECT_EQ(dry.samples, expectDry);
    EXPECT_EQ(readWithSndfile(segment.value(QStringLiteral("live")).toString()).samples, expectLive);
}

TEST_F(RecorderTest, StartWaitsForAPushInFlight)
{
    Recorder recorder;
    auto &data = RecorderProbe::data(recorder);
    data.pushesInFlight.fetch_add(1); // a push of an earlier recording, preempted mid-way
    std::atomic<bool> started{false};
    std::thread controller([&] {
        QString error;
        started.store(recorder.start(folder("wait"), error, {}));
    });
    // A controller thread slow to begin also reads false below, so a loaded machine does not fail
    // the check.
    QThread::msleep(50);
    EXPECT_FALSE(started.load()) << "start reset the ring under a push";
    // The count falls to 0, which is what start() waits for before it resets the ring.
    data.pushesInFlight.fetch_sub(1);
    controller.join();
    EXPECT_TRUE(started.load());
    recorder.stop();
}

TEST_F(RecorderTest, PushTakesNoLockAllocationOrWait)
{
    Recorder recorder;
    ASSERT_TRUE(RecorderProbe::startAndArm(recorder, folder("realtime")));
    std::vector<float> dry, live;
    counterFrames(0, 1024, dry, live);
    // The counters and flags begin at the opposite of what is expected, so a thread that did not
    // store its results fails the checks.
    size_t allocations = 1, locks = 1, waits = 1;
    bool accepted = false, refused = true, paused = false;
    std::thread audio([&] {
        // The buffers were filled before the guard exists and the checks come after the joins, so
        // their own allocations are not measured.
        parv::testing::RealtimeGuard guard;
        accepted = recorder.push(dry.data(), live.data(), 1024);
        refused = recorder.push(dry.data(), live.data(), 1025);
        allocations = guard.allocations() + guard.frees();
        locks = guard.locks();
        waits = guard.waits();
    });
    audio.join();
    ASSERT_TRUE(recorder.pause(true));
    std::thread pausedAudio([&] {
        parv::testing::RealtimeGuard guard;
        paused = recorder.push(dry.data(), live.data(), 1024);
        // Added to the first thread's counts, so one check against 0 covers the accepted, refused
        // and paused push.
        allocations += guard.allocations() + guard.frees();
        locks += guard.locks();
        waits += guard.waits();
    });
    pausedAudio.join();
    recorder.stop();
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(paused);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(waits, 0u);
}

} // namespace
} // namespace parv::engine
