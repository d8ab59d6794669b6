// The loopback ring, run on the audio server's IO threads: what is written for output sample time t is read
// back for input sample time t + 2048. Each entry is a sequence lock; nobody waits and nothing allocates.

#include "DriverState.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace parv::audiodriver {

RingEntry gParvRing[kRingFrames];

namespace {

std::uint32_t finiteBits(float sample)
{
    return std::bit_cast<std::uint32_t>(std::isfinite(sample) ? sample : 0.0f);
}

void writeFrames(std::uint64_t t, UInt32 frames, const float *samples, std::uint64_t epoch)
{
    for (UInt32 k = 0; k < frames; ++k) {
        RingEntry &entry = gParvRing[(t + k) & kRingMask];
        // Relaxed: the claim below decides; a stale value only makes the claim fail.
        std::uint64_t e = entry.sequence.load(std::memory_order_relaxed);
        if ((e & 1) != 0 || e >= ~std::uint64_t(0) - 1)
            continue; // another writer holds it, or the sequence is spent: drop the frame
        // Relaxed claim: the release fence that follows keeps the field stores after it.
        if (!entry.sequence.compare_exchange_strong(e, e + 1, std::memory_order_relaxed))
            continue;
        // Release fence: a reader that sees any field stored below also sees the odd sequence.
        std::atomic_thread_fence(std::memory_order_release);
        const std::uint64_t frame =
            std::uint64_t(finiteBits(samples[2 * k])) | (std::uint64_t(finiteBits(samples[2 * k + 1])) << 32);
        // Relaxed fields: ordered by the fence above and the release of the publishing store below.
        entry.sampleTime.store(t + k, std::memory_order_relaxed);
        entry.epoch.store(epoch, std::memory_order_relaxed);
        entry.frame.store(frame, std::memory_order_relaxed);
        // Release: a reader that acquires the even sequence sees the fields stored above.
        entry.sequence.store(e + 2, std::memory_order_release);
    }
}

void readFrames(std::uint64_t t, UInt32 frames, float *samples, std::uint64_t epoch)
{
    for (UInt32 k = 0; k < frames; ++k) {
        const std::uint64_t outputTime = t + k;
        if (outputTime < kLoopbackFrames)
            continue; // before the first lap: silence
        const std::uint64_t source = outputTime - kLoopbackFrames;
        const RingEntry &entry = gParvRing[source & kRingMask];
        // Acquire: pairs with the writer's publishing release store.
        const std::uint64_t e = entry.sequence.load(std::memory_order_acquire);
        if ((e & 1) != 0)
            continue;
        // Relaxed fields: validated by the re-check of the sequence after the acquire fence.
        const std::uint64_t sampleTime = entry.sampleTime.load(std::memory_order_relaxed);
        const std::uint64_t entryEpoch = entry.epoch.load(std::memory_order_relaxed);
        const std::uint64_t frame = entry.frame.load(std::memory_order_relaxed);
        // Acquire fence: a field from a later writer makes its odd claim visible to the re-check below.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (entry.sequence.load(std::memory_order_relaxed) != e || sampleTime != source || entryEpoch != epoch)
            continue;
        samples[2 * k] = std::bit_cast<float>(std::uint32_t(frame));
        samples[2 * k + 1] = std::bit_cast<float>(std::uint32_t(frame >> 32));
    }
    // Acquire: a new epoch or a stop seen here means the frames above may belong to an old timeline.
    if (gParvEpoch.load(std::memory_order_acquire) != epoch || gParvRunning.load(std::memory_order_acquire) != 1)
        std::memset(samples, 0, std::size_t(frames) * 8);
}

} // namespace

void ParvTransfer(Direction direction, std::uint64_t firstSampleTime, UInt32 frames, void *buffer,
    std::uint64_t epoch)
{
    if (direction == Direction::Write)
        writeFrames(firstSampleTime, frames, static_cast<const float *>(buffer), epoch);
    else
        readFrames(firstSampleTime, frames, static_cast<float *>(buffer), epoch);
}

} // namespace parv::audiodriver
