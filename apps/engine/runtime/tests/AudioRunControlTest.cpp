// Audio run control without a device: the start's checks in their order, the argument check of
// "audioRecover", and the fault latch when the word moves or is saturated.

#include "control/RecoveryEpoch.h"
#include "devices/AudioLifecycle.h"
#include "audio/RunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/FaultLatch.h"
#include "runtime/Runtime.h"
#include "sources/EffectStreamReader.h"

#include <QJsonArray>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using parv::audio::RunSafety;
using parv::engine::CoreState;
using parv::engine::Runtime;

namespace {

std::uint64_t word(std::uint8_t flags, std::uint32_t token, std::uint32_t epoch)
{
    return RunSafety::encode(flags, token, epoch);
}

} // namespace

// Every check fails at first; each row mends the check that answered, so the next one answers: the
// messages come out in the order the checks run.
TEST(AudioRunControl, StartChecksAnswerInTheirOrder)
{
    Runtime runtime(nullptr, false);
    CoreState &core = runtime.coreState();
    core.inventoryComplete = false;
    core.sceneSaveTimer->start(60000);
    core.runSafety->modify([](RunSafety::State &s) {
        s.flags |= RunSafety::Fault;
        return true;
    });

    std::optional<quint32> ticket;
    QJsonObject args{{"mode", "Shared"}, {"routing", QJsonObject{{"intent", "restore"}, {"revision", 1}}}};
    const struct
    {
        QString expected;
        std::function<void()> mend;
    } rows[] = {
        {"音频设备信息尚未确认，未启动音频", [&] { core.inventoryComplete = true; }},
        {"音频准备、清理或配置工作尚未完成，请等待确认", [&] { core.sceneSaveTimer->stop(); }},
        // A recovery ticket passes the fault check; the lifecycle checks the ticket itself later.
        {"音频故障仍保持静音，需要明确恢复后才能启动", [&] { ticket = core.runSafety->state().faultEpoch; }},
        {"未知音频设备模式", [&] { args["mode"] = "exclusive-low-latency"; }},
        {"Core Audio 当前仅支持共享模式，请先切换设备模式", [&] { args.remove("mode"); }},
        // The planner's refusal is reported as the unavailable auto switch too.
        {"设备绑定尚未初始化", [&] {
             EXPECT_EQ(core.deviceAutoSwitch.value("status").toString(), "unavailable");
             args.remove("routing");
         }},
    };
    for (const auto &row : rows) {
        QString error;
        EXPECT_FALSE(runtime.start(args, error, ticket));
        EXPECT_EQ(error, row.expected);
        row.mend();
    }
    // Past every check the start reaches device work; a refusal there is its own message.
    QString error;
    const bool started = runtime.start(args, error, ticket);
    EXPECT_TRUE(started || !error.isEmpty());
    for (const auto &row : rows)
        EXPECT_NE(error, row.expected);
}

TEST(AudioRunControl, RecoverArgumentsNameTheLatchedEpochExactly)
{
    const RunSafety::State latched = RunSafety::decode(word(RunSafety::Fault | RunSafety::Stopped, 9, 7));
    const QJsonObject startup{{"routing", QJsonObject{{"intent", "restore"}}}};
    const struct
    {
        const char *name;
        QJsonObject args;
        RunSafety::State word;
        std::optional<quint32> expected;
    } cases[] = {
        {"exact", {{"expectedFaultEpoch", 7}}, latched, 7},
        {"with startup", {{"expectedFaultEpoch", 7}, {"startup", startup}}, latched, 7},
        {"startup of any type is the caller's to check", {{"expectedFaultEpoch", 7}, {"startup", 1}}, latched, 7},
        {"missing", QJsonObject{}, latched, std::nullopt},
        {"only startup", {{"startup", startup}}, latched, std::nullopt},
        {"string", {{"expectedFaultEpoch", "7"}}, latched, std::nullopt},
        {"fraction", {{"expectedFaultEpoch", 3.5}}, latched, std::nullopt},
        {"negative", {{"expectedFaultEpoch", -1}}, latched, std::nullopt},
        {"above 32 bits", {{"expectedFaultEpoch", 4294967296.0}}, latched, std::nullopt},
        {"another epoch", {{"expectedFaultEpoch", 6}}, latched, std::nullopt},
        {"extra key", {{"expectedFaultEpoch", 7}, {"mode", "shared"}}, latched, std::nullopt},
        {"no fault latched", {{"expectedFaultEpoch", 7}}, RunSafety::decode(word(RunSafety::Stopped, 9, 7)),
         std::nullopt},
        {"token exhausted", {{"expectedFaultEpoch", 7}},
         RunSafety::decode(word(RunSafety::Fault, RunSafety::ExhaustedToken, 7)), std::nullopt},
        {"epoch exhausted", {{"expectedFaultEpoch", 4294967295.0}},
         RunSafety::decode(word(RunSafety::Fault, 9, RunSafety::ExhaustedEpoch)), std::nullopt},
        {"largest usable epoch", {{"expectedFaultEpoch", 4294967294.0}},
         RunSafety::decode(word(RunSafety::Fault, 9, 4294967294u)), 4294967294u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parv::engine::recoveryEpoch(c.args, c.word), c.expected) << c.name;
}

// A fault is latched on the word as it is when the swap succeeds: another thread moving the token or the
// epoch between the read and the swap must not lose it.
TEST(AudioRunControl, FaultLatchRetriesOnTheFreshWordAndSaturates)
{
    const struct
    {
        const char *name;
        std::uint64_t initial;
        std::function<void(RunSafety &)> between; // another thread's change after the first read
        std::uint64_t expected;
    } cases[] = {
        {"plain", word(RunSafety::Stopped, 5, 2), {}, word(RunSafety::Stopped | RunSafety::Fault, 5, 3)},
        {"epoch saturated", word(0, 5, RunSafety::ExhaustedEpoch), {},
         word(RunSafety::Fault, 5, RunSafety::ExhaustedEpoch)},
        {"already latched", word(RunSafety::Fault, 5, 3), {}, word(RunSafety::Fault, 5, 3)},
        {"token moved", word(RunSafety::Stopped, 5, 2),
         [](RunSafety &w) { ASSERT_TRUE(w.issue(RunSafety::Preparing, true, std::nullopt, false).valid()); },
         word(RunSafety::Preparing | RunSafety::Fault, 6, 3)},
        {"epoch moved by a fault and its recovery", word(0, 5, 2),
         [](RunSafety &w) {
             ASSERT_TRUE(w.latchControlFault(5, 2));
             ASSERT_TRUE(w.modify([](RunSafety::State &s) {
                 s.flags &= ~RunSafety::Fault;
                 return true;
             }));
         },
         word(RunSafety::Fault, 5, 4)},
        {"fault latched meanwhile", word(0, 5, 2), [](RunSafety &w) { ASSERT_TRUE(w.latchControlFault(5, 2)); },
         word(RunSafety::Fault, 5, 3)},
        {"saturating meanwhile", word(0, 5, 4294967294u),
         [](RunSafety &w) {
             ASSERT_TRUE(w.issue(RunSafety::Preparing, false, std::nullopt, false).valid());
             ASSERT_TRUE(w.modify([](RunSafety::State &s) {
                 s.faultEpoch = RunSafety::ExhaustedEpoch;
                 return true;
             }));
         },
         word(RunSafety::Preparing | RunSafety::Fault, 6, RunSafety::ExhaustedEpoch)},
    };
    for (const auto &c : cases) {
        RunSafety safety(c.initial);
        const RunSafety::State after = parv::engine::latchFault(safety, [&] {
            if (c.between)
                c.between(safety);
        });
        EXPECT_EQ(safety.load(), c.expected) << c.name;
        EXPECT_TRUE(after.faultLatched()) << c.name;
    }
}

// Through the runtime: a saturated epoch still latches, and a second failure leaves the word alone but
// still stops and reports.
TEST(AudioRunControl, FailAtTheLastEpochLatchesAndStaysThere)
{
    Runtime runtime(nullptr, false);
    CoreState &core = runtime.coreState();
    core.runSafety->modify([](RunSafety::State &s) {
        s.faultEpoch = RunSafety::ExhaustedEpoch;
        return true;
    });
    core.levelSummary.fill(0.5f);
    core.audioStatus = QJsonObject{{"hresult", 0}};
    core.spectrum = QJsonObject{{"fftSize", 2048}};
    core.settings.sidechainAudition = 3;

    runtime.fail(QStringLiteral("第一次"), false);
    const std::uint64_t latched = core.runSafety->load();
    EXPECT_TRUE(RunSafety::decode(latched).faultLatched());
    EXPECT_EQ(RunSafety::decode(latched).faultEpoch, RunSafety::ExhaustedEpoch);
    // The stop puts what the state shows of audio back to idle.
    EXPECT_EQ(core.levelSummary, (std::array<float, 14>{}));
    EXPECT_TRUE(core.audioStatus.isEmpty());
    EXPECT_TRUE(core.spectrum.isEmpty());
    EXPECT_EQ(core.settings.sidechainAudition, 0);
    EXPECT_FALSE(runtime.audioMutationBusy());

    runtime.fail(QStringLiteral("第二次"), false);
    EXPECT_EQ(core.runSafety->load(), latched);
    EXPECT_EQ(core.statusError, QStringLiteral("第二次"));

    // A fault refuses a plain start, even a well-formed one.
    QString error;
    EXPECT_FALSE(runtime.start({}, error));
    EXPECT_EQ(error, "音频故障仍保持静音，需要明确恢复后才能启动");
}

namespace {

class StubReader : public parv::engine::EffectStreamReader {
public:
    explicit StubReader(bool failed) : failed(failed) {}
    bool read(float *, std::size_t) override { return !failed; }
    bool ready(std::size_t) const override { return true; }
    std::int64_t sampleCount() const override { return 0; }
    bool failure() const override { return failed; }
    bool failed;
};

} // namespace

// Without a host, the poll releases the readers of finished voices; one that ran dry is told to the user.
TEST(AudioRunControl, PollReleasesFinishedReadersAndReportsAStarvedOne)
{
    const struct
    {
        const char *name;
        bool playing;
        bool failed;
        bool released;
        QString error;
    } cases[] = {
        {"finished, fine", false, false, true, ""},
        {"finished, starved", false, true, true, "音效磁盘缓存供给不足，本次播放已停止"},
        {"still playing", true, true, false, ""},
    };
    for (const auto &c : cases) {
        Runtime runtime(nullptr, false);
        CoreState &core = runtime.coreState();
        core.effectVoices[3].active = c.playing;
        core.effectVoices[3].reader = std::make_shared<StubReader>(c.failed);
        runtime.pollNative();
        EXPECT_EQ(core.effectVoices[3].reader == nullptr, c.released) << c.name;
        EXPECT_EQ(core.statusError, c.error) << c.name;
    }
}
