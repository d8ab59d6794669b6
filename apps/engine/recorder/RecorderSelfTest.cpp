// The recorder's self test: a recording with a pause and a rollover, repairs of a damaged segment,
// session recovery of a torn journal and of an older session, their refusals, an oversized initial
// state and an event-ring overflow. Runs on the calling thread, feeds push from a thread of its own,
// works only inside a new temporary folder and prints nothing.

#include "recorder/Recorder.h"

#include "recorder/RecorderData.h"
#include "recorder/WholeFile.h"
#include "thread/ThreadName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>
#include <thread>

namespace parv::engine {

namespace {

// Keeps the line of the failed check so that a caller can ask for it once selfTest has returned
// false. selfTest sets it back to 0 at its start.
std::atomic<int> gSelfTestFailedLine{0};

// Leaves the enclosing function with false, so it fits only where a bool is returned. Locals such
// as the recorders and the temporary folder are still cleaned up by their destructors. The
// do/while makes it a single statement, usable as the body of a for.
#define CHECK(condition)                                                                                             \
    do {                                                                                                             \
        if (!(condition)) {                                                                                          \
            gSelfTestFailedLine.store(__LINE__, std::memory_order_relaxed);                                          \
            return false;                                                                                            \
        }                                                                                                            \
    } while (0)

QByteArray readAll(const QString &path)
{
    return readWholeFile(path);
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    return writeWholeFile(path, bytes);
}

QJsonObject readObject(const QString &path)
{
    return QJsonDocument::fromJson(readAll(path)).object();
}

// Builds the value from the highest byte down: the hex bytes 24 20 00 00 become 0x2024, which is
// 8228. The cast to uint8_t keeps a byte above 0x7F from being sign-extended.
uint32_t little32(const QByteArray &bytes, int at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | uint8_t(bytes.at(at + i));
    return value;
}

// The reverse of little32: 0x7FC00000 is stored as 00 00 C0 7F.
void setLittle32(QByteArray &bytes, int at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (8 * i));
}

QStringList allEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The patterns used here begin with a dot, so hidden entries must be listed. Subfolders are not
// searched.
bool noneMatching(const QString &folder, const QString &pattern)
{
    return QDir(folder)
        .entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
        .isEmpty();
}

// Polls until the recording accepts audio or failed, as a host would.
void pollUntilAccepting(Recorder &recorder, const std::atomic<bool> &accepting, const std::atomic<int> &code)
{
    // Gives up after 5000 sleeps of 1 ms and returns without a result, so callers check accepting
    // themselves. poll has to be called in the loop because it is what turns acceptance on.
    for (int i = 0; i < 5000; ++i) {
        if (accepting.load() || (code.load() >= 1 && code.load() <= 5))
            return;
        QThread::msleep(1);
        recorder.poll();
    }
}

} // namespace

int recorderSelfTestFailedLine()
{
    return gSelfTestFailedLine.load(std::memory_order_relaxed);
}

// The stages build on each other: the files of the first recording are the input of the repairs
// and session recoveries. After stage 2 the first dry segment stays damaged, and after stage 6 the
// session is version 1 and the first live segment is cut short. Later expected numbers count on
// this, so stage 7 puts back what it alters.
bool Recorder::selfTest()
{
    gSelfTestFailedLine.store(0, std::memory_order_relaxed);
    // Declared before the recorders, so it is destroyed after them and the folder goes away once
    // they have stopped.
    QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/parv-recorder-self-test-XXXXXX"));
    CHECK(temporary.isValid());
    const QString t = temporary.path();

    // 1. A recording with a pause and a rollover.
    auto r = std::make_unique<Recorder>();
    // Set before start, which leaves it alone. A stem takes 8 bytes a frame (two floats), so 8192
    // bytes are 1024 frames, or two pushes of 512, per segment.
    r->d->segmentLimit = 8192;
    const QString folder = t + QStringLiteral("/first/session");
    CHECK(!QFileInfo::exists(folder));
    QString error;
    CHECK(r->start(folder, error, QJsonObject()));
    // start alone must not open acceptance; that takes a later poll.
    CHECK(!r->d->accepting.load() && r->d->startPending.load());
    pollUntilAccepting(*r, r->d->accepting, r->d->errorCode);
    CHECK(r->d->accepting.load());
    CHECK(QFileInfo(folder).isDir());

    float block[512 * 2];
    const uint32_t fifth = 0x3E4CCCCD;
    for (float &sample : block)
        std::memcpy(&sample, &fifth, 4);
    // push runs on a thread of its own, as in real use, and the join makes ok readable afterwards.
    // Both stems get the same samples, which is why stage 6 alters one of them.
    auto feed = [&](Recorder &recorder) {
        bool ok = false;
        std::thread feeder([&] {
            pthread_setname_np("parv-selftest");
            ok = recorder.push(block, block, 512);
        });
        feeder.join();
        return ok;
    };
    auto live = [&] { return r->d->accepting.load() && r->d->errorCode.load() == NoError; };
    CHECK(live() && feed(*r));
    CHECK(live() && r->pause(true));
    // A push during a pause reports success but is left out. Of the five pushes four count: 4 x
    // 512 = 2048 frames, which fill two segments of 1024.
    CHECK(live() && feed(*r));
    CHECK(live() && r->pause(false));
    for (int i = 0; i < 3; ++i)
        CHECK(live() && feed(*r));
    r->stop();
    CHECK(r->d->segmentIndex == 2 && r->d->framesWritten.load() == 2048 && r->d->errorCode.load() == NoError);

    const QJsonObject recorded = readObject(r->metadataPath());
    const QJsonArray segments = recorded.value(QStringLiteral("segments")).toArray();
    CHECK(recorded.value(QStringLiteral("frames")).toInteger() == 2048 && segments.size() == 2
          && recorded.value(QStringLiteral("version")).toInteger() == 2
          && recorded.value(QStringLiteral("eventCount")).toInteger() == 2);
    const QString journalPath = r->d->basePath + QStringLiteral("-events.jsonl");
    const QByteArray journal = readAll(journalPath);
    const QList<QByteArray> lines = journal.split('\n');
    CHECK(lines.size() >= 2);
    CHECK(QJsonDocument::fromJson(lines[0]).object().value(QStringLiteral("action")).toString() == "pause");
    CHECK(QJsonDocument::fromJson(lines[1]).object().value(QStringLiteral("action")).toString() == "resume");
    for (const QJsonValue &segment : segments) {
        for (const char *stream : {"dry", "live"}) {
            QFile file(segment.toObject().value(QLatin1String(stream)).toString());
            // 44 header bytes plus 1024 frames of 8 bytes.
            CHECK(file.open(QIODevice::ReadOnly) && file.size() == 8236);
        }
    }

    // 2. Damage the first dry segment: zero sizes and a torn tail.
    const QString d = segments[0].toObject().value(QStringLiteral("dry")).toString();
    QByteArray damaged;
    {
        QFile file(d);
        CHECK(file.open(QIODevice::ReadWrite));
        const QByteArray zeros(4, '\0');
        // Offsets 4 and 40 hold the RIFF size and the data size in a plain 44-byte WAV header.
        // Zeros there, and three bytes at the end that make no whole frame, look like a recording
        // cut off while it was being written.
        CHECK(file.seek(4) && file.write(zeros) == 4 && file.seek(40) && file.write(zeros) == 4);
        CHECK(file.seek(file.size()) && file.write("xyz", 3) == 3 && file.flush());
        CHECK(file.seek(0));
        damaged = file.readAll();
    }
    CHECK(damaged.size() == 8239);

    // 3. Single-file repair.
    auto refused = [](bool ok, const QString &error, const QString &output) {
        // A refusal also has to clear the output path, because output still holds the path from an
        // earlier repair.
        return !ok && !error.isEmpty() && output.isEmpty();
    };
    QString output;
    CHECK(recover(d, error, &output, nullptr, QString(), -1) && error.isEmpty());
    CHECK(output != d && QFileInfo::exists(output) && readAll(d) == damaged);
    const QByteArray repaired = readAll(output);
    // Without the 3 torn bytes 8236 of 8239 remain. The RIFF size leaves out the first 8 bytes
    // (8228), the data size the 44 header bytes (8192).
    CHECK(repaired.size() == 8236 && little32(repaired, 4) == 8228 && little32(repaired, 40) == 8192);
    CHECK(repaired.mid(44) == damaged.mid(44, 8192));
    const QString firstOutput = output;
    // A second repair without a destination must pick a new name and not overwrite the first copy.
    CHECK(recover(d, error, &output, nullptr, QString(), -1) && output != firstOutput && QFileInfo::exists(output));
    const QString chosen = t + QStringLiteral("/chosen-copy.wav");
    CHECK(recover(d, error, &output, nullptr, chosen, -1) && output == chosen);
    // chosen exists since the repair just above, and an existing destination is refused. So are
    // the source itself, another extension and a missing folder, in the calls that follow.
    bool ok = recover(d, error, &output, nullptr, chosen, -1);
    CHECK(refused(ok, error, output));
    ok = recover(d, error, &output, nullptr, d, -1);
    CHECK(refused(ok, error, output));
    ok = recover(d, error, &output, nullptr, t + QStringLiteral("/wrong.mp3"), -1);
    CHECK(refused(ok, error, output));
    ok = recover(d, error, &output, nullptr, t + QStringLiteral("/missing-folder/copy.wav"), -1);
    CHECK(refused(ok, error, output));
    const std::atomic<bool> cancelSet{true};
    // A cancelled repair must leave the folder as it was, with no partial or temporary file.
    // allEntries sorts by name, so the two lists compare directly.
    const QStringList before = allEntries(QFileInfo(d).absolutePath());
    ok = recover(d, error, &output, &cancelSet, QString(), -1);
    CHECK(refused(ok, error, output) && allEntries(QFileInfo(d).absolutePath()) == before);
    CHECK(writeAll(t + QStringLiteral("/invalid.wav"), QByteArrayLiteral("invalid")));
    ok = recover(t + QStringLiteral("/invalid.wav"), error, &output, nullptr, QString(), -1);
    CHECK(refused(ok, error, output));
    QByteArray nonFinite = damaged;
    // Offset 44 is the first sample and 0x7FC00000 is a NaN: a file with non-finite samples is
    // refused, not repaired.
    setLittle32(nonFinite, 44, 0x7FC00000);
    CHECK(writeAll(t + QStringLiteral("/nonfinite.wav"), nonFinite));
    ok = recover(t + QStringLiteral("/nonfinite.wav"), error, &output, nullptr, QString(), -1);
    CHECK(refused(ok, error, output));
    CHECK(noneMatching(t, QStringLiteral(".parv-recovery-*")));

    // 4. A torn last journal line.
    const QString session = r->metadataPath();
    // The added piece has no newline, so it counts as a cut-off tail: recovery still succeeds,
    // reports it, and leaves the journal as it was.
    const QByteArray torn = journal + QByteArrayLiteral("{\"kind\":");
    CHECK(writeAll(journalPath, torn));
    QJsonObject result = recoverSession(session, error, nullptr, t + QStringLiteral("/journal-tail-recovery"));
    CHECK(!result.isEmpty());
    CHECK(result.value(QStringLiteral("recovery")).toObject().value(QStringLiteral("incompleteEventTail")).toInteger()
          == 1);
    CHECK(readAll(t + QStringLiteral("/journal-tail-recovery/original-events.jsonl")) == torn);
    CHECK(readAll(journalPath) == torn);

    // 5. Invalid complete journal lines.
    auto refusedInto = [&](const QString &name, const std::atomic<bool> *cancel = nullptr) {
        const QString target = t + QLatin1Char('/') + name;
        const QJsonObject refusal = recoverSession(session, error, cancel, target);
        // No target folder may be left behind, which also lets several refusals use the same name.
        return refusal.isEmpty() && !error.isEmpty() && !QFileInfo::exists(target);
    };
    // These lines end in a newline, so they can't pass as a torn tail. In turn: no JSON, an
    // unknown action, a negative frame, and a pause at 511 that goes back behind the resume at
    // 512.
    for (const char *line : {"broken", R"({"kind":"pause","action":"invalid","frame":512})",
                             R"({"kind":"state","action":"set","state":{},"frame":-1})",
                             R"({"kind":"pause","action":"pause","frame":511})"}) {
        CHECK(writeAll(journalPath, journal + line + '\n'));
        CHECK(refusedInto(QStringLiteral("invalid-journal")));
    }
    CHECK(writeAll(journalPath, journal));

    // 6. An older session with cut-off files.
    QJsonObject v1 = recorded;
    // The older form keeps pauses and events in the session itself and names the unfinished
    // segment in currentSegment, so the journal keys are taken out.
    v1.insert(QStringLiteral("version"), 1);
    for (const char *key : {"eventsFile", "eventBytes", "eventCount"})
        v1.remove(QLatin1String(key));
    v1.insert(QStringLiteral("pauses"), QJsonArray{QJsonDocument::fromJson(lines[0]).object(),
                                                   QJsonDocument::fromJson(lines[1]).object()});
    v1.insert(QStringLiteral("segments"), QJsonArray{segments[0]});
    v1.insert(QStringLiteral("currentSegment"), segments[1]);
    v1.insert(QStringLiteral("status"), QStringLiteral("recording"));
    v1.insert(QStringLiteral("recordProcessingLatencyMs"), 12);
    // Frame 1536 falls in the second segment and must move with it; 2049 lies past the 2048
    // recorded frames, so that event must be gone after recovery.
    v1.insert(QStringLiteral("events"),
              QJsonArray{QJsonObject{{QStringLiteral("frame"), 1536}, {QStringLiteral("micMuted"), true}},
                         QJsonObject{{QStringLiteral("frame"), 2049}, {QStringLiteral("micMuted"), false}}});
    const QByteArray v1Bytes = QJsonDocument(v1).toJson();
    CHECK(writeAll(session, v1Bytes));

    const QString firstLive = segments[0].toObject().value(QStringLiteral("live")).toString();
    const QString secondLive = segments[1].toObject().value(QStringLiteral("live")).toString();
    QByteArray cutLive = readAll(firstLive);
    // Removes one whole frame of 8 bytes, leaving 1023, and then three torn bytes are added. The
    // first sample is changed so that live differs from dry and a mix-up of the stems would show.
    cutLive.chop(8);
    setLittle32(cutLive, 44, 0x3ECCCCCD);
    cutLive.append("abc");
    CHECK(writeAll(firstLive, cutLive));
    const QByteArray keptLive = readAll(secondLive);

    result = recoverSession(session, error, nullptr, t + QStringLiteral("/paired-recovery"));
    CHECK(!result.isEmpty() && error.isEmpty());
    const QJsonObject recovery = result.value(QStringLiteral("recovery")).toObject();
    // Both stems are cut to the shorter one: 1023 + 1024 = 2047 frames, with one dry frame
    // dropped.
    CHECK(result.value(QStringLiteral("frames")).toInteger() == 2047
          && result.value(QStringLiteral("segmentCount")).toInteger() == 2);
    CHECK(recovery.value(QStringLiteral("droppedDryFrames")).toInteger() == 1
          && recovery.value(QStringLiteral("tornDryBytes")).toInteger() == 3
          && recovery.value(QStringLiteral("tornLiveBytes")).toInteger() == 3);
    const QJsonObject rewritten = readObject(result.value(QStringLiteral("path")).toString());
    const QJsonArray events = rewritten.value(QStringLiteral("events")).toArray();
    const QJsonArray recoveredSegments = rewritten.value(QStringLiteral("segments")).toArray();
    CHECK(rewritten.value(QStringLiteral("status")).toString() == "complete"
          && !rewritten.contains(QStringLiteral("currentSegment"))
          && rewritten.value(QStringLiteral("recordProcessingLatencyMs")).toInteger() == 12);
    // The frame lost in the first segment pulls what follows back by one: the event at 1536 moves
    // to 1535, and the second segment starts at 1023 instead of 1024.
    CHECK(events.size() == 1 && events[0].toObject().value(QStringLiteral("frame")).toInteger() == 1535);
    CHECK(!recoveredSegments.isEmpty()
          && recoveredSegments.last().toObject().value(QStringLiteral("firstFrame")).toInteger() == 1023);
    const QString paired = t + QStringLiteral("/paired-recovery");
    CHECK(readAll(paired + QStringLiteral("/original-session.json")) == v1Bytes);
    for (int i = 0; i < recoveredSegments.size(); ++i) {
        const QJsonObject segment = recoveredSegments[i].toObject();
        const int64_t bytes = segment.value(QStringLiteral("frames")).toInteger() * 8;
        for (const char *stream : {"dry", "live"}) {
            // The rewritten session names its files relative to the new folder, while the recorded
            // paths are used as they stand.
            const QByteArray out = readAll(paired + QLatin1Char('/') + segment.value(QLatin1String(stream)).toString());
            const QByteArray source = readAll(segments[i].toObject().value(QLatin1String(stream)).toString());
            CHECK(out.size() == bytes + 44 && little32(out, 40) == uint32_t(bytes));
            CHECK(out.mid(44) == source.mid(44, bytes));
        }
    }
    CHECK(readAll(d) == damaged && readAll(firstLive) == cutLive && readAll(secondLive) == keptLive
          && readAll(session) == v1Bytes);

    // 7. Refusals of session recovery.
    CHECK(recoverSession(session, error, nullptr, paired).isEmpty() && !error.isEmpty());
    CHECK(refusedInto(QStringLiteral("rejected-session"), &cancelSet));
    QByteArray nanLive = keptLive;
    setLittle32(nanLive, 44, 0x7FC00000);
    CHECK(writeAll(secondLive, nanLive));
    CHECK(refusedInto(QStringLiteral("rejected-session")));
    CHECK(writeAll(secondLive, keptLive));
    CHECK(noneMatching(t, QStringLiteral(".parv-session-recovery-*")));
    CHECK(QFile::rename(secondLive, secondLive + QStringLiteral(".hold")));
    // The outcome is kept for later, so that the file gets its name back before a failed check can
    // return.
    const bool missingRefused = refusedInto(QStringLiteral("rejected-session"));
    CHECK(QFile::rename(secondLive + QStringLiteral(".hold"), secondLive));
    CHECK(missingRefused);
    auto refusedWith = [&](const QJsonObject &changed) {
        const bool ok = writeAll(session, QJsonDocument(changed).toJson()) && refusedInto("rejected-session");
        // The session is put back whatever the outcome, so one altered session can't affect the
        // next case.
        return writeAll(session, v1Bytes) && ok;
    };
    QJsonObject changed = v1;
    QJsonObject first = segments[0].toObject();
    first.insert(QStringLiteral("dry"), QStringLiteral("../unrelated.wav"));
    changed.insert(QStringLiteral("segments"), QJsonArray{first});
    CHECK(refusedWith(changed));
    changed = v1;
    // A fractional rate must be refused, not rounded to 48000.
    changed.insert(QStringLiteral("sampleRate"), 48000.5);
    CHECK(refusedWith(changed));
    changed = v1;
    QJsonObject current = segments[1].toObject();
    // 500 lies inside the first segment, which lists 1024 frames, so the two segments would
    // overlap.
    current.insert(QStringLiteral("firstFrame"), 500);
    changed.insert(QStringLiteral("currentSegment"), current);
    CHECK(refusedWith(changed));
    CHECK(writeAll(session, QByteArray(1048577, 'x')));
    CHECK(refusedInto(QStringLiteral("rejected-session")));
    CHECK(writeAll(session, v1Bytes));
    CHECK(recoverSession(session, error, nullptr, t + QStringLiteral("/missing-parent/session")).isEmpty()
          && !error.isEmpty());

    // 8. A header-only last segment is skipped; with a broken header it is refused.
    const QString part3 = r->d->basePath + QStringLiteral("-part003");
    // The session names two segments, so recovery has to find this third pair by its file name.
    // The 44 bytes are a header without samples: the total stays 2047 and one skipped segment is
    // counted.
    CHECK(writeAll(part3 + QStringLiteral("-dry.wav"), damaged.left(44)));
    CHECK(writeAll(part3 + QStringLiteral("-live.wav"), damaged.left(44)));
    result = recoverSession(session, error, nullptr, t + QStringLiteral("/empty-tail-recovery"));
    CHECK(result.value(QStringLiteral("frames")).toInteger() == 2047);
    CHECK(result.value(QStringLiteral("recovery")).toObject().value(QStringLiteral("skippedEmptySegments")).toInteger()
          == 1);
    // This has the length of an empty segment but no valid header, so it must not be skipped as
    // one.
    CHECK(writeAll(part3 + QStringLiteral("-live.wav"), QByteArray(44, 'x')));
    CHECK(refusedInto(QStringLiteral("rejected-session")));

    // 9. An oversized initial state.
    auto second = std::make_unique<Recorder>();
    // 51200 characters exceed kMaxStateBytes (49152), so start must refuse before it sets
    // startPending.
    const QJsonObject tooLarge{{QStringLiteral("tooLarge"), QString(51200, QLatin1Char('x'))}};
    CHECK(!second->start(t + QStringLiteral("/oversized"), error, tooLarge) && !error.isEmpty());
    CHECK(!second->d->startPending.load());

    // 10. An event ring that overflows while the recorder thread is held.
    QSemaphore held;
    QSemaphore release;
    auto third = std::make_unique<Recorder>();
    error.clear();
    CHECK(third->start(t + QStringLiteral("/overflow"), error, QJsonObject()));
    pollUntilAccepting(*third, third->d->accepting, third->d->errorCode);
    CHECK(third->d->accepting.load());
    // Declared after third, so on an early return it is destroyed first. The recorder's destructor
    // calls stop, which waits for the recorder thread and would hang if that thread were still
    // held.
    struct Releaser
    {
        QSemaphore &semaphore;
        ~Releaser() { semaphore.release(); } // the recorder thread never stays held past this test
    } releaser{release};
    // Runs on the recorder thread and blocks it, so drain can't empty the event ring meanwhile.
    QMetaObject::invokeMethod(
        third->d->worker,
        [&] {
            held.release();
            release.acquire();
        },
        Qt::QueuedConnection);
    // Filling must not begin before the thread is known to be held, or drain could keep up with
    // it.
    CHECK(held.tryAcquire(1, 5000));
    // A line takes at least 74 bytes even without its time stamp, so 5000 of them need 370000
    // bytes or more, past the ring's 262144. The loop ends as soon as the overflow clears
    // accepting.
    for (int i = 0; i < 5000 && third->d->accepting.load(); ++i)
        third->markState({{QStringLiteral("action"), QStringLiteral("set")}, {QStringLiteral("testValue"), i}});
    const int code = third->d->errorCode.load();
    CHECK(code >= 1 && code <= 5 && !third->d->accepting.load());
    // stop waits for the recorder thread, so the hold must end first. The second release by
    // releaser then finds nobody waiting.
    release.release();
    third->stop();
    const QJsonObject overflowSession = readObject(third->metadataPath());
    // A recording that failed must still leave a session file that carries the status and the
    // message.
    CHECK(overflowSession.value(QStringLiteral("status")).toString() == "failed"
          && !overflowSession.value(QStringLiteral("error")).toString().isEmpty());
    return true;
}

} // namespace parv::engine
