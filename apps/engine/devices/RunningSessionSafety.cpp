// The running session's part of each completion pass: a resume carried from its acceptance to the host's
// confirmation, a panic's safety settings submitted again after an outstanding receipt, the persisted
// emergency mute released only once the host confirmed the release, and a native fault turned into a log
// line, a status and a stop. Main thread.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioSessionLease.h"
#include "devices/LeasedAudio.h"
#include "runtime/CoreState.h"

#include <QDateTime>
#include <QSettings>

#include <algorithm>

namespace parv::engine {

namespace {

using Ticket = audio::RunSafety::Ticket;

const QString emergencyKey = QStringLiteral("safety/userEmergency");

void latchCurrent(audio::RunSafety &word)
{
    const audio::RunSafety::State state = word.state();
    word.latchControlFault(state.gateToken, state.faultEpoch);
}

// A virtual slot of the running session is bound while its transport is gone or not ready.
bool virtualOutputsDown(const CoreState &core, const AudioDeviceState &work)
{
    const bool bound = std::any_of(core.virtualSlotMixes.begin(), core.virtualSlotMixes.end(),
                                   [](std::uint64_t mix) { return mix != 0; });
    return bound && (!work.activeLease->transport || !work.activeLease->transport->ready());
}

// Submits safety settings and starts their 500 ms; no receipt latches a fault for the ticket and stops.
void submitSafety(Runtime &runtime, const Settings &settings, bool emergency, const Ticket &ticket)
{
    AudioDeviceState &work = runtime.deviceState();
    CoreState &core = runtime.coreState();
    work.safetyReceipt = work.activeLease->audio->submitSafety(settings, emergency, core.statusError);
    work.safetyConfirmed = false;
    if (AudioDeviceState::outstanding(work.safetyReceipt)) {
        work.confirmationStartedAt = AudioDeadlineClock::now();
        return;
    }
    core.runSafety->latchControlFault(ticket.gateToken, ticket.faultEpoch);
    runtime.stopLeasedAudio();
}

Settings releasedSettings(const Settings &settings)
{
    Settings copy = settings;
    copy.emergency = false;
    copy.sidechainAudition = 0;
    return copy;
}

void endResume(AudioDeviceState &work)
{
    work.safetyConfirmed = false;
    work.safetyReceipt = {};
    work.resumeOperation = {};
}

// The host applied the release: the persisted emergency mute is lifted, or everything is put back.
void confirmResume(Runtime &runtime)
{
    AudioDeviceState &work = runtime.deviceState();
    CoreState &core = runtime.coreState();
    audio::RunSafety &word = *core.runSafety;
    WasapiAudio &host = *work.activeLease->audio;
    const Ticket ticket = work.resumeOperation.ticket;
    std::uint32_t code = 0;
    bool stopAfter = false;
    if (virtualOutputsDown(core, work)) {
        core.statusError = QStringLiteral("虚拟输出在恢复激活前断开，已保持静音，请检查虚拟端点服务");
        code = 3;
        stopAfter = true;
    } else if ((code = host.refreshActiveResources(ticket.gateToken)) == 0) {
        QSettings &store = core.storeForWrite();
        const bool had = store.contains(emergencyKey);
        const QVariant before = store.value(emergencyKey);
        store.setValue(emergencyKey, false);
        store.sync();
        const bool writeFailed = store.status() != QSettings::NoError;
        bool undo = writeFailed;
        if (!undo && (code = host.refreshActiveResources(ticket.gateToken)) != 0)
            undo = true;
        if (!undo && virtualOutputsDown(core, work)) {
            code = 3;
            stopAfter = true;
            undo = true;
        }
        if (!undo && AudioDeadlineClock::now() - work.confirmationStartedAt > AudioDeviceState::ConfirmationTicks) {
            core.statusError = QStringLiteral("音频设备确认超过 500 毫秒，已保持静音，请重新启动程序");
            word.latchExhausted();
            undo = true;
        }
        if (!undo && !core.lifecycle->finishResume(work.resumeOperation))
            undo = true;
        if (!undo) {
            core.settings.emergency = false;
            ++core.settingsChanges;
            core.outputSafetyHold.exchange(false);
            endResume(work);
            return;
        }
        if (had)
            store.setValue(emergencyKey, before);
        else
            store.remove(emergencyKey);
        store.sync();
        if (store.status() != QSettings::NoError)
            word.latchExhausted();
        if (writeFailed)
            word.latchControlFault(ticket.gateToken, ticket.faultEpoch);
        core.statusError = QStringLiteral("音频恢复未确认，原有静音状态保持生效，请检查当前故障提示");
    }
    if (code == 1)
        return; // the next pass tries again
    if (code == 3 || code == 4)
        word.latchControlFault(ticket.gateToken, ticket.faultEpoch);
    core.lifecycle->abortResume(work.resumeOperation);
    endResume(work);
    if (stopAfter)
        runtime.stopLeasedAudio();
}

} // namespace

void pollRunningSessionSafety(Runtime &runtime)
{
    AudioDeviceState &work = runtime.deviceState();
    CoreState &core = runtime.coreState();
    if (!work.activeLease)
        return;

    // 1. An accepted resume whose resources were not ready yet.
    if (work.resumeOperation.live() && !AudioDeviceState::outstanding(work.safetyReceipt)) {
        const Ticket ticket = work.resumeOperation.ticket;
        const std::uint32_t code = work.activeLease->audio->refreshActiveResources(ticket.gateToken);
        if (code == 0) {
            submitSafety(runtime, releasedSettings(core.settings), false, ticket);
        } else if (code != 1) {
            if (code != 2)
                core.runSafety->latchControlFault(ticket.gateToken, ticket.faultEpoch);
            runtime.stopLeasedAudio();
        }
    }

    // 2. The outstanding safety receipt.
    if (!work.activeLease || !AudioDeviceState::outstanding(work.safetyReceipt))
        return;
    if (!work.safetyConfirmed) {
        const std::int32_t answer = work.activeLease->audio->pollReceipt(work.safetyReceipt, core.statusError);
        if (answer == 0)
            return;
        if (answer != 1) {
            if (answer != 2)
                latchCurrent(*core.runSafety);
            runtime.stopLeasedAudio();
            return;
        }
    }
    work.safetyConfirmed = true;
    if (work.safetyResubmitPending) {
        // A panic came while the receipt was outstanding: its settings go once more.
        work.safetyResubmitPending = false;
        const audio::RunSafety::State state = core.runSafety->state();
        submitSafety(runtime, core.settings, true, Ticket{state.gateToken, state.faultEpoch, 0});
    } else if (!work.resumeOperation.live()) {
        work.safetyConfirmed = false;
        work.safetyReceipt = {};
    } else {
        confirmResume(runtime);
    }
}

QString nativeFailureMessage(const QJsonObject &hostStatus)
{
    const auto code = std::uint32_t(std::int64_t(hostStatus.value(QLatin1String("hresult")).toDouble()));
    return QStringLiteral("原生音频设备失效 0x%1，已停止并锁定静音").arg(code, 8, 16, QLatin1Char('0'));
}

void checkNativeFault(Runtime &runtime)
{
    AudioDeviceState &work = runtime.deviceState();
    CoreState &core = runtime.coreState();
    if (!work.activeLease)
        return;
    WasapiAudio &host = *work.activeLease->audio;
    if (host.reconcileNativeFailures() == 1 || !core.runSafety->state().faultLatched())
        return;
    const bool device = host.deviceRecoveryRequired();
    const bool control = host.controlRecoveryRequired();
    const bool native = host.nativeRecoveryRequired();
    int recovery = 0;
    if ((device || control || native) && runtime.armDeviceRecovery(nullptr, control, native)) {
        core.statusError = QStringLiteral("音频运行故障，正在安全恢复音频");
        recovery = 1;
    } else if (core.statusError.isEmpty()) {
        // Nothing will restart audio and nothing said why it stops: the host's failure code does.
        core.statusError = nativeFailureMessage(host.status());
    }
    const audio::RunSafety::State word = core.runSafety->state();
    host.reportNativeFailure();
    qWarning("ParvAudioFault cause=%s recovery=%d owner=%llu generation=%llu token=%u epoch=%u observedAtMs=%lld",
             device ? "device-change" : control ? "control-timeout" : "native-contract", recovery,
             static_cast<unsigned long long>(runtime.controlState().ownerGeneration),
             static_cast<unsigned long long>(core.lifecycle->generation()), word.gateToken, word.faultEpoch,
             static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    runtime.stopLeasedAudio();
}

} // namespace parv::engine
