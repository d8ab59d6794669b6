// Audio run control on the main thread: whether and with which devices audio may start, the stop that puts
// every audio member back to idle, the 100 ms native poll that watches the running host, and the fault path.
// The audio host is reached only through its command interface and its poll.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "audio/WasapiAudio.h"
#include "control/ControlState.h"
#include "base/DiscoveryMode.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceInventory.h"
#include "devices/LeasedAudio.h"
#include "audio/RunSafety.h"
#include "devices/StartupRouting.h"
#include "effects/Mixer.h"
#include "runtime/CoreState.h"
#include "runtime/EffectTails.h"
#include "runtime/FaultLatch.h"
#include "runtime/MicrophonePermissionStatus.h"
#include "runtime/RuntimeServices.h"
#include "runtime/SessionState.h"
#include "sources/EffectStreamReader.h"

#include <QDateTime>

namespace parv::engine {

namespace {

// A finished clip's stream that could not keep up is told to the user once its voice is released.
void releaseVoice(EffectVoice &voice, QString &statusError)
{
    if (voice.reader && voice.reader->failure())
        statusError = QStringLiteral("音效磁盘缓存供给不足，本次播放已停止");
    voice.active = false;
    voice.reader.reset();
}

const char *faultCause(bool deviceChange, bool controlRecovery, bool nativeRecovery)
{
    if (deviceChange)
        return "device-change";
    if (controlRecovery)
        return "control-timeout";
    if (nativeRecovery)
        return "native-contract";
    return "control-failure";
}

} // namespace

bool Runtime::start(const QJsonObject &args, QString &error, std::optional<quint32> recoveryTicket)
{
    CoreState &core = *core_;
    if (!core.inventoryComplete) {
        error = QStringLiteral("音频设备信息尚未确认，未启动音频");
        return false;
    }
    if (audioMutationBusy() || audioDeclarationWorkPending(false)) {
        error = QStringLiteral("音频准备、清理或配置工作尚未完成，请等待确认");
        return false;
    }
    if (!recoveryTicket && core.runSafety->state().faultLatched()) {
        error = QStringLiteral("音频故障仍保持静音，需要明确恢复后才能启动");
        return false;
    }
    const QJsonValue requested = args.value(QStringLiteral("mode"));
    const QString mode = requested.isString() ? requested.toString() : core.audioMode;
    if (mode != QLatin1String("shared") && mode != QLatin1String("exclusive-low-latency")) {
        error = QStringLiteral("未知音频设备模式");
        return false;
    }
    if (mode == QLatin1String("exclusive-low-latency")) {
        error = QStringLiteral("Core Audio 当前仅支持共享模式，请先切换设备模式");
        return false;
    }
    // An isolated run reads no device, so its inventory is always fresh.
    if (!core.realDiscovery)
        core.deviceCache = deviceInventoryWithFacts(nullptr);

    StartupRoutingPlan plan;
    if (!planStartupRouting(startupRoutingState(), args, core.deviceCache, plan, error)) {
        // A device change not yet read into the list: what is missing is the list's confirmation, not the device.
        if (core.realDiscovery && core.deviceCheckPending)
            error = QStringLiteral("设备变化尚在确认中，设备列表更新后请重试（%1）").arg(error);
        reportDeviceAutoSwitchUnavailable(error);
        return false;
    }
    if (!validateEndpointFeedback(plan.inputs, plan.outputs, session_->model, error, &plan.preview))
        return false;
    // Only a plan that opens a microphone needs the permission; it is read, never requested.
    if (!plan.inputs.isEmpty() && !discovery::isolated()) {
        const int permission = platform::microphonePermissionStatus();
        if (permission == 2) {
            error = QStringLiteral("麦克风权限未允许。请在系统设置 → 隐私与安全性 → 麦克风中允许 Parv，再返回 Parv。");
            return false;
        }
        if (permission != 1) {
            error = QStringLiteral("正在等待麦克风访问许可，请在系统提示中选择允许。");
            return false;
        }
    }
    return beginAudioDeviceStart(plan, mode, error, recoveryTicket);
}

void Runtime::stop()
{
    CoreState &core = *core_;
    abortEffectPreparation();
    if (stopLeasedAudio())
        return stopTuning(true); // the lease's retirement completes the stop

    AudioDeviceState &work = deviceState();
    audio::AudioLifecycle::Operation &operation = work.stopOperation;
    const bool tokenless = operation.kind == audio::AudioLifecycle::Kind::Stop ||
                           operation.kind == audio::AudioLifecycle::Kind::Discard;
    if (operation.id == 0 || (!tokenless && !operation.ticket.valid()))
        work.stopRequestedAt = AudioDeadlineClock::now();
    operation = core.lifecycle->requestStop();

    ++core.audioGeneration;
    core.auditionEffectId.clear();
    core.auditionMode = 0;
    core.audioStopping = true;
    core.running = false;

    stopBuiltInCaptures();
    if (core.audioHost) {
        core.audioHost->stop();
        core.audioHost.reset();
    }
    stopPlugins();
    handApplicationsTo(nullptr); // the host has stopped: nothing renders them any more
    session_->nativeInstances.clear();

    core.audioStatus = {};
    *core.meterFrame = MeterFrame{};
    core.spectrum = {};
    core.settings.sidechainAudition = 0;

    // Application capture is not hosted yet; the transport in use stops, whichever owns it.
    audioEndpoint().stop();
    core.liveSlotBound = false;
    core.virtualSlotMixes = {};

    for (EffectVoice &voice : core.effectVoices) {
        voice.active = false;
        voice.reader.reset();
    }
    // The host is gone, so the slots' copies are dropped without a graph to rebuild.
    core.effectRoutes = {};
    core.levelSummary = {};

    core.mixer->configure(core.settings);
    core.mixer->reset();

    core.audioStopping = false;
    stopTuning(false);
    pollAudioCleanup();
}

void Runtime::pollNative()
{
    CoreState &core = *core_;
    ensureMacSystemCapture();
    if (core.audioHost && core.running && core.audioHost->deviceRecoveryRequired() &&
        armDeviceRecovery(nullptr, false, false))
        fail(QStringLiteral("原设备连接或格式已变化，等待恢复相同设备"), true);

    pollAudioDeviceWork();
    // A clip request queued while an audio change was in flight starts once the change is done.
    advanceEffectPreparation();
    pollApplicationPreparations();
    pollApplicationFailures();
    pollTuning();
    pollPlugins();
    pollWorkspaceImport();
    pollDeviceRecovery();

    services_->obs.setEngineState(core.running && !core.settings.emergency);

    if (const std::shared_ptr<WasapiAudio> host = core.audioHost) {
        if (host->running()) {
            host->reportOutputBacklog();
            MeterFrame &frame = *core.meterFrame;
            if (host->poll(frame)) {
                for (std::size_t i = 0; i < 4; ++i)
                    core.levelSummary[i] = frame.sourcePeaks[i];
                core.levelSummary[4] = frame.busPeaks[0];
                core.levelSummary[5] = frame.busPeaks[1];
                for (std::size_t i = 0; i < 8; ++i)
                    core.levelSummary[6 + i] = frame.sourceStereoPeaks[i];
            }
            core.audioStatus = host->status();
            core.spectrum = host->spectrum();
            for (std::int32_t slot = 0; slot < 8; ++slot) {
                EffectVoice &voice = core.effectVoices[std::size_t(slot)];
                if (voice.active && !host->activeSlot(slot))
                    releaseVoice(voice, core.statusError);
            }
            retireEffectTails();
        } else {
            fail(nativeFailureMessage(host->status()), false);
        }
        return;
    }
    for (EffectVoice &voice : core.effectVoices) {
        if (!voice.active && voice.reader)
            releaseVoice(voice, core.statusError);
    }
}

void Runtime::retireEffectTails()
{
    CoreState &core = *core_;
    // Retiring a tail rebuilds the graph, which must not move under a pending two-phase change.
    if (!core.audioHost || sourceTransferPending())
        return;
    EffectRoutes routes = core.effectRoutes;
    std::array<bool, 8> playing{};
    for (std::size_t slot = 0; slot < playing.size(); ++slot)
        playing[slot] = core.effectVoices[slot].active;
    const auto processed =
        std::uint64_t(core.audioStatus.value(QStringLiteral("processedFrames")).toDouble());
    const std::vector<std::uint64_t> retired = watchEffectTails(routes, playing, *core.meterFrame, processed);
    if (retired.empty()) {
        core.effectRoutes = std::move(routes);
        return;
    }
    QString error;
    if (!configureEffectRoutes(std::move(routes), error, retired))
        fail(error, false);
}

void Runtime::fail(const QString &message, bool deviceChange)
{
    CoreState &core = *core_;
    const std::shared_ptr<WasapiAudio> host = core.audioHost;
    const bool controlRecovery = host && host->controlRecoveryRequired();
    const bool nativeRecovery = host && host->nativeRecoveryRequired();
    if (!deviceChange &&
        !((controlRecovery || nativeRecovery) && armDeviceRecovery(nullptr, controlRecovery, nativeRecovery)))
        cancelDeviceRecovery(QStringLiteral("发生其它音频故障，自动恢复已停止"), false);

    // Retried on the fresh word when another thread moved it, so the fault is never lost.
    const audio::RunSafety::State after = latchFault(*core.runSafety);
    if (host)
        host->reportNativeFailure();
    qWarning("ParvAudioFault cause=%s owner=%llu generation=%llu token=%u epoch=%u observedAtMs=%lld",
             faultCause(deviceChange, controlRecovery, nativeRecovery),
             static_cast<unsigned long long>(control_->ownerGeneration),
             static_cast<unsigned long long>(core.lifecycle->generation()), after.gateToken, after.faultEpoch,
             static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    core.outputSafetyHold.exchange(true);
    core.mixer->configure(core.settings);
    stop();
    core.statusError = message;
    broadcast(false);
}

} // namespace parv::engine
