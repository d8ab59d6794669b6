// The isolated plug-in handle's control exchange, prepare sequence and operations against a worker end the
// test plays (no process): the order of the frames, the reply checks, time-outs and suspensions.

#include "plugins/isolated/WorkerPlugin.h"
#include "plugins/tests/ScriptedWorkerEnd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace parv::plugins;
using parv::plugins::testing::LoggedRequest;
using parv::plugins::testing::ScriptedAnswer;
using parv::plugins::testing::ScriptedWorkerEnd;
using parv::plugins::testing::scriptedOptions;
using protocol::Command;

namespace {

// Runs the real prepare sequence but hands it the scripted end's launcher, so no process starts.
// The tests declare the end before the handle, which means the handle is destroyed first and never
// outlives its peer.
std::unique_ptr<WorkerPlugin> prepared(ScriptedWorkerEnd &end, PrepareOptions const &options, std::string &error)
{
    return WorkerPlugin::prepareWith(options, end.launcher(), error);
}

// The usual start for tests about a running instance. It uses EXPECT because ASSERT cannot return
// from a function with a result; callers therefore have to assert the handle themselves before
// using it.
std::unique_ptr<WorkerPlugin> prepared(ScriptedWorkerEnd &end, std::int32_t timeoutMs = 2000)
{
    std::string error;
    auto handle = prepared(end, scriptedOptions(timeoutMs), error);
    EXPECT_TRUE(handle) << error;
    return handle;
}

// Answers the next request of `command` with `answer`, the others as a worker.
void answerOnce(ScriptedWorkerEnd &end, Command command, ScriptedAnswer answer)
{
    // The flag is shared because the lambda captures by value and may be copied; all copies must
    // agree that the answer is spent. Install the script after prepared(): prepare sends an Info
    // itself and would use up an answer meant for the test.
    auto used = std::make_shared<bool>(false);
    end.script([=](LoggedRequest const &r) -> std::optional<ScriptedAnswer> {
        if (r.command != command || *used)
            return std::nullopt;
        *used = true;
        return answer;
    });
}

} // namespace

// Values are sent in groups, and each group is followed by Pause, Info and Resume before the next
// one starts. With 300 values that makes 2 + 300 + 3 * 3 + 1 = 312 frames, the last being a
// closing Info.
TEST(IsolatedControl, PrepareOpensResumesAndAppliesInitialValuesInBatchesOf128)
{
    ScriptedWorkerEnd end;
    PrepareOptions options = scriptedOptions();
    // Ids start at 7 so that an id cannot be confused with an index, and the largest value is
    // 299/300, inside the accepted range of 0 to 1.
    for (std::uint32_t i = 0; i < 300; ++i)
        options.initialValues.push_back({i + 7, double(i) / 300.0});
    std::string error;
    auto handle = prepared(end, options, error);
    ASSERT_TRUE(handle) << error;

    std::vector<Command> expected{Command::Open, Command::Resume};
    // 128 + 128 + 44 = 300: the last batch is a partial one and gets the same three commands after
    // it.
    for (std::size_t batch : {128u, 128u, 44u}) {
        expected.insert(expected.end(), batch, Command::Parameter);
        expected.insert(expected.end(), {Command::Pause, Command::Info, Command::Resume});
    }
    expected.push_back(Command::Info);
    EXPECT_EQ(end.commands(), expected);

    std::vector<LoggedRequest> const log = end.log();
    for (std::size_t i = 0; i < log.size(); ++i)
        ASSERT_EQ(log[i].sequence, i + 1); // sequences start at 1
    // Entries 0 and 1 are Open and Resume, so entry 2 is the first parameter. Its 16 bytes are the
    // id at 0, the offset at 4 and the value at 8.
    LoggedRequest const &first = log[2];
    ASSERT_EQ(first.payload.size(), 16u);
    std::uint32_t id;
    std::int32_t offset;
    double value;
    // Copied out with memcpy because the payload is plain bytes with no promised alignment for a
    // double.
    std::memcpy(&id, first.payload.data(), 4);
    std::memcpy(&offset, first.payload.data() + 4, 4);
    std::memcpy(&value, first.payload.data() + 8, 8);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(log[0].payload, WorkerPlugin::openPayload(options));

    EXPECT_EQ(handle->status(), PluginStatus::Ready);
    EXPECT_EQ(handle->streamGeneration(), 4u); // the first resume and one per batch
    EXPECT_EQ(handle->latencyFrames(), 640u);
    // The argument has to match the latency the handle reports: 640 passes and 641 fails. Other
    // tests pass -1, which a ready handle accepts without any such match.
    EXPECT_EQ(handle->renderState(640), kRenderOk);
    EXPECT_EQ(handle->renderState(641), kRenderFailed);
}

// With no initial values there are no batches, but the closing Info is still sent, since the
// handle learns the worker's abilities from it.
TEST(IsolatedControl, PrepareWithoutInitialValuesVerifiesOnce)
{
    ScriptedWorkerEnd end;
    // Set before prepare, whose Info request fetches this text. The latency checked below, 448, is
    // three quanta of 64 frames less than the 640 of the test above.
    end.info = "{\"activeStateSnapshot\":true,\"macInteractiveTransport\":true}";
    auto handle = prepared(end);
    ASSERT_TRUE(handle);
    EXPECT_EQ(end.commands(), (std::vector<Command>{Command::Open, Command::Resume, Command::Info}));
    EXPECT_TRUE(handle->supportsActiveStateSnapshot());
    EXPECT_EQ(handle->latencyFrames(), 448u); // the worker's audio thread won real-time scheduling
}

// The check is static and needs no worker. Rows come in pairs around a limit: 15 and 16, 512 and
// 513 for the quantum, 49 and 50, 60000 and 60001 for the time-out. The class id ending in g still
// has its full length, so it passes the general check and gets the text for a bad identifier.
TEST(IsolatedControl, PrepareOptionsAreCheckedInOrder)
{
    // Already set, and declared ahead of the table because the last row stores its address in the
    // options.
    std::atomic<bool> cancelled{true};
    struct Row {
        char const *name;
        std::function<void(PrepareOptions &)> change;
        char const *problem; // empty: accepted
    } const rows[] = {
        {"quantum 15", [](PrepareOptions &o) { o.quantumFrames = 15; }, "插件隔离准备选项无效，已拒绝启动"},
        {"quantum 513", [](PrepareOptions &o) { o.quantumFrames = 513; }, "插件隔离准备选项无效，已拒绝启动"},
        {"quantum 16", [](PrepareOptions &o) { o.quantumFrames = 16; }, ""},
        {"quantum 512", [](PrepareOptions &o) { o.quantumFrames = 512; }, ""},
        {"time-out 49", [](PrepareOptions &o) { o.timeoutMs = 49; }, "插件隔离准备选项无效，已拒绝启动"},
        {"time-out 60001", [](PrepareOptions &o) { o.timeoutMs = 60001; }, "插件隔离准备选项无效，已拒绝启动"},
        {"time-out 50", [](PrepareOptions &o) { o.timeoutMs = 50; }, ""},
        {"time-out 60000", [](PrepareOptions &o) { o.timeoutMs = 60000; }, ""},
        {"state 50266113 bytes", [](PrepareOptions &o) { o.state.assign(50266113, 'x'); },
            "插件隔离准备选项无效，已拒绝启动"},
        {"state 50266112 bytes", [](PrepareOptions &o) { o.state.assign(50266112, 'x'); }, ""},
        {"block 0", [](PrepareOptions &o) { o.maxBlockFrames = 0; }, "插件隔离准备选项无效，已拒绝启动"},
        {"rate 96001", [](PrepareOptions &o) { o.sampleRate = 96001; }, "插件隔离准备选项无效，已拒绝启动"},
        {"module with a zero byte", [](PrepareOptions &o) { o.modulePath.push_back('\0'); },
            "插件隔离准备选项无效，已拒绝启动"},
        {"class id of 31", [](PrepareOptions &o) { o.classId.pop_back(); }, "插件隔离准备选项无效，已拒绝启动"},
        {"class id with g", [](PrepareOptions &o) { o.classId.back() = 'g'; }, "VST3 稳定类型标识无效，已拒绝启动"},
        {"16384 values", [](PrepareOptions &o) { o.initialValues.assign(16384, {1, 0.5}); }, ""},
        {"16385 values", [](PrepareOptions &o) { o.initialValues.assign(16385, {1, 0.5}); },
            "插件初始参数数量超限，已拒绝启动"},
        {"value 1.0", [](PrepareOptions &o) { o.initialValues = {{1, 1.0}}; }, ""},
        {"value 1.0000001", [](PrepareOptions &o) { o.initialValues = {{1, 1.0000001}}; },
            "插件初始参数值无效，已拒绝启动"},
        {"value NaN", [](PrepareOptions &o) { o.initialValues = {{1, std::nan("")}}; }, "插件初始参数值无效，已拒绝启动"},
        {"cancelled", [&](PrepareOptions &o) { o.cancelFlag = &cancelled; }, "插件准备已取消"},
    };
    for (Row const &row : rows) {
        // Fresh valid options for each row, so the one change is the only possible cause of the
        // problem text.
        PrepareOptions options = scriptedOptions();
        row.change(options);
        EXPECT_EQ(WorkerPlugin::optionProblem(options), row.problem) << row.name;
    }
}

TEST(IsolatedControl, OpenPayloadQuotesTheModuleAndInsertsTheState)
{
    PrepareOptions options = scriptedOptions();
    options.modulePath = "/a \"b\"\\c\n.vst3";
    EXPECT_EQ(WorkerPlugin::openPayload(options),
        "{\"module\":\"/a \\\"b\\\"\\\\c\\u000a.vst3\",\"classId\":\"0123456789ABCDEF0123456789abcdef\","
        "\"sampleRate\":48000,\"quantum\":64,\"sidechain\":false,\"state\":null}");
    // The state is inserted as it stands, not as a quoted string, so it has to be JSON itself;
    // without one the field is null. The last brace in the text searched for below closes the
    // payload, not the state.
    options.state = "{\"k\":[1,2]}";
    options.sidechain = true;
    std::string const payload = WorkerPlugin::openPayload(options);
    EXPECT_NE(payload.find("\"sidechain\":true,\"state\":{\"k\":[1,2]}}"), std::string::npos) << payload;
}

// The error of a failed prepare carries diagnostics after the time-out text: the process id is 0
// because no process was started, and stateBytes=7 is the length of {"s":1}.
TEST(IsolatedControl, AWorkerThatNeverAnswersOpenFailsThePrepareAfterTheTimeOut)
{
    ScriptedWorkerEnd end;
    end.script([](LoggedRequest const &) { return ScriptedAnswer{false}; });
    PrepareOptions options = scriptedOptions(200);
    options.state = "{\"s\":1}";
    std::string error;
    EXPECT_FALSE(prepared(end, options, error));
    EXPECT_EQ(error, "插件控制操作超时，请检查插件后重新加载 [workerPid=0, exitCode=259, stateBytes=7]");
}

// One field of an otherwise good reply is spoiled per row. Status 2 is refused because a reply may
// only say 0 for success or 1 for failure, and the last row announces 41943040 bytes of payload.
TEST(IsolatedControl, ReplyHeadersAreCheckedBeforeTheirPayload)
{
    struct Row {
        char const *name;
        std::function<void(protocol::FrameHeader &)> mangle;
    } const rows[] = {
        {"sequence", [](protocol::FrameHeader &h) { h.sequence += 1; }},
        {"magic", [](protocol::FrameHeader &h) { h.magic ^= 1; }},
        {"version", [](protocol::FrameHeader &h) { h.version = 3; }},
        {"reserved", [](protocol::FrameHeader &h) { h.reserved = 1; }},
        {"status 2", [](protocol::FrameHeader &h) { h.command = 2; }},
        {"above the command's cap", [](protocol::FrameHeader &h) { h.length = 40u << 20; }},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedWorkerEnd end;
        // The long time-out makes the check below meaningful: a reader that waited for the
        // announced payload would take about 60 seconds, well over the 30 allowed.
        auto handle = prepared(end, 60000);
        ASSERT_TRUE(handle);
        ScriptedAnswer answer;
        answer.mangle = row.mangle;
        answerOnce(end, Command::Parameter, answer);
        std::string error;
        auto const started = std::chrono::steady_clock::now();
        EXPECT_FALSE(handle->parameter(7, 0.25, 0, error));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)); // no payload awaited
        EXPECT_EQ(error, "插件控制协议无效，请使用配套的 Engine 和 Worker");
        EXPECT_EQ(handle->status(), PluginStatus::ProtocolError);
        EXPECT_EQ(handle->snapshot().faultStatus, PluginStatus::ProtocolError);
        EXPECT_EQ(handle->renderState(-1), kRenderFailed);
        EXPECT_FALSE(handle->dryFallbackAllowed());
        // The spoiled answer is spent and the end would reply properly again, so this refusal
        // comes from the handle: a protocol error is final, and its text differs from that of the
        // first failure.
        std::string reply;
        EXPECT_FALSE(handle->metadataJson(reply, error, false));
        EXPECT_EQ(error, "插件隔离状态需要重新加载插件");
    }
}

// Status 1 is a well-formed reply, so its payload becomes the error text and the exchange stays in
// step. The second call gets the normal answer because the scripted one is used up.
TEST(IsolatedControl, AFailureReplyLeavesTheInstanceUsable)
{
    ScriptedWorkerEnd end;
    auto handle = prepared(end);
    ASSERT_TRUE(handle);
    answerOnce(end, Command::Info, ScriptedAnswer{true, 1, "插件拒绝了"});
    std::string reply, error;
    EXPECT_FALSE(handle->metadataJson(reply, error, false));
    EXPECT_EQ(error, "插件拒绝了");
    EXPECT_TRUE(handle->metadataJson(reply, error, false)) << error;
    EXPECT_EQ(reply, end.info);
    EXPECT_EQ(handle->status(), PluginStatus::Ready);
}

// Both kinds of time-out end the control connection but differ in what happens to the audio. A
// soft one only marks control as unavailable; a hard one changes the status, asks the worker for a
// hold through the shared block and makes rendering report held.
TEST(IsolatedControl, ATimeOutBreaksTheControlAndWithoutSoftTimeOutHoldsTheAudio)
{
    for (bool soft : {true, false}) {
        SCOPED_TRACE(soft ? "soft" : "hard");
        ScriptedWorkerEnd end;
        auto handle = prepared(end, 300);
        ASSERT_TRUE(handle);
        answerOnce(end, Command::Info, ScriptedAnswer{false});
        std::string reply, error;
        EXPECT_FALSE(handle->metadataJson(reply, error, soft));
        EXPECT_EQ(error, "插件控制操作超时，请检查插件后重新加载");
        if (soft) {
            EXPECT_FALSE(handle->controlAvailable());
            EXPECT_EQ(handle->status(), PluginStatus::Ready);
            EXPECT_EQ(handle->renderState(-1), kRenderOk); // healthy audio carries on
        } else {
            EXPECT_TRUE(handle->controlAvailable());
            EXPECT_EQ(handle->status(), PluginStatus::ControlUnresponsive);
            EXPECT_EQ(handle->renderState(-1), kRenderHeld);
            EXPECT_EQ(end.block().holdRequest.load(), 1u);
            EXPECT_FALSE(handle->dryFallbackAllowed());
            // After a hard time-out dry fallback is off until the failure is contained by this
            // call. Containing it records no fault, so faultStatus remains Ready.
            handle->containControlFailure(); // the contained failure keeps its dry stand-in
            EXPECT_TRUE(handle->dryFallbackAllowed());
            EXPECT_EQ(handle->snapshot().faultStatus, PluginStatus::Ready);
        }
        // Counted after the unanswered Info, which is in the log too. The parameter call must
        // leave the count alone, which shows that a broken connection is refused before anything
        // is written.
        std::size_t const sent = end.log().size();
        EXPECT_FALSE(handle->parameter(7, 0.5, 0, error));
        EXPECT_EQ(error, "插件控制连接超时或已断开，请重新加载插件");
        EXPECT_EQ(end.log().size(), sent);
    }
}

// reconfigure() returns with the stream paused and keeps its claim on the control word, so the
// caller can rebuild its graph before calling resume(). Until then other operations are turned
// away, and a resume() with no reconfigure before it is an error.
TEST(IsolatedControl, ReconfigureLeavesThePauseClaimedUntilResume)
{
    ScriptedWorkerEnd end;
    auto handle = prepared(end);
    ASSERT_TRUE(handle);
    std::string error, state;
    EXPECT_FALSE(handle->resume(error));
    EXPECT_EQ(error, "恢复音频图前必须完成明确的暂停与重新配置");

    ASSERT_TRUE(handle->reconfigure(error)) << error;
    EXPECT_EQ(handle->status(), PluginStatus::Paused);
    EXPECT_EQ(handle->renderState(-1), kRenderHeld);
    std::size_t const sent = end.log().size();
    // Refused locally: the log does not grow and the stream stays Paused, so the attempt cannot
    // disturb the pending resume.
    EXPECT_FALSE(handle->saveState(state, error)); // the word is claimed by the reconfigure
    EXPECT_EQ(error, "请等待当前插件控制操作完成，或重新加载插件");
    EXPECT_EQ(end.log().size(), sent);
    EXPECT_EQ(handle->status(), PluginStatus::Paused);

    // Each restart of the stream raises the generation by one. resume() accounts for the first
    // step, and saveState() for the second, as it restarts the stream as well.
    std::uint64_t const generation = handle->streamGeneration();
    ASSERT_TRUE(handle->resume(error)) << error;
    EXPECT_EQ(handle->status(), PluginStatus::Ready);
    EXPECT_EQ(handle->streamGeneration(), generation + 1);
    ASSERT_TRUE(handle->saveState(state, error)) << error;
    EXPECT_EQ(state, "{\"scripted\":true}");
    EXPECT_EQ(handle->streamGeneration(), generation + 2);
}

// Valid values run from 0 to 1 and offsets from 0 to 63, the last frame of a 64-frame quantum. NaN
// compares false with everything, so the range test must be written to accept what lies inside,
// not to reject what lies outside. -1e-310 is a tiny negative that narrowing to float would turn
// into zero.
TEST(IsolatedControl, ParameterValuesOutsideZeroToOneAreRefusedWithoutContactingTheWorker)
{
    ScriptedWorkerEnd end;
    auto handle = prepared(end);
    ASSERT_TRUE(handle);
    struct Row {
        double value;
        std::int32_t offset;
        bool sent;
    } const rows[] = {
        {-0.0, 0, true},
        {1.0, 63, true},
        {-1e-310, 0, false},
        {1.0000001, 0, false},
        {std::numeric_limits<double>::quiet_NaN(), 0, false},
        {0.5, 64, false},
        {0.5, -1, false},
    };
    for (Row const &row : rows) {
        // Taken anew for each row, because all rows share one handle and the log keeps growing:
        // one more frame for an accepted value, none for a refused one.
        std::size_t const before = end.log().size();
        std::string error;
        EXPECT_EQ(handle->parameter(3, row.value, row.offset, error), row.sent) << row.value << ' ' << row.offset;
        EXPECT_EQ(end.log().size(), before + (row.sent ? 1 : 0));
        if (!row.sent) {
            EXPECT_EQ(error, "插件归一化参数值或处理块内偏移无效，未应用更改");
        } else {
            // Compared as bytes because == treats -0.0 and 0.0 as equal.
            EXPECT_EQ(std::memcmp(end.log().back().payload.data() + 8, &row.value, 8), 0); // -0.0 keeps its sign
        }
    }
}

// A snapshot whose applied number lags behind the requested one, 2 against 3, is merely out of
// date: it is refused without a fault. A reply with a header but no state is malformed and is
// recorded as a protocol error.
TEST(IsolatedControl, ActiveStateSnapshotsAreCheckedAgainstTheBlock)
{
    auto reply = [](std::uint64_t request, std::uint64_t applied, std::size_t json) {
        // The leading 5 matches the parameter revision the test puts into the block, and the
        // closing 9 comes back as returnedRevision. The last argument cuts the JSON text: 7 keeps
        // all of {"a":1}, 0 leaves the header alone.
        protocol::ActiveStateHeader header{5, request, applied, 0, 0, 9};
        std::string payload(reinterpret_cast<char const *>(&header), sizeof header);
        payload.append(std::string("{\"a\":1}").substr(0, json));
        return payload;
    };
    struct Row {
        char const *name;
        std::string payload;
        bool ok;
        char const *error;
        PluginStatus fault;
    } const rows[] = {
        {"current", reply(3, 3, 7), true, "", PluginStatus::Ready},
        {"stale", reply(3, 2, 7), false, "插件持续处理状态快照已过期，未应用该状态", PluginStatus::Ready},
        {"header only", reply(3, 3, 0), false, "插件持续处理状态快照帧无效，已拒绝恢复", PluginStatus::ProtocolError},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedWorkerEnd end;
        end.info = "{\"activeStateSnapshot\":true}";
        auto handle = prepared(end);
        ASSERT_TRUE(handle);
        // Stored before the request, since the snapshot is checked against the block and the reply
        // carries revision 5.
        end.block().parameterRevision.store(5);
        answerOnce(end, Command::SnapshotActiveState, ScriptedAnswer{true, 0, row.payload});
        ActivePluginState state;
        std::string error;
        EXPECT_EQ(handle->snapshotActiveState(state, error), row.ok);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(handle->snapshot().faultStatus, row.fault);
        if (row.ok) {
            EXPECT_EQ(state.state, "{\"a\":1}");
            EXPECT_EQ(state.parameterRevision, 5u);
            EXPECT_EQ(state.returnedRevision, 9u);
            EXPECT_EQ(state.streamGeneration, handle->streamGeneration());
        }
    }

    // This end keeps its default info, which does not announce active snapshots, so the handle
    // refuses the operation by itself.
    ScriptedWorkerEnd end;
    auto handle = prepared(end);
    ASSERT_TRUE(handle);
    ActivePluginState state;
    std::string error;
    EXPECT_FALSE(handle->snapshotActiveState(state, error));
    EXPECT_EQ(error, "插件 Worker 不支持持续处理期间的状态快照");
}

// Saving a retiring state is one-way: the state is returned, but the audio history is then
// invalid, rendering fails and no dry fallback is offered. Closing the editor and reading the
// metadata still work, as they are needed on the way out.
TEST(IsolatedControl, ARetiringStateLeavesOnlyTheExitCommands)
{
    ScriptedWorkerEnd end;
    auto handle = prepared(end);
    ASSERT_TRUE(handle);
    end.block().parameterRevision.store(4);
    std::string state, info, error;
    ASSERT_TRUE(handle->saveRetiringState(state, info, error)) << error;
    EXPECT_EQ(state, "{\"scripted\":true}");
    EXPECT_EQ(handle->status(), PluginStatus::HistoryInvalidated);
    EXPECT_EQ(handle->renderState(-1), kRenderFailed);
    EXPECT_FALSE(handle->dryFallbackAllowed());
    // Value and offset are both valid, so only the invalidated history can be the reason for the
    // refusal.
    EXPECT_FALSE(handle->parameter(1, 0.5, 0, error));
    EXPECT_EQ(error, "插件音频历史已失效，请重新加载插件");
    EXPECT_TRUE(handle->closeEditor(error)) << error;
    EXPECT_TRUE(handle->metadataJson(info, error, false)) << error;
    // This refusal names the missing worker-owned window, not the lost history, so the two cases
    // can be told apart by their text.
    EXPECT_FALSE(handle->openEditor(1, error));
    EXPECT_EQ(error, "native macOS editor requires a worker-owned window");
}
