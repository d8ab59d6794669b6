// Producer thread: packets into an output endpoint's ring, device frames out of an input endpoint's ring,
// and lane flush requests. No allocation, no lock, never waits: a full ring is a refusal.
//
// Ring ordering: the producer owns writePosition (its own loads relaxed) and reads readPosition with
// acquire (the callback released it after copying out); it publishes writePosition with release after the
// bytes. For the input ring the roles swap.

#include "audio/CoreAudioEndpoint.h"

#include "time/MachTime.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace parv::engine::private_audio::coreaudio {

namespace {

void copyIn(std::uint8_t *ring, std::uint64_t position, const std::uint8_t *from, std::uint64_t bytes)
{
    const std::uint64_t at = position & RingMask;
    const std::uint64_t first = std::min(bytes, RingBytes - at);
    std::memcpy(ring + at, from, first);
    std::memcpy(ring, from + first, bytes - first);
}

void copyOut(const std::uint8_t *ring, std::uint64_t position, std::uint8_t *to, std::uint64_t bytes)
{
    const std::uint64_t at = position & RingMask;
    const std::uint64_t first = std::min(bytes, RingBytes - at);
    std::memcpy(to, ring + at, first);
    std::memcpy(to + first, ring, bytes - first);
}

} // namespace

bool EndpointState::writeOutputBatch(const float *const *lanePointers, std::size_t laneCount, std::size_t frames,
    float gain, std::uint64_t dueNs)
{
    if (input || !lanePointers || !ring || frames < 1 || frames > MaxPacketFrames || laneCount != lanes.size()
        || faulted())
        return false;
    std::uint8_t *header = packetScratch.data();
    std::memset(header, 0, HeaderBytes);
    const std::uint32_t frames32 = std::uint32_t(frames);
    std::memcpy(header, &frames32, 4);
    bool pending = false;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        Lane &lane = *lanes[i];
        // Relaxed: the callback reads requestWord's sequence through its own snapshot; packetEpoch and
        // producerSeen are published to it with the packet's release below.
        const std::uint64_t sequence = lane.requestWord.load(std::memory_order_acquire) >> 1;
        lane.packetEpoch.store(sequence, std::memory_order_relaxed);
        lane.producerSeen.store(sequence, std::memory_order_release);
        std::memcpy(header + 8 + 8 * i, &sequence, 8);
        if (lane.completed.load(std::memory_order_acquire) < sequence)
            pending = true;
    }
    const bool live = armed();
    if (!live && !pending)
        return true; // accepted and dropped: not armed yet, or no longer
    const std::size_t values = frames * totalChannels;
    float *scratch = frameScratch.data();
    std::fill_n(scratch, values, 0.0f);
    if (live) {
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            const Lane &lane = *lanes[i];
            const float *block = lanePointers[i];
            if (!block || !lane.attached.load(std::memory_order_relaxed))
                continue;
            for (std::size_t f = 0; f < frames; ++f) {
                const float l = block[2 * f], r = block[2 * f + 1];
                if (!std::isfinite(l) || !std::isfinite(r)) {
                    invalidate(OutputNonfinite);
                    return false;
                }
                scratch[f * totalChannels + lane.left] = l;
                scratch[f * totalChannels + lane.right] = r;
            }
        }
    }
    if (gain != 1.0f || outputGain != 1.0f) {
        constexpr float maxStep = 1.0f / 240.0f; // a full swing takes 5 ms of engine frames
        for (std::size_t f = 0; f < frames; ++f) {
            const float delta = gain - outputGain;
            outputGain = std::fabs(delta) <= maxStep ? gain : outputGain + (delta > 0 ? maxStep : -maxStep);
            for (std::uint32_t c = 0; c < totalChannels; ++c)
                scratch[f * totalChannels + c] *= outputGain;
        }
    }
    const std::uint64_t bytes = HeaderBytes + values * 4;
    std::memcpy(header + HeaderBytes, scratch, values * 4);
    const std::uint64_t write = ring->writePosition.load(std::memory_order_relaxed);
    const std::uint64_t read = ring->readPosition.load(std::memory_order_acquire);
    if (bytes > RingBytes - (write - read)) {
        invalidate(OutputOverflow);
        return false;
    }
    // The pair under a sequence count, odd while it changes: a callback that read an old stamp with a new
    // count would take the last write's frames, already queued, for this one under way.
    const std::uint64_t nowNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    const std::uint64_t sequence = writeSequence.load(std::memory_order_relaxed); // this thread's own
    writeSequence.store(sequence + 1, std::memory_order_relaxed);
    // Release: a callback that reads either new value reads the odd count after it as well.
    // The blocks of one tick share its stamp: they count from the tick's first, so the callback sees what the
    // tick wrote whole (a catch-up is no write of the producer's rhythm).
    const std::uint64_t stamp = dueNs && dueNs <= nowNs ? dueNs : nowNs;
    const std::uint64_t startFrames = dueNs && stamp == writeStartNs.load(std::memory_order_relaxed)
        ? writeStartFrames.load(std::memory_order_relaxed)
        : publishedEngineFrames.load(std::memory_order_relaxed);
    writeStartFrames.store(startFrames, std::memory_order_release);
    writeStartNs.store(stamp, std::memory_order_release);
    writeSequence.store(sequence + 2, std::memory_order_release); // both values before the even count
    copyIn(ring->data.get(), write, header, bytes);
    ring->writePosition.store(write + bytes, std::memory_order_release);
    publishedEngineFrames.fetch_add(frames, std::memory_order_release);
    writeWindowFrames += frames32;
    if (++writeWindowCount == 32) {
        smallBlocks.store(writeWindowFrames < 5761, std::memory_order_relaxed); // at most 180 frames a write
        writeWindowCount = 0;
        writeWindowFrames = 0;
    }
    return true;
}

double EndpointState::queuedOutputFrames() const
{
    if (input || !armed())
        return std::numeric_limits<double>::infinity();
    // Relaxed: only a level to compare; the producer wrote the published count itself.
    return double(publishedEngineFrames.load(std::memory_order_relaxed)
        - consumedEngineFrames.load(std::memory_order_relaxed));
}

double EndpointState::outputHeadroomFrames() const
{
    const double queued = queuedOutputFrames();
    // Relaxed: a hint read once per tick; a tick that reads it a cycle late renders its backlog a tick later.
    return std::isfinite(queued) && !playing.load(std::memory_order_relaxed) ? 0.0 : queued;
}

double EndpointState::steadyInputFrames(std::uint64_t nowNs) const
{
    if (!input || !ring || totalChannels == 0)
        return 0.0;
    // Acquire: the packet's frames and arrival were stored before its end.
    const std::uint64_t end = inputPacketEnd.load(std::memory_order_acquire);
    const std::uint64_t frames = inputPacketFrames.load(std::memory_order_relaxed);
    const std::uint64_t arrival = inputPacketNs.load(std::memory_order_relaxed);
    const std::uint64_t write = ring->writePosition.load(std::memory_order_acquire);
    const std::uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    const double available = double((write - read) / (std::uint64_t(totalChannels) * 4));
    if (arrival == 0 || frames == 0 || nowNs < arrival) // no time known between them
        return available;
    // A packet published after the one stamped, or one stamped this instant (a late wake's burst), has only
    // just arrived: the buffer stands a half packet above its mean.
    const double due = end == write ? std::min(double(nowNs - arrival) * layout.sampleRate / 1e9, double(frames)) : 0.0;
    return available - 0.5 * double(frames) + due;
}

std::size_t EndpointState::inputAvailableFrames() const
{
    if (!input || !ring || totalChannels == 0)
        return 0;
    const std::uint64_t write = ring->writePosition.load(std::memory_order_acquire);
    const std::uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    return std::size_t((write - read) / (std::uint64_t(totalChannels) * 4));
}

bool EndpointState::applyInputFlush()
{
    const std::uint64_t requested = inputFlushRequested.load(std::memory_order_acquire);
    if (requested == inputFlushApplied)
        return true;
    if (inputFlushAcknowledged.load(std::memory_order_acquire) < requested)
        return false;
    // Everything captured so far goes; later frames come from cycles that saw the request.
    ring->readPosition.store(ring->writePosition.load(std::memory_order_acquire), std::memory_order_release);
    inputFlushApplied = requested;
    inputFlushCompleted.store(requested, std::memory_order_release);
    return true;
}

bool EndpointState::readInputFrame(float *destination)
{
    if (!destination || !input || !ring)
        return false;
    if (!applyInputFlush())
        return false;
    if (inputPrivacy.load(std::memory_order_acquire) || faulted() || !armed())
        return false;
    const std::uint64_t frameBytes = std::uint64_t(totalChannels) * 4;
    const std::uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    const std::uint64_t filled = ring->writePosition.load(std::memory_order_acquire) - read;
    const std::uint64_t bytes = std::min(filled, frameBytes);
    copyOut(ring->data.get(), read, reinterpret_cast<std::uint8_t *>(destination), bytes);
    ring->readPosition.store(read + bytes, std::memory_order_release);
    return bytes == frameBytes;
}

std::size_t EndpointState::readInputFrames(float *destination, std::size_t count)
{
    if (!destination || !input || !ring || count == 0)
        return 0;
    if (!applyInputFlush())
        return 0;
    if (inputPrivacy.load(std::memory_order_acquire) || faulted() || !armed())
        return 0;
    const std::uint64_t frameBytes = std::uint64_t(totalChannels) * 4;
    if (frameBytes == 0)
        return count; // as many frame reads of no channels: each succeeds and moves nothing
    const std::uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    const std::uint64_t filled = ring->writePosition.load(std::memory_order_acquire) - read;
    const std::uint64_t whole = std::min<std::uint64_t>(count, filled / frameBytes);
    std::uint64_t bytes = whole * frameBytes;
    // Short of count: the failed frame read after the whole ones still takes a partial frame's bytes.
    if (whole < count)
        bytes += std::min(filled - bytes, frameBytes);
    copyOut(ring->data.get(), read, reinterpret_cast<std::uint8_t *>(destination), bytes);
    ring->readPosition.store(read + bytes, std::memory_order_release);
    return std::size_t(whole);
}

std::uint64_t EndpointState::requestLaneFlush(std::uint32_t laneIndex, bool handover)
{
    if (input)
        return inputFlushRequested.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (laneIndex >= lanes.size())
        return 0;
    Lane &lane = *lanes[laneIndex];
    std::uint64_t word = lane.requestWord.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t sequence = word >> 1;
        if (sequence >= MaxSequence)
            return 0;
        // A hand-over asked while an earlier request is pending becomes a flush.
        const bool keepHandover = handover && lane.completed.load(std::memory_order_acquire) >= sequence;
        const std::uint64_t next = ((sequence + 1) << 1) | (keepHandover ? 1 : 0);
        // Release: the callback that sees the new word also sees the producer's earlier packets.
        if (lane.requestWord.compare_exchange_weak(word, next, std::memory_order_acq_rel))
            return sequence + 1;
    }
}

void EndpointState::detachLane(std::uint32_t laneIndex)
{
    if (input || laneIndex >= lanes.size())
        return;
    Lane &lane = *lanes[laneIndex];
    // Relaxed: the request word's acq_rel exchange below publishes it; should another request come between,
    // the sequences differ and the lane is merely silenced, as by any flush.
    lane.detachSequence.store((lane.requestWord.load(std::memory_order_acquire) >> 1) + 1, std::memory_order_relaxed);
    lane.attached.store(false, std::memory_order_release);
    requestLaneFlush(laneIndex, false);
}

bool EndpointState::laneLeaving(std::uint32_t laneIndex) const
{
    if (input || laneIndex >= lanes.size() || faulted() || !armed())
        return false; // a faulted or disarmed device plays nothing
    const Lane &lane = *lanes[laneIndex];
    // Acquire: pairs with the callback's release once the lane's last frame is behind it.
    return !lane.attached.load(std::memory_order_acquire) && !lane.silenced.load(std::memory_order_acquire);
}

} // namespace parv::engine::private_audio::coreaudio
