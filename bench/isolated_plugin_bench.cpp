// The typical microphone chain of the default workspace document plus one ZamCompX2 (threshold -40 dB)
// through a prepared isolated handle, 240-frame blocks at real-time pace: the producer's microseconds added
// per block and the CPU added per second of audio, the worker's own CPU (from /proc) counted in; beside
// the same stage served in process by its LV2 build (Lv2TwinPlugin), in the same run, as ratios. And the
// handle's parameter and metadataJson round trips beside rtt.c's raw socket echo.

#include "graph/SessionGraph.h"
#include "plugins/isolated/WorkerPlugin.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include "RoundTrips.h"
#include "VoiceProgramme.h"

#include <parv/plugins/Protocol.h>
#include <parv/testing/Lv2TwinPlugin.h>

#include <benchmark/benchmark.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace parv::session;
using parv::bench::microsSince;
using parv::bench::percentiles;

// At 48 kHz a block of 240 frames lasts 5 ms, which is the step paced() writes out as 5000
// microseconds, so these two constants and that step must change together.
constexpr std::size_t kBlock = 240;
constexpr int kRate = 48000;
constexpr std::size_t kBlocks = 600; // 3 s of audio

// The worker is looked up in the directory of the engine executable named at build time, so it has
// to sit beside it.
std::string workerPath()
{
    return (QFileInfo(QStringLiteral(PARV_ENGINE_EXE)).absolutePath() + "/ParvPluginWorker").toStdString();
}

// Runs the worker in scan mode on the module and takes the id of the first class in the JSON it
// writes. If the file cannot be opened the id is empty, and so it is when a key is missing or the
// class list has no entry, because each Qt lookup then yields an empty default.
std::string zamClassId()
{
    // The directory is deleted with this object, so it must outlive the reading of the result file
    // below.
    QTemporaryDir dir;
    QString const result = dir.filePath("scan.json");
    QProcess::execute(QString::fromStdString(workerPath()), {"--scan", "/usr/lib/vst3/ZamCompX2.vst3", "--result", result});
    QFile file(result);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("classes").toArray().at(0).toObject().value("id")
        .toString().toStdString();
}

std::shared_ptr<parv::plugins::IsolatedPlugin> prepareZam(std::string &error)
{
    parv::plugins::PrepareOptions o;
    o.workerPath = workerPath();
    o.modulePath = "/usr/lib/vst3/ZamCompX2.vst3";
    o.classId = zamClassId();
    // 256 covers the 240-frame blocks that paced() sends and equals the limit typicalGraph() gives
    // the session graph.
    o.maxBlockFrames = 256;
    o.quantumFrames = 64;
    // The in-process twin gets its threshold as thr = -40, so a change here needs its match there,
    // or the ratios no longer compare equal work.
    o.initialValues = {{7, 0.5}};
    return parv::plugins::IsolatedPlugin::prepare(o, error);
}

// The default document's chain, with `plugin` appended to the microphone channel's effects.
std::unique_ptr<SessionGraph> typicalGraph(std::shared_ptr<parv::plugins::IsolatedPlugin> plugin)
{
    // A null plugin gives the bare chain that the other graphs are measured against. A null result
    // means the default document did not decode or the graph was refused.
    Config config;
    QString error;
    if (!parv::engine::SessionModel::decode(parv::engine::SessionModel::defaults(), config, error))
        return nullptr;
    if (plugin) {
        Effect effect;
        effect.id = 0x7fff0001;
        effect.type = EffectType::Vst3;
        // The latency has to be read before the move on the next line, which leaves the pointer
        // empty.
        effect.latencyFrames = std::int32_t(plugin->latencyFrames());
        effect.plugin = std::move(plugin);
        config.channels.front().effects.push_back(effect);
    }
    Error refused = Error::Ok;
    return SessionGraph::prepare(config, kRate, 256, &refused);
}

// Counts the calling thread alone, so work done in the worker process has to be added through
// processCpuMicros().
double threadCpuMicros()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// utime + stime of a process in microseconds, 0 when it cannot be read.
double processCpuMicros(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line))
        return 0;
    // The second field is the command name in parentheses and may itself hold spaces or
    // parentheses, so parsing starts after the last one. The first field read here is therefore
    // number 3, the state, and numbers 14 and 15 are utime and stime.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    // With 100 clock ticks per second, one tick is 10000 microseconds.
    return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// The first sum is wall time and so includes any waiting inside process(); the second counts
// processor time only.
struct PacedCost {
    double producerMicros = 0; // summed over the run
    double cpuMicros = 0;      // this thread's, plus the worker's when there is one
};

// Renders the programme at real-time pace through every graph in turn at each tick, so that all of them
// meet the same machine load; `workerPid` adds the worker's CPU to the graph at `workerGraph`.
std::vector<PacedCost> paced(std::vector<SessionGraph *> const &graphs, std::vector<float> const &programme,
    std::size_t workerGraph, int workerPid)
{
    std::vector<PacedCost> costs(graphs.size());
    std::vector<SourceBlock> sources;
    // The source list comes from the first graph and is given to every one, so all graphs must
    // have the same sources.
    for (Source const &source : graphs.front()->config().sources)
        sources.push_back({source.nodeId, nullptr, false});
    // The worker's time is read once before and once after the whole run, because clock ticks are
    // too coarse to measure a single block.
    double const workerStart = processCpuMicros(workerPid);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < kBlocks; ++b) {
        // Deadlines advance from the start time and not from the last wake-up, so one late tick
        // does not shift those after it.
        next += std::chrono::microseconds(5000);
        std::this_thread::sleep_until(next);
        // The programme is interleaved stereo, so block 1 starts at sample 480. Every source gets
        // the same samples.
        for (SourceBlock &s : sources)
            s.samples = programme.data() + 2 * kBlock * b;
        for (std::size_t g = 0; g < graphs.size(); ++g) {
            // The processor clock is read outside the wall-clock interval, so that its own cost
            // stays out of producerMicros.
            double const cpu = threadCpuMicros();
            auto const start = std::chrono::steady_clock::now();
            graphs[g]->process(sources.data(), sources.size(), kBlock, {}, nullptr);
            costs[g].producerMicros += microsSince(start);
            costs[g].cpuMicros += threadCpuMicros() - cpu;
        }
    }
    costs[workerGraph].cpuMicros += processCpuMicros(workerPid) - workerStart;
    return costs;
}

void BM_TypicalChainWithIsolatedZam(benchmark::State &state)
{
    std::string error;
    auto handle = prepareZam(error);
    parv::testing::Lv2TwinPlugin::Options twinOptions;
    twinOptions.uri = "urn:zamaudio:ZamCompX2";
    twinOptions.controls = {{"thr", -40.0f}};
    // The twin's mode follows the latency the handle reports, so the handle has to be prepared
    // first.
    if (handle)
        twinOptions.interactive = handle->latencyFrames() == 448;
    auto twin = std::make_shared<parv::testing::Lv2TwinPlugin>(twinOptions);
    if (!handle || !twin->valid()) {
        state.SkipWithError(handle ? "ZamCompX2's LV2 build is missing" : error.c_str());
        return;
    }
    // The cast is not checked at run time and relies on prepare() having returned a WorkerPlugin.
    auto const workerPid = static_cast<parv::plugins::WorkerPlugin &>(*handle).workerPid();
    auto isolated = typicalGraph(handle), inProcess = typicalGraph(twin), bare = typicalGraph(nullptr);
    if (!isolated || !inProcess || !bare) {
        state.SkipWithError("the typical graph was refused");
        return;
    }
    std::vector<float> const programme = voiceProgramme(kBlock * kBlocks, 3, false);
    std::vector<PacedCost> costs;
    // The order fixes the indices used below: 0 is the bare chain, 1 the isolated stage, 2 the
    // in-process one. The argument 1 credits the worker's time to the isolated graph.
    for (auto _ : state)
        costs = paced({bare.get(), isolated.get(), inProcess.get()}, programme, 1, workerPid);
    double const audioSeconds = double(kBlocks * kBlock) / kRate;
    // Subtracting the bare chain leaves the stage alone: totals of 66000 and 60000 microseconds
    // over 600 blocks give 10 per block.
    auto addedUs = [&](std::size_t g) { return (costs[g].producerMicros - costs[0].producerMicros) / kBlocks; };
    // 30000 microseconds more over the 3 s of audio come out as 10 ms per second.
    auto addedCpuMs = [&](std::size_t g) { return (costs[g].cpuMicros - costs[0].cpuMicros) / audioSeconds / 1000.0; };
    state.counters["base_us_per_block"] = costs[0].producerMicros / kBlocks;
    state.counters["isolated_added_us_per_block"] = addedUs(1);
    state.counters["in_process_added_us_per_block"] = addedUs(2);
    state.counters["producer_ratio"] = addedUs(1) / addedUs(2);
    state.counters["isolated_added_cpu_ms_per_s"] = addedCpuMs(1);
    state.counters["in_process_added_cpu_ms_per_s"] = addedCpuMs(2);
    state.counters["cpu_ratio"] = addedCpuMs(1) / addedCpuMs(2);
    state.counters["late_blocks"] = double(handle->snapshot().lateBlocks);
}
// One iteration is already a full 3 s run at real-time pace.
BENCHMARK(BM_TypicalChainWithIsolatedZam)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HandleRoundTrip(benchmark::State &state)
{
    bool const info = state.range(0) == 0;
    state.SetLabel(info ? "metadataJson" : "parameter");
    std::string error;
    auto handle = prepareZam(error);
    if (!handle) {
        state.SkipWithError(error.c_str());
        return;
    }
    parv::bench::EchoPeer peer;
    // The echo sends a bare frame header to stand beside metadataJson, and a header with 16 more
    // bytes beside parameter; the content is filler.
    std::vector<char> request(sizeof(parv::plugins::protocol::FrameHeader) + (info ? 0 : 16), 'x');
    std::vector<double> raw, handled;
    std::string reply;
    // Echo and handle calls alternate within each iteration, so that both distributions come from
    // the same machine load.
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        peer.roundTrip(request.data(), request.size());
        raw.push_back(microsSince(start));
        start = std::chrono::steady_clock::now();
        bool const ok = info ? handle->metadataJson(reply, error, false) : handle->parameter(7, 0.5, 0, error);
        benchmark::DoNotOptimize(ok);
        handled.push_back(microsSince(start));
    }
    double rawP50 = 0, rawP99 = 0, p50 = 0, p99 = 0;
    percentiles(state, "raw", raw, rawP50, rawP99);
    percentiles(state, "handle", handled, p50, p99);
    state.counters["ratio_p50"] = p50 / rawP50;
    state.counters["ratio_p99"] = p99 / rawP99;
}
BENCHMARK(BM_HandleRoundTrip)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
