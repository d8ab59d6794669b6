// "duckTelemetry": the inspected duck's readings from the last merged meter frame. Main thread. Unlike the
// effect telemetry it stays available under the emergency and microphone mutes: a duck is watched for what
// the mix does, and the mix still runs.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "runtime/CoreState.h"
#include "runtime/TelemetryBlocks.h"
#include "session/ObjectText.h"
#include "session/SessionModel.h"

#include <QJsonObject>

namespace parv::engine {

namespace {

// Builds the block for both output forms, so a field added here reaches the JSON object and the
// text writer alike. Once a mix is selected, meterFrame is read without a null test and must be
// set.
template <typename Object>
Object duckTelemetryOf(const Runtime &runtime)
{
    const CoreState &core = runtime.coreState();
    const QString &mixId = core.duckMixId;
    // With no mix inspected the block is empty and lacks even "available".
    if (mixId.isEmpty())
        return {};
    const QString &targetId = core.duckTargetChannelId;
    const session::DuckInspection &r = core.meterFrame->inspectedDuck;
    // No target channel is written as 0, and the frame's channelId must then be 0 too.
    const std::uint64_t target = targetId.isEmpty() ? 0 : SessionModel::graphId(targetId);
    // The frame may still hold the reading of an earlier selection; comparing both ids keeps it
    // from being shown under the new one.
    const bool available = core.running && !runtime.deviceStartRoutingPending() && r.valid
                           && r.mixId == SessionModel::graphId(mixId) && r.channelId == target;
    Object t;
    t.insert(QStringLiteral("available"), available);
    t.insert(QStringLiteral("mixId"), mixId);
    t.insert(QStringLiteral("targetChannelId"), targetId);
    // When unavailable, the readings are left out rather than sent as zeros.
    if (available) {
        t.insert(QStringLiteral("waveform"), jsonNumbers(r.target, r.sampleCount));
        t.insert(QStringLiteral("sidechainWaveform"), jsonNumbers(r.detector, r.sampleCount));
        t.insert(QStringLiteral("reductionDb"), double(r.meter.reductionDb));
        t.insert(QStringLiteral("voiceProbability"), double(r.meter.speechProbability));
        t.insert(QStringLiteral("voiceAvailable"), r.meter.speechValid);
        t.insert(QStringLiteral("triggered"), r.meter.ducking);
        t.insert(QStringLiteral("detectorDb"), double(r.meter.sidechainDb));
    }
    return objectOf<Object>(mixId, t);
}

} // namespace

QJsonObject Runtime::duckTelemetry() const
{
    return duckTelemetryOf<QJsonObject>(*this);
}

// Returns a count that advances when the frame position, audio generation, run state or selection
// differs from the previous call. A value the block reads but that is not gathered here cannot
// advance it by itself.
quint64 duckTelemetryChanges(const Runtime &runtime)
{
    const CoreState &core = runtime.coreState();
    const MeterFrame &frame = *core.meterFrame;
    core.duckTelemetryInputs.next() << frame.position << core.audioGeneration
                                    << (core.running && !runtime.deviceStartRoutingPending()) << core.duckMixId
                                    << core.duckTargetChannelId;
    return core.duckTelemetryInputs.look();
}

void addDuckTelemetryState(const Runtime &runtime, QJsonObject &state)
{
    state.insert(QStringLiteral("duckTelemetry"), runtime.duckTelemetry());
}

void writeDuckTelemetryState(const Runtime &runtime, ObjectText &state)
{
    state.insert(QStringLiteral("duckTelemetry"), duckTelemetryOf<ObjectText>(runtime));
}

} // namespace parv::engine
