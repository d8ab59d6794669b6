// One step of automatic device recovery per native poll tick: it gives up when anything it relied on
// changed, waits for devices, permission and plug-ins, rebuilds the session once and restarts audio at most
// three times with growing pauses. It never touches the user's volume, mute or routing choices. Main thread.

#include "devices/DeviceRecovery.h"

#include "control/ControlState.h"
#include "base/DiscoveryMode.h"
#include "devices/AudioLifecycle.h"
#include "audio/RunSafety.h"
#include "devices/StartupRouting.h"
#include "runtime/CoreState.h"
#include "runtime/MicrophonePermissionStatus.h"
#include "runtime/SessionState.h"

namespace parv::engine {

namespace {

// Pause after the n-th restart (n from 1): 500 ms, 1000 ms, 2000 ms.
constexpr std::int64_t restartPauseTicks(std::uint32_t attempts)
{
    return (std::int64_t(500) << (attempts - 1)) * 10000;
}

void setStatus(Runtime::DeviceRecovery &recovery, const char16_t *status, const QString &message)
{
    recovery.status = QString::fromUtf16(status);
    recovery.message = message;
}

} // namespace

void Runtime::pollDeviceRecovery()
{
    if (!deviceRecoveryActive())
        return;
    CoreState &core = *core_;
    DeviceRecovery *recovery = core.deviceRecovery.get();
    const audio::RunSafety::State word = core.runSafety->state();

    // Identity: the controller, the routing's trust and the user's stop it was armed under.
    const bool userStop = core.settings.emergency || word.has(audio::RunSafety::UserPanic);
    if (control_->controller.isNull() || control_->ownerGeneration != recovery->owner || !core.routingValid
        || (userStop && recovery->deviceOnly()) || word.exhausted()) {
        cancelDeviceRecovery(QStringLiteral("安全状态或控制连接已改变，自动恢复已取消"), true);
        return;
    }

    // Confirmation: audio runs again, fault-free. It is this recovery's start only when nothing but that
    // start's own commit (one routing revision) moved since.
    if (!word.faultLatched() && core.running) {
        if (recovery->startIssued && core.lifecycle->sessionGeneration() == recovery->audioSessionGeneration
            && session_->revision == recovery->sessionRevision
            && core.routingRevision == recovery->routingRevision + 1) {
            qInfo("ParvAudioRecovery state=ready attempts=%u generation=%llu", recovery->attempts,
                  static_cast<unsigned long long>(recovery->audioSessionGeneration));
            recovery->active = false;
            setStatus(*recovery, u"ready", QStringLiteral("音频设备已安全恢复，音量和静音设置保持不变"));
            followMacDefaultMicrophone(); // a default-microphone switch that waited for the recovery
        } else {
            cancelDeviceRecovery(QStringLiteral("确认的音频身份已改变，自动恢复结果已撤销"), false);
        }
        return;
    }

    if (core.routingRevision != recovery->routingRevision || session_->revision != recovery->sessionRevision
        || word.faultEpoch != recovery->faultEpoch) {
        cancelDeviceRecovery(QStringLiteral("配置或故障身份已改变，自动恢复已取消"), true);
        return;
    }

    const std::int64_t now = AudioDeadlineClock::now();
    if (now < recovery->nextPollAt)
        return;
    recovery->nextPollAt = now + DeviceRecovery::PollTicks;
    if (audioMutationBusy())
        return;
    if (recovery->prepared && now - recovery->preparedAt > DeviceRecovery::PreparationTicks) {
        cancelDeviceRecovery(QStringLiteral("插件准备超时，请检查插件后手动恢复"), true);
        return;
    }

    refreshDeviceCache();
    if (!core.inventoryComplete)
        return;
    StartupRoutingPlan plan;
    QString error;
    if (!planStartupRouting(startupRoutingState(), recovery->intent, core.deviceCache, plan, error)) {
        setStatus(*recovery, u"waiting-device", QStringLiteral("等待可用设备连接或格式确认，原设备偏好已保留"));
        return;
    }
    // The permission is read, never requested; an isolated run opens no real microphone.
    if (!plan.inputs.isEmpty() && !discovery::isolated() && platform::microphonePermissionStatus() != 1) {
        setStatus(*recovery, u"waiting-permission", QStringLiteral("等待麦克风权限；不会自动绕过系统权限"));
        return;
    }
    if (recovery->attempts >= DeviceRecovery::MaxAttempts) {
        recovery->active = false;
        setStatus(*recovery, u"exhausted", QStringLiteral("原设备自动恢复已尝试 3 次，请检查连接后手动恢复"));
        return;
    }

    if (!recovery->prepared) {
        recovery->prepared = true;
        recovery->preparedAt = now;
        const bool skipPrepare = !core.audioHost && !core.running;
        if (!configureSession(session_->model, error, false, true, false, {}, skipPrepare, false)) {
            cancelDeviceRecovery(error, true);
            return;
        }
        if (!deviceRecoveryActive())
            return;
        recovery = core.deviceRecovery.get();
        recovery->sessionRevision = session_->revision;
    }

    bool pending = false;
    if (recovery->deviceOnly()) {
        QString refusal;
        if (!deviceRecoveryPluginsReady(pending, refusal) && !refusal.isEmpty()) {
            cancelDeviceRecovery(refusal, true);
            return;
        }
    }
    if (pending || audioDeclarationWorkPending(recovery->deviceOnly())) {
        setStatus(*recovery, u"preparing", QStringLiteral("正在恢复已确认的音频配置，静音选择保持不变"));
        return;
    }

    qInfo("ParvAudioRecovery state=retrying attempt=%u epoch=%u", recovery->attempts + 1, recovery->faultEpoch);
    ++recovery->attempts;
    setStatus(*recovery, u"retrying",
              QStringLiteral("正在恢复原设备（%1/3），保持原音量和静音设置").arg(recovery->attempts));
    recovery->nextPollAt = now + restartPauseTicks(recovery->attempts);
    const QJsonObject intent = recovery->intent;
    const bool accepted = start(intent, error, recovery->faultEpoch);
    if (!deviceRecoveryActive())
        return;
    recovery = core.deviceRecovery.get();
    recovery->startIssued = accepted;
    if (accepted)
        recovery->audioSessionGeneration = core.lifecycle->generation(); // the start's prepare operation
    else
        cancelDeviceRecovery(error, false);
}

} // namespace parv::engine
