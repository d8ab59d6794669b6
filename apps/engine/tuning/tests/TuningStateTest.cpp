// The tuning state's host-free rules: the "tuning" block with its waveform and "stale", the messages of an
// unusable take, the gates of publishing a proposal, cancellation by status, and the baseline job reading
// scripted plug-ins.

#include "tuning/TuningGraphJob.h"
#include "tuning/TuningPoll.h"
#include "tuning/TuningSnapshot.h"
#include "tuning/TuningState.h"

#include <parv/testing/ScriptedPlugin.h>

#include <QJsonArray>

#include <gtest/gtest.h>

#include <vector>

using namespace parv;
using namespace parv::engine;

namespace {

// Bins of constant value: bin j holds (j + 1) / 1000 on both channels.
void feedBins(SmartTuning &analyser, std::uint64_t bins)
{
    // Interleaved stereo, hence two floats per frame; one call to process() then delivers the
    // frames of one bin.
    std::vector<float> block(2 * SmartTuning::kBinFrames);
    for (std::uint64_t j = 0; j < bins; ++j) {
        // Values start at 1/1000 rather than 0, so a fed bin can't be mistaken for the zero
        // padding the waveform test expects in front.
        std::fill(block.begin(), block.end(), float(j + 1) / 1000.0f);
        analyser.process(block.data(), SmartTuning::kBinFrames);
    }
}

// A watch that agrees with the state in all four values, as if nothing had moved since the take
// began; the tests then change one thing at a time. The braces fill the fields by position, so the
// order here has to follow TuningWatch.
TuningWatch watchOf(const TuningState &tuning)
{
    return {tuning.sessionRevision, tuning.bindings, tuning.audioGeneration, tuning.dropsAtStart};
}

// A take in the given status, with different numbers in sessionRevision, audioGeneration and
// dropsAtStart so that comparing the wrong pair would show up. generation and proposalGeneration
// start equal; the stale test moves them apart.
TuningState startedTake(const char *status)
{
    TuningState tuning;
    tuning.setStatus(QString::fromLatin1(status), QStringLiteral("m"));
    tuning.sessionRevision = 4;
    tuning.bindings = QJsonArray{QJsonObject{{"sourceId", "source-mic"}}};
    tuning.audioGeneration = 2;
    tuning.generation = 7;
    tuning.proposalGeneration = 7;
    tuning.dropsAtStart = 3;
    return tuning;
}

} // namespace

// The block carries 64 waveform entries however many bins were fed. 10 bins come after 54 zeros,
// 64 fill it exactly, and of 200 bins the first 136 have dropped out.
TEST(TuningBlock, WaveformShowsTheNewestBinsOldestFirst)
{
    struct Case {
        std::uint64_t bins;
        std::uint64_t leadingZeros;
        std::uint64_t firstBin;
    } const cases[] = {{10, 54, 0}, {64, 0, 0}, {200, 0, 136}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bins);
        TuningState tuning = startedTake("voice");
        feedBins(tuning.analyser, c.bins);
        const QJsonObject block = tuningBlock(tuning, watchOf(tuning));
        const QJsonArray waveform = block.value("waveform").toArray();
        ASSERT_EQ(waveform.size(), 64);
        for (std::uint64_t i = 0; i < 64; ++i) {
            // With 200 bins, i = 0 expects (136 + 0 - 0 + 1) / 1000 = 0.137 and i = 63 expects
            // 0.2. The arithmetic is unsigned, but the condition keeps it from running while i is
            // below leadingZeros. Dividing in float, as feedBins() does, makes the exact
            // comparison possible.
            const double expected = i < c.leadingZeros ? 0.0 : float(c.firstBin + i - c.leadingZeros + 1) / 1000.0f;
            EXPECT_EQ(waveform.at(qsizetype(i)).toArray(), (QJsonArray{expected, expected})) << i;
        }
        EXPECT_EQ(block.value("waveformBinFrames").toDouble(), 480);
        EXPECT_EQ(block.value("waveformSampleRate").toDouble(), 48000);
        // The frame count covers all bins fed, including those no longer in the waveform: 200 bins
        // give 96000.
        EXPECT_EQ(block.value("frames").toDouble(), double(c.bins * 480));
    }
}

// While preparing, the block reports zero progress, leaves the waveform key out entirely and shows
// the comparison as off. Once the status is environment and audio has come in, the waveform
// appears.
TEST(TuningBlock, ShowsProgressAndNoWaveformOutsideATake)
{
    TuningState tuning = startedTake("preparing");
    QJsonObject block = tuningBlock(tuning, watchOf(tuning));
    EXPECT_EQ(block.value("status").toString(), "preparing");
    EXPECT_EQ(block.value("frames").toDouble(), 0);
    EXPECT_EQ(block.value("progress").toDouble(), 0);
    EXPECT_FALSE(block.contains("waveform"));
    EXPECT_EQ(block.value("comparison").toObject(), TuningState::offComparison());

    tuning.setStatus("environment", "m");
    feedBins(tuning.analyser, 200); // 96000 frames
    block = tuningBlock(tuning, watchOf(tuning));
    // 96000 frames as a quarter means that progress is counted against 384000 frames, 8 s at 48
    // kHz.
    EXPECT_EQ(block.value("progress").toDouble(), 0.25);
    EXPECT_TRUE(block.contains("waveform"));
}

// A ready proposal goes stale on a change to any of the five values. For applied, the session
// revision counts but drops and audio don't. During a take, bindings count in voice and the
// session in preparing, while drops don't count in voice. The idle and failed rows stay fresh
// under the changes tried here.
TEST(TuningBlock, StaleFollowsWhatTheStatusWeighs)
{
    enum Change { None, Session, Bindings, Audio, Generation, Drops, NoHost };
    struct Case {
        const char *status;
        Change change;
        bool stale;
    } const cases[] = {
        {"ready", None, false},        {"ready", Session, true},        {"ready", Bindings, true},
        {"ready", Audio, true},        {"ready", Generation, true},     {"ready", Drops, true},
        {"ready", NoHost, false},      {"applied", Session, true},      {"applied", Drops, false},
        {"applied", Audio, false},     {"voice", Bindings, true},       {"voice", Drops, false},
        {"preparing", Session, true},  {"idle", Session, false},        {"failed", Bindings, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << int(c.change));
        TuningState tuning = startedTake(c.status);
        TuningWatch now = watchOf(tuning);
        switch (c.change) {
        case None: break;
        case Session: ++now.sessionRevision; break;
        case Bindings: now.bindings = {}; break;
        case Audio: ++now.audioGeneration; break;
        // This one moves the state, not the watch: generation becomes 8 while proposalGeneration
        // stays 7.
        case Generation: ++tuning.generation; break;
        case Drops: ++*now.drops; break;
        // An empty drop count leaves nothing to compare, and a ready proposal isn't called stale
        // for it. Publishing is stricter: the adoption test below expects a refusal in the same
        // case.
        case NoHost: now.drops.reset(); break;
        }
        EXPECT_EQ(tuningStale(tuning, now), c.stale);
        // The block has to repeat tuningStale()'s answer, so both are checked against the same
        // row.
        EXPECT_EQ(tuningBlock(tuning, now).value("stale").toBool(), c.stale);
    }
}

// The numbers in the messages are rounded to one decimal: -24.04 minus -30 is 5.96 and reads 6.0,
// and -52.24 reads -52.2.
TEST(TuningTake, AnUnusableTakeSaysWhyWithItsNumbers)
{
    struct Case {
        std::int32_t outcome;
        float noise, voice, active;
        const char *message;
    } const cases[] = {
        {SmartTuning::InvalidSamples, -60, -20, 3, "输入包含无效采样，请检查设备连接后重试。"},
        {SmartTuning::Clipped, -60, -20, 3, "检测到输入削波，请降低麦克风或声卡的真实输入增益；软件无法修复。"},
        {SmartTuning::TooLittleVoice, -60, -20, 1.5f,
         "仅采到 1.5 秒有效声音；请先安静 2 秒，再连续说话或唱歌，累计至少 2 秒。"},
        {SmartTuning::LowSeparation, -30, -24.04f, 4, "人声与背景仅相差 6.0 dB，需至少 10 dB；请靠近麦克风或降低环境噪声。"},
        {SmartTuning::TooQuiet, -70, -52.24f, 4, "人声输入为 -52.2 dBFS，低于可靠分析范围；请提高麦克风或声卡输入增益。"},
        {SmartTuning::Incomplete, 0, 0, 0, "分析音频不完整，原效果保持不变，请重试。"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.outcome);
        SmartTuning::Result result;
        result.outcome = c.outcome;
        result.noiseDb = c.noise;
        result.voiceDb = c.voice;
        result.activeSeconds = c.active;
        const QJsonObject status = unusableTakeStatus(result);
        EXPECT_EQ(status.value("status").toString(), "failed");
        EXPECT_EQ(status.value("message").toString(), QString::fromUtf8(c.message));
        EXPECT_EQ(status.value("activeSeconds").toDouble(), double(c.active));
        // An exact comparison with the widened float: the status has to carry the measured value
        // as it is, without the rounding used in the message.
        EXPECT_EQ(status.value("voiceDb").toDouble(), double(c.voice));
        EXPECT_EQ(status.value("noiseDb").toDouble(), double(c.noise));
    }
}

// Publishing requires that the take still stands as it did when its job started. The rows after
// the first break one condition at a time, and a refusal has to leave the proposal empty and the
// status untouched.
TEST(TuningTake, AProposalIsAdoptedOnlyWhileItsTakeStands)
{
    enum Change { None, Status, Generation, Audio, Drops, NoHost, Session, Bindings, Cancelled, Refused };
    // Eight rows share this message, so it tells the user that something moved but not what. When
    // the builder itself refused, the result's own error is passed on instead.
    const char *moved = "分析期间设备、绑定或参数已改变，保持原效果";
    struct Case {
        Change change;
        const char *error; // null: adopted
    } const cases[] = {{None, nullptr},     {Status, moved},   {Generation, moved}, {Audio, moved},
                       {Drops, moved},      {NoHost, moved},   {Session, moved},    {Bindings, moved},
                       {Cancelled, moved},  {Refused, "不行"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.change));
        TuningState tuning = startedTake("voice");
        tuning.jobCancel = std::make_shared<std::atomic<bool>>(false);
        tuning.baseDocument = {{"base", true}};
        TuningWatch now = watchOf(tuning);
        // The generation a job would have remembered from its start. Counting it down to 6 in the
        // Generation row plays a job left over from an earlier take.
        std::uint64_t generation = tuning.generation;
        TuningProposalResult result{true, {{"proposed", true}}, {{"status", "ready"}}, {}};
        switch (c.change) {
        case None: break;
        case Status: tuning.setStatus("failed", "x"); break;
        case Generation: --generation; break;
        case Audio: ++now.audioGeneration; break;
        case Drops: ++*now.drops; break;
        case NoHost: now.drops.reset(); break;
        case Session: ++now.sessionRevision; break;
        case Bindings: now.bindings = {}; break;
        case Cancelled: tuning.jobCancel->store(true); break;
        case Refused: result = {false, {}, {}, QStringLiteral("不行")}; break;
        }
        // Taken after the switch, because the Status row changes the status itself and that change
        // must not be mistaken for one made by publishing.
        const QJsonObject statusBefore = tuning.status;
        QString error;
        const bool adopted = publishTuningResult(tuning, result, generation, now, error);
        EXPECT_EQ(adopted, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(error, QString::fromUtf8(c.error));
            EXPECT_TRUE(tuning.proposal.isEmpty());
            EXPECT_EQ(tuning.status, statusBefore);
        } else {
            EXPECT_EQ(tuning.proposal, result.document);
            EXPECT_EQ(tuning.status.value("status").toString(), "ready");
            EXPECT_EQ(tuning.analyser.framesProcessed, 0u);
        }
    }
}

// The synchronous proposal refuses a summary that is not usable, and one with no captured take behind it,
// leaving the take's state as it was.
TEST(TuningTake, ASynchronousProposalNeedsAUsableSummaryOfARealTake)
{
    // Looks good as a summary, yet no audio was captured behind it. It passes the check that the
    // empty Result fails, and is refused for the missing capture instead.
    SmartTuning::Result usable;
    usable.ok = true;
    usable.outcome = SmartTuning::Usable;
    usable.voiceDb = -22.0f;
    struct Case {
        SmartTuning::Result summary;
        const char *error;
    } const cases[] = {{SmartTuning::Result{}, "分析无有效人声，保持原效果"},
                       {usable, "没有完整有效的本地音频证据，保持原效果"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        TuningState tuning = startedTake("voice");
        tuning.baseDocument = {{"base", true}};
        tuning.channelId = QStringLiteral("channel-mic");
        tuning.sourceId = QStringLiteral("source-mic");
        const QJsonObject statusBefore = tuning.status;
        QString error;
        EXPECT_FALSE(makeTuningProposal(tuning, c.summary, error));
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        EXPECT_TRUE(tuning.proposal.isEmpty());
        EXPECT_EQ(tuning.status, statusBefore);
        EXPECT_EQ(tuning.baseDocument, QJsonObject({{"base", true}}));
    }
}

// Cancelling ends a running calibration or discards a ready proposal, and the status goes to
// failed. An applied proposal keeps its status and document although the call returns true; idle
// and failed return false and keep both.
TEST(TuningTake, CancellationDependsOnTheStatus)
{
    struct Case {
        const char *status;
        bool endsCalibration;
        const char *after;
        bool keepsProposal;
    } const cases[] = {{"preparing", true, "failed", false}, {"environment", true, "failed", false},
                       {"voice", true, "failed", false},     {"ready", true, "failed", false},
                       {"applied", true, "applied", true},   {"idle", false, "idle", true},
                       {"failed", false, "failed", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        TuningState tuning = startedTake(c.status);
        tuning.proposal = {{"proposed", true}};
        tuning.jobCancel = std::make_shared<std::atomic<bool>>(false);
        auto baseline = std::make_shared<TuningGraphJob>();
        tuning.baselineJob = baseline;
        const std::uint64_t generation = tuning.generation;
        const QJsonObject before = tuning.status;
        EXPECT_EQ(cancelTuningTake(tuning), c.endsCalibration);
        EXPECT_EQ(tuning.statusName(), QLatin1String(c.after));
        EXPECT_EQ(!tuning.proposal.isEmpty(), c.keepsProposal);
        // The generation moves on exactly when the call returns true, so a job still holding the
        // old number no longer matches and publishTuningResult() turns its result away.
        EXPECT_EQ(tuning.generation, generation + (c.endsCalibration ? 1 : 0));
        // The flag is raised in all seven rows, idle and failed included, so a job still running
        // in the background is told to stop whatever the status says.
        EXPECT_TRUE(tuning.jobCancel->load());
        // A baseline still running is told to stop and kept until it is done.
        EXPECT_TRUE(baseline->cancelled.load());
        EXPECT_EQ(tuning.baselineJob, baseline);
        // Selects the four rows that this cancellation turns to failed. In the other three the
        // whole status object has to stay the same, message included.
        if (c.endsCalibration && !c.keepsProposal)
            EXPECT_EQ(tuning.status.value("message").toString(), "分析已取消，原效果保持不变；本地分析内存正在释放。");
        else
            EXPECT_EQ(tuning.status, before);
    }
}

// Runs the baseline job over two scripted plug-ins. Apart from Fine and ExactLimit, the scripts
// make one thing go wrong, and the job has to finish with ok false and the matching text; a
// cancelled job ends with no error text at all.
TEST(TuningBaseline, ReadsEveryPluginOrSaysWhyNot)
{
    enum Script { Fine, Refuses, ExactLimit, OverLimit, MovesBetweenPasses, Restarting, Cancelled };
    struct Case {
        Script script;
        bool ok;
        const char *error;
    } const cases[] = {
        {Fine, true, ""},
        {Refuses, false, "无法取得插件完整且一致的状态快照；原分析和应用仍可用，整链比较暂不可用"},
        {ExactLimit, true, ""},
        {OverLimit, false, "插件完整状态超过比较内存限额；原分析和应用仍可用"},
        {MovesBetweenPasses, false, "捕获期间插件参数已改变；原分析和应用仍可用，请重新准备比较"},
        {Restarting, false, "捕获期间插件参数已改变；原分析和应用仍可用，请重新准备比较"},
        {Cancelled, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.script));
        auto first = std::make_shared<parv::testing::ScriptedPlugin>();
        auto second = std::make_shared<parv::testing::ScriptedPlugin>();
        // The limit applies to the sum of the states: two halves are accepted, one byte more in
        // the second plug-in is too much.
        const std::size_t half = kTuningBaselineBytes / 2;
        // Both plug-ins start out able to give a 16-byte state. The scripts below override this,
        // so they have to come after the loop.
        for (const auto &plugin : {first, second}) {
            plugin->setActiveStateSnapshot(true);
            plugin->scriptControl(true, "{\"component\":\"\"}");
        }
        if (c.script == ExactLimit || c.script == OverLimit) {
            first->scriptControl(true, std::string(half, 'a'));
            second->scriptControl(true, std::string(half + (c.script == OverLimit ? 1 : 0), 'b'));
        }
        if (c.script == Refuses)
            second->scriptControl(false, {}, "坏了");
        // The revision moves after the state was read, so the snapshot may no longer match the
        // plug-in. The job has to notice this and fail even though the read itself worked.
        if (c.script == MovesBetweenPasses)
            first->bumpRevisionAfterActiveSnapshot(1);
        // A plug-in with a restart flag set is reported with the same text as a moved parameter.
        if (c.script == Restarting)
            second->setRestartFlags(1);
        TuningGraphJob job;
        job.targets.emplace("effect-a", TuningGraphJob::Target{{}, first, {}});
        job.targets.emplace("effect-b", TuningGraphJob::Target{{}, second, {}});
        if (c.script == Cancelled)
            job.cancelled = true;
        runTuningBaseline(job);
        // Finished has to hold in the failing and cancelled rows too, since cancelTuningTake()
        // keeps a baseline until it is done.
        ASSERT_TRUE(job.finished());
        EXPECT_EQ(job.ok, c.ok);
        EXPECT_EQ(job.error, QString::fromUtf8(c.error));
        // The plug-in's own words go to detail, while error keeps the fixed text for the user.
        if (c.script == Refuses)
            EXPECT_EQ(job.detail, "坏了");
        // 16 is the length of the default state text. Looking at the second plug-in shows that the
        // job went on past the first.
        if (c.ok)
            EXPECT_EQ(job.targets.at("effect-b").state.state.size(), c.script == ExactLimit ? half : 16u);
    }
}
