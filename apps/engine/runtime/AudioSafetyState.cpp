// The "audioSafety" block of the state object. Main thread; the run-safety word is read with one load, so
// every key taken from it agrees with the others.

#include "runtime/AudioSafetyState.h"

#include "audio/RunSafety.h"
#include "audio/WasapiAudio.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/LeasedAudio.h"
#include "devices/AudioLifecycle.h"
#include "runtime/ChangeWatch.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/StateRows.h"

#include <QJsonArray>

namespace parv::engine {

// Works from the reading alone and touches no runtime object, so a reading filled by hand yields
// the same block as one gathered by Runtime::audioSafetyReading().
QJsonObject audioSafetyBlock(const AudioSafetyReading &r)
{
    using audio::RunSafety;
    const RunSafety::State word = RunSafety::decode(r.word);
    QJsonArray reasons;
    // Names are appended in bit order: flags of 5 give flagName(0) and then flagName(2). With no
    // flag set the array is empty and effectiveSilent below is false.
    for (int bit = 0; bit < 8; ++bit)
        if (word.flags & (1u << bit))
            reasons.append(QLatin1String(RunSafety::flagName(bit)));

    // Stays an empty object while branch is 0, so the key is present in the block even when no
    // decision is recorded.
    QJsonObject diagnostic;
    if (r.branch != 0)
        diagnostic = {{QStringLiteral("branch"), WasapiAudio::initialOutputBindingBranchName(
                                                     WasapiAudio::InitialOutputBindingBranch(r.branch))},
                      {QStringLiteral("bindingIndex"), r.bindingIndex},
                      {QStringLiteral("left"), r.left},
                      {QStringLiteral("right"), r.right},
                      {QStringLiteral("mixPresent"), r.mixPresent},
                      {QStringLiteral("generation"), QString::number(r.branchGeneration)},
                      {QStringLiteral("sequence"), QStringLiteral("0")}};

    // A latched fault names the lifecycle, except while a session is being prepared or torn down.
    using Phase = audio::AudioLifecycle::Phase;
    const Phase phase = Phase(r.phase);
    // With a fault latched during Preparing, lifecycle still shows the name of that phase;
    // faultLatched in the same block is true all the same, so readers must not infer one from the
    // other.
    const bool shownAsFault = word.faultLatched() && phase != Phase::Preparing && phase != Phase::Stopping;
    // The phase arrives as a plain integer. A number above 4 is reported as "fault" and never
    // reaches phaseName().
    const char *lifecycle = shownAsFault || r.phase > 4 ? "fault" : audio::AudioLifecycle::phaseName(phase);

    // The generations are sent as decimal strings because a JSON number read as a double is exact
    // only up to 2^53.
    return {{QStringLiteral("effectiveSilent"), word.flags != 0},
            {QStringLiteral("reasons"), reasons},
            {QStringLiteral("deviceWork"), r.deviceWork},
            {QStringLiteral("systemPower"), QJsonObject()},
            {QStringLiteral("initialOutputBindingDiagnostic"), diagnostic},
            {QStringLiteral("userPanic"), word.has(RunSafety::UserPanic)},
            {QStringLiteral("faultLatched"), word.faultLatched()},
            {QStringLiteral("faultEpoch"), double(word.faultEpoch)},
            {QStringLiteral("engineInstance"), r.engineInstance},
            {QStringLiteral("ownerGeneration"), QString::number(r.ownerGeneration)},
            {QStringLiteral("lifecycle"), QLatin1String(lifecycle)},
            {QStringLiteral("generation"), QString::number(r.generation)},
            {QStringLiteral("gateToken"), QString::number(word.gateToken)},
            {QStringLiteral("pendingOperation"), r.mutationBusy},
            {QStringLiteral("startupDeclarationReady"), r.inventoryComplete && !r.declarationWorkPending},
            {QStringLiteral("cleanupPending"), r.cleanupPending},
            {QStringLiteral("restartRequired"), word.exhausted()}};
}

// Copies the values out of the runtime so that audioSafetyBlock() needs no access to it. A field
// added here also needs its source in audioSafetyInputs().
AudioSafetyReading Runtime::audioSafetyReading() const
{
    const CoreState &core = *core_;
    const audio::AudioLifecycle &lifecycle = *core.lifecycle;
    const AudioDeviceState &work = *deviceState_;
    AudioSafetyReading r;
    // The word is loaded once and stored undecoded; a second load could mix flags from one moment
    // with an epoch or token from another.
    r.word = core.runSafety->load();
    r.phase = std::uint32_t(lifecycle.phase());
    r.generation = lifecycle.generation();
    r.cleanupPending = lifecycle.cleanupPending();
    r.branch = std::uint8_t(work.lastPrepareDiagnostic.branch);
    r.bindingIndex = work.lastPrepareDiagnostic.bindingIndex;
    r.left = work.lastPrepareDiagnostic.left;
    r.right = work.lastPrepareDiagnostic.right;
    r.mixPresent = work.lastPrepareDiagnostic.mixPresent;
    // This is the operation number stored beside the diagnostic, not the lifecycle's current
    // generation, so the two can differ in the block.
    r.branchGeneration = work.lastPrepareDiagnosticOperation;
    r.engineInstance = control_->engineInstance;
    r.ownerGeneration = control_->ownerGeneration;
    r.mutationBusy = audioMutationBusy();
    r.inventoryComplete = core.inventoryComplete;
    // The declaration work is asked about only once the inventory is complete. Before that the
    // field is false, yet startupDeclarationReady stays false too, because it also requires the
    // inventory.
    r.declarationWorkPending = r.inventoryComplete && audioDeclarationWorkPending(false);
    r.deviceWork = audioDeviceWorkSnapshot();
    return r;
}

QJsonObject Runtime::audioSafetySnapshot() const
{
    return audioSafetyBlock(audioSafetyReading());
}

// Streams the values the block is made from without building its JSON. It has to stay in step with
// audioSafetyReading(): a value shown in the block but left out here could change while the inputs
// stay the same.
void audioSafetyInputs(const Runtime &runtime, BlockInputs &inputs)
{
    const CoreState &core = runtime.coreState();
    const audio::AudioLifecycle &lifecycle = *core.lifecycle;
    const AudioDeviceState &work = runtime.deviceState();
    const WasapiAudio::InitialOutputBindingDiagnostic &diagnostic = work.lastPrepareDiagnostic;
    inputs << core.runSafety->load() << std::uint32_t(lifecycle.phase()) << lifecycle.generation()
           << lifecycle.cleanupPending() << std::uint8_t(diagnostic.branch) << diagnostic.bindingIndex << diagnostic.left
           << diagnostic.right << diagnostic.mixPresent << work.lastPrepareDiagnosticOperation
           << runtime.controlState().engineInstance << runtime.controlState().ownerGeneration
           << runtime.audioMutationBusy() << core.inventoryComplete
           << (core.inventoryComplete && runtime.audioDeclarationWorkPending(false));
    // What the device-work report is made of.
    const AudioDeviceWork::Counts counts = work.deviceWork ? work.deviceWork->counts() : AudioDeviceWork::Counts{};
    // Without a device-work object the counts are those of a default Counts. The has_value() entry
    // tells a pending start from none before its details follow.
    inputs << counts.workers << counts.busy << counts.result << counts.reserved << counts.retiring
           << counts.reservedInputs << counts.reservedOutputs << counts.reservedEndpoints << counts.submitted
           << counts.completed << counts.destroyed << work.pendingDeviceStart.has_value()
           << AudioDeviceState::outstanding(work.initialPlansReceipt);
    // These entries exist only while a start is pending, so the number of inputs varies with it.
    if (work.pendingDeviceStart) {
        const AudioDeviceRequest &start = *work.pendingDeviceStart;
        inputs << requestStopped(start) << start.ownerGeneration << start.operation.id << start.operation.ticket.gateToken
               << start.operation.ticket.faultEpoch << start.budgetMs
               << QJsonObject{{QStringLiteral("requestId"), start.requestId}};
    }
}

// Inserting replaces a value already stored under this key, so repeated calls leave a single
// block.
void addAudioSafetyState(const Runtime &runtime, QJsonObject &state)
{
    state.insert(QStringLiteral("audioSafety"), runtime.audioSafetySnapshot());
}

} // namespace parv::engine
