// The meters of the state object: "sessionMeters" (every source, channel, send and mix of the document) and
// the bus-level keys "sourceMeters", "busMeters" and the processing latencies. Main thread. Everything live is
// read from the copies the native poll made (the merged meter frame, the level record, the status copy);
// nothing here reaches the audio host. A stop replaces the frame with a fresh one, so no stale level shows.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "devices/CaptureSources.h"
#include "effects/Mixer.h"
#include "runtime/ChangeWatch.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/TelemetryBlocks.h"
#include "session/SessionModel.h"

#include <QHashFunctions>
#include <QJsonArray>

#include <cmath>

namespace parv::engine {

namespace {

QJsonArray pair(float left, float right)
{
    return QJsonArray{double(left), double(right)};
}

QJsonArray pair(const std::array<float, 2> &values)
{
    return pair(values[0], values[1]);
}

QJsonArray pair(const std::array<double, 2> &values)
{
    return QJsonArray{values[0], values[1]};
}

// Not-yet-ready loudness is minus infinity: null on the wire.
QJsonValue finite(double value)
{
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue();
}

double milliseconds(std::int32_t frames)
{
    return double(frames) * 1000.0 / 48000.0;
}

// The one JSON form of a stereo meter, for the session meters and the bus meters alike.
QJsonObject stereoMeterJson(const StereoMeter &meter)
{
    return {{QStringLiteral("peak"), pair(meter.peak)}, {QStringLiteral("rms"), pair(meter.rms)}};
}

// A node's level is what leaves it.
QJsonObject nodeLevel(const session::NodeMeter &node)
{
    return stereoMeterJson(StereoMeter{node.outputPeak, node.outputRms});
}

template <std::size_t N>
const session::NodeMeter *findNode(const std::array<session::NodeMeter, N> &nodes, std::uint64_t count,
                                   std::uint64_t id)
{
    for (std::uint64_t i = 0; i < count && i < N; ++i)
        if (nodes[i].id == id)
            return &nodes[i];
    return nullptr;
}

template <std::size_t N>
QJsonObject nodeMeter(const std::array<session::NodeMeter, N> &nodes, std::uint64_t count, std::uint64_t id,
                      bool running)
{
    const session::NodeMeter *node = findNode(nodes, count, id);
    if (!node)
        return {{QStringLiteral("available"), false}};
    QJsonObject meter = nodeLevel(*node);
    meter.insert(QStringLiteral("available"), running);
    return meter;
}

QJsonObject limiterJson(bool available, bool enabled, bool truePeak, const session::NodeMeter *node)
{
    const session::NodeMeter idle;
    const session::NodeMeter &n = available ? *node : idle;
    return {{QStringLiteral("available"), available},
            {QStringLiteral("enabled"), enabled},
            {QStringLiteral("truePeak"), truePeak},
            {QStringLiteral("inputPeak"), pair(n.preLimiterPeak)},
            {QStringLiteral("outputPeak"), pair(n.postLimiterPeak)},
            {QStringLiteral("gainReductionDb"), double(n.gainReductionDb)},
            {QStringLiteral("meterFrames"), qint64(n.limiterFrames)},
            {QStringLiteral("processedFrames"), double(n.framesProcessed)},
            {QStringLiteral("latencyFrames"), n.limiterLatencyFrames},
            {QStringLiteral("sampleRate"), 48000}};
}

QJsonObject loudnessJson(const session::NodeMeter &node, bool running)
{
    const LoudnessMeter::Snapshot &l = node.loudness;
    return {{QStringLiteral("available"), running && node.hasLoudness && node.loudnessValid},
            {QStringLiteral("momentaryLufs"), finite(l.momentaryLufs)},
            {QStringLiteral("shortTermLufs"), finite(l.shortTermLufs)},
            {QStringLiteral("integratedLufs"), finite(l.integratedLufs)},
            {QStringLiteral("loudnessRangeLu"), l.loudnessRangeLu},
            {QStringLiteral("maxMomentaryLufs"), finite(l.maxMomentaryLufs)},
            {QStringLiteral("maxShortTermLufs"), finite(l.maxShortTermLufs)},
            {QStringLiteral("samplePeak"), pair(l.samplePeak)},
            {QStringLiteral("truePeak"), pair(l.truePeak)},
            {QStringLiteral("frames"), double(l.frames)},
            {QStringLiteral("momentaryReady"), l.momentaryReady},
            {QStringLiteral("shortTermReady"), l.shortTermReady},
            {QStringLiteral("integratedReady"), l.integratedReady},
            {QStringLiteral("lraReady"), l.lraReady},
            {QStringLiteral("lraStable"), l.lraStable}};
}

// Limiter readings count only for a block that really reached the output with the user's mutes applied.
QJsonObject mixMeter(const MeterFrame &frame, const QJsonObject &mix, const Settings &settings, bool running)
{
    const QJsonObject protection = mix.value(QLatin1String("protection")).toObject();
    const bool enabled = protection.value(QLatin1String("enabled")).toBool();
    const bool truePeak = protection.value(QLatin1String("truePeak")).toBool();
    const session::NodeMeter *node
        = findNode(frame.mixes, frame.mixCount, SessionModel::graphId(mix.value(QLatin1String("id")).toString()));
    if (!node)
        return {{QStringLiteral("available"), false},
                {QStringLiteral("limiter"), limiterJson(false, enabled, truePeak, nullptr)}};
    QJsonObject meter = nodeLevel(*node);
    meter.insert(QStringLiteral("latencyFrames"), node->latencyFrames);
    meter.insert(QStringLiteral("available"), running);
    const bool limiter = running && !settings.outputMuted && (!settings.micMuted || node->microphoneMuted)
                         && mix.value(QLatin1String("muted")) != QJsonValue(true) && node->limiterActive;
    meter.insert(QStringLiteral("loudness"), loudnessJson(*node, running));
    meter.insert(QStringLiteral("limiter"), limiter ? limiterJson(true, node->protection, node->truePeak, node)
                                                    : limiterJson(false, enabled, truePeak, nullptr));
    return meter;
}

QJsonObject busMeterJson(const Mixer::BusMeters &bus)
{
    QJsonObject meter = stereoMeterJson(bus.output);
    meter.insert(QStringLiteral("sources"), QJsonObject{{QStringLiteral("mic"), stereoMeterJson(bus.mic)},
                                                        {QStringLiteral("music"), stereoMeterJson(bus.music)},
                                                        {QStringLiteral("system"), stereoMeterJson(bus.system)},
                                                        {QStringLiteral("effects"), stereoMeterJson(bus.effects)}});
    meter.insert(QStringLiteral("compressorReductionDb"), double(bus.compressorReductionDb));
    meter.insert(QStringLiteral("limiterReductionDb"), double(bus.limiterReductionDb));
    meter.insert(QStringLiteral("duckReductionDb"), double(bus.duckReductionDb));
    QJsonArray modules;
    for (const ModuleMeter &module : bus.modules)
        modules.append(QJsonObject{{QStringLiteral("input"), stereoMeterJson(module.input)},
                                   {QStringLiteral("output"), stereoMeterJson(module.output)},
                                   {QStringLiteral("gainReductionDb"), double(module.gainReductionDb)}});
    meter.insert(QStringLiteral("modules"), modules);
    QJsonArray eq;
    for (const float gain : bus.eqDynamicDb)
        eq.append(double(gain));
    meter.insert(QStringLiteral("eqDynamicDb"), eq);
    meter.insert(QStringLiteral("truePeak"), pair(bus.truePeak));
    meter.insert(QStringLiteral("gateReductionDb"), double(bus.gateReductionDb));
    meter.insert(QStringLiteral("deessReductionDb"), double(bus.deessReductionDb));
    meter.insert(QStringLiteral("denoiseSpeechProbability"), double(bus.denoiseSpeechProbability));
    return meter;
}

// The kept peak pair of built-in source k (microphone, music, system, effects) in the level record.
QJsonArray keptPeak(const CoreState &core, std::size_t k)
{
    return pair(core.levelSummary[6 + 2 * k], core.levelSummary[7 + 2 * k]);
}

// The level record told apart by its bytes (plain floats), without building a list for every look.
double levelRecord(const CoreState &core)
{
    return double(qHashBits(core.levelSummary.data(), sizeof(core.levelSummary)));
}

} // namespace

QJsonObject Runtime::sessionMeters() const
{
    const CoreState &core = *core_;
    const MeterFrame &frame = *core.meterFrame;
    const QJsonObject &document = session_->model.document();
    const bool running = core.running;

    QJsonObject channels;
    for (const QJsonValue &value : document.value(QLatin1String("channels")).toArray()) {
        const QString id = value.toObject().value(QLatin1String("id")).toString();
        channels.insert(id, nodeMeter(frame.channels, frame.channelCount, SessionModel::graphId(id), running));
    }
    QJsonObject mixes;
    for (const QJsonValue &value : document.value(QLatin1String("mixes")).toArray()) {
        const QJsonObject mix = value.toObject();
        mixes.insert(mix.value(QLatin1String("id")).toString(), mixMeter(frame, mix, core.settings, running));
    }

    QJsonObject sources;
    const CaptureSources &captures = *core.captures;
    // The live capture peak of the system source joins here once the capture reports one.
    const bool online[] = {running, running && captures.externalCapture.active(),
                           running && captures.systemCapture.readyForAdmission(), running};
    const char *const builtIn[] = {"source-mic", "source-music", "source-system", "source-effects"};
    for (std::size_t k = 0; k < 4; ++k) {
        QJsonObject source{{QStringLiteral("peak"), keptPeak(core, k)}, {QStringLiteral("online"), online[k]}};
        if (k == 2)
            source.insert(QStringLiteral("status"), builtInCaptureSnapshot(true));
        sources.insert(QLatin1String(builtIn[k]), source);
    }
    const QJsonArray inputs = core.audioStatus.value(QLatin1String("inputs")).toArray();
    for (const QJsonValue &binding : core.savedInputBindings) {
        const QString sourceId = binding.toObject().value(QLatin1String("sourceId")).toString();
        const QString graphId = QString::number(SessionModel::graphId(sourceId));
        QJsonObject entry;
        for (const QJsonValue &input : inputs)
            if (input.toObject().value(QLatin1String("source")).toString() == graphId) {
                entry = input.toObject();
                break;
            }
        const QJsonValue peak = entry.value(QLatin1String("peak"));
        sources.insert(sourceId, QJsonObject{{QStringLiteral("peak"), peak.isArray() ? peak : pair(0.0f, 0.0f)},
                                             {QStringLiteral("online"),
                                              running && entry.value(QLatin1String("connected")).toBool()},
                                             {QStringLiteral("status"), entry}});
    }
    for (const auto &[sourceId, capture] : captures.applications) {
        const QJsonObject status = capture->snapshot();
        // The capture's own level reading joins here once the capture reports one.
        const bool capturing = status.value(QLatin1String("captureState")).toString() == u"capturing";
        sources.insert(sourceId,
                       QJsonObject{{QStringLiteral("peak"), pair(0.0f, 0.0f)},
                                   {QStringLiteral("online"),
                                    running && capture->admitted() && capture->active() && capturing},
                                   {QStringLiteral("status"), status}});
    }
    for (auto it = core.applicationSelections.constBegin(); it != core.applicationSelections.constEnd(); ++it) {
        if (captures.applications.count(it.key()))
            continue;
        QJsonObject status{{QStringLiteral("selected"), true}, {QStringLiteral("captureState"), QStringLiteral("offline")}};
        if (const QJsonValue error = core.applicationStartErrors.value(it.key()); !error.isUndefined())
            status.insert(QStringLiteral("error"), error);
        sources.insert(it.key(), QJsonObject{{QStringLiteral("peak"), pair(0.0f, 0.0f)},
                                             {QStringLiteral("online"), false},
                                             {QStringLiteral("status"), status}});
    }

    QJsonObject sends;
    for (const QJsonValue &value : document.value(QLatin1String("sends")).toArray()) {
        const QString id = value.toObject().value(QLatin1String("id")).toString();
        sends.insert(id, nodeMeter(frame.sends, frame.sendCount, SessionModel::graphId(id), running));
    }
    // The copies a sound-effect slot added to the graph, under their graph ids.
    for (const EffectRoute &route : core.effectRoutes) {
        if (!route.active)
            continue;
        for (const std::uint64_t id : route.channels)
            if (findNode(frame.channels, frame.channelCount, id))
                channels.insert(QString::number(id), nodeMeter(frame.channels, frame.channelCount, id, running));
        for (const std::uint64_t id : route.sends)
            if (findNode(frame.sends, frame.sendCount, id))
                sends.insert(QString::number(id), nodeMeter(frame.sends, frame.sendCount, id, running));
    }

    return {{QStringLiteral("sources"), sources},
            {QStringLiteral("channels"), channels},
            {QStringLiteral("sends"), sends},
            {QStringLiteral("mixes"), mixes},
            {QStringLiteral("frame"), QString::number(frame.position)},
            {QStringLiteral("sampleFrames"), qint64(frame.frames)}};
}

void Runtime::addMeterState(QJsonObject &state) const
{
    const CoreState &core = *core_;
    static const char *const kSources[] = {"mic", "music", "system", "effects"};
    QJsonObject sourceMeters;
    for (std::size_t k = 0; k < 4; ++k)
        sourceMeters.insert(QLatin1String(kSources[k]), QJsonObject{{QStringLiteral("peak"), keptPeak(core, k)}});
    state.insert(QStringLiteral("sourceMeters"), sourceMeters);

    // The host's last merged frame while one exists, else the fixed mixer's own meters and latencies.
    const MeterFrame &frame = *core.meterFrame;
    const Mixer &mixer = *core.mixer;
    const bool host = core.audioHost != nullptr;
    const Mixer::BusMeters &monitor = host ? frame.monitor : mixer.meters[0];
    const Mixer::BusMeters &live = host ? frame.live : mixer.meters[1];
    state.insert(QStringLiteral("busMeters"), QJsonObject{{QStringLiteral("monitor"), busMeterJson(monitor)},
                                                          {QStringLiteral("live"), busMeterJson(live)}});
    const std::int32_t monitorProcessing = host ? frame.monitorLatencyFrames : mixer.monitorLatencyFrames();
    const std::int32_t liveProcessing = host ? frame.liveLatencyFrames : mixer.latencyFrames(true);
    const std::int32_t monitorBus = host ? frame.monitorMixLatencyFrames : mixer.latencyFrames(false);
    state.insert(QStringLiteral("monitorProcessingLatencyMs"), milliseconds(monitorProcessing));
    state.insert(QStringLiteral("liveProcessingLatencyMs"), milliseconds(liveProcessing));
    state.insert(QStringLiteral("busProcessingLatencyMs"),
                 QJsonObject{{QStringLiteral("monitor"), milliseconds(monitorBus)},
                             {QStringLiteral("live"), milliseconds(liveProcessing)}});
}

// Every meter block follows the merged frame: its position moves with each frame the poll copies, and a stop
// puts a fresh frame in place under a new audio generation. The position comes first, so that a new frame
// ends the comparison at once.
void sessionMetersInputs(const Runtime &runtime, BlockInputs &inputs)
{
    const CoreState &core = runtime.coreState();
    const MeterFrame &frame = *core.meterFrame;
    const CaptureSources &captures = *core.captures;
    inputs << frame.position << core.audioGeneration << frame.frames << core.running << core.settingsChanges
           << levelRecord(core) << runtime.sessionState().model.document() << core.savedInputBindings
           << core.audioStatus.value(QLatin1String("inputs")).toArray() << core.applicationSelections
           << core.applicationStartErrors << captures.systemCapture.readyForAdmission()
           << captures.externalCapture.active();
    runtime.builtInCaptureInputs(true, inputs);
    for (const auto &[sourceId, capture] : captures.applications)
        inputs << sourceId << capture->snapshot() << capture->admitted() << capture->active();
}

void addSessionMetersState(const Runtime &runtime, QJsonObject &state)
{
    state.insert(QStringLiteral("sessionMeters"), runtime.sessionMeters());
}

// Without a host the fixed mixer's latencies follow the settings it was configured with, and its meters are
// told apart by their bytes (plain floats: no padding).
quint64 busMetersChanges(const Runtime &runtime)
{
    const CoreState &core = runtime.coreState();
    const MeterFrame &frame = *core.meterFrame;
    const double fixedMeters
        = core.audioHost ? 0.0 : double(qHashBits(core.mixer->meters.data(), 2 * sizeof(Mixer::BusMeters)));
    core.busMeterInputs.next() << frame.position << core.audioGeneration << frame.frames << (core.audioHost != nullptr)
                               << core.settingsChanges << levelRecord(core) << fixedMeters;
    return core.busMeterInputs.look();
}

void addBusMetersState(const Runtime &runtime, QJsonObject &state)
{
    runtime.addMeterState(state);
}

} // namespace parv::engine
