#pragma once

// The state one opened Core Audio device shares between its IO procedure (callback, IO thread) and the
// audio host's producer thread (packet writes, input reads, flush requests). Single producer, single
// consumer: each side owns its ring position and its fields; what both touch is atomic. Everything is
// sized by configure; the callback and the producer side allocate nothing and take no lock.
//
// Files: CoreAudioEndpoint.cpp (configure, fault latch, armed; any thread), CoreAudioProducerSide.cpp
// (producer thread), CoreAudioIoCallback.cpp and CoreAudioIoQueue.cpp (IO thread).

#include "audio/CallbackTiming.h"
#include "audio/CycleClock.h"
#include "audio/NativeResourceSafety.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv::engine::private_audio::coreaudio {

inline constexpr std::uint32_t EngineRate = 48000;
inline constexpr std::uint32_t MaxBuffers = 32;
inline constexpr std::uint32_t MaxChannels = 64;
inline constexpr std::uint32_t MaxLanes = 64;
inline constexpr std::uint64_t RingBytes = 4194304;
inline constexpr std::uint64_t RingMask = RingBytes - 1;
inline constexpr std::uint32_t HeaderBytes = 520;
inline constexpr std::uint32_t MaxPacketFrames = 1024;
inline constexpr std::uint64_t MaxSequence = (std::uint64_t(1) << 63) - 1;

enum FaultReason : std::uint32_t {
    None = 0,
    DeviceChange = 1,
    Unspecified = 2,
    CallbackOverlap = 3,
    BufferLayout = 4,
    InputNonfinite = 5,
    InputOverflow = 6,
    OutputPacket = 7,
    OutputOverflow = 8,
    OutputNonfinite = 9,
    CallbackWindow = 10,
    LaneClock = 11,
    ConvertedNonfinite = 12,
};
// "none", "device-change", ...; "unspecified" above 12.
const char *faultReasonName(std::uint32_t reason);

struct Layout {
    std::uint32_t sampleRate = 0;
    std::uint32_t bytesPerSample = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t bufferCount = 0;
    std::uint32_t leftChannel = 0;
    std::uint32_t rightChannel = 1;
    std::uint32_t maxFrames = 0;
    std::uint32_t periodFrames = 0;
    std::uint32_t isInteger = 0;
    bool bigEndian = false;
    bool alignedHigh = false;
    std::uint32_t channels[MaxBuffers] = {};

    bool valid() const;
    std::uint32_t channelSum() const; // over the first bufferCount entries
};

struct InputBuffer {
    const void *data = nullptr;
    std::uint64_t bytes = 0;
    std::uint32_t channels = 0;
};

struct OutputBuffer {
    void *data = nullptr;
    std::uint64_t bytes = 0;
    std::uint32_t channels = 0;
};

class EndpointState {
public:
    struct Pair {
        std::uint32_t left = 0;
        std::uint32_t right = 1;
    };

    struct InputTiming {
        std::uint64_t arrivalNs = 0;
        std::uint64_t hostTime = 0;
        double sampleTime = 0;
        bool sampleTimeValid = false;
        // When the cycle began on the device's own time line (its "now" time stamp, on the uptime clock in
        // nanoseconds; 0 when it gave none): the output's drift correction reads its thread's lateness by it.
        std::uint64_t cycleNs = 0;
    };

    struct Lane {
        std::uint32_t left = 0, right = 1;
        float kernel[257][64] = {};
        // The last 64 engine frames per channel, newest at historyIndex: each frame is written at its index
        // and again 64 entries on, so the 64 newest always lie together for the filter's vector loop.
        alignas(16) float history[2][128] = {};
        std::uint32_t historyIndex = 0;
        double phase = 1.0;
        double step = 1.0;
        std::atomic<bool> witnessed{false};
        std::atomic<bool> attached{true};
        std::atomic<std::uint64_t> requestWord{0};
        std::atomic<std::uint64_t> producerSeen{0};
        std::atomic<std::uint64_t> completed{0};
        std::atomic<std::uint64_t> packetEpoch{0};
        // IO thread only:
        std::uint64_t lastEpoch = 0;
        std::uint32_t settle = 0;
        bool muted = false;
        bool transitional = false;
        std::uint64_t shapeRequestWord = 0;
        std::uint32_t shapeToken = 0;
        std::uint32_t shapeEpoch = 0;
        std::uint32_t laneFadeIn = 0;
        std::uint32_t flushFadeIn = 0; // device frames of the fade-in left after a flush completed
        bool heard = false; // the last cycle wrote the lane to its end at its own level
        // A lane detached while it was heard plays what it still has queued on, fading out over 5 ms (nothing
        // asked it to be silent), then stays silent: the binding it carried went, or its device is leaving.
        enum class Leaving : std::uint8_t { No, Fading, Faded };
        // The detach's request sequence (0 while attached): stored by the producer before the request word
        // moves, so a callback whose snapshot shows the detach sees it too.
        std::atomic<std::uint64_t> detachSequence{0};
        // Set (release) by the IO thread once the detached lane has played its last frame a whole cycle ago:
        // the device may then be closed without cutting it.
        std::atomic<bool> silenced{false};
        // IO thread only:
        Leaving leaving = Leaving::No;
        std::uint32_t leaveFade = 0; // device frames of the detach's fade-out still to play
        std::vector<float> output;
    };

    using Counter = std::atomic<std::uint64_t>;

    struct Shortage {
        Counter callbackIndex{0}, arrivalNs{0}, requestedNativeFrames{0}, producedNativeFrames{0},
            queuedEngineFramesBefore{0}, targetEngineFrames{0}, publishedEngineFramesBefore{0},
            consumedEngineFramesBefore{0};
        std::atomic<bool> flushPendingBefore{false};
    };

    struct Backlog {
        Counter events{0}, droppedFrames{0}, callbacks{0}, cutoffFrames{0}, headerReads{0}, thresholdFrames{0},
            afterTrimFrames{0};
        std::atomic<bool> pending{false};
    };

    EndpointState(std::shared_ptr<audio::RunSafety> runSafety, std::uint64_t sessionId, std::uint64_t resourceId);
    EndpointState(const EndpointState &) = delete;
    EndpointState &operator=(const EndpointState &) = delete;

    bool configure(const Layout &layout, bool input, const std::vector<Pair> &pairs);
    // The host clock's ticks as nanoseconds (numer / denom; 0 unknown), set before the device starts.
    std::uint32_t hostTicksNumer = 0, hostTicksDenom = 0;
    const Layout &inputLayout() const;
    const Layout &outputLayout() const;

    void invalidate(FaultReason reason);
    void invalidate(bool deviceChange);
    bool faulted() const { return faultReason.load(std::memory_order_acquire) != None; }
    // Moves audio only while the lease is active and clean under the run's gate token and no run flag is set.
    bool armed() const;

    // Producer thread.
    // dueNs as CoreAudioHal::writeOutputBatch: the write's stamp for the callback's queue model.
    bool writeOutputBatch(const float *const *lanePointers, std::size_t laneCount, std::size_t frames, float gain,
        std::uint64_t dueNs = 0);
    // Producer thread: engine frames an armed output still holds for its callback; infinity otherwise.
    double queuedOutputFrames() const;
    // Producer thread: what an armed output plays before it runs dry: its queue, or 0 while it primes (it
    // plays none of it before the target, and a backlog rendered late only piles onto that); infinity otherwise.
    double outputHeadroomFrames() const;
    std::size_t inputAvailableFrames() const;
    // Applies a pending input flush; false while the callback has not acknowledged it yet.
    bool applyInputFlush();
    bool readInputFrame(float *destination);
    // Up to count frames, as that many readInputFrame calls in a row would read them (stopping at the first
    // that fails); the number read whole.
    std::size_t readInputFrames(float *destination, std::size_t count);
    std::uint64_t requestLaneFlush(std::uint32_t lane, bool handover);
    // The lane gets no more audio: its flush is asked for and its queue fades out (Lane::Leaving).
    void detachLane(std::uint32_t lane);
    // Control side: whether a detached lane may still be heard (its fade-out not yet played out).
    bool laneLeaving(std::uint32_t lane) const;
    // The input backlog as a device delivering its frames evenly would hold it at nowNs (raw uptime): the
    // buffered frames, less half the last packet, plus the part of that packet due since it arrived. So a
    // drift correction sampling it at any phase of the device's cycle sees one level, not a sawtooth.
    double steadyInputFrames(std::uint64_t nowNs) const;

    // IO thread.
    bool callback(const InputBuffer *inputs, std::uint32_t inputCount, OutputBuffer *outputs,
        std::uint32_t outputCount, const InputTiming *timing);
    bool rawOutputFrame(float *destination);
    void shapePartialOutput(Lane &lane, std::uint32_t produced, std::uint32_t requested);
    bool fastForwardHardFlush();
    bool trimOutputBacklog();
    // The next packet header into packetHeader; false when it is not wholly there or its frames are bad.
    bool readRingHeader(std::uint32_t &frames);
    // The output queue, in engine frames, as a producer writing evenly would keep it at nowNs (the output
    // counterpart of steadyInputFrames); the raw queue without an arrival time or a stamped write.
    double steadyQueuedFrames(std::uint64_t published, std::uint64_t consumed, std::uint64_t nowNs);
    // Drops the oldest queued frames (at most 8192, across packets); false after an "output-packet" fault.
    bool dropQueuedFrames(std::uint64_t frames);
    // Skips frames of the current packet, consumed before them; false after an "output-packet" fault.
    bool skipPacketFrames(std::uint64_t consumed, std::uint64_t frames);

    Layout layout;
    bool input = false;
    std::uint32_t totalChannels = 0;
    std::shared_ptr<audio::RunSafety> runSafety;
    std::vector<std::unique_ptr<Lane>> lanes;

    struct Ring {
        std::unique_ptr<std::uint8_t[]> data;
        std::atomic<std::uint64_t> writePosition{0};
        std::atomic<std::uint64_t> readPosition{0};
    };
    std::unique_ptr<Ring> ring;

    float outputGain = 1.0f;
    std::vector<float> frameScratch;
    std::vector<float> window;
    std::vector<std::uint8_t> packetScratch;
    std::atomic<bool> inputPrivacy{true};
    std::atomic<std::uint32_t> faultReason{None};
    std::atomic<bool> inCallback{false};

    Counter inputFlushRequested{0}, inputFlushAcknowledged{0}, inputFlushCompleted{0};
    Counter capturePackets{0}, observedFrames{0}, publishedFrames{0}, lastArrivalNs{0}, lastGapNs{0},
        worstGapNs{0}, lastHostTicks{0}, sampleDiscontinuities{0}, missingNativeSamples{0},
        overlappingNativeSamples{0};
    double previousSampleTime = 0;
    std::uint64_t previousFrames = 0;
    bool previousSampleValid = false;
    std::uint64_t inputFlushSeen = 0;    // IO thread
    // The last published input packet: its frames and arrival, then the write position it ended at, which
    // the producer matches against the ring's to know the three belong together.
    Counter inputPacketFrames{0}, inputPacketNs{0}, inputPacketEnd{0};
    std::uint64_t inputFlushApplied = 0; // producer thread

    std::uint8_t packetHeader[HeaderBytes] = {};
    std::uint64_t packetFramesLeft = 0;
    Counter publishedEngineFrames{0};
    Counter consumedEngineFrames{0}; // written by the IO thread only; atomic for the telemetry

    Counter underrunFrames{0}, underrunCallbacks{0}, primingSilentFrames{0}, queuedFramesBeforeCallback{0},
        targetFrames{0};
    Shortage shortage;
    Counter outputCallbacks{0}, outputNativeFrames{0}, firstOutputArrivalNs{0}, lastOutputArrivalNs{0},
        firstOutputArrivalFrames{0};
    Backlog backlog;

    std::uint64_t trimCutoff = 0;
    std::uint64_t trimRequestWords[MaxLanes] = {};
    bool trimActive = false;
    bool trimPrepared = false;
    std::uint32_t fadeInRemaining = 0;
    std::uint32_t fadeInLength = 0;

    audio::CallbackTiming timing;

    std::uint32_t writeWindowCount = 0;
    std::uint32_t writeWindowFrames = 0;
    std::atomic<bool> smallBlocks{false}; // written by the producer, read by the callback
    // The producer's last write: the frames published before it and when they were due (raw uptime).
    Counter writeStartFrames{0}, writeStartNs{0};
    Counter writeSequence{0}; // odd while the producer changes the two above
    std::uint64_t seenStartFrames = 0, seenStartNs = 0; // IO thread: the last pair it read whole
    std::uint64_t lastWriteFrames = 0; // IO thread: the size of the last write it saw whole
    double meanWriteFrames = 0.0;      // IO thread: the writes' mean size (at most a tick's each)
    std::uint64_t meanWriteNs = 0;     // IO thread: the stamp of the last write counted in it
    std::uint32_t meanWrites = 0;      // IO thread: the writes counted in it, up to 256

    bool started = false;
    // The queue is being played (started), for the producer: a queue that primes plays nothing of what it holds.
    std::atomic<bool> playing{false};
    void setStarted(bool value)
    {
        started = value;
        playing.store(value, std::memory_order_relaxed); // a level hint; nothing is published through it
    }
    bool resumeDrift = false;           // IO thread: the queue ran dry while playing; the correction is kept
    bool rebased = false;               // IO thread: a hard flush skipped stale frames; the queue primes again
    bool shortBefore = false;           // IO thread: the last rendered cycle came out short
    std::uint64_t missingSeen = 0;      // IO thread: the device samples the timing had counted missing
    bool underrunLatch = false;
    double driftRatio = 1.0;
    // IO thread: the device's own time line, which a late wake of the IO thread does not move, as the device
    // consumed no later for it. Advanced on every cycle the device runs, also those that play nothing.
    CycleClock cycleClock;
    std::atomic<double> correctionPpm{0.0}; // driftRatio as the status reads it
    std::uint64_t cleanRunFrames = 0;

    audio::NativeResourceSafety resourceSafety;
    std::vector<std::uint64_t> windowEpochs;

    // Where device channel d lives: its buffer and its index inside that buffer (configure).
    std::uint32_t channelBuffer[MaxChannels] = {};
    std::uint32_t channelInBuffer[MaxChannels] = {};

private:
    bool inputCycle(const InputBuffer *inputs, std::uint32_t count, std::uint32_t frames, const InputTiming *timing);
    bool outputCycle(OutputBuffer *outputs, std::uint32_t count, std::uint32_t frames, const InputTiming *timing);
    void clearLaneShaping();
    std::uint64_t ringFill() const;
    bool readRing(void *destination, std::uint64_t bytes);
    bool skipRing(std::uint64_t bytes);
};

} // namespace parv::engine::private_audio::coreaudio
