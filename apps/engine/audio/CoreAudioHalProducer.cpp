// The audio host's producer-thread calls on an opened device (privacy also from the control side). Each
// enters the callback cookie first, so a close can never free the state under it, and answers as if the
// device were closed once the gate is set. Lock-free, allocation-free, never waiting.

#include "audio/CoreAudioHalData.h"
#include "audio/SoftwareMonitorLevel.h"
#include "time/MachTime.h"

#include <limits>

namespace parv::engine {

using namespace private_audio::coreaudio;

// Thin entry points that let a producer or control thread work on the state the IO callback
// shares. Audio calls move frames through the endpoint's queues, while flush, handover, detach and
// privacy calls only post a request in atomics that the callback picks up in its next cycles. A
// flush runs as request, then synchronizeOutputProducer on an output lane, then polling
// flushComplete with the returned sequence.
bool CoreAudioHal::writeOutputBatch(const float *const *lanePointers, std::size_t laneCount, std::size_t frames,
    std::uint64_t dueNs)
{
    cookies::Entered state{data->cookie};
    if (!state)
        return false;
    const float gain = parv::platform::mac::softwareMonitorGain(data->deviceId);
    return state->writeOutputBatch(lanePointers, laneCount, frames, gain, dueNs);
}

bool CoreAudioHal::writeOutput(const float *block, std::size_t frames, std::uint32_t lane)
{
    cookies::Entered state{data->cookie};
    // Queued frames carry the channels of all lanes together, so a single block can only stand for
    // a whole frame when the endpoint has exactly one lane.
    if (!state || lane != 0 || state->lanes.size() != 1)
        return false;
    const float *const lanes[1] = {block};
    return state->writeOutputBatch(lanes, 1, frames, parv::platform::mac::softwareMonitorGain(data->deviceId));
}

bool CoreAudioHal::readInputFrame(float *destination)
{
    cookies::Entered state{data->cookie};
    return state && state->readInputFrame(destination);
}

std::size_t CoreAudioHal::readInputFrames(float *destination, std::size_t count)
{
    cookies::Entered state{data->cookie};
    return state ? state->readInputFrames(destination, count) : 0;
}

std::size_t CoreAudioHal::inputAvailableFrames() const
{
    cookies::Entered state{data->cookie};
    return state ? state->inputAvailableFrames() : 0;
}

double CoreAudioHal::steadyInputFrames() const
{
    cookies::Entered state{data->cookie};
    return state ? state->steadyInputFrames(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)) : 0.0;
}

double CoreAudioHal::queuedOutputFrames() const
{
    cookies::Entered state{data->cookie};
    // Infinity rather than 0, so a closed device never reads as an empty queue waiting to be
    // filled.
    return state ? state->queuedOutputFrames() : std::numeric_limits<double>::infinity();
}

double CoreAudioHal::outputHeadroomFrames() const
{
    cookies::Entered state{data->cookie};
    return state ? state->outputHeadroomFrames() : std::numeric_limits<double>::infinity();
}

bool CoreAudioHal::synchronizeInputConsumer()
{
    cookies::Entered state{data->cookie};
    if (!state || !state->input || !state->ring)
        return false;
    if (!state->applyInputFlush())
        return false;
    // The callback drops captured frames under these same three conditions, so true means capture
    // can reach the ring again.
    return !state->inputPrivacy.load(std::memory_order_acquire) && !state->faulted() && state->armed();
}

// Adopts the lane's newest request on the producer side. Until producerSeen reaches that sequence,
// the callback treats the lane as transitional and, for a plain flush, keeps it muted.
void CoreAudioHal::synchronizeOutputProducer(std::uint32_t lane)
{
    cookies::Entered state{data->cookie};
    if (!state || state->input || lane >= state->lanes.size())
        return;
    EndpointState::Lane &l = *state->lanes[lane];
    // The low bit marks a handover and the rest is the sequence: words 6 and 7 both give 3, and
    // only 7 is a handover.
    const std::uint64_t sequence = l.requestWord.load(std::memory_order_acquire) >> 1;
    l.packetEpoch.store(sequence, std::memory_order_relaxed);
    // Release: the callback's acquire load of producerSeen orders it after the adopted sequence.
    l.producerSeen.store(sequence, std::memory_order_release);
}

void CoreAudioHal::detachOutputLane(std::uint32_t lane)
{
    cookies::Entered state{data->cookie};
    if (!state || state->input || lane >= state->lanes.size() || data->closing.load())
        return;
    state->detachLane(lane);
}

bool CoreAudioHal::outputLaneLeaving(std::uint32_t lane) const
{
    cookies::Entered state{data->cookie};
    // The fade-out advances only in device cycles, so a device that is not running answers false.
    return state && data->running.load() && !data->closing.load() && state->laneLeaving(lane);
}

void CoreAudioHal::setInputPrivacy(bool muted)
{
    cookies::Entered state{data->cookie};
    if (!state || data->closing.load())
        return;
    // Stored before the counter moves, so a callback that sees the new count also sees this value.
    // A cycle already converting rechecks both and drops its frames.
    state->inputPrivacy.store(muted, std::memory_order_release);
    // Nothing captured before the change survives.
    state->inputFlushRequested.fetch_add(1, std::memory_order_acq_rel);
}

// Leaves the flush counter alone, so frames already in the ring stay readable.
void CoreAudioHal::setInputPrivacySoft(bool muted)
{
    cookies::Entered state{data->cookie};
    if (!state || data->closing.load())
        return;
    state->inputPrivacy.store(muted, std::memory_order_release);
}

std::uint64_t CoreAudioHal::requestFlush(std::uint32_t lane)
{
    cookies::Entered state{data->cookie};
    if (!state || data->closing.load())
        return 0;
    return state->requestLaneFlush(lane, false);
}

std::uint64_t CoreAudioHal::requestHandover(std::uint32_t lane)
{
    cookies::Entered state{data->cookie};
    if (!state || data->closing.load())
        return 0;
    // Input has no handover, so there the request falls back to a plain flush.
    return state->requestLaneFlush(lane, !state->input);
}

bool CoreAudioHal::flushComplete(std::uint64_t sequence, std::uint32_t lane) const
{
    cookies::Entered state{data->cookie};
    // 0 is what a refused request returns, and it must not pass the comparisons below, which any
    // counter would satisfy.
    if (sequence == 0 || !state)
        return false;
    if (state->input)
        return state->inputFlushCompleted.load(std::memory_order_acquire) >= sequence;
    // A later completion covers earlier requests: completed 5 also answers true for 3.
    return lane < state->lanes.size() && state->lanes[lane]->completed.load(std::memory_order_acquire) >= sequence;
}

} // namespace parv::engine
