// The audio host's status object, built on the thread that owns the host. It only reads: every word the
// producer or a device callback writes is loaded once, on its own, without a lock and without waiting;
// only the worst process trace is read consistently, through its sequence counter.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/HostStatusObjects.h"
#include "audio/realtime/BlockTrace.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/NativeResourceSafety.h"
#include "audio/RunSafety.h"
#include "sources/LoopbackCapture.h"

#include <QJsonArray>

namespace parv::engine {

namespace {

using namespace private_audio;
// Enough for words that are shown as they are and guard nothing else. Values in one status object
// may therefore come from slightly different moments; the loads that do guard other data use
// acquire.
constexpr auto relaxed = std::memory_order_relaxed;
// In frames, about 85 ms at 48 kHz. Here it is only reported beside the count of resets.
constexpr std::uint32_t kCatchUpResetThresholdFrames = 4096;
constexpr qint64 kProcessBlockCapacity = 1024;

// JSON numbers are doubles, so a counter stays exact up to 2^53. The position in the worst trace
// goes out as decimal text instead.
double number(const std::atomic<std::uint64_t> &counter)
{
    return double(counter.load(relaxed));
}

QJsonObject realtimeObject(const MacAudioWorkTelemetry &t)
{
    // A default-constructed period: the three figures taken from it are the configured ones, not
    // measurements, unlike the results and counters that follow.
    const MacAudioPeriod period;
    return QJsonObject{
        {"scope", QStringLiteral("independent async audio owner")},
        {"periodUs", qint64(period.periodUs)},
        {"computationUs", qint64(period.computationUs)},
        {"constraintUs", qint64(period.constraintUs)},
        {"bootstrapAttempts", number(t.bootstrapAttempts)},
        {"kernelPolicyVerified", t.kernelPolicyVerified.load(relaxed)},
        {"policySetResult", t.policySetResult.load(relaxed)},
        {"policyGetResult", t.policyGetResult.load(relaxed)},
        {"joinResult", t.joinResult.load(relaxed)},
        {"joined", t.joined.load(relaxed)},
        {"lastStartResult", t.lastStartResult.load(relaxed)},
        {"lastFinishResult", t.lastFinishResult.load(relaxed)},
        {"intervalStarts", number(t.intervalStarts)},
        {"intervalFinishes", number(t.intervalFinishes)},
        {"intervalErrors", number(t.intervalErrors)},
        {"leaveCount", number(t.leaveCount)},
        {"releaseCount", number(t.releaseCount)},
        {"policyRestoreResult", t.policyRestoreResult.load(relaxed)},
    };
}

QJsonObject producerTimingObject(const WasapiAudio::Data &d)
{
    const WasapiAudio::Data::ProducerTiming &t = d.timing;
    // 33 is the user-interactive class the producer asks for.
    const bool userInteractive = d.qosClass.load(relaxed) == 33;
    return QJsonObject{
        {"realtime", realtimeObject(d.telemetry)},
        {"scope", QStringLiteral("mac audio owner only; approximate run counters, not HAL callback timings")},
        {"qosSetResult", d.qosSetResult.load(relaxed)},
        {"qosClass", userInteractive ? QStringLiteral("user-interactive") : QStringLiteral("other")},
        {"wakeSamples", number(t.wakeSamples)},
        {"worstWakeLatenessUs", number(t.worstWakeLatenessUs)},
        {"wakesOverPeriodLate", number(t.wakesOverPeriod)},
        {"worstCommandUs", number(t.worstCommandUs)},
        {"commandsOverPeriod", number(t.commandsOverPeriod)},
        {"worstDispatchWorkUs", number(t.worstDispatchUs)},
        {"dispatchesOverPeriod", number(t.dispatchesOverPeriod)},
        {"catchupResets", number(t.catchUpResets)},
        {"catchupResetThresholdFrames", qint64(kCatchUpResetThresholdFrames)},
    };
}

// At most three attempts, never waiting: an odd or moved sequence means the producer was writing.
bool worstProcessTrace(const WasapiAudio::Data::BlockTiming &t, QJsonObject &trace)
{
    // The names pair with the trace's stages by index, so their order has to follow the
    // producer's. The bound is the stage count: an extra name does not compile, while a missing
    // one would leave a null pointer.
    static const char *const kStageNames[WasapiAudio::Data::BlockTiming::Stages] = {"physical-input",
        "legacy-sources-effects", "session-dsp-and-application-sources", "device-routing",
        "meter-and-analysis-publication"};
    BlockTrace copy;
    bool whole = false;
    // A copy counts only if readTrace reports it whole. After three failures the function returns
    // false with trace untouched, and the caller then leaves the key out instead of showing a
    // mixed record.
    for (int attempt = 0; attempt < 3 && !whole; ++attempt)
        whole = readTrace(t, copy);
    if (!whole)
        return false;
    QJsonArray stages;
    for (std::size_t i = 0; i < copy.stageWallUs.size(); ++i)
        stages.append(QJsonObject{{"stage", QString::fromLatin1(kStageNames[i])},
            {"wallUs", double(copy.stageWallUs[i])}, {"threadCpuUs", double(copy.stageCpuUs[i])}});
    trace = QJsonObject{
        {"scope", QStringLiteral("worst mac process call in current run; wall vs calling-thread CPU, not "
                                 "hardware or end-to-end latency")},
        {"wallUs", double(copy.wallUs)},
        {"threadCpuUs", double(copy.cpuUs)},
        {"frames", double(copy.frames)},
        {"atProcessedFrame", decimalText(copy.position)},
        {"stages", stages},
    };
    return true;
}

// Unlike the trace, these figures are loaded word by word, so while the producer runs the buckets
// may add up to slightly more or less than processBlocks.
void addProcessTimes(const WasapiAudio::Data::BlockTiming &t, QJsonObject &status)
{
    QJsonObject trace;
    if (worstProcessTrace(t, trace))
        status.insert("worstProcessTrace", trace);
    // Starts at zero and copies only as many buckets as both arrays have; any that remain count as
    // empty.
    std::uint64_t counts[kProcessTimeBuckets] = {};
    for (std::size_t i = 0; i < kProcessTimeBuckets && i < t.histogram.size(); ++i)
        counts[i] = t.histogram[i].load(relaxed);
    // Loaded once, so that both percentiles and the reported worst time rest on the same value.
    const std::uint64_t worst = t.worstWallUs.load(relaxed);
    // The rank is given per thousand: 990 is the 99th percentile and 999 the 99.9th. The histogram
    // holds only counts per bucket, so the result is an upper limit and not an exact time.
    status.insert("processP99UpperUs", double(processPercentileUpperUs(counts, 990, worst)));
    status.insert("processP999UpperUs", double(processPercentileUpperUs(counts, 999, worst)));
    status.insert("processWorstUs", double(worst));
    status.insert("processBlocks", number(t.blocks));
    status.insert("processBudgetMisses", number(t.budgetMisses));
    // The kept minimum starts above the maximum block, so the smaller of the two reads 0 before any block.
    const std::uint64_t largest = t.largestFrames.load(relaxed);
    const std::uint64_t smallest = std::min(t.smallestFrames.load(relaxed), largest);
    status.insert("processBlockFrames", QJsonObject{{"min", qint64(smallest)}, {"max", qint64(largest)},
        {"last", qint64(t.lastFrames.load(relaxed))}, {"capacity", kProcessBlockCapacity}});
}

template <class Plan>
const Plan *registeredPlan(const std::unordered_map<std::uint64_t, std::shared_ptr<Plan>> &registry,
    std::uint64_t serial)
{
    // Serial 0 means no plan is installed and skips the lookup. An unknown serial also gives null,
    // so callers need just one test. The registry keeps ownership, and the pointer holds only as
    // long as its entry does.
    const auto it = serial ? registry.find(serial) : registry.end();
    return it == registry.end() ? nullptr : it->second.get();
}

// The stage the producer uses now: the one handed over with the installed graph, else the session's own.
const MonitorStage *currentMonitorStage(const WasapiAudio::Data &d)
{
    // Epoch 0 means no graph is installed. An epoch without an entry, or with an empty one, also
    // falls through to the host's own stage, which may itself be null.
    const std::uint64_t serial = d.formalEpoch.load(std::memory_order_acquire);
    if (serial != 0) {
        const auto it = d.monitorStageRegistry.find(serial);
        if (it != d.monitorStageRegistry.end() && it->second)
            return it->second.get();
    }
    return d.ownMonitorStage.get();
}

// Each field is a separate load, so a shortage recorded during the copy can leave old and new
// values side by side. That is acceptable for a display but not for a calculation across fields.
InputGroupReading groupReading(const InputGroup &g)
{
    InputGroupReading r;
    r.availableFrames = g.available.load(relaxed);
    r.targetFrames = g.target.load(relaxed);
    r.correctionPpm = g.correction.load(relaxed);
    r.underrunFrames = g.underrunFrames.load(relaxed);
    r.capacityLimited = g.capacityLimited.load(relaxed);
    const InputShortage &s = g.lastShortage;
    r.shortageAtEngineFrame = s.processedFrames.load(relaxed);
    r.shortageAvailableNativeFrames = s.availableNative.load(relaxed);
    r.shortageConsumedNativeFrames = s.consumedNative.load(relaxed);
    r.shortageRequestedEngineFrames = s.requestedFrames.load(relaxed);
    r.shortageProducedEngineFrames = s.producedFrames.load(relaxed);
    r.shortageArrivalAgeNs = s.arrivalAgeNs.load(relaxed);
    r.shortageLastGapNs = s.lastGapNs.load(relaxed);
    r.shortageWorstGapNs = s.worstGapNs.load(relaxed);
    r.shortageCallbackCount = s.callbacks.load(relaxed);
    r.shortageMissingNativeSamples = s.missingNativeSamples.load(relaxed);
    return r;
}

// Adds one element for each binding and, on the way, picks those shown as "monitor" and "live".
// The caller must have inserted both as disconnected beforehand, because the live choice reads the
// entry it may replace.
void addOutputs(const WasapiAudio::Data &d, bool running, QJsonObject &status)
{
    QJsonArray outputs;
    const OutputPlan *plan = registeredPlan(d.outputPlans, d.outputPlanSerial);
    // Zero means no live port, and then no output is shown as live.
    const std::uint64_t liveMix = d.installedPorts().live;
    // Path k belongs to binding k, and the loop stops at the shorter list. Without a plan it does
    // not run, and "outputs" becomes an empty array.
    for (std::size_t k = 0; plan && k < plan->paths.size() && k < plan->bindings.size(); ++k) {
        const OutputPath *path = plan->paths[k].get();
        const WasapiAudio::OutputBinding &b = plan->bindings[k];
        OutputElementSource s;
        s.device = path ? path->device.get() : nullptr;
        // Eligible means a path that exists, has started and is active. The null test comes first,
        // so a binding without a path is still listed, but as not eligible.
        s.eligible = path && path->started.load(std::memory_order_acquire) && path->active.load(std::memory_order_acquire);
        s.endpointId = b.endpointId;
        s.mixId = b.mixId;
        s.left = b.left;
        s.right = b.right;
        s.monitor = b.monitor;
        s.monitorBinding = b.monitorBinding;
        const QJsonObject element = outputElement(s, running);
        outputs.append(element);
        // A monitor output is never considered for "live", and the last monitor binding wins. For
        // "live" the first connected output wins: with a disconnected one followed by two
        // connected ones, the second of the three is shown. If none is connected, the last match
        // stays.
        if (b.monitor)
            status.insert("monitor", element);
        else if (liveMix != 0 && b.mixId == liveMix && !status.value("live").toObject().value("connected").toBool())
            status.insert("live", element);
    }
    status.insert("outputs", outputs);
}

// Walks the bindings on the outside and looks for lanes with the same source in every group, so
// the array follows the order of the bindings. A source found in several lanes gives several
// elements, and a binding without a lane gives none.
void addInputs(const WasapiAudio::Data &d, bool running, QJsonObject &status)
{
    QJsonArray inputs;
    const InputPlan *plan = registeredPlan(d.inputPlans, d.inputPlanSerial);
    const std::uint64_t micPort = d.installedPorts().mic;
    for (std::size_t b = 0; plan && b < plan->bindings.size(); ++b) {
        const WasapiAudio::InputBinding &binding = plan->bindings[b];
        for (const auto &group : plan->groups) {
            if (!group)
                continue;
            // May be null. The lane is then still listed, with no device, not eligible and with
            // status 0.
            const InputPath *path = group->path;
            for (const InputLane &lane : group->lanes) {
                if (lane.sourceId != binding.sourceId)
                    continue;
                InputElementSource s;
                s.device = path ? path->device.get() : nullptr;
                // The acquire load of started comes before opened is read, so what was written
                // before the start was announced is visible here.
                s.eligible = path && path->started.load(std::memory_order_acquire) && path->opened
                    && path->active.load(std::memory_order_acquire);
                s.pathStatus = path ? std::int64_t(path->status.load(relaxed)) : 0; // shown as "hresult"
                s.endpointId = binding.endpointId;
                s.sourceId = binding.sourceId;
                s.left = binding.left;
                s.right = binding.right;
                s.peakLeft = lane.peaks[0].load(relaxed);
                s.peakRight = lane.peaks[1].load(relaxed);
                s.group = groupReading(*group);
                const QJsonObject element = inputElement(s, running);
                inputs.append(element);
                // The last matching lane becomes "input", connected or not, unlike the choice of
                // the live output. Port 0 means no microphone port.
                if (micPort != 0 && binding.sourceId == micPort)
                    status.insert("input", element);
            }
        }
    }
    status.insert("inputs", inputs);
}

} // namespace

// The values are passed by position, so their order here has to match the fields of the object's
// input.
QJsonObject WasapiAudio::monitorSafety() const
{
    const Data &data = *d;
    return monitorSafetyObject({data.copyMonitoringAllowed.load(relaxed), data.copyPresent.load(relaxed),
        data.previewBlocked.load(relaxed), data.additionalMonitorBlocked.load(relaxed),
        parv::platform::LoopbackCapture::processPlaybackManaged()});
}

// The first four flags of monitorSafety() packed into one word, in the same order from bit 0 up.
// Copy monitoring allowed together with a blocked preview gives 1 + 4 = 5. Whether process
// playback is managed is not part of the word.
quint32 WasapiAudio::monitorSafetyBits() const
{
    const Data &data = *d;
    return quint32(data.copyMonitoringAllowed.load(relaxed)) | quint32(data.copyPresent.load(relaxed)) << 1
           | quint32(data.previewBlocked.load(relaxed)) << 2 | quint32(data.additionalMonitorBlocked.load(relaxed)) << 3;
}

// Must run on the thread that owns the host, because the plan maps, the stage registry and the
// lease are read here without a lock.
QJsonObject WasapiAudio::status() const
{
    const Data &data = *d;
    // Read once and passed on, so that the elements and the latency figure agree on whether the
    // host runs even if it stops in the meantime.
    const bool isRunning = running();
    QJsonObject status{
        {"backend", QStringLiteral("Core Audio HAL / shared session host")},
        {"running", isRunning},
        {"hresult", double(std::int64_t(data.failureCode.load(std::memory_order_acquire)))},
        {"processedFrames", number(data.processedFrames)},
        {"meterDrops", number(data.meterDrops)},
        {"analysisDrops", number(data.analysisDrops)},
    };

    // Without both the safety word and the lease the key is left out altogether, so a reader must
    // allow for its absence.
    if (data.safety && data.lease) {
        NativeSafetyReading r;
        r.runSafetyWord = data.safety->load();
        r.leaseWord = data.lease->state.load(std::memory_order_acquire);
        // The same word is loaded a second time on purpose, so that a lease changing during the
        // reading can be noticed; merging the two loads would hide that.
        r.leaseWordAgain = data.lease->state.load(std::memory_order_acquire);
        r.instance = data.lease->sessionId;
        r.generation = data.lease->resourceId;
        r.acknowledgedUserPanic = data.acknowledgedUserPanic.load(relaxed);
        r.appliedGeneration = data.sessionToken.load(relaxed);
        r.appliedSequence = data.appliedSequence.load(relaxed);
        status.insert("nativeSafety", nativeSafetyObject(r));
    }

    const Mode mode = data.mode.load(relaxed);
    // Null when neither an installed graph nor the session has a stage; the latency below then
    // reads 0.
    const MonitorStage *stage = currentMonitorStage(data);
    const std::uint32_t blockFrames = data.nominalBlockFrames.load(relaxed);
    status.insert("previewGain", double(data.previewGainTarget.load(relaxed)));
    status.insert("sessionOnly", data.sharedGraphEntry);
    status.insert("sessionRoutingReady", data.sessionRoutingReady.load(relaxed));
    status.insert("monitorSafety", monitorSafety());
    status.insert("mode", mode == ExclusiveLowLatency ? QStringLiteral("exclusive-low-latency") : QStringLiteral("shared"));
    status.insert("multipleOutputPairsPerEndpoint", mode == Shared);
    // While the producer runs, the stage is its own: the figure it published.
    status.insert("monitorProtectionLatencyFrames",
        isRunning ? data.monitorProtectionLatency.load(relaxed) : stage ? stage->latencyFrames() : 0);
    status.insert("monitorPreviewDelayFrames", data.monitorLatency.load(relaxed));
    status.insert("clock", QStringLiteral("independent-steady-clock-timer"));
    // 48 frames make one millisecond at 48 kHz, so 240 frames give 5 ms.
    status.insert("periodMs", double(blockFrames) / 48.0);
    status.insert("nominalBlockFrames", qint64(blockFrames));
    status.insert("physicalLatencyMeasured", false);
    status.insert("producerTiming", producerTimingObject(data));
    addProcessTimes(data.blockTiming, status);

    // These defaults have to go in before addOutputs and addInputs: insert replaces an existing
    // key, so placed afterwards they would wipe out the elements found. They also ensure that the
    // three keys exist when nothing is bound.
    const QJsonObject disconnected{{"connected", false}};
    status.insert("input", disconnected);
    status.insert("monitor", disconnected);
    status.insert("live", disconnected);
    addOutputs(data, isRunning, status);
    addInputs(data, isRunning, status);
    return status;
}

} // namespace parv::engine
