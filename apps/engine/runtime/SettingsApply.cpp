// Applying a new settings record: validation, the session document's bus settings, the fixed mixer and the
// one setting persisted under its own key. Main thread.
//
// There is no audio host yet: every change takes the path without one, where the outputs to flush are the
// runtime's own stream rings (none exist yet) and the endpoint transport never reports ready here.

#include "runtime/Runtime.h"

#include "effects/Mixer.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/SettingsPaths.h"

#include <QSettings>

namespace parv::engine {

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
    Q_UNUSED(keepComparison); // only a running audio host keeps a comparison installed
    CoreState &core = *core_;
    const Settings &current = core.settings;

    if (next.micMuted || next.emergency) {
        // A muted microphone ends any audition of it, even when the record is refused below.
        core.auditionEffectId.clear();
        core.auditionMode = 0;
    }
    if (!validBus(next.monitor, error) || !validBus(next.live, error))
        return false;

    if (session_->sessionGraph && !carryBusSettings(next, error))
        return false;

    const bool micChanged = next.micMuted != current.micMuted;
    if (micChanged || next.emergency != current.emergency)
        core.spectrum = QJsonObject();
    bool liveChanged = sourceMutesDiffer(next.live, current.live);
    bool monitorChanged = sourceMutesDiffer(next.monitor, current.monitor) || next.previewLive != current.previewLive;
    if (!monitorChanged)
        monitorChanged = (next.previewLive && liveChanged) || next.sidechainAudition != current.sidechainAudition;

    if (micChanged) {
        // Whatever the capture ring held was recorded under the old mute.
        monitorChanged = true;
        liveChanged = true;
    }
    if (!flushOutputs(monitorChanged, liveChanged, error, true))
        return false;
    const bool previewLiveChanged = next.previewLive != current.previewLive;
    core.mixer->configure(next);
    core.settings = core.mixer->settings;
    ++core.settingsChanges;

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

bool Runtime::persistUserMicMuted()
{
    QSettings &store = core_->storeForWrite();
    store.setValue(QStringLiteral("safety/userMicMuted"), core_->settings.micMuted);
    store.sync();
    return store.status() == QSettings::NoError;
}

bool Runtime::flushOutputs(bool monitor, bool live, QString &error, bool force)
{
    // No audio host, no stream rings and no ready endpoint transport exist yet: nothing holds stale audio.
    Q_UNUSED(monitor);
    Q_UNUSED(live);
    Q_UNUSED(error);
    Q_UNUSED(force);
    return true;
}

} // namespace parv::engine
