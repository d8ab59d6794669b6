// Producer thread: packets in and out of the shared block. No allocation, lock or system call; every path
// that does not render leaves the caller's frames silent. The counters have one writer (this thread) and
// are atomics only so that snapshots elsewhere read whole values: relaxed, ordered by renderGuard.

#include "plugins/isolated/realtime/AudioTransport.h"

#include <algorithm>
#include <cstring>

namespace parv::plugins {

using protocol::SharedAudio;
using protocol::WorkerState;

namespace {

void silence(float *output, float *answered, std::uint32_t frames)
{
    if (output)
        std::fill_n(output, 2 * std::size_t(frames), 0.0f);
    if (answered)
        std::fill_n(answered, std::size_t(frames), 0.0f);
}

// One writer: a plain load and store is the increment.
void bump(std::atomic<std::uint64_t> &counter)
{
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool hardFault(PluginStatus s)
{
    return s == PluginStatus::Crashed || s == PluginStatus::ProtocolError || s == PluginStatus::ProcessingError
        || s == PluginStatus::DeadlineOverload;
}

} // namespace

bool damagedQueue(protocol::SharedQueue const &queue) noexcept
{
    // Acquire: the counters belong to another process; reading the reader's counter twice tells a torn
    // pair from a damaged one.
    std::uint32_t const r = queue.readCounter.load(std::memory_order_acquire);
    std::uint32_t const w = queue.writeCounter.load(std::memory_order_acquire);
    std::uint32_t const again = queue.readCounter.load(std::memory_order_acquire);
    return r == again && w - r > protocol::QueueSlots;
}

bool blockIdentityValid(SharedAudio const &block, std::uint32_t quantumFrames) noexcept
{
    // Acquire: the worker's words are read as published.
    return protocol::sharedIdentityValid(block) && block.quantum.load(std::memory_order_acquire) == quantumFrames
        && block.state.load(std::memory_order_acquire) <= std::uint32_t(WorkerState::Reserved);
}

float sanitizedSample(float value) noexcept
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    float const limited = std::min(std::max(value, -64.0f), 64.0f);
    return (bits & 0x7fffffffu) < 0x7f800000u ? limited : 0.0f;
}

std::uint32_t AudioTransport::latencyFor(std::uint32_t sampleRate, std::uint32_t maxBlockFrames,
    std::uint32_t quantumFrames, Scheduling scheduling)
{
    if (quantumFrames == 0)
        return 0;
    std::uint64_t const margin = scheduling == Scheduling::Interactive
        ? std::max<std::uint64_t>((sampleRate + 499) / 500, quantumFrames)
        : quantumFrames + (std::uint64_t(sampleRate) + 199) / 200;
    std::uint64_t const span = std::uint64_t(maxBlockFrames) + 2ull * quantumFrames + margin - 1;
    return std::uint32_t(span / quantumFrames * quantumFrames);
}

std::uint32_t AudioTransport::fadeFor(std::uint32_t latency, std::uint32_t maxBlockFrames, std::uint32_t quantumFrames)
{
    // A packet looked for this far ahead was sent at least one block and the other half of that time ago.
    std::uint64_t const used = std::uint64_t(maxBlockFrames) + quantumFrames;
    std::uint64_t const slack = latency > used ? latency - used : 0;
    return std::uint32_t(std::min<std::uint64_t>(slack / 2, std::uint64_t(kAheadPackets - 2) * quantumFrames));
}

AudioTransport::AudioTransport(std::uint32_t sampleRate, std::uint32_t maxBlockFrames, std::uint32_t quantumFrames,
    Scheduling scheduling)
    : sampleRate_(sampleRate), maxBlockFrames_(maxBlockFrames), quantumFrames_(quantumFrames),
      latency_(latencyFor(sampleRate, maxBlockFrames, quantumFrames, scheduling)),
      fadeFrames_(fadeFor(latency_, maxBlockFrames, quantumFrames)), leaveFrames_(std::max(sampleRate / 100, 1u)),
      leaveShare_(leaveFrames_)
{
}

void AudioTransport::leave(bool leaving)
{
    left_.store(false, std::memory_order_relaxed); // until a render has faded for this request
    leaving_.store(leaving, std::memory_order_relaxed); // a request alone: it publishes nothing else
}

bool AudioTransport::left() const
{
    return left_.load(std::memory_order_relaxed); // as stored
}

RenderResult AudioTransport::fail(PluginStatus state, float *output, float *answered, std::uint32_t frames)
{
    state_.store(state, std::memory_order_release); // release: read by the handle and the monitor
    silence(output, answered, frames);
    return kRenderFailed;
}

RenderResult AudioTransport::hold(SharedAudio &block, float *output, float *answered, std::uint32_t frames)
{
    block.holdRequest.store(1, std::memory_order_release); // the worker stops taking packets
    state_.store(PluginStatus::TransportHeld, std::memory_order_release);
    lastCallbackGap_.store(false, std::memory_order_relaxed);
    silence(output, answered, frames);
    return kRenderHeld;
}

// Takes the answers waiting in the output queue, as far as the ring has room past the playing sequence `due`,
// dropping answers to quanta that already played. False when the call ends here with `result`.
bool AudioTransport::receive(SharedAudio &block, std::uint64_t due, std::uint32_t &pops, RenderResult &result)
{
    while (nextIncoming_ < due + kAheadPackets) {
        if (pops == protocol::QueueSlots) {
            result = kRenderHeld; // more than a queue's worth behind: hold rather than spin
            return false;
        }
        ++pops;
        protocol::AudioPacket &packet = incoming_[nextIncoming_ % kAheadPackets]; // a played or free slot
        int const popped = protocol::pop(block.output, packet);
        if (popped == protocol::QueueEmpty)
            return true;
        if (popped != protocol::QueueOk || packet.sequence != nextIncoming_ || packet.sequence >= nextOutgoing_
            || packet.frames != quantumFrames_ || packet.reserved != 0) {
            state_.store(PluginStatus::ProtocolError, std::memory_order_release);
            result = kRenderFailed;
            return false;
        }
        if (!protocol::finiteAudioPacket(packet)) {
            state_.store(PluginStatus::ProcessingError, std::memory_order_release);
            result = kRenderFailed;
            return false;
        }
        ++nextIncoming_;
        if (packet.sequence < due)
            bump(staleBlocks_); // answers a quantum that already played as late
    }
    return true;
}

// One frame of the answer's share. It moves one fade frame a frame; a turn (a packet that came after its
// look-ahead but in time, or one missing while the answer faded in) rests a frame, for a turn at once bends the
// crossfade twice as hard as a start or a stop. A fade out that rests first turned from below the full share, so
// it is out by the quantum looked ahead to all the same.
void AudioTransport::moveAnswerLevel(bool present, bool coming)
{
    if (!present) {
        answerFrames_ = 0;
        answerMotion_ = Motion::Still;
        return;
    }
    Motion const wanted = coming ? (answerFrames_ < fadeFrames_ ? Motion::Rising : Motion::Still)
                                 : (answerFrames_ > 0 ? Motion::Falling : Motion::Still);
    bool const turning = wanted != Motion::Still && answerMotion_ != Motion::Still && wanted != answerMotion_;
    answerMotion_ = turning ? Motion::Still : wanted;
    if (answerMotion_ == Motion::Rising)
        ++answerFrames_;
    else if (answerMotion_ == Motion::Falling)
        --answerFrames_;
    if (answerFrames_ == 0 || answerFrames_ == fadeFrames_)
        answerMotion_ = Motion::Still; // at rest at either end: leaving it is a start, not a turn
}

RenderResult AudioTransport::render(SharedAudio &block, float const *input, float const *sidechain, float *output,
    std::uint32_t frames, float *answered)
{
    if (!blockIdentityValid(block, quantumFrames_) || damagedQueue(block.input) || damagedQueue(block.output))
        return fail(PluginStatus::ProtocolError, output, answered, frames);
    // Acquire: the worker publishes its state word before anything it describes.
    std::uint32_t const worker = block.state.load(std::memory_order_acquire);
    if (worker == std::uint32_t(WorkerState::Faulted))
        return fail(PluginStatus::ProcessingError, output, answered, frames);

    std::uint64_t const guard = renderGuard_.load(std::memory_order_relaxed);
    std::uint64_t expected = guard;
    if ((guard & (kGuardBusy | kGuardStopped)) != 0
        || !renderGuard_.compare_exchange_strong(expected, guard | kGuardBusy, std::memory_order_relaxed)) {
        silence(output, answered, frames);
        return kRenderHeld;
    }
    // Release fence: the odd guard is visible before any counter this call changes (seqlock writer).
    std::atomic_thread_fence(std::memory_order_release);
    auto finish = [&](RenderResult result) {
        if (result != kRenderOk && !(result == kRenderLate && answered))
            silence(output, answered, frames);
        renderGuard_.store(guard + 2, std::memory_order_release); // publishes the counters
        return result;
    };

    if (!output || !input || frames < 1 || frames > maxBlockFrames_ || quantumFrames_ < 1
        || quantumFrames_ > protocol::MaxPacketFrames) {
        state_.store(PluginStatus::ProtocolError, std::memory_order_release);
        return finish(kRenderFailed);
    }
    PluginStatus const state = state_.load(std::memory_order_relaxed);
    if (hardFault(state))
        return finish(kRenderFailed);
    if (state == PluginStatus::TransportHeld)
        return finish(kRenderHeld);
    if (worker != std::uint32_t(WorkerState::Running)) {
        state_.store(worker == std::uint32_t(WorkerState::RestartRequested) ? PluginStatus::RestartRequired
                                                                             : PluginStatus::ProcessingError,
            std::memory_order_release);
        return finish(kRenderFailed);
    }

    bump(callbackCount_);
    bool const leaving = leaving_.load(std::memory_order_relaxed); // as stored
    bool late = false;
    std::uint32_t pops = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        float const in[4] = {sanitizedSample(input[2 * i]), sanitizedSample(input[2 * i + 1]),
            sidechain ? sanitizedSample(sidechain[2 * i]) : 0.0f, sidechain ? sanitizedSample(sidechain[2 * i + 1]) : 0.0f};
        bool const playing = position_ >= latency_;
        std::uint64_t const due = playing ? (position_ - latency_) / quantumFrames_ + 1 : 1;
        std::uint64_t const ahead = position_ + fadeFrames_;
        bool const quantumStarts = playing && (position_ - latency_) % quantumFrames_ == 0;
        bool const lookAhead = fadeFrames_ > 0 && ahead >= latency_ && (ahead - latency_) % quantumFrames_ == 0;
        if (quantumStarts || lookAhead) {
            RenderResult result = kRenderOk;
            if (!receive(block, due, pops, result)) {
                if (result == kRenderHeld)
                    return finish(hold(block, output, answered, frames));
                return finish(result);
            }
        }
        if (quantumStarts) {
            bump(dueBlocks_);
            quantumLate_ = nextIncoming_ <= due;
            if (quantumLate_)
                bump(lateBlocks_);
        }
        // The answer fades out while a packet due within the fade has not come, so that it is out when the
        // packet's quantum plays without it; it fades back in once every packet that far ahead is here.
        bool const present = playing && !quantumLate_;
        bool const coming = present && nextIncoming_ > (ahead - latency_) / quantumFrames_ + 1;
        moveAnswerLevel(present, coming);
        if (leaving && leaveShare_ > 0)
            --leaveShare_;
        else if (!leaving && leaveShare_ < leaveFrames_)
            ++leaveShare_;
        if (answered)
            answered[i] = (fadeFrames_ > 0 ? float(answerFrames_) / float(fadeFrames_) : present ? 1.0f : 0.0f)
                          * (float(leaveShare_) / float(leaveFrames_));
        if (!present) {
            late |= quantumLate_;
            output[2 * i] = 0.0f;
            output[2 * i + 1] = 0.0f;
        } else {
            protocol::AudioPacket const &packet = incoming_[due % kAheadPackets];
            std::size_t const at = 2 * std::size_t((position_ - latency_) % quantumFrames_);
            output[2 * i] = std::min(std::max(packet.main[at], -64.0f), 64.0f);
            output[2 * i + 1] = std::min(std::max(packet.main[at + 1], -64.0f), 64.0f);
        }
        outgoing_.main[2 * fill_] = in[0];
        outgoing_.main[2 * fill_ + 1] = in[1];
        outgoing_.sidechain[2 * fill_] = in[2];
        outgoing_.sidechain[2 * fill_ + 1] = in[3];
        if (++fill_ == quantumFrames_) {
            outgoing_.sequence = nextOutgoing_;
            outgoing_.frames = fill_;
            outgoing_.reserved = 0;
            int const pushed = protocol::push(block.input, outgoing_);
            if (pushed == protocol::QueueFull)
                return finish(hold(block, output, answered, frames));
            if (pushed != protocol::QueueOk) {
                state_.store(PluginStatus::ProtocolError, std::memory_order_release);
                return finish(kRenderFailed);
            }
            ++nextOutgoing_;
            fill_ = 0;
            bump(submittedBlocks_);
        }
        ++position_;
    }
    lastCallbackGap_.store(late, std::memory_order_relaxed);
    // Relaxed: read by the control thread's wait alone; the pause that follows synchronises through its own words.
    left_.store(leaving && (leaveShare_ == 0 || !answered), std::memory_order_relaxed);
    if (late) {
        bump(missedCallbacks_);
        return finish(kRenderLate);
    }
    return finish(kRenderOk);
}

void AudioTransport::reset()
{
    std::uint64_t const guard = renderGuard_.load(std::memory_order_relaxed);
    renderGuard_.store((guard | kGuardBusy) & ~kGuardStopped, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release); // the odd guard before the cleared counters
    position_ = 0;
    nextOutgoing_ = 1;
    nextIncoming_ = 1;
    std::memset(static_cast<void *>(&outgoing_), 0, sizeof outgoing_);
    std::memset(static_cast<void *>(incoming_.data()), 0, sizeof incoming_);
    fill_ = 0;
    quantumLate_ = false;
    answerFrames_ = 0;
    answerMotion_ = Motion::Still;
    leaveShare_ = leaveFrames_;
    leave(false);
    for (auto *counter : {&submittedBlocks_, &lateBlocks_, &dueBlocks_, &missedCallbacks_, &staleBlocks_,
             &callbackCount_})
        counter->store(0, std::memory_order_relaxed);
    lastCallbackGap_.store(false, std::memory_order_relaxed);
    state_.store(PluginStatus::Ready, std::memory_order_release);
    renderGuard_.store((guard & ~kGuardStopped) + 2, std::memory_order_release); // publishes the reset
}

TransportSnapshot AudioTransport::snapshot(bool *consistent) const
{
    TransportSnapshot copy;
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        // Acquire: the counters read below are at least as new as this guard (seqlock reader).
        std::uint64_t const before = renderGuard_.load(std::memory_order_acquire);
        copy.state = state_.load(std::memory_order_relaxed);
        copy.submittedBlocks = submittedBlocks_.load(std::memory_order_relaxed);
        copy.lateBlocks = lateBlocks_.load(std::memory_order_relaxed);
        copy.dueBlocks = dueBlocks_.load(std::memory_order_relaxed);
        copy.missedCallbacks = missedCallbacks_.load(std::memory_order_relaxed);
        copy.staleBlocks = staleBlocks_.load(std::memory_order_relaxed);
        copy.callbackCount = callbackCount_.load(std::memory_order_relaxed);
        copy.lastCallbackGap = lastCallbackGap_.load(std::memory_order_relaxed);
        // Acquire fence: the copies complete before the guard is read again.
        std::atomic_thread_fence(std::memory_order_acquire);
        std::uint64_t const after = renderGuard_.load(std::memory_order_relaxed);
        copy.renderGuard = before;
        ok = (before & kGuardBusy) == 0 && before == after;
    }
    copy.latency = latency_;
    copy.sampleRate = sampleRate_;
    copy.quantumFrames = quantumFrames_;
    copy.maxBlockFrames = maxBlockFrames_;
    if (consistent)
        *consistent = ok;
    return copy;
}

bool AudioTransport::stopIfUnchanged(std::uint64_t guard)
{
    if ((guard & (kGuardBusy | kGuardStopped)) != 0)
        return false;
    // Acq_rel: a render that starts after this sees the stop; one that ran since has changed the value.
    return renderGuard_.compare_exchange_strong(guard, guard | kGuardStopped, std::memory_order_acq_rel);
}

} // namespace parv::plugins
