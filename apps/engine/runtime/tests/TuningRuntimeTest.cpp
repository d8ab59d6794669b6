// Smart tuning in the running engine on the simulated default machine: the host is started as a device
// start leaves it and installed as the runtime's audio host, the microphone plays room noise and then an
// espeak-ng take, and the test calls the native poll as the engine's timer would. The machine runs on the
// manual clock, stepped block by block with the host's tick, so a take, its proposal and the comparison are
// judged exactly, the same on any machine.

#include "runtime/tests/RunningEngine.h"

#include "audio/RunSafety.h"
#include "audio/WasapiAudio.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceInventory.h"
#include "media/MediaDevices.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/SettingsApplyRefusal.h"
#include "runtime/TuningHost.h"
#include "runtime/tests/ClipFiles.h"
#include "runtime/tests/ReadyProposal.h"
#include "runtime/tests/TuningHostAccess.h"
#include "session/SessionModel.h"
#include "sources/LoopbackCapture.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "sim/WallClockStep.h"
#include "tuning/TuningGraphJob.h"
#include "tuning/TuningState.h"
#include "tuning/tests/TuningTakes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUrl>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

using namespace parv;
using namespace parv::engine;
using namespace parv::testing::hostsound;
using parv::testing::fakeReadyProposal;
using namespace std::chrono_literals;

namespace {

namespace sim = parv::platform::sim;

// The arguments of a valid tuningStart. The cases that expect a refusal further along pass the
// same object, so that the engine's state and not the arguments decides the answer.
const QJsonObject kMicrophone{{"channelId", "channel-mic"}, {"sourceId", "source-mic"}};

// The runtime's document with its microphone source marked as a real microphone (or not).
SessionModel microphoneMarked(Runtime &runtime, bool microphone)
{
    // The edit is made on the committed document and loaded into a fresh model, so the runtime's
    // own model stays as it is until the caller hands the result over. A load error is recorded
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    const QJsonObject doc = tuningtest::withMicrophoneSource(runtime.sessionState().model.document(), microphone);
    SessionModel model;
    QString error;
    EXPECT_TRUE(model.load(doc, error)) << qPrintable(error);
    return model;
}

// The end of a take that lost a calibration block.
constexpr char kDroppedText[] = "分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。";
// The same text as a QString, for the comparison that tells the dropped-block case from the
// others; the case table itself holds plain UTF-8 characters.
const QString kDropped = QString::fromUtf8(kDroppedText);

// A missing or non-string "status" gives an empty string, which matches none of the statuses
// awaited here.
QString statusOf(const QJsonObject &block)
{
    return block.value("status").toString();
}

// The fixture drives one running engine by hand. Commands go in through command(), results are
// read back through block(), and tuning() opens the live state for planting or for what the
// snapshot does not show. Time moves when a test asks for it, mostly through pollUntil(), which
// alternates finished jobs, a native poll and a clock advance.
class TuningRuntime : public ::testing::Test {
public:
    // The order matters: both sound files are written and the room noise is set as the
    // microphone's signal before the engine starts, so the capture finds its input ready from the
    // first block.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The take holds interleaved stereo samples. Both files read the even indices, the first
        // channel: frame 3 is take[6].
        const std::vector<float> &take = tuningtest::take("en-us+m3");
        ASSERT_FALSE(take.empty()) << "espeak-ng and sox make the take";
        roomPath = folder.filePath("room.wav");
        takePath = folder.filePath("take.wav");
        // 96000 frames at 48000 Hz are two seconds of the take's beginning, played in a loop so
        // that the noise lasts however long a test calibrates.
        ASSERT_TRUE(parv::testing::writeSignal(roomPath, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 96000,
                                               [&](std::int64_t f) { return take[2 * std::size_t(f)]; }));
        // The take, then its voice five times more: the comparison matches on speech after the take.
        const std::size_t frames = take.size() / 2;
        // Frames past the end of the take wrap into its voice part. With at equal to frames the
        // index is kRoom, the first voice frame; kVoice frames later the remainder is 0 again and
        // the voice restarts. The length of frames + 5 * kVoice therefore ends on a whole
        // repetition.
        ASSERT_TRUE(parv::testing::writeSignal(takePath, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
                                               std::int64_t(frames + 5 * tuningtest::kVoice), [&](std::int64_t f) {
                                                   const std::size_t at = std::size_t(f);
                                                   const std::size_t voice = at < frames ? at
                                                       : tuningtest::kRoom + (at - frames) % tuningtest::kVoice;
                                                   return take[2 * voice];
                                               }));
        play(roomPath, true);

        running.start({}, [](Runtime &runtime) { return microphoneMarked(runtime, true); });
        // A fatal assertion inside start() returns from that function alone, so the failure has to
        // be asked for here before runtime is dereferenced.
        ASSERT_FALSE(HasFatalFailure());
        runtime->coreState().outputSafetyHold = false; // as a confirmed lease leaves it
    }
    void TearDown() override
    {
        EXPECT_EQ(running.manual->overshootNs(), 0) << "the clock moved behind the steps";
        // The refusal hook is global and outlives the fixture. A test that leaves early on a
        // failed ASSERT would otherwise pass its refusal on to the next test's settings, so it is
        // cleared here before the engine stops.
        parv::engine::detail::settingsApplyRefusal = nullptr;
        running.stop();
    }

    // The workspace's microphone source marked as a real microphone (or not).
    void setMicrophone(bool microphone)
    {
        QString error;
        // This goes through the same commit as a session edit, so the change of the mark reaches
        // the runtime's session and not just a local copy.
        ASSERT_TRUE(runtime->configureSession(microphoneMarked(*runtime, microphone), error, false, false, false, {},
                                              false, false))
            << qPrintable(error);
    }
    // A committed edit of the session: the microphone channel renamed.
    void editSession(const QString &name)
    {
        // The document is read from the runtime at the moment of the call, so an edit after an
        // apply builds on the applied chain.
        const QJsonObject doc = tuningtest::withMicrophoneChannelNamed(runtime->sessionState().model.document(), name);
        SessionModel model;
        QString error;
        ASSERT_TRUE(model.load(doc, error)) << qPrintable(error);
        const std::uint64_t revision = runtime->sessionState().revision;
        ASSERT_TRUE(runtime->configureSession(model, error, false, false, false, {}, false, false)) << qPrintable(error);
        // The revision has to grow, or the edit would change nothing and the tests that expect a
        // take or proposal to become outdated would prove nothing.
        ASSERT_GT(runtime->sessionState().revision, revision);
    }
    void play(const QString &path, bool loop)
    {
        sim::InputSignal signal;
        signal.kind = sim::InputSignal::Kind::Wav;
        signal.path = path;
        signal.loop = loop;
        QString error;
        // Replaces the microphone's signal while the device may be running; the session and the
        // take under way are not touched by this call.
        ASSERT_TRUE(sim::setInputSignal(sim::deviceId(QString::fromLatin1(kMicrophoneUid)), signal, error))
            << qPrintable(error);
    }
    QJsonObject command(const char *op, const QJsonObject &args = {})
    {
        return runtime->tuningCommand(QString::fromLatin1(op), args);
    }
    QJsonObject block() const { return runtime->tuningSnapshot(); }
    // A reference into the live state, not a copy: writing through it plants a condition, and a
    // value needed for a later comparison has to be copied out first.
    TuningState &tuning() { return TuningHost::TestAccess::state(*runtime); }

    // The native poll every 20 ms of the engine's time, as its timer runs it, until the condition holds or
    // `limit` passed. The engine's jobs off the main thread (the proposal, the baseline, the comparison's build)
    // end before time moves on, so every run takes the same steps whatever the machine's load.
    bool pollUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
    {
        // The condition is tested before the limit, so a state reached by the last step still
        // counts. With a limit of 300 ms the body polls at 0, 20 and so on up to 280 ms, 15 times,
        // and gives up at 300 ms.
        for (auto passed = 0ms;; passed += kPollPeriod) {
            if (done())
                return true;
            // A hung job ends the loop as well, with a failure already recorded by awaitJobs().
            // Running out of time records none, which lets a test use this function simply to let
            // time pass.
            if (passed >= limit || !awaitJobs())
                return false;
            // The poll comes after the jobs have ended and before the clock moves, so it meets
            // their results at the same engine time in every run.
            runtime->pollNative();
            // The clock is advanced in frames: 20 ms times 48 frames per millisecond are 960
            // frames at 48 kHz.
            running.manual->advance(std::uint64_t(kPollPeriod.count()) * 48);
        }
    }
    // Waits (in real time, bounded) for the engine's running jobs; false, with a failure, when one hangs.
    bool awaitJobs()
    {
        // Three kinds of work are watched. The baseline and comparison jobs may be absent, so
        // their pointers are tested first. This local name hides the fixture's running engine
        // inside the function.
        const auto running = [this] {
            const TuningState &t = tuning();
            return t.jobRunning() || (t.baselineJob && !t.baselineJob->finished())
                   || (t.comparisonJob && !t.comparisonJob->finished());
        };
        // The deadline is on the real steady clock because the jobs run on real threads; the
        // manual clock stands still during this wait and could never reach it.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(running()) << "a tuning job ends within 60 s";
        return !running();
    }
    bool reaches(const char *status, std::chrono::milliseconds limit = 5s)
    {
        // A snapshot is taken anew for each check, so the wait ends on the first poll that shows
        // the status. A status that comes and goes within a single poll would be missed.
        return pollUntil([&] { return statusOf(block()) == QLatin1String(status); }, limit);
    }
    // A take started and calibrating: the microphone's room noise reaches the analyser.
    void startTake()
    {
        // The command answers at once with "preparing" and no frames. The status moves to
        // "environment" in the polls that follow, which also proves that an older "failed" or
        // "ready" is gone before a test waits for the next one.
        const QJsonObject reply = command("tuningStart", kMicrophone);
        ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
        ASSERT_EQ(statusOf(block()), "preparing");
        ASSERT_EQ(block().value("frames").toDouble(), 0);
        ASSERT_TRUE(reaches("environment"));
    }
    // A whole take, made once: the take file starts as the take's quiet part does, so that its room falls there
    // and its voice after it. True once the take is "ready" and current, no block of it dropped.
    bool readyTake()
    {
        startTake();
        // A failed ASSERT in startTake() leaves that function alone; without this check the take
        // file would play into a take that never began.
        if (HasFatalFailure())
            return false;
        // Recorded by the take itself when it began, so the comparison with the host's counter
        // below covers the calibration as well as the speech.
        const std::uint64_t dropsAtStart = tuning().dropsAtStart;
        play(takePath, false);
        // "failed" ends the wait too, so a broken take shows its own message right away and does
        // not use up the 60 s.
        EXPECT_TRUE(pollUntil([&] { return statusOf(block()) == "ready" || statusOf(block()) == "failed"; }, 60s))
            << "the take ends within 60 s";
        EXPECT_EQ(host->calibrationDrops(), dropsAtStart) << "the host dropped no calibration block of the take";
        EXPECT_EQ(statusOf(block()), "ready") << qPrintable(block().value("message").toString());
        EXPECT_FALSE(block().value("stale").toBool());
        // HasFailure() also covers failures recorded earlier in the same test, so a true result
        // means that nothing has gone wrong up to this point.
        return statusOf(block()) == "ready" && !block().value("stale").toBool() && !HasFailure();
    }

    static constexpr std::chrono::milliseconds kPollPeriod{20};

    QTemporaryDir folder;
    QString roomPath, takePath;
    parv::testing::RunningEngine running{parv::testing::RunningEngine::Clock::Manual};
    // runtime and host are references to the engine's own pointers. Resetting host in a test
    // therefore releases the pointer held by running, and no second owner stays behind in the
    // fixture.
    std::unique_ptr<Runtime> &runtime = running.runtime;
    std::shared_ptr<WasapiAudio> &host = running.host;
};

} // namespace

// The cases run in order on one engine, and each arrange step leaves its change in place for the
// next. An entry moved or removed can change which gate answers the ones after it.
TEST_F(TuningRuntime, OperationsRefuseInTheirGatesOrder)
{
    CoreState &core = runtime->coreState();
    struct Case {
        const char *op;
        QJsonObject args;
        std::function<void()> arrange;
        const char *error;
    };
    // When several things are wrong the earlier gate's message must win. An unknown operation with
    // an extra argument is refused for the argument, while without one it is refused for its name.
    // With the microphone muted and running cleared together, the safety message comes before the
    // one about audio; once the mute is lifted, the same stopped state gives the audio message.
    const Case cases[] = {
        {"tuningCancel", {{"x", 1}}, {}, "此调音操作不接受额外参数"},
        {"tuningFoo", {}, {}, "未知智能调音操作"},
        {"tuningFoo", {{"x", 1}}, {}, "此调音操作不接受额外参数"},
        {"tuningStart", {{"channelId", "channel-mic"}}, {}, "请选择当前麦克风及所属通道"},
        {"tuningStart", {{"channelId", "channel-mic"}, {"sourceId", 3}}, {}, "请选择当前麦克风及所属通道"},
        {"tuningStart", {{"channelId", "channel-mic"}, {"sourceId", "source-mic"}, {"x", ""}}, {}, "请选择当前麦克风及所属通道"},
        {"tuningStart", {{"channelId", "channel-music"}, {"sourceId", "source-mic"}}, {}, "仅分析所选通道中的真实麦克风输入"},
        {"tuningStart", kMicrophone, [&] { setMicrophone(false); }, "仅分析所选通道中的真实麦克风输入"},
        // Muted: the safety message even though audio runs, before the audio gate.
        {"tuningStart", kMicrophone, [&] { setMicrophone(true); core.settings.micMuted = true; core.running = false; },
         "安全静音期间不采集分析音频，请先确认麦克风状态"},
        {"tuningStart", kMicrophone, [&] { core.settings.micMuted = false; },
         "请先选择麦克风声道并启动音频；分析不会替你开启设备或直播发送"},
        {"tuningStart", kMicrophone, [&] { core.running = true; core.outputSafetyHold = true; },
         "安全静音期间不采集分析音频，请先确认麦克风状态"},
        {"tuningStart", kMicrophone, [&] {
             // The hold of the previous case is lifted first, so that the fault flag alone has to
             // bring up the safety message.
             core.outputSafetyHold = false;
             core.runSafety->modify([](audio::RunSafety::State &state) {
                 state.flags |= audio::RunSafety::Fault;
                 return true;
             });
         },
         "安全静音期间不采集分析音频，请先确认麦克风状态"},
        {"tuningReference", {{"path", 1}}, {}, "请选择参考音频"},
        {"tuningCompare", {{"mode", "both"}}, {}, "请选择原链、提案链或退出比较"},
        {"tuningApply", {}, {}, "分析无效或设备、设置已改变，请重新调音"},
        {"tuningUndo", {}, {}, "设置已改变，请使用效果历史撤销"},
        {"tuningReset", {{"channelId", ""}}, {}, "请选择需要恢复智能参数默认的麦克风通道"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.op << " " << qPrintable(QJsonDocument(c.args).toJson(QJsonDocument::Compact)));
        // An empty std::function means that the case needs no preparation; calling it would throw.
        if (c.arrange)
            c.arrange();
        const QJsonObject reply = command(c.op, c.args);
        EXPECT_FALSE(reply.value("ok").toBool());
        EXPECT_EQ(reply.value("error").toString(), QString::fromUtf8(c.error));
        // A refused command must not leave a half-started take behind, so the status is checked
        // after each case.
        EXPECT_EQ(statusOf(block()), "idle");
    }
    // Nothing installed: leaving the comparison is plain success.
    const QJsonObject off = command("tuningCompare", {{"mode", "off"}});
    EXPECT_TRUE(off.value("ok").toBool());
    EXPECT_FALSE(off.contains("pending"));
    EXPECT_EQ(block().value("comparison").toObject(), TuningState::offComparison());
}

TEST_F(TuningRuntime, AReferenceIsAReadableFileOfAtMost64MiB)
{
    // The limit is inclusive: 64 * 1024 * 1024 = 67108864 bytes are accepted and one byte more is
    // refused. A size of -1 makes a folder, and -2 takes neither branch below, so nothing exists
    // at that path.
    struct Case {
        const char *name;
        qint64 bytes; // -1: a folder
        bool url;
        bool accepted;
    } const cases[] = {{"exact.wav", 67108864, false, true},
                       {"over.wav", 67108865, false, false},
                       {"url file.wav", 10, true, true},
                       {"folder", -1, false, false},
                       {"missing.wav", -2, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(QString::fromLatin1(c.name));
        if (c.bytes == -1)
            ASSERT_TRUE(QDir(folder.path()).mkdir(c.name));
        else if (c.bytes >= 0) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_TRUE(file.resize(c.bytes)); // sparse
        }
        // The same local path is given either plainly or as a file URL; the name with a space
        // checks that the URL form leads back to the real file.
        const QString given = c.url ? QUrl::fromLocalFile(path).toString() : path;
        const QJsonObject reply = command("tuningReference", {{"path", given}});
        EXPECT_EQ(reply.value("ok").toBool(), c.accepted) << qPrintable(reply.value("error").toString());
        // What is stored is the canonical path, so the expectation resolves links too; the
        // temporary folder itself may lie behind one.
        if (c.accepted)
            EXPECT_EQ(block().value("referenceFile").toString(), QFileInfo(path).canonicalFilePath());
        else
            EXPECT_EQ(reply.value("error").toString(), "参考音频不可读或超过64 MiB");
    }
    // An empty path is not a missing file: it is accepted and clears the reference set by the
    // accepted cases.
    EXPECT_TRUE(command("tuningReference", {{"path", ""}}).value("ok").toBool());
    EXPECT_EQ(block().value("referenceFile").toString(), "");
}

TEST_F(TuningRuntime, APathThatNamesNoFileIsRefusedAndLeavesTheReference)
{
    // A good reference is stored first, so each refusal below can be seen to leave it alone and
    // not merely to report an error.
    const QString good = folder.filePath("good.wav");
    {
        // The inner scope closes the file before its path is handed to the engine.
        QFile file(good);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(10));
    }
    ASSERT_TRUE(QDir(folder.path()).mkdir("folder"));
    ASSERT_TRUE(command("tuningReference", {{"path", good}}).value("ok").toBool());
    const QString stored = block().value("referenceFile").toString();
    ASSERT_EQ(stored, QFileInfo(good).canonicalFilePath());
    const QChar nul(u'\0');
    // A QString can carry a NUL, but a C string ends there. Cut at the NUL, "good.wav", NUL,
    // "garbage" would name the existing file and be accepted, so the whole string has to be
    // judged. In the URL case the NUL appears once %00 is decoded.
    struct Case {
        const char *name;
        QString path;
    } const cases[] = {
        {"a NUL inside", good + nul + "garbage"},
        {"a NUL at the end", good + nul},
        {"a NUL alone", QString(nul)},
        {"a NUL inside a URL", QUrl::fromLocalFile(good).toString() + "%00garbage"},
        {"a URL that names nothing", "file:"},
        {"a missing file", folder.filePath("missing.wav")},
        {"a folder", folder.filePath("folder")},
        {"a folder with a NUL", folder.filePath("folder") + nul + "good.wav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = command("tuningReference", {{"path", c.path}});
        EXPECT_FALSE(reply.value("ok").toBool());
        EXPECT_EQ(reply.value("error").toString(), "参考音频不可读或超过64 MiB");
        // Compared after every case, so a refusal that cleared or replaced the reference would
        // show at the case that did it.
        EXPECT_EQ(block().value("referenceFile").toString(), stored);
    }
}

TEST_F(TuningRuntime, ATakeEndsWithAMessageWhenWhatItRestsOnChanges)
{
    // Each change gets the fixture after a take has started, and the message tells which check
    // ended the take. The cases share one engine, so the loop puts back what the next take needs.
    struct Case {
        const char *name;
        std::function<void(TuningRuntime &)> change;
        const char *message;
    };
    const Case cases[] = {
        {"a session edit", [](TuningRuntime &t) { t.editSession("主播"); },
         "设备或效果设置已改变，已释放分析缓冲；原效果保持不变。"},
        // A mute that did not go through the settings apply (which cancels at once).
        {"a mute", [](TuningRuntime &t) { t.runtime->coreState().settings.micMuted = true; },
         "安全静音已取消本地分析，原效果保持不变。"},
        {"a muting settings apply",
         [](TuningRuntime &t) {
             // The edit is made on a copy and applied as a user's change would be. The take is
             // ended by the apply itself, hence a different message from the mute planted directly
             // in the state, which is left for the poll to notice.
             Settings settings = t.runtime->coreState().settings;
             settings.micMuted = true;
             QString error;
             t.runtime->configureSettings(settings, error, false);
         },
         "分析已取消，原效果保持不变；本地分析内存正在释放。"},
        // The microphone's thread wakes 60 ms late: the input is primed afresh, a hole in the take.
        {"a dropped block", [](TuningRuntime &t) { ASSERT_TRUE(t.running.manual->stall(kMicrophoneUid, 60'000'000)); },
         kDroppedText},
        // A stalled take across a one-hour backward step of the wall clock: the limit is on steady time.
        {"a stall",
         [](TuningRuntime &t) {
             // The wall clock goes back 3600000 ms, one hour, and the start is then set 15001 ms
             // into the past on the deadline clock. Measured on the wall clock the take would seem
             // to have started in the future and would not time out.
             sim::stepWallClock(-3600000);
             t.tuning().startedTicks =
                 AudioDeadlineClock::now() - AudioDeadlineClock::fromNanoseconds(15001LL * 1000000);
         },
         "输入不足或设备未送达数据；请检查设备。"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = runtime->coreState().settings;
        // Two of the cases leave the microphone muted, and a muted microphone would refuse the
        // next take.
        settings.micMuted = false;
        QString error;
        ASSERT_TRUE(runtime->configureSettings(settings, error, false)) << qPrintable(error);
        startTake();
        // Read after the take has started and before the change, so that drops of earlier cases do
        // not count against this one.
        const std::uint64_t dropsBefore = host->calibrationDrops();
        c.change(*this);
        // Taken after the change, because the session edit alters the document itself. From here
        // on the ending of the take must not alter it.
        const QJsonObject before = runtime->sessionState().model.document();
        ASSERT_TRUE(reaches("failed"));
        EXPECT_EQ(block().value("message").toString(), QString::fromUtf8(c.message));
        // The dropped-block case is recognised by its message and left out, since there a drop is
        // the very thing provoked. For the others it shows that the take ended for the stated
        // reason.
        if (QString::fromUtf8(c.message) != kDropped)
            EXPECT_EQ(host->calibrationDrops(), dropsBefore) << "the host dropped no calibration block";
        EXPECT_EQ(block().value("frames").toDouble(), 0) << "the take was released";
        EXPECT_FALSE(block().value("stale").toBool());
        EXPECT_EQ(runtime->sessionState().model.document(), before);
    }
}

TEST_F(TuningRuntime, AStalledTakeWithinTheLimitGoesOnAcrossAWallClockStep)
{
    startTake();
    sim::stepWallClock(-3600000);
    // The counterpart of the stall case above: 14000 ms are still within the limit where 15001 ms
    // are past it. The start is planted after the wall clock step, and a single poll judges it.
    tuning().startedTicks = AudioDeadlineClock::now() - AudioDeadlineClock::fromNanoseconds(14000LL * 1000000);
    runtime->pollNative();
    EXPECT_TRUE(statusOf(block()) == "environment" || statusOf(block()) == "voice");
}

TEST_F(TuningRuntime, BlocksOfAnotherTakeNeverReachTheAnalyser)
{
    startTake();
    // Copied before the switch, so that blocks already queued for the old take would show up as a
    // difference.
    const std::uint64_t frames = tuning().analyser.framesProcessed;
    QString error;
    // The host delivers under another generation's token.
    ASSERT_TRUE(host->beginCalibration(SessionModel::graphId("source-mic"), tuning().generation + 1, error));
    // The condition never holds, so this lets 300 ms pass in 15 polls; the false result is
    // expected and ignored.
    pollUntil([] { return false; }, 300ms);
    EXPECT_EQ(statusOf(block()), "environment");
    EXPECT_EQ(tuning().analyser.framesProcessed, frames) << "what was queued before the switch is discarded";
    const std::uint64_t settled = tuning().analyser.framesProcessed;
    // A second stretch of 300 ms catches blocks that arrive late, after the first check has
    // passed.
    pollUntil([] { return false; }, 300ms);
    EXPECT_EQ(tuning().analyser.framesProcessed, settled);
}

TEST_F(TuningRuntime, StoppingAudioDuringATakeReleasesIt)
{
    startTake();
    // The status is read without a poll in between, so stop() itself has to end the take and
    // release its buffer.
    runtime->stop();
    // Gives up the fixture's pointer to the host as well; the snapshot must answer without it.
    host.reset();
    EXPECT_EQ(statusOf(block()), "failed");
    EXPECT_EQ(block().value("message").toString(), "音频已停止，已释放分析缓冲。");
    EXPECT_EQ(block().value("frames").toDouble(), 0);
}

TEST_F(TuningRuntime, ATakeBecomesAProposalThatIsAppliedAndUndone)
{
    ASSERT_TRUE(readyTake());
    // session is a reference and follows every commit, while base and proposal are copies. They
    // stay fixed as the two documents that the chain must move between.
    SessionState &session = runtime->sessionState();
    const QJsonObject base = session.model.document();
    const QJsonObject proposal = tuning().proposal;
    ASSERT_FALSE(proposal.isEmpty());
    EXPECT_EQ(block().value("frames").toDouble(), 0) << "the analyser was reset on publication";
    EXPECT_FALSE(block().value("stale").toBool());

    // The bus settings cannot follow: the chain goes back before the refusal is answered.
    parv::engine::detail::settingsApplyRefusal = [](const Settings &, QString &error) {
        error = QStringLiteral("设置被拒绝");
        return false;
    };
    QJsonObject reply = command("tuningApply");
    EXPECT_FALSE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("error").toString(), "设置被拒绝");
    EXPECT_EQ(session.model.document(), base);
    EXPECT_EQ(statusOf(block()), "ready");
    EXPECT_FALSE(block().value("stale").toBool());
    parv::engine::detail::settingsApplyRefusal = nullptr;

    reply = command("tuningApply");
    ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    EXPECT_EQ(session.model.document(), proposal);
    EXPECT_EQ(statusOf(block()), "applied");
    EXPECT_EQ(block().value("message").toString(), "已应用；参数保持固定，可手动修改或撤销。");
    ASSERT_FALSE(session.undoStack.empty());
    // The original goes on the session's own undo stack, so the applied chain can also be taken
    // back through the effect history.
    EXPECT_EQ(session.undoStack.back(), base);
    // A second apply is refused because the status is now "applied"; the proposal has to be undone
    // before it can be applied again.
    EXPECT_EQ(command("tuningApply").value("error").toString(), "分析无效或设备、设置已改变，请重新调音");

    // Undo fails the same way and keeps the applied chain when the settings cannot follow.
    parv::engine::detail::settingsApplyRefusal = [](const Settings &, QString &error) {
        error = QStringLiteral("设置被拒绝");
        return false;
    };
    EXPECT_FALSE(command("tuningUndo").value("ok").toBool());
    EXPECT_EQ(session.model.document(), proposal);
    parv::engine::detail::settingsApplyRefusal = nullptr;

    reply = command("tuningUndo");
    ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    EXPECT_EQ(session.model.document(), base);
    EXPECT_EQ(statusOf(block()), "ready");
    EXPECT_TRUE(command("tuningApply").value("ok").toBool()) << "apply follows undo again";

    // A cancel keeps the applied chain, and undo then goes through the session history only.
    runtime->cancelTuningAnalysis();
    EXPECT_EQ(statusOf(block()), "applied");
    editSession("主播");
    EXPECT_TRUE(block().value("stale").toBool());
    EXPECT_EQ(command("tuningUndo").value("error").toString(), "设置已改变，请使用效果历史撤销");
    const QJsonObject edited = session.model.document();
    // tuningCancel leaves "applied" for "idle" and drops the tuning state, but the edited session
    // document stays untouched.
    EXPECT_TRUE(command("tuningCancel").value("ok").toBool());
    EXPECT_EQ(statusOf(block()), "idle");
    EXPECT_EQ(session.model.document(), edited);
}

TEST_F(TuningRuntime, AReadyProposalIsCancelledByADeviceRebuffer)
{
    ASSERT_TRUE(readyTake());
    // Clearing the reference is accepted here, but it drops the proposal and returns to "idle",
    // which is why a second take is made before the re-buffer is tried.
    EXPECT_EQ(command("tuningReference", {{"path", ""}}).value("ok").toBool(), true) << "allowed in ready";
    EXPECT_EQ(statusOf(block()), "idle");
    ASSERT_TRUE(readyTake());
    // The microphone's thread wakes 60 ms late: the host primes the input afresh once its frames come, a
    // re-buffer that the registered source counts as a drop.
    const std::uint64_t drops = host->calibrationDrops();
    ASSERT_TRUE(running.manual->stall(kMicrophoneUid, 60'000'000));
    // The machine is stepped directly, without native polls, until the drop is counted. Each step
    // is reckoned as 5 ms, so the loop gives up after 200 steps.
    for (auto passed = 0ms; passed < 1s && host->calibrationDrops() == drops; passed += 5ms)
        running.manual->step();
    ASSERT_EQ(host->calibrationDrops(), drops + 1) << "the re-buffer counts as one drop";
    // No poll has run since the stall, so the snapshot finds the proposal outdated by itself; the
    // poll that follows turns this into "failed".
    EXPECT_TRUE(block().value("stale").toBool());
    ASSERT_TRUE(reaches("failed"));
    EXPECT_EQ(block().value("message").toString(), "分析已取消，原效果保持不变；本地分析内存正在释放。");
    EXPECT_EQ(command("tuningApply").value("error").toString(), "分析无效或设备、设置已改变，请重新调音");
}

TEST_F(TuningRuntime, AComparisonStartsOnlyOnACurrentProposalAndANormalMonitor)
{
    CoreState &core = runtime->coreState();
    const char *monitor = "请使用明确的正常监听；直播监听、静音或单效果试听期间不比较整链";
    // undo takes back what a case changed in the core state or the comparison job. Changes to the
    // proposal, its status or its baseline need none, because a ready proposal is planted again
    // before each case.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::function<void()> undo;
        const char *error;
    };
    const Case cases[] = {
        {"no proposal", [&] { tuning().setStatus("idle"); }, {}, "分析前完整状态或当前参数已失效，请重新分析后比较"},
        {"a failed baseline",
         [&] {
             // The failed job carries the current generation, so it counts as this proposal's
             // baseline and its own message is passed on. The next case raises the generation by
             // one and gets the general message for an outdated analysis.
             auto failed = std::make_shared<TuningGraphJob>();
             failed->tuningGeneration = tuning().generation;
             failed->finish(false, QStringLiteral("插件控制资源不足；分析和应用仍可用，整链比较暂不可用"));
             tuning().baselineJob = failed;
         },
         {}, "插件控制资源不足；分析和应用仍可用，整链比较暂不可用"},
        {"an older baseline", [&] { ++tuning().baselineJob->tuningGeneration; }, {},
         "分析前完整状态或当前参数已失效，请重新分析后比较"},
        {"a muted monitor", [&] { core.previewMuted = true; }, [&] { core.previewMuted = false; }, monitor},
        {"live monitoring", [&] { core.settings.previewLive = true; }, [&] { core.settings.previewLive = false; }, monitor},
        {"an audition", [&] { core.auditionEffectId = "effect-x"; }, [&] { core.auditionEffectId.clear(); }, monitor},
        {"a safety hold", [&] { core.outputSafetyHold = true; }, [&] { core.outputSafetyHold = false; }, monitor},
        // Cancelled but not yet done (a running one only takes the wish).
        {"a build still ending",
         [&] {
             // The job is cancelled but never finished, as a build is between the cancel and its
             // end. The undo removes it, or it would go on blocking the cases after it.
             tuning().comparisonJob = std::make_shared<TuningGraphJob>();
             tuning().comparisonJob->cancelled = true;
         },
         [&] { tuning().comparisonJob.reset(); }, "正在结束上一次比较准备，请稍后重试"},
        {"a committed document that is neither",
         [&] {
             // Different values under the same key make the two documents differ from each other
             // and from the committed one, so the committed chain matches neither side.
             tuning().baseDocument.insert("x", 1);
             tuning().proposal.insert("x", 2);
         },
         {}, "当前正式链与原链、提案链均不一致，请重新分析"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeReadyProposal(*runtime);
        c.arrange();
        const QJsonObject reply = command("tuningCompare", {{"mode", "proposed"}});
        EXPECT_FALSE(reply.value("ok").toBool());
        EXPECT_EQ(reply.value("error").toString(), QString::fromUtf8(c.error));
        // The refusal is also kept in the snapshot, as "unavailable" with the same text, and the
        // comparison id of 0 shows that nothing was installed.
        const QJsonObject comparison = block().value("comparison").toObject();
        EXPECT_EQ(comparison.value("status").toString(), "unavailable");
        EXPECT_EQ(comparison.value("message").toString(), QString::fromUtf8(c.error));
        EXPECT_EQ(runtime->tuningHost().comparisonId(), 0u);
        if (c.undo)
            c.undo();
    }
}

TEST_F(TuningRuntime, AComparisonOfEqualDocumentsIsBuiltFromTheProposalAndRefusedWhenRoutingMoved)
{
    fakeReadyProposal(*runtime);
    ASSERT_TRUE(command("tuningCompare", {{"mode", "proposed"}}).value("ok").toBool());
    // A shared pointer of its own keeps the job readable here whatever the tuning state does with
    // its copy.
    const std::shared_ptr<TuningGraphJob> job = tuning().comparisonJob;
    ASSERT_TRUE(job);
    // Original and proposal are equal here, so the committed chain matches both; it is taken as
    // side 0, the original, which leaves the proposal as the side to build.
    EXPECT_EQ(job->formalSide, 0) << "the committed chain is the original";
    EXPECT_EQ(job->comparisonId, runtime->coreState().jobSequence);
    // The outputs change while the build runs: nothing is installed.
    const QJsonArray outputs = runtime->coreState().savedOutputBindings;
    QString error;
    // Keeps just the second saved output. The change comes before the next poll, so the build
    // cannot have been installed on the old outputs; the poll that collects the job then finds the
    // routing different.
    ASSERT_TRUE(runtime->configureBindings(QJsonArray{outputs.at(1)}, error, nullptr, QString())) << qPrintable(error);
    ASSERT_TRUE(pollUntil([&] { return !tuning().comparisonJob; }, 20s));
    const QJsonObject comparison = block().value("comparison").toObject();
    EXPECT_EQ(comparison.value("status").toString(), "failed");
    EXPECT_EQ(comparison.value("message").toString(), "准备期间设备或完整链状态已改变，比较未安装。");
    EXPECT_EQ(runtime->tuningHost().comparisonId(), 0u);
}

TEST_F(TuningRuntime, TheMonitorComparesTheChainsAtMatchedLoudness)
{
    // Matched on the live microphone's speech. Both sides are the committed chain: a proposal whose own
    // automatic gain starts afresh in the comparison graph drifts past the running check within seconds.
    play(takePath, false);
    fakeReadyProposal(*runtime);
    const auto comparison = [&] { return block().value("comparison").toObject(); };
    // The side is recorded while the build runs and selected once the loudness is matched.
    QJsonObject reply = command("tuningCompare", {{"mode", "original"}});
    ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    EXPECT_EQ(comparison().value("status").toString(), "preparing");
    EXPECT_TRUE(command("tuningCompare", {{"mode", "proposed"}}).value("ok").toBool());
    // Every step of the comparison the poll takes reaches the state packets.
    std::map<QString, quint64> counted{{"preparing", runtime->tuningSnapshotChanges()}};
    ASSERT_TRUE(pollUntil(
        [&] {
            const QString status = comparison().value("status").toString();
            counted.emplace(status, runtime->tuningSnapshotChanges());
            // "ready" alone is not enough: the wait goes on until the requested side is also the
            // one selected. A failure ends it early and is reported with its message below.
            return status == "failed" || (status == "ready" && comparison().value("mode") == "proposed");
        },
        30s))
        << qPrintable(QJsonDocument(comparison()).toJson());
    ASSERT_EQ(comparison().value("status").toString(), "ready") << qPrintable(comparison().value("message").toString());
    EXPECT_TRUE(comparison().contains("differenceLu"));
    ASSERT_TRUE(counted.count("matching"));
    EXPECT_NE(counted["matching"], counted["preparing"]) << "the installed comparison is shown";
    EXPECT_NE(counted["ready"], counted["matching"]) << "the matched comparison is shown";

    reply = command("tuningCompare", {{"mode", "original"}});
    ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    // Once matched, a change of side needs a few polls at most, so 5 s are allowed in place of the
    // 30 s for build and matching.
    ASSERT_TRUE(pollUntil([&] { return comparison().value("mode") == "original"; }, 5s));

    reply = command("tuningCompare", {{"mode", "off"}});
    EXPECT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    // Leaving takes effect within the command: no poll runs before these checks, and the snapshot
    // already equals the plain off state.
    EXPECT_EQ(comparison(), TuningState::offComparison());
    EXPECT_EQ(runtime->tuningHost().comparisonId(), 0u);
    EXPECT_EQ(statusOf(block()), "ready") << "leaving the comparison keeps the proposal";
}
