// Audio thread: push hands one block of both stems to the recorder thread. No allocation, lock or
// system call: one stack buffer, one copy into the ring, a few atomics.

#include "recorder/Recorder.h"

#include "recorder/RecorderData.h"

namespace parv::engine {

namespace {

// Marks a push in flight for its whole span, so start never resets the ring under it.
struct InFlight
{
    explicit InFlight(std::atomic<int> &count)
        : count_(count)
    {
        // Sequentially consistent with the acceptance load below and start's load of the count:
        // start either sees this push or the push sees acceptance off.
        count_.fetch_add(1);
    }
    ~InFlight() { count_.fetch_sub(1, std::memory_order_release); } // the ring write happens before start's reset
    std::atomic<int> &count_;
};

} // namespace

bool Recorder::push(const float *dry, const float *live, uint64_t frames)
{
    InFlight inFlight(d->pushesInFlight);
    if (!d->accepting.load() || d->errorCode.load(std::memory_order_relaxed) != NoError)
        return false;
    if (d->paused.load(std::memory_order_relaxed))
        return true; // paused time is left out of the recording
    if (frames > kMaxPushFrames)
        return false;

    float block[kMaxPushFrames * 4]; // 16 KiB
    for (uint64_t i = 0; i < frames; ++i) {
        block[4 * i] = dry[2 * i];
        block[4 * i + 1] = dry[2 * i + 1];
        block[4 * i + 2] = live[2 * i];
        block[4 * i + 3] = live[2 * i + 1];
    }
    const uint64_t bytes = frames * kRingFrameBytes;
    if (bytes > d->audio.freeRoom()) {
        failOnce(RingOverflow); // nothing of the block is written
        return false;
    }
    d->audio.write(block, bytes);
    d->framesReceived.fetch_add(frames, std::memory_order_relaxed); // only places markers
    return true;
}

} // namespace parv::engine
