// Monitor thread and teardown: watches the worker process, the shared block and the stream, turns what
// goes wrong into one recorded fault and ends the worker exactly once. The monitor takes processMutex for
// the child's wait state and only tries controlMutex, so control work never blocks supervision.

#include "plugins/isolated/WorkerPluginImpl.h"
#include "thread/ThreadName.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace parv::plugins {

using protocol::WorkerState;

namespace {

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// A restart request counts only with the I/O or latency flag set; with other flags alone this
// stays false and observeSuspension does not start watching because of it.
bool WorkerPlugin::Impl::restartPending() const
{
    return workerState() == WorkerState::RestartRequested
        && (restartFlags() & (protocol::RestartIoChanged | protocol::RestartLatencyChanged)) != 0;
}

// Looks for damage that shows without the worker's cooperation and records it, so even a mere
// query can raise a fault. The null test comes first because everything below reads the shared
// block; callers that get false may use it. The result is true for a hard fault recorded earlier,
// too.
bool WorkerPlugin::Impl::independentFault()
{
    if (!shared || !blockIdentityValid(*shared, options.quantumFrames)) {
        raiseHardFault(PluginStatus::ProtocolError);
        return true;
    }
    if (workerState() == WorkerState::Faulted) {
        raiseHardFault(PluginStatus::ProcessingError);
        return true;
    }
    PluginStatus const now = status.load(std::memory_order_acquire);
    // The queue counters are judged only in these two statuses, so a queue in ordinary use is not
    // tested here.
    if ((now == PluginStatus::TransportHeld || now == PluginStatus::ControlUnresponsive)
        && (damagedQueue(shared->input) || damagedQueue(shared->output))) {
        raiseHardFault(PluginStatus::ProtocolError);
        return true;
    }
    return isHardFault(faultStatus.load(std::memory_order_acquire));
}

void WorkerPlugin::Impl::recordExit(int code, int signal)
{
    exitCode = code;
    std::uint64_t expected = 0;
    // Bit 63 marks the record as set, so a clean exit with code 0 and signal 0 still differs from
    // the initial 0. The signal sits in bits 32 to 62 and the code in the low 32: a SIGKILL gives
    // code 137 and signal 9, hence 0x8000000900000089.
    std::uint64_t const record = (1ull << 63) | (std::uint64_t(std::uint32_t(signal) & 0x7fffffffu) << 32)
        | std::uint32_t(code);
    exitRecord.compare_exchange_strong(expected, record, std::memory_order_acq_rel); // set once
}

// Returns 0 while the worker runs or when there is none, 1 once it has exited, and 2 when the wait
// itself fails.
int WorkerPlugin::Impl::childState()
{
    std::lock_guard lock(processMutex);
    if (pid <= 0)
        return 0;
    if (reaped)
        return 1;
    siginfo_t info{};
    int r;
    do {
        // With WNOHANG, waitid also returns 0 when no child has exited; only si_pid still being 0
        // tells that case apart, so it is cleared before each try.
        info.si_pid = 0;
        // WNOWAIT leaves the exited child as a zombie. Its pid cannot be reused until
        // terminateOnce reaps it, which keeps the later group kill aimed at this worker.
        r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        return 2;
    if (info.si_pid == 0)
        return 0;
    bool const exited = info.si_code == CLD_EXITED;
    // For a child ended by a signal, si_status holds the signal number, so SIGSEGV (11) is
    // recorded as code 139 with signal 11.
    recordExit(exited ? info.si_status : 128 + info.si_status, exited ? 0 : info.si_status);
    return 1;
}

void WorkerPlugin::Impl::containHardFault()
{
    if (!isHardFault(faultStatus.load(std::memory_order_acquire)))
        return;
    // Rendering and the block are stopped before the kill, so the audio side is told to leave the
    // worker alone before it disappears.
    renderEnabled.store(false, std::memory_order_release);
    setBlockStop();
    terminateOnce();
}

// The claim lets one caller through; the others return at once, perhaps while the worker still
// lives, so whoever needs it ended must call awaitTermination afterwards. Each path after the
// claim must reach complete(), or waiters sit out their full deadline.
void WorkerPlugin::Impl::terminateOnce()
{
    if (!termination.claim())
        return;
    bool gone = false;
    bool proved = true;
    {
        std::lock_guard lock(processMutex);
        if (pid <= 0 || reaped) {
            termination.complete(true);
            return;
        }
        siginfo_t info{};
        int r;
        do {
            info.si_pid = 0;
            // This wait reaps nothing. It proves that pid is still our child, running or zombie,
            // before a signal is sent to that number; if it fails, no kill is attempted.
            r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r != 0 && errno == EINTR);
        if (r != 0)
            proved = false;
    }
    if (proved) {
        // The negative pid addresses the whole process group, so helpers started by the worker die
        // too. ESRCH means that nobody was left to kill and counts as success.
        bool const killed = ::kill(-pid, SIGKILL) == 0 || errno == ESRCH;
        std::int64_t const deadline = steadyMilliseconds() + 2000;
        proved = false;
        for (;;) {
            {
                // The lock is taken anew for each try and released before the sleep, so childState
                // is not shut out for the whole two seconds.
                std::lock_guard lock(processMutex);
                int st = 0;
                pid_t const r = ::waitpid(pid, &st, WNOHANG);
                if (r == pid) {
                    reaped = true;
                    bool const normal = WIFEXITED(st);
                    recordExit(normal ? WEXITSTATUS(st) : 128 + WTERMSIG(st), normal ? 0 : WTERMSIG(st));
                    // If the kill had failed, reaping the leader is not enough: signal 0 probes
                    // the group, and only ESRCH shows that no member remains.
                    gone = killed || (::kill(-pid, 0) != 0 && errno == ESRCH);
                    proved = gone;
                    break;
                }
                if (r < 0 && errno != EINTR)
                    break;
            }
            if (steadyMilliseconds() >= deadline)
                break;
            sleepMs(1);
        }
    }
    // The word is finished before the fault is raised, so waiters are released either way and can
    // read kUnproved as the outcome.
    termination.complete(proved);
    if (!proved)
        raiseHardFault(PluginStatus::ProcessingError);
}

// A cancel returns only once the worker is ended, as its callers then free what the worker shared; another caller
// (the monitor's containment, a racing cancel) may hold the claim. Bounded: the terminator gives up after 2 s.
void WorkerPlugin::Impl::awaitTermination() const
{
    std::int64_t const deadline = steadyMilliseconds() + 3000;
    // Unclaimed counts as waiting too: a second cancel can arrive after the first has set its flag
    // but before that one reaches terminateOnce.
    while (termination.state() <= ProcessTermination::kRunning && steadyMilliseconds() < deadline)
        sleepMs(1);
}

// Watches holds that belong to a pause, a resume or a pending restart, which the deadline check in
// monitorLoop may miss while controlMutex is taken. It reads the shared block without a null test,
// so independentFault must have returned false just before.
void WorkerPlugin::Impl::observeSuspension()
{
    std::uint64_t const word = suspensionWord.load(std::memory_order_acquire);
    std::uint64_t const generation = streamGeneration.load(std::memory_order_acquire);
    PluginStatus const now = status.load(std::memory_order_acquire);
    std::uint64_t const phase = word & kPhaseMask;
    bool const watched = phase != 0
        || ((now == PluginStatus::Ready || now == PluginStatus::RestartRequired) && restartPending())
        || now == PluginStatus::ControlUnresponsive;
    bool const blockStop = shared->stop.load(std::memory_order_acquire) != 0;
    DeadlineObservation o;
    o.status = watched ? PluginStatus::TransportHeld : PluginStatus::Starting;
    o.generation = generation;
    o.inactive = inactive() || controlFailureContained.load(std::memory_order_acquire) || blockStop;
    o.holdRequested = shared->holdRequest.load(std::memory_order_acquire) != 0;
    o.holdAcknowledged = shared->holdAcknowledged.load(std::memory_order_acquire) != 0;
    o.renderEnabled = renderEnabled.load(std::memory_order_acquire);
    if (suspensionPolicy.observe(o, steadyMilliseconds()) != DeadlinePolicy::kHoldNotAcknowledged)
        return;
    // The worker may have acknowledged, or the owner moved on, since the values were read.
    // Everything is read again, and since each claim adds 8 to the word, a newer pause in the same
    // phase does not pass for the old one.
    if (suspensionWord.load(std::memory_order_acquire) == word
        && streamGeneration.load(std::memory_order_acquire) == generation && !inactive()
        && !controlFailureContained.load(std::memory_order_acquire)
        && shared->stop.load(std::memory_order_acquire) == 0
        && shared->holdRequest.load(std::memory_order_acquire) != 0
        && shared->holdAcknowledged.load(std::memory_order_acquire) == 0)
        fault(PluginStatus::ProcessingError);
}

// Each tick checks the process first, then the shared block, then suspension, and last the
// deadlines, which need controlMutex. Leaving by break goes on to containHardFault; return skips
// it.
void WorkerPlugin::Impl::monitorLoop()
{
    pthread_setname_np("parv-plugin-mon");
    while (!cancelled.load(std::memory_order_acquire)) {
        sleepMs(10);
        if (cancelled.load(std::memory_order_acquire))
            return;
        int const child = childState();
        if (child == 1) {
            // Without a contained control failure, nobody meant the worker to end, so its exit is
            // a crash. With one, the exit is expected, and the loop stays only until the
            // terminator reports its outcome.
            if (!controlFailureContained.load(std::memory_order_acquire)) {
                raiseHardFault(PluginStatus::Crashed);
                break;
            }
            if (independentFault())
                break;
            std::uint32_t const ended = termination.state();
            if (ended == ProcessTermination::kGone)
                return;
            if (ended == ProcessTermination::kUnproved) {
                raiseHardFault(PluginStatus::ProcessingError);
                break;
            }
            continue;
        }
        if (child == 2) {
            raiseHardFault(PluginStatus::ProcessingError);
            break;
        }
        if (independentFault())
            break;
        observeSuspension();
        // Checked again so that a hard fault recorded by the suspension check is acted on in this
        // tick.
        if (independentFault())
            break;

        std::unique_lock lock(controlMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            monitorPolicy.reset(); // no overload is judged while the control side works
            continue;
        }
        PluginStatus const now = status.load(std::memory_order_acquire);
        if ((now == PluginStatus::TransportHeld || now == PluginStatus::ControlUnresponsive)
            && (damagedQueue(shared->input) || damagedQueue(shared->output))) {
            raiseHardFault(PluginStatus::ProtocolError);
            break;
        }
        bool consistent = false;
        TransportSnapshot const t = transport->snapshot(&consistent);
        // A torn snapshot would give the policy counters from different moments; the tick is
        // dropped and the next one tries again.
        if (!consistent)
            continue;
        std::uint64_t const generation = streamGeneration.load(std::memory_order_acquire);
        DeadlineObservation o;
        o.status = now;
        o.generation = generation;
        o.dueBlocks = t.dueBlocks;
        o.lateBlocks = t.lateBlocks;
        o.missedCallbacks = t.missedCallbacks;
        o.callbackCount = t.callbackCount;
        o.sampleRate = t.sampleRate;
        o.quantumFrames = t.quantumFrames;
        o.maxBlockFrames = t.maxBlockFrames;
        o.lastCallbackGap = t.lastCallbackGap;
        o.renderEnabled = renderEnabled.load(std::memory_order_acquire);
        o.inactive = inactive();
        o.holdRequested = shared->holdRequest.load(std::memory_order_acquire) != 0;
        o.holdAcknowledged = shared->holdAcknowledged.load(std::memory_order_acquire) != 0;
        int const verdict = monitorPolicy.observe(o, steadyMilliseconds());
        if (verdict == DeadlinePolicy::kNothing)
            continue;
        // The verdict rests on values that may be stale by now, so the stream, the faults and the
        // acknowledgement are read again. stopIfUnchanged comes last because it acts: it is
        // reached only when the other tests have passed.
        if (streamGeneration.load(std::memory_order_acquire) != generation || inactive()
            || isHardFault(faultStatus.load(std::memory_order_acquire))
            || (verdict == DeadlinePolicy::kHoldNotAcknowledged
                && shared->holdAcknowledged.load(std::memory_order_acquire) != 0)
            || !transport->stopIfUnchanged(t.renderGuard))
            continue;
        PluginStatus const f =
            verdict == DeadlinePolicy::kOverload ? PluginStatus::DeadlineOverload : PluginStatus::ProcessingError;
        PluginStatus expected = now;
        // Only the status that was judged may be replaced; if a cancel or another fault changed it
        // meanwhile, that one stands.
        if (!status.compare_exchange_strong(expected, f, std::memory_order_acq_rel))
            continue;
        renderEnabled.store(false, std::memory_order_release);
        shared->holdRequest.store(1, std::memory_order_release);
        PluginStatus ready = PluginStatus::Ready;
        // Moves only from Ready, so a fault recorded earlier keeps its place as the cause.
        faultStatus.compare_exchange_strong(ready, f, std::memory_order_acq_rel);
        if (options.faultFlag && !cancelFlagSet())
            options.faultFlag->store(true, std::memory_order_release);
        setStopBit();
        break;
    }
    // After a cancel, the canceller ends the worker itself.
    if (!cancelled.load(std::memory_order_acquire))
        containHardFault();
}

// Runs after ~WorkerPlugin has ended the worker and joined the monitor, which reads this mapping.
// Descriptor 0 is valid, so only negative values mean none.
WorkerPlugin::Impl::~Impl()
{
    if (shared)
        ::munmap(static_cast<void *>(shared), protocol::SharedSize);
    if (controlFd >= 0)
        ::close(controlFd);
    if (sharedFd >= 0)
        ::close(sharedFd);
}

// Order decides what is reported: a cancel hides everything, then come a hard fault, invalid
// history, a requested restart on a Ready plug-in, and last the plain status.
PluginStatus WorkerPlugin::status() const
{
    d->independentFault();
    if (d->cancelledOrRequested())
        return PluginStatus::Cancelled;
    PluginStatus const f = d->faultStatus.load(std::memory_order_acquire);
    if (isHardFault(f))
        return f;
    if (d->historyInvalid.load(std::memory_order_acquire))
        return PluginStatus::HistoryInvalidated;
    PluginStatus const now = d->status.load(std::memory_order_acquire);
    if (now == PluginStatus::Ready && d->workerState() == WorkerState::RestartRequested)
        return PluginStatus::RestartRequired;
    return now;
}

// Ends a worker whose control side no longer answers. It does nothing unless that failure is
// already recorded and no cancel is under way, and a second call returns early.
void WorkerPlugin::containControlFailure()
{
    std::lock_guard lock(d->controlMutex);
    if (!d->controlBroken.load(std::memory_order_acquire)
        || d->status.load(std::memory_order_acquire) != PluginStatus::ControlUnresponsive || d->cancelledOrRequested())
        return;
    if (!d->independentFault()) {
        if (d->controlFailureContained.load(std::memory_order_acquire))
            return;
        // A worker that had already died by itself is a crash. Otherwise the flag must be set
        // before the kill below, or the monitor would take the exit we cause for a crash.
        if (d->childState() == 1)
            d->raiseHardFault(PluginStatus::Crashed);
        else
            d->controlFailureContained.store(true, std::memory_order_release);
    }
    d->renderEnabled.store(false, std::memory_order_release);
    d->setBlockStop();
    d->terminateOnce();
}

// Marks the plug-in cancelled without ending the worker or waiting for it; cancel does that part.
void WorkerPlugin::requestCancel()
{
    d->independentFault();
    PluginStatus const now = d->status.load(std::memory_order_acquire);
    PluginStatus const f = d->faultStatus.load(std::memory_order_acquire);
    if (isHardFault(f) || isHardFault(now)) {
        PluginStatus ready = PluginStatus::Ready;
        // A hard fault held only in the status is copied to faultStatus first, because forceStatus
        // below overwrites it with Cancelled.
        if (isHardFault(now))
            d->faultStatus.compare_exchange_strong(ready, now, std::memory_order_acq_rel);
        if (d->options.faultFlag)
            d->options.faultFlag->store(true, std::memory_order_release);
    }
    d->cancelRequested.store(true, std::memory_order_release);
    d->setStopBit();
    d->forceStatus(PluginStatus::Cancelled);
    d->renderEnabled.store(false, std::memory_order_release);
}

void WorkerPlugin::cancel()
{
    if (d->cancelled.exchange(true, std::memory_order_acq_rel)) {
        d->awaitTermination(); // once, by whoever came first
        return;
    }
    d->setStopBit();
    PluginStatus const previous = d->forceStatus(PluginStatus::Cancelled);

    PluginStatus evidence = PluginStatus::Ready;
    bool exited = false;
    // While a terminator runs, or after it has finished with proof, an exit may be our own kill
    // and is no evidence of a crash.
    if (d->pid > 0 && d->termination.state() != ProcessTermination::kRunning
        && d->termination.state() != ProcessTermination::kGone)
        exited = d->childState() == 1;
    if (d->shared) {
        if (d->workerState() == WorkerState::Faulted)
            evidence = PluginStatus::ProcessingError;
        // The status is already Cancelled here, so whether the transport was held is judged by the
        // one it replaced.
        bool const held = previous == PluginStatus::TransportHeld || previous == PluginStatus::ControlUnresponsive;
        if (!blockIdentityValid(*d->shared, d->options.quantumFrames)
            || (held && (damagedQueue(d->shared->input) || damagedQueue(d->shared->output))))
            evidence = PluginStatus::ProtocolError;
    }
    // Evidence is ranked by overwriting: an exit outranks a damaged block, which outranks a worker
    // that reported Faulted. All of it is gathered before terminateOnce, since afterwards the exit
    // would be ours.
    if (exited)
        evidence = PluginStatus::Crashed;
    if (evidence != PluginStatus::Ready) {
        PluginStatus ready = PluginStatus::Ready;
        if (d->faultStatus.compare_exchange_strong(ready, evidence, std::memory_order_acq_rel) && d->options.faultFlag
            && !d->cancelFlagSet())
            d->options.faultFlag->store(true, std::memory_order_release);
    }
    d->renderEnabled.store(false, std::memory_order_release);
    d->forceStatus(PluginStatus::Cancelled);
    d->setBlockStop();
    d->terminateOnce();
    // Returns at once if terminateOnce did the work here; otherwise it waits for the caller that
    // holds the claim.
    d->awaitTermination();
}

WorkerPlugin::~WorkerPlugin()
{
    // Cancel sets the flag that ends monitorLoop, so the join can finish. The join must come
    // before the members are destroyed, as the monitor still uses Impl.
    cancel();
    if (d->monitorThread.joinable())
        d->monitorThread.join();
}

int WorkerPlugin::workerPid() const
{
    // Reads a field separate from the pid used for waiting and killing, so processMutex is not
    // needed.
    return d->workerPid;
}

std::uint32_t WorkerPlugin::terminationState() const
{
    // The load is an acquire: a caller that reads kGone or kUnproved also sees what the terminator
    // wrote before finishing, such as the exit record.
    return d->termination.state();
}

} // namespace parv::plugins
