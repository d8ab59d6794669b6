// The crash test: a child process records a counter signal (each frame encodes its own index) with
// markers and a lowered segment limit at real-time pace, and is killed with SIGKILL at random
// moments. What it leaves must recover into bit-exact, aligned prefixes of what it pushed.
// CI runs about 30 kills; run more by hand with PARV_RECORDER_CRASH_KILLS=500 (and
// PARV_RECORDER_CRASH_SEED to repeat a run).

#include "RecorderProbe.h"

#include "recorder/Recorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace parv::engine {
namespace {

constexpr uint64_t kBlockFrames = 480;       // 10 ms at 48 kHz
// 52000 frames last about 1083 ms at 48 kHz, so both events fall inside the 980 to 1119 ms delays
// that the parent favours.
constexpr uint64_t kSegmentFrames = 52000;   // a header refresh at 48000, then a rollover
constexpr const char *kChildVariable = "PARV_RECORDER_CRASH_CHILD";

// What the child shares with the parent through a mapped file.
struct Shared
{
    // Frames for which push() has returned true. It is stored after the push, so a kill between
    // the two leaves it one block of 480 short.
    std::atomic<uint64_t> accepted;
    std::atomic<uint64_t> markers;
    std::atomic<uint32_t> ready;
};

// Maps one page of the file for both processes. The creator's ftruncate extends the new file with
// zeros, so the counters start at 0 without being constructed; the child passes create = false and
// gets null if the parent has not made the file.
Shared *mapShared(const QString &path, bool create)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | (create ? O_CREAT : 0), 0600);
    if (fd < 0 || (create && ::ftruncate(fd, 4096) != 0))
        return nullptr;
    // MAP_SHARED ties the page to the file, not to the process, so what the child stored stays
    // readable after SIGKILL. The mapping also outlives the descriptor closed next.
    void *page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return page == MAP_FAILED ? nullptr : static_cast<Shared *>(page);
}

// The child: records until it is killed (or gives up after 20 s).
TEST(RecorderCrashChild, RecordsUntilKilled)
{
    // The variable is set only in the environment built by runOnce(), so an ordinary run of the
    // test binary skips this test.
    const char *folder = std::getenv(kChildVariable);
    if (!folder)
        GTEST_SKIP() << "runs only as the crash test's child";
    Shared *shared = mapShared(QString::fromLocal8Bit(folder) + QStringLiteral("/shared"), false);
    ASSERT_NE(shared, nullptr);
    Recorder recorder;
    // A stereo frame of 32-bit floats takes 8 bytes, so 52000 frames come to 416000.
    RecorderProbe::setSegmentLimit(recorder, kSegmentFrames * 8);
    ASSERT_TRUE(RecorderProbe::startAndArm(recorder, QString::fromLocal8Bit(folder) + QStringLiteral("/rec")));
    // Raised only once the recorder accepts audio; the parent starts its delay from here when the
    // plan says to wait.
    shared->ready.store(1, std::memory_order_release);

    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> dry, live;
        auto next = std::chrono::steady_clock::now();
        for (uint64_t frame = 0; !done.load(); frame += kBlockFrames) {
            counterFrames(frame, kBlockFrames, dry, live);
            // Sleeps until an absolute time that moves 10 ms per block, so one late wake-up is
            // caught up instead of shifting all later blocks.
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(10);
            if (!recorder.push(dry.data(), live.data(), kBlockFrames))
                return;
            shared->accepted.store(frame + kBlockFrames, std::memory_order_release);
        }
    });
    // 540 turns of 37 ms make 19.98 s, the time limit that keeps an orphaned child from recording
    // forever. 37 ms is no multiple of the 10 ms block, so markers drift across block boundaries.
    for (int counter = 0; counter < 540; ++counter) {
        QThread::msleep(37);
        recorder.markState({{QStringLiteral("action"), QStringLiteral("mark")}, {QStringLiteral("counter"), counter}});
        // Counted after queuing, so at a kill the journal can be one marker ahead of this number;
        // checkRecovered() allows for that.
        shared->markers.store(uint64_t(counter + 1), std::memory_order_release);
    }
    // The audio thread must have ended before stop(), since it pushes into the recorder and
    // captures locals of this function.
    done.store(true);
    audio.join();
    recorder.stop();
}

struct Outcome
{
    QString failure; // empty when everything held
    int64_t accepted = 0;
    int64_t recovered = 0;
};

// Whether interleaved dry and live samples are the counter signal from frame `first` on.
bool counterPrefix(const std::vector<float> &dry, const std::vector<float> &live, uint64_t first)
{
    if (dry.size() != live.size())
        return false;
    // The expected signal is generated anew from the frame index and compared exactly. No
    // tolerance is needed because the counter values fit a float without rounding, so a single
    // lost or shifted frame shows.
    std::vector<float> expectDry, expectLive;
    counterFrames(first, dry.size() / 2, expectDry, expectLive);
    return dry == expectDry && live == expectLive;
}

// Checks the recovered folder: audio as the counter's prefix over all segments, events as a
// prefix of the queued markers placed on the recovered timeline.
QString checkRecovered(const QJsonObject &result, uint64_t markersQueued, int64_t &frames)
{
    const QString folder = result.value(QStringLiteral("directory")).toString();
    const QJsonObject session = readObject(result.value(QStringLiteral("path")).toString());
    frames = 0;
    for (const QJsonValue &value : session.value(QStringLiteral("segments")).toArray()) {
        const QJsonObject segment = value.toObject();
        const OutsideView dry = readWithSndfile(folder + '/' + segment.value(QStringLiteral("dry")).toString());
        const OutsideView live = readWithSndfile(folder + '/' + segment.value(QStringLiteral("live")).toString());
        // Each segment must start where the previous ones ended: after a first segment of 52000
        // frames, the next must say firstFrame 52000. Both stems must also be as long as the
        // session file claims.
        if (segment.value(QStringLiteral("firstFrame")).toInteger() != frames || dry.frames != live.frames
            || dry.frames != segment.value(QStringLiteral("frames")).toInteger())
            return QStringLiteral("segments are not contiguous");
        if (!counterPrefix(dry.samples, live.samples, uint64_t(frames)))
            return QStringLiteral("audio is not the pushed counter at frame %1").arg(frames);
        frames += dry.frames;
    }
    if (frames != result.value(QStringLiteral("frames")).toInteger())
        return QStringLiteral("frame count differs from the segments");

    int64_t counter = 0;
    int64_t previous = 0;
    for (const QByteArray &bytes : readAll(folder + QStringLiteral("/Parv-recovered-events.jsonl")).split('\n')) {
        if (bytes.isEmpty())
            continue;
        const QJsonObject line = QJsonDocument::fromJson(bytes).object();
        const int64_t frame = line.value(QStringLiteral("frame")).toInteger();
        // Counters must run 0, 1, 2 without a gap, so a lost marker in the middle fails while
        // missing ones at the end pass. The increment happens here, which is why the message below
        // uses counter - 1.
        if (line.value(QStringLiteral("state")).toObject().value(QStringLiteral("counter")).toInteger() != counter++)
            return QStringLiteral("events are not a prefix of the queued markers");
        // Only the last segment is ever cut short, so the recovered timeline is the source timeline.
        if (frame != line.value(QStringLiteral("sourceFrame")).toInteger() || frame < previous || frame > frames
            || frame % int64_t(kBlockFrames) != 0)
            return QStringLiteral("event %1 is timed wrong").arg(counter - 1);
        previous = frame;
    }
    if (uint64_t(counter) > markersQueued + 1) // the marker being queued at the kill may be in the journal
        return QStringLiteral("more events than markers queued");
    return QString();
}

// When no session file exists yet, the stems of the first segment are repaired one by one.
QString checkStemsOnly(const QString &recordingFolder, const QString &workFolder, int64_t &frames)
{
    frames = 0;
    const QStringList dryFiles = QDir(recordingFolder).entryList({QStringLiteral("*-dry.wav")}, QDir::Files);
    // The kill came before a dry stem was created, so there is nothing to check and zero frames
    // count as success.
    if (dryFiles.isEmpty())
        return QString();
    const QString dry = recordingFolder + '/' + dryFiles.first();
    QString live = dry;
    live.replace(QStringLiteral("-dry.wav"), QStringLiteral("-live.wav"));
    // QFileInfo gives size 0 for a missing file, so a live stem that was not created yet also
    // passes here with zero frames.
    if (QFileInfo(dry).size() <= 44 || QFileInfo(live).size() <= 44)
        return QString();
    QString error, dryOut, liveOut;
    if (!Recorder::recover(dry, error, &dryOut, nullptr, workFolder + QStringLiteral("/dry.wav"), -1)
        || !Recorder::recover(live, error, &liveOut, nullptr, workFolder + QStringLiteral("/live.wav"), -1))
        return QStringLiteral("single-file repair failed: ") + error;
    const OutsideView d = readWithSndfile(dryOut);
    const OutsideView l = readWithSndfile(liveOut);
    // The kill can cut the two stems at different lengths, so only their common part is compared.
    // With 960 dry and 480 live samples, 480 are checked and 240 frames reported.
    const size_t common = std::min(d.samples.size(), l.samples.size());
    if (!counterPrefix({d.samples.begin(), d.samples.begin() + common}, {l.samples.begin(), l.samples.begin() + common},
                       0))
        return QStringLiteral("repaired stems are not the pushed counter");
    frames = int64_t(common / 2);
    return QString();
}

// One kill from start to verdict: map the counters, spawn the child, wait, kill, reap, then
// recover what is on disk. A session file leads to recoverSession() and checkRecovered(); without
// one, the stems are repaired singly.
Outcome runOnce(const QString &folder, int delayMs, bool waitForReady)
{
    Outcome outcome;
    Shared *shared = mapShared(folder + QStringLiteral("/shared"), true);
    if (!shared) {
        outcome.failure = QStringLiteral("no shared page");
        return outcome;
    }
    // env keeps a raw pointer into this array, so it must live until posix_spawn has returned.
    const QByteArray variable = QByteArray(kChildVariable) + '=' + QFile::encodeName(folder);
    // The environment is copied for each child because four workers spawn at once, each with its
    // own folder; setting the variable in this process would be shared by them all and would also
    // make the tests here take themselves for a child.
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(const_cast<char *>(variable.constData()));
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=RecorderCrashChild.RecordsUntilKilled";
    char *argv[] = {self, filter, nullptr};
    pid_t child = -1;
    posix_spawn_file_actions_t quiet; // the child's own test output would only clutter this test's
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // Runs this same test binary again, filtered down to the child test.
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &quiet, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        outcome.failure = QStringLiteral("spawn failed");
        return outcome;
    }
    // Waits about 5 s at most for the recorder to be armed. Without the wait the delay counts from
    // the spawn, so the kill can hit start-up.
    if (waitForReady) {
        for (int i = 0; i < 5000 && !shared->ready.load(std::memory_order_acquire); ++i)
            QThread::msleep(1);
    }
    QThread::msleep(ulong(delayMs));
    ::kill(child, SIGKILL);
    // Until waitpid reaps the child its pid is not reused, and after it no more stores can arrive,
    // so the counters read below are final.
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.accepted = int64_t(shared->accepted.load(std::memory_order_acquire));
    const uint64_t markers = shared->markers.load(std::memory_order_acquire);
    ::munmap(shared, 4096);
    // A child that exited by itself never met the kill, so its files would prove nothing about a
    // crash. Early kills skip this check.
    if (waitForReady && !WIFSIGNALED(status)) {
        outcome.failure = QStringLiteral("the child ended before the kill");
        return outcome;
    }

    const QString recording = folder + QStringLiteral("/rec");
    const QStringList sessions = QDir(recording).entryList({QStringLiteral("*-session.json")}, QDir::Files);
    if (sessions.isEmpty()) {
        outcome.failure = checkStemsOnly(recording, folder, outcome.recovered);
        // Accepted audio requires a session file on disk, so passing stems alone do not excuse its
        // absence.
        if (outcome.failure.isEmpty() && outcome.accepted > 0)
            outcome.failure = QStringLiteral("audio accepted without a session file");
        return outcome;
    }
    const QString session = recording + '/' + sessions.first();
    // Taken before recovery as the lower bound for the result: if the file says 48000 frames,
    // recovering 47520 is a failure.
    const int64_t lastFrames = readObject(session).value(QStringLiteral("frames")).toInteger();
    QString error;
    const QJsonObject result = Recorder::recoverSession(session, error, nullptr, folder + QStringLiteral("/recovered"));
    if (result.isEmpty()) {
        // Killed before any audio reached the disk: no frame to recover is the one acceptable refusal.
        if (lastFrames == 0 && error == QStringLiteral("会话中没有可恢复的同步音频帧"))
            return outcome;
        outcome.failure = QStringLiteral("recovery failed: ") + error;
        return outcome;
    }
    outcome.failure = checkRecovered(result, markers, outcome.recovered);
    if (outcome.failure.isEmpty() && outcome.recovered < lastFrames)
        outcome.failure = QStringLiteral("recovered %1 frames, the last session file said %2")
                              .arg(outcome.recovered)
                              .arg(lastFrames);
    return outcome;
}

TEST(RecorderCrash, KilledRecordingsRecoverToPrefixesOfWhatWasPushed)
{
    if (std::getenv(kChildVariable))
        GTEST_SKIP();
    // atoi turns text that is no number into 0, which runs no kills at all.
    const int kills = std::getenv("PARV_RECORDER_CRASH_KILLS") ? std::atoi(std::getenv("PARV_RECORDER_CRASH_KILLS"))
                                                               : 30;
    const unsigned seed = std::getenv("PARV_RECORDER_CRASH_SEED")
        ? unsigned(std::strtoul(std::getenv("PARV_RECORDER_CRASH_SEED"), nullptr, 10))
        : std::random_device{}();
    std::printf("crash test: %d kills, seed %u (PARV_RECORDER_CRASH_SEED to repeat)\n", kills, seed);
    std::mt19937 random(seed);
    struct Plan
    {
        int delayMs;
        bool waitForReady;
    };
    // The whole plan is drawn before any worker starts, so a seed repeats the same kinds and
    // delays whatever the thread scheduling; the exact instant of a kill still varies.
    std::vector<Plan> plans;
    for (int i = 0; i < kills; ++i) {
        // Of six kinds, one aims at start-up, two at the refresh near 1000 ms and the rollover
        // near 1083 ms, and three spread over 0 to 1399 ms.
        const int kind = int(random() % 6);
        if (kind == 0)
            plans.push_back({int(random() % 40), false}); // while the files are being created
        else if (kind <= 2)
            plans.push_back({980 + int(random() % 140), true}); // around the header refresh and the rollover
        else
            plans.push_back({int(random() % 1400), true});
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Sized up front so that each worker writes only its own element, with no lock and no
    // reallocation.
    std::vector<Outcome> outcomes(plans.size());
    std::atomic<size_t> nextPlan{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            // fetch_add hands each index to exactly one worker; a worker stops when its index is
            // past the last plan.
            for (size_t i; (i = nextPlan.fetch_add(1)) < plans.size();) {
                const QString folder = dir.path() + QStringLiteral("/kill%1").arg(i);
                QDir().mkpath(folder);
                outcomes[i] = runOnce(folder, plans[i].delayMs, plans[i].waitForReady);
            }
        });
    }
    for (auto &worker : workers)
        worker.join();

    std::vector<int64_t> lost;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i].failure.isEmpty()) << "kill " << i << " after " << plans[i].delayMs << " ms: "
                                                   << outcomes[i].failure.toStdString();
        // Clamped at 0 because recovery may find a block the child had not yet counted. Accepted
        // 48000 and recovered 47520 give 480 lost frames, or 10 ms. The loss is only printed, not
        // judged.
        lost.push_back(std::max<int64_t>(0, outcomes[i].accepted - outcomes[i].recovered));
    }
    std::sort(lost.begin(), lost.end());
    if (!lost.empty())
        std::printf("frames lost (accepted minus recovered): median %lld, maximum %lld\n",
                    (long long)lost[lost.size() / 2], (long long)lost.back());
}

} // namespace
} // namespace parv::engine
