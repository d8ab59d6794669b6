/*
 * Builds one compact JSON line of audio counters from a nested state object and prints it to
 * standard error. sample() applies its rate limit, then makes a skeleton record with empty lists
 * and measures it; what is left of kBudgetBytes is shared by inputs, then outputs, then session
 * sources, each passed through append(). The copy helpers take a value only when its JSON type
 * fits and otherwise leave the key out, so a missing counter does not read as zero. Between calls,
 * only the fact and the time of the last record are kept.
 */
#include "control/AudioControlDiagnostic.h"

#include "base/DecimalText.h"
#include "session/SessionModel.h"
#include "time/MachTime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>

#include <cmath>
#include <cstdio>

namespace parv::engine {

namespace {

// A missing key or a value of another type gives an empty object, so lookups can be chained
// through absent branches and the copy helpers then find nothing to copy.
QJsonObject objectAt(const QJsonObject &source, const char *key)
{
    return source.value(QLatin1String(key)).toObject();
}

// Counts UTF-8 bytes in the same compact form that sample() returns, so the sizes add up to the
// length of the real output.
qint64 compactSize(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

// Takes strings only. A JSON number under the same key is refused, since a double holds integers
// exactly only up to 2^53.
bool decimalText(const QJsonValue &value)
{
    return value.isString() && unsignedDecimalText(value.toString());
}

} // namespace

// Copies the listed keys whose value is a finite JSON number, negative ones included. A key that
// is absent, null or text is skipped without setting any mark in the target.
void AudioControlDiagnostic::numbers(QJsonObject &target, const QJsonObject &source, Keys keys)
{
    for (const char *key : keys) {
        const QJsonValue value = source.value(QLatin1String(key));
        if (value.isDouble() && std::isfinite(value.toDouble()))
            target.insert(QLatin1String(key), value);
    }
}

void AudioControlDiagnostic::booleans(QJsonObject &target, const QJsonObject &source, Keys keys)
{
    for (const char *key : keys) {
        const QJsonValue value = source.value(QLatin1String(key));
        if (value.isBool())
            target.insert(QLatin1String(key), value);
    }
}

// An accepted value overwrites what the target already holds under that key, while a refused one
// leaves it alone. sample() relies on this for the default of "generation".
void AudioControlDiagnostic::decimals(QJsonObject &target, const QJsonObject &source, Keys keys)
{
    for (const char *key : keys) {
        const QJsonValue value = source.value(QLatin1String(key));
        if (decimalText(value))
            target.insert(QLatin1String(key), value);
    }
}

// Matches the whole text, case included, against the allowed words. An unknown word leaves the key
// out, so free text from the state cannot reach the log.
void AudioControlDiagnostic::enumeration(QJsonObject &target, const QJsonObject &source, const char *key, Keys allowed)
{
    const QJsonValue value = source.value(QLatin1String(key));
    // The length is tested before the comparisons, so a long string costs no walk through the
    // words.
    if (!value.isString() || value.toString().size() > 64)
        return;
    const QString text = value.toString();
    for (const char *word : allowed) {
        if (text == QLatin1String(word)) {
            target.insert(QLatin1String(key), value);
            return;
        }
    }
}

void AudioControlDiagnostic::append(QJsonArray &array, const QJsonObject &record, qint64 &budget, bool &truncated)
{
    const qint64 size = compactSize(record);
    // Strictly less, because size + 1 is charged: with 100 bytes left, a record of 99 fits and
    // leaves 0, while one of 100 is refused. The budget therefore cannot be driven below zero
    // here. A refusal does not end the list, and a smaller record after it may still fit.
    if (size < budget) {
        budget -= size + 1;
        array.append(record);
    } else {
        truncated = true;
    }
}

// The number goes out as text, so a hash above 2^53 keeps all its digits.
QString AudioControlDiagnostic::sourceId(const QString &id)
{
    return QString::number(SessionModel::graphId(id));
}

QJsonObject AudioControlDiagnostic::input(const QJsonObject &entry, int index)
{
    // The index is the entry's position in the state. It has to be in the record because append()
    // may drop a neighbour, after which the position in the output list no longer tells which
    // device is meant.
    QJsonObject record{{QStringLiteral("index"), index}};
    decimals(record, entry, {"source"});
    numbers(record, entry,
            {"sampleRate", "channels", "periodFrames", "periodMs", "maximumFrames", "left", "right", "hresult",
             "softwareBufferedFrames", "softwareTargetFrames", "correctionPpm", "underrunFrames",
             "inputPhaseAllowanceFrames", "inputPhaseAllowanceMs", "flushRequested", "flushCompleted"});
    booleans(record, entry, {"connected", "inputTargetCapacityLimited", "privacyMuted", "captureFailure"});

    const QJsonObject packetsIn = objectAt(entry, "capturePackets");
    QJsonObject packets;
    numbers(packets, packetsIn, {"count", "observedFrames", "publishedFrames"});
    booleans(packets, packetsIn, {"combinedAtomicSnapshot"});
    // insert() stores a copy, so a nested object must be filled before this point. It is inserted
    // even when empty, which keeps the shape of the record the same for each input.
    record.insert(QStringLiteral("capturePackets"), packets);

    const QJsonObject timingIn = objectAt(entry, "captureTiming");
    QJsonObject timing;
    decimals(timing, timingIn, {"lastArrivalNs", "lastHostTicks"});
    numbers(timing, timingIn,
            {"lastGapUs", "worstGapUs", "sampleDiscontinuities", "missingNativeSamples", "overlappingNativeSamples"});
    booleans(timing, timingIn, {"combinedAtomicSnapshot"});
    record.insert(QStringLiteral("captureTiming"), timing);

    const QJsonObject shortageIn = objectAt(entry, "lastShortage");
    QJsonObject shortage;
    decimals(shortage, shortageIn, {"atEngineFrame"});
    numbers(shortage, shortageIn,
            {"availableNativeFrames", "consumedNativeFrames", "requestedEngineFrames", "producedEngineFrames",
             "arrivalAgeUs", "lastGapUs", "worstGapUs", "callbackCount", "missingNativeSamples"});
    booleans(shortage, shortageIn, {"combinedAtomicSnapshot"});
    record.insert(QStringLiteral("lastShortage"), shortage);
    return record;
}

QJsonObject AudioControlDiagnostic::output(const QJsonObject &entry, int index)
{
    // "countersAdditive" is a constant of the record and is not read from the entry.
    QJsonObject record{{QStringLiteral("index"), index}, {QStringLiteral("countersAdditive"), false}};
    decimals(record, entry, {"mix"});
    numbers(record, entry,
            {"sampleRate", "channels", "periodFrames", "periodMs", "maximumFrames", "left", "right", "hresult",
             "overflowCount", "outputUnderrunFrames", "outputUnderrunCallbacks", "outputPrimingSilentFrames",
             "outputQueuedFramesBeforeCallback", "outputTargetFrames", "primingSilentFrames",
             "unattachedSilentFrames", "starvedFrames"});
    booleans(record, entry, {"connected", "monitor", "localMonitor"});
    // A reason outside this list leaves the key out; it is not turned into "unspecified", which is
    // a word of its own. A new reason has to be added here before it can show up in the log.
    enumeration(record, entry, "nativeFailureReason",
                {"none", "device-change", "callback-overlap", "buffer-layout", "input-nonfinite", "input-overflow",
                 "output-packet", "output-overflow", "output-nonfinite", "callback-window", "lane-clock",
                 "converted-nonfinite", "unspecified"});

    const QJsonObject callbackIn = objectAt(entry, "outputCallbackTiming");
    QJsonObject callback;
    numbers(callback, callbackIn,
            {"observations", "nativeFrames", "overPeriodCallbacks", "sampleDiscontinuities", "missingSamples",
             "overlappingSamples", "invalidSampleTimes", "sampleBaselineResets", "invalidHostTimes",
             "hostBaselineResets", "invalidDurations", "droppedObservations", "firstSampleTime", "lastSampleTime",
             "hostTimeNumer", "hostTimeDenom"});
    decimals(callback, callbackIn,
             {"lastEntryNs", "lastExitNs", "lastGapNs", "worstGapNs", "lastDurationNs", "worstDurationNs",
              "pairedTimeEpoch", "firstHostTicks", "lastHostTicks"});
    booleans(callback, callbackIn, {"pairedTimeValid", "combinedAtomicSnapshot"});
    record.insert(QStringLiteral("outputCallbackTiming"), callback);

    const QJsonObject shortageIn = objectAt(entry, "outputLastShortage");
    QJsonObject shortage;
    decimals(shortage, shortageIn,
             {"callbackIndex", "arrivalNs", "publishedEngineFramesBefore", "consumedEngineFramesBefore"});
    numbers(shortage, shortageIn,
            {"requestedNativeFrames", "producedNativeFrames", "queuedEngineFramesBefore", "targetEngineFrames"});
    booleans(shortage, shortageIn, {"flushPendingBefore", "combinedAtomicSnapshot"});
    record.insert(QStringLiteral("outputLastShortage"), shortage);

    // Unlike the other nested objects, this one is written only if the entry has the key, so its
    // absence differs from an empty object.
    if (entry.contains(QLatin1String("lastShortSupply"))) {
        const QJsonObject supplyIn = objectAt(entry, "lastShortSupply");
        QJsonObject supply;
        numbers(supply, supplyIn,
                {"availableEngineFrames", "consumedEngineFrames", "requestedNativeFrames",
                 "packetRemainingNativeFrames", "producedNativeFrames", "queuedDriverFrames", "lastPushEngineFrames",
                 "lastPushAgeUs", "correctionPpm", "nativePacketGapUs", "previousNativePacketFrames",
                 "previousNativePacketGapUs"});
        booleans(supply, supplyIn, {"combinedAtomicSnapshot"});
        record.insert(QStringLiteral("lastShortSupply"), supply);
    }

    const QJsonObject cleanupIn = objectAt(entry, "outputBacklogCleanup");
    QJsonObject cleanup;
    numbers(cleanup, cleanupIn,
            {"events", "droppedFrames", "callbacks", "headerReads", "thresholdFrames", "afterTrimFrames"});
    decimals(cleanup, cleanupIn, {"cutoffFrames"});
    booleans(cleanup, cleanupIn, {"pending", "combinedAtomicSnapshot"});
    record.insert(QStringLiteral("outputBacklogCleanup"), cleanup);
    return record;
}

QByteArray AudioControlDiagnostic::sample(const QJsonObject &state, qint64 pid, qint64 wallTimeMs,
                                          quint64 monotonicNs, bool force)
{
    // The first call passes because sampled is still false. With the last record at 20 s, a call
    // at 34 s gives nothing and one at 35 s gives a record. The first comparison catches a time
    // before the last one, where the unsigned subtraction would wrap to a huge interval and let
    // the call through.
    if (!force && sampled && (monotonicNs < lastMonotonicNs || monotonicNs - lastMonotonicNs < kIntervalNs))
        return {};
    // A forced record also moves the time, so it delays the next unforced one. A refused call has
    // returned already and changes nothing.
    sampled = true;
    lastMonotonicNs = monotonicNs;
    bool truncated = false;

    const QJsonObject audioIo = objectAt(state, "audioIo");
    QJsonObject summary;
    numbers(summary, audioIo,
            {"hresult", "processedFrames", "meterDrops", "analysisDrops", "periodMs", "nominalBlockFrames",
             "processBlocks", "processWorstUs", "processP99UpperUs", "processP999UpperUs", "processBudgetMisses",
             "deadlineMisses"});
    booleans(summary, audioIo, {"running", "sessionRoutingReady", "virtualOutputFailed"});

    const QJsonObject nativeIn = objectAt(audioIo, "nativeSafety");
    QJsonObject native;
    decimals(native, nativeIn, {"session", "instance", "appliedGeneration", "appliedSequence"});
    booleans(native, nativeIn, {"active", "healthy", "admissionOpen", "acknowledgedUserPanic"});
    summary.insert(QStringLiteral("nativeSafety"), native);

    const QJsonObject producerIn = objectAt(audioIo, "producerTiming");
    QJsonObject producer;
    numbers(producer, producerIn,
            {"qosSetResult", "wakeSamples", "worstWakeLatenessUs", "wakesOverPeriodLate", "worstCommandUs",
             "commandsOverPeriod", "worstDispatchWorkUs", "dispatchesOverPeriod", "catchupResets",
             "catchupResetThresholdFrames"});
    enumeration(producer, producerIn, "qosClass", {"user-interactive", "other"});
    const QJsonObject realtimeIn = objectAt(producerIn, "realtime");
    QJsonObject realtime;
    numbers(realtime, realtimeIn,
            {"bootstrapAttempts", "policySetResult", "policyGetResult", "joinResult", "lastStartResult",
             "lastFinishResult", "intervalStarts", "intervalFinishes", "intervalErrors", "leaveCount",
             "releaseCount", "policyRestoreResult"});
    booleans(realtime, realtimeIn, {"kernelPolicyVerified", "joined"});
    producer.insert(QStringLiteral("realtime"), realtime);
    summary.insert(QStringLiteral("producerTiming"), producer);

    const QJsonObject traceIn = objectAt(audioIo, "worstProcessTrace");
    QJsonObject trace;
    numbers(trace, traceIn, {"wallUs", "threadCpuUs", "frames"});
    decimals(trace, traceIn, {"atProcessedFrame"});
    const QJsonArray stagesIn = traceIn.value(QLatin1String("stages")).toArray();
    QJsonArray stages;
    // The cap counts positions in the incoming list, including stages that are skipped below.
    for (qsizetype i = 0; i < stagesIn.size() && i < 5; ++i) {
        const QJsonObject stageIn = stagesIn.at(i).toObject();
        QJsonObject stage;
        enumeration(stage, stageIn, "stage",
                    {"physical-input", "legacy-sources-effects", "session-dsp-and-application-sources",
                     "device-routing", "meter-and-analysis-publication"});
        // Without a known stage name the timings could not be assigned to anything, so the entry
        // is dropped. This does not set truncated.
        if (stage.isEmpty())
            continue;
        numbers(stage, stageIn, {"wallUs", "threadCpuUs"});
        stages.append(stage);
    }
    if (stagesIn.size() >= 6)
        truncated = true;
    trace.insert(QStringLiteral("stages"), stages);
    summary.insert(QStringLiteral("worstProcessTrace"), trace);

    QJsonObject blockFrames;
    numbers(blockFrames, objectAt(audioIo, "processBlockFrames"), {"min", "max", "last", "capacity"});
    summary.insert(QStringLiteral("processBlockFrames"), blockFrames);
    // Empty lists stand in for the real ones, so that their keys and brackets are already counted
    // when the skeleton is measured.
    summary.insert(QStringLiteral("inputs"), QJsonArray());
    summary.insert(QStringLiteral("outputs"), QJsonArray());

    // The summary is copied in here, so later changes to it do not reach the record until it is
    // inserted again. The time in nanoseconds is text because a double would start to round after
    // about 104 days of uptime (2^53 ns). The placeholder false is one byte longer than true, so
    // setting the flag at the end cannot make the record grow.
    QJsonObject record{{QStringLiteral("schemaVersion"), 1},
                       {QStringLiteral("pid"), double(pid)},
                       {QStringLiteral("generation"), QStringLiteral("unknown")},
                       {QStringLiteral("wallTimeMs"), double(wallTimeMs)},
                       {QStringLiteral("monotonicNs"), QString::number(monotonicNs)},
                       {QStringLiteral("audioIo"), summary},
                       {QStringLiteral("sources"), QJsonArray()},
                       {QStringLiteral("truncated"), false}};
    // Names the clock behind monotonicNs, which the caller reads. Both must change together.
    record.insert(QStringLiteral("monotonicClock"), QStringLiteral("CLOCK_UPTIME_RAW"));
    // Replaces "unknown" only when the state holds decimal text. It must run before the budget is
    // computed, because it changes the size of the skeleton.
    decimals(record, objectAt(state, "audioSafety"), {"generation"});
    booleans(record, state, {"running"});
    // A skeleton of 2,700 bytes would leave 30,000 for all three lists. Since each appended record
    // pays for itself and one comma, the final text stays within kBudgetBytes. Anything added to
    // the record after this line would escape that count.
    qint64 budget = kBudgetBytes - compactSize(record);

    const QJsonArray inputsIn = audioIo.value(QLatin1String("inputs")).toArray();
    const QJsonArray outputsIn = audioIo.value(QLatin1String("outputs")).toArray();
    if (inputsIn.size() > 16 || outputsIn.size() > 16)
        truncated = true;
    QJsonArray inputs, outputs;
    // Inputs draw on the budget first, so when space is short the outputs and then the sources are
    // the ones to lose entries.
    for (qsizetype i = 0; i < inputsIn.size() && i < 16; ++i)
        append(inputs, input(inputsIn.at(i).toObject(), int(i)), budget, truncated);
    for (qsizetype i = 0; i < outputsIn.size() && i < 16; ++i)
        append(outputs, output(outputsIn.at(i).toObject(), int(i)), budget, truncated);

    // This is an object keyed by source id, not a list; the id exists only as the key.
    const QJsonObject sourcesIn = objectAt(objectAt(state, "sessionMeters"), "sources");
    if (sourcesIn.size() >= 33)
        truncated = true;
    QJsonArray sources;
    int walked = 0;
    // walked also advances for keys rejected below, so at most 32 entries are looked at, not 32
    // accepted.
    for (auto it = sourcesIn.constBegin(); it != sourcesIn.constEnd() && walked < 32; ++it, ++walked) {
        if (it.key().isEmpty() || it.key().size() > 128) {
            truncated = true;
            continue;
        }
        const QJsonObject entry = it.value().toObject();
        const QJsonObject status = objectAt(entry, "status");
        // The hash replaces the key, and nothing else identifying the source is copied. "online"
        // comes from the entry itself, the other fields from its "status" object.
        QJsonObject source{{QStringLiteral("source"), sourceId(it.key())}};
        booleans(source, entry, {"online"});
        booleans(source, status, {"active", "selected", "captureNeedsRestart", "captureNeedsUserAction"});
        numbers(source, status,
                {"captureHresult", "receivedFrames", "bufferedSeconds", "capacitySeconds", "droppedFrames",
                 "underruns"});
        enumeration(source, status, "status",
                    {"stopped", "starting", "buffering", "playing", "error", "ended", "waiting", "offline"});
        enumeration(source, status, "captureState", {"stopped", "starting", "capturing", "error", "ended", "offline"});
        enumeration(source, status, "admissionState", {"admitted", "preparing", "inactive"});
        append(sources, source, budget, truncated);
    }

    // These inserts replace the empty lists, and the summary must go back into the record after
    // them, because the record still holds the earlier copy.
    summary.insert(QStringLiteral("inputs"), inputs);
    summary.insert(QStringLiteral("outputs"), outputs);
    record.insert(QStringLiteral("audioIo"), summary);
    record.insert(QStringLiteral("sources"), sources);
    record.insert(QStringLiteral("truncated"), truncated);
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// writeAudioControlDiagnostic() does not test this switch itself, so it works only where the
// caller asks first.
bool audioControlDiagnosticsEnabled()
{
    static const bool enabled = qgetenv("PARV_AUDIO_CONTROL_DIAGNOSTICS") == "1";
    return enabled;
}

// Passes force, so the 15 s interval does not apply and each call writes a record. The clock must
// be the one named in "monotonicClock"; it does not advance while the system sleeps, unlike the
// wall time beside it.
void writeAudioControlDiagnostic(const QJsonObject &state)
{
    static AudioControlDiagnostic diagnostic;
    const QByteArray record = diagnostic.sample(state, QCoreApplication::applicationPid(),
                                                QDateTime::currentMSecsSinceEpoch(),
                                                clock_gettime_nsec_np(CLOCK_UPTIME_RAW), true);
    // Compact JSON escapes control characters, so the record holds no line break or NUL that could
    // split the line or end it early.
    if (!record.isEmpty())
        std::fprintf(stderr, "ParvAudioCounters %s\n", record.constData());
}

} // namespace parv::engine
