// Automatic plug-in recovery: a plug-in that lost its control, whose transport is held, whose history became
// invalid or that overran its deadline is prepared anew without the user, at most twice per record and one
// start per poll, once the audio is quiet enough; a crashed one waits for "pluginRecover". Main thread.

#include "runtime/PluginHost.h"

#include "audio/RunSafety.h"
#include "audio/realtime/MeterFrames.h"
#include "control/ControlState.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginDescription.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginRunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"

#include <chrono>

namespace parv::engine {

namespace {

using plugins::PluginStatus;

// Waits before an attempt, counted from the poll that first sees the need: the first applies while
// no attempt is on the record, the second after that.
constexpr std::int64_t kFirstAttemptMs = 1000;
constexpr std::int64_t kLaterAttemptMs = 5000;

// The steady clock does not jump when the wall clock is set, so deadlines stored in nextAttemptMs
// stay comparable between polls and in settleAutomaticRecovery().
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wider than the "hard" case in the poll, which takes only DeadlineOverload from this list. A
// plug-in that is merely Crashed is therefore excluded from the sums but gets no automatic
// attempt.
bool hardFault(PluginStatus status)
{
    return status == PluginStatus::Crashed || status == PluginStatus::ProtocolError
           || status == PluginStatus::ProcessingError || status == PluginStatus::DeadlineOverload;
}

bool running(PluginStatus status)
{
    return status == PluginStatus::Ready || status == PluginStatus::Paused || status == PluginStatus::Late;
}

// No journal counts as not faulted; automaticCandidateHealthy() rejects a missing one separately.
bool journalFaulted(const PluginRunSafety *journal)
{
    return journal && journal->faultFlagged();
}

// Strings keep all 64 bits when a revision travels through JSON, so the equality tests in
// automaticCandidateStale() are exact.
QString decimal(quint64 value)
{
    return QString::number(value);
}

} // namespace

// Every condition must hold at each poll. Once one fails, the poll also drops the progress it has
// observed.
bool PluginHost::automaticRecoveryAllowed() const
{
    const CoreState &core = runtime_.coreState();
    return core.running && !core.audioStopping && !core.settings.emergency && !core.runSafety->state().faultLatched()
           && !runtime_.audioMutationBusy() && captureKind().isEmpty() && !runtime_.workspacePreparingPlugins();
}

// Each pass first samples all plug-ins to judge quiet, then walks the instances and submits at
// most one job. An instance usually needs two passes or more: one arms its timer, a later one
// finds it due.
void PluginHost::pollAutomaticPluginRecovery()
{
    CoreState &core = runtime_.coreState();
    if (!automaticRecoveryAllowed()) {
        recoveryProgress_.reset();
        return;
    }
    const std::int64_t now = steadyMs();
    std::uint64_t missed = 0;
    std::uint64_t late = 0;
    for (const auto &[key, instance] : instances_) {
        if (!instance.plugin)
            continue;
        const plugins::PluginSnapshot s = instance.plugin->snapshot();
        // A plug-in with a hard fault is left out, so its own missed callbacks and late blocks do
        // not weigh on the judgement of the others.
        if (hardFault(s.status) || hardFault(s.faultStatus))
            continue;
        missed += s.missedCallbacks;
        late += s.lateBlocks;
    }
    const MeterFrameFields &frame = *core.meterFrame;
    // Observed before the early return below, so sampling goes on while another plug-in job is
    // under way.
    const bool quiet = recoveryProgress_.observe(now, frame.position, frame.frames != 0, missed, late);
    if (!jobs_.empty() || instances_.empty())
        return;
    const QJsonObject &document = runtime_.sessionState().model.document();
    for (auto &[key, instance] : instances_) {
        // An instance without an id of its own is known by its map key. When the two differ and
        // the plug-in is not enabled, the record is skipped; under its own key it can still be
        // prepared while inactive.
        const QString effective = instance.instanceId.isEmpty() ? key : instance.instanceId;
        const bool enabled = plugins::pluginEnabled(document, effective);
        if (!enabled && key != effective)
            continue;
        PluginAutomaticRecovery &recovery = instance.automaticRecovery;
        if (core.micPrivacyTickets.count(key) != 0 || recovery.inFlight
            || (instance.control && instance.control->busy()))
            continue;
        const plugins::PluginSnapshot s = instance.plugin ? instance.plugin->snapshot() : plugins::PluginSnapshot{};
        const bool faulted = hardFault(s.faultStatus);
        const bool journal = journalFaulted(instance.runSafety.get());
        const bool healthy = instance.plugin && s.controlAvailable && s.status == PluginStatus::Ready && !instance.disabled
                             && !journal && !faulted;
        // Runs before the attempt limit is tested, and for unhealthy polls too, so a record that
        // has used up its attempts is still observed.
        recovery.observeHealthy(now, s.streamGeneration, s.processedBlocks, s.missedCallbacks, s.lateBlocks, healthy);
        bool revalidation = false;
        if (instance.disabled) {
            // A disabled instance gets a single revalidation, and only when it holds no plug-in.
            // This one is exempt from the attempt limit below.
            revalidation = !instance.plugin && recovery.revalidationAllowed && !recovery.revalidationAttempted;
            if (!revalidation) {
                recovery.nextAttemptMs = 0;
                continue;
            }
        }
        if (recovery.attempts >= 2 && !revalidation)
            continue;
        const bool hard = instance.disabled || s.status == PluginStatus::DeadlineOverload
                          || s.faultStatus == PluginStatus::DeadlineOverload;
        // Soft cases need a plug-in without a journal or hard fault. For example, status Ready
        // with controlAvailable false is soft, while the same status with a flagged journal is
        // not.
        const bool soft = instance.plugin && !instance.disabled && !journal && !faulted
                          && (s.status == PluginStatus::HistoryInvalidated || s.status == PluginStatus::TransportHeld
                              || s.status == PluginStatus::ControlUnresponsive
                              || (!s.controlAvailable && running(s.status)));
        bool inactive = false;
        if (!enabled && soft && s.status == PluginStatus::HistoryInvalidated && s.controlAvailable) {
            // An inactive preparation is not repeated while owner, routing and session revision
            // all match the recorded ones; a change in any of them permits a new one.
            if (recovery.inactivePrepared && recovery.ownerGeneration == runtime_.controlState().ownerGeneration
                && recovery.routingRevision == core.routingRevision
                && recovery.sessionRevision == runtime_.sessionState().revision)
                continue;
            inactive = true;
        } else if (!soft && !hard) {
            // The need has gone, so the timer is cleared and a later fault waits its full delay
            // again.
            recovery.nextAttemptMs = 0;
            continue;
        }
        // The first sighting only arms the timer. At now = 20000 with no attempts it is due at
        // 21000, with one attempt at 25000.
        if (recovery.nextAttemptMs == 0) {
            recovery.nextAttemptMs = now + (recovery.attempts == 0 ? kFirstAttemptMs : kLaterAttemptMs);
            continue;
        }
        // A soft case starts as soon as it is due. A hard one keeps its expired deadline and
        // starts at the first quiet poll.
        if (now < recovery.nextAttemptMs || (hard && !soft && !quiet))
            continue;

        // Counted before submission; settleAutomaticRecovery() gives the attempt back if the job
        // is cancelled.
        ++recovery.attempts;
        recovery.inFlight = true;
        recovery.nextAttemptMs = 0;
        if (revalidation)
            recovery.revalidationAttempted = true;
        if (inactive) {
            recovery.inactivePrepared = true;
            recovery.ownerGeneration = runtime_.controlState().ownerGeneration;
            recovery.routingRevision = core.routingRevision;
            recovery.sessionRevision = runtime_.sessionState().revision;
        }
        const bool own = key == effective;
        // Owner, routing and revision are recorded as they stand at submission;
        // automaticCandidateStale() compares them with the current values.
        const QJsonObject args{
            {"automatic", true},
            {"softRecovery", soft},
            {"inactivePreparation", inactive},
            {"startupRecovery", false},
            {"startupDeadlineToken", revalidation ? runtime_.controlState().engineInstance : QString()},
            {"recoveryOwner", decimal(runtime_.controlState().ownerGeneration)},
            {"recoveryRouting", decimal(core.routingRevision)},
            {"recoveryRevision", decimal(runtime_.sessionState().revision)},
            {"automaticCapture",
             soft && own && s.status == PluginStatus::HistoryInvalidated && s.controlAvailable}};
        // The failed instance's control record waits aside while the new one is prepared on a thread of its own.
        instance.suspendedControl = std::move(instance.control);
        instance.control.reset();
        // If the job is refused, the control record is put back and the attempts are set to the
        // limit, so the poll does not submit the same recovery again and again.
        if (!startPluginJob(instance, QStringLiteral("prepare"), args)) {
            instance.control = std::move(instance.suspendedControl);
            instance.suspendedControl.reset();
            recovery.inFlight = false;
            recovery.attempts = 2;
            instance.error = QStringLiteral("插件自动恢复未能提交；保留状态，请明确恢复");
        }
        // Quiet has to be observed afresh after each submission, accepted or not, before a hard
        // case can start.
        recoveryProgress_.reset();
        return;
    }
}

// One mismatch is enough to make the candidate stale. A startup recovery is exempt only from the
// demand that audio is running.
bool PluginHost::automaticCandidateStale(const QString &key, const PluginJob &job) const
{
    const CoreState &core = runtime_.coreState();
    const auto found = instances_.find(key);
    // The whole "or" is the condition here: a missing instance or an empty id falls back to the
    // key, which also switches off the enabled test below.
    const QString effective =
        found == instances_.end() || found->second.instanceId.isEmpty() ? key : found->second.instanceId;
    const QJsonObject &args = job.args;
    return (args.value(QLatin1String("startupRecovery")) != QJsonValue(true) && !core.running) || core.audioStopping
           || core.settings.emergency
           || args.value(QLatin1String("recoveryOwner")) != QJsonValue(decimal(runtime_.controlState().ownerGeneration))
           || args.value(QLatin1String("recoveryRouting")) != QJsonValue(decimal(core.routingRevision))
           || args.value(QLatin1String("recoveryRevision")) != QJsonValue(decimal(runtime_.sessionState().revision))
           || (!args.value(QLatin1String("enableIntent")).isObject()
               && !plugins::pluginEnabled(runtime_.sessionState().model.document(), effective) && key != effective)
           || core.micPrivacyTickets.count(key) != 0;
}

// Looser than "healthy" in the poll: Paused and Late pass as well as Ready, but the journal must
// exist.
bool PluginHost::automaticCandidateHealthy(const PluginJob &job)
{
    if (!job.prepared || !job.runSafety || journalFaulted(job.runSafety.get()))
        return false;
    const plugins::PluginSnapshot s = job.prepared->snapshot();
    return !hardFault(s.faultStatus) && s.controlAvailable && running(s.status);
}

void PluginHost::settleAutomaticRecovery(PluginInstance &instance, const PluginJob &job, bool ok, bool cancelled)
{
    PluginAutomaticRecovery &recovery = instance.automaticRecovery;
    recovery.inFlight = false;
    // A retry that carries an enable intent is settled apart: success clears the whole record,
    // failure uses up the attempts, and cancellation leaves the counts alone.
    if (job.args.value(QLatin1String("enableIntent")).isObject() && job.args.value(QLatin1String("retry")) == QJsonValue(true)) {
        if (ok)
            recovery = {};
        else if (!cancelled) {
            recovery.attempts = 2;
            recovery.nextAttemptMs = 0;
        }
        return;
    }
    if (!ok && cancelled) {
        recovery.attempts = recovery.attempts > 0 ? recovery.attempts - 1 : 0; // a cancelled attempt is given back
        // A cancelled job comes due again after the short delay, even if the attempt given back
        // was the second.
        recovery.nextAttemptMs = steadyMs() + kFirstAttemptMs;
    } else if (!ok) {
        // A real failure uses up both attempts at once, so a second automatic attempt follows only
        // a job that succeeded.
        recovery.attempts = 2;
    } else if (job.args.value(QLatin1String("inactivePreparation")) == QJsonValue(true)) {
        // Preparing an inactive plug-in costs no attempt. The revisions are stored again because
        // this is the state the finished preparation belongs to.
        recovery.attempts = recovery.attempts > 0 ? recovery.attempts - 1 : 0;
        recovery.inactivePrepared = true;
        recovery.ownerGeneration = runtime_.controlState().ownerGeneration;
        recovery.routingRevision = runtime_.coreState().routingRevision;
        recovery.sessionRevision = runtime_.sessionState().revision;
    } else {
        recovery.softRecovered = job.args.value(QLatin1String("softRecovery")).toBool();
    }
    // Clears the times kept for the previous plug-in, so the new one's health is timed from the
    // start.
    if (ok) {
        recovery.healthySinceMs = 0;
        recovery.progressAtMs = 0;
    }
}

// Targets map instance keys to serials. An entry whose effect or serial no longer matches is
// passed over, so an instance replaced in the meantime is not marked.
void PluginHost::markRecoveredPlayback(const QString &effectId, const QJsonObject &targets)
{
    for (auto it = targets.constBegin(); it != targets.constEnd(); ++it) {
        const auto found = instances_.find(it.key());
        if (found != instances_.end() && found->second.instanceId == effectId
            && found->second.serial == quint64(it.value().toDouble()))
            found->second.replayRequired = true;
    }
}

} // namespace parv::engine
