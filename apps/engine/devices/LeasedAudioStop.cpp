// Ending and guarding leased audio: the stop drops the runtime's references to the session (the retire
// thread destroys it), and "panic" and "resume" submit safety settings that the completion pass confirms.
// Main thread; the 20 ms sleep of the stop is its only wait.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioSessionLease.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"

#include <QJsonObject>
#include <QSettings>

#include <chrono>
#include <thread>

namespace parv::engine {

namespace {

// The sound-effect voices let go of their clips, and all clip preparation is aborted.
void silenceEffects(Runtime &runtime)
{
    for (EffectVoice &voice : runtime.coreState().effectVoices) {
        voice.pcm.reset();
        voice.reader.reset();
        voice.active = false;
    }
    runtime.abortEffectPreparation();
}

// Unlike the replies of stateReply below, a refusal carries no "pending", "generation" or
// "gateToken".
QJsonObject refused(const QString &error)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

} // namespace

// Returns false only if there is no pending start, no active or prepared lease and no live stop. A
// repeated call during a live stop runs the whole sequence again and returns true.
bool Runtime::stopLeasedAudio()
{
    AudioDeviceState &work = *deviceState_;
    CoreState &core = *core_;
    cancelPendingApplications();
    // Tested after cancelPendingApplications, so pending applications are cancelled even when
    // there is no audio to stop.
    if (!work.pendingDeviceStart && !work.activeLease && !work.preparedLease && !work.stopOperation.live())
        return false;
    // The time belongs to the first request of a stop: a second call 300 ms later finds the
    // operation live and leaves it alone. It must be tested before requestStop replaces
    // stopOperation.
    if (!work.stopOperation.live())
        work.stopRequestedAt = AudioDeadlineClock::now();
    work.stopOperation = core.lifecycle->requestStop();
    // cancelAudioDeviceWork stops the plug-ins and clears the native instances itself, on the
    // first cancel of a start, so only the other branch does it here.
    if (work.pendingDeviceStart)
        cancelAudioDeviceWork();
    else {
        stopPlugins();
        session_->nativeInstances.clear();
    }
    if (work.activeLease) {
        AudioSessionLease &lease = *work.activeLease;
        stopBuiltInCaptures(); // the runtime's own captures must not stay in a host that outlives it
        lease.silenced.exchange(true);
        // Lets the audio threads render silence before the host's resources are revoked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (lease.transport)
            lease.transport->requestStop();
        lease.audio->revokeResources();
        if (lease.stopContext)
            lease.stopContext->request();
        // Needs the lease's address, so it has to come before activeLease is reset; `lease`
        // dangles as far as this method is concerned from that reset on.
        handApplicationsTo(&lease);
        core.audioHost.reset();
        work.activeLease.reset(); // the retire thread destroys it
    }
    work.safetyConfirmed = false;
    work.safetyResubmitPending = false;
    core.running = false;
    work.safetyReceipt = {};
    work.resumeOperation = {};
    core.audioStatus = {};
    if (core.meterFrame)
        *core.meterFrame = WasapiAudio::MeterFrame{};
    core.spectrum = {};
    core.virtualSlotMixes.fill(0);
    core.liveSlotBound = false;
    core.levelSummary.fill(0.0f);
    silenceEffects(*this);
    ++core.audioGeneration;
    return true;
}

// Panic (emergency true) mutes at once and then tells the host; resume releases nothing itself. An
// "accepted" reply to a resume means only that it is under way: core.settings.emergency stays true
// until the completion pass has the host's confirmation and has saved the release.
QJsonObject Runtime::leasedAudioSafetyCommand(bool emergency)
{
    AudioDeviceState &work = *deviceState_;
    CoreState &core = *core_;
    audio::RunSafety &word = *core.runSafety;
    // The generation and gate token go out as decimal text, because a JSON number is a double and
    // is exact only up to 2^53. A reply that is not ok takes its error from core.statusError, so
    // that must be set beforehand.
    const auto stateReply = [&](bool ok, bool pending) {
        QJsonObject reply{{QStringLiteral("ok"), ok},
                          {QStringLiteral("pending"), pending},
                          {QStringLiteral("generation"), QString::number(core.lifecycle->generation())},
                          {QStringLiteral("gateToken"), QString::number(word.state().gateToken)}};
        if (ok)
            reply.insert(QStringLiteral("accepted"), true);
        else
            reply.insert(QStringLiteral("error"), core.statusError);
        return reply;
    };
    // Without a lease there is no host to command; "pending" then tells whether a start, stop,
    // write or retirement is still going on.
    if (!work.activeLease)
        return stateReply(false, audioMutationBusy());
    // Borrowed from the active lease, which stopLeasedAudio drops: each path below that stops
    // audio must return without using `host` again.
    WasapiAudio &host = *work.activeLease->audio;
    // The tail of both: accepted while a receipt is outstanding, else a fault and a stop.
    const auto tail = [&](const QString &error) {
        if (AudioDeviceState::outstanding(work.safetyReceipt))
            return stateReply(true, true);
        // The word is read afresh because a panic has no ticket to latch the fault against.
        const audio::RunSafety::State state = word.state();
        word.latchControlFault(state.gateToken, state.faultEpoch);
        stopLeasedAudio();
        core.statusError = error;
        return refused(error);
    };
    // Clearing safetyConfirmed makes the completion pass poll the new receipt instead of taking an
    // earlier answer for it. The 500 ms limit that a resume is held to counts from
    // confirmationStartedAt.
    const auto submit = [&](const Settings &settings, bool emergencyOn, QString &error) {
        work.safetyReceipt = host.submitSafety(settings, emergencyOn, error);
        work.safetyConfirmed = false;
        if (AudioDeviceState::outstanding(work.safetyReceipt))
            work.confirmationStartedAt = AudioDeadlineClock::now();
    };

    if (emergency) {
        cancelPendingApplications();
        core.lifecycle->panic();
        // Drops a resume in progress, so that a receipt it left outstanding can no longer lead the
        // completion pass to lift the mute.
        work.resumeOperation = {};
        core.settings.emergency = true;
        core.settings.sidechainAudition = 0;
        ++core.settingsChanges;
        core.outputSafetyHold.exchange(true);
        QSettings &store = core.storeForWrite();
        store.setValue(QStringLiteral("safety/userEmergency"), true);
        store.sync();
        // A failed save changes only the status text; the panic goes on.
        if (store.status() != QSettings::NoError)
            core.statusError = QStringLiteral("紧急静音已生效，但设置未能保存，请检查配置目录写入权限");
        work.activeLease->silenced.exchange(true);
        // The resources are gone, a fault is latched and the host no longer runs, so there is
        // nothing left to confirm a submission. The panic still counts as done and the reply is
        // ok.
        if (host.refreshActiveResources(word.state().gateToken) == 2 && word.state().faultLatched()
            && !host.running()) {
            stopLeasedAudio();
            return stateReply(true, audioMutationBusy());
        }
        QString error;
        // One receipt is tracked at a time. If a resume's receipt is still outstanding, the flag
        // makes the completion pass submit the emergency settings after that answer, and tail
        // accepts the panic on the strength of the old receipt.
        if (AudioDeviceState::outstanding(work.safetyReceipt))
            work.safetyResubmitPending = true;
        else
            submit(core.settings, true, error);
        silenceEffects(*this);
        core.levelSummary.fill(0.0f);
        return tail(error);
    }

    work.resumeOperation = core.lifecycle->beginResume();
    if (!work.resumeOperation.live()) {
        work.resumeOperation = {};
        return refused(QStringLiteral("当前音频故障或未完成的操作阻止恢复，请等待操作完成并检查故障提示"));
    }
    work.resumeStartedAt = AudioDeadlineClock::now();
    const audio::RunSafety::Ticket ticket = work.resumeOperation.ticket;
    const std::uint32_t code = host.refreshActiveResources(ticket.gateToken);
    // 0 submits the release now, 1 leaves it to the completion pass, 2 stops audio, and other
    // codes also latch a fault against the ticket first. The release is made on a copy, so
    // core.settings still says emergency if it fails.
    if (code == 0) {
        Settings released = core.settings;
        released.emergency = false;
        released.sidechainAudition = 0;
        QString error;
        submit(released, false, error);
        return tail(error);
    }
    if (code == 1)
        return stateReply(true, true); // the completion pass carries the resume on
    if (code != 2)
        word.latchControlFault(ticket.gateToken, ticket.faultEpoch);
    stopLeasedAudio();
    return refused(QStringLiteral("保留的音频设备资源已失效，请检查设备连接后恢复音频"));
}

bool Runtime::leasedAudioActive() const
{
    return deviceState_->activeLease != nullptr;
}

// The pointer is borrowed from the active lease and must not be kept across a stop; null without a
// lease or a transport.
EndpointTransport *Runtime::leasedTransport() const
{
    const std::shared_ptr<AudioSessionLease> &lease = deviceState_->activeLease;
    return lease ? lease->transport.get() : nullptr;
}

// Stays true after cancelAudioDeviceWork, which signals the start but leaves pendingDeviceStart
// set.
bool Runtime::deviceStartRoutingPending() const
{
    return deviceState_->pendingDeviceStart.has_value();
}

} // namespace parv::engine
