/*
 * Drives the audio session's phases by pairing each step with a ticket issued on the shared
 * run-safety word. A begin or stop step stores a numbered operation and hands out a copy; the
 * finish step takes that copy back, checks it against the stored one and only then moves the
 * phase. One operation is pending at a time, so a stop that replaces a prepare makes the older
 * copy useless. A teardown stays pending until finishCleanup accepts it, and no prepare or resume
 * begins before that. The deadline clock is read here too.
 */
#include "devices/AudioLifecycle.h"

#include "time/PlatformClock.h"

#include <utility>

namespace parv::audio {

namespace {

// Highest number a prepare or resume can take; the one above it, LastGeneration, is left for a
// final teardown.
constexpr std::uint64_t LastUsableGeneration = 0xFFFFFFFFFFFFFFFEull;

// Chooses which recovery finishPrepare asks of the word. The combined case is tested first because
// either single test would also match it and drop the other recovery.
RunSafety::Release prepareRelease(const AudioLifecycle::Operation &operation)
{
    if (operation.recoversFault && operation.recoversOwner)
        return RunSafety::Release::RecoverFaultAndOwner;
    if (operation.recoversFault)
        return RunSafety::Release::RecoverFault;
    if (operation.recoversOwner)
        return RunSafety::Release::RecoverOwner;
    return RunSafety::Release::Normal;
}

} // namespace

AudioLifecycle::AudioLifecycle(std::shared_ptr<RunSafety> runSafety) : safety(std::move(runSafety)) {}

bool AudioLifecycle::hasLivePending() const
{
    return pendingOperation.live();
}

// Guards the prepare and resume steps: an empty or superseded copy fails here. finishCleanup makes
// its own check without the token, because a teardown's token can be re-aimed after the copy was
// handed out.
bool AudioLifecycle::matches(const Operation &operation) const
{
    return operation.live() && operation.id == pendingOperation.id
        && operation.ticket.gateToken == pendingOperation.ticket.gateToken;
}

// With the counter at ...FD a call yields ...FE; the next succeeds only with allowLast, taking
// ...FF and latching exhaustion. The counter thus never wraps to 0, the id that means refusal.
bool AudioLifecycle::advance(bool allowLast)
{
    if (generationCounter < LastUsableGeneration) {
        ++generationCounter;
        return true;
    }
    if (allowLast && generationCounter == LastUsableGeneration) {
        generationCounter = LastGeneration;
        safety->latchExhausted();
        return true;
    }
    safety->latchExhausted();
    return false;
}

AudioLifecycle::Operation AudioLifecycle::beginPrepare(std::optional<std::uint32_t> acknowledgedFaultEpoch,
    bool allowOwnerRecovery)
{
    if (hasLivePending() || cleanupIsPending || currentPhase == Phase::Unsupported)
        return {};
    const RunSafety::State s = safety->state();
    if (s.exhausted())
        return {};
    const bool ownerLost = s.has(RunSafety::OwnerLost);
    if (ownerLost && !allowOwnerRecovery)
        return {};
    // An acknowledged fault must still be latched and be the same one: acknowledging epoch 3 when
    // the word is at 4 is refused, as that newer fault was not acknowledged. Without an epoch, a
    // latched fault refuses the prepare.
    if (acknowledgedFaultEpoch ? (!s.faultLatched() || s.faultEpoch != *acknowledgedFaultEpoch) : s.faultLatched())
        return {};
    const RunSafety::Ticket ticket =
        safety->issue(RunSafety::Preparing | RunSafety::NativeUnconfirmed, true, s.faultEpoch, false);
    if (!ticket.valid())
        return {};
    if (!advance(false))
        return {};
    // A non-zero session generation means an older session still exists, so this is a Replace and
    // discarding it can return to Running; a Start has nothing to go back to.
    pendingOperation = Operation{generationCounter, ticket, acknowledgedFaultEpoch.has_value(), false,
        ownerLost && allowOwnerRecovery, false, sessionGenerationId != 0 ? Kind::Replace : Kind::Start};
    currentPhase = Phase::Preparing;
    return pendingOperation;
}

bool AudioLifecycle::finishPrepare(const Operation &operation)
{
    if (!matches(operation) || operation.resume || currentPhase != Phase::Preparing)
        return false;
    // A refused release leaves the operation pending and the phase at Preparing, so the caller can
    // still discard it.
    if (!safety->release(operation.ticket, prepareRelease(operation)))
        return false;
    sessionGenerationId = operation.id;
    pendingOperation = {};
    currentPhase = Phase::Running;
    return true;
}

AudioLifecycle::Operation AudioLifecycle::discardPrepare(const Operation &operation)
{
    if (!matches(operation) || currentPhase != Phase::Preparing)
        return {};
    // Only a replacement with numbers to spare goes back to the older session. At ...FD the
    // discard takes ...FE and leaves ...FF for a later stop; at ...FE everything is stopped
    // instead.
    if (pendingOperation.kind == Kind::Replace && generationCounter <= 0xFFFFFFFFFFFFFFFDull
        && !safety->state().exhausted()) {
        const RunSafety::Ticket ticket =
            safety->issue(RunSafety::Stopping | RunSafety::NativeUnconfirmed, true, std::nullopt, true);
        if (safety->state().exhausted())
            return requestStop();
        advance(true);
        pendingOperation = Operation{generationCounter, ticket, false, false, false, true, Kind::Discard};
        cleanupIsPending = true;
        currentPhase = Phase::Stopping;
        return pendingOperation;
    }
    return requestStop();
}

AudioLifecycle::Operation AudioLifecycle::requestStop()
{
    if (currentPhase == Phase::Unsupported)
        return {};
    if (cleanupIsPending) {
        // A stop outranks a discard in progress. The id stays but the kind changes, so
        // finishCleanup will end at Stopped instead of Running, and the earlier Discard copy no
        // longer matches.
        if (pendingOperation.kind == Kind::Discard) {
            pendingOperation.ticket = safety->issue(RunSafety::Stopped | RunSafety::Stopping, true, std::nullopt, true);
            pendingOperation.kind = Kind::Stop;
        }
        return pendingOperation;
    }
    if (generationCounter == LastGeneration)
        return {};
    // The ticket is kept even when empty: the tear-down has to run on an exhausted word too.
    const RunSafety::Ticket ticket =
        safety->issue(RunSafety::Stopped | RunSafety::Stopping, true, std::nullopt, true);
    ++generationCounter;
    if (generationCounter == LastGeneration)
        safety->latchExhausted();
    pendingOperation = Operation{generationCounter, ticket, false, false, false, true, Kind::Stop};
    cleanupIsPending = true;
    currentPhase = Phase::Stopping;
    return pendingOperation;
}

bool AudioLifecycle::finishCleanup(const Operation &operation)
{
    // The token compared with the word below is the pending one, not the caller's, so a copy
    // handed out before a panic can still finish.
    if (operation.id == 0 || !operation.teardown || pendingOperation.id != operation.id
        || pendingOperation.kind != operation.kind || !cleanupIsPending)
        return false;
    const bool discard = pendingOperation.kind == Kind::Discard;
    const std::uint32_t token = pendingOperation.ticket.gateToken;
    const bool written = safety->modify([&](RunSafety::State &s) {
        if (s.gateToken != token)
            return false;
        // Flags in LatchedMask survive the teardown and the rest are replaced. After a discard the
        // older session is marked unconfirmed, not stopped.
        s.flags = std::uint8_t((s.flags & RunSafety::LatchedMask)
            | (discard ? RunSafety::NativeUnconfirmed : RunSafety::Stopped));
        return true;
    });
    if (!written)
        return false;
    if (discard) {
        currentPhase = Phase::Running;
    } else {
        sessionGenerationId = 0;
        currentPhase = Phase::Stopped;
    }
    cleanupIsPending = false;
    pendingOperation = {};
    return true;
}

// Leaves the phase alone: a running session stays Running while its resume is pending.
AudioLifecycle::Operation AudioLifecycle::beginResume()
{
    if (hasLivePending() || cleanupIsPending)
        return {};
    const RunSafety::State s = safety->state();
    if (s.has(RunSafety::Fault) || s.has(RunSafety::Unsupported))
        return {};
    const RunSafety::Ticket ticket = safety->issue(RunSafety::NativeUnconfirmed, false, std::nullopt, false);
    if (!ticket.valid())
        return {};
    if (!advance(false))
        return {};
    pendingOperation = Operation{generationCounter, ticket, false, true, false, false, Kind::Resume};
    return pendingOperation;
}

bool AudioLifecycle::finishResume(const Operation &operation)
{
    if (!matches(operation) || !operation.resume || !pendingOperation.ticket.valid())
        return false;
    if (!safety->release(operation.ticket, RunSafety::Release::ClearPanic))
        return false;
    pendingOperation = {};
    return true;
}

bool AudioLifecycle::abortResume(const Operation &operation)
{
    if (!matches(operation) || !operation.resume || !pendingOperation.resume)
        return false;
    pendingOperation = {};
    return true;
}

// finishCleanup writes only while the pending token equals the word's, so the token is copied
// again after a panic or owner loss has been issued on the word.
void AudioLifecycle::reaimPendingTeardown()
{
    const RunSafety::State s = safety->state();
    pendingOperation.ticket.gateToken = s.gateToken;
    pendingOperation.ticket.faultEpoch = s.faultEpoch;
}

AudioLifecycle::Operation AudioLifecycle::panic()
{
    safety->issue(RunSafety::UserPanic, false, std::nullopt, false);
    if (cleanupIsPending) {
        reaimPendingTeardown();
        return pendingOperation;
    }
    // Passing the stored operation itself makes the match hold whatever the panic did to the
    // word's token.
    if (currentPhase == Phase::Preparing)
        return discardPrepare(pendingOperation);
    if (pendingOperation.id != 0 && pendingOperation.resume) {
        // The resume will never confirm now; its unconfirmed flag goes unless someone issued since the panic.
        const std::uint32_t token = safety->state().gateToken;
        safety->modify([&](RunSafety::State &s) {
            if (!s.has(RunSafety::UserPanic) || s.gateToken != token)
                return false;
            s.flags = std::uint8_t(s.flags & ~RunSafety::NativeUnconfirmed);
            return true;
        });
        pendingOperation = {};
        advance(false);
    }
    return {};
}

AudioLifecycle::Operation AudioLifecycle::controllerLost()
{
    safety->issue(RunSafety::OwnerLost, false, std::nullopt, false);
    // Needed before requestStop, which returns a pending Stop as it is, without issuing a new
    // ticket.
    if (cleanupIsPending)
        reaimPendingTeardown();
    return requestStop();
}

const char *AudioLifecycle::phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Unsupported: return "unsupported";
    case Phase::Stopped: return "stopped";
    case Phase::Preparing: return "preparing";
    case Phase::Running: return "running";
    case Phase::Stopping: return "stopping";
    }
    return "unsupported";
}

const char *AudioLifecycle::phaseReportName() const
{
    // A recovering prepare runs with the fault still latched, so it reports its progress instead
    // of "fault".
    if (safety->state().faultLatched() && currentPhase != Phase::Preparing && currentPhase != Phase::Stopping)
        return "fault";
    return phaseName(currentPhase);
}

} // namespace parv::audio

namespace parv::engine {

// One tick is 100 ns, so a delay of 1 ms is 10,000 ticks.
std::int64_t AudioDeadlineClock::now()
{
    // Through the platform so the simulator's manual clock moves device-work deadlines as it moves sleeps.
    return fromNanoseconds(platform::steadyNanoseconds());
}

} // namespace parv::engine
