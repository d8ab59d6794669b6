// Session recovery of a recording folder as a crash leaves it: the rebuilt folder and its files,
// the frame mapping of events, and every refusal with its message and nothing left behind.

#include "RecorderProbe.h"

#include "recorder/Recorder.h"
#include "recorder/RecordingFormat.h"
#include "recorder/RecordingIo.h"
#include "recorder/SessionEvents.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::engine {
namespace {

// A segment file holding the counter from `first` on, with extra torn bytes.
QByteArray segmentFile(const char *stream, uint64_t first, uint64_t frames, int torn = 0)
{
    // Both stems are generated and one is picked, so the dry and live files of a part carry
    // matching counter positions but can be given different lengths.
    std::vector<float> dry, live;
    counterFrames(first, frames, dry, live);
    const std::vector<float> &samples = QLatin1String(stream) == QLatin1String("dry") ? dry : live;
    // A data size of 0 is what the header still says when the recorder never got to finish the
    // file. With `frames` 0 the result is a bare 44-byte header.
    const auto header = waveHeader(0);
    QByteArray bytes(reinterpret_cast<const char *>(header.data()), 44);
    bytes.append(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
    bytes.append(QByteArray(torn, 'x'));
    return bytes;
}

QByteArray line(const QJsonObject &object)
{
    // Compact JSON has no line breaks of its own, so the one added here ends the record and each
    // event stays on a single journal line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// A version 2 recording "take" of two segments of 1024 frames, cut off while writing the second,
// with a journal of a pause, a resume and two state changes.
class SessionRecoveryTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // The refusal test calls SetUp again for each of its cases, so everything a case may have
        // changed, members as well as files, has to be rebuilt here.
        RecordingIo::resetFaults();
        rec = dir.path() + QStringLiteral("/rec");
        ASSERT_TRUE(QDir().mkpath(rec));
        writePart(1, 0, 1024);
        writePart(2, 1024, 1024);
        // The session lags behind the audio: it knows 1500 frames, 1024 in the finished part and
        // 476 in the current one, while the files hold 2048. Recovery has to go by the files, or
        // the last 548 frames would be lost.
        session = QJsonObject{{QStringLiteral("version"), 2},
                              {QStringLiteral("sampleRate"), 48000},
                              {QStringLiteral("channels"), 2},
                              {QStringLiteral("format"), QStringLiteral("float32")},
                              {QStringLiteral("eventsFile"), QStringLiteral("take-events.jsonl")},
                              {QStringLiteral("status"), QStringLiteral("recording")},
                              {QStringLiteral("scene"), QStringLiteral("talk")},
                              {QStringLiteral("frames"), 1500},
                              {QStringLiteral("segments"), QJsonArray{record(1, 0, 1024)}},
                              {QStringLiteral("currentSegment"), record(2, 1024, 476)}};
        // The frames are 100, 100, 1500, 2048 and 2049. Equal frames are allowed, 2048 is the
        // position just after the last sample, and 2049 lies beyond the audio. The last two are
        // state lines without an action.
        journal = line({{QStringLiteral("kind"), QStringLiteral("pause")}, {QStringLiteral("action"), QStringLiteral("pause")},
                        {QStringLiteral("frame"), 100}, {QStringLiteral("at"), QStringLiteral("t1")}})
            + line({{QStringLiteral("kind"), QStringLiteral("pause")}, {QStringLiteral("action"), QStringLiteral("resume")},
                    {QStringLiteral("frame"), 100}})
            + line({{QStringLiteral("kind"), QStringLiteral("state")}, {QStringLiteral("action"), QStringLiteral("set")},
                    {QStringLiteral("state"), QJsonObject{{QStringLiteral("micMuted"), true}}},
                    {QStringLiteral("frame"), 1500}})
            + line({{QStringLiteral("kind"), QStringLiteral("state")},
                    {QStringLiteral("state"), QJsonObject{{QStringLiteral("scene"), QStringLiteral("music")}}},
                    {QStringLiteral("frame"), 2048}})
            + line({{QStringLiteral("kind"), QStringLiteral("state")},
                    {QStringLiteral("state"), QJsonObject{{QStringLiteral("late"), 1}}}, {QStringLiteral("frame"), 2049}});
        writeSession();
        ASSERT_TRUE(writeAll(rec + QStringLiteral("/take-events.jsonl"), journal));
    }
    void TearDown() override { RecordingIo::resetFaults(); }

    QString part(int number, const char *stream) const
    {
        // Part 1 has no number in its name, so it is "take-dry.wav", while part 2 is
        // "take-part002-dry.wav". Writing part 1 as part001 is one of the refused cases further
        // down.
        return rec + QStringLiteral("/take") + segmentSuffix(uint32_t(number)) + QLatin1Char('-') + QLatin1String(stream)
            + QStringLiteral(".wav");
    }
    void writePart(int number, uint64_t first, uint64_t frames)
    {
        ASSERT_TRUE(writeAll(part(number, "dry"), segmentFile("dry", first, frames)));
        ASSERT_TRUE(writeAll(part(number, "live"), segmentFile("live", first, frames)));
    }
    QJsonObject record(int number, int64_t firstFrame, int64_t frames) const
    {
        // The dry stem is recorded with its full path and the live stem with its bare file name,
        // so a successful recovery shows that both forms are accepted.
        return {{QStringLiteral("dry"), part(number, "dry")},
                {QStringLiteral("live"), QFileInfo(part(number, "live")).fileName()},
                {QStringLiteral("firstFrame"), qint64(firstFrame)},
                {QStringLiteral("frames"), qint64(frames)}};
    }
    // `session` is only the copy in memory; a test that changes it must call this before
    // recovering, or the old file is read.
    void writeSession() { ASSERT_TRUE(writeAll(sessionPath(), QJsonDocument(session).toJson())); }
    QString sessionPath() const { return rec + QStringLiteral("/take-session.json"); }
    QString target() const { return dir.path() + QStringLiteral("/recovered"); }

    QJsonObject recover(QString &error, const std::atomic<bool> *cancel = nullptr)
    {
        // The target stays the same for every call in a test, so a second successful recovery is
        // not possible through this helper; tests that need several pass their own target names.
        return Recorder::recoverSession(sessionPath(), error, cancel, target());
    }

    QTemporaryDir dir;
    QString rec;
    QJsonObject session;
    QByteArray journal;
};

TEST_F(SessionRecoveryTest, RebuildsTheFolderAndRetimesTheJournal)
{
    // Part 1's live stem lost a frame and has a torn tail; part 2's dry stem has a torn tail.
    ASSERT_TRUE(writeAll(part(1, "live"), segmentFile("live", 0, 1023, 3)));
    ASSERT_TRUE(writeAll(part(2, "dry"), segmentFile("dry", 1024, 1024, 5)));
    // Not segments of this recording: ignored.
    ASSERT_TRUE(writeAll(rec + QStringLiteral("/other-dry.wav"), "x"));
    ASSERT_TRUE(writeAll(rec + QStringLiteral("/take-dry.mp3"), "x"));
    const QByteArray sessionBytes = readAll(sessionPath());

    QString error = QStringLiteral("stale");
    const QJsonObject result = recover(error);
    ASSERT_FALSE(result.isEmpty()) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(result.value(QStringLiteral("kind")).toString(), QStringLiteral("session"));
    EXPECT_EQ(result.value(QStringLiteral("directory")).toString(), target());
    EXPECT_EQ(result.value(QStringLiteral("path")).toString(), target() + QStringLiteral("/Parv-recovered-session.json"));
    // 1023 common frames from part 1 and 1024 from part 2.
    EXPECT_EQ(result.value(QStringLiteral("frames")), QJsonValue(2047));
    EXPECT_EQ(result.value(QStringLiteral("segmentCount")), QJsonValue(2));
    const QJsonObject recovery = result.value(QStringLiteral("recovery")).toObject();
    // The dropped dry frame is 1024 minus 1023, the torn bytes are the 5 and 3 added above, and
    // the one unmapped marker is the event at 2049. An incomplete event tail of 0 means the
    // journal ended with a whole line.
    const QJsonObject expectCounts{{QStringLiteral("droppedDryFrames"), 1}, {QStringLiteral("droppedLiveFrames"), 0},
                                   {QStringLiteral("tornDryBytes"), 5},     {QStringLiteral("tornLiveBytes"), 3},
                                   {QStringLiteral("skippedEmptySegments"), 0}, {QStringLiteral("unmappedMarkerCount"), 1},
                                   {QStringLiteral("incompleteEventTail"), 0}};
    for (auto it = expectCounts.begin(); it != expectCounts.end(); ++it)
        EXPECT_EQ(recovery.value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(recovery.value(QStringLiteral("source")).toString(), sessionPath());
    EXPECT_EQ(recovery.value(QStringLiteral("sourceStatus")).toString(), QStringLiteral("recording"));
    EXPECT_EQ(recovery.value(QStringLiteral("originalMetadata")).toString(), QStringLiteral("original-session.json"));
    EXPECT_EQ(recovery.value(QStringLiteral("originalEvents")).toString(), QStringLiteral("original-events.jsonl"));

    const QJsonObject rewritten = readObject(result.value(QStringLiteral("path")).toString());
    // The status was "recording" and becomes "complete", with the old one kept as sourceStatus.
    // Keys that recovery has no need to change, such as the scene, are carried over.
    EXPECT_EQ(rewritten.value(QStringLiteral("status")).toString(), QStringLiteral("complete"));
    EXPECT_EQ(rewritten.value(QStringLiteral("error")).toString(), QString());
    EXPECT_EQ(rewritten.value(QStringLiteral("scene")).toString(), QStringLiteral("talk"));
    EXPECT_EQ(rewritten.value(QStringLiteral("eventsFile")).toString(), QStringLiteral("Parv-recovered-events.jsonl"));
    // The part that was being written now stands in `segments` like the finished one, so a
    // leftover currentSegment would describe it twice.
    EXPECT_FALSE(rewritten.contains(QStringLiteral("currentSegment")));
    EXPECT_EQ(rewritten.value(QStringLiteral("recovery")).toObject(), recovery);
    const QJsonArray segments = rewritten.value(QStringLiteral("segments")).toArray();
    ASSERT_EQ(segments.size(), 2);
    const QJsonObject second = segments[1].toObject();
    EXPECT_EQ(second.value(QStringLiteral("dry")).toString(), QStringLiteral("Parv-recovered-part002-dry.wav"));
    EXPECT_EQ(second.value(QStringLiteral("sourceLive")).toString(), QStringLiteral("take-part002-live.wav"));
    // Part 2 starts one frame earlier than in the source because part 1 lost one. The old start is
    // kept beside it, so a position can be traced back.
    EXPECT_EQ(second.value(QStringLiteral("firstFrame")), QJsonValue(1023));
    EXPECT_EQ(second.value(QStringLiteral("sourceFirstFrame")), QJsonValue(1024));
    for (int i = 0; i < 2; ++i) {
        const QJsonObject segment = segments[i].toObject();
        const int64_t frames = segment.value(QStringLiteral("frames")).toInteger();
        for (const char *stream : {"dry", "live"}) {
            // The rewritten session names its files without a folder, so they are looked up in the
            // recovered folder, which can then be moved as a whole.
            const QString file = target() + QLatin1Char('/') + segment.value(QLatin1String(stream)).toString();
            EXPECT_TRUE(outsideReaderAgrees(file, frames)) << file.toStdString();
            // Each stem must equal the start of its source after the header. For part 1 that is
            // 1023 * 8 = 8184 bytes, although the dry source has 8 more.
            EXPECT_EQ(readAll(file).mid(44), readAll(part(i + 1, stream)).mid(44, frames * 8));
        }
    }

    // Events: re-timed onto the recovered timeline, states as full snapshots, the unmappable dropped.
    EXPECT_EQ(readAll(target() + QStringLiteral("/original-events.jsonl")), journal);
    EXPECT_EQ(readAll(target() + QStringLiteral("/original-session.json")), sessionBytes);
    const QByteArray events = readAll(target() + QStringLiteral("/Parv-recovered-events.jsonl"));
    // The session states the size of the new journal, so the count has to match the bytes really
    // written, including the final newline.
    EXPECT_EQ(rewritten.value(QStringLiteral("eventBytes")).toInteger(), events.size());
    // Without trimmed() the final newline would add an empty fifth entry. Of the five source
    // events only the one at 2049 is missing.
    const QList<QByteArray> lines = events.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(rewritten.value(QStringLiteral("eventCount")), QJsonValue(4));
    const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(first.value(QStringLiteral("at")).toString(), QStringLiteral("t1"));
    EXPECT_EQ(first.value(QStringLiteral("frame")), QJsonValue(100));
    const QJsonObject state = QJsonDocument::fromJson(lines[2]).object();
    EXPECT_EQ(state.value(QStringLiteral("sourceFrame")), QJsonValue(1500));
    // Source frame 1500 is 476 frames into part 2, which now starts at 1023, so it lands on 1499.
    EXPECT_EQ(state.value(QStringLiteral("frame")), QJsonValue(1499));
    EXPECT_EQ(state.value(QStringLiteral("stateMode")).toString(), QStringLiteral("snapshot"));
    // The source line held only micMuted. The scene comes from the session itself, so a snapshot
    // is the starting state with every change up to that line merged in, and a reader needs no
    // earlier line to understand it.
    EXPECT_EQ(state.value(QStringLiteral("state")).toObject(),
              QJsonObject({{QStringLiteral("scene"), QStringLiteral("talk")}, {QStringLiteral("micMuted"), true}}));
    // An event at the very end of the recovered audio survives; one past it does not.
    const QJsonObject end = QJsonDocument::fromJson(lines[3]).object();
    // 2048 is 1024 frames into part 2, and 1023 + 1024 = 2047 is the length of the recovered
    // audio, the last position an event may have.
    EXPECT_EQ(end.value(QStringLiteral("frame")), QJsonValue(2047));
    EXPECT_FALSE(end.contains(QStringLiteral("action"))) << "a state line without action is accepted";
    EXPECT_EQ(end.value(QStringLiteral("state")).toObject().value(QStringLiteral("scene")).toString(),
              QStringLiteral("music"));

    // The sources are only read.
    EXPECT_EQ(readAll(sessionPath()), sessionBytes);
    EXPECT_EQ(readAll(rec + QStringLiteral("/take-events.jsonl")), journal);
}

TEST_F(SessionRecoveryTest, SessionNamesAndSizesAtTheirLimits)
{
    // The suffix in capitals.
    ASSERT_TRUE(QFile::rename(sessionPath(), rec + QStringLiteral("/take-SESSION.JSON")));
    QString error;
    // Each successful recovery in this test needs its own target, because an existing folder is
    // refused. That is why the later calls add a number to the name.
    EXPECT_FALSE(Recorder::recoverSession(rec + QStringLiteral("/take-SESSION.JSON"), error, nullptr, target()).isEmpty())
        << error.toStdString();
    ASSERT_TRUE(QFile::rename(rec + QStringLiteral("/take-SESSION.JSON"), sessionPath()));

    // Exactly 1 MiB is read; a byte more is refused.
    QByteArray padded = QJsonDocument(session).toJson(QJsonDocument::Compact);
    // Spaces after the closing brace are still valid JSON, so the file reaches 1048576 bytes
    // without any change in meaning, and the extra space below tests nothing but the size.
    padded.append(QByteArray(1048576 - padded.size(), ' '));
    ASSERT_TRUE(writeAll(sessionPath(), padded));
    EXPECT_FALSE(Recorder::recoverSession(sessionPath(), error, nullptr, target() + "2").isEmpty()) << error.toStdString();
    ASSERT_TRUE(writeAll(sessionPath(), padded + ' '));
    EXPECT_TRUE(Recorder::recoverSession(sessionPath(), error, nullptr, target() + "3").isEmpty());
    EXPECT_EQ(error, QStringLiteral("会话记录损坏、格式不受支持或超过 1 MiB；可单独恢复原始 WAV"));

    // A journal line of 65536 bytes with its newline is read (it lies beyond the audio, so it is
    // dropped); one byte more is refused.
    const QByteArray head = R"({"frame":999999,"kind":"pause","action":"pause","pad":")";
    // The 3 taken off are the closing quote, the brace and the newline, which makes the line
    // exactly 65536 bytes long, newline included.
    QByteArray longLine = head + QByteArray(65536 - head.size() - 3, 'p') + "\"}\n";
    ASSERT_EQ(longLine.size(), 65536);
    // The session on disk is still the one that is a byte too long. Without this the journal
    // checks would meet the size refusal first.
    writeSession();
    ASSERT_TRUE(writeAll(rec + QStringLiteral("/take-events.jsonl"), journal + longLine));
    EXPECT_FALSE(Recorder::recoverSession(sessionPath(), error, nullptr, target() + "4").isEmpty()) << error.toStdString();
    // One more character inside the padding gives 65537 bytes and leaves the JSON valid, so the
    // length alone is refused.
    longLine.insert(head.size(), 'p');
    ASSERT_TRUE(writeAll(rec + QStringLiteral("/take-events.jsonl"), journal + longLine));
    EXPECT_TRUE(Recorder::recoverSession(sessionPath(), error, nullptr, target() + "5").isEmpty());
    EXPECT_EQ(error, QStringLiteral("单条事件超过 64 KiB，未发布恢复结果"));
}

// The helpers and the inherited fixture are public because the damage functions are plain lambdas
// that receive the fixture as an argument and change it from outside.
class SessionRecoveryRefusals : public SessionRecoveryTest
{
public:
    void setRecord(int index, const char *key, const QJsonValue &value)
    {
        // Index 1 means the part being written, which the session keeps apart in currentSegment;
        // any other index changes the first finished record. QJson getters return copies, so the
        // changed object has to be inserted again at each level.
        if (index == 1) {
            QJsonObject current = session.value(QStringLiteral("currentSegment")).toObject();
            current.insert(QLatin1String(key), value);
            session.insert(QStringLiteral("currentSegment"), current);
        } else {
            QJsonArray segments = session.value(QStringLiteral("segments")).toArray();
            QJsonObject first = segments[0].toObject();
            first.insert(QLatin1String(key), value);
            segments[0] = first;
            session.insert(QStringLiteral("segments"), segments);
        }
        writeSession();
    }
    void setKey(const char *key, const QJsonValue &value)
    {
        session.insert(QLatin1String(key), value);
        writeSession();
    }
    // The file is written anew from the fixture's journal plus `bytes`, so a second call replaces
    // what the first one added. The journal ends at frame 2049, so a line added for another fault
    // has to use at least that frame, or it fails on the order instead.
    void appendJournal(const QByteArray &bytes) { ASSERT_TRUE(writeAll(rec + "/take-events.jsonl", journal + bytes)); }
    // An existing segment of the same name is overwritten; several cases use that to spoil a part
    // that was good.
    void makeFile(const QString &name, const QByteArray &bytes) { ASSERT_TRUE(writeAll(rec + '/' + name, bytes)); }
};

// One way a session can be unfit for recovery, and the message it must give.
struct Refusal
{
    const char *name;
    std::function<void(SessionRecoveryRefusals &)> damage;
    QString message;
};

// Recovery reports the first thing that fails, so a case must break one rule and keep all the
// earlier ones. Moving a check in the recorder can therefore change which message a case gets,
// even when the session is still refused.
TEST_F(SessionRecoveryRefusals, EachRefusalHasItsMessageAndLeavesNothing)
{
    // These messages are expected by more than one case; the others are written out in the case
    // that needs them.
    const QString linkOrDuplicate = QStringLiteral("会话分段无效、重复或为链接文件");
    const QString badNumber = QStringLiteral("会话分段编号无效或超过 4096 段");
    const QString timeInvalid = QStringLiteral("会话分段缺失或时间记录无效");
    const QString damaged = QStringLiteral("会话记录损坏、格式不受支持或超过 1 MiB；可单独恢复原始 WAV");
    const QString order = QStringLiteral("会话事件的帧位置、顺序或动作无效");
    const QString otherSource = QStringLiteral("会话记录包含其他来源文件，未执行恢复");
    const QString overlap = QStringLiteral("会话来源时间范围重叠或无效");
    const QString gap = QStringLiteral("会话分段编号有缺口，未发布不完整会话");
    using T = SessionRecoveryRefusals;
    // Several cases sit right at a limit: part 4097 is one too many, 43 bytes is one short of a
    // header, and 49200 characters of notes are just over 48 KiB, which is 49152 bytes.
    const Refusal refusals[] = {
        {"version as a string", [](T &t) { t.setKey("version", QStringLiteral("2")); }, damaged},
        {"fractional rate", [](T &t) { t.setKey("sampleRate", 48000.5); }, damaged},
        {"no segments", [](T &t) { t.setKey("segments", QJsonObject()); }, damaged},
        {"not an object", [](T &t) { ASSERT_TRUE(writeAll(t.sessionPath(), "[1,2]")); }, damaged},
        {"part written 001", [](T &t) { t.makeFile("take-part001-dry.wav", segmentFile("dry", 0, 4)); }, badNumber},
        {"part written 0002", [](T &t) { t.makeFile("take-part0002-live.wav", segmentFile("live", 0, 4)); }, badNumber},
        {"part 4097", [](T &t) { t.makeFile("take-part4097-dry.wav", segmentFile("dry", 0, 4)); }, badNumber},
        {"part 4096 passes the scan, then is a gap",
         [](T &t) {
             // Both stems are written, so the missing parts between 2 and 4096 are the only thing
             // wrong.
             t.makeFile("take-part4096-dry.wav", segmentFile("dry", 0, 4));
             t.makeFile("take-part4096-live.wav", segmentFile("live", 0, 4));
         },
         gap},
        {"a live file of 43 bytes", [](T &t) { t.makeFile("take-live.wav", segmentFile("live", 0, 0).left(43)); }, linkOrDuplicate},
        {"two dry files differing in case", [](T &t) { t.makeFile("TAKE-dry.wav", segmentFile("dry", 0, 4)); },
         linkOrDuplicate},
        {"a segment that is a link",
         [](T &t) {
             // The link points to a good WAV file, so following it would succeed; it is the link
             // itself that is refused.
             QFile::remove(t.part(2, "live"));
             ASSERT_TRUE(QFile::link(t.part(1, "live"), t.part(2, "live")));
         },
         linkOrDuplicate},
        {"a segment that is a FIFO",
         [](T &t) {
             // Opening a FIFO for reading normally waits for a writer, and there is none, so it
             // has to be recognised before such an open.
             QFile::remove(t.part(2, "live"));
             ASSERT_EQ(::mkfifo(QFile::encodeName(t.part(2, "live")).constData(), 0600), 0);
         },
         linkOrDuplicate},
        {"only part 2",
         [](T &t) {
             QFile::remove(t.part(1, "dry"));
             QFile::remove(t.part(1, "live"));
         },
         QStringLiteral("未找到会话的首段干声和成品")},
        {"parts 1 and 3",
         [](T &t) {
             // The record of part 2 is removed with the files, so that the gap in the numbers is
             // what recovery meets and not a record whose files are gone.
             QFile::rename(t.part(2, "dry"), t.part(3, "dry"));
             QFile::rename(t.part(2, "live"), t.part(3, "live"));
             t.session.remove(QStringLiteral("currentSegment"));
             t.writeSession();
         },
         gap},
        {"part 2 without its live file",
         [](T &t) {
             QFile::remove(t.part(2, "live"));
             t.session.remove(QStringLiteral("currentSegment"));
             t.writeSession();
         },
         QStringLiteral("分段缺少干声或成品，未发布不完整会话；可单独恢复 WAV")},
        {"a relative jump", [](T &t) { t.setRecord(0, "dry", QStringLiteral("../unrelated.wav")); },
         QStringLiteral("会话分段不得使用相对目录跳转")},
        {"a name in a sub-folder", [](T &t) { t.setRecord(0, "dry", QStringLiteral("sub/take-dry.wav")); },
         QStringLiteral("会话分段不得使用相对目录跳转")},
        {"dry naming a live file", [](T &t) { t.setRecord(0, "dry", QStringLiteral("take-live.wav")); }, otherSource},
        {"another base name", [](T &t) { t.setRecord(0, "dry", QStringLiteral("other-dry.wav")); }, otherSource},
        {"a record part written 0002", [](T &t) { t.setRecord(1, "dry", QStringLiteral("take-part0002-dry.wav")); },
         QStringLiteral("会话分段编号格式无效")},
        {"dry part 2, live part 3", [](T &t) { t.setRecord(1, "live", QStringLiteral("take-part003-live.wav")); },
         QStringLiteral("干声和成品分段编号不一致")},
        {"a path that is not a string", [](T &t) { t.setRecord(0, "live", 7); }, QStringLiteral("会话分段路径无效")},
        {"a record that is not an object", [](T &t) { t.setKey("segments", QJsonArray{1}); },
         QStringLiteral("会话分段记录无效")},
        {"a current segment that is not an object", [](T &t) { t.setKey("currentSegment", 3); },
         QStringLiteral("当前分段记录无效")},
        {"a part named twice", [](T &t) { t.setRecord(1, "dry", t.part(1, "dry")); t.setRecord(1, "live", t.part(1, "live")); },
         timeInvalid},
        {"firstFrame 1.5", [](T &t) { t.setRecord(1, "firstFrame", 1.5); }, timeInvalid},
        {"firstFrame -1", [](T &t) { t.setRecord(1, "firstFrame", -1); }, timeInvalid},
        {"firstFrame as a string", [](T &t) { t.setRecord(1, "firstFrame", QStringLiteral("1024")); }, timeInvalid},
        {"overlapping source times", [](T &t) { t.setRecord(1, "firstFrame", 1000); }, overlap},
        {"part 1 not at 0", [](T &t) { t.setRecord(0, "firstFrame", 500); }, overlap},
        {"a header-only part that is not the highest",
         [](T &t) {
             // A part without samples is forgiven only when it is the newest one. Here part 3
             // follows with 4 frames, so dropping part 2 would leave a hole in the middle of the
             // recording.
             t.makeFile("take-part002-dry.wav", segmentFile("dry", 0, 0));
             t.makeFile("take-part002-live.wav", segmentFile("live", 0, 0));
             t.makeFile("take-part003-dry.wav", segmentFile("dry", 0, 4));
             t.makeFile("take-part003-live.wav", segmentFile("live", 0, 4));
         },
         QStringLiteral("分段没有共同可恢复帧，未发布会话")},
        {"a header-only last part with a broken header",
         [](T &t) {
             // The live file has the length of a header but not its content. An empty newest part
             // may be skipped only if what it holds is a proper header.
             t.makeFile("take-part003-dry.wav", segmentFile("dry", 0, 0));
             t.makeFile("take-part003-live.wav", QByteArray(44, 'x'));
         },
         QStringLiteral("空分段格式无效")},
        {"a non-finite sample",
         [](T &t) {
             QByteArray bytes = segmentFile("live", 1024, 1024);
             const uint32_t nan = 0x7FC00000;
             // Byte 800 of the samples is the first channel of frame 100 in part 2, well inside
             // the frames that are kept.
             std::memcpy(bytes.data() + 44 + 800, &nan, 4);
             t.makeFile("take-part002-live.wav", bytes);
         },
         QStringLiteral("录音包含无效采样值，未生成恢复文件")},
        {"a line without a kind", [](T &t) { t.appendJournal("{}\n"); },
         QStringLiteral("会话事件日志包含损坏或不支持的完整记录")},
        {"a broken journal line", [](T &t) { t.appendJournal("broken\n"); },
         QStringLiteral("会话事件日志包含损坏或不支持的完整记录")},
        {"an unknown kind", [](T &t) { t.appendJournal(R"({"kind":"marker","frame":2049})" "\n"); },
         QStringLiteral("会话事件日志包含损坏或不支持的完整记录")},
        {"an unknown pause action", [](T &t) { t.appendJournal(R"({"kind":"pause","action":"invalid","frame":2049})" "\n"); },
         order},
        {"a negative frame", [](T &t) { t.appendJournal(R"({"kind":"state","action":"set","state":{},"frame":-1})" "\n"); },
         order},
        {"a frame before the previous", [](T &t) { t.appendJournal(R"({"kind":"pause","action":"pause","frame":511})" "\n"); },
         order},
        {"a state action that is not a string",
         [](T &t) { t.appendJournal(R"({"kind":"state","action":5,"state":{},"frame":2049})" "\n"); }, order},
        {"a state mode other than snapshot",
         [](T &t) { t.appendJournal(R"({"kind":"state","state":{},"stateMode":"delta","frame":2049})" "\n"); },
         QStringLiteral("状态事件结构无效")},
        {"a state that is not an object", [](T &t) { t.appendJournal(R"({"kind":"state","state":1,"frame":2049})" "\n"); },
         QStringLiteral("状态事件结构无效")},
        {"an accumulated state over 48 KiB",
         [](T &t) {
             // Each event stays below both limits with about 30000 bytes. The two use different
             // keys, so merging keeps both, and the running state passes 49152 bytes at the second
             // one.
             const QJsonObject big{{QStringLiteral("kind"), QStringLiteral("state")},
                                   {QStringLiteral("state"), QJsonObject{{QStringLiteral("a"), QString(30000, 'a')}}},
                                   {QStringLiteral("frame"), 2049}};
             QJsonObject bigger = big;
             bigger.insert(QStringLiteral("state"), QJsonObject{{QStringLiteral("b"), QString(30000, 'b')}});
             t.appendJournal(line(big) + line(bigger));
         },
         QStringLiteral("会话状态累计超过 48 KiB")},
        {"an initial state over 48 KiB", [](T &t) { t.setKey("notes", QString(49200, 'n')); },
         QStringLiteral("会话初始状态超过 48 KiB")},
        {"a line that outgrows 64 KiB only by its re-timing",
         [](T &t) {
             // The source line is exactly at the 65536-byte limit and is accepted. Frame 10 can be
             // mapped, so the line is written out again with a sourceFrame added, and that makes
             // it too long. The line at 999999 in the limits test is dropped before this can
             // happen.
             const QByteArray head = R"({"frame":10,"kind":"pause","action":"pause","pad":")";
             QByteArray longLine = head + QByteArray(65536 - head.size() - 3, 'p') + "\"}\n";
             ASSERT_TRUE(writeAll(t.rec + "/take-events.jsonl", longLine));
         },
         QStringLiteral("恢复后的单条事件超过 64 KiB")},
        {"an events file named in other letter case", [](T &t) { t.setKey("eventsFile", QStringLiteral("TAKE-events.jsonl")); },
         QStringLiteral("会话事件日志路径无效")},
        {"an events file in a folder", [](T &t) { t.setKey("eventsFile", QStringLiteral("x/take-events.jsonl")); },
         QStringLiteral("会话事件日志路径无效")},
        {"no journal", [](T &t) { QFile::remove(t.rec + "/take-events.jsonl"); },
         QStringLiteral("会话事件日志缺失或为链接；可单独恢复 WAV")},
        {"a journal that is a link",
         [](T &t) {
             // The journal behind the link is unchanged and valid, so only the link can be the
             // reason.
             QFile::rename(t.rec + "/take-events.jsonl", t.rec + "/elsewhere.jsonl");
             ASSERT_TRUE(QFile::link(t.rec + "/elsewhere.jsonl", t.rec + "/take-events.jsonl"));
         },
         QStringLiteral("会话事件日志缺失或为链接；可单独恢复 WAV")},
        {"a working folder that cannot be made", [](T &) { RecordingIo::failOn(RecordingIo::Op::MakeFolder, 1); },
         QStringLiteral("无法创建会话恢复临时目录")},
        {"a publishing rename that fails", [](T &) { RecordingIo::failOn(RecordingIo::Op::Rename, 5); },
         QStringLiteral("无法发布恢复目录，目标可能已存在或磁盘不可写")},
        {"a copy of the session that cannot be written", [](T &) { RecordingIo::failOn(RecordingIo::Op::Open, 5); },
         RecordingIo::errorText(5)},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        // One fixture serves all the cases, so it is taken down and built again by hand. The
        // folder itself must be created anew, because QTemporaryDir makes it only once, when it is
        // constructed.
        TearDown();
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        SetUp();
        // This must follow SetUp, which clears armed faults. The last cases arm some: two parts
        // with two stems use up four opens and four renames, so number 5 is the session's copy for
        // an open and the publishing of the folder for a rename.
        r.damage(*this);
        // Listed after the damage, so that what the case itself did does not count as a change
        // made by recovery.
        const QStringList before = entries(rec);
        const QByteArray sessionBefore = readAll(sessionPath());
        QString error;
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(recover(error).isEmpty());
        RecordingIo::resetFaults();
        EXPECT_LT(timer.elapsed(), 5000);
        EXPECT_EQ(error, r.message);
        EXPECT_FALSE(QFileInfo::exists(target()));
        // The working folder would lie beside the target and not inside "rec", so the outer folder
        // is checked as well.
        EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("rec")}) << "a working folder was left";
        EXPECT_EQ(entries(rec), before);
        EXPECT_EQ(readAll(sessionPath()), sessionBefore);
    }
}

TEST_F(SessionRecoveryTest, SessionPathsAndTargetsThatAreRefused)
{
    const QString badPath = QStringLiteral("请选择 Parv 的 -session.json 会话文件");
    const QString badTarget = QStringLiteral("请选择可写目录中的新恢复目录名称，不能覆盖原会话");
    // The link leads to a valid session and take.json holds a valid copy, so these two are refused
    // for what they are and not for their content.
    ASSERT_TRUE(QFile::link(sessionPath(), rec + QStringLiteral("/link-session.json")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(rec + QStringLiteral("/fifo-session.json")).constData(), 0600), 0);
    ASSERT_TRUE(writeAll(rec + QStringLiteral("/take.json"), readAll(sessionPath())));
    ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/existing")));
    // Set before the call, so recovery has to notice it although nothing else is wrong, and it
    // still may not leave a target.
    const std::atomic<bool> cancel{true};
    const struct
    {
        QString session;
        QString target;
        const std::atomic<bool> *cancel;
        QString message;
    } cases[] = {
        {rec + QStringLiteral("/link-session.json"), target(), nullptr, badPath},
        {rec + QStringLiteral("/fifo-session.json"), target(), nullptr, badPath}, // must not block
        {rec + QStringLiteral("/take.json"), target(), nullptr, badPath},
        {rec + QStringLiteral("/gone-session.json"), target(), nullptr, RecordingIo::errorText(ENOENT)},
        {sessionPath(), dir.path() + QStringLiteral("/existing"), nullptr, badTarget},
        {sessionPath(), dir.path() + QStringLiteral("/missing/parent"), nullptr, badTarget},
        {sessionPath(), target(), &cancel, QStringLiteral("恢复已取消，原会话未修改")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.session.toStdString());
        QString error;
        EXPECT_TRUE(Recorder::recoverSession(c.session, error, c.cancel, c.target).isEmpty());
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(QFileInfo::exists(target()));
    }

    // A second recovery into the same target is refused and leaves the first result alone.
    QString error;
    const QJsonObject first = recover(error);
    ASSERT_FALSE(first.isEmpty()) << error.toStdString();
    // Read before the second attempt, so that the comparison shows the first result was not
    // rewritten.
    const QByteArray written = readAll(first.value(QStringLiteral("path")).toString());
    EXPECT_TRUE(recover(error).isEmpty());
    EXPECT_EQ(error, badTarget);
    EXPECT_EQ(readAll(first.value(QStringLiteral("path")).toString()), written);

    // The default target lies beside the session.
    const QJsonObject named = Recorder::recoverSession(sessionPath(), error, nullptr, QString());
    // The name is built like that of a repaired file: the session's base name, "-recovered-" and
    // 32 characters, without a suffix because it is a folder. That makes 47 characters here.
    const QString directory = QFileInfo(named.value(QStringLiteral("directory")).toString()).fileName();
    EXPECT_TRUE(directory.startsWith(QStringLiteral("take-recovered-"))) << directory.toStdString();
    EXPECT_EQ(directory.size(), int(strlen("take-recovered-")) + 32);
}

TEST_F(SessionRecoveryTest, SourcesChangedWhileRecoveringAreNotPublished)
{
    // The path is captured by value because the returned function runs later, in the middle of a
    // recovery. The 16 zero bytes are two silent frames, so an appended segment stays valid and
    // only the change itself can be noticed.
    auto append = [](const QString &path) {
        return [path] {
            QFile file(path);
            if (file.open(QIODevice::Append))
                file.write(QByteArray(16, '\0'));
        };
    };
    // Each change lands after the sources were read: the 5th new file is the session's copy, the
    // 8th the rewritten session, after the journal was read.
    const struct
    {
        const char *name;
        int atOpen;
        std::function<void()> change;
        QString message;
    } cases[] = {
        {"a segment appended to", 5, append(part(2, "live")), QStringLiteral("恢复期间原分段发生变化，请停止写入后重试")},
        {"the journal appended to", 8, append(rec + QStringLiteral("/take-events.jsonl")),
         QStringLiteral("恢复期间原分段发生变化，请停止写入后重试")},
        {"the session file rewritten", 5, [this] { writeAll(sessionPath(), readAll(sessionPath()) + ' '); },
         QStringLiteral("恢复期间会话记录发生变化，未发布结果")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The action runs when the numbered open is reached. Earlier than that the change would
        // simply be read as part of the source, and no difference could be found.
        RecordingIo::actOn(RecordingIo::Op::Open, c.atOpen, c.change);
        QString error;
        EXPECT_TRUE(recover(error).isEmpty());
        RecordingIo::resetFaults();
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(QFileInfo::exists(target()));
        EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("rec")});
    }

    // A change while a segment itself is copied is the single-file repair's own refusal.
    RecordingIo::actOn(RecordingIo::Op::Write, 1, append(part(1, "dry")));
    QString error;
    EXPECT_TRUE(recover(error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("恢复期间原文件发生变化，请停止写入后重试"));
}

TEST_F(SessionRecoveryTest, NewestPartLeftHalfMadeByACrashIsSkipped)
{
    // What a crash can leave of the segment being opened, and what is dropped with it.
    const QByteArray header = segmentFile("dry", 0, 0);
    // In all four cases the two stems of part 3 have no frame in common, so the part counts as
    // empty. In the last one that costs 300 whole dry frames and 4 torn bytes, which must be
    // reported and not lost silently.
    const struct
    {
        const char *name;
        QByteArray dry;  // empty: no file
        QByteArray live; // empty: no file
        int droppedDry;
        int tornDry;
    } cases[] = {
        {"both header only", header, segmentFile("live", 0, 0), 0, 0},
        {"only the dry file, header only", header, {}, 0, 0},
        {"only the live file, header only", {}, segmentFile("live", 0, 0), 0, 0},
        {"the first block only in the dry file", segmentFile("dry", 2048, 300, 4), segmentFile("live", 0, 0), 300, 4},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The files of the previous case have to go first, since an empty entry below means that
        // the file must not exist.
        QFile::remove(part(3, "dry"));
        QFile::remove(part(3, "live"));
        if (!c.dry.isEmpty())
            ASSERT_TRUE(writeAll(part(3, "dry"), c.dry));
        if (!c.live.isEmpty())
            ASSERT_TRUE(writeAll(part(3, "live"), c.live));
        QString error;
        // The sources are the same folder each time, so the growing index gives every run a target
        // that does not exist yet.
        const QJsonObject result =
            Recorder::recoverSession(sessionPath(), error, nullptr, target() + QString::number(index++));
        ASSERT_FALSE(result.isEmpty()) << error.toStdString();
        // Parts 1 and 2 are complete, so all 2 * 1024 frames survive and part 3 adds none.
        EXPECT_EQ(result.value(QStringLiteral("frames")), QJsonValue(2048));
        EXPECT_EQ(result.value(QStringLiteral("segmentCount")), QJsonValue(2));
        const QJsonObject recovery = result.value(QStringLiteral("recovery")).toObject();
        EXPECT_EQ(recovery.value(QStringLiteral("skippedEmptySegments")), QJsonValue(1));
        EXPECT_EQ(recovery.value(QStringLiteral("droppedDryFrames")), QJsonValue(c.droppedDry));
        EXPECT_EQ(recovery.value(QStringLiteral("tornDryBytes")), QJsonValue(c.tornDry));
    }
}

TEST_F(SessionRecoveryTest, OlderSessionKeepsItsMarkersInTheSessionFile)
{
    // Part 1: source 0 to 1024, its live stem cut to 1023 frames; part 2 starts at source frame 1024.
    ASSERT_TRUE(writeAll(part(1, "live"), segmentFile("live", 0, 1023)));
    // Version 1 has no journal; its events stand in the session file. The journal is deleted below
    // to show that it is not asked for, although the same lack is refused in version 2.
    session.insert(QStringLiteral("version"), 1);
    session.remove(QStringLiteral("eventsFile"));
    // Of the three entries only the first can be kept: 2049 lies past the end, and 7 is not an
    // object. Both count as unmapped, where the journal of version 2 would be refused for a broken
    // line.
    session.insert(QStringLiteral("events"),
                   QJsonArray{QJsonObject{{QStringLiteral("frame"), 1536}, {QStringLiteral("micMuted"), true}},
                              QJsonObject{{QStringLiteral("frame"), 2049}}, 7});
    session.insert(QStringLiteral("recordProcessingLatencyMs"), 12);
    writeSession();
    ASSERT_TRUE(QFile::remove(rec + QStringLiteral("/take-events.jsonl")));
    QString error;
    const QJsonObject result = recover(error);
    ASSERT_FALSE(result.isEmpty()) << error.toStdString();
    const QJsonObject rewritten = readObject(result.value(QStringLiteral("path")).toString());
    const QJsonArray events = rewritten.value(QStringLiteral("events")).toArray();
    ASSERT_EQ(events.size(), 1);
    // 1536 is 512 frames into part 2, which now starts at 1023.
    EXPECT_EQ(events[0].toObject().value(QStringLiteral("frame")), QJsonValue(1535));
    EXPECT_EQ(events[0].toObject().value(QStringLiteral("sourceFrame")), QJsonValue(1536));
    EXPECT_EQ(rewritten.value(QStringLiteral("pauses")), QJsonValue(QJsonArray())) << "inserted empty when absent";
    EXPECT_EQ(rewritten.value(QStringLiteral("recordProcessingLatencyMs")), QJsonValue(12));
    const QJsonObject recovery = result.value(QStringLiteral("recovery")).toObject();
    EXPECT_EQ(recovery.value(QStringLiteral("unmappedMarkerCount")), QJsonValue(2));
    // The count belongs to the journal, so it is left out entirely, not written as 0.
    EXPECT_FALSE(recovery.contains(QStringLiteral("incompleteEventTail")));
    EXPECT_FALSE(QFileInfo::exists(target() + QStringLiteral("/Parv-recovered-events.jsonl")));
}

TEST(FrameMapping, EventsLandOnTheRecoveredTimeline)
{
    // Source parts at 0 (1023 frames recovered) and 1024 (1024 frames, recovered from 1023); a gap
    // in the source between 1023 and 1024.
    SourceTimeMap map;
    // The key is where the part starts in the source; the object says where it starts in the
    // recovered audio and how many frames were kept.
    map[0] = QJsonObject{{QStringLiteral("firstFrame"), 0}, {QStringLiteral("frames"), 1023}};
    map[1024] = QJsonObject{{QStringLiteral("firstFrame"), 1023}, {QStringLiteral("frames"), 1024}};
    // A part covers its start up to, but not including, its end: 1022 is the last frame of part 1,
    // and 1023 is the lost one. Only the end of the whole recording, 2048 or 2047 recovered, is
    // accepted as a position. Fractions, negative numbers and strings are not mapped.
    const struct
    {
        QJsonValue frame;
        int64_t mapped; // -1: not mappable
    } cases[] = {{0, 0},        {1022, 1022}, {1023, -1},  {1024, 1023}, {1536, 1535},
                 {2048, 2047},  {2049, -1},   {1.5, -1},   {-1, -1},     {QStringLiteral("7"), -1}};
    for (const auto &c : cases) {
        // mapEvent changes the event in place, so each case gets a new one; `at` stands for the
        // fields it must leave alone.
        QJsonObject event{{QStringLiteral("frame"), c.frame}, {QStringLiteral("at"), QStringLiteral("kept")}};
        // 2047 is the recovered length, 1023 + 1024, and must agree with the map, since it decides
        // whether an event at the very end is kept.
        const bool mapped = mapEvent(event, map, 2047);
        EXPECT_EQ(mapped, c.mapped >= 0) << c.frame.toDouble();
        if (mapped) {
            EXPECT_EQ(event.value(QStringLiteral("frame")).toInteger(), c.mapped);
            EXPECT_EQ(event.value(QStringLiteral("sourceFrame")), c.frame);
            EXPECT_EQ(event.value(QStringLiteral("at")).toString(), QStringLiteral("kept"));
        }
    }
}

} // namespace
} // namespace parv::engine
