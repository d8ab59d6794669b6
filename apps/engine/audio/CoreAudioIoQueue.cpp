// IO thread: the output ring's reader. Packet headers and frames out of the ring, the fast-forward over
// stale packets of a pending flush, and the backlog trim. Bounded work per cycle, no allocation, no lock.
//
// Ring ordering: the callback owns readPosition (own loads relaxed), reads writePosition with acquire (the
// producer released it after the bytes) and publishes readPosition with release after copying out.

#include "audio/CoreAudioEndpoint.h"
#include "audio/realtime/ProducerSchedule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parv::engine::private_audio::coreaudio {

std::uint64_t EndpointState::ringFill() const
{
    return ring->writePosition.load(std::memory_order_acquire) - ring->readPosition.load(std::memory_order_relaxed);
}

bool EndpointState::readRing(void *destination, std::uint64_t bytes)
{
    if (ringFill() < bytes)
        return false;
    const std::uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    const std::uint64_t at = read & RingMask;
    const std::uint64_t first = std::min(bytes, RingBytes - at);
    auto *to = static_cast<std::uint8_t *>(destination);
    std::memcpy(to, ring->data.get() + at, first);
    std::memcpy(to + first, ring->data.get(), bytes - first);
    ring->readPosition.store(read + bytes, std::memory_order_release);
    return true;
}

bool EndpointState::skipRing(std::uint64_t bytes)
{
    if (ringFill() < bytes)
        return false;
    ring->readPosition.fetch_add(bytes, std::memory_order_release);
    return true;
}

namespace {

// The next packet header into the state; false (after raising "output-packet") when it is short or bad.
bool readHeader(EndpointState &s)
{
    std::uint32_t frames = 0;
    if (!s.readRingHeader(frames)) {
        s.invalidate(OutputPacket);
        return false;
    }
    s.packetFramesLeft = frames;
    return true;
}

} // namespace

bool EndpointState::skipPacketFrames(std::uint64_t consumed, std::uint64_t frames)
{
    if (!skipRing(frames * std::uint64_t(totalChannels) * 4)) {
        invalidate(OutputPacket);
        return false;
    }
    packetFramesLeft -= frames;
    consumedEngineFrames.store(consumed + frames, std::memory_order_relaxed);
    return true;
}

bool EndpointState::readRingHeader(std::uint32_t &frames)
{
    if (!readRing(packetHeader, HeaderBytes))
        return false;
    std::memcpy(&frames, packetHeader, 4);
    return frames >= 1 && frames <= MaxPacketFrames;
}

bool EndpointState::rawOutputFrame(float *destination)
{
    const std::uint64_t consumed = consumedEngineFrames.load(std::memory_order_relaxed);
    if (consumed >= publishedEngineFrames.load(std::memory_order_acquire))
        return false;
    if (packetFramesLeft == 0) {
        std::uint32_t frames = 0;
        if (!readRing(packetHeader, HeaderBytes))
            return false;
        std::memcpy(&frames, packetHeader, 4);
        if (frames < 1 || frames > MaxPacketFrames) {
            invalidate(OutputPacket);
            return false;
        }
        packetFramesLeft = frames;
    }
    if (!readRing(destination, std::uint64_t(totalChannels) * 4)) {
        invalidate(OutputPacket);
        return false;
    }
    --packetFramesLeft;
    consumedEngineFrames.store(consumed + 1, std::memory_order_relaxed);
    return true;
}

double EndpointState::steadyQueuedFrames(std::uint64_t published, std::uint64_t consumed, std::uint64_t nowNs)
{
    const double raw = double(published) - double(consumed);
    // The producer's last pair read whole (acquire throughout: the count is read again after both values);
    // while it changes, the pair before it, whose frames are all published.
    const std::uint64_t sequence = writeSequence.load(std::memory_order_acquire);
    std::uint64_t startNs = writeStartNs.load(std::memory_order_acquire);
    std::uint64_t before = writeStartFrames.load(std::memory_order_acquire);
    if ((sequence & 1) || writeSequence.load(std::memory_order_relaxed) != sequence) {
        startNs = seenStartNs;
        before = seenStartFrames;
    } else {
        seenStartNs = startNs;
        seenStartFrames = before;
    }
    if (nowNs == 0 || startNs == 0 || nowNs <= startNs) // no time known between them
        return raw;
    // Only a tick's worth of a write is spread: a backlog rendered at once is there at once.
    const auto spread = [](std::uint64_t frames) { return double(std::min<std::uint64_t>(frames, maxTickFrames)); };
    // A write under way is not counted yet: it is taken as the size of the last.
    const bool underWay = before >= published;
    if (!underWay)
        lastWriteFrames = published - before;
    const double ramp = spread(lastWriteFrames);
    const bool rhythm =
        lastWriteFrames <= maxTickFrames && (meanWrites == 0 || double(lastWriteFrames) >= 0.5 * meanWriteFrames);
    if (!underWay && startNs != meanWriteNs && rhythm) {
        // The ramp is centred on the writes' mean size: a write a few frames long or short (a late or early
        // tick) keeps the producer's time line, which its stamp already follows. Over the last 256 writes or
        // so (the plain mean of the first), as a mean that moves by a frame within a second or two swings
        // the correction by tens of ppm. Only writes of the producer's rhythm count: not a tick that caught a
        // backlog up, nor the tick of a few frames that follows a late one at once (one of those took the first
        // mean after a start to 160 frames, the level 40 frames high; later each moved it a frame, 40 ppm).
        meanWriteNs = startNs;
        meanWrites = std::min<std::uint32_t>(meanWrites + 1, 256);
        meanWriteFrames += (ramp - meanWriteFrames) / meanWrites;
    }
    const double half = 0.5 * meanWriteFrames;
    // Evenly, the write's frames arrive over one block from half a block before it: its mean is the raw mean.
    // The time line goes on past the block: the next write is stamped with its tick, but it lands only after
    // that tick's render, and a tick that woke late renders what fell due meanwhile, so a level that stopped
    // at the block would dip for every late wake (1 ms of it is 48 frames, over 200 ppm at once). Up to the
    // backlog the producer still catches up; past that it restarts its time line and nothing more is counted.
    const double due = std::min(double(nowNs - startNs) * EngineRate / 1e9, catchUpLimitFrames);
    return raw + (underWay ? ramp - half : -half) + due;
}

bool EndpointState::dropQueuedFrames(std::uint64_t frames)
{
    const std::uint64_t limit = std::min<std::uint64_t>(frames, 8192);
    unsigned headers = 0;
    for (std::uint64_t dropped = 0; dropped < limit;) {
        const std::uint64_t consumed = consumedEngineFrames.load(std::memory_order_relaxed);
        const std::uint64_t published = publishedEngineFrames.load(std::memory_order_acquire);
        if (consumed >= published)
            return true;
        if (packetFramesLeft == 0) {
            if (headers++ == 64)
                return true;
            if (!readHeader(*this))
                return false;
        }
        const std::uint64_t d = std::min<std::uint64_t>({packetFramesLeft, limit - dropped, published - consumed});
        if (!skipPacketFrames(consumed, d))
            return false;
        dropped += d;
    }
    return true;
}

bool EndpointState::fastForwardHardFlush()
{
    std::uint64_t sequences[MaxLanes];
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const Lane &lane = *lanes[i];
        if (lane.leaving == Lane::Leaving::Fading)
            return true; // a detached lane fades out over what is queued: none of it is skipped under it
        const std::uint64_t word = lane.requestWord.load(std::memory_order_acquire);
        sequences[i] = word >> 1;
        if (word < 2 || (word & 1) || lane.completed.load(std::memory_order_relaxed) >= sequences[i]
            || lane.producerSeen.load(std::memory_order_acquire) < sequences[i])
            return true; // stale packets are then consumed as silence by the rendering
    }
    std::uint64_t dropped = 0;
    for (;;) {
        const std::uint64_t published = publishedEngineFrames.load(std::memory_order_acquire);
        std::uint64_t consumed = consumedEngineFrames.load(std::memory_order_relaxed);
        if (consumed >= published || dropped >= 8192)
            return true;
        if (packetFramesLeft == 0 && !readHeader(*this))
            return false;
        bool fresh = true;
        for (std::size_t i = 0; i < lanes.size() && fresh; ++i) {
            std::uint64_t epoch;
            std::memcpy(&epoch, packetHeader + 8 + 8 * i, 8);
            fresh = epoch == sequences[i];
        }
        if (fresh)
            return true;
        const std::uint64_t d = std::min<std::uint64_t>({published - consumed, packetFramesLeft, 8192 - dropped});
        if (!skipPacketFrames(consumed, d))
            return false;
        dropped += d;
        driftRatio = 1.0;
        resumeDrift = false;
        // What is left is only what the producer wrote since the request, short of the target: played at
        // once it runs dry within a cycle or two, a hard cut just after the lane is heard again.
        rebased = true;
    }
}

bool EndpointState::trimOutputBacklog()
{
    backlog.callbacks.fetch_add(1, std::memory_order_relaxed);
    auto finish = [&] {
        backlog.afterTrimFrames.store(publishedEngineFrames.load(std::memory_order_acquire)
                - consumedEngineFrames.load(std::memory_order_relaxed),
            std::memory_order_relaxed);
        trimActive = false;
        backlog.pending.store(false, std::memory_order_relaxed);
        return true;
    };
    // A flush, a hand-over or a lost lease takes precedence over the trim.
    auto yields = [&] {
        if (!armed())
            return true;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            const std::uint64_t word = lanes[i]->requestWord.load(std::memory_order_acquire);
            if (word != trimRequestWords[i] || lanes[i]->completed.load(std::memory_order_relaxed) < (word >> 1))
                return true;
        }
        return false;
    };
    auto yield = [&] {
        trimActive = false;
        backlog.pending.store(false, std::memory_order_relaxed);
        return true;
    };
    if (consumedEngineFrames.load(std::memory_order_relaxed) >= trimCutoff)
        return finish();
    unsigned headers = 0;
    std::uint64_t dropped = 0;
    for (;;) {
        if (yields())
            return yield();
        if (packetFramesLeft == 0) {
            if (headers == 64)
                return true; // goes on next cycle
            ++headers;
            backlog.headerReads.fetch_add(1, std::memory_order_relaxed);
            if (!readHeader(*this))
                return false;
        }
        if (yields())
            return yield();
        const std::uint64_t consumed = consumedEngineFrames.load(std::memory_order_relaxed);
        const std::uint64_t d = std::min<std::uint64_t>({trimCutoff - consumed, packetFramesLeft, 8192 - dropped});
        if (!skipPacketFrames(consumed, d))
            return false;
        backlog.droppedFrames.fetch_add(d, std::memory_order_relaxed);
        dropped += d;
        if (!trimPrepared) {
            for (auto &lane : lanes) {
                std::memset(lane->history, 0, sizeof lane->history);
                lane->historyIndex = 0;
                lane->phase = 1.0;
            }
            setStarted(false);
            driftRatio = 1.0;
            resumeDrift = false;
            trimPrepared = true;
            fadeInLength = std::max<std::uint32_t>(std::uint32_t(std::ceil(layout.sampleRate * 0.008)), 1);
            fadeInRemaining = fadeInLength;
        }
        if (yields())
            return yield();
        if (consumedEngineFrames.load(std::memory_order_relaxed) >= trimCutoff)
            return finish();
        if (dropped >= 8192)
            return true;
    }
}

} // namespace parv::engine::private_audio::coreaudio
