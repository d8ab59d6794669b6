// The main-thread half of leased audio, one pass per 100 ms native poll: the routing write's outcome, the
// time limits, the prepared result taken over, confirmed and activated (committing the routing) or rolled
// back, the running session's safety step and native faults, and the clean-up of a stop. Every wait is a
// state a later pass looks at again: limits are compared with stored times, never slept. Main thread.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/DeviceRecovery.h"
#include "devices/LeasedAudio.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/SessionState.h"

#include <QJsonArray>
#include <QSettings>

namespace parv::engine {

namespace {

using Ticket = audio::RunSafety::Ticket;

// The token and epoch come from the operation's ticket, not from the word's present state, so the
// fault is reported against the start that caused it even if the word has moved on since.
void latchFault(audio::RunSafety &word, const Ticket &ticket)
{
    word.latchControlFault(ticket.gateToken, ticket.faultEpoch);
}

// Shared by the late commit in commitDeviceStart and the time-limit check in pollAudioDeviceWork,
// so both report the same text. The static is built once, which keeps the returned reference
// valid.
const QString &confirmationLate()
{
    static const QString message = QStringLiteral("音频设备确认超过 500 毫秒，已保持静音，请重新启动程序");
    return message;
}

// The routing members a failed commit puts back.
struct RoutingBackup {
    // These members mirror the ones commitDeviceStart overwrites before its first fallible step. A
    // routing member added to that block also has to be added here, in of() and in restore(), or a
    // failed start leaves its new value in the core.
    QJsonArray inputBindings;
    QJsonArray outputBindings;
    QJsonObject previewBinding;
    QString previewMix;
    QString inputEndpoint;
    QString monitorEndpoint;
    QString outputEndpoint;
    QString audioMode;
    bool routingInitialized = false;
    std::array<std::uint64_t, 5> virtualSlotMixes{};
    bool liveSlotBound = false;

    // The braces fill the struct by position, so this list must keep the declaration order.
    // Several neighbours are all QString, and swapping two of them would still compile.
    static RoutingBackup of(const CoreState &core)
    {
        return {core.savedInputBindings, core.savedOutputBindings, core.savedPreviewOutput, core.savedPreviewMix,
                core.inputId,           core.monitorId,           core.outputId,           core.audioMode,
                core.routingInitialized, core.virtualSlotMixes,   core.liveSlotBound};
    }

    // Const and copying, so the backup stays intact. It touches the core only; stored settings are
    // put back separately by the rollback in commitDeviceStart.
    void restore(CoreState &core) const
    {
        core.savedInputBindings = inputBindings;
        core.savedOutputBindings = outputBindings;
        core.savedPreviewOutput = previewBinding;
        core.savedPreviewMix = previewMix;
        core.inputId = inputEndpoint;
        core.monitorId = monitorEndpoint;
        core.outputId = outputEndpoint;
        core.audioMode = audioMode;
        core.routingInitialized = routingInitialized;
        core.virtualSlotMixes = virtualSlotMixes;
        core.liveSlotBound = liveSlotBound;
    }
};

// A lease without a transport counts as down. Callers therefore ask only when the request has
// virtual slots, since a start without them needs no transport.
bool transportDown(const AudioSessionLease &lease)
{
    return !lease.transport || !lease.transport->ready();
}

} // namespace

// A request without a flag counts as not stopped. Unlike AudioDeviceRequest::cancelled(), this
// looks at the flag alone and not at the stop context.
bool requestStopped(const AudioDeviceRequest &request)
{
    return request.stopFlag && request.stopFlag->load(std::memory_order_relaxed); // main thread sets it
}

// One difference is enough: another lifecycle generation, a changed gate token or fault epoch, a
// new owner, or an edited session or routing. The caller passes the word's state in, so token and
// epoch are judged from one snapshot.
bool requestStale(const Runtime &runtime, const AudioDeviceRequest &request, const audio::RunSafety::State &word)
{
    const Ticket &ticket = request.operation.ticket;
    return request.operation.id != runtime.coreState().lifecycle->generation() || ticket.gateToken != word.gateToken
           || ticket.faultEpoch != word.faultEpoch
           || request.ownerGeneration != runtime.controlState().ownerGeneration
           || request.sessionRevision != runtime.sessionState().revision
           || request.routingRevision != runtime.coreState().routingRevision;
}

// Step 8: the confirmed start becomes the running session. False with the code that ends it otherwise.
static bool commitDeviceStart(Runtime &runtime, std::uint32_t &code)
{
    AudioDeviceState &work = runtime.deviceState();
    CoreState &core = runtime.coreState();
    AudioDeviceRequest &start = *work.pendingDeviceStart;
    AudioSessionLease &lease = *work.preparedLease;
    audio::RunSafety &word = *core.runSafety;
    // Copied rather than referenced, because the request it comes from is destroyed near the end
    // of a successful commit.
    const Ticket ticket = start.operation.ticket;
    code = 0;

    // Has to be taken before the first assignment to the core below, otherwise a rollback would
    // restore the new routing.
    const RoutingBackup backup = RoutingBackup::of(core);
    // Without a routing write of its own the start persists through the runtime; the stored values come back
    // on failure.
    SettingsValues stored;
    if (!start.routingWrite) {
        const SettingsValues keys = routingStartValues(start, core.activeScene, runtime.workspaceSettings());
        // A key the store does not hold is recorded as an invalid QVariant, so the rollback can
        // tell "was absent" from a stored value.
        for (auto it = keys.begin(); it != keys.end(); ++it)
            stored.insert(it.key(), core.store->contains(it.key()) ? core.store->value(it.key()) : QVariant());
    }
    bool committed = false;
    bool persisted = false;
    // Undoes the steps taken so far: the workspace commit, then the core's routing, then the
    // stored settings. The settings are rewritten only if this start persisted them itself;
    // persisted is also true for a start with its own routing write, hence the second test.
    const auto rollback = [&] {
        runtime.rollbackWorkspaceCommit();
        backup.restore(core);
        QString error;
        if (persisted && !start.routingWrite && !runtime.writeRoutingSettings(stored, error)) {
            // The old settings could not be written back, so the store may no longer match the
            // restored core. That is latched as exhausted instead of being treated as an ordinary
            // failed start.
            word.latchExhausted();
            core.statusError = error;
        }
    };
    // Latches a fault only for failures before persistence. Later failures either latch for
    // themselves or leave it to confirmPrepared, which decides by the code. Every failed step
    // after the assignments below must leave through here, or the core keeps routing that never
    // started.
    const auto fail = [&] {
        if (!persisted)
            latchFault(word, ticket);
        rollback();
        return false;
    };

    core.savedInputBindings = start.preferredInputs;
    core.savedOutputBindings = start.preferredOutputs;
    core.savedPreviewOutput = start.preferredPreview;
    core.savedPreviewMix = start.previewMix;
    core.inputId = start.input;
    core.monitorId = start.monitor;
    core.outputId = start.output;
    core.audioMode = start.audioMode;
    core.routingInitialized = true;
    core.virtualSlotMixes = start.slotMixes;
    // Slot 0 is the live slot here: a mix id of 0 means unbound. For example, slotMixes {7, 0, 0,
    // 0, 0} gives true and {0, 7, 0, 0, 0} gives false.
    core.liveSlotBound = start.slotMixes[0] != 0;

    if (!runtime.stageWorkspaceCommit(core.statusError))
        return fail();
    // With a routing write of its own the start skips the runtime's persistence through the short
    // circuit, yet still counts as persisted.
    persisted = start.routingWrite || runtime.persistInputBindings(core.activeScene, core.statusError);
    if (!persisted)
        return fail();
    code = lease.audio->refreshActiveResources(ticket.gateToken);
    if (code != 0)
        return fail();
    // Checked again because the transport can drop between activation and this point. Code 3 makes
    // confirmPrepared latch the control fault, as fail() no longer does once persisted is true.
    if (start.virtualSlots != 0 && transportDown(lease)) {
        core.statusError = QStringLiteral("虚拟输出在启动确认前断开，已保持静音，请检查虚拟端点服务");
        code = 3;
        return fail();
    }
    // The poll's own time check ran before activation and persistence, so the time they took is
    // measured here. The code is still 0 at this point and the caller would latch nothing, hence
    // the latch on the spot.
    if (AudioDeadlineClock::now() - work.confirmationStartedAt > AudioDeviceState::ConfirmationTicks) {
        core.statusError = confirmationLate();
        word.latchExhausted();
        return fail();
    }
    // The last step that can fail. Everything below assumes success and has no rollback, so new
    // fallible work belongs above this line.
    committed = core.lifecycle->finishPrepare(start.operation);
    if (!committed)
        return fail();

    if (start.routingWrite)
        start.routingWrite->committed.store(true, std::memory_order_release); // read by the retire thread
    lease.routingRetirement.reset();
    // The move leaves preparedLease empty, which keeps the poll from confirming this start a
    // second time. The lease object itself stays where it is, now owned by activeLease.
    work.activeLease = std::move(work.preparedLease);
    AudioSessionLease &active = *work.activeLease;
    // Aliasing constructor: the pointer exposes the audio host but shares ownership of the whole
    // lease. Whoever holds audioHost therefore keeps the lease alive as well.
    core.audioHost = std::shared_ptr<WasapiAudio>(work.activeLease, active.audio.get());
    runtime.handInspectionSelections(); // a new host inspects what the user chose before the start
    // The prepared graph is the host's latest: the next document change may carry its running state across.
    runtime.sessionState().graphHost = core.audioHost;
    runtime.sessionState().comparisonEpoch = active.audio->comparisonFormalEpoch();
    // A swap, not a move: the session gets the instances prepared for this start, and the ones it
    // held before stay in the lease instead of being destroyed here.
    std::swap(runtime.sessionState().nativeInstances, active.nativeInstances);
    runtime.sessionState().sessionGraph = true;
    core.running = true;
    core.outputSafetyHold.exchange(core.settings.emergency);
    runtime.advanceRoutingRevision();
    ++core.audioGeneration;
    core.audioStatus = active.audio->status();
    // Compared before the applied values are overwritten just below. An automatic choice that
    // resolves to the devices already in use then produces no report.
    const bool changed = core.appliedInputBindings != start.inputs || core.appliedOutputBindings != start.outputs
                         || core.appliedPreview != start.preview;
    core.appliedInputBindings = start.inputs;
    core.appliedOutputBindings = start.outputs;
    core.appliedPreview = start.preview;
    if (!start.autoResolved.isEmpty() && changed) {
        QJsonObject report = start.autoResolved;
        // The counter is raised first, so each report carries a higher number than the one before
        // and a reader can tell two otherwise equal reports apart. JSON numbers are doubles, hence
        // the conversion.
        report.insert(QStringLiteral("sequence"), double(++core.deviceAutoSwitchSequence));
        report.insert(QStringLiteral("status"), QStringLiteral("switched"));
        report.insert(QStringLiteral("message"), QStringLiteral("已自动切换到可用设备；离线设备卡片和偏好已保留"));
        core.deviceAutoSwitch = report;
    }
    work.initialPlansConfirmed = false;
    work.initialPlansReceipt = {};
    // start refers to the object destroyed here, so neither it nor the fail and rollback lambdas
    // may be used below this line.
    work.pendingDeviceStart.reset();
    core.statusError.clear();
    work.lastPrepareDiagnostic = {};
    work.lastPrepareDiagnosticOperation = 0;
    runtime.completeWorkspaceCommit();
    runtime.queueApplicationRecoveries(); // every selected program is attached again after each start
    runtime.refreshExternalSources();
    runtime.ensureMacSystemCapture();
    return true;
}

// Step 5: the prepared lease, its virtual outputs checked, its device plans submitted for confirmation.
static void takeOverPrepared(Runtime &runtime, AudioDeviceWork::Result &result)
{
    AudioDeviceState &work = runtime.deviceState();
    CoreState &core = runtime.coreState();
    const AudioDeviceRequest &request = result.request;
    // Moving the lease out leaves result.lease null, so takeResult's closing stop request does not
    // reach a transport that was taken over. The early returns below leave the lease in work with
    // no plans submitted, and takeResult then cancels it.
    work.preparedLease = std::move(result.lease);
    AudioSessionLease &lease = *work.preparedLease;
    const QJsonArray inputs = core.deviceCache.value(QLatin1String("inputs")).toArray();
    // Bit n of virtualSlots stands for slot n: a value of 5 (binary 101) checks slots 0 and 2 and
    // skips 1, 3 and 4.
    for (std::uint32_t n = 0; n < AudioDeviceRequest::VirtualSlotCount; ++n) {
        if (!(request.virtualSlots & (1u << n)))
            continue;
        const auto slot = EndpointTransport::SlotId(n);
        // Without a transport the id is empty and listed becomes false, so the test below stops at
        // its first half and never dereferences the null transport.
        const QString endpoint = lease.transport ? lease.transport->slotEndpointId(slot) : QString();
        const bool listed = !endpoint.isEmpty()
                            && std::any_of(inputs.begin(), inputs.end(), [&endpoint](const QJsonValue &input) {
                                   return input.toObject().value(QLatin1String("nativeId")).toString() == endpoint;
                               });
        if (!listed || !lease.transport->slotReady(slot)) {
            core.statusError = QStringLiteral("已准备的虚拟输出未出现在当前设备列表中，请检查虚拟端点服务");
            return;
        }
    }
    // Runs before the plans are submitted, so a routing the check rejects never reaches the host.
    if (!runtime.validateEndpointFeedback(request.inputs, request.outputs, runtime.sessionState().model,
                                          core.statusError, &request.preview))
        return;
    work.initialPlansReceipt = lease.audio->submitInitialPlans(*lease.plans, request.settings, core.statusError);
    work.initialPlansConfirmed = false;
    // The confirmation limit counts from the submission, not from the start of preparation.
    // Nothing is timed if no receipt is outstanding, as the caller ends the start in that case.
    if (AudioDeviceState::outstanding(work.initialPlansReceipt))
        work.confirmationStartedAt = AudioDeadlineClock::now();
}

// A recovery whose own start failed rebuilds and restarts again on its next step. A device that left during
// that start is waited for again, and waiting spends no attempt.
static void restartAgain(CoreState &core, bool deviceLeft)
{
    // Both marks have to be cleared, as they say that this recovery has already been prepared and
    // its start issued. The attempt is given back only above zero, so the counter cannot drop
    // below it.
    core.deviceRecovery->prepared = false;
    core.deviceRecovery->startIssued = false;
    if (deviceLeft && core.deviceRecovery->attempts > 0)
        --core.deviceRecovery->attempts;
}

// Step 4: the prepare thread's result.
static void takeResult(Runtime &runtime)
{
    AudioDeviceState &work = runtime.deviceState();
    CoreState &core = runtime.coreState();
    std::unique_ptr<AudioDeviceWork::Result> result = work.deviceWork->takeResult();
    if (!result)
        return;
    AudioDeviceRequest &request = result->request;
    // The take-over reads only slots, bindings, preview and settings, so the heavy parts of this
    // copy are let go first. Resetting the handle drops this copy's share alone.
    request.config = {};
    request.dependencies.reset();
    request.nativeInstances.clear();
    const audio::RunSafety::State word = core.runSafety->state();
    bool faulted = false; // prepared or failed: the prepare operation's token takes a control fault
    // Time is judged first, so a result that arrives too late is not taken over even if it was
    // prepared. The budget is widened to 64 bits before the multiplication to keep the product
    // from overflowing 32 bits.
    if (AudioDeadlineClock::now() - work.deviceStartSubmittedAt
        > std::int64_t(request.budgetMs) * AudioDeviceState::TicksPerMillisecond) {
        // A start that was already asked to stop may run over its budget without ending audio for
        // good.
        if (!requestStopped(request))
            core.runSafety->latchExhausted();
    } else if (requestStopped(request) || requestStale(runtime, request, word)) {
        // Cancelled or overtaken: ended without a fault or a message.
    } else if (result->prepared) {
        takeOverPrepared(runtime, *result);
        faulted = true;
    } else {
        // A failure worth retrying arms a recovery unless one is active; any other failure ends
        // the active one. The activity test that follows is made afresh, so a recovery armed just
        // now is reset for another start too.
        if (result->retryable && !runtime.deviceRecoveryActive())
            runtime.armDeviceRecovery(&request, false, false);
        else if (!result->retryable)
            runtime.cancelDeviceRecovery(QStringLiteral("设备准备发生不可自动恢复的故障"), false);
        if (runtime.deviceRecoveryActive())
            restartAgain(core, result->deviceLeft);
        // Set after the recovery calls, so the preparation's own message is the one that remains.
        core.statusError = result->message;
        work.lastPrepareDiagnostic = result->diagnostic;
        // An operation number of 0 marks a diagnostic without a binding branch, so it is not
        // attributed to any start.
        work.lastPrepareDiagnosticOperation =
            result->diagnostic.branch != WasapiAudio::InitialOutputBindingBranch::None ? request.operation.id : 0;
        faulted = true;
    }
    // Only a lease with an outstanding receipt goes on to confirmation. Every other outcome,
    // including a take-over that returned early, is cancelled here. Late, stopped and stale
    // results left faulted false and so add no control fault.
    if (!(work.preparedLease && AudioDeviceState::outstanding(work.initialPlansReceipt))) {
        if (faulted)
            latchFault(*core.runSafety, request.operation.ticket);
        runtime.cancelAudioDeviceWork();
    }
    // The lease is still in the result only if it was not taken over. Its transport is asked to
    // stop before the result goes out of scope.
    if (result->lease && result->lease->transport)
        result->lease->transport->requestStop();
}

// Step 6: the submitted plans confirmed by the host, then activated and committed.
static void confirmPrepared(Runtime &runtime)
{
    AudioDeviceState &work = runtime.deviceState();
    CoreState &core = runtime.coreState();
    AudioDeviceRequest &start = *work.pendingDeviceStart;
    const Ticket ticket = start.operation.ticket;
    // Repeated on each pass, because the user or a document change can overtake the start while
    // the host is still confirming. It ends without a fault or a message.
    if (requestStopped(start) || requestStale(runtime, start, core.runSafety->state())) {
        runtime.cancelAudioDeviceWork();
        return;
    }
    AudioSessionLease &lease = *work.preparedLease;
    // Activation may take several passes. Once the receipt is confirmed it is not polled again.
    if (!work.initialPlansConfirmed) {
        // 0 means still waiting and 1 confirmed. Any other answer ends the start, and all of those
        // except 2 also latch a control fault.
        const std::int32_t answer = lease.audio->pollReceipt(work.initialPlansReceipt, core.statusError);
        if (answer == 0)
            return;
        if (answer != 1) {
            if (answer != 2)
                latchFault(*core.runSafety, ticket);
            // Must come before the cancel: lease refers to what work.preparedLease holds, and its
            // plans are read here.
            if (runtime.deviceRecoveryActive() && lease.plans->devicesChanged())
                restartAgain(core, true);
            runtime.cancelAudioDeviceWork();
            return;
        }
    }
    work.initialPlansConfirmed = true;
    std::uint32_t code = 0;
    bool committed = false;
    if (start.virtualSlots != 0 && transportDown(lease)) {
        core.statusError = QStringLiteral("虚拟输出在激活前断开，已保持静音，请检查虚拟端点服务");
        code = 3;
    } else {
        // Only code 0 leads to the commit, which then replaces the code with its own. A failed
        // commit can therefore return 0 here too, and committed is what tells the two apart.
        code = lease.audio->activatePreparedResources(*lease.plans, ticket.gateToken);
        if (code == 0)
            committed = commitDeviceStart(runtime, code);
    }
    // Code 1: not yet; the next pass activates again, the receipt already confirmed.
    if (committed || code == 1)
        return;
    // Other codes cancel without a control fault. A commit that failed with code 0 has already
    // latched what it needed.
    if (code == 3 || code == 4)
        latchFault(*core.runSafety, ticket);
    if (runtime.deviceRecoveryActive() && lease.plans->devicesChanged())
        restartAgain(core, true);
    runtime.cancelAudioDeviceWork();
}

void Runtime::pollAudioDeviceWork()
{
    AudioDeviceState &work = *deviceState_;
    CoreState &core = *core_;
    audio::RunSafety &word = *core.runSafety;

    // 1. The routing write of the last start, once its finish ran on the retire thread.
    if (work.routingWriteInFlight && work.routingWriteInFlight->finished.load(std::memory_order_acquire)) {
        // A copy of the handle, so the write and its message outlive the stop below and the reset
        // at the end of this block.
        const std::shared_ptr<RoutingSettingsWrite> write = work.routingWriteInFlight;
        const bool succeeded = write->succeeded.load(std::memory_order_relaxed); // published by finished
        if (!succeeded) {
            core.routingValid = false;
            core.routingError = write->message;
            core.statusError = write->message;
            word.latchExhausted();
            stopLeasedAudio();
            if (core.workspaceImport)
                finishWorkspaceImport(false,
                                      QStringLiteral("工作区配置收尾失败，音频已停止；请检查配置存储并重新启动：")
                                          + write->message);
        }
        // A failed write is dropped at once, so its stop runs only once. A successful one is kept
        // while retirement is pending, and this block then simply passes over it again on later
        // polls.
        if (!succeeded || !(work.deviceWork && work.deviceWork->retirementPending()))
            work.routingWriteInFlight.reset();
    }
    if (!work.deviceWork) {
        pollAudioCleanup();
        return;
    }

    // 3. Watches: the preparation budget, every receipt and a resume.
    const std::int64_t now = AudioDeadlineClock::now();
    // Taken before anything below changes the receipts. Outstanding plans mean preparation is
    // over, so a start is measured against either its budget or the confirmation limit, never
    // both.
    const bool plansOutstanding = AudioDeviceState::outstanding(work.initialPlansReceipt);
    const bool safetyOutstanding = AudioDeviceState::outstanding(work.safetyReceipt);
    const bool preparing = work.pendingDeviceStart && !requestStopped(*work.pendingDeviceStart) && !plansOutstanding;
    const bool receipt = plansOutstanding || safetyOutstanding;
    // While a safety receipt is outstanding the resume is covered by the receipt's limit; its own
    // time counts only without one.
    const bool resuming = work.resumeOperation.live() && !safetyOutstanding;
    const std::int64_t budget =
        preparing ? std::int64_t(work.pendingDeviceStart->budgetMs) * AudioDeviceState::TicksPerMillisecond : 0;
    if ((preparing && now - work.deviceStartSubmittedAt > budget)
        || (receipt && now - work.confirmationStartedAt > AudioDeviceState::ConfirmationTicks)
        || (resuming && now - work.resumeStartedAt > AudioDeviceState::ConfirmationTicks)) {
        const auto exhaust = [&](const QString &message) {
            core.statusError = message;
            word.latchExhausted();
            stopLeasedAudio();
        };
        if (preparing)
            exhaust(QStringLiteral("音频设备准备超过 %1 秒，已保持静音，请重新启动程序")
                        .arg(work.pendingDeviceStart->budgetMs / 1000));
        else if (plansOutstanding || !work.activeLease || !armDeviceRecovery(nullptr, true, false))
            exhaust(confirmationLate());
        else {
            // A running session has no start ticket at hand, so the fault is latched against the
            // word's current token and epoch. Unlike exhaust, this leaves room for the recovery
            // just armed.
            const audio::RunSafety::State state = word.state();
            word.latchControlFault(state.gateToken, state.faultEpoch);
            core.statusError = QStringLiteral("音频控制确认超时，正在自动恢复；原静音选择保持不变");
            stopLeasedAudio();
        }
    }

    // 4 to 6.
    if (work.pendingDeviceStart)
        takeResult(*this);
    // Everything is tested again because takeResult may have cancelled the start. Plans it has
    // just submitted are polled in this same pass.
    if (work.preparedLease && AudioDeviceState::outstanding(work.initialPlansReceipt) && work.pendingDeviceStart)
        confirmPrepared(*this);
    // 7, 9.
    pollRunningSessionSafety(*this);
    checkNativeFault(*this);
    // 10.
    pollAudioCleanup();
}

void Runtime::pollAudioCleanup()
{
    AudioDeviceState &work = *deviceState_;
    CoreState &core = *core_;
    if (!work.stopOperation.live())
        return;
    // Measured from the stop request, so the limit covers the whole clean-up and not a single
    // wait.
    const auto late = [&work] {
        return AudioDeadlineClock::now() - work.stopRequestedAt > AudioDeviceState::CleanupTicks;
    };
    // Passing the limit does not end the clean-up: the checks below still run, and a later pass
    // can finish it.
    if (late()) {
        core.statusError = QStringLiteral("音频设备资源回收超过 5 秒，已保持静音，请重新启动程序");
        core.runSafety->latchExhausted();
    }
    // No device work counts as idle. Both the device side and the plug-ins must be done before the
    // lifecycle may finish.
    if ((work.deviceWork && !work.deviceWork->deviceIdle()) || pluginRetirementPending())
        return;
    if (late())
        core.runSafety->latchExhausted();
    // On refusal the stop operation stays live, so the next poll tries again.
    if (!core.lifecycle->finishCleanup(work.stopOperation))
        return;
    // The stopped request is held until the clean-up has finished. Clearing the operation then
    // makes later polls return at the top.
    work.pendingDeviceStart.reset();
    work.stopOperation = {};
}

} // namespace parv::engine
