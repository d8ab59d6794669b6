// Automatic device recovery, its arming and cancelling, the plug-in readiness it shares with arming, the
// predicate of work an audio start waits for, and the "autoRecovery" report. Main thread.

#include "devices/DeviceRecovery.h"

#include "audio/WasapiAudio.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioLifecycle.h"
#include "audio/RunSafety.h"
#include "devices/StartupRouting.h"
#include "plugins/IsolatedPlugin.h"
#include "runtime/PluginInstance.h"
#include "plugins/PluginRunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/RuntimeServices.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <set>

namespace parv::engine {

bool Runtime::PluginInstance::needsExplicitRecovery() const
{
    // The crash-safety record's fault flag is shared with the worker's watcher thread.
    return !error.isEmpty() || disabled || (runSafety && runSafety->faulted && runSafety->faulted->load());
}

bool Runtime::deviceRecoveryActive() const
{
    return core_->deviceRecovery && core_->deviceRecovery->active;
}

bool Runtime::audioDeclarationWorkPending(bool strict) const
{
    const CoreState &core = *core_;
    // A plug-in state capture, an unfinished background scene store, a scene save still due: each may
    // change what the session carries. A resource being installed may be one the session is about to load.
    // A clip load may still grow the cache; a tuning take or its proposal may still change the chain.
    if (!pluginHost().captureKind().isEmpty() || pluginHost().sceneStorePending() || core.sceneSaveTimer->isActive()
        || services().resources.busy() || effectPreparationPending() || tuningWorkPending())
        return true;
    return pluginHost().workPending(strict);
}

namespace {

// The VST3 effects the running document needs: of every channel, send and mix that is not muted (a send
// also not disabled), every enabled "vst3" effect.
std::set<QString> neededPluginEffects(const QJsonObject &document)
{
    std::set<QString> ids;
    for (const char *group : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &value : document.value(QLatin1String(group)).toArray()) {
            const QJsonObject object = value.toObject();
            if (object.value(QLatin1String("muted")).toBool()
                || (qstrcmp(group, "sends") == 0 && object.value(QLatin1String("enabled")) == QJsonValue(false)))
                continue;
            for (const QJsonValue &effect : object.value(QLatin1String("effects")).toArray()) {
                const QJsonObject e = effect.toObject();
                if (e.value(QLatin1String("type")) == QJsonValue(QLatin1String("vst3"))
                    && e.value(QLatin1String("enabled")) != QJsonValue(false))
                    ids.insert(e.value(QLatin1String("id")).toString());
            }
        }
    }
    return ids;
}

bool runningStatus(plugins::PluginStatus status)
{
    return status == plugins::PluginStatus::Ready || status == plugins::PluginStatus::Paused
           || status == plugins::PluginStatus::Late;
}

} // namespace

// A history-invalidated plug-in counts as ready only while the microphone stays muted and the ticket of
// the last mute still names this very instance, unchanged, under this controller and gate token.
static bool instanceReady(const Runtime &runtime, const QString &key, const Runtime::PluginInstance &instance)
{
    const plugins::PluginStatus status = instance.plugin->status();
    if (runningStatus(status))
        return true;
    const CoreState &core = runtime.coreState();
    if (status != plugins::PluginStatus::HistoryInvalidated || !core.settings.micMuted)
        return false;
    const auto ticket = core.micPrivacyTickets.find(key);
    return ticket != core.micPrivacyTickets.end() && ticket->second.owner == runtime.controlState().ownerGeneration
           && ticket->second.gateToken == core.runSafety->state().gateToken
           && ticket->second.plugin.lock() == instance.plugin && ticket->second.effect == instance.effect;
}

bool Runtime::deviceRecoveryPluginsReady(bool &pending, QString &error) const
{
    pending = false;
    const std::set<QString> needed = neededPluginEffects(session_->model.document());
    const auto &instances = pluginHost().instances();
    for (const QString &id : needed) {
        const auto found = instances.find(id);
        if (found == instances.end()) {
            pending = true;
            continue;
        }
        const PluginInstance &instance = found->second;
        if (instance.needsExplicitRecovery()) {
            error = QStringLiteral("插件需要明确恢复，自动设备恢复已停止：") + id;
            return false;
        }
        if (!instance.plugin) {
            pending = true;
            continue;
        }
        if (!instanceReady(*this, id, instance)) {
            error = QStringLiteral("插件处理状态未确认，自动设备恢复已停止：") + id;
            return false;
        }
    }
    for (const auto &[key, instance] : instances) {
        if (!key.startsWith(QLatin1String("runtime:")) || !needed.count(instance.instanceId))
            continue;
        if (instance.needsExplicitRecovery()) {
            error = QStringLiteral("音效插件需要明确恢复，自动设备恢复已停止");
            return false;
        }
        if (!instance.plugin) {
            pending = true;
            continue;
        }
        if (!instanceReady(*this, key, instance)) {
            error = QStringLiteral("音效插件准备未确认，自动设备恢复已停止");
            return false;
        }
    }
    return !pending;
}

bool Runtime::armDeviceRecovery(const AudioDeviceRequest *request, bool controlRecovery, bool nativeRecovery)
{
    CoreState &core = *core_;
    if (deviceRecoveryActive())
        return true;
    const audio::RunSafety::State word = core.runSafety->state();
    if (core.audioHost && !core.audioHost->deviceRecoveryAllowed()
        && !(controlRecovery && core.audioHost->controlRecoveryRequired())
        && !(nativeRecovery && core.audioHost->nativeRecoveryRequired()))
        return false;
    if (control_->controller.isNull() || control_->ownerGeneration == 0 || !core.routingValid)
        return false;
    if (word.exhausted())
        return false;
    const bool deviceOnly = !controlRecovery && !nativeRecovery;
    // A panic or the emergency mute is the user's stop: only a broken audio path is rebuilt under it.
    if ((word.has(audio::RunSafety::UserPanic) || core.settings.emergency) && deviceOnly)
        return false;
    if (!request && !core.running)
        return false;
    const QJsonObject report = startupRoutingSnapshot(startupRoutingState(), core.deviceCache);
    if (!report.value(QLatin1String("valid")).toBool())
        return false;
    if (!request && !core.routingInitialized)
        return false;
    if (deviceOnly) {
        bool pending = false;
        QString dropped;
        if (!deviceRecoveryPluginsReady(pending, dropped) || pending)
            return false;
    }

    auto record = std::make_unique<DeviceRecovery>();
    record->controlRecovery = controlRecovery;
    record->nativeRecovery = nativeRecovery;
    record->owner = control_->ownerGeneration;
    record->sessionRevision = session_->revision;
    record->routingRevision = core.routingRevision;
    // The fault that follows the arming advances the epoch, unless it is already latched.
    record->faultEpoch = word.faultLatched() ? word.faultEpoch : word.faultEpoch + 1;
    if (request && !core.routingInitialized)
        record->intent = QJsonObject{
            {QStringLiteral("mode"), request->audioMode},
            {QStringLiteral("input"), request->input},
            {QStringLiteral("monitor"), request->monitor},
            {QStringLiteral("output"), request->output},
            {QStringLiteral("routing"),
             QJsonObject{{QStringLiteral("intent"), QStringLiteral("initialize")},
                         {QStringLiteral("revision"), double(core.routingRevision)},
                         {QStringLiteral("automatic"), false}}}};
    else
        record->intent = QJsonObject{
            {QStringLiteral("mode"), core.audioMode},
            {QStringLiteral("routing"),
             QJsonObject{{QStringLiteral("intent"), QStringLiteral("restore")},
                         {QStringLiteral("revision"), double(core.routingRevision)},
                         {QStringLiteral("automatic"), true}}}};
    record->nextPollAt = AudioDeadlineClock::now() + DeviceRecovery::PollTicks;
    record->message = deviceOnly ? QStringLiteral("正在识别可用设备，原设备偏好已保留")
                                 : QStringLiteral("音频运行故障，正在重建；静音和路由保持不变");
    qInfo("ParvAudioRecovery state=armed owner=%llu epoch=%u session=%llu routing=%llu",
          static_cast<unsigned long long>(record->owner), record->faultEpoch,
          static_cast<unsigned long long>(record->sessionRevision),
          static_cast<unsigned long long>(record->routingRevision));
    core.deviceRecovery = std::move(record);
    return true;
}

void Runtime::cancelDeviceRecovery(const QString &reason, bool cancelDeviceWork)
{
    if (!deviceRecoveryActive())
        return;
    DeviceRecovery &recovery = *core_->deviceRecovery;
    const bool issued = recovery.startIssued;
    recovery.active = false;
    recovery.status = QStringLiteral("cancelled");
    recovery.message = reason;
    qInfo("ParvAudioRecovery state=cancelled attempts=%u owner=%llu epoch=%u reason=%s", recovery.attempts,
          static_cast<unsigned long long>(recovery.owner), recovery.faultEpoch, reason.toLocal8Bit().constData());
    if (cancelDeviceWork && issued && deviceState_->pendingDeviceStart)
        cancelAudioDeviceWork();
}

QJsonObject Runtime::deviceRecoverySnapshot() const
{
    const DeviceRecovery *recovery = core_->deviceRecovery.get();
    return QJsonObject{
        {QStringLiteral("status"), recovery ? recovery->status : QStringLiteral("idle")},
        {QStringLiteral("attempts"), recovery ? double(recovery->attempts) : 0.0},
        {QStringLiteral("maxAttempts"), double(DeviceRecovery::MaxAttempts)},
        {QStringLiteral("message"), recovery ? recovery->message : QString()}};
}

} // namespace parv::engine
