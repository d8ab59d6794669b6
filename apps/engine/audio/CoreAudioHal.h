#pragma once

// One opened Core Audio device of the engine, in one direction. prepare finds it by UID, checks identity,
// format and layout, gives it an endpoint state and a callback cookie and registers its IO procedure;
// start runs it; a lease admits it into the session's run-safety scheme; close never frees state that a
// callback may still use. Failures are an empty or false result plus one Chinese text.
//
// Threads: prepare, requestStartupBuffer, start, close and the destructor on the owning control thread;
// the lease calls on the audio host's main thread; the producer calls (writes, reads, flushes, privacy) on
// its producer thread. Every call that touches the endpoint state enters the device's callback cookie
// first and answers as if closed once the close gate is set.

#include "audio/RunSafety.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace parv::engine {

class CoreAudioHal {
public:
    struct Pair {
        std::uint32_t left = 0;
        std::uint32_t right = 1;
    };

    struct Request {
        QString uid;
        std::uint32_t direction = 0; // 0 input (capture), otherwise output (playback)
        Pair pair;                   // the only pair when pairs is empty
        std::vector<Pair> pairs;     // one lane each
        std::uint32_t deviceId = 0;  // nonzero: used directly once its UID matches
    };

    struct Capability {
        QString uid;
        std::uint32_t sampleRate = 0;
        std::uint32_t channels = 0;
        std::uint32_t maximumFrames = 0;
        std::uint32_t periodFrames = 0;
    };

    struct InputTelemetry {
        std::uint64_t capturePackets = 0, observedFrames = 0, publishedFrames = 0, flushRequested = 0,
                      flushCompleted = 0;
        bool privacyMuted = true;
        std::uint64_t lastArrivalNs = 0, lastGapNs = 0, worstGapNs = 0, lastHostTicks = 0, sampleDiscontinuities = 0,
                      missingNativeSamples = 0, overlappingNativeSamples = 0;
    };

    struct OutputTelemetry {
        std::uint64_t underrunFrames = 0, underrunCallbacks = 0, primingSilentFrames = 0,
                      queuedFramesBeforeCallback = 0, targetFrames = 0;
        double correctionPpm = 0; // the drift correction of the last rendered cycle
        std::uint64_t outputCallbacks = 0, outputNativeFrames = 0, firstOutputArrivalNs = 0,
                      lastOutputArrivalNs = 0, firstOutputArrivalFrames = 0;
        std::uint64_t observations = 0, timedNativeFrames = 0, lastEntryNs = 0, lastExitNs = 0, lastGapNs = 0,
                      worstGapNs = 0, lastDurationNs = 0, worstDurationNs = 0, overPeriodCallbacks = 0,
                      sampleDiscontinuities = 0, missingSamples = 0, overlappingSamples = 0, invalidSampleTimes = 0,
                      sampleBaselineResets = 0, invalidHostTimes = 0, hostBaselineResets = 0, invalidDurations = 0,
                      droppedObservations = 0, pairedTimeEpoch = 0, firstHostTicks = 0, lastHostTicks = 0;
        double firstSampleTime = 0, lastSampleTime = 0;
        bool pairedTimeValid = false;
        std::uint32_t hostTimeNumer = 0, hostTimeDenom = 0;
        std::uint64_t backlogEvents = 0, backlogDroppedFrames = 0, backlogCallbacks = 0, backlogCutoffFrames = 0,
                      backlogHeaderReads = 0, backlogThresholdFrames = 0, backlogAfterTrimFrames = 0;
        bool backlogPending = false;
        std::uint64_t shortageCallbackIndex = 0, shortageArrivalNs = 0, shortageRequestedNativeFrames = 0,
                      shortageProducedNativeFrames = 0, shortageQueuedEngineFramesBefore = 0,
                      shortageTargetEngineFrames = 0, shortagePublishedEngineFramesBefore = 0,
                      shortageConsumedEngineFramesBefore = 0;
        bool shortageFlushPendingBefore = false;
    };

    struct Data;

    static std::unique_ptr<CoreAudioHal> prepare(const Request &request, std::shared_ptr<audio::RunSafety> runSafety,
        std::uint64_t sessionId, std::uint64_t resourceId, QString &error, std::int32_t *status = nullptr);
    // Asks an eligible device for a small hardware buffer before a session opens it (cancel: true = stop).
    static bool requestStartupBuffer(const QString &uid, const std::function<bool()> &cancel, QString &error);

    explicit CoreAudioHal(std::unique_ptr<Data> data);
    ~CoreAudioHal();
    CoreAudioHal(const CoreAudioHal &) = delete;
    CoreAudioHal &operator=(const CoreAudioHal &) = delete;

    bool start(QString &error, std::int32_t *status = nullptr);
    bool close(QString &error);
    void requestClose();

    // The lease (main thread).
    bool activatePrepared(std::uint32_t gateToken);
    bool refreshActive(std::uint32_t gateToken);
    std::uint32_t reconcile();
    void revoke();

    bool witnessed() const;
    bool failed() const;
    bool deviceChanged() const;
    const char *failureReason() const;
    const Capability &capability() const;
    InputTelemetry inputTelemetry() const;
    OutputTelemetry outputTelemetry() const;

    // Producer thread: lock-free, allocation-free, never waiting.
    // dueNs: when the producer's time line reached the end of these frames (raw uptime); 0 for now.
    bool writeOutputBatch(const float *const *lanePointers, std::size_t laneCount, std::size_t frames,
        std::uint64_t dueNs = 0);
    bool writeOutput(const float *block, std::size_t frames, std::uint32_t lane);
    bool readInputFrame(float *destination);
    // As readInputFrame count times in a row, stopping at the first that fails: the number read whole.
    std::size_t readInputFrames(float *destination, std::size_t count);
    std::size_t inputAvailableFrames() const;
    // The buffered input as an evenly delivering device would hold it now; 0 without a state.
    double steadyInputFrames() const;
    // Engine frames queued for an armed output's callback; infinity for any other device.
    double queuedOutputFrames() const;
    // What an armed output plays before it runs dry: its queue, or 0 while it primes; infinity otherwise.
    double outputHeadroomFrames() const;
    bool synchronizeInputConsumer();
    void synchronizeOutputProducer(std::uint32_t lane);
    // The lane gets no more audio: it fades out over what it still has queued, then stays silent.
    void detachOutputLane(std::uint32_t lane);
    // Control side: a detached lane whose fade-out the running device has not yet played out (closing the
    // device now would cut it).
    bool outputLaneLeaving(std::uint32_t lane) const;
    void setInputPrivacy(bool muted);
    void setInputPrivacySoft(bool muted);
    std::uint64_t requestFlush(std::uint32_t lane);
    std::uint64_t requestHandover(std::uint32_t lane);
    bool flushComplete(std::uint64_t sequence, std::uint32_t lane) const;

private:
    std::unique_ptr<Data> data;
};

} // namespace parv::engine
