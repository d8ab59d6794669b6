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
#include "session/ObjectText.h"
#include "session/SessionModel.h"

#include <QHashFunctions>
#include <QJsonArray>

#include <cmath>

namespace parv::engine {

namespace {

// Both values are zero. Stands in as the peak of sources that have no reading of their own.
constexpr std::array<float, 2> kSilent{};

// Not-yet-ready loudness is minus infinity: null on the wire.
QJsonValue finite(double value)
{
    // NaN and plus infinity become null as well, since JSON has no number for any of them.
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue();
}

// Assumes the fixed rate of 48000 frames per second: 480 frames give 480 * 1000 / 48000 = 10 ms.
double milliseconds(std::int32_t frames)
{
    return double(frames) * 1000.0 / 48000.0;
}

// The one JSON form of a stereo meter, for the session meters and the bus meters alike.
template <typename Object>
Object stereoMeterJson(const std::array<float, 2> &peak, const std::array<float, 2> &rms)
{
    // Object is either QJsonObject, for a tree, or ObjectText, for direct text. The templates here
    // use only what both offer, so one body serves both forms and their keys cannot drift apart.
    Object meter;
    meter.insert(QStringLiteral("peak"), jsonNumbers(peak));
    meter.insert(QStringLiteral("rms"), jsonNumbers(rms));
    return meter;
}

// Unpacks a StereoMeter for the overload above; node meters call that one directly, because they
// keep peak and RMS as separate fields.
template <typename Object>
Object stereoMeterJson(const StereoMeter &meter)
{
    return stereoMeterJson<Object>(meter.peak, meter.rms);
}

// A stereo meter that nothing joins, as a value of its own: written straight as text.
struct StereoMeterValue
{
    // Holds a reference, not a copy, so the value must be used while the meter it was made from
    // still exists. The callers here create it inside the insert call.
    const StereoMeter &meter;

    // The keys are spelled out by hand and must match those in stereoMeterJson, or the text form
    // and the tree form would differ.
    void write(QByteArray &text) const
    {
        text.append("{\"peak\":");
        jsonNumbers(meter.peak).write(text);
        text.append(",\"rms\":");
        jsonNumbers(meter.rms).write(text);
        text.append('}');
    }
    // Left implicit so that the same insert call also works on a QJsonObject, which takes a
    // QJsonValue.
    operator QJsonValue() const { return stereoMeterJson<QJsonObject>(meter); }
};

// The search stops at the smaller of count and N, so a count above the array's capacity cannot
// read past its end. Returns the first match, or null. The pointer leads into the caller's frame
// and is valid only as long as that frame.
template <std::size_t N>
const session::NodeMeter *findNode(const std::array<session::NodeMeter, N> &nodes, std::uint64_t count,
                                   std::uint64_t id)
{
    for (std::uint64_t i = 0; i < count && i < N; ++i)
        if (nodes[i].id == id)
            return &nodes[i];
    return nullptr;
}

// A node's level is what leaves it.
template <typename Object, std::size_t N>
Object nodeMeter(const std::array<session::NodeMeter, N> &nodes, std::uint64_t count, std::uint64_t id,
                 bool running)
{
    const session::NodeMeter *node = findNode(nodes, count, id);
    // A node absent from the frame gets no "peak" or "rms" at all, only "available": false.
    // Readers must check that flag before looking for levels.
    if (!node) {
        Object meter;
        meter.insert(QStringLiteral("available"), false);
        return meter;
    }
    // The levels are written even when the engine is not running; only "available" tells whether
    // they are current.
    Object meter = stereoMeterJson<Object>(node->outputPeak, node->outputRms);
    meter.insert(QStringLiteral("available"), running);
    return meter;
}

// Writes the same set of keys whether or not there is a reading, so a reader never has to handle a
// missing field.
template <typename Object>
Object limiterJson(bool available, bool enabled, bool truePeak, const session::NodeMeter *node)
{
    const session::NodeMeter idle;
    // The node may be null only when available is false; it is dereferenced otherwise. Both
    // choices are existing objects, so the reference binds without a copy.
    const session::NodeMeter &n = available ? *node : idle;
    Object limiter;
    limiter.insert(QStringLiteral("available"), available);
    limiter.insert(QStringLiteral("enabled"), enabled);
    limiter.insert(QStringLiteral("truePeak"), truePeak);
    limiter.insert(QStringLiteral("inputPeak"), jsonNumbers(n.preLimiterPeak));
    limiter.insert(QStringLiteral("outputPeak"), jsonNumbers(n.postLimiterPeak));
    limiter.insert(QStringLiteral("gainReductionDb"), double(n.gainReductionDb));
    limiter.insert(QStringLiteral("meterFrames"), qint64(n.limiterFrames));
    // A double holds whole counts exactly up to 2^53, which at 48000 frames per second is
    // thousands of years.
    limiter.insert(QStringLiteral("processedFrames"), double(n.framesProcessed));
    limiter.insert(QStringLiteral("latencyFrames"), n.limiterLatencyFrames);
    limiter.insert(QStringLiteral("sampleRate"), 48000);
    return limiter;
}

// Availability needs a running engine, a node that measures loudness and a valid measurement. The
// figures are written either way, with those that may be infinite passed through finite().
template <typename Object>
Object loudnessJson(const session::NodeMeter &node, bool running)
{
    const LoudnessMeter::Snapshot &l = node.loudness;
    Object loudness;
    loudness.insert(QStringLiteral("available"), running && node.hasLoudness && node.loudnessValid);
    loudness.insert(QStringLiteral("momentaryLufs"), finite(l.momentaryLufs));
    loudness.insert(QStringLiteral("shortTermLufs"), finite(l.shortTermLufs));
    loudness.insert(QStringLiteral("integratedLufs"), finite(l.integratedLufs));
    loudness.insert(QStringLiteral("loudnessRangeLu"), l.loudnessRangeLu);
    loudness.insert(QStringLiteral("maxMomentaryLufs"), finite(l.maxMomentaryLufs));
    loudness.insert(QStringLiteral("maxShortTermLufs"), finite(l.maxShortTermLufs));
    loudness.insert(QStringLiteral("samplePeak"), jsonNumbers(l.samplePeak));
    loudness.insert(QStringLiteral("truePeak"), jsonNumbers(l.truePeak));
    loudness.insert(QStringLiteral("frames"), double(l.frames));
    loudness.insert(QStringLiteral("momentaryReady"), l.momentaryReady);
    loudness.insert(QStringLiteral("shortTermReady"), l.shortTermReady);
    loudness.insert(QStringLiteral("integratedReady"), l.integratedReady);
    loudness.insert(QStringLiteral("lraReady"), l.lraReady);
    loudness.insert(QStringLiteral("lraStable"), l.lraStable);
    return loudness;
}

// Limiter readings count only for a block that really reached the output with the user's mutes applied.
template <typename Object>
Object mixMeter(const MeterFrame &frame, const QJsonObject &mix, const Settings &settings, bool running)
{
    // These two come from the document and are used only when there is no live limiter reading. A
    // mix without a "protection" object reads as false for both.
    const QJsonObject protection = mix.value(QLatin1String("protection")).toObject();
    const bool enabled = protection.value(QLatin1String("enabled")).toBool();
    const bool truePeak = protection.value(QLatin1String("truePeak")).toBool();
    // The frame knows nodes by numeric graph id, so the document's text id is converted before the
    // search.
    const session::NodeMeter *node
        = findNode(frame.mixes, frame.mixCount, SessionModel::graphId(mix.value(QLatin1String("id")).toString()));
    if (!node) {
        Object meter;
        meter.insert(QStringLiteral("available"), false);
        meter.insert(QStringLiteral("limiter"), limiterJson<Object>(false, enabled, truePeak, nullptr));
        return meter;
    }
    Object meter = stereoMeterJson<Object>(node->outputPeak, node->outputRms);
    meter.insert(QStringLiteral("latencyFrames"), node->latencyFrames);
    meter.insert(QStringLiteral("available"), running);
    // With the microphone muted in the settings, the reading waits for a block whose node reports
    // the mute too. Until then, and while the output or this mix is muted, the limiter is shown as
    // unavailable. A mix without a "muted" field counts as not muted.
    const bool limiter = running && !settings.outputMuted && (!settings.micMuted || node->microphoneMuted)
                         && mix.value(QLatin1String("muted")) != QJsonValue(true) && node->limiterActive;
    meter.insert(QStringLiteral("loudness"), loudnessJson<Object>(*node, running));
    // A live reading reports the protection flags the node really used; the fallback reports those
    // of the document and passes a null node.
    meter.insert(QStringLiteral("limiter"), limiter ? limiterJson<Object>(true, node->protection, node->truePeak, node)
                                                    : limiterJson<Object>(false, enabled, truePeak, nullptr));
    return meter;
}

template <typename Object>
Object busMeterJson(const Mixer::BusMeters &bus)
{
    // The output meter is built as an Object because more keys join it below. The inner meters
    // stay complete as they are, so they go in as StereoMeterValue.
    Object meter = stereoMeterJson<Object>(bus.output);
    Object sources;
    sources.insert(QStringLiteral("mic"), StereoMeterValue{bus.mic});
    sources.insert(QStringLiteral("music"), StereoMeterValue{bus.music});
    sources.insert(QStringLiteral("system"), StereoMeterValue{bus.system});
    sources.insert(QStringLiteral("effects"), StereoMeterValue{bus.effects});
    meter.insert(QStringLiteral("sources"), sources);
    meter.insert(QStringLiteral("compressorReductionDb"), double(bus.compressorReductionDb));
    meter.insert(QStringLiteral("limiterReductionDb"), double(bus.limiterReductionDb));
    meter.insert(QStringLiteral("duckReductionDb"), double(bus.duckReductionDb));
    // The entries keep the order of bus.modules and carry no name, so a reader can tell them apart
    // only by position.
    ArrayOf<Object> modules;
    for (const ModuleMeter &module : bus.modules) {
        Object entry;
        entry.insert(QStringLiteral("input"), StereoMeterValue{module.input});
        entry.insert(QStringLiteral("output"), StereoMeterValue{module.output});
        entry.insert(QStringLiteral("gainReductionDb"), double(module.gainReductionDb));
        modules.append(entry);
    }
    meter.insert(QStringLiteral("modules"), modules);
    meter.insert(QStringLiteral("eqDynamicDb"), jsonNumbers(bus.eqDynamicDb));
    meter.insert(QStringLiteral("truePeak"), jsonNumbers(bus.truePeak));
    meter.insert(QStringLiteral("gateReductionDb"), double(bus.gateReductionDb));
    meter.insert(QStringLiteral("deessReductionDb"), double(bus.deessReductionDb));
    meter.insert(QStringLiteral("denoiseSpeechProbability"), double(bus.denoiseSpeechProbability));
    return meter;
}

// The kept peak pair of built-in source k (microphone, music, system, effects) in the level record.
JsonNumbers<float> keptPeak(const CoreState &core, std::size_t k)
{
    // The pairs start at index 6: k = 0 reads 6 and 7, k = 3 reads 12 and 13. The span points into
    // the record and copies nothing, so the result must be used while the record is in place.
    return {std::span<const float>(core.levelSummary.data() + 6 + 2 * k, 2)};
}

// The level record told apart by its bytes (plain floats), without building a list for every look.
double levelRecord(const CoreState &core)
{
    // Equal bytes give an equal number, so an unchanged record never looks changed. The reverse is
    // not certain: two different records may share a hash, and the conversion to double rounds a
    // large one. The sizeof covers the floats only because the record holds them in place.
    return double(qHashBits(core.levelSummary.data(), sizeof(core.levelSummary)));
}

template <typename Object>
Object sessionMetersOf(const Runtime &runtime)
{
    // The frame and the captures are dereferenced without a check, so both must be set in
    // CoreState before any meters are asked for.
    const CoreState &core = runtime.coreState();
    const MeterFrame &frame = *core.meterFrame;
    const QJsonObject &document = runtime.sessionState().model.document();
    const bool running = core.running;

    // Channels follow the document, not the frame: one the graph does not hold yet still gets an
    // entry, marked unavailable.
    Object channels;
    for (const QJsonValue &value : document.value(QLatin1String("channels")).toArray()) {
        const QString id = value.toObject().value(QLatin1String("id")).toString();
        channels.insert(id, nodeMeter<Object>(frame.channels, frame.channelCount, SessionModel::graphId(id), running));
    }
    Object mixes;
    for (const QJsonValue &value : document.value(QLatin1String("mixes")).toArray()) {
        const QJsonObject mix = value.toObject();
        mixes.insert(mix.value(QLatin1String("id")).toString(), mixMeter<Object>(frame, mix, core.settings, running));
    }

    Object sources;
    const CaptureSources &captures = *core.captures;
    // The live capture peak of the system source joins here once the capture reports one.
    const bool online[] = {running, running && captures.externalCapture.active(),
                           running && captures.systemCapture.readyForAdmission(), running};
    // The order must match online[] above and the index k of keptPeak(), as one loop counter picks
    // from all three.
    const char *const builtIn[] = {"source-mic", "source-music", "source-system", "source-effects"};
    for (std::size_t k = 0; k < 4; ++k) {
        Object source;
        source.insert(QStringLiteral("peak"), keptPeak(core, k));
        source.insert(QStringLiteral("online"), online[k]);
        // Index 2 is the system source, the only built-in one that gets a "status".
        if (k == 2)
            source.insert(QStringLiteral("status"), runtime.builtInCaptureSnapshot(true));
        sources.insert(QLatin1String(builtIn[k]), source);
    }
    const QJsonArray inputs = core.audioStatus.value(QLatin1String("inputs")).toArray();
    for (const QJsonValue &binding : core.savedInputBindings) {
        const QString sourceId = binding.toObject().value(QLatin1String("sourceId")).toString();
        // The audio status names its inputs by graph id written as decimal text, so the id is
        // turned into text for the comparison below.
        const QString graphId = QString::number(SessionModel::graphId(sourceId));
        // Stays empty when no input matches. The source is still listed then, with silent peaks,
        // offline and with an empty status.
        QJsonObject entry;
        for (const QJsonValue &input : inputs)
            if (input.toObject().value(QLatin1String("source")).toString() == graphId) {
                entry = input.toObject();
                break;
            }
        // An array is passed on as received; its length and contents are not checked here.
        const QJsonValue peak = entry.value(QLatin1String("peak"));
        Object source;
        if (peak.isArray())
            source.insert(QStringLiteral("peak"), peak);
        else
            source.insert(QStringLiteral("peak"), jsonNumbers(kSilent));
        source.insert(QStringLiteral("online"), running && entry.value(QLatin1String("connected")).toBool());
        source.insert(QStringLiteral("status"), entry);
        sources.insert(sourceId, source);
    }
    for (const auto &[sourceId, capture] : captures.applications) {
        const QJsonObject status = capture->snapshot();
        // The capture's own level reading joins here once the capture reports one.
        const bool capturing = status.value(QLatin1String("captureState")).toString() == u"capturing";
        Object source;
        source.insert(QStringLiteral("peak"), jsonNumbers(kSilent));
        // An application counts as online only when the engine runs, its capture is both admitted
        // and active, and the snapshot says "capturing". Any one of these failing shows it
        // offline.
        source.insert(QStringLiteral("online"), running && capture->admitted() && capture->active() && capturing);
        source.insert(QStringLiteral("status"), status);
        sources.insert(sourceId, source);
    }
    // Covers applications that were selected but have no capture object, for example after a
    // failed start. Those with a capture were listed by the loop above and are skipped, so that an
    // offline entry does not take the same key.
    for (auto it = core.applicationSelections.constBegin(); it != core.applicationSelections.constEnd(); ++it) {
        if (captures.applications.count(it.key()))
            continue;
        QJsonObject status{{QStringLiteral("selected"), true}, {QStringLiteral("captureState"), QStringLiteral("offline")}};
        // Undefined means no error was recorded for this source, and the key is then left out.
        if (const QJsonValue error = core.applicationStartErrors.value(it.key()); !error.isUndefined())
            status.insert(QStringLiteral("error"), error);
        Object source;
        source.insert(QStringLiteral("peak"), jsonNumbers(kSilent));
        source.insert(QStringLiteral("online"), false);
        source.insert(QStringLiteral("status"), status);
        sources.insert(it.key(), source);
    }

    // Built like the channels: one entry for each send of the document, whether or not the frame
    // has a node for it.
    Object sends;
    for (const QJsonValue &value : document.value(QLatin1String("sends")).toArray()) {
        const QString id = value.toObject().value(QLatin1String("id")).toString();
        sends.insert(id, nodeMeter<Object>(frame.sends, frame.sendCount, SessionModel::graphId(id), running));
    }
    // The copies a sound-effect slot added to the graph, under their graph ids.
    for (const Runtime::EffectRoute &route : core.effectRoutes) {
        if (!route.active)
            continue;
        // The node is looked up first, so a copy that is not in the frame gets no entry, unlike a
        // document channel, which would be listed as unavailable. The key is the decimal graph id.
        for (const std::uint64_t id : route.channels)
            if (findNode(frame.channels, frame.channelCount, id))
                channels.insert(QString::number(id), nodeMeter<Object>(frame.channels, frame.channelCount, id, running));
        for (const std::uint64_t id : route.sends)
            if (findNode(frame.sends, frame.sendCount, id))
                sends.insert(QString::number(id), nodeMeter<Object>(frame.sends, frame.sendCount, id, running));
    }

    // The parts go in last because insertion into a QJsonObject takes their value at that moment:
    // an entry added to channels or sends afterwards would not appear in the result.
    Object meters;
    meters.insert(QStringLiteral("sources"), sources);
    meters.insert(QStringLiteral("channels"), channels);
    meters.insert(QStringLiteral("sends"), sends);
    meters.insert(QStringLiteral("mixes"), mixes);
    // Written as text, because a JSON number read as a double loses whole digits above 2^53.
    meters.insert(QStringLiteral("frame"), QString::number(frame.position));
    meters.insert(QStringLiteral("sampleFrames"), qint64(frame.frames));
    return meters;
}

template <typename Object>
void addMeterStateOf(const Runtime &runtime, Object &state)
{
    const CoreState &core = runtime.coreState();
    // Same order as the built-in sources in sessionMetersOf, since k also selects the peak pair;
    // only the key names differ.
    static const char *const kSources[] = {"mic", "music", "system", "effects"};
    Object sourceMeters;
    for (std::size_t k = 0; k < 4; ++k) {
        Object source;
        source.insert(QStringLiteral("peak"), keptPeak(core, k));
        sourceMeters.insert(QLatin1String(kSources[k]), source);
    }
    state.insert(QStringLiteral("sourceMeters"), sourceMeters);

    // The host's last merged frame while one exists, else the fixed mixer's own meters and latencies.
    const MeterFrame &frame = *core.meterFrame;
    const Mixer &mixer = *core.mixer;
    const bool host = core.audioHost != nullptr;
    // Index 0 of the mixer's meters is the monitor bus and index 1 the live bus. Both choices are
    // existing objects, so no meters are copied.
    const Mixer::BusMeters &monitor = host ? frame.monitor : mixer.meters[0];
    const Mixer::BusMeters &live = host ? frame.live : mixer.meters[1];
    Object busMeters;
    busMeters.insert(QStringLiteral("monitor"), busMeterJson<Object>(monitor));
    busMeters.insert(QStringLiteral("live"), busMeterJson<Object>(live));
    state.insert(QStringLiteral("busMeters"), busMeters);
    // The monitor has two figures: this one for "monitorProcessingLatencyMs" and monitorBus for
    // the per-bus object. The live bus has one, written in both places.
    const std::int32_t monitorProcessing = host ? frame.monitorLatencyFrames : mixer.monitorLatencyFrames();
    const std::int32_t liveProcessing = host ? frame.liveLatencyFrames : mixer.latencyFrames(true);
    const std::int32_t monitorBus = host ? frame.monitorMixLatencyFrames : mixer.latencyFrames(false);
    state.insert(QStringLiteral("monitorProcessingLatencyMs"), milliseconds(monitorProcessing));
    state.insert(QStringLiteral("liveProcessingLatencyMs"), milliseconds(liveProcessing));
    Object busProcessing;
    busProcessing.insert(QStringLiteral("monitor"), milliseconds(monitorBus));
    busProcessing.insert(QStringLiteral("live"), milliseconds(liveProcessing));
    state.insert(QStringLiteral("busProcessingLatencyMs"), busProcessing);
}

} // namespace

// The tree form; writeSessionMetersState runs the same template with ObjectText.
QJsonObject Runtime::sessionMeters() const
{
    return sessionMetersOf<QJsonObject>(*this);
}

void Runtime::addMeterState(QJsonObject &state) const
{
    addMeterStateOf(*this, state);
}

// Every meter block follows the merged frame: its position moves with each frame the poll copies, and a stop
// puts a fresh frame in place under a new audio generation. The position comes first, so that a new frame
// ends the comparison at once.
void sessionMetersInputs(const Runtime &runtime, BlockInputs &inputs)
{
    // Gathers the values that sessionMetersOf depends on, so that an unchanged block can be
    // recognised without building it.
    const CoreState &core = runtime.coreState();
    const MeterFrame &frame = *core.meterFrame;
    const CaptureSources &captures = *core.captures;
    // Besides the frame, this lists what can change while its position stands still, such as a new
    // binding, a start error or a capture becoming ready. A further value read by sessionMetersOf
    // belongs here as well, or its change may go unnoticed until the next frame. The settings
    // enter through their change counter.
    inputs << frame.position << core.audioGeneration << frame.frames << core.running << core.settingsChanges
           << levelRecord(core) << runtime.sessionState().model.document() << core.savedInputBindings
           << core.audioStatus.value(QLatin1String("inputs")).toArray() << core.applicationSelections
           << core.applicationStartErrors << captures.systemCapture.readyForAdmission()
           << captures.externalCapture.active();
    // The argument must match the one given to builtInCaptureSnapshot in sessionMetersOf, so that
    // the inputs describe the status actually written.
    runtime.builtInCaptureInputs(true, inputs);
    // Admission and activity are added beside the snapshot because the "online" flag tests them
    // separately.
    for (const auto &[sourceId, capture] : captures.applications)
        inputs << sourceId << capture->snapshot() << capture->admitted() << capture->active();
}

void addSessionMetersState(const Runtime &runtime, QJsonObject &state)
{
    state.insert(QStringLiteral("sessionMeters"), runtime.sessionMeters());
}

void writeSessionMetersState(const Runtime &runtime, ObjectText &state)
{
    state.insert(QStringLiteral("sessionMeters"), sessionMetersOf<ObjectText>(runtime));
}

// Without a host the fixed mixer's latencies follow the settings it was configured with, and its meters are
// told apart by their bytes (plain floats: no padding).
quint64 busMetersChanges(const Runtime &runtime)
{
    const CoreState &core = runtime.coreState();
    const MeterFrame &frame = *core.meterFrame;
    const double fixedMeters
        = core.audioHost ? 0.0 : double(qHashBits(core.mixer->meters.data(), 2 * sizeof(Mixer::BusMeters)));
    // Whether a host exists is an input of its own, because it decides where the meters come from
    // even if the other values agree. With a host the fixed mixer's meters are not shown, so they
    // enter as a constant 0.0; without one the hash covers two BusMeters, the monitor and the live
    // bus. The list must be filled completely before look() is called.
    core.busMeterInputs.next() << frame.position << core.audioGeneration << frame.frames << (core.audioHost != nullptr)
                               << core.settingsChanges << levelRecord(core) << fixedMeters;
    return core.busMeterInputs.look();
}

void addBusMetersState(const Runtime &runtime, QJsonObject &state)
{
    runtime.addMeterState(state);
}

void writeBusMetersState(const Runtime &runtime, ObjectText &state)
{
    // Calls the template directly, because Runtime::addMeterState accepts only a QJsonObject.
    addMeterStateOf(runtime, state);
}

} // namespace parv::engine
