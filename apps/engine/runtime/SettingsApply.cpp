// Applying a new settings record: validation, the session document's bus settings, the fixed mixer and the
// one setting persisted under its own key. Main thread.
//
// While audio runs the host applies the record and flushes what a mute or latency change made stale; without
// it the outputs to flush are the runtime's own stream rings (none exist in this engine). The endpoint flushes
// are reached only where a virtual endpoint transport reports ready.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "audio/Output.h"
#include "audio/WasapiAudio.h"
#include "effects/Mixer.h"
#include "graph/PrivacyDependencies.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/SettingsFlush.h"
#include "runtime/SettingsApplyRefusal.h"
#include "session/SettingsPaths.h"
#include "session/SessionConfig.h"

#include <QSettings>

namespace parv::engine {

std::function<bool(const parv::Settings &, QString &)> detail::settingsApplyRefusal;

namespace {

// Checks the voice fields of one bus that the per-field ranges cannot see.
bool validBus(const BusSettings &bus, QString &error)
{
    const VoiceSettings &voice = bus.voice;
    if (!(voice.gateSidechainHPHz < voice.gateSidechainLPHz) || !(voice.reverbLowCutHz < voice.reverbHighCutHz)) {
        error = QStringLiteral("低切频率必须低于高切频率");
        return false;
    }
    for (std::size_t band = 0; band < voice.eqDynamic.size(); ++band) {
        if (voice.eqDynamic[band] && (voice.eqType[band] < 0 || voice.eqType[band] > 2)) {
            error = QStringLiteral("动态 EQ 仅支持 Bell 与 Shelf 滤波器");
            return false;
        }
    }
    return true;
}

bool sourceMutesDiffer(const BusSettings &a, const BusSettings &b)
{
    return a.muted != b.muted || a.micMuted != b.micMuted || a.musicMuted != b.musicMuted
           || a.systemMuted != b.systemMuted || a.effectsMuted != b.effectsMuted;
}

} // namespace

SettingsFlush staleOutputs(const Settings &current, const Settings &next)
{
    const bool live = sourceMutesDiffer(next.live, current.live);
    bool monitor = sourceMutesDiffer(next.monitor, current.monitor) || next.previewLive != current.previewLive;
    if (!monitor)
        monitor = (next.previewLive && live) || next.sidechainAudition != current.sidechainAudition;
    return {monitor, live};
}

SettingsFlush staleOutputs(Mixer &mixer, const Settings &current, const Settings &next)
{
    const int monitorLatency = mixer.monitorLatencyFrames();
    const int liveLatency = mixer.latencyFrames(true);
    mixer.configure(next);
    const SettingsFlush mutes = staleOutputs(current, next);
    return {mutes.monitor || mixer.monitorLatencyFrames() != monitorLatency,
            mutes.live || mixer.latencyFrames(true) != liveLatency};
}

bool Runtime::set(const QString &path, const QJsonValue &value, Settings &settings, QString &error) const
{
    return setSettingsPath(path, value, settings, error);
}

QJsonObject Runtime::busJson(const BusSettings &bus) const
{
    return engine::busJson(bus);
}

QJsonObject Runtime::sceneSettings() const
{
    return sceneSettingsJson(core_->settings);
}

bool Runtime::applyBus(const QJsonObject &bus, const QString &name, Settings &settings, QString &error) const
{
    return applyBusObject(bus, name, settings, error);
}

const Settings &Runtime::settings() const
{
    return core_->settings;
}

bool Runtime::configureSettings(const Settings &next, QString &error, bool keepComparison)
{
    CoreState &core = *core_;
    const Settings &current = core.settings;

    if (next.micMuted || next.emergency) {
        // A muted microphone ends any audition of it, even when the record is refused below.
        core.auditionEffectId.clear();
        core.auditionMode = 0;
        cancelTuningAnalysis();
    }
    if (!validBus(next.monitor, error) || !validBus(next.live, error))
        return false;
    if (detail::settingsApplyRefusal && !detail::settingsApplyRefusal(next, error))
        return false;

    if (session_->sessionGraph && !carryBusSettings(next, error))
        return false;

    const bool micChanged = next.micMuted != current.micMuted;
    const bool outputMuteRising = next.outputMuted && !current.outputMuted;
    const bool previewLiveChanged = next.previewLive != current.previewLive;
    if (micChanged || next.emergency != current.emergency)
        core.spectrum = QJsonObject();

    if (const std::shared_ptr<WasapiAudio> host = core.running ? core.audioHost : nullptr) {
        SettingsFlush flush = staleOutputs(*core.mixer, current, next);
        // The session graph renders the buses: their changes reached it above as a document change that the
        // hand-over carries (a mute glides), and the fixed mixer's latency is not what plays. Only what the
        // graph does not render leaves an output stale: the preview's source and the side-chain audition.
        if (session_->sessionGraph)
            flush = {next.previewLive != current.previewLive || next.sidechainAudition != current.sidechainAudition, false};
        if (!host->configure(core.mixer->settings, flush.monitor, flush.live, error, keepComparison)) {
            if (outputMuteRising)
                core.settings.outputMuted = true;
            core.mixer->configure(core.settings);
            fail(error, false);
            return false;
        }
        core.settings = core.mixer->settings;
        ++core.settingsChanges;
        if (!flushRunningEndpoint(micChanged, outputMuteRising, flush.live, error))
            return false;
    } else {
        // Whatever a capture ring held was recorded under the old microphone mute (no capture ring exists yet).
        const SettingsFlush flush = micChanged ? SettingsFlush{true, true} : staleOutputs(current, next);
        if (!flushOutputs(flush.monitor, flush.live, error, true))
            return false;
        core.mixer->configure(next);
        core.settings = core.mixer->settings;
        ++core.settingsChanges;
    }

    if (previewLiveChanged) {
        QSettings &store = core.storeForWrite();
        store.setValue(QStringLiteral("devices/previewLiveV1"), core.settings.previewLive);
        store.sync();
        if (store.status() != QSettings::NoError) {
            error = QStringLiteral("监听复制模式已应用，但保存失败");
            return false;
        }
    }
    return true;
}

bool Runtime::flushRunningEndpoint(bool micChanged, bool outputMuteRising, bool liveFlush, QString &error)
{
    CoreState &core = *core_;
    EndpointTransport &transport = audioEndpoint();
    if (micChanged && core.settings.micMuted && transport.ready()) {
        // The virtual endpoints must not keep microphone audio recorded before the mute.
        session::Config config;
        if (!session_->model.toGraphConfig(config, error)) {
            fail(error, false);
            return false;
        }
        for (session::Source &source : config.sources)
            for (const QJsonValue &binding : core.savedInputBindings)
                if (source.nodeId == SessionModel::graphId(binding.toObject().value(QLatin1String("sourceId")).toString()))
                    source.microphone = true;
        const session::PrivacyDependencies marked = session::privacyDependencies(config, nullptr);
        std::vector<std::uint64_t> mixes;
        for (std::size_t i = 0; i < config.mixes.size() && i < marked.mixes.size(); ++i)
            if (marked.mixes[i])
                mixes.push_back(config.mixes[i].nodeId);
        if (!flushEndpointMixes(mixes, error))
            return false;
    }
    if (outputMuteRising && transport.ready() && !transport.flush()) {
        error = QStringLiteral("输出静音清空确认失败");
        fail(error, false);
        return false;
    }
    if (liveFlush && transport.ready())
        return flushLiveEndpoint(QStringLiteral("直播端点清空确认失败"), error);
    return true;
}

bool Runtime::flushLiveEndpoint(const QString &failure, QString &error)
{
    // The endpoint stays muted while its old audio is cleared, and stays so when the clear is not confirmed.
    const bool held = core_->outputSafetyHold.exchange(true);
    if (audioEndpoint().flush()) {
        core_->outputSafetyHold.exchange(held);
        return true;
    }
    fail(failure, false);
    error = core_->statusError;
    return false;
}

bool Runtime::persistUserMicMuted()
{
    QSettings &store = core_->storeForWrite();
    store.setValue(QStringLiteral("safety/userMicMuted"), core_->settings.micMuted);
    store.sync();
    return store.status() == QSettings::NoError;
}

bool Runtime::flushOutputs(bool monitor, bool live, QString &error, bool force)
{
    const std::shared_ptr<WasapiAudio> host = core_->running ? core_->audioHost : nullptr;
    if (host && !host->flush(monitor, live, error, force)) {
        fail(error, false);
        return false;
    }
    // The runtime's own playback rings drop what they hold at their reader's next pull.
    if (monitor && core_->monitorStream)
        core_->monitorStream->resetRequested.exchange(true, std::memory_order_acq_rel);
    if (live && core_->liveStream)
        core_->liveStream->resetRequested.exchange(true, std::memory_order_acq_rel);
    if (host)
        return true;
    // Without a host only the endpoint can hold stale live audio besides the rings.
    if (live && audioEndpoint().ready())
        return flushLiveEndpoint(QStringLiteral("直播端点清空确认失败，保持紧急静音"), error);
    return true;
}

} // namespace parv::engine
