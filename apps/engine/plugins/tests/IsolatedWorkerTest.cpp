// Worker-backed plug-in handles with the real ParvPluginWorker: ZamCompX2 in a session graph against its
// LV2 build served in process, state carried into a second handle, a latency restart, and the containment
// of crashes, hangs, bad output and failed starts with the in-tree test module, and the crossfades around a
// stopped worker's late answers. Blocks are rendered at real-time pace and, where output is compared, only
// once the worker has answered every submitted packet.

#include "audio/tests/StepDetector.h"
#include "graph/SessionGraph.h"
#include "plugins/isolated/ProcessTermination.h"
#include "plugins/isolated/WorkerPlugin.h"
#include "session/SessionConfig.h"

#include <parv/testing/Lv2TwinPlugin.h>
#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cmath>
#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <vector>

using namespace parv::plugins;
using parv::session::Config;
using parv::session::SessionGraph;

namespace {

// Starts worker processes through IsolatedPlugin::prepare and judges what their handles render,
// report and leave behind. workerOptions and sendGraph build the common setup: one source feeds a
// wet send, where the plug-in sits, and a dry send, and a second graph without the plug-in can
// serve as reference. Where the plug-in's own samples are compared with expected ones, caughtUp
// runs before each render, because an answer that comes too late would change the output. The
// fault tests instead break the worker by a parameter or a signal and follow it until its process
// is gone.
constexpr std::uint32_t kBlock = 256;
// sendGraph gives its nodes these ids and the checks read the mixes back by them. kDryMix is fed
// by a send without effects in every graph, so it must come out the same whatever the plug-in
// does.
constexpr std::uint64_t kPluginSend = 201;
constexpr std::uint64_t kWetMix = 301;
constexpr std::uint64_t kDryMix = 302;

std::string workerPath()
{
    return (QFileInfo(QStringLiteral(PARV_ENGINE_EXE)).absolutePath() + "/ParvPluginWorker").toStdString();
}

std::string zamModule()
{
    return "/usr/lib/vst3/ZamCompX2.vst3";
}

// The class id the worker's own scan reports for the module's one class.
std::string scannedClassId(std::string const &module)
{
    QTemporaryDir dir;
    QString const result = dir.filePath("scan.json");
    // Blocks until the scan process ends. Its exit code is not looked at: a scan that leaves no
    // result file gives an empty id below.
    QProcess::execute(QString::fromStdString(workerPath()),
        {"--scan", QString::fromStdString(module), "--result", result});
    QFile file(result);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonArray const classes = QJsonDocument::fromJson(file.readAll()).object().value("classes").toArray();
    // Qt's JSON accessors return undefined or empty values for a missing entry, so an empty class
    // list also ends in an empty id instead of a crash.
    return classes.at(0).toObject().value("id").toString().toStdString();
}

// Class 0 of the in-tree test module: a stereo gain (1.0 by default) that plays its 32 frames of latency, whose
// parameter 1 (steps of 1/7) switches on a misbehaviour.
std::string testModule()
{
    return PARV_TEST_VST3_DIR "/ParvTestPlugin.vst3";
}

std::string testClass()
{
    // The explicit length keeps the two trailing NULs, which a plain C string would lose: 14
    // letters and 2 zeros make 16 bytes, hence 32 hex digits.
    return QByteArray("ParvTestClassA\0\0", 16).toHex().toUpper().toStdString();
}

// The baseline that tests adjust before prepare. A block of 256 frames holds four quanta of 64,
// which matters wherever packets are counted against rendered blocks.
PrepareOptions workerOptions(std::string module, std::string classId)
{
    PrepareOptions o;
    o.workerPath = workerPath();
    o.modulePath = std::move(module);
    o.classId = std::move(classId);
    o.sampleRate = 48000;
    o.maxBlockFrames = kBlock;
    o.quantumFrames = 64;
    o.timeoutMs = 15000;
    return o;
}

// A microphone channel sent to two mixes; the send into kWetMix carries `plugin` when there is one.
std::unique_ptr<SessionGraph> sendGraph(std::shared_ptr<IsolatedPlugin> plugin)
{
    Config c;
    c.meterLoudness = false;
    c.sources.push_back({1, true});
    c.channels.emplace_back();
    c.channels.back().nodeId = 101;
    c.channels.back().sourceIds = {1};
    // Protection, true peak and source dynamics are off in both mixes, so they cannot alter the
    // samples that the tests compare bit for bit or expect to be zero.
    for (std::uint64_t id : {kWetMix, kDryMix}) {
        c.mixes.emplace_back();
        c.mixes.back().nodeId = id;
        c.mixes.back().protectionEnabled = false;
        c.mixes.back().truePeak = false;
        c.mixes.back().openSourceDynamics = false;
    }
    for (auto [send, mix] : {std::pair{kPluginSend, kWetMix}, std::pair{std::uint64_t(202), kDryMix}}) {
        c.sends.emplace_back();
        c.sends.back().nodeId = send;
        c.sends.back().channelId = 101;
        c.sends.back().mixId = mix;
    }
    if (plugin) {
        parv::session::Effect effect;
        effect.id = 501;
        effect.type = parv::session::EffectType::Vst3;
        // Must be read before the next line moves the pointer out of plugin.
        effect.latencyFrames = std::int32_t(plugin->latencyFrames());
        effect.plugin = std::move(plugin);
        // front() is the send with id kPluginSend, the first one added above; changing the order
        // of the sends would put the plug-in into the other mix.
        c.sends.front().effects.push_back(effect);
    }
    parv::session::Error error = parv::session::Error::Ok;
    auto graph = SessionGraph::prepare(c, 48000, kBlock, &error);
    // A fatal assertion cannot be used in a function that returns a value, so a failed prepare
    // returns null and the callers assert on the graph.
    EXPECT_TRUE(graph) << int(error);
    return graph;
}

// Speech-like bursts: quiet and loud stretches of two tones, loud enough to drive a -40 dB threshold.
void fillSignal(std::uint64_t first, std::vector<float> &x)
{
    // first is the absolute frame number, so consecutive blocks join without a phase jump. The
    // level changes every 4800 frames, 0.1 s at 48 kHz: frames 0 to 4799 peak at 0.02 (about -34
    // dB), 4800 to 9599 at 0.5 (about -6 dB). Since 4800 is not a multiple of 256, the changes
    // fall inside blocks, the first one 192 frames into block 18.
    for (std::size_t i = 0; i < x.size() / 2; ++i) {
        std::uint64_t const n = first + i;
        float const level = (n / 4800) % 2 ? 0.5f : 0.02f;
        x[2 * i] = level * float(std::sin(2.0 * M_PI * 440.0 * double(n) / 48000.0));
        x[2 * i + 1] = level * float(std::sin(2.0 * M_PI * 660.0 * double(n) / 48000.0));
    }
}

// The faults after which waiting for answers is pointless. Held, restart and cancelled states are
// not among them, so a caller that may meet those has to check for them itself.
bool isHard(PluginStatus s)
{
    return s == PluginStatus::Crashed || s == PluginStatus::ProtocolError || s == PluginStatus::ProcessingError
        || s == PluginStatus::DeadlineOverload;
}

// Until the worker answered every packet sent so far.
bool caughtUp(IsolatedPlugin const &plugin)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        PluginSnapshot const s = plugin.snapshot();
        // A failed worker may never answer its last packets, so a hard status ends the wait as
        // well. True therefore means that waiting longer brings nothing, not that the plug-in is
        // healthy; callers learn that from the render result or the status.
        if (s.processedBlocks >= s.submittedBlocks || isHard(s.status))
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

bool equalOutputs(SessionGraph const &a, SessionGraph const &b, std::uint64_t mix)
{
    // Exact float equality, without tolerance. A NaN on either side counts as a difference, since
    // NaN compares unequal even to itself.
    return std::equal(a.mixOutput(mix), a.mixOutput(mix) + 2 * kBlock, b.mixOutput(mix));
}

bool silentOutput(SessionGraph const &a, std::uint64_t mix)
{
    return std::all_of(a.mixOutput(mix), a.mixOutput(mix) + 2 * kBlock, [](float v) { return v == 0.0f; });
}

bool processBlock(SessionGraph &graph, float const *samples)
{
    // The 1 is the source id that sendGraph registers and routes into the channel.
    parv::session::SourceBlock block{1, samples, false};
    return graph.process(&block, 1, kBlock, {}, nullptr);
}

bool zombie(pid_t pid)
{
    // WNOWAIT leaves an exited child in place, so asking does not reap it. With WNOHANG a child
    // still running also returns 0 but leaves si_pid at zero, and one already reaped gives an
    // error. Only an exited, unreaped child yields true.
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Until the process has stopped on a signal (its state letter in /proc/<pid>/stat is "T").
bool stoppedProcess(pid_t pid)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        QByteArray const line = stat.readAll();
        // The command name in parentheses may itself hold spaces and brackets, so the state letter
        // is found from the last closing bracket rather than by counting fields.
        qsizetype const end = line.lastIndexOf(") ");
        if (end >= 0 && line.size() > end + 2 && line.at(end + 2) == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

} // namespace

TEST(IsolatedWorker, ZamCompX2SoundsExactlyAsItsLv2BuildOnOneSendAndLeavesTheOtherUntouched)
{
    if (!QFile::exists(QString::fromStdString(zamModule())))
        GTEST_SKIP() << "ZamCompX2's VST3 build is not installed";
    PrepareOptions options = workerOptions(zamModule(), scannedClassId(zamModule()));
    options.initialValues = {{7, 0.5}}; // threshold -40 dB
    std::string error;
    std::shared_ptr<IsolatedPlugin> handle = IsolatedPlugin::prepare(options, error);
    ASSERT_TRUE(handle) << error;
    ASSERT_TRUE(handle->latencyFrames() == 640 || handle->latencyFrames() == 448) << handle->latencyFrames();

    parv::testing::Lv2TwinPlugin::Options twinOptions;
    twinOptions.uri = "urn:zamaudio:ZamCompX2";
    // The handle's latency tells which of the two transport settings it runs with. The twin has to
    // use the same one, or its output would be shifted by 640 - 448 = 192 frames and no block
    // would match.
    twinOptions.interactive = handle->latencyFrames() == 448;
    twinOptions.controls = {{"thr", -40.0f}};
    auto twin = std::make_shared<parv::testing::Lv2TwinPlugin>(twinOptions);
    if (!twin->valid())
        GTEST_SKIP() << "ZamCompX2's LV2 build is not installed";
    ASSERT_EQ(twin->latencyFrames(), handle->latencyFrames());

    auto worker = sendGraph(handle), reference = sendGraph(twin), dry = sendGraph(nullptr);
    ASSERT_TRUE(worker && reference && dry);
    std::vector<float> x(2 * kBlock);
    double wetEnergy = 0, dryEnergy = 0;
    // The initial value is in effect from the first block.
    for (std::uint64_t b = 0; b < 300; ++b) {
        fillSignal(b * kBlock, x);
        // This loop is not paced, so without the wait it would outrun the worker. Late answers
        // would then break the sample comparison and the lateBlocks check at the end.
        ASSERT_TRUE(caughtUp(*handle)) << b;
        ASSERT_TRUE(processBlock(*worker, x.data()));
        ASSERT_TRUE(processBlock(*reference, x.data()));
        ASSERT_TRUE(processBlock(*dry, x.data()));
        ASSERT_TRUE(equalOutputs(*worker, *reference, kWetMix)) << "block " << b;
        ASSERT_TRUE(equalOutputs(*worker, *dry, kDryMix)) << "block " << b;
        for (std::uint32_t i = 0; i < 2 * kBlock; ++i) {
            wetEnergy += double(worker->mixOutput(kWetMix)[i]) * worker->mixOutput(kWetMix)[i];
            dryEnergy += double(dry->mixOutput(kWetMix)[i]) * dry->mixOutput(kWetMix)[i];
        }
    }
    // Two bypassed plug-ins would also sound alike, so the wet mix must carry less than half the
    // energy that the plain graph puts into the same mix.
    EXPECT_LT(wetEnergy, 0.5 * dryEnergy); // the comparison ran with the compressor at work
    PluginSnapshot const s = handle->snapshot();
    EXPECT_EQ(s.status, PluginStatus::Ready);
    EXPECT_EQ(s.lateBlocks, 0u);
    EXPECT_EQ(s.streamGeneration, 2u); // the first resume and the one after the initial values

    // Prepared again as a commit does, from a saved state that holds another threshold and the document's
    // values: the values are heard from the first block in a second handle; its renders stay real-time clean.
    ASSERT_TRUE(handle->parameter(7, 0.9, 0, error)) << error;
    // x still holds the last block of the first part; its content is not judged here. The blocks
    // only give the worker packets to process after the change, before the state is saved.
    for (std::uint64_t b = 0; b < 4; ++b) {
        ASSERT_TRUE(caughtUp(*handle)) << b;
        ASSERT_TRUE(processBlock(*worker, x.data()));
    }
    std::string state;
    ASSERT_TRUE(handle->saveState(state, error)) << error;
    PrepareOptions restored = workerOptions(zamModule(), options.classId);
    restored.state = state;
    restored.initialValues = options.initialValues;
    std::unique_ptr<IsolatedPlugin> second = IsolatedPlugin::prepare(restored, error);
    ASSERT_TRUE(second) << error;
    // The first twin has 300 blocks of compressor history behind it. The second handle starts
    // fresh, so its reference has to start fresh too.
    parv::testing::Lv2TwinPlugin freshTwin(twinOptions);
    std::vector<float> a(2 * kBlock), r(2 * kBlock);
    for (std::uint64_t b = 0; b < 120; ++b) {
        fillSignal(b * kBlock, x);
        ASSERT_TRUE(caughtUp(*second));
        RenderResult result, stateNow;
        bool dryAllowed;
        {
            // The guard's scope holds only the handle's calls. Results go into locals and are
            // asserted after it closes, so neither the assertions nor the twin's render run under
            // the guard.
            parv::testing::RealtimeGuard guard;
            stateNow = second->renderState(std::int64_t(second->latencyFrames()));
            result = second->render(x.data(), nullptr, a.data(), kBlock, second->streamGeneration());
            dryAllowed = second->dryFallbackAllowed();
            (void)second->snapshot();
            ASSERT_TRUE(guard.clean()) << "block " << b;
        }
        ASSERT_EQ(stateNow, kRenderOk);
        ASSERT_EQ(result, kRenderOk);
        ASSERT_TRUE(dryAllowed);
        ASSERT_EQ(freshTwin.render(x.data(), nullptr, r.data(), kBlock, 0), kRenderOk);
        ASSERT_EQ(a, r) << "block " << b;
    }
}

TEST(IsolatedWorker, ALatencyRestartIsReconfiguredAndResumedIntoANewStream)
{
    PrepareOptions options = workerOptions(testModule(), testClass());
    std::string error;
    std::unique_ptr<IsolatedPlugin> handle = IsolatedPlugin::prepare(options, error);
    ASSERT_TRUE(handle) << error;
    EXPECT_EQ(handle->snapshot().pluginLatencyFrames, 32u);
    std::uint64_t const generation = handle->streamGeneration();
    ASSERT_TRUE(handle->parameter(1, 6.0 / 7.0, 0, error)) << error; // latency restart
    std::vector<float> x(2 * kBlock, 0.1f), y(2 * kBlock);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The restart is reported by the worker some time after the parameter call, so blocks are fed
    // until the state is no longer Ok. If the deadline passes first, the expectations below fail.
    while (handle->renderState(-1) == kRenderOk && std::chrono::steady_clock::now() < deadline) {
        handle->render(x.data(), nullptr, y.data(), kBlock, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(handle->renderState(-1), kRenderHeld);
    EXPECT_EQ(handle->status(), PluginStatus::RestartRequired);
    // The order matters: reconfigure deals with the restart while the path is held, and resume
    // opens it again. Both together must advance the stream by one generation only.
    ASSERT_TRUE(handle->reconfigure(error)) << error;
    ASSERT_TRUE(handle->resume(error)) << error;
    PluginSnapshot const s = handle->snapshot();
    EXPECT_EQ(s.streamGeneration, generation + 1);
    EXPECT_EQ(s.pluginLatencyFrames, 64u);
    // The module's part grows from 32 to 64 frames, and the handle reports it on top of the
    // transport's. Anything aligned to the latency from before the restart would be off by the
    // difference.
    EXPECT_EQ(handle->latencyFrames(), s.transportLatencyFrames + 64);
}

TEST(IsolatedWorker, InitialValuesReachThePlugInBeforeItsFirstPacket)
{
    PrepareOptions options = workerOptions(testModule(), testClass());
    // A value of 0.25 gives a gain of 0.5, so the constant input of 0.4 must come out as 0.2.
    options.initialValues = {{0, 0.25}}; // the test module's gain: twice the value
    std::string error;
    std::unique_ptr<IsolatedPlugin> handle = IsolatedPlugin::prepare(options, error);
    ASSERT_TRUE(handle) << error;
    std::vector<float> x(2 * kBlock, 0.4f), y(2 * kBlock);
    std::uint64_t const latency = handle->latencyFrames(); // the transport's and the module's, which it plays
    // Runs until at least two blocks' worth of frames past the latency have been seen. With a
    // latency of 672, for example, b goes from 0 to 4, and frame 672, the one at index 160 of
    // block 2, is the first expected at 0.2. No ramp from the default gain is tolerated.
    for (std::uint64_t b = 0; b * kBlock < latency + 2 * kBlock; ++b) {
        ASSERT_TRUE(caughtUp(*handle));
        ASSERT_EQ(handle->render(x.data(), nullptr, y.data(), kBlock, 0), kRenderOk);
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            std::uint64_t const n = b * kBlock + i;
            float const expected = n < latency ? 0.0f : 0.2f;
            ASSERT_FLOAT_EQ(y[2 * i], expected) << n;
        }
    }
}

namespace {

// The Mode entries are switched on inside the module through its parameter 1, in steps of 1/7; the
// FromOutside entries are signals the test sends to the worker process.
enum class Breakage { CrashMode, KillFromOutside, HangMode, StopFromOutside, NanMode };

struct ContainmentRow {
    char const *name;
    Breakage breakage;
    PluginStatus fault;
    // Follows the shell's convention of 128 plus the signal number: 139 is 128 + 11 and 137 is 128
    // + 9. Hung and stopped workers show 9 because it takes a kill to end them.
    std::uint32_t exitCode; // 0: not checked
    std::uint32_t exitSignal;
    // A machine that holds the monitor back past its 30 ms can let the input queue fill first: the hold
    // then fails the worker when it is not acknowledged.
    PluginStatus alternative = PluginStatus::Ready;
};

} // namespace

TEST(IsolatedWorker, AFaultSilencesOnlyThePlugInsPathAndEndsItsWorkerOnce)
{
    ContainmentRow const rows[] = {
        {"crash in process", Breakage::CrashMode, PluginStatus::Crashed, 139, 11},
        {"killed from outside", Breakage::KillFromOutside, PluginStatus::Crashed, 137, 9},
        {"hang in process", Breakage::HangMode, PluginStatus::DeadlineOverload, 137, 9, PluginStatus::ProcessingError},
        {"stopped from outside", Breakage::StopFromOutside, PluginStatus::DeadlineOverload, 137, 9,
            PluginStatus::ProcessingError},
        {"NaN output", Breakage::NanMode, PluginStatus::ProcessingError, 0, 0},
    };
    for (ContainmentRow const &row : rows) {
        SCOPED_TRACE(row.name);
        PrepareOptions options = workerOptions(testModule(), testClass());
        auto faultFlag = std::make_shared<std::atomic<bool>>(false);
        options.faultFlag = faultFlag;
        std::string error;
        std::shared_ptr<IsolatedPlugin> handle = IsolatedPlugin::prepare(options, error);
        ASSERT_TRUE(handle) << error;
        auto *worker = static_cast<WorkerPlugin *>(handle.get());
        // Taken while the worker runs, because the pid is needed after its end to show that
        // nothing is left under it.
        pid_t const pid = worker->workerPid();
        auto graph = sendGraph(handle), dry = sendGraph(nullptr);
        ASSERT_TRUE(graph && dry);

        std::vector<float> x(2 * kBlock);
        auto next = std::chrono::steady_clock::now();
        auto block = [&](std::uint64_t b) {
            fillSignal(b * kBlock, x);
            // Sampled before the render: silence is demanded only of blocks that start with the
            // fault already known. A fault that surfaces during a block counts from the next one
            // on.
            bool const detected = isHard(handle->status());
            EXPECT_TRUE(processBlock(*graph, x.data()));
            EXPECT_TRUE(processBlock(*dry, x.data()));
            EXPECT_TRUE(equalOutputs(*graph, *dry, kDryMix)) << "block " << b;
            if (detected) {
                EXPECT_TRUE(silentOutput(*graph, kWetMix)) << "block " << b;
            }
            // 256 frames at 48 kHz last 5.333 ms. Adding to a running due time rather than
            // sleeping a fixed span keeps the pace when a single block takes longer.
            next += std::chrono::microseconds(5333); // real-time pace
            std::this_thread::sleep_until(next);
            return detected;
        };
        std::uint64_t b = 0;
        for (; b < 40; ++b) {
            // Waiting is right only while the worker is healthy. After the breakage the blocks
            // just keep their pace, as an audio callback would, and the handle has to notice the
            // fault by itself.
            ASSERT_TRUE(caughtUp(*handle));
            block(b);
        }
        switch (row.breakage) {
        case Breakage::CrashMode:
            ASSERT_TRUE(handle->parameter(1, 1.0 / 7.0, 0, error)) << error;
            break;
        case Breakage::HangMode:
            ASSERT_TRUE(handle->parameter(1, 2.0 / 7.0, 0, error)) << error;
            break;
        case Breakage::NanMode:
            ASSERT_TRUE(handle->parameter(1, 3.0 / 7.0, 0, error)) << error;
            break;
        case Breakage::KillFromOutside:
            ::kill(pid, SIGKILL);
            break;
        case Breakage::StopFromOutside:
            ::kill(pid, SIGSTOP);
            break;
        }
        auto const broken = std::chrono::steady_clock::now();
        bool detected = false;
        // 2000 blocks are about 10.7 s at this pace. The bound turns a fault that is never
        // detected into a failed assertion instead of an endless loop.
        for (std::uint64_t end = b + 2000; b < end && !detected; ++b)
            detected = block(b);
        auto const took = std::chrono::steady_clock::now() - broken;
        ASSERT_TRUE(detected);
        std::cout << row.name << " detected after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        // Twenty more blocks after detection: the wet mix must stay silent and the dry mix
        // untouched, not just in the block that noticed the fault.
        for (std::uint64_t end = b + 20; b < end; ++b)
            block(b);

        PluginSnapshot s = handle->snapshot();
        EXPECT_TRUE(s.faultStatus == row.fault || s.faultStatus == row.alternative) << statusName(s.faultStatus);
        std::cout << row.name << ": " << statusName(s.faultStatus) << '\n';
        EXPECT_TRUE(faultFlag->load());
        EXPECT_FALSE(handle->dryFallbackAllowed());
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The status turns to a fault before the process has been ended and collected, so the exit
        // data is read only once termination reports kGone.
        while (worker->terminationState() != ProcessTermination::kGone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(worker->terminationState(), ProcessTermination::kGone);
        s = handle->snapshot();
        EXPECT_TRUE(s.workerExitObserved);
        if (row.exitCode != 0) {
            EXPECT_EQ(s.workerExitCode, row.exitCode);
            EXPECT_EQ(s.workerExitSignal, row.exitSignal);
        }
        EXPECT_FALSE(zombie(pid));
        // Signal 0 delivers nothing and only checks that the pid exists. An unreaped zombie would
        // still count as existing, so failure here also shows that the worker was collected.
        EXPECT_NE(::kill(pid, 0), 0); // reaped: the pid is gone
        graph.reset();
        handle.reset();
    }
}

// A worker stopped for eight blocks: its answers stop and come back, each time crossfaded with the dry path,
// which the stage delays by the latency the module reports. The module plays that latency, so the crossfade
// joins one tone to itself and leaves no step (a module 32 frames early turned a 997 Hz tone by 239 degrees
// there, a step of up to 1.74 / the fade length). While the worker is stopped nothing answers; before and
// after, each block is rendered once every packet sent so far is answered.
TEST(IsolatedWorker, AStoppedWorkersAnswersStopAndComeBackWithoutAStep)
{
    PrepareOptions options = workerOptions(testModule(), testClass());
    std::string error;
    std::shared_ptr<IsolatedPlugin> handle = IsolatedPlugin::prepare(options, error);
    ASSERT_TRUE(handle) << error;
    pid_t const pid = static_cast<WorkerPlugin *>(handle.get())->workerPid();
    auto graph = sendGraph(handle);
    ASSERT_TRUE(graph);
    double const w = 2.0 * M_PI * 997.0 / 48000.0;
    std::vector<float> x(2 * kBlock), heard;
    std::uint64_t b = 0;
    // b is captured by reference and lives outside, so the sine's phase runs on across the three
    // calls; a restart at zero would itself be a step. A fatal assertion in here leaves only the
    // lambda, which is why HasFatalFailure is asked after the calls.
    auto play = [&](std::uint64_t blocks, bool answered) {
        for (std::uint64_t end = b + blocks; b < end; ++b) {
            if (answered)
                ASSERT_TRUE(caughtUp(*handle)) << b;
            for (std::uint32_t i = 0; i < kBlock; ++i)
                x[2 * i] = x[2 * i + 1] = float(0.25 * std::sin(w * double(b * kBlock + i)));
            ASSERT_TRUE(processBlock(*graph, x.data())) << b;
            float const *out = graph->mixOutput(kWetMix);
            for (std::uint32_t i = 0; i < kBlock; ++i)
                heard.push_back(out[2 * i]);
        }
    };
    play(40, true);
    std::uint64_t const lateBefore = handle->snapshot().lateBlocks;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // kill returns before the stop has necessarily taken effect. Without this wait the worker
    // could still answer some of the blocks meant to go unanswered.
    ASSERT_TRUE(stoppedProcess(pid));
    play(8, false);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    play(40, true);
    if (HasFatalFailure())
        return;

    PluginSnapshot const s = handle->snapshot();
    // lateBlocks rises by more than one per rendered block: eight blocks carry 32 quanta, and more
    // than 16 of them must be late. Otherwise the crossfades may not have happened and a clean
    // tone would prove nothing.
    EXPECT_GT(s.lateBlocks, lateBefore + 16) << "the answers stopped";
    EXPECT_EQ(s.status, PluginStatus::Ready);
    // Leaves out the first 20 blocks, 5120 frames, with the silence of the latency and the tone's
    // onset, which would be judged as a step. The stop comes at block 40, so both crossfades
    // remain in the judged part.
    std::vector<float> const judged(heard.begin() + 20 * kBlock, heard.end());
    parv::testing::hostsound::SineJudgement const j = parv::testing::hostsound::judgeSine(judged, 997.0);
    EXPECT_TRUE(j.clean()) << parv::testing::hostsound::describe(j);
    std::cout << "stopped worker's crossfades: " << parv::testing::hostsound::describe(j) << '\n';
}

TEST(IsolatedWorker, FailedStartsReportTheWorkersEnd)
{
    QTemporaryDir dir;
    auto script = [&](char const *name, char const *body) {
        QString const path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("#!/bin/sh\n") + body + "\n");
        // Closing writes out what is buffered and drops the write handle; Linux refuses to execute
        // a file that is still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path.toStdString();
    };
    // The first script ends at once with a code of its own. The second never speaks the protocol,
    // so its start can end only by the timeout, cut to 300 ms; exec puts sleep in the shell's
    // place, so the pid the engine started is the sleeping process itself.
    struct Row {
        std::string worker;
        std::int32_t timeoutMs;
        std::string prefix, exitCode;
    } const rows[] = {
        {script("exit3", "exit 3"), 15000,
            "插件传输协议不匹配或启动失败：Worker 以代码 3 退出（共享头或内存映射被拒绝）；expectedProtocol=2; "
            "peerProtocol=unknown；请使用配套的 Engine 和 Worker [workerPid=",
            "exitCode=3"},
        {script("silent", "exec sleep 60"), 300, "插件控制操作超时，请检查插件后重新加载 [workerPid=", "exitCode=259"},
    };
    for (Row const &row : rows) {
        PrepareOptions options = workerOptions(testModule(), testClass());
        options.workerPath = row.worker;
        options.timeoutMs = row.timeoutMs;
        std::string error;
        EXPECT_FALSE(IsolatedPlugin::prepare(options, error));
        // rfind with position 0 matches only at the start of the text. The prefix stops just
        // before the pid, which differs on each run, so the exit code after it is looked for
        // separately.
        EXPECT_EQ(error.rfind(row.prefix, 0), 0u) << error;
        EXPECT_NE(error.find(", " + row.exitCode + ", stateBytes=0]"), std::string::npos) << error;
    }
}

TEST(IsolatedWorker, CancelRacingTheMonitorsContainmentKillsAndReapsOnce)
{
    for (int round = 0; round < 5; ++round) {
        std::string error;
        std::unique_ptr<IsolatedPlugin> handle =
            IsolatedPlugin::prepare(workerOptions(testModule(), testClass()), error);
        ASSERT_TRUE(handle) << error;
        auto *worker = static_cast<WorkerPlugin *>(handle.get());
        pid_t const pid = worker->workerPid();
        ::kill(pid, SIGKILL);
        // Delays of 0, 3, 6, 9 and 12 ms move the cancels from before to after the moment the
        // monitor may notice the death, so different rounds can meet different orders.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        std::thread other([&] { handle->cancel(); });
        // Two threads cancel at once while the monitor may be handling the same death. Termination
        // is checked without a wait afterwards, so cancel must not return before the worker has
        // been collected.
        handle->cancel();
        other.join();
        EXPECT_EQ(worker->terminationState(), ProcessTermination::kGone);
        PluginSnapshot const s = handle->snapshot();
        // The cancel decides the final status even though the worker was killed first; the exit
        // code still records the real end, 128 + 9 = 137.
        EXPECT_EQ(s.status, PluginStatus::Cancelled);
        EXPECT_TRUE(s.workerExitObserved);
        EXPECT_EQ(s.workerExitCode, 137u);
        EXPECT_FALSE(zombie(pid));
    }
}
