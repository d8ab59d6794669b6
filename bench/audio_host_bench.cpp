// The audio host's cost per 240-frame block at 48 kHz for the typical session (the default workspace: the
// microphone chain with denoise, the monitor, live and capture mixes) and the capacity session (64 sources,
// 32 channels, 160 sends, 5 mixes), beside the same graph's own process in the same run, so the host's
// overhead shows; goals: at most 5 % and 25 % of one core. Each is measured on silence and with a signal:
// the host's signal comes through simulated input devices bound to its sources, read as the producer reads
// them (drift correction, resampling, lane peaks), the graph's straight from the same programme on the
// same sources. BM_HostTypicalCompared is the typical host with a matched comparison installed (the candidate
// graph of the same document, both monitor stages and the loudness matching), beside BM_HostTypical.
//
// With --jitter=SECONDS it instead runs a host in real time on the simulated default machine for that long
// and prints how late its producer's ticks woke (its thread alone): "jitter samples=N p99Us=P worstUs=W
// statusWorstUs=S blockFrames=B running=R p50Us=M p90Us=Q otherWaits=O", every lane's worst drift correction from 2 s after the start on, and the pitch of one output
// after a 50 ms producer or device stall under the manual clock (scripts/bench-audio-host runs it beside
// cyclictest); with --startup-buffers the built-in devices first get their small start-up buffers, as the
// service asks for them. With --stall-pitch it plays a 1 kHz tone through the default workspace in real time,
// holds the producer for 50 ms and prints the speakers' pitch from times after the stall on. With
// --stress=SECONDS it plays speech for that long and judges both outputs in 1 s windows (gaps of exact
// zeros, likeness to the offline render). With --latency it measures microphone to speakers and to a
// consumer of "Parv" in real time, beside the graph's latency and each queue's level.

#include "WakeLateness.h"

#include "audio/CoreAudioHal.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/PreparedComparison.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/tests/DefaultMachineSession.h"
#include "audio/tests/TwoClockQueue.h"
#include "effects/Mixer.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "graph/SessionGraph.h"
#include "audio/RunSafety.h"
#include "graph/tests/GraphWorkloads.h"
#include "session/SessionConfig.h"

#include "VoiceProgramme.h"

#include "BlockCost.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>

#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace parv::session;

constexpr std::size_t kBlock = 240;
constexpr int kRate = 48000;

void perBlock(benchmark::State &state)
{
    parv::bench::perBlock(state, kBlock, kRate);
}

Config typicalConfig()
{
    Config config;
    QString error;
    if (!parv::testing::hostsound::defaultWorkspace(config, error))
        std::fprintf(stderr, "default workspace refused: %s\n", qPrintable(error));
    return config;
}

struct Programme {
    std::vector<float> samples = voiceProgramme(kBlock * 200, 3, false);
    std::size_t at = 0;
    const float *next()
    {
        const float *block = samples.data() + 2 * kBlock * at;
        at = (at + 1) % 200;
        return block;
    }
};

// Anchor: the graph alone, the programme on the sources the host beside it reads from input devices (the
// same signal; the host's built-in capture and effect ports have nothing to play, so they stay silent here
// too), every other source silent.
void runGraph(benchmark::State &state, const Config &config, const std::vector<std::uint64_t> &playing)
{
    Error error = Error::Ok;
    std::unique_ptr<SessionGraph> graph = SessionGraph::prepare(config, kRate, 256, &error);
    if (!graph) {
        state.SkipWithError("the graph was refused");
        return;
    }
    Programme programme;
    std::vector<SourceBlock> sources;
    std::vector<bool> plays;
    for (const Source &source : config.sources) {
        sources.push_back({source.nodeId, nullptr, source.microphone});
        plays.push_back(std::find(playing.begin(), playing.end(), source.nodeId) != playing.end());
    }
    for (auto _ : state) {
        const float *samples = programme.next();
        for (std::size_t i = 0; i < sources.size(); ++i)
            sources[i].samples = plays[i] ? samples : nullptr;
        if (!graph->process(sources.data(), sources.size(), kBlock, {}, nullptr)) {
            state.SkipWithError("a block was refused");
            return;
        }
        benchmark::DoNotOptimize(graph->mixOutput(config.mixes.front().nodeId));
    }
    perBlock(state);
}

// Simulated input devices playing the programme, one lane per source, as a session binding every source
// to an input would have them: 64-channel devices at 48 kHz (32 stereo lanes each), run under the manual
// clock one 240-frame cycle per block outside the timing.
class InputRig {
public:
    bool open(const std::vector<std::uint64_t> &sources, QString &error)
    {
        namespace sim = parv::platform::sim;
        sim::reset();
        sim::setManualClock(true);
        safety = std::make_shared<parv::audio::RunSafety>();
        const std::uint32_t token = safety->issue(0, true, std::nullopt, false).gateToken;
        const std::string wav = "/tmp/parv-host-bench-" + std::to_string(::getpid()) + ".wav";
        if (!writeProgramme(wav)) {
            error = QStringLiteral("the programme could not be written");
            return false;
        }
        constexpr std::size_t LanesPerDevice = 32;
        bool ok = true;
        for (std::size_t first = 0; ok && first < sources.size(); first += LanesPerDevice) {
            const std::size_t lanes = std::min(LanesPerDevice, sources.size() - first);
            const QString uid = QStringLiteral("BenchInput%1").arg(first / LanesPerDevice);
            sim::DeviceSpec spec;
            spec.uid = spec.name = uid;
            spec.sampleRate = kRate;
            spec.input.streams = {{UInt32(2 * lanes)}};
            spec.bufferFrames = kBlock;
            spec.signal.kind = sim::InputSignal::Kind::Wav;
            spec.signal.path = QString::fromStdString(wav);
            sim::addDevice(spec);
            ids.push_back(sim::deviceId(uid));
            ok = ids.back() != 0 && addGroup(uid, std::vector<std::uint64_t>(sources.begin() + first, sources.begin() + first + lanes),
                          token, error);
        }
        std::remove(wav.c_str());
        if (!ok && error.isEmpty())
            error = QStringLiteral("the input device was not added");
        return ok;
    }

    ~InputRig()
    {
        plan.groups.clear();
        plan.paths.clear();
        if (!ids.empty()) {
            parv::platform::sim::setManualClock(false);
            parv::platform::sim::reset();
        }
    }

    // One device cycle of every device: a block's worth of input for the host to read.
    void deliver()
    {
        for (AudioObjectID id : ids)
            parv::platform::sim::runCycle(id, kBlock);
    }

    parv::engine::WasapiAudio::Data::InputPlan plan;

private:
    static bool writeProgramme(const std::string &path)
    {
        const std::vector<float> programme = voiceProgramme(kBlock * 200, 3, false);
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!file)
            return false;
        const sf_count_t frames = sf_count_t(programme.size() / 2);
        const bool written = sf_writef_float(file, programme.data(), frames) == frames;
        sf_close(file);
        return written;
    }

    bool addGroup(const QString &uid, const std::vector<std::uint64_t> &sources, std::uint32_t token, QString &error)
    {
        using Data = parv::engine::WasapiAudio::Data;
        using parv::engine::CoreAudioHal;
        CoreAudioHal::Request request;
        request.uid = uid;
        request.direction = 0;
        for (std::size_t i = 0; i < sources.size(); ++i)
            request.pairs.push_back({std::uint32_t(2 * i), std::uint32_t(2 * i + 1)});
        std::shared_ptr<CoreAudioHal> device = CoreAudioHal::prepare(request, safety, 1, ids.size(), error);
        if (!device || !device->start(error))
            return false;
        parv::platform::sim::runCycle(ids.back(), kBlock);
        if (!device->activatePrepared(token)) {
            error = QStringLiteral("the input device was not activated");
            return false;
        }
        device->setInputPrivacy(false); // what installing the plan does with the microphone unmuted
        auto path = std::make_shared<Data::InputPath>();
        path->device = std::move(device);
        path->active = true;
        auto group = std::make_unique<Data::InputGroup>();
        group->path = path.get();
        group->lanes = std::vector<Data::InputLane>(sources.size()); // lanes hold atomics: sized once
        for (std::size_t i = 0; i < sources.size(); ++i) {
            group->lanes[i].sourceId = sources[i];
            group->lanes[i].left = std::int32_t(2 * i);
            group->lanes[i].right = std::int32_t(2 * i + 1);
            group->lanes[i].converter.configure(kRate, kRate);
        }
        group->frames.resize(2 * sources.size() * std::size_t(std::ceil(1024 * 1.002) + 2));
        plan.paths.push_back(std::move(path));
        plan.groups.push_back(std::move(group));
        return true;
    }

    std::shared_ptr<parv::audio::RunSafety> safety;
    std::vector<AudioObjectID> ids;
};

// Sources the host reads from input devices: every one but the built-in capture and effect ports.
std::vector<std::uint64_t> inputSources(const Config &config, const parv::engine::WasapiAudio::SessionPorts &ports)
{
    std::vector<std::uint64_t> sources;
    for (const Source &source : config.sources)
        if (source.nodeId != ports.music && source.nodeId != ports.system && source.nodeId != ports.effects)
            sources.push_back(source.nodeId);
    return sources;
}

// The host's own render of the same graph: a bare host with the graph installed through its command path,
// every block rendered by the producer's process (inputs, voices, graph, monitor stage, meters), no output
// bound. Without signal its input plan is empty and its sources silent, as the graph beside it on silence;
// with signal every input source plays the programme through a simulated device (built-in capture and
// effect ports stay silent: a bare host has none).
void runHost(benchmark::State &state, const Config &config, const parv::engine::WasapiAudio::SessionPorts &ports,
             bool signal, bool compared = false)
{
    using parv::engine::WasapiAudio;
    // The host renders only with a valid input plan: an empty one on silence.
    InputRig inputs;
    QString failure;
    if (signal && !inputs.open(inputSources(config, ports), failure)) {
        state.SkipWithError(qPrintable(failure));
        return;
    }
    inputs.plan.valid = true;
    std::atomic<bool> emergency{false};
    WasapiAudio host(emergency);
    WasapiAudio::Data &d = host.data();
    Error error = Error::Ok;
    std::unique_ptr<SessionGraph> graph = SessionGraph::prepare(config, kRate, 256, &error);
    auto stage = std::make_unique<parv::engine::private_audio::MonitorStage>(46592);
    parv::Settings settings;
    settings.micMuted = false;
    settings.emergency = false;
    d.mixer = std::make_unique<parv::Mixer>(kRate);
    d.mixer->configure(settings);
    WasapiAudio::Data::Command install;
    install.kind = WasapiAudio::Data::Command::ConfigureSession;
    install.graph = graph.get();
    install.monitorStage = stage.get();
    install.ports = ports;
    install.id = 1;
    install.sequence = 1;
    install.sessionToken = d.sessionToken.load();
    WasapiAudio::Data::Command configure;
    configure.kind = WasapiAudio::Data::Command::Configure;
    configure.settings = settings;
    configure.sequence = 2;
    configure.sessionToken = d.sessionToken.load();
    if (!graph || !d.commands.push(install) || !d.commands.push(configure)) {
        state.SkipWithError("the graph was refused");
        return;
    }
    d.applyCommands();
    if (d.graph != graph.get()) {
        state.SkipWithError("the host did not install the graph");
        return;
    }
    d.currentInputPlan = &inputs.plan;
    // A matched comparison as the producer holds it once installed: a candidate graph of the same document on
    // side B with its own monitor stage, the monitor routed through a started path of a one-route plan.
    WasapiAudio::Data::OutputPlan monitorPlan;
    parv::engine::private_audio::OutputPath monitorPath;
    parv::engine::private_audio::PreparedComparison comparison;
    if (compared) {
        monitorPath.started.store(true);
        monitorPlan.routes.push_back({&monitorPath, ports.monitor, true, true});
        d.currentOutputPlan = &monitorPlan;
        d.currentOutputSerial.store(1000);
        comparison.candidate = SessionGraph::prepare(config, kRate, 256, &error);
        comparison.monitorA = std::make_unique<parv::engine::private_audio::MonitorStage>(46592);
        comparison.monitorB = std::make_unique<parv::engine::private_audio::MonitorStage>(46592);
        comparison.comparisonId = 1;
        comparison.formalEpoch = d.graphIdentity;
        comparison.outputPlanSerial = 1000;
        comparison.inputPlanSerial = d.currentInputSerial.load();
        comparison.monitorMixId = ports.monitor;
        comparison.monitorPath = &monitorPath;
        comparison.previewGain = d.previewGainTarget.load();
        if (!comparison.candidate) {
            state.SkipWithError("the candidate graph was refused");
            return;
        }
        comparison.latencyA = graph->mixLatencyFrames(ports.monitor);
        comparison.latencyB = comparison.candidate->mixLatencyFrames(ports.monitor);
        comparison.comparison = parv::LoudnessComparison::prepare(
            kRate, 1024, comparison.latencyA + comparison.monitorA->latencyFrames(),
            comparison.latencyB + comparison.monitorB->latencyFrames(), nullptr);
        if (!comparison.comparison) {
            state.SkipWithError("the loudness comparison was refused");
            return;
        }
        d.installedComparison = &comparison;
    }
    auto render = [&] {
        if (signal)
            inputs.deliver();
        return d.process(kBlock);
    };
    // Until every input holds its target and is read.
    for (int block = 0; block < 20; ++block)
        render();
    for (const auto &group : inputs.plan.groups)
        if (!group->primed) {
            state.SkipWithError("an input was never read");
            return;
        }
    for (auto _ : state) {
        if (signal) {
            state.PauseTiming();
            inputs.deliver();
            state.ResumeTiming();
        }
        if (!d.process(kBlock)) {
            state.SkipWithError("a block was refused");
            return;
        }
        std::uint64_t retired = 0;
        while (d.retiredGraphs.pop(retired) || d.retiredOutputPlans.pop(retired)) {
        }
        WasapiAudio::MeterFrame frame;
        while (d.meterFrames.pop(frame)) {
        }
        benchmark::DoNotOptimize(d.monitorOutput.data());
    }
    if (compared && d.installedComparison != &comparison)
        state.SkipWithError("the comparison was detached");
    d.installedComparison = nullptr;
    d.currentOutputPlan = nullptr;
    d.currentInputPlan = nullptr;
    perBlock(state);
}

// The graph alone on silence, as the host's graph runs above.
void runGraphSilent(benchmark::State &state, const Config &config)
{
    Error error = Error::Ok;
    std::unique_ptr<SessionGraph> graph = SessionGraph::prepare(config, kRate, 256, &error);
    if (!graph) {
        state.SkipWithError("the graph was refused");
        return;
    }
    std::vector<SourceBlock> sources;
    for (const Source &source : config.sources)
        sources.push_back({source.nodeId, nullptr, source.microphone});
    for (auto _ : state) {
        if (!graph->process(sources.data(), sources.size(), kBlock, {}, nullptr)) {
            state.SkipWithError("a block was refused");
            return;
        }
        benchmark::DoNotOptimize(graph->mixOutput(config.mixes.front().nodeId));
    }
    perBlock(state);
}

parv::engine::WasapiAudio::SessionPorts capacityPorts()
{
    parv::engine::WasapiAudio::SessionPorts ports;
    ports.mic = 1;
    ports.monitor = 401;
    ports.live = 402;
    return ports;
}

void BM_GraphTypical(benchmark::State &state)
{
    const Config config = typicalConfig();
    runGraph(state, config, inputSources(config, parv::testing::hostsound::defaultPorts()));
}
void BM_GraphTypicalSilent(benchmark::State &state) { runGraphSilent(state, typicalConfig()); }
void BM_HostTypicalSilent(benchmark::State &state)
{
    runHost(state, typicalConfig(), parv::testing::hostsound::defaultPorts(), false);
}
void BM_HostTypical(benchmark::State &state)
{
    runHost(state, typicalConfig(), parv::testing::hostsound::defaultPorts(), true);
}
// The same host with a matched comparison installed: the candidate graph, both monitor stages and the
// loudness matching on top of the anchor's render.
void BM_HostTypicalCompared(benchmark::State &state)
{
    runHost(state, typicalConfig(), parv::testing::hostsound::defaultPorts(), true, true);
}
void BM_GraphCapacity(benchmark::State &state)
{
    const Config config = workload::capacityConfig();
    runGraph(state, config, inputSources(config, capacityPorts()));
}
void BM_GraphCapacitySilent(benchmark::State &state) { runGraphSilent(state, workload::capacityConfig()); }
void BM_HostCapacitySilent(benchmark::State &state) { runHost(state, workload::capacityConfig(), capacityPorts(), false); }
void BM_HostCapacity(benchmark::State &state) { runHost(state, workload::capacityConfig(), capacityPorts(), true); }

// What a signal row's pause around each block's input delivery adds to it by itself: the benchmark's own
// timer stopped and started again, with nothing between (the graph rows pause nowhere).
void BM_TimerPause(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        state.ResumeTiming();
    }
    perBlock(state);
}

// The sentence every real-time row speaks, and a WAV of it under /tmp that lasts as long as the value;
// an empty voice (after saying so) without espeak-ng and sox.
struct SpokenFile {
    std::vector<float> voice;
    std::string path;
    parv::platform::sim::InputSignal signal;

    explicit SpokenFile(const char *name)
        : voice(parv::testing::hostsound::speech("Every live voice deserves a clean and steady signal, all day long."))
        , path("/tmp/parv-host-" + std::string(name) + "-" + std::to_string(::getpid()) + ".wav")
    {
        signal.kind = parv::platform::sim::InputSignal::Kind::Wav;
        signal.path = QString::fromStdString(path);
        if (voice.empty() || !parv::testing::hostsound::writeWav(path, voice)) {
            std::fprintf(stderr, "espeak-ng and sox are needed\n");
            voice.clear();
        }
    }
    ~SpokenFile() { std::remove(path.c_str()); }
};

// The simulated default machine in real time with `signal` at its microphone; with startupBuffers the
// built-in devices first get their small start-up buffers, as the service asks for them. False after
// saying why.
bool loadMachine(const parv::platform::sim::InputSignal &signal, bool startupBuffers)
{
    using namespace parv::testing::hostsound;
    namespace sim = parv::platform::sim;
    sim::setManualClock(false);
    sim::loadDefaultMachine();
    QString error;
    if (!sim::setInputSignal(sim::deviceId(QString::fromLatin1(kMicrophoneUid)), signal, error)) {
        std::fprintf(stderr, "microphone: %s\n", qPrintable(error));
        return false;
    }
    for (const char *uid : {kMicrophoneUid, kSpeakersUid})
        if (startupBuffers && !parv::engine::CoreAudioHal::requestStartupBuffer(QString::fromLatin1(uid), [] { return false; }, error))
            std::fprintf(stderr, "start-up buffer of %s: %s\n", uid, qPrintable(error));
    return true;
}

// The host speaking through config's graph, and a consumer of "Parv" when asked; false after saying why.
bool startHost(parv::testing::hostsound::DeviceHost &device, const Config &config,
    parv::testing::hostsound::LiveListener *listener = nullptr)
{
    QString error;
    if (listener && !listener->open(error)) {
        std::fprintf(stderr, "listening to Parv: %s\n", qPrintable(error));
        return false;
    }
    if (!device.startSpeaking(config, error)) {
        std::fprintf(stderr, "the host did not start: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

// The producer of a host speaking through the default workspace on the simulated default machine, for
// `seconds`: its tick wake-ups as counted by the wait in front of the C library's, and its own worst.
int runJitter(int seconds, bool startupBuffers)
{
    using namespace parv::testing::hostsound;
    const SpokenFile spoken("jitter");
    DeviceHost device;
    if (spoken.voice.empty() || !loadMachine(spoken.signal, startupBuffers) || !startHost(device, typicalConfig()))
        return 1;
    device.pollFor(std::chrono::seconds(1));
    wake::start(device.host->data().producer.native_handle());
    // Every lane's drift correction, read as the status gives it from 2 s after the start on.
    double worstOutputPpm = 0, worstInputPpm = 0;
    // And the queues that make the latency: each lane's mean level, its target and its device period.
    std::vector<double> queuedSum, targetSum, periodOf;
    std::uint64_t readings = 0;
    const auto started = std::chrono::steady_clock::now();
    device.pollUntil(std::chrono::seconds(seconds), [&] {
        if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1))
            return false;
        const QJsonObject now = device.host->status();
        for (const QJsonValue &lane : now.value(QLatin1String("outputs")).toArray())
            worstOutputPpm = std::max(worstOutputPpm,
                std::fabs(lane.toObject().value(QLatin1String("outputCorrectionPpm")).toDouble()));
        for (const QJsonValue &lane : now.value(QLatin1String("inputs")).toArray())
            worstInputPpm = std::max(worstInputPpm,
                std::fabs(lane.toObject().value(QLatin1String("correctionPpm")).toDouble()));
        std::size_t at = 0;
        const auto add = [&](const QJsonObject &lane, const char *queued, const char *target) {
            if (queuedSum.size() <= at) {
                queuedSum.push_back(0);
                targetSum.push_back(0);
                periodOf.push_back(0);
            }
            queuedSum[at] += lane.value(QLatin1String(queued)).toDouble();
            targetSum[at] += lane.value(QLatin1String(target)).toDouble();
            periodOf[at] = lane.value(QLatin1String("periodFrames")).toDouble();
            ++at;
        };
        for (const QJsonValue &lane : now.value(QLatin1String("outputs")).toArray())
            add(lane.toObject(), "outputQueuedFramesBeforeCallback", "outputTargetFrames");
        for (const QJsonValue &lane : now.value(QLatin1String("inputs")).toArray())
            add(lane.toObject(), "softwareBufferedFrames", "softwareTargetFrames");
        ++readings;
        return false;
    });
    const wake::Figures figures = wake::stop();
    const QJsonObject status = device.host->status();
    const QJsonObject timing = status.value(QLatin1String("producerTiming")).toObject();
    std::printf("jitter samples=%llu p99Us=%llu worstUs=%llu statusWorstUs=%lld blockFrames=%lld running=%d p50Us=%llu "
                "p90Us=%llu otherWaits=%llu\n",
                static_cast<unsigned long long>(figures.samples), static_cast<unsigned long long>(figures.p99Us),
                static_cast<unsigned long long>(figures.worstUs),
                static_cast<long long>(timing.value(QLatin1String("worstWakeLatenessUs")).toInteger()),
                static_cast<long long>(status.value(QLatin1String("nominalBlockFrames")).toInteger()),
                device.host->running() ? 1 : 0, static_cast<unsigned long long>(figures.p50Us),
                static_cast<unsigned long long>(figures.p90Us), static_cast<unsigned long long>(figures.otherWaits));
    // The wakes themselves (lateness µs:count, non-empty buckets), for a script to pool rounds.
    std::printf("jitterHistogram");
    for (std::size_t us = 0; us <= wake::kBuckets; ++us) {
        if (const std::uint64_t count = wake::histogram[us].load(std::memory_order_relaxed))
            std::printf(" %zu:%llu", us, static_cast<unsigned long long>(count));
    }
    std::printf("\n");
    std::printf("corrections worstOutputPpm=%.0f worstInputPpm=%.0f\n", worstOutputPpm, worstInputPpm);
    std::printf("queues (outputs, then inputs: mean level/target/period frames)");
    for (std::size_t i = 0; readings && i < queuedSum.size(); ++i)
        std::printf(" %.0f/%.0f/%.0f", queuedSum[i] / double(readings), targetSum[i] / double(readings), periodOf[i]);
    std::printf(" monitorProtectionLatencyFrames=%lld\n",
                static_cast<long long>(status.value(QLatin1String("monitorProtectionLatencyFrames")).toInteger()));
    // The pitch after a 50 ms producer stall, or a device that skips 50 ms of cycles, on one output between
    // the two clocks under the manual clock.
    namespace twoclock = parv::testing::twoclock;
    struct Unguarded {
        bool clean() const { return true; }
    };
    for (const bool device : {false, true}) {
        twoclock::Scenario stall{"stall", 0, 20'000, 50, 2'000'000'000, 50'000'000};
        stall.deviceStalls = device;
        const twoclock::Played stalled = twoclock::play<Unguarded>(stall, 10.0);
        std::printf("stallPitch %s", device ? "device" : "producer");
        for (double after : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0})
            std::printf(" worstCentsFrom%.0fs=%.2f", after, twoclock::worstCentsFrom(stalled, 2.05 + after));
        std::printf("\n");
    }
    return device.host->running() ? 0 : 1;
}

// Holds whichever thread receives it for 50 ms: the producer held up by the system.
void holdFiftyMilliseconds(int)
{
    const timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
}

// The pitch of the speakers in real time around a 50 ms producer stall: a 1 kHz tone at the microphone
// through the default workspace, measured in 20 ms windows, the worst distance from steady from each time
// after the stall on, beside the same figure before it.
int runStallPitch()
{
    using namespace parv::testing::hostsound;
    namespace sim = parv::platform::sim;
    sim::InputSignal tone;
    tone.kind = sim::InputSignal::Kind::Tone;
    tone.frequency = 1000.0;
    struct sigaction action {};
    action.sa_handler = holdFiftyMilliseconds;
    sigaction(SIGUSR1, &action, nullptr);
    DeviceHost device;
    if (!loadMachine(tone, false) || !startHost(device, typicalConfig()))
        return 1;
    const AudioObjectID speakers = sim::deviceId(QString::fromLatin1(kSpeakersUid));
    device.pollFor(std::chrono::milliseconds(3000));
    sim::takeRecorded(speakers);
    device.pollFor(std::chrono::milliseconds(2000));
    pthread_kill(device.host->data().producer.native_handle(), SIGUSR1);
    device.pollFor(std::chrono::milliseconds(6000));
    const std::vector<float> played = channel(sim::takeRecorded(speakers), 2, 0);
    const QJsonObject status = device.host->status();
    const std::vector<double> cents = parv::testing::toneCents(played, 1000.0, 960);
    auto worst = [&](double from, double to) {
        double w = 0;
        for (std::size_t i = std::size_t(from * 50); i < cents.size() && i < std::size_t(to * 50); ++i)
            w = std::max(w, std::fabs(cents[i]));
        return w;
    };
    std::printf("stallPitch realtime worstCentsBefore=%.2f", worst(0.5, 1.95));
    for (double after : {0.3, 0.5, 1.0, 2.0, 3.0, 5.0})
        std::printf(" worstCentsFrom%.1fs=%.2f", after, worst(2.05 + after, 1e9));
    std::printf(" catchupResets=%lld running=%d\n",
        static_cast<long long>(status.value(QLatin1String("producerTiming")).toObject()
                .value(QLatin1String("catchupResets")).toInteger()),
        device.host->running() ? 1 : 0);
    return device.host->running() ? 0 : 1;
}

// Runs of exact zeros in a recording: the longest, and how many last at least `shortest` frames.
struct ZeroRuns {
    std::size_t longest = 0;
    std::size_t gaps = 0;
};

ZeroRuns zeroRuns(const float *x, std::size_t n, std::size_t shortest)
{
    ZeroRuns z;
    std::size_t run = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        if (i < n && x[i] == 0.0f) {
            ++run;
            continue;
        }
        z.longest = std::max(z.longest, run);
        z.gaps += run >= shortest;
        run = 0;
    }
    return z;
}

// Speech (espeak-ng, looped) at the microphone through the default workspace in real time for `seconds`:
// both outputs recorded and judged in 1 s windows, each for its runs of exact zeros (a gap: 1 ms or more)
// and its tracked likeness to the offline render. scripts/bench-audio-host runs it beside stress-ng.
int runStress(int seconds)
{
    using namespace parv::testing::hostsound;
    namespace sim = parv::platform::sim;
    const SpokenFile spoken("stress");
    if (spoken.voice.empty())
        return 1;
    const Config config = typicalConfig();
    const auto ports = defaultPorts();
    std::vector<float> looped;
    for (int k = 0; k < 3; ++k)
        looped.insert(looped.end(), spoken.voice.begin(), spoken.voice.end());
    auto offline = renderOffline(config, ports.mic, looped, {ports.monitor, ports.live});
    const std::vector<float> reference[2] = {channel(offline[ports.monitor], 2, 0), channel(offline[ports.live], 2, 0)};
    LiveListener listener;
    DeviceHost device;
    if (!loadMachine(spoken.signal, false) || !startHost(device, config, &listener))
        return 1;
    const AudioObjectID speakers = sim::deviceId(QString::fromLatin1(kSpeakersUid));
    device.pollFor(std::chrono::milliseconds(1000));
    sim::takeRecorded(speakers);
    listener.take();
    device.pollFor(std::chrono::seconds(seconds));
    const std::vector<float> recorded[2] = {channel(sim::takeRecorded(speakers), 2, 0), channel(listener.take(), 2, 0)};
    const char *names[2] = {"speakers", "parv"};
    for (int o = 0; o < 2; ++o) {
        const ZeroRuns own = zeroRuns(reference[o].data(), reference[o].size(), 48);
        const std::size_t windows = recorded[o].size() / 48000;
        double worstLikeness = 1.0;
        std::size_t gaps = 0, longest = 0, below = 0;
        std::printf("stress %s windows=%zu referenceLongestZeros=%zu likeness", names[o], windows, own.longest);
        for (std::size_t w = 0; w < windows; ++w) {
            const std::vector<float> part(recorded[o].begin() + w * 48000, recorded[o].begin() + (w + 1) * 48000);
            const ZeroRuns z = zeroRuns(part.data(), part.size(), 48);
            const double likeness = trackedLikeness(part, reference[o]);
            std::printf(" %.3f", likeness);
            if (z.gaps)
                std::printf("(gap %zu)", z.longest);
            gaps += z.gaps;
            longest = std::max(longest, z.longest);
            worstLikeness = std::min(worstLikeness, likeness);
            below += likeness < 0.9;
        }
        std::printf("\nstress %s gaps=%zu longestZeros=%zu worstLikeness=%.3f windowsBelow0.9=%zu\n", names[o], gaps,
            longest, worstLikeness, below);
    }
    const QJsonObject status = device.host->status();
    std::printf("stress underruns");
    for (const QJsonValue &lane : status.value(QLatin1String("outputs")).toArray())
        std::printf(" out=%.0f", lane.toObject().value(QLatin1String("outputUnderrunFrames")).toDouble());
    for (const QJsonValue &lane : status.value(QLatin1String("inputs")).toArray())
        std::printf(" in=%.0f", lane.toObject().value(QLatin1String("underrunFrames")).toDouble());
    std::printf(" catchupResets=%lld running=%d\n",
        static_cast<long long>(status.value(QLatin1String("producerTiming")).toObject()
                .value(QLatin1String("catchupResets")).toInteger()),
        device.host->running() ? 1 : 0);
    return device.host->running() ? 0 : 1;
}

// The first frame louder than `threshold`, or the size when none is.
std::size_t onset(const std::vector<float> &x, float threshold)
{
    std::size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) <= threshold)
        ++i;
    return i;
}

// Microphone to speakers and to a consumer of "Parv", in real time: the microphone switches from silence to
// speech at a known moment (its next cycle plays the speech from its start), each output's recording is
// cleared at that moment, and the speech's first loud frame in it tells the delay (up to one device cycle
// early for the speakers; for "Parv" up to its input cycle and the consumer's 5 ms poll). Beside it the
// graph's own share (the offline render's onset against the input's) and each queue as the status reads it.
int runLatency(bool startupBuffers)
{
    using namespace parv::testing::hostsound;
    namespace sim = parv::platform::sim;
    const SpokenFile spoken("latency");
    if (spoken.voice.empty())
        return 1;
    const std::vector<float> &voice = spoken.voice;
    const Config config = typicalConfig();
    const auto ports = defaultPorts();
    auto offline = renderOffline(config, ports.mic, voice, {ports.monitor, ports.live});
    const float threshold = 0.02f;
    const std::size_t input = onset(voice, threshold);
    const double graphMonitor = (double(onset(channel(offline[ports.monitor], 2, 0), threshold)) - double(input)) / 48.0;
    const double graphLive = (double(onset(channel(offline[ports.live], 2, 0), threshold)) - double(input)) / 48.0;
    const auto graph = SessionGraph::prepare(config, 48000, 256, nullptr);
    const int graphMonitorFrames = graph ? graph->mixLatencyFrames(ports.monitor) : -1;
    const int graphLiveFrames = graph ? graph->mixLatencyFrames(ports.live) : -1;

    const sim::InputSignal silence;
    LiveListener listener;
    DeviceHost device;
    if (!loadMachine(silence, startupBuffers) || !startHost(device, config, &listener))
        return 1;
    const AudioObjectID mic = sim::deviceId(QString::fromLatin1(kMicrophoneUid));
    const AudioObjectID speakers = sim::deviceId(QString::fromLatin1(kSpeakersUid));
    QString error;
    device.pollFor(std::chrono::milliseconds(2000));
    double speakersMs = 0, parvMs = 0;
    const int trials = 5;
    for (int t = 0; t < trials; ++t) {
        sim::setInputSignal(mic, silence, error);
        device.pollFor(std::chrono::milliseconds(1500));
        sim::takeRecorded(speakers);
        listener.take();
        if (!sim::setInputSignal(mic, spoken.signal, error)) {
            std::fprintf(stderr, "microphone: %s\n", qPrintable(error));
            return 1;
        }
        device.pollFor(std::chrono::milliseconds(1500));
        const double s = (double(onset(channel(sim::takeRecorded(speakers), 2, 0), threshold)) - double(input)) / 48.0;
        const double p = (double(onset(channel(listener.take(), 2, 0), threshold)) - double(input)) / 48.0;
        std::printf("latency trial %d speakersMs=%.1f parvMs=%.1f\n", t, s, p);
        speakersMs += s / trials;
        parvMs += p / trials;
    }
    const QJsonObject status = device.host->status();
    std::printf("latency graphMonitorMs=%.1f (%d frames reported) graphLiveMs=%.1f (%d) speakersMs=%.1f parvMs=%.1f "
                "parvBeforeLoopbackMs=%.1f\n",
        graphMonitor, graphMonitorFrames, graphLive, graphLiveFrames, speakersMs, parvMs, parvMs - 2048 / 48.0);
    std::printf("latency lanes (level/target/period frames)");
    for (const char *side : {"outputs", "inputs"})
        for (const QJsonValue &lane : status.value(QLatin1String(side)).toArray()) {
            const QJsonObject o = lane.toObject();
            const bool out = std::strcmp(side, "outputs") == 0;
            std::printf(" %s %.0f/%.0f/%.0f", out ? "out" : "in",
                o.value(QLatin1String(out ? "outputQueuedFramesBeforeCallback" : "softwareBufferedFrames")).toDouble(),
                o.value(QLatin1String(out ? "outputTargetFrames" : "softwareTargetFrames")).toDouble(),
                o.value(QLatin1String("periodFrames")).toDouble());
        }
    std::printf("\n");
    return device.host->running() ? 0 : 1;
}

} // namespace

BENCHMARK(BM_GraphTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphTypicalSilent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostTypicalSilent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostTypicalCompared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphCapacity)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphCapacitySilent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostCapacitySilent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostCapacity)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimerPause)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    bool startupBuffers = false;
    for (int i = 1; i < argc; ++i)
        startupBuffers = startupBuffers || std::strcmp(argv[i], "--startup-buffers") == 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--stall-pitch") == 0)
            return runStallPitch();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--latency") == 0)
            return runLatency(startupBuffers);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--stress=", 9) == 0)
            return runStress(std::atoi(argv[i] + 9));
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--jitter=", 9) == 0)
            return runJitter(std::atoi(argv[i] + 9), startupBuffers);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
