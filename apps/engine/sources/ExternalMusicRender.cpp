// A captured source's audio path. Capture thread: receive and Buffer::push, which copy into the ring and may
// wait up to 20 ms for room. Producer thread of the audio host: render and fadeOut, which never allocate,
// lock, sleep or make a system call; they own the converter, `playing`, the held last frame and the gain.

#include "sources/ExternalMusicBuffer.h"

#include "time/PlatformClock.h"

#include <algorithm>
#include <cmath>

namespace parv::engine {

namespace {

constexpr std::uint64_t TargetFrames = 960;           // 20 ms cushion: the start threshold and the target fill
constexpr double RatioSpan = 480000.0;                 // frames of surplus or deficit per unit of ratio
constexpr double MaxDeviation = 0.002;                 // the ratio stays within 0.2 % of 1
constexpr float FadeInStep = 1.0f / 1920.0f;           // 40 ms
constexpr float FadeOutStep = 1.0f / 480.0f;           // 10 ms
constexpr std::int64_t RoomWait = 20'000'000;          // a full ring gets 20 ms before frames are dropped
constexpr std::int64_t RoomPoll = 250'000;
constexpr float SilenceFloor = 1e-7f;

// A sample that is not finite counts as silence everywhere.
float finite(float sample)
{
    return std::isfinite(sample) ? sample : 0.0f;
}

} // namespace

ExternalMusic::Buffer::Buffer(std::size_t capacityFrames, bool admittedAtStart)
    : capacity(capacityFrames), samples(new float[2 * capacityFrames]()), admitted(admittedAtStart)
{
}

void ExternalMusic::Buffer::meter(const float *frames, std::size_t count)
{
    float left = 0.0f, right = 0.0f, both = 0.0f;
    std::uint64_t loud = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float l = std::fabs(finite(frames[2 * i])), r = std::fabs(finite(frames[2 * i + 1]));
        const float m = std::max(l, r);
        left = std::max(left, l);
        right = std::max(right, r);
        both = std::max(both, m);
        loud += m > SilenceFloor ? 1 : 0;
    }
    // Relaxed throughout: monitoring values that order nothing else.
    peakLeft.store(left, std::memory_order_relaxed);
    peakRight.store(right, std::memory_order_relaxed);
    peak.store(both, std::memory_order_relaxed);
    nonZeroFrames.fetch_add(loud, std::memory_order_relaxed);
    if (count > 0)
        lastDelivery.store(platform::steadyNanoseconds(), std::memory_order_relaxed);
}

std::uint64_t ExternalMusic::Buffer::room() const
{
    // Own counter relaxed; the producer's with acquire, so its reads of the freed slots are done.
    return capacity - (written.load(std::memory_order_relaxed) - consumed.load(std::memory_order_acquire));
}

std::uint64_t ExternalMusic::Buffer::waiting() const
{
    // consumed first: written only grows, so the difference is never negative.
    const std::uint64_t taken = consumed.load(std::memory_order_acquire);
    return written.load(std::memory_order_acquire) - taken;
}

std::size_t ExternalMusic::Buffer::push(const float *frames, std::size_t count)
{
    const std::uint64_t at = written.load(std::memory_order_relaxed);
    const std::size_t stored = std::size_t(std::min<std::uint64_t>(room(), count));
    for (std::size_t i = 0; i < stored; ++i) {
        const std::uint64_t slot = (at + i) % capacity;
        samples[2 * slot] = finite(frames[2 * i]);
        samples[2 * slot + 1] = finite(frames[2 * i + 1]);
    }
    meter(frames, count);
    droppedFrames.fetch_add(count - stored, std::memory_order_relaxed);
    written.store(at + stored, std::memory_order_release); // the samples above are visible to the producer
    return stored;
}

bool ExternalMusic::Buffer::pop(float *out, std::size_t count)
{
    const std::uint64_t at = consumed.load(std::memory_order_relaxed);
    if (written.load(std::memory_order_acquire) - at < count)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t slot = (at + i) % capacity;
        out[2 * i] = samples[2 * slot];
        out[2 * i + 1] = samples[2 * slot + 1];
    }
    consumed.store(at + count, std::memory_order_release); // the slots are read before the capture reuses them
    return true;
}

bool ExternalMusic::Buffer::take(float &left, float &right)
{
    const std::uint64_t at = consumed.load(std::memory_order_relaxed);
    if (written.load(std::memory_order_acquire) == at)
        return false;
    const std::uint64_t slot = at % capacity;
    left = samples[2 * slot];
    right = samples[2 * slot + 1];
    consumed.store(at + 1, std::memory_order_release);
    return true;
}

void ExternalMusic::Buffer::discard()
{
    consumed.store(written.load(std::memory_order_acquire), std::memory_order_release);
}

double ExternalMusic::driftRatio(std::uint64_t waitingFrames)
{
    const double surplus = (double(waitingFrames) - double(TargetFrames)) / RatioSpan;
    return 1.0 + std::clamp(surplus, -MaxDeviation, MaxDeviation);
}

bool ExternalMusic::receive(void *context, const float *frames, std::size_t count)
{
    Buffer &ring = *static_cast<Buffer *>(context);
    // Acquire pairs with the control thread's release in setAdmitted.
    if (!ring.admitted.load(std::memory_order_acquire)) {
        ring.meter(frames, count);
        return true;
    }
    if (count <= ring.capacity) {
        const std::int64_t begin = platform::steadyNanoseconds();
        while (ring.room() < count && platform::steadyNanoseconds() - begin < RoomWait) {
            platform::sleepForNanoseconds(RoomPoll);
            if (!ring.admitted.load(std::memory_order_acquire))
                return true;
        }
    }
    ring.push(frames, count);
    return true;
}

void ExternalMusic::fadeOut(float *out, std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i) {
        gain = std::max(0.0f, gain - FadeOutStep);
        out[2 * i] = lastLeft * gain;
        out[2 * i + 1] = lastRight * gain;
    }
}

void ExternalMusic::render(float *out, std::size_t frames)
{
    std::fill(out, out + 2 * frames, 0.0f);
    Buffer *ring = buffer.get();
    if (!started || frames == 0 || !ring)
        return;
    // Exchanges: the control thread and this thread both write these words; relaxed, as each is a flag on its own.
    if (discardPending.exchange(false, std::memory_order_relaxed)) {
        ring->discard();
        converter.reset();
        playing = false;
        lastLeft = lastRight = gain = 0.0f;
    }
    const auto enter = [this](int next) { phase.exchange(next, std::memory_order_relaxed); };
    if (frames > MaxRenderFrames) {
        enter(4);
        return;
    }
    if (!ring->admitted.load(std::memory_order_acquire)) {
        enter(1);
        return;
    }
    switch (capture.state()) {
    case platform::CaptureStarting:
    case platform::CapturePrepared: enter(1); return;
    case platform::CaptureError:
        enter(4);
        fadeOut(out, frames);
        return;
    case platform::CaptureEnded:
        enter(5);
        fadeOut(out, frames);
        return;
    default: break; // capturing, or stopped with frames still to play out
    }
    const std::uint64_t waiting = ring->waiting();
    if (!playing) {
        const auto threshold = std::max<std::uint64_t>(TargetFrames, std::uint64_t(std::ceil(double(frames) * 1.002)));
        if (waiting < threshold) {
            enter(2);
            fadeOut(out, frames);
            return;
        }
        converter.reset();
        playing = true;
        gain = 0.0f;
        fadeStep = FadeInStep;
    }
    const std::size_t produced = converter.read(
        [ring](float &left, float &right) { return ring->take(left, right); }, out, frames, driftRatio(waiting));
    for (std::size_t i = 0; i < produced; ++i) {
        lastLeft = out[2 * i];
        lastRight = out[2 * i + 1];
        gain = std::min(1.0f, gain + fadeStep);
        out[2 * i] *= gain;
        out[2 * i + 1] *= gain;
    }
    if (produced < frames) {
        underruns.fetch_add(1, std::memory_order_relaxed); // a count read by snapshots only
        playing = false;
        fadeOut(out + 2 * produced, frames - produced);
        enter(2);
        return;
    }
    enter(3);
}

} // namespace parv::engine
