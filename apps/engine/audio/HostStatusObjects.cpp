/*
 * Builds the JSON pieces of the audio host's status from values the caller passes in and telemetry
 * read from a device. The output and input elements both start from deviceBlock and append their
 * own fields, taking the telemetry into one local copy that feeds the flat fields as well as the
 * nested objects. The two safety objects only unpack the readings they are given. Nothing is kept
 * between calls, and a null device still yields a complete element apart from the format fields.
 */
#include "audio/HostStatusObjects.h"

#include <QJsonArray>

namespace parv::engine::private_audio {

namespace {

// A double holds whole numbers exactly only up to 2^53, and larger values are rounded. Values that
// a reader must get back digit for digit go through decimalText instead.
double number(std::uint64_t value)
{
    return double(value);
}

// Several counters read one by one; the flag tells a reader not to treat them as one instant.
constexpr bool kCombinedAtomicSnapshot = false;

// Every key is written even when no device exists, because outputElement then passes a
// default-built telemetry. Stream positions and the arrival time are text while frame counts are
// numbers, so a reader has to parse the two groups differently.
QJsonObject outputLastShortage(const CoreAudioHal::OutputTelemetry &t)
{
    return QJsonObject{
        {"callbackIndex", decimalText(t.shortageCallbackIndex)},
        {"arrivalNs", decimalText(t.shortageArrivalNs)},
        {"requestedNativeFrames", number(t.shortageRequestedNativeFrames)},
        {"producedNativeFrames", number(t.shortageProducedNativeFrames)},
        {"queuedEngineFramesBefore", number(t.shortageQueuedEngineFramesBefore)},
        {"targetEngineFrames", number(t.shortageTargetEngineFrames)},
        {"publishedEngineFramesBefore", decimalText(t.shortagePublishedEngineFramesBefore)},
        {"consumedEngineFramesBefore", decimalText(t.shortageConsumedEngineFramesBefore)},
        {"flushPendingBefore", t.shortageFlushPendingBefore},
        {"combinedAtomicSnapshot", kCombinedAtomicSnapshot},
    };
}

// The cutoff is sent as text and the other counts as numbers. Changing one form to the other
// changes the JSON type that readers see.
QJsonObject outputBacklogCleanup(const CoreAudioHal::OutputTelemetry &t)
{
    return QJsonObject{
        {"events", number(t.backlogEvents)},
        {"droppedFrames", number(t.backlogDroppedFrames)},
        {"callbacks", number(t.backlogCallbacks)},
        {"pending", t.backlogPending},
        {"cutoffFrames", decimalText(t.backlogCutoffFrames)},
        {"headerReads", number(t.backlogHeaderReads)},
        {"thresholdFrames", number(t.backlogThresholdFrames)},
        {"afterTrimFrames", number(t.backlogAfterTrimFrames)},
        {"combinedAtomicSnapshot", kCombinedAtomicSnapshot},
    };
}

// Host ticks are passed on unconverted, with the numerator and denominator beside them, and sample
// times go out as they are. The nanosecond values stay text so that no digit is lost.
QJsonObject outputCallbackTiming(const CoreAudioHal::OutputTelemetry &t)
{
    return QJsonObject{
        {"observations", number(t.observations)},
        {"nativeFrames", number(t.timedNativeFrames)},
        {"lastEntryNs", decimalText(t.lastEntryNs)},
        {"lastExitNs", decimalText(t.lastExitNs)},
        {"lastGapNs", decimalText(t.lastGapNs)},
        {"worstGapNs", decimalText(t.worstGapNs)},
        {"lastDurationNs", decimalText(t.lastDurationNs)},
        {"worstDurationNs", decimalText(t.worstDurationNs)},
        {"overPeriodCallbacks", number(t.overPeriodCallbacks)},
        {"sampleDiscontinuities", number(t.sampleDiscontinuities)},
        {"missingSamples", number(t.missingSamples)},
        {"overlappingSamples", number(t.overlappingSamples)},
        {"invalidSampleTimes", number(t.invalidSampleTimes)},
        {"sampleBaselineResets", number(t.sampleBaselineResets)},
        {"invalidHostTimes", number(t.invalidHostTimes)},
        {"hostBaselineResets", number(t.hostBaselineResets)},
        {"invalidDurations", number(t.invalidDurations)},
        {"droppedObservations", number(t.droppedObservations)},
        {"pairedTimeValid", t.pairedTimeValid},
        {"pairedTimeEpoch", decimalText(t.pairedTimeEpoch)},
        {"firstHostTicks", decimalText(t.firstHostTicks)},
        {"lastHostTicks", decimalText(t.lastHostTicks)},
        {"firstSampleTime", t.firstSampleTime},
        {"lastSampleTime", t.lastSampleTime},
        {"hostTimeNumer", double(t.hostTimeNumer)},
        {"hostTimeDenom", double(t.hostTimeDenom)},
        {"combinedAtomicSnapshot", kCombinedAtomicSnapshot},
    };
}

} // namespace

// Returns a JSON string, not a JSON number. For example 9007199254740993 (2^53 + 1) stays intact
// here, while as a double it would turn into 9007199254740992.
QJsonValue decimalText(std::uint64_t value)
{
    return QString::number(qulonglong(value));
}

// Works in two passes: the first adds up all blocks to find the rank of the wanted one, the second
// walks the buckets until the running count reaches that rank. With 9 blocks in bucket 0, 1 block
// in bucket 3 and perMille 990, the rank is (10 × 990 + 999) / 1000 = 10, which is reached at
// bucket 3 and gives 200 µs.
std::uint64_t processPercentileUpperUs(const std::uint64_t (&counts)[kProcessTimeBuckets], std::uint32_t perMille,
    std::uint64_t worstUs)
{
    // 128 bits keep both the sum of 64-bit counts and its product with perMille from wrapping.
    unsigned __int128 total = 0;
    for (std::uint64_t c : counts)
        total += c;
    if (total == 0)
        return 0;
    // ceil(total × perMille / 1000), at least one block.
    unsigned __int128 target = (total * perMille + 999) / 1000;
    // Only perMille 0 gets here with a zero rank. Without the correction the first bucket would
    // satisfy the test below even when it is empty.
    if (target == 0)
        target = 1;
    unsigned __int128 running = 0;
    // Bucket i ends at (i + 1) × 50 µs. The last bucket, index 200, has no upper edge, so the
    // worst measured time is returned in place of a made-up 10050.
    for (std::size_t i = 0; i < kProcessTimeBuckets; ++i) {
        running += counts[i];
        if (running >= target)
            return i + 1 == kProcessTimeBuckets ? worstUs : (i + 1) * kProcessBucketUs;
    }
    // Reached only with a perMille above 1000, where the rank is larger than the number of counted
    // blocks.
    return 0;
}

// Without a device the block holds nothing but "connected" as false, so readers must expect the
// format keys to be missing.
QJsonObject deviceBlock(const CoreAudioHal *device, bool eligible, bool running)
{
    // The null test has to stay in front of failed(), since the condition stops at the first false
    // operand.
    QJsonObject block{{"connected", eligible && running && device && !device->failed()}};
    if (!device)
        return block;
    const CoreAudioHal::Capability &c = device->capability();
    block.insert("sampleRate", qint64(c.sampleRate));
    block.insert("channels", qint64(c.channels));
    block.insert("periodFrames", qint64(c.periodFrames));
    // 512 frames at 48000 Hz give about 10.67 ms. A rate of zero gives 0 instead of a division by
    // zero, whose result JSON could not carry.
    block.insert("periodMs", c.sampleRate ? double(c.periodFrames) * 1000.0 / double(c.sampleRate) : 0.0);
    block.insert("maximumFrames", qint64(c.maximumFrames));
    return block;
}

// The format fields from deviceBlock come first and the lane's own fields are inserted into the
// same object, so a key used in both places would be overwritten by the later insert.
QJsonObject outputElement(const OutputElementSource &s, bool running)
{
    QJsonObject e = deviceBlock(s.device, s.eligible, running);
    e.insert("deviceId", s.endpointId);
    e.insert("mix", decimalText(s.mixId));
    e.insert("left", s.left);
    e.insert("right", s.right);
    e.insert("monitor", s.monitor);
    e.insert("localMonitor", s.monitorBinding);
    // An output path keeps no failure code of its own: a failed device shows in its reason and at the top.
    e.insert("hresult", 0.0);
    e.insert("overflowCount", 0.0);
    e.insert("nativeFailureReason", QString::fromLatin1(s.device ? s.device->failureReason() : "none"));
    // One copy serves the flat fields and the three nested objects, so a counter is not read again
    // halfway through the element.
    const CoreAudioHal::OutputTelemetry t = s.device ? s.device->outputTelemetry() : CoreAudioHal::OutputTelemetry{};
    e.insert("outputUnderrunFrames", number(t.underrunFrames));
    e.insert("outputUnderrunCallbacks", number(t.underrunCallbacks));
    e.insert("outputPrimingSilentFrames", number(t.primingSilentFrames));
    e.insert("outputQueuedFramesBeforeCallback", number(t.queuedFramesBeforeCallback));
    e.insert("outputTargetFrames", number(t.targetFrames));
    e.insert("outputCorrectionPpm", t.correctionPpm);
    e.insert("outputLastShortage", outputLastShortage(t));
    // Two lanes on the same physical device report the same counters. Adding them up over the
    // elements would count each underrun more than once.
    e.insert("outputCounterScope", QStringLiteral("physical-device-UID; same-UID lanes share counters; not additive"));
    e.insert("outputBacklogCleanup", outputBacklogCleanup(t));
    e.insert("outputCallbackTiming", outputCallbackTiming(t));
    return e;
}

// Combines two sources: the shortage, buffer and correction fields come from the input group's
// reading, while packets, timing and the privacy flags come from the device's telemetry. The two
// are gathered separately and need not describe the same moment.
QJsonObject inputElement(const InputElementSource &s, bool running)
{
    QJsonObject e = deviceBlock(s.device, s.eligible, running);
    e.insert("deviceId", s.endpointId);
    e.insert("source", decimalText(s.sourceId));
    e.insert("left", s.left);
    e.insert("right", s.right);
    e.insert("peak", QJsonArray{double(s.peakLeft), double(s.peakRight)});
    e.insert("privacySensitive", true);
    e.insert("hresult", double(s.pathStatus));
    const InputGroupReading &g = s.group;
    e.insert("softwareBufferedFrames", number(g.availableFrames));
    e.insert("softwareTargetFrames", number(g.targetFrames));
    e.insert("correctionPpm", g.correctionPpm);
    e.insert("underrunFrames", number(g.underrunFrames));
    e.insert("capturePath", QStringLiteral("coreaudio-input-plan"));
    const CoreAudioHal::Capability capability = s.device ? s.device->capability() : CoreAudioHal::Capability{};
    // Half a device period, rounded up: 441 frames give 221, and 512 give 256. The value is
    // widened before the addition so that the + 1 is done in 64 bits.
    const std::uint64_t allowance = (std::uint64_t(capability.periodFrames) + 1) / 2;
    e.insert("inputPhaseAllowanceFrames", number(allowance));
    e.insert("inputPhaseAllowanceMs",
        capability.sampleRate ? double(allowance) * 1000.0 / double(capability.sampleRate) : 0.0);
    e.insert("inputTargetCapacityLimited", g.capacityLimited);
    const CoreAudioHal::InputTelemetry t = s.device ? s.device->inputTelemetry() : CoreAudioHal::InputTelemetry{};
    e.insert("capturePackets", QJsonObject{
                                   {"count", number(t.capturePackets)},
                                   {"observedFrames", number(t.observedFrames)},
                                   {"publishedFrames", number(t.publishedFrames)},
                                   {"combinedAtomicSnapshot", kCombinedAtomicSnapshot},
                               });
    // Gaps are divided as doubles so that fractions of a microsecond survive: 1500 ns becomes 1.5.
    e.insert("captureTiming", QJsonObject{
                                  {"lastArrivalNs", decimalText(t.lastArrivalNs)},
                                  {"lastGapUs", double(t.lastGapNs) / 1000.0},
                                  {"worstGapUs", double(t.worstGapNs) / 1000.0},
                                  {"lastHostTicks", decimalText(t.lastHostTicks)},
                                  {"sampleDiscontinuities", number(t.sampleDiscontinuities)},
                                  {"missingNativeSamples", number(t.missingNativeSamples)},
                                  {"overlappingNativeSamples", number(t.overlappingNativeSamples)},
                                  {"combinedAtomicSnapshot", kCombinedAtomicSnapshot},
                              });
    // These values are the group's record of its last shortage, so the gap fields here can differ
    // from the ones in "captureTiming" above.
    e.insert("lastShortage", QJsonObject{
                                 {"atEngineFrame", decimalText(g.shortageAtEngineFrame)},
                                 {"availableNativeFrames", number(g.shortageAvailableNativeFrames)},
                                 {"consumedNativeFrames", number(g.shortageConsumedNativeFrames)},
                                 {"requestedEngineFrames", number(g.shortageRequestedEngineFrames)},
                                 {"producedEngineFrames", number(g.shortageProducedEngineFrames)},
                                 {"arrivalAgeUs", double(g.shortageArrivalAgeNs) / 1000.0},
                                 {"lastGapUs", double(g.shortageLastGapNs) / 1000.0},
                                 {"worstGapUs", double(g.shortageWorstGapNs) / 1000.0},
                                 {"callbackCount", number(g.shortageCallbackCount)},
                                 {"missingNativeSamples", number(g.shortageMissingNativeSamples)},
                                 {"combinedAtomicSnapshot", kCombinedAtomicSnapshot},
                             });
    // Without a device nothing is captured: private and failed, like a device whose state is gone.
    e.insert("privacyMuted", t.privacyMuted);
    e.insert("flushRequested", number(t.flushRequested));
    e.insert("flushCompleted", number(t.flushCompleted));
    // A missing device counts as failed here, which agrees with "connected" being false in the
    // device block.
    e.insert("captureFailure", s.device ? s.device->failed() : true);
    return e;
}

// Unpacks two packed words. In the lease word bits 0–1 hold the lease state, bits 2–4 the failure
// and bits 8–31 the token; in the run-safety word bits 0–7 hold flags and bits 8–31 the gate
// token. A lease word of 0x501 therefore means active, no failure, token 5, and with a run-safety
// word of 0x500 admission is open.
QJsonObject nativeSafetyObject(const NativeSafetyReading &r)
{
    // "active", "healthy" and "token" use the first load of the lease word while "admissionOpen"
    // uses the second, so they can disagree if the word changed in between.
    const std::uint32_t lease = r.leaseWord & 3;
    const std::uint32_t failure = (r.leaseWord >> 2) & 7;
    const std::uint64_t runFlags = r.runSafetyWord & 0xFF;
    // Masked to 24 bits because that is what a 32-bit lease word leaves after its shift by 8; the
    // two tokens can then be compared directly.
    const std::uint64_t runGate = (r.runSafetyWord >> 8) & 0xFFFFFF;
    // Admission: no run-safety flag, the lease active without failure, and both on the same gate token.
    const bool admissionOpen =
        runFlags == 0 && (r.leaseWordAgain & 0x1F) == 1 && runGate == (r.leaseWordAgain >> 8);
    return QJsonObject{
        {"session", decimalText(r.instance)},
        {"instance", decimalText(r.generation)},
        {"token", double(r.leaseWord >> 8)},
        {"active", lease == 1},
        {"healthy", failure == 0},
        {"admissionOpen", admissionOpen},
        {"acknowledgedUserPanic", r.acknowledgedUserPanic},
        {"appliedGeneration", decimalText(r.appliedGeneration)},
        {"appliedSequence", decimalText(r.appliedSequence)},
    };
}

// A blocked additional monitor also counts as a present copy, even if the reading's own
// copyPresent is false. Either kind of block sets "blocked".
QJsonObject monitorSafetyObject(const MonitorSafetyReading &r)
{
    return QJsonObject{
        {"policy", r.copyAllowed ? QStringLiteral("allow-copy") : QStringLiteral("protect")},
        {"blocked", r.previewBlocked || r.additionalMonitorBlocked},
        {"previewBlocked", r.previewBlocked},
        {"additionalMonitorBlocked", r.additionalMonitorBlocked},
        {"copyPresent", r.copyPresent || r.additionalMonitorBlocked},
        {"originalPlaybackManaged", r.originalPlaybackManaged},
    };
}

} // namespace parv::engine::private_audio
