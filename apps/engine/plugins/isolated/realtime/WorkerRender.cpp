// Producer thread: the render entry points of a worker-backed plug-in. No allocation, lock or system call;
// every answer but "rendered" leaves all the frames the caller gave silent, and a fault found here is
// recorded by compare-and-swap only. snapshot and the getters run on any thread.

#include "plugins/isolated/WorkerPluginImpl.h"

#include <algorithm>

namespace parv::plugins {

using protocol::WorkerState;

namespace {

// Output is interleaved stereo, so it takes two floats a frame, while answered takes one: 64
// frames clear 128 and 64 floats. Either pointer may be null and is then skipped. The count is
// widened before it is doubled, so a large frame count cannot wrap in 32 bits.
void silence(float *output, float *answered, std::uint32_t frames)
{
    if (output)
        std::fill_n(output, 2 * std::size_t(frames), 0.0f);
    if (answered)
        std::fill_n(answered, std::size_t(frames), 0.0f);
}

// The statuses for which renderState answers failed rather than held.
bool stoppedStatus(PluginStatus s)
{
    return isHardFault(s) || s == PluginStatus::Cancelled || s == PluginStatus::HistoryInvalidated;
}

} // namespace

// The delay of the transport plus what the plug-in reports, 0 while there is no shared block: 1024
// and 256 give 1280. The sum is made in 64 bits and capped at 2147483647, so it neither wraps nor
// goes negative when read as a signed 32-bit value.
std::uint32_t WorkerPlugin::Impl::latencyFrames() const
{
    std::uint64_t const plugin = shared ? shared->latencyFrames.load(std::memory_order_acquire) : 0;
    return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(transportLatency) + plugin, 2147483647u));
}

// Sorts the handle's present state into render, held or failed by tests whose order matters: the
// first that applies gives the answer. A negative expectedLatencyFrames skips the latency
// comparison; otherwise a latency that has changed since the caller read it answers failed.
RenderResult WorkerPlugin::Impl::renderState(std::int64_t expectedLatencyFrames)
{
    // Read before every other word, so that the second read below spans all the tests between
    // them.
    std::uint64_t const word = suspensionWord.load(std::memory_order_seq_cst); // pairs with the claim

    // The result is not used: the status words are read after this call, so a fault it records
    // already counts in this answer.
    independentFault();
    bool const contained = controlFailureContained.load(std::memory_order_acquire);
    // A contained control failure is let past the stop word here so that a held status below can
    // still answer held; failing that, it ends as failed a few lines on.
    if (inactive() || !shared || (shared->stop.load(std::memory_order_acquire) != 0 && !contained))
        return kRenderFailed;
    PluginStatus const now = status.load(std::memory_order_acquire);
    WorkerState const worker = workerState();
    if (isHardFault(faultStatus.load(std::memory_order_acquire)) || stoppedStatus(now) || worker == WorkerState::Faulted)
        return kRenderFailed;
    if (now == PluginStatus::TransportHeld || now == PluginStatus::ControlUnresponsive)
        return kRenderHeld;
    if (worker == WorkerState::Starting || worker == WorkerState::Reserved || (word & kStopBit) != 0 || contained)
        return kRenderFailed;
    bool const readyish = now == PluginStatus::Ready || now == PluginStatus::RestartRequired;
    if (readyish || now == PluginStatus::Paused) {
        // Held while a phase is set, and also if the word moved since the first read. With token 1
        // and no phase the word is 8; a pause claimed meanwhile makes it 9, and comparing the
        // whole word also notices a change of token or stop bit alone.
        if ((word & kPhaseMask) != 0 || suspensionWord.load(std::memory_order_acquire) != word)
            return kRenderHeld;
        if (readyish && restartPending())
            return kRenderHeld;
    }
    // Paused without a phase, or RestartRequired without a pending restart, gets this far and
    // answers failed, because only Ready may render.
    bool const may = now == PluginStatus::Ready && worker == WorkerState::Running
        && renderEnabled.load(std::memory_order_acquire)
        && (expectedLatencyFrames < 0 || expectedLatencyFrames == std::int64_t(latencyFrames()));
    return may ? kRenderOk : kRenderFailed;
}

// Looks at the state, counts itself in activeRenders, looks again and only then lets the transport
// touch the shared block. Each return after the increment must drop the count again, or whoever
// waits for the renders to end would wait on one that is gone.
RenderResult WorkerPlugin::Impl::processAudio(float const *input, float const *sidechain, float *output,
    float *answered, std::uint32_t frames, std::uint64_t expectedStreamGeneration)
{
    // A refusal here leaves the counter untouched.
    if (RenderResult const state = renderState(-1); state != kRenderOk) {
        silence(output, answered, frames);
        return state;
    }
    // Seq_cst with the suspension word's claim: either the control thread sees this render counted, or
    // the second look below sees its claim (a store then a load on each side).
    activeRenders.fetch_add(1, std::memory_order_seq_cst);
    RenderResult result = renderState(-1);
    // Generation 0 means the caller does not care. Any other value must match the current stream,
    // else the block is held, not failed, and never reaches the transport.
    if (result == kRenderOk && expectedStreamGeneration != 0
        && expectedStreamGeneration != streamGeneration.load(std::memory_order_acquire))
        result = kRenderHeld;
    if (result != kRenderOk) {
        silence(output, answered, frames);
        activeRenders.fetch_sub(1, std::memory_order_acq_rel);
        return result;
    }
    // Set before the packets go out, so invalidateHistory already takes effect during the first
    // render, and stays set even if that render fails.
    hasHistory.store(true, std::memory_order_release);
    result = transport->render(*shared, input, sidechain, output, frames, answered);
    // A late block is no fault and passes through as it is; for the two answers handled here the
    // transport has already silenced the frames.
    if (result == kRenderHeld || result == kRenderFailed) {
        PluginStatus const t = transport->state();
        PluginStatus const now = status.load(std::memory_order_acquire);
        // The transport reports RestartRequired as a failure as soon as the worker asks for a
        // restart. If that restart is pending and the handle itself now answers held, the caller
        // gets held and no fault is recorded.
        if (result == kRenderFailed && t == PluginStatus::RestartRequired
            && (now == PluginStatus::Ready || now == PluginStatus::RestartRequired) && restartPending()
            && renderState(-1) == kRenderHeld) {
            silence(output, answered, frames);
            result = kRenderHeld;
        } else if (t != PluginStatus::Ready) {
            // A transport still at Ready has nothing to record: a render turned away by a busy or
            // stopped guard answers held without changing its state.
            fault(t);
        }
    }
    // Dropped last, after the shared block and the status words were used, so a thread that reads
    // zero with acquire sees all this render wrote.
    activeRenders.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

RenderResult WorkerPlugin::renderState(std::int64_t expectedLatencyFrames) const
{
    return d->renderState(expectedLatencyFrames);
}

// Without an answered array a late block comes back wholly silent.
RenderResult WorkerPlugin::render(float const *input, float const *sidechain, float *output, std::uint32_t frames,
    std::uint64_t expectedStreamGeneration)
{
    return d->processAudio(input, sidechain, output, nullptr, frames, expectedStreamGeneration);
}

RenderResult WorkerPlugin::renderAnswered(float const *input, float const *sidechain, float *output, float *answered,
    std::uint32_t frames, std::uint64_t expectedStreamGeneration)
{
    return d->processAudio(input, sidechain, output, answered, frames, expectedStreamGeneration);
}

// The dry signal may stand in while the instance is healthy or restarting, and for a contained control
// failure; never after a fault, a hold, a cancel or an invalidated history: that path stays silent.
bool WorkerPlugin::dryFallbackAllowed() const
{
    if (d->inactive())
        return false;
    if (isHardFault(d->faultStatus.load(std::memory_order_acquire))
        || isHardFault(d->status.load(std::memory_order_acquire)))
        return false;
    // Tested before the stop word, which would otherwise refuse the dry signal for a contained
    // failure too.
    if (d->controlFailureContained.load(std::memory_order_acquire))
        return true;
    if (!d->shared)
        return true;
    if (d->shared->stop.load(std::memory_order_acquire) != 0)
        return false;
    PluginStatus const now = d->status.load(std::memory_order_acquire);
    return now != PluginStatus::TransportHeld && now != PluginStatus::ControlUnresponsive;
}

// Does nothing until a render has been let through to the transport, since before that there is no
// history to lose.
void WorkerPlugin::invalidateHistory()
{
    if (!d->hasHistory.load(std::memory_order_acquire))
        return;
    // This flag alone makes inactive() true, so new renders are refused from here on, before the
    // status has changed.
    d->historyInvalid.store(true, std::memory_order_release);
    d->setStopBit();
    d->renderEnabled.store(false, std::memory_order_release);
    d->applyStatusRule(PluginStatus::HistoryInvalidated);
}

bool WorkerPlugin::hasHistory() const
{
    return d->hasHistory.load(std::memory_order_acquire);
}

std::uint64_t WorkerPlugin::streamGeneration() const
{
    return d->streamGeneration.load(std::memory_order_acquire);
}

std::uint32_t WorkerPlugin::latencyFrames() const
{
    return d->latencyFrames();
}

std::uint32_t WorkerPlugin::tailFrames() const
{
    return d->shared ? d->shared->tailFrames.load(std::memory_order_acquire) : 0;
}

std::int32_t WorkerPlugin::sampleRate() const
{
    return std::int32_t(d->options.sampleRate);
}

std::uint32_t WorkerPlugin::maxBurstFrames() const
{
    return d->options.maxBlockFrames;
}

bool WorkerPlugin::sidechainEnabled() const
{
    return d->options.sidechain;
}

// Leaves status unset for the public snapshot to fill. Without a transport its fields keep their
// defaults; without a shared block the worker's fields do.
PluginSnapshot WorkerPlugin::Impl::snapshot()
{
    PluginSnapshot s;
    TransportSnapshot const t = transport ? transport->snapshot() : TransportSnapshot{};
    s.workerPid = std::uint32_t(workerPid);
    s.transportLatencyFrames = t.latency;
    if (shared) {
        // Acquire: the worker's words are read as published.
        s.pluginLatencyFrames = shared->latencyFrames.load(std::memory_order_acquire);
        s.tailFrames = shared->tailFrames.load(std::memory_order_acquire);
        s.restartFlags = shared->restartFlags.load(std::memory_order_acquire);
        s.processedBlocks = shared->processedPackets.load(std::memory_order_acquire);
        s.parameterRevision = shared->parameterRevision.load(std::memory_order_acquire);
    }
    s.submittedBlocks = t.submittedBlocks;
    s.lateBlocks = t.lateBlocks;
    s.dueBlocks = t.dueBlocks;
    s.missedCallbacks = t.missedCallbacks;
    s.staleBlocks = t.staleBlocks;
    s.callbackCount = t.callbackCount;
    s.streamGeneration = streamGeneration.load(std::memory_order_acquire);
    s.sampleRate = t.sampleRate;
    s.quantumFrames = t.quantumFrames;
    s.maxBurstFrames = t.maxBlockFrames;
    s.lastCallbackGap = t.lastCallbackGap;
    s.controlAvailable = !controlUnavailable.load(std::memory_order_acquire);
    // Read once, so that requested and confirmed describe the same moment.
    std::uint32_t const ended = termination.state();
    s.terminationRequested = ended != ProcessTermination::kUnclaimed;
    s.terminationConfirmed = ended == ProcessTermination::kGone;
    // One load keeps flag, signal and code together. For signal 9 and code 0 the upper half is
    // 0x80000009; the mask removes the known bit and leaves 9.
    std::uint64_t const exit = exitRecord.load(std::memory_order_acquire);
    s.workerExitObserved = (exit >> 63) != 0;
    s.workerExitCode = std::uint32_t(exit);
    s.workerExitSignal = std::uint32_t(exit >> 32) & 0x7fffffffu;
    s.faultStatus = faultStatus.load(std::memory_order_acquire);
    s.renderGuard = t.renderGuard;
    return s;
}

PluginSnapshot WorkerPlugin::snapshot() const
{
    // The status first (it runs the independent fault check): the counters read after it are at least as new,
    // so a "ready" record never carries the counters of before the stream ran.
    PluginStatus const now = status();
    PluginSnapshot s = d->snapshot();
    s.status = now;
    // Read again after the copy, so a fault recorded while the counters were gathered is still
    // reported.
    s.faultStatus = d->faultStatus.load(std::memory_order_acquire);
    return s;
}

} // namespace parv::plugins
