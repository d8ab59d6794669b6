// IO thread: the work of one device cycle. Captured samples become float frames in the input ring;
// queued packets become resampled, format-converted device output. Every refusal and every fault leaves
// the device buffers at zero. No allocation, no lock, no system call; all buffers come from configure.

#include "audio/CoreAudioEndpoint.h"

#include <cmath>
#include <cstring>

namespace parv::engine::private_audio::coreaudio {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

void zeroOutputs(OutputBuffer *outputs, std::uint32_t count)
{
    for (std::uint32_t b = 0; b < count; ++b) {
        if (outputs[b].data && outputs[b].bytes)
            std::memset(outputs[b].data, 0, outputs[b].bytes);
    }
}

void add(std::atomic<std::uint64_t> &c, std::uint64_t v) { c.fetch_add(v, relaxed); }
void put(std::atomic<std::uint64_t> &c, std::uint64_t v) { c.store(v, relaxed); }

// One container in the layout's byte order to a float.
float readSample(const Layout &l, const std::uint8_t *p)
{
    const std::uint32_t n = l.bytesPerSample;
    std::uint64_t word = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        word |= std::uint64_t(p[l.bigEndian ? n - 1 - i : i]) << (8 * i);
    if (!l.isInteger) {
        if (n == 8) {
            double d;
            std::memcpy(&d, &word, 8);
            return float(d);
        }
        const std::uint32_t bits = std::uint32_t(word);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    if (l.alignedHigh)
        word >>= (8 * n - l.bitsPerSample);
    const std::uint64_t mask = (std::uint64_t(1) << l.bitsPerSample) - 1;
    word &= mask;
    std::int64_t code = std::int64_t(word);
    if (word >> (l.bitsPerSample - 1))
        code -= std::int64_t(1) << l.bitsPerSample;
    return float(double(code) / double(std::int64_t(1) << (l.bitsPerSample - 1)));
}

// A float to one container in the layout's byte order (integers clamped to [-1, 1] and rounded).
void writeSample(const Layout &l, std::uint8_t *p, float y)
{
    const std::uint32_t n = l.bytesPerSample;
    std::uint64_t word;
    if (!l.isInteger) {
        if (n == 8) {
            const double d = y;
            std::memcpy(&word, &d, 8);
        } else {
            std::uint32_t bits;
            std::memcpy(&bits, &y, 4);
            word = bits;
        }
    } else {
        const double clamped = y < -1.0f ? -1.0 : (y > 1.0f ? 1.0 : double(y));
        const std::int64_t code = std::llround(clamped * double((std::int64_t(1) << (l.bitsPerSample - 1)) - 1));
        word = std::uint64_t(code) & ((std::uint64_t(1) << l.bitsPerSample) - 1);
        if (l.alignedHigh)
            word <<= (8 * n - l.bitsPerSample);
    }
    for (std::uint32_t i = 0; i < n; ++i)
        p[l.bigEndian ? n - 1 - i : i] = std::uint8_t(word >> (8 * i));
}

// One resampled stereo frame: the 64 taps interpolated between two kernel rows, applied to the 64 newest
// frames (newest first), four taps at a time. The summation order is fixed by the code, not the compiler.
void filterFrame(const float *k0, const float *k1, float u, const float *left, const float *right, float *out)
{
    using Four = float __attribute__((vector_size(16)));
    const auto load = [](const float *p) {
        Four v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    Four sumL = {}, sumR = {};
    for (int j = 0; j < 64; j += 4) {
        const Four a = load(k0 + j);
        const Four t = a + (load(k1 + j) - a) * u;
        sumL += t * load(left + j);
        sumR += t * load(right + j);
    }
    out[0] = (sumL[0] + sumL[1]) + (sumL[2] + sumL[3]);
    out[1] = (sumR[0] + sumR[1]) + (sumR[2] + sumR[3]);
}

template <class Record>
bool channelHasData(const EndpointState &s, const Record *records, std::uint32_t count, std::uint32_t channel)
{
    const std::uint32_t b = s.channelBuffer[channel];
    return records && b < count && records[b].data != nullptr;
}

// The length of a flush's fade-in and of a detached lane's fade-out: 5 ms of device frames.
std::uint32_t fiveMillisecondFrames(std::uint32_t rate)
{
    return std::max<std::uint32_t>((rate + 199) / 200, 1);
}

// A flushed lane is heard again from silence: its first frames rise over 5 ms instead of starting at full level.
// Frames beyond `length` left (the resampler's look-ahead, counted in first) stay silent: the flush's first
// frames enter the resampler at their own level, and a fade begun before they reach its output would let their
// onset through at its first gains.
void fadeInAfterFlush(EndpointState::Lane &lane, std::uint32_t produced, std::uint32_t length)
{
    const std::uint32_t frames = std::min(produced, lane.flushFadeIn);
    for (std::uint32_t k = 0; k < frames; ++k) {
        const std::uint32_t left = lane.flushFadeIn - k;
        const float gain = left >= length ? 0.0f : float(length - left) / float(length);
        lane.output[2 * k] *= gain;
        lane.output[2 * k + 1] *= gain;
    }
    lane.flushFadeIn -= frames;
}

// Engine frames the lane's resampler took before a flush and has not yet played out (the kernel's look-ahead):
// the flush's fade-out runs over them alone, as everything the lane takes from the ring after the request is
// silence, so nothing that was still queued is heard.
constexpr double FlushTailEngineFrames = 32.0;

// The frames of a flush's fade-out at the lane's rate: those the resampler's look-ahead still holds.
std::uint32_t flushTailFrames(double advance, std::uint32_t limit)
{
    return std::min(limit, std::max<std::uint32_t>(std::uint32_t(FlushTailEngineFrames / advance), 2));
}

// The first muted cycle of a lane that was heard to the end of the cycle before: instead of a cut into zeros,
// the lane's first `frames` output frames (its resampler's tail, with silence behind it) fall to zero.
void fadeOutIntoFlush(EndpointState::Lane &lane, std::uint32_t frames)
{
    for (std::uint32_t k = 0; k < frames; ++k) {
        const float gain = float(frames - 1 - k) / float(frames);
        lane.output[2 * k] *= gain;
        lane.output[2 * k + 1] *= gain;
    }
}

// A detached lane's fade-out over the first `frames` output frames, on from the gain it stands at (leaveFade of
// `length` frames to go), falling by one step a frame; with `ends` (nothing follows them: its queue ran dry, or
// a later flush left it only its resampler's tail) it reaches zero within them. The frames to write.
std::uint32_t fadeOutLeaving(EndpointState::Lane &lane, std::uint32_t frames, bool ends, std::uint32_t length)
{
    const std::uint32_t left = lane.leaveFade;
    const std::uint32_t span = ends ? std::min(frames, left) : left;
    const std::uint32_t played = std::min(frames, span);
    for (std::uint32_t k = 0; k < played; ++k) {
        const float gain = float(left) / float(length) * float(span - 1 - k) / float(span);
        lane.output[2 * k] *= gain;
        lane.output[2 * k + 1] *= gain;
    }
    lane.leaveFade = ends ? 0 : left - played;
    return played;
}

// The same tail for a cycle that takes nothing from the ring (a flush that primes the queue again): the
// resampler plays on over what it holds with silence behind it, on a copy, so the lane's own state is left as
// the next cycle expects it.
void renderFlushTail(EndpointState::Lane &lane, double advance, std::uint32_t frames)
{
    alignas(16) float history[2][128];
    std::memcpy(history, lane.history, sizeof history);
    std::uint32_t index = lane.historyIndex;
    double phase = lane.phase;
    for (std::uint32_t k = 0; k < frames; ++k) {
        while (phase >= 0.999999999999) {
            index = (index + 63) & 63;
            history[0][index] = history[0][index + 64] = 0.0f;
            history[1][index] = history[1][index + 64] = 0.0f;
            phase = std::max(phase - 1.0, 0.0);
        }
        const double position = phase * 256.0;
        const int row = int(position);
        filterFrame(lane.kernel[row], lane.kernel[row + 1], float(position - row), history[0] + index,
            history[1] + index, lane.output.data() + 2 * k);
        phase += advance;
    }
}

} // namespace

void EndpointState::clearLaneShaping()
{
    for (auto &lane : lanes) {
        lane->laneFadeIn = 0;
        lane->shapeToken = 0;
    }
}

bool EndpointState::callback(const InputBuffer *inputs, std::uint32_t inputCount, OutputBuffer *outputs,
    std::uint32_t outputCount, const InputTiming *timing)
{
    if (outputs && outputCount >= 1 && outputCount <= MaxBuffers)
        zeroOutputs(outputs, outputCount);
    // Acquire/release: one cycle's IO-thread fields are handed to the next through this flag.
    if (inCallback.exchange(true, std::memory_order_acquire)) {
        invalidate(CallbackOverlap);
        return false; // the flag stays with the callback inside
    }
    struct Leave {
        std::atomic<bool> &flag;
        ~Leave() { flag.store(false, std::memory_order_release); }
    } leave{inCallback};

    auto layoutFault = [&] {
        invalidate(BufferLayout);
        clearLaneShaping();
        return false;
    };
    if (inputCount > MaxBuffers || outputCount > MaxBuffers)
        return layoutFault();

    // The frame count of this direction's records, which must agree with the layout.
    const std::uint32_t count = input ? inputCount : outputCount;
    std::uint32_t frames = 0;
    if (count != 0) {
        if ((input ? static_cast<const void *>(inputs) : static_cast<const void *>(outputs)) == nullptr
            || count != layout.bufferCount)
            return layoutFault();
        bool seen = false;
        for (std::uint32_t b = 0; b < count; ++b) {
            const std::uint32_t channels = input ? inputs[b].channels : outputs[b].channels;
            const void *data = input ? inputs[b].data : outputs[b].data;
            const std::uint64_t bytes = input ? inputs[b].bytes : outputs[b].bytes;
            if (channels != layout.channels[b])
                return layoutFault();
            if (!data)
                continue;
            const std::uint64_t frameBytes = std::uint64_t(channels) * layout.bytesPerSample;
            if (frameBytes == 0 || bytes % frameBytes != 0 || bytes / frameBytes > layout.maxFrames)
                return layoutFault();
            const std::uint32_t q = std::uint32_t(bytes / frameBytes);
            if (seen && q != frames)
                return layoutFault();
            frames = q;
            seen = true;
        }
    }
    if (!input && frames) {
        add(outputCallbacks, 1);
        add(outputNativeFrames, frames);
        if (timing && timing->arrivalNs) {
            if (firstOutputArrivalNs.load(relaxed) == 0) {
                put(firstOutputArrivalFrames, frames);
                put(firstOutputArrivalNs, timing->arrivalNs);
            }
            put(lastOutputArrivalNs, timing->arrivalNs);
        }
    }
    if (frames) {
        for (auto &lane : lanes) {
            const bool both = input ? channelHasData(*this, inputs, inputCount, lane->left)
                    && channelHasData(*this, inputs, inputCount, lane->right)
                                    : channelHasData(*this, outputs, outputCount, lane->left)
                    && channelHasData(*this, outputs, outputCount, lane->right);
            if (both)
                lane->witnessed.store(true, std::memory_order_release);
        }
    }
    return input ? inputCycle(inputs, inputCount, frames, timing) : outputCycle(outputs, outputCount, frames, timing);
}

bool EndpointState::inputCycle(const InputBuffer *inputs, std::uint32_t count, std::uint32_t frames,
    const InputTiming *timing)
{
    if (timing) {
        const std::uint64_t last = lastArrivalNs.load(relaxed);
        if (last != 0 && timing->arrivalNs >= last) {
            const std::uint64_t gap = timing->arrivalNs - last;
            put(lastGapNs, gap);
            if (gap > worstGapNs.load(relaxed))
                put(worstGapNs, gap);
        }
        put(lastArrivalNs, timing->arrivalNs);
        put(lastHostTicks, timing->hostTime);
        const bool usable = timing->sampleTimeValid && std::isfinite(timing->sampleTime);
        if (usable && previousSampleValid) {
            const double d = timing->sampleTime - (previousSampleTime + double(previousFrames));
            if (std::fabs(d) > 0.5 && std::fabs(d) < 1e12) {
                add(sampleDiscontinuities, 1);
                add(d > 0 ? missingNativeSamples : overlappingNativeSamples, std::uint64_t(std::llround(std::fabs(d))));
            }
        }
        previousSampleTime = timing->sampleTime;
        previousFrames = frames;
        previousSampleValid = usable;
    }
    add(capturePackets, 1);
    add(observedFrames, frames);
    const std::uint64_t requested = inputFlushRequested.load(std::memory_order_acquire);
    if (requested != inputFlushSeen) {
        inputFlushSeen = requested;
        inputFlushAcknowledged.store(requested, std::memory_order_release);
    }
    if (frames == 0 || inputPrivacy.load(std::memory_order_acquire) || faulted() || !armed())
        return true;

    bool used[MaxChannels] = {};
    for (const auto &lane : lanes)
        used[lane->left] = used[lane->right] = true;
    float *scratch = frameScratch.data();
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint32_t d = 0; d < totalChannels; ++d) {
            float value = 0.0f;
            const std::uint32_t b = channelBuffer[d];
            if (used[d] && b < count && inputs[b].data) {
                const auto *bytes = static_cast<const std::uint8_t *>(inputs[b].data);
                value = readSample(layout,
                    bytes + (std::size_t(f) * layout.channels[b] + channelInBuffer[d]) * layout.bytesPerSample);
                if (!std::isfinite(value)) {
                    invalidate(InputNonfinite);
                    return false;
                }
            }
            scratch[std::size_t(f) * totalChannels + d] = value;
        }
    }
    if (inputPrivacy.load(std::memory_order_acquire) || inputFlushRequested.load(std::memory_order_acquire) != requested
        || !armed())
        return true; // dropped: the request or the lease moved during the cycle
    const std::uint64_t bytes = std::uint64_t(frames) * totalChannels * 4;
    const std::uint64_t write = ring->writePosition.load(relaxed);
    const std::uint64_t read = ring->readPosition.load(std::memory_order_acquire);
    if (RingBytes - (write - read) < bytes) {
        invalidate(InputOverflow);
        return false;
    }
    const std::uint64_t at = write & RingMask;
    const std::uint64_t first = std::min(bytes, RingBytes - at);
    std::memcpy(ring->data.get() + at, scratch, first);
    std::memcpy(ring->data.get(), reinterpret_cast<const std::uint8_t *>(scratch) + first, bytes - first);
    // Release: the producer's acquire load of writePosition sees the frames.
    ring->writePosition.store(write + bytes, std::memory_order_release);
    if (timing) {
        put(inputPacketFrames, frames);
        // Stamped where the device's clock put the cycle, when it says: the level's ramp then keeps the
        // device's phase, not its thread's wake-ups.
        put(inputPacketNs, timing->cycleNs ? advanceCycleClock(cycleClock, timing->arrivalNs, frames,
            layout.sampleRate, missingNativeSamples.load(relaxed), timing->cycleNs) : timing->arrivalNs);
    }
    inputPacketEnd.store(write + bytes, std::memory_order_release); // release: the two above come with it
    add(publishedFrames, frames);
    return true;
}

void EndpointState::shapePartialOutput(Lane &lane, std::uint32_t p, std::uint32_t n)
{
    const std::uint32_t g = (layout.sampleRate + 499) / 500; // 2 ms of device frames
    const std::uint32_t b = lane.laneFadeIn;
    const std::uint32_t fadeIn = std::min(p, b);
    for (std::uint32_t k = 0; k < fadeIn; ++k) {
        const float factor = g > 1 ? float(g - b + k) / float(g - 1) : 1.0f;
        if (factor != 1.0f) {
            lane.output[2 * k] *= factor;
            lane.output[2 * k + 1] *= factor;
        }
    }
    lane.laneFadeIn -= fadeIn;
    if (p < n) {
        const std::uint32_t m = std::min(p, g);
        if (m == 1) {
            lane.output[2 * (p - 1)] = 0.0f;
            lane.output[2 * (p - 1) + 1] = 0.0f;
        } else {
            for (std::uint32_t i = 0; i < m; ++i) {
                const float factor = float(m - 1 - i) / float(m - 1);
                lane.output[2 * (p - m + i)] *= factor;
                lane.output[2 * (p - m + i) + 1] *= factor;
            }
        }
        lane.laneFadeIn = g;
    }
}

bool EndpointState::outputCycle(OutputBuffer *outputs, std::uint32_t count, std::uint32_t n,
    const InputTiming *timing)
{
    // O1: start values.
    const std::uint64_t cleanRunAtStart = cleanRunFrames;
    cleanRunFrames = 0;
    const std::uint64_t runAtStart = runSafety->load();
    const bool armedAtStart = armed();
    const std::uint32_t startToken = std::uint32_t((runAtStart >> 8) & 0xFFFFFF);
    const std::uint32_t startGeneration = std::uint32_t(runAtStart >> 32);
    const std::size_t laneCount = lanes.size();
    // Every cycle the device runs moves its time line, also one that plays nothing (a hold, a stop).
    const std::uint64_t cycleNs = n ? advanceCycleClock(cycleClock, timing ? timing->arrivalNs : 0, n,
        layout.sampleRate, this->timing.missingSamples.load(relaxed), timing ? timing->cycleNs : 0) : 0;

    // O2: lane survey.
    std::uint64_t snapshot[MaxLanes];
    bool stable[MaxLanes];
    bool both[MaxLanes];
    bool heardBefore[MaxLanes];
    bool playsOn[MaxLanes]; // a detached lane fading out over its queue (no later flush)
    bool anyStable = false;
    const std::uint32_t fadeLength = fiveMillisecondFrames(layout.sampleRate);
    for (std::size_t i = 0; i < laneCount; ++i) {
        Lane &lane = *lanes[i];
        heardBefore[i] = lane.heard;
        lane.heard = false; // a cycle that ends early leaves the lane silent
        snapshot[i] = lane.requestWord.load(std::memory_order_acquire);
        const std::uint64_t s = snapshot[i] >> 1;
        // Relaxed: stored before the request word this snapshot read with acquire.
        const std::uint64_t detach = lane.detachSequence.load(relaxed);
        if (lane.leaving == Lane::Leaving::No && detach != 0 && s >= detach) {
            // Heard up to its detach, with no other flush before it: what it has queued plays on, fading.
            const bool fades = s == detach && heardBefore[i] && armedAtStart && lane.completed.load(relaxed) + 1 == s;
            lane.leaving = fades ? Lane::Leaving::Fading : Lane::Leaving::Faded;
            lane.leaveFade = fades ? fadeLength : 0;
        } else if (lane.leaving == Lane::Leaving::Faded) {
            // Release: the control side may close the device once it reads this; the last frame is played.
            lane.silenced.store(true, std::memory_order_release);
        }
        playsOn[i] = lane.leaving == Lane::Leaving::Fading && s == detach && armedAtStart;
        both[i] = channelHasData(*this, outputs, count, lane.left) && channelHasData(*this, outputs, count, lane.right);
        stable[i] = armedAtStart && !faulted() && both[i] && lane.attached.load(relaxed)
            && lane.completed.load(relaxed) >= s && lane.lastEpoch == s
            && lane.producerSeen.load(std::memory_order_acquire) >= s && lane.settle == 0 && !lane.muted
            && !lane.transitional;
        anyStable = anyStable || stable[i];
        if (!(stable[i] && lane.shapeRequestWord == snapshot[i] && lane.shapeToken == startToken
                && lane.shapeEpoch == startGeneration)) {
            lane.laneFadeIn = 0;
            lane.shapeToken = 0;
        }
    }
    // O3.
    if (n == 0 || faulted())
        return true;
    // O4.
    bool flushPending = false;
    for (std::size_t i = 0; i < laneCount; ++i)
        flushPending = flushPending || lanes[i]->completed.load(relaxed) < (snapshot[i] >> 1);
    if (!(armedAtStart && !flushPending)) {
        trimActive = false;
        backlog.pending.store(false, relaxed);
    }
    if (!armedAtStart && !flushPending)
        return true;
    // Visits each of a lane's two device channels this cycle's buffers hold: its side, first sample and stride.
    const std::uint32_t bytesPerSample = layout.bytesPerSample;
    const auto eachChannel = [&](const Lane &lane, auto &&visit) {
        const std::uint32_t channel[2] = {lane.left, lane.right};
        for (int side = 0; side < 2; ++side) {
            const std::uint32_t d = channel[side];
            const std::uint32_t b = channelBuffer[d];
            if (b >= count || !outputs[b].data)
                continue;
            auto *bytes = static_cast<std::uint8_t *>(outputs[b].data);
            visit(side, bytes + std::size_t(channelInBuffer[d]) * bytesPerSample,
                std::size_t(layout.channels[b]) * bytesPerSample);
        }
    };
    // Converts a lane's first `frames` output frames into its device channels.
    const auto writeLane = [&](const Lane &lane, std::uint32_t frames) {
        eachChannel(lane, [&](int side, std::uint8_t *at, std::size_t stride) {
            for (std::uint32_t f = 0; f < frames; ++f, at += stride)
                writeSample(layout, at, lane.output[2 * f + side]);
        });
    };
    // O5.
    if (flushPending && !fastForwardHardFlush())
        return false;

    // O6: the output queue policy.
    const std::uint64_t published = publishedEngineFrames.load(std::memory_order_acquire);
    const std::uint64_t consumedBefore = consumedEngineFrames.load(relaxed);
    const std::uint64_t queued = published - consumedBefore;
    put(queuedFramesBeforeCallback, queued);
    const std::uint64_t base = !underrunLatch && smallBlocks.load(relaxed) ? 384 : 480;
    const std::uint64_t period = std::max<std::uint64_t>(layout.periodFrames, n);
    const std::uint64_t need = (period * EngineRate + layout.sampleRate - 1) / layout.sampleRate;
    const std::uint64_t target = need + std::max(need, base);
    put(targetFrames, target);
    const std::uint64_t threshold = 4 * target >= 4801 ? 4 * target : 4800;
    put(backlog.thresholdFrames, threshold);
    enum class Step { Render, Prime, Trim } step;
    bool beginTrim = false;
    if (need >= 8192) {
        trimActive = false;
        backlog.pending.store(false, relaxed);
        step = started || flushPending ? Step::Render : Step::Prime;
    } else if (flushPending) {
        step = rebased ? Step::Prime : Step::Render;
    } else if (trimActive) {
        step = Step::Trim;
    } else if (queued > threshold) {
        step = Step::Trim;
        beginTrim = true;
    } else {
        step = started ? Step::Render : Step::Prime;
    }
    const std::uint64_t arrival = timing ? timing->arrivalNs : 0;
    const bool wasStarted = started;
    // How late the IO thread arrived against the device's own time line, in engine frames: a late wake
    // neither drains nor fills the queue, so every reading of its level leaves that out. A prime or a drop
    // that counted it would leave the queue short by it once the next cycle comes on time.
    const double late = arrival && cycleNs ? (double(arrival) - double(cycleNs)) * EngineRate / 1e9 : 0.0;
    const auto level = [&] {
        return steadyQueuedFrames(published, consumedEngineFrames.load(relaxed), arrival) - late;
    };
    // Drops what stands above the target (the cycle's own frames stay), in phase with both time lines.
    const auto dropExcess = [&](double steady, double least) {
        const double excess = std::min(steady - double(target), double(queued) - double(need));
        return excess < least || dropQueuedFrames(std::uint64_t(std::llround(excess))); // a frame is 80 ppm
    };
    if (step == Step::Prime) {
        const double steady = level();
        // Not before the level reaches the target as well: a queue that is only there by the wake's lateness
        // would start short and the correction pull it back at its limit. Nor at a wake that came late: the
        // device's line takes a part of a late arrival, and a prime freezes that part into the queue (every
        // frame of it is 80 ppm of correction); the next wake is on time.
        if (queued >= target && steady >= double(target) && late < 0.5e-3 * EngineRate) {
            setStarted(true);
            rebased = false;
            // After a dropout the two clocks are as they were: the correction goes on where it stood.
            if (!resumeDrift)
                driftRatio = 1.0;
            resumeDrift = false;
            step = Step::Render;
            // Start in phase with the producer: a queue that grew past the target before this first cycle
            // would otherwise be drained at the 1 % limit for seconds, a pitch error all the while.
            if (!dropExcess(steady, 1.0)) {
                clearLaneShaping();
                zeroOutputs(outputs, count);
                return false;
            }
        } else {
            // A hard flush primes the queue again: a lane heard up to it still fades its tail out first.
            for (std::size_t i = 0; i < laneCount && flushPending && armedAtStart && armed(); ++i) {
                Lane &lane = *lanes[i];
                const bool flushMutes = !lane.attached.load(relaxed)
                    || ((snapshot[i] & 1) == 0 && lane.completed.load(relaxed) < (snapshot[i] >> 1));
                if (!heardBefore[i] || !flushMutes)
                    continue;
                const double advance = lane.step * driftRatio;
                const std::uint32_t frames = flushTailFrames(advance, n);
                renderFlushTail(lane, advance, frames);
                fadeOutIntoFlush(lane, frames);
                writeLane(lane, frames);
            }
            // A priming queue plays nothing: a detached lane's fade ends with its tail.
            for (std::size_t i = 0; i < laneCount; ++i)
                if (lanes[i]->leaving == Lane::Leaving::Fading)
                    lanes[i]->leaving = Lane::Leaving::Faded;
            add(primingSilentFrames, n);
            return true;
        }
    }
    if (step == Step::Trim) {
        if (beginTrim) {
            trimCutoff = published - target;
            trimActive = true;
            trimPrepared = false;
            for (std::size_t i = 0; i < laneCount; ++i)
                trimRequestWords[i] = lanes[i]->requestWord.load(std::memory_order_acquire);
            add(backlog.events, 1);
            put(backlog.cutoffFrames, trimCutoff);
            backlog.pending.store(true, relaxed);
        }
        clearLaneShaping();
        return trimOutputBacklog();
    }
    // A device that skipped cycles (its sample time jumped) left what the producer wrote meanwhile queued.
    const std::uint64_t missing = this->timing.missingSamples.load(relaxed);
    const bool skipped = missing != missingSeen;
    missingSeen = missing;
    if ((shortBefore || skipped) && wasStarted && !flushPending) {
        // After a gap already heard what the device did not take goes at once, in phase as at a start: the
        // frames a short cycle left unplayed (its fades hide the drop, so every one of them), or beyond a cycle
        // the frames written while a device that skipped cycles was away. The correction would drain them at
        // its 1 % limit for seconds, the pitch high all the while.
        if (!dropExcess(level(), shortBefore ? 1.0 : double(need))) {
            clearLaneShaping();
            zeroOutputs(outputs, count);
            return false;
        }
    }
    const double ratioBefore = driftRatio;
    {
        // Drift: a queue above target drains up to 1 % faster, below it up to 1 % slower (about 0.2 s). It
        // sees the queue net of the producer's block steps: 1 % is only 120 frames of error at 512 frames,
        // so the raw count alone swings the pitch with the phase of the two clocks.
        const double rate = layout.sampleRate;
        const double e = (level() - double(target)) / (std::max(2.0 * n / rate, 0.25) * EngineRate);
        const double r = e < -0.01 ? 0.99 : 1.0 + std::min(e, 0.01);
        const double alpha = std::min(5.0 * n / rate, 1.0);
        driftRatio += alpha * (r - driftRatio);
    }

    // O7-O10: render each lane from the window of engine frames the first lane took.
    const std::size_t windowFrames = window.size() / totalChannels;
    std::size_t windowCount = 0;
    std::uint32_t produced0 = 0;
    std::size_t taken0 = 0;
    auto failCycle = [&](FaultReason reason) {
        invalidate(reason);
        clearLaneShaping();
        zeroOutputs(outputs, count);
        return false;
    };
    for (std::size_t i = 0; i < laneCount; ++i) {
        Lane &lane = *lanes[i];
        const std::uint64_t s = snapshot[i] >> 1;
        const bool handover = (snapshot[i] & 1) != 0;
        lane.muted = !lane.attached.load(relaxed) || (!handover && lane.completed.load(relaxed) < s);
        if (lane.lastEpoch == s && lane.settle == 0)
            lane.transitional = lane.producerSeen.load(std::memory_order_acquire) < s;
        else
            lane.transitional = true;
        std::size_t taken = 0;
        // Pulls the next engine frame of this lane (the first lane reads the ring, the others replay).
        auto pull = [&](float &left, float &right) {
            const float *frame;
            std::uint64_t epoch;
            if (i == 0) {
                if (windowCount >= windowFrames) {
                    invalidate(CallbackWindow);
                    return false;
                }
                float *slot = window.data() + windowCount * totalChannels;
                if (!rawOutputFrame(slot))
                    return false;
                for (std::size_t k = 0; k < laneCount; ++k)
                    std::memcpy(&windowEpochs[windowCount * laneCount + k], packetHeader + 8 + 8 * k, 8);
                ++windowCount;
            } else if (taken >= windowCount) {
                return false;
            }
            frame = window.data() + taken * totalChannels;
            epoch = windowEpochs[taken * laneCount + i];
            ++taken;
            if (epoch != lane.lastEpoch) {
                if (!handover)
                    lane.muted = true;
                lane.lastEpoch = epoch;
                lane.settle = 64;
            }
            const bool flagged =
                epoch != s || lane.producerSeen.load(std::memory_order_acquire) < s || lane.settle != 0;
            if (flagged) {
                lane.transitional = true;
                if (!handover)
                    lane.muted = true;
            }
            if (flagged && !handover && !(playsOn[i] && epoch + 1 == s)) {
                left = right = 0.0f;
            } else {
                left = frame[lane.left];
                right = frame[lane.right];
            }
            if (epoch == s && lane.settle != 0)
                --lane.settle;
            return true;
        };
        std::uint32_t produced = 0;
        float *out = lane.output.data();
        const double advance = lane.step * driftRatio;
        for (std::uint32_t f = 0; f < n; ++f) {
            bool ok = true;
            while (lane.phase >= 0.999999999999) {
                float l, r;
                if (!pull(l, r)) {
                    ok = false;
                    break;
                }
                const std::uint32_t h = lane.historyIndex = (lane.historyIndex + 63) & 63;
                lane.history[0][h] = lane.history[0][h + 64] = l;
                lane.history[1][h] = lane.history[1][h + 64] = r;
                lane.phase = std::max(lane.phase - 1.0, 0.0);
            }
            if (!ok)
                break;
            const double position = lane.phase * 256.0;
            const int row = int(position);
            const float u = float(position - row);
            filterFrame(lane.kernel[row], lane.kernel[row + 1], u, lane.history[0] + lane.historyIndex,
                lane.history[1] + lane.historyIndex, out + 2 * f);
            ++produced;
            lane.phase += advance;
        }
        if (i == 0) {
            produced0 = produced;
            taken0 = taken;
        } else if (produced != produced0 || taken != taken0) {
            return failCycle(LaneClock);
        }
        for (std::uint32_t k = 0; k < 2 * produced; ++k) {
            if (!std::isfinite(out[k]))
                return failCycle(ConvertedNonfinite);
        }
    }
    const std::uint32_t p = produced0;

    // O11: shortage.
    shortBefore = p < n;
    // A cycle that runs dry read the gap, not the clocks: the correction stays where it stood.
    if (p < n)
        driftRatio = ratioBefore;
    correctionPpm.store((driftRatio - 1.0) * 1e6, relaxed); // read by the status only
    if (p < n) {
        if (!underrunLatch && started && !flushPending && anyStable)
            underrunLatch = true;
        add(underrunFrames, n - p);
        add(underrunCallbacks, 1);
        put(shortage.callbackIndex, outputCallbacks.load(relaxed));
        put(shortage.arrivalNs, timing ? timing->arrivalNs : 0);
        put(shortage.requestedNativeFrames, n);
        put(shortage.producedNativeFrames, p);
        put(shortage.queuedEngineFramesBefore, queued);
        put(shortage.targetEngineFrames, target);
        put(shortage.publishedEngineFramesBefore, published);
        put(shortage.consumedEngineFramesBefore, consumedBefore);
        shortage.flushPendingBefore.store(flushPending, relaxed);
    }
    // O12: the endpoint-wide fade-in after a trim.
    if (p > 0 && fadeInRemaining) {
        for (std::uint32_t k = 0; k < p; ++k) {
            const float factor = 1.0f - float(fadeInRemaining) / float(fadeInLength);
            for (auto &lane : lanes) {
                lane->output[2 * k] *= factor;
                lane->output[2 * k + 1] *= factor;
            }
            if (fadeInRemaining)
                --fadeInRemaining;
        }
    }
    if (p == 0 && started) {
        setStarted(false);
        resumeDrift = true;
    }

    // O13: per lane, write and complete.
    // A flush that arrived while the lane was written: its channels are silenced for the whole cycle.
    const auto silenceIfFlushed = [&](Lane &lane, std::uint64_t wordAtStart) {
        const std::uint64_t wordAfter = lane.requestWord.load(std::memory_order_acquire);
        if (wordAfter == wordAtStart)
            return false;
        lane.laneFadeIn = 0;
        lane.shapeToken = 0;
        if ((wordAfter & 1) == 0) {
            eachChannel(lane, [&](int, std::uint8_t *at, std::size_t stride) {
                for (std::uint32_t f = 0; f < n; ++f, at += stride)
                    std::memset(at, 0, bytesPerSample);
            });
        }
        return true;
    };
    for (std::size_t i = 0; i < laneCount; ++i) {
        Lane &lane = *lanes[i];
        const std::uint64_t s = snapshot[i] >> 1;
        const bool handover = (snapshot[i] & 1) != 0;
        const std::uint64_t wordAtStart = lane.requestWord.load(std::memory_order_acquire);
        if (lane.leaving == Lane::Leaving::Fading) {
            // Cut short (a later flush, the lease gone): only what its resampler had taken, from where it stood.
            const std::uint32_t frames = playsOn[i] ? p : flushTailFrames(lane.step * driftRatio, p);
            const std::uint32_t made = fadeOutLeaving(lane, frames, !playsOn[i] || p < n, fadeLength);
            if (armed()) {
                writeLane(lane, made);
                silenceIfFlushed(lane, wordAtStart);
            }
            if (lane.leaveFade == 0)
                lane.leaving = Lane::Leaving::Faded;
            continue;
        }
        bool synced = false, handoverReady = false;
        if (lane.lastEpoch == s && lane.settle == 0) {
            synced = lane.producerSeen.load(std::memory_order_acquire) >= s;
            if (synced && both[i] && !handover) {
                if (lane.completed.load(relaxed) < s)
                    lane.flushFadeIn = fadeLength + flushTailFrames(lane.step * driftRatio, fadeLength);
                lane.completed.store(s, std::memory_order_release);
            }
            if (synced && both[i] && handover)
                handoverReady = p == n && !lane.transitional;
        }
        const bool writes = lane.attached.load(relaxed) && !lane.muted && (handover || synced);
        // A flush that mutes a lane heard to the end of the last cycle fades its tail out instead of cutting.
        const bool fadesOut = !writes && lane.muted && heardBefore[i] && armedAtStart;
        if (!((writes || fadesOut) && armed())) {
            lane.laneFadeIn = 0;
            lane.shapeToken = 0;
            continue;
        }
        const std::uint32_t leaseNow = resourceSafety.state.load();
        const std::uint64_t runNow = runSafety->load();
        std::uint32_t made = p;
        if (fadesOut) {
            lane.laneFadeIn = 0;
            lane.shapeToken = 0;
            lane.flushFadeIn = 0;
            made = flushTailFrames(lane.step * driftRatio, p);
            fadeOutIntoFlush(lane, made);
        } else if (stable[i] && wordAtStart == snapshot[i] && synced && both[i] && !lane.transitional
            && (leaseNow >> 8) == startToken && std::uint32_t(runNow >> 32) == startGeneration) {
            lane.shapeRequestWord = wordAtStart;
            lane.shapeToken = startToken;
            lane.shapeEpoch = startGeneration;
            shapePartialOutput(lane, p, n);
        } else {
            lane.laneFadeIn = 0;
            lane.shapeToken = 0;
        }
        if (lane.flushFadeIn)
            fadeInAfterFlush(lane, p, fadeLength);
        writeLane(lane, made);
        if (!silenceIfFlushed(lane, wordAtStart)) {
            lane.heard = writes && p == n;
            if (handoverReady)
                lane.completed.store(s, std::memory_order_release);
        }
    }

    // O14: end of cycle.
    if (faulted() || !armed()) {
        clearLaneShaping();
        for (auto &lane : lanes)
            lane->heard = false;
        zeroOutputs(outputs, count);
        return !faulted();
    }
    const std::uint64_t runNow = runSafety->load();
    if ((resourceSafety.state.load() >> 8) != startToken || std::uint32_t(runNow >> 32) != startGeneration) {
        clearLaneShaping();
        return true;
    }
    if (underrunLatch && p == n && need < 480 && !flushPending && smallBlocks.load(relaxed)
        && queued >= need + std::max<std::uint64_t>(need, 384)) {
        bool counts = false;
        for (std::size_t i = 0; i < laneCount && !counts; ++i)
            counts = stable[i] && !lanes[i]->transitional
                && lanes[i]->requestWord.load(std::memory_order_acquire) == snapshot[i];
        if (counts) {
            cleanRunFrames = cleanRunAtStart + n;
            if (cleanRunFrames >= 2ull * layout.sampleRate) {
                underrunLatch = false;
                cleanRunFrames = 0;
            }
        }
    }
    return true;
}

} // namespace parv::engine::private_audio::coreaudio
