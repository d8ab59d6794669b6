// The "ParvAudioCounters" record: whitelisted keys and kinds only, a hashed source id, the record and count
// limits, the 15 s rule without force; and 2,000 random states that never break the budget or leak a text.

#include "control/AudioControlDiagnostic.h"
#include "control/tests/EngineProcess.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <random>
#include <set>

using parv::engine::AudioControlDiagnostic;

namespace {

// Takes one forced sample with fixed arguments, so the 15 s rule cannot hold it back and the
// header values are known: pid 42, wall time 1700000000000 ms, monotonic time 5 ns. A new
// diagnostic for each call keeps the calls independent. The budget is checked on each record made
// here, and bytes that do not parse come back as an empty object.
QJsonObject record(const QJsonObject &state)
{
    AudioControlDiagnostic diagnostic;
    const QByteArray bytes = diagnostic.sample(state, 42, 1700000000000, 5, true);
    EXPECT_LE(bytes.size(), AudioControlDiagnostic::kBudgetBytes);
    return QJsonDocument::fromJson(bytes).object();
}

QJsonObject audioIo(const QJsonObject &record)
{
    return record.value("audioIo").toObject();
}

// Builds a sessionMeters value. The ids start at 100 so that they all have three digits for the
// counts used here, and the sorted key order of the object is then the number order too.
// receivedFrames holds i, which tells the entries apart.
QJsonObject sources(int count, const QString &prefix = QStringLiteral("source-"))
{
    QJsonObject entries;
    for (int i = 0; i < count; ++i)
        entries.insert(prefix + QString::number(100 + i),
                       QJsonObject{{"online", true}, {"status", QJsonObject{{"status", "playing"}, {"receivedFrames", i}}}});
    return {{"sources", entries}};
}

} // namespace

// In these rows a generation passes only as text made of decimal digits that fits an unsigned
// 64-bit integer; a JSON number, a sign or a missing key gives "unknown". The limit is tried on
// both sides: 18446744073709551615 is 2^64 - 1 and passes, one more does not.
TEST(AudioControlDiagnostic, TheHeaderAndTheGeneration)
{
    struct Row
    {
        const char *name;
        QJsonValue generation;
        const char *shown;
    };
    const Row rows[] = {
        {"absent", QJsonValue::Undefined, "unknown"},
        {"a number", 7, "unknown"},
        {"negative", "-1", "unknown"},
        {"21 digits", "123456789012345678901", "unknown"},
        {"beyond 64 bits", "18446744073709551616", "unknown"},
        {"a sign", "+5", "unknown"},
        {"the largest", "18446744073709551615", "18446744073709551615"},
        {"decimal", "42", "42"},
    };
    for (const Row &row : rows) {
        QJsonObject safety;
        // Undefined marks the row whose key is left out, so the lookup of a missing key is tested
        // rather than that of a null.
        if (!row.generation.isUndefined())
            safety.insert("generation", row.generation);
        const QJsonObject r = record({{"audioSafety", safety}, {"running", true}});
        EXPECT_EQ(r.value("generation").toString(), row.shown) << row.name;
        EXPECT_EQ(r.value("schemaVersion").toInt(), 1);
        EXPECT_EQ(r.value("pid").toDouble(), 42);
        EXPECT_EQ(r.value("wallTimeMs").toDouble(), 1700000000000.0);
        // The monotonic time is text, unlike the wall time: a nanosecond count can pass 2^53,
        // beyond which a JSON number read as a double loses digits.
        EXPECT_EQ(r.value("monotonicNs").toString(), "5");
        EXPECT_EQ(r.value("monotonicClock").toString(), "CLOCK_UPTIME_RAW");
        EXPECT_TRUE(r.value("running").toBool());
        EXPECT_FALSE(r.value("truncated").toBool());
    }
    // A text where a bool belongs drops the key; it is not turned into true or false.
    EXPECT_FALSE(record({{"running", "yes"}}).contains("running"));
}

// Puts good values beside values of the wrong kind or outside a fixed vocabulary in one audioIo
// object. A refused field goes alone and its siblings stay. Where a whole object is compared, the
// check also proves that nothing else was copied into it.
TEST(AudioControlDiagnostic, ValuesPassTheirKindOrAreLeftOut)
{
    const QJsonObject io{
        {"processedFrames", 480}, {"hresult", "1"}, {"running", true}, {"sessionRoutingReady", 1},
        {"producerTiming", QJsonObject{{"qosClass", "background"}, {"wakeSamples", 9}, {"catchupResets", "x"},
                                       {"realtime", QJsonObject{{"joined", true}, {"joinResult", -3}}}}},
        {"nativeSafety", QJsonObject{{"session", "12"}, {"instance", 12}, {"active", true}}},
        {"worstProcessTrace",
         QJsonObject{{"stages", QJsonArray{QJsonObject{{"stage", "device-routing"}, {"wallUs", 3}},
                                           QJsonObject{{"stage", "elsewhere"}, {"wallUs", 4}},
                                           QJsonObject{{"stage", "physical-input"}, {"threadCpuUs", 1}},
                                           QJsonObject{{"stage", "device-routing"}},
                                           QJsonObject{{"stage", "device-routing"}},
                                           QJsonObject{{"stage", "device-routing"}}}}}},
        {"outputs", QJsonArray{QJsonObject{{"mix", "99"}, {"nativeFailureReason", "lane-clock"}, {"connected", true}},
                               QJsonObject{{"nativeFailureReason", "Lane-Clock"}, {"lastShortSupply", QJsonObject{{"correctionPpm", 2}}}}}},
        {"inputs", QJsonArray{QJsonObject{{"source", "source-mic"}, {"channels", 1}}}},
    };
    const QJsonObject summary = audioIo(record({{"audioIo", io}}));
    EXPECT_EQ(summary.value("processedFrames").toDouble(), 480);
    // No conversion between kinds: the text "1" does not pass as a number, and below it the number
    // 1 does not pass as a bool.
    EXPECT_FALSE(summary.contains("hresult"));
    EXPECT_FALSE(summary.contains("sessionRoutingReady"));
    const QJsonObject producer = summary.value("producerTiming").toObject();
    EXPECT_FALSE(producer.contains("qosClass")) << "not one of its two values";
    EXPECT_EQ(producer.value("wakeSamples").toDouble(), 9);
    EXPECT_FALSE(producer.contains("catchupResets"));
    EXPECT_EQ(producer.value("realtime").toObject(), (QJsonObject{{"joined", true}, {"joinResult", -3}}));
    // instance is lost because it is the number 12, while session passes as the text "12".
    EXPECT_EQ(summary.value("nativeSafety").toObject(), (QJsonObject{{"session", "12"}, {"active", true}}));

    // At most the first five stages are walked; a stage of another name is dropped.
    const QJsonArray stages = summary.value("worstProcessTrace").toObject().value("stages").toArray();
    // Six stages go in: the sixth lies past the limit of five, and "elsewhere" is dropped from
    // those five, which leaves 4. The two stages that carry nothing but their name still count.
    ASSERT_EQ(stages.size(), 4);
    EXPECT_EQ(stages.at(0).toObject(), (QJsonObject{{"stage", "device-routing"}, {"wallUs", 3}}));
    // A dropped stage leaves no gap, so the third stage of the input is found at index 1.
    EXPECT_EQ(stages.at(1).toObject(), (QJsonObject{{"stage", "physical-input"}, {"threadCpuUs", 1}}));
    EXPECT_TRUE(record({{"audioIo", io}}).value("truncated").toBool()) << "six stages";

    const QJsonArray outputs = summary.value("outputs").toArray();
    ASSERT_EQ(outputs.size(), 2);
    const QJsonObject first = outputs.at(0).toObject();
    EXPECT_EQ(first.value("mix").toString(), "99");
    EXPECT_EQ(first.value("nativeFailureReason").toString(), "lane-clock");
    EXPECT_FALSE(first.value("countersAdditive").toBool());
    EXPECT_EQ(first.value("index").toInt(), 0);
    EXPECT_FALSE(first.contains("lastShortSupply"));
    // These parts are written as objects even though the input has none of them, whereas
    // lastShortSupply above appears only when the output holds it. A reader can rely on the three
    // being there.
    for (const char *always : {"outputCallbackTiming", "outputLastShortage", "outputBacklogCleanup"})
        EXPECT_TRUE(first.value(always).isObject()) << always;
    const QJsonObject second = outputs.at(1).toObject();
    EXPECT_FALSE(second.contains("nativeFailureReason")) << "the vocabulary is exact";
    EXPECT_EQ(second.value("lastShortSupply").toObject(), (QJsonObject{{"correctionPpm", 2}}));

    const QJsonObject input = summary.value("inputs").toArray().at(0).toObject();
    EXPECT_FALSE(input.contains("source")) << "a source id is not a decimal";
    EXPECT_EQ(input.value("channels").toInt(), 1);
    // The input given here has only a source and a channel count, so these objects too are written
    // without any data behind them.
    for (const char *always : {"capturePackets", "captureTiming", "lastShortage"})
        EXPECT_TRUE(input.value(always).isObject()) << always;
}

// Each list has its own cap, and going over it keeps entries up to the cap and sets the one
// truncated flag of the record: 20 inputs become 16, and 40 sources become 32. Three sources stay
// whole and leave the flag false, which shows that the flag is not simply set each time.
TEST(AudioControlDiagnostic, CountsAndKeysAreBounded)
{
    QJsonArray twenty;
    for (int i = 0; i < 20; ++i)
        twenty.append(QJsonObject{{"channels", 2}});
    const QJsonObject inputs = record({{"audioIo", QJsonObject{{"inputs", twenty}}}});
    EXPECT_EQ(audioIo(inputs).value("inputs").toArray().size(), 16);
    EXPECT_TRUE(inputs.value("truncated").toBool());

    const QJsonObject forty = record({{"sessionMeters", sources(40)}});
    EXPECT_EQ(forty.value("sources").toArray().size(), 32);
    EXPECT_TRUE(forty.value("truncated").toBool());

    const QJsonObject few = record({{"sessionMeters", sources(3)}});
    const QJsonArray written = few.value("sources").toArray();
    ASSERT_EQ(written.size(), 3);
    EXPECT_FALSE(few.value("truncated").toBool());
    // source-100 comes first in key order, and its i of 0 gives receivedFrames 0. The nested
    // status object is flattened: its status text and its frame count stand beside online, and the
    // id appears only in its hashed form.
    EXPECT_EQ(written.at(0).toObject(),
              (QJsonObject{{"source", AudioControlDiagnostic::sourceId("source-100")}, {"online", true},
                           {"status", "playing"}, {"receivedFrames", 0}}));
    // Pins the hash to a literal. The comparison above calls sourceId() on both sides of the
    // matter, so it would still pass if the function changed and records of two builds no longer
    // matched.
    EXPECT_EQ(AudioControlDiagnostic::sourceId("source-mic"), "16541234113069366714");

    // An empty id and one of 129 characters are both refused. The two good entries stay, and the
    // record counts as truncated although the list is far below its cap of 32.
    for (const QString &bad : {QString(), QString(129, QChar('s'))}) {
        QJsonObject meters = sources(2);
        QJsonObject entries = meters.value("sources").toObject();
        entries.insert(bad, QJsonObject{{"online", true}});
        meters.insert("sources", entries);
        const QJsonObject r = record({{"sessionMeters", meters}});
        EXPECT_EQ(r.value("sources").toArray().size(), 2) << bad.size();
        EXPECT_TRUE(r.value("truncated").toBool()) << bad.size();
    }
}

// The 15 s run from the last record written, a forced one included. The forced sample at t + 1
// moves the base, so t + 15000000001 is exactly 15 s later and passes, while t + 14999999999 was 1
// ns short of the first record. A refused sample returns empty bytes.
TEST(AudioControlDiagnostic, WithoutForceOneRecordPerFifteenSeconds)
{
    AudioControlDiagnostic diagnostic;
    // 100 s in nanoseconds, far enough from zero that t - 1 is plainly an earlier time and does
    // not wrap as an unsigned value.
    const quint64 t = 100000000000ull;
    EXPECT_FALSE(diagnostic.sample({}, 1, 1, t, false).isEmpty()) << "the first";
    EXPECT_TRUE(diagnostic.sample({}, 1, 1, t + 14999999999ull, false).isEmpty());
    EXPECT_TRUE(diagnostic.sample({}, 1, 1, t - 1, false).isEmpty()) << "earlier than the last";
    EXPECT_FALSE(diagnostic.sample({}, 1, 1, t + 1, true).isEmpty()) << "forced";
    EXPECT_EQ(diagnostic.lastMonotonicNs, t + 1);
    EXPECT_FALSE(diagnostic.sample({}, 1, 1, t + 15000000001ull, false).isEmpty());
    EXPECT_TRUE(diagnostic.sampled);
}

namespace {

// Every key a record may hold.
const std::set<QString> &allowedKeys()
{
    // Built on the first call and kept, as expectAllowed() looks up each key of 2,000 records in
    // it. The names are spelled out here and not taken from the code under test, so a key newly
    // written to the record fails until it is added here. The overfull record further down is
    // filled from this set as well, so it grows with each name.
    static const std::set<QString> keys = [] {
        std::set<QString> all;
        for (const char *key :
             {"schemaVersion", "pid", "generation", "wallTimeMs", "monotonicNs", "monotonicClock", "running", "audioIo",
              "sources", "truncated", "hresult", "processedFrames", "meterDrops", "analysisDrops", "periodMs",
              "nominalBlockFrames", "processBlocks", "processWorstUs", "processP99UpperUs", "processP999UpperUs",
              "processBudgetMisses", "deadlineMisses", "sessionRoutingReady", "virtualOutputFailed", "nativeSafety",
              "session", "instance", "appliedGeneration", "appliedSequence", "active", "healthy", "admissionOpen",
              "acknowledgedUserPanic", "producerTiming", "qosSetResult", "wakeSamples", "worstWakeLatenessUs",
              "wakesOverPeriodLate", "worstCommandUs", "commandsOverPeriod", "worstDispatchWorkUs",
              "dispatchesOverPeriod", "catchupResets", "catchupResetThresholdFrames", "qosClass", "realtime",
              "bootstrapAttempts", "policySetResult", "policyGetResult", "joinResult", "lastStartResult",
              "lastFinishResult", "intervalStarts", "intervalFinishes", "intervalErrors", "leaveCount", "releaseCount",
              "policyRestoreResult", "kernelPolicyVerified", "joined", "worstProcessTrace", "wallUs", "threadCpuUs",
              "frames", "atProcessedFrame", "stages", "stage", "processBlockFrames", "min", "max", "last", "capacity",
              "inputs", "outputs", "index", "source", "sampleRate", "channels", "periodFrames", "maximumFrames",
              "left", "right", "softwareBufferedFrames", "softwareTargetFrames", "correctionPpm", "underrunFrames",
              "inputPhaseAllowanceFrames", "inputPhaseAllowanceMs", "flushRequested", "flushCompleted", "connected",
              "inputTargetCapacityLimited", "privacyMuted", "captureFailure", "capturePackets", "count",
              "observedFrames", "publishedFrames", "combinedAtomicSnapshot", "captureTiming", "lastArrivalNs",
              "lastHostTicks", "lastGapUs", "worstGapUs", "sampleDiscontinuities", "missingNativeSamples",
              "overlappingNativeSamples", "lastShortage", "atEngineFrame", "availableNativeFrames",
              "consumedNativeFrames", "requestedEngineFrames", "producedEngineFrames", "arrivalAgeUs",
              "callbackCount", "countersAdditive", "mix", "overflowCount", "outputUnderrunFrames",
              "outputUnderrunCallbacks", "outputPrimingSilentFrames", "outputQueuedFramesBeforeCallback",
              "outputTargetFrames", "primingSilentFrames", "unattachedSilentFrames", "starvedFrames", "monitor",
              "localMonitor", "nativeFailureReason", "outputCallbackTiming", "observations", "nativeFrames",
              "overPeriodCallbacks", "missingSamples", "overlappingSamples", "invalidSampleTimes",
              "sampleBaselineResets", "invalidHostTimes", "hostBaselineResets", "invalidDurations",
              "droppedObservations", "firstSampleTime", "lastSampleTime", "hostTimeNumer", "hostTimeDenom",
              "lastEntryNs", "lastExitNs", "lastGapNs", "worstGapNs", "lastDurationNs", "worstDurationNs",
              "pairedTimeEpoch", "firstHostTicks", "pairedTimeValid", "outputLastShortage", "callbackIndex",
              "arrivalNs", "publishedEngineFramesBefore", "consumedEngineFramesBefore", "requestedNativeFrames",
              "producedNativeFrames", "queuedEngineFramesBefore", "targetEngineFrames", "flushPendingBefore",
              "lastShortSupply", "availableEngineFrames", "consumedEngineFrames", "packetRemainingNativeFrames",
              "queuedDriverFrames", "lastPushEngineFrames", "lastPushAgeUs", "nativePacketGapUs",
              "previousNativePacketFrames", "previousNativePacketGapUs", "outputBacklogCleanup", "events",
              "droppedFrames", "callbacks", "headerReads", "thresholdFrames", "afterTrimFrames", "cutoffFrames",
              "pending", "online", "selected", "captureNeedsRestart", "captureNeedsUserAction", "captureHresult",
              "receivedFrames", "bufferedSeconds", "capacitySeconds", "underruns", "status", "captureState",
              "admissionState"})
            all.insert(QString::fromLatin1(key));
        return all;
    }();
    return keys;
}

// Walks arrays and objects down to the last level and checks each key by its name alone, not by
// the place where it stands. Values other than containers end the walk. checked is added to and
// never reset, so a caller can sum it over many records and tell a real walk from one over empty
// objects.
void expectAllowed(const QJsonValue &value, int &checked)
{
    if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            expectAllowed(item, checked);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        ++checked;
        EXPECT_TRUE(allowedKeys().count(it.key())) << qPrintable(it.key());
        expectAllowed(it.value(), checked);
    }
}

// A random value of any JSON kind, among them texts that must never reach a log.
QJsonValue randomValue(std::mt19937 &random, int depth);

// The keys mix names that a record may hold with "identity", "path", "secretKey" and "name", which
// it may not. Up to 11 members are drawn; a key drawn twice keeps only the later value, so the
// object can come out smaller.
QJsonObject randomObject(std::mt19937 &random, int depth)
{
    static const char *const keys[] = {
        "processedFrames", "running", "nativeSafety", "session", "producerTiming", "qosClass", "realtime", "joined",
        "worstProcessTrace", "stages", "stage", "wallUs", "inputs", "outputs", "source", "mix", "channels",
        "nativeFailureReason", "lastShortSupply", "outputCallbackTiming", "lastEntryNs", "captureTiming", "status",
        "online", "captureState", "identity", "path", "secretKey", "name", "processBlockFrames", "min"};
    QJsonObject object;
    const int size = int(random() % 12);
    for (int i = 0; i < size; ++i)
        object.insert(QString::fromLatin1(keys[random() % std::size(keys)]), randomValue(random, depth + 1));
    return object;
}

QJsonValue randomValue(std::mt19937 &random, int depth)
{
    // Two texts carry the PRIVATE marker that the random test searches for. Others sit at the edge
    // of what passes: "lane-clock", "device-routing" and "playing" are accepted in the right
    // field, and 18446744073709551616 is one past 64 bits.
    static const char *const texts[] = {"/Users/PRIVATE/app", "PRIVATE-name", "123", "18446744073709551616",
                                        "user-interactive", "lane-clock", "device-routing", "playing", "-4", ""};
    // Past depth 3 only cases 0 to 3 can be drawn, none of which is a container. Each way down
    // adds at least one to depth, so this is what ends the recursion. Above that, 3 of 7 draws are
    // containers: two for objects and one for arrays.
    switch (random() % (depth > 3 ? 4 : 7)) {
    // Gives values from about -142857 to 142857, mostly with a long fraction, so negative and
    // non-integer numbers reach the counter fields too.
    case 0: return double(int(random() % 2000000) - 1000000) / 7.0;
    case 1: return bool(random() % 2);
    case 2: return QString::fromLatin1(texts[random() % std::size(texts)]);
    case 3: return QJsonValue();
    case 4:
    case 5: return randomObject(random, depth);
    default: {
        QJsonArray array;
        // Up to 23 items, so an array drawn for stages can pass its limit of five. Two of three
        // items are objects outright, since lists in the state hold objects.
        const int size = int(random() % 24);
        for (int i = 0; i < size; ++i)
            array.append(random() % 3 ? QJsonValue(randomObject(random, depth + 1)) : randomValue(random, depth + 1));
        return array;
    }
    }
}

} // namespace

// Offers far more than the budget holds: each of the 16 outputs has the full key set and four
// nested parts of the same size. The record must then be cut but still parse, with some outputs
// kept, some left out and the flag set.
TEST(AudioControlDiagnostic, RecordsThatCannotAllFitKeepWhatFits)
{
    // Every whitelisted key holding a long number, at every level of an output.
    QJsonObject full;
    for (const QString &key : allowedKeys())
        full.insert(key, 1.2345678901234567e300);
    QJsonObject output = full;
    // insert() replaces the number that the loop above put under these four names. full is copied
    // into each part and does not change, so the nesting stops after one level.
    for (const char *part : {"outputCallbackTiming", "outputLastShortage", "lastShortSupply", "outputBacklogCleanup"})
        output.insert(part, full);
    QJsonArray outputs;
    for (int i = 0; i < 16; ++i)
        outputs.append(output);
    AudioControlDiagnostic diagnostic;
    const QByteArray bytes = diagnostic.sample({{"audioIo", QJsonObject{{"outputs", outputs}}}, {"sessionMeters", sources(32)}},
                                               1, 1, 1, true);
    EXPECT_LE(bytes.size(), AudioControlDiagnostic::kBudgetBytes);
    // The lower bound fails a writer that gives up early: one that returned a nearly empty record
    // would pass the budget check alone.
    EXPECT_GT(bytes.size(), AudioControlDiagnostic::kBudgetBytes - 3000);
    const QJsonObject r = QJsonDocument::fromJson(bytes).object();
    EXPECT_TRUE(r.value("truncated").toBool());
    const qsizetype kept = audioIo(r).value("outputs").toArray().size();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 16);
    EXPECT_GT(r.value("sources").toArray().size(), 0) << "small records still fit after a large one was refused";
}

// Checks only what must hold for any state: the size, the absence of the two markers and the key
// names. Exact values are left to the tests above, as random input has no expected record.
TEST(AudioControlDiagnostic, RandomStatesStayWithinTheBudgetAndTheWhitelists)
{
    // The fixed seed gives the same states on each run of one build, so the run number in a
    // failure can be replayed. The helpers draw inside call arguments, whose order is up to the
    // compiler, so another compiler may give other states.
    std::mt19937 random(20261219);
    int checked = 0;
    for (int run = 0; run < 2000; ++run) {
        QJsonObject io = randomObject(random, 0);
        QJsonArray outputs, inputs;
        // The length is drawn once, in the loop's first clause, and is 0 to 19; for the inputs
        // below that falls on both sides of their cap of 16.
        for (int i = int(random() % 20); i > 0; --i)
            outputs.append(randomObject(random, 1));
        for (int i = int(random() % 20); i > 0; --i)
            inputs.append(randomObject(random, 1));
        // Replaces whatever randomObject() may have drawn under these two names, so that both are
        // arrays in each run.
        io.insert("outputs", outputs);
        io.insert("inputs", inputs);
        QJsonObject entries;
        // The ids carry the marker, so an id written as it is instead of hashed fails the PRIVATE
        // check. Up to 39 are drawn, past the cap of 32; equal numbers fall together into one
        // entry.
        for (int i = int(random() % 40); i > 0; --i)
            entries.insert(QStringLiteral("PRIVATE-source-%1").arg(random() % 1000),
                           QJsonObject{{"online", randomValue(random, 2)}, {"status", randomObject(random, 2)}});
        // Starting at depth 3 still allows containers, so generation and running are tried as
        // objects and arrays as well as scalars.
        const QJsonObject state{{"audioIo", io},
                                {"sessionMeters", QJsonObject{{"sources", entries}}},
                                {"audioSafety", QJsonObject{{"generation", randomValue(random, 3)}}},
                                {"running", randomValue(random, 3)}};
        AudioControlDiagnostic diagnostic;
        const QByteArray bytes = diagnostic.sample(state, 1, 2, 3, true);
        ASSERT_LE(bytes.size(), AudioControlDiagnostic::kBudgetBytes) << run;
        EXPECT_FALSE(bytes.contains("PRIVATE")) << run;
        EXPECT_FALSE(bytes.contains("/Users")) << run;
        expectAllowed(QJsonDocument::fromJson(bytes).object(), checked);
        // EXPECT does not leave the test, so without this return one broken rule could be reported
        // for each of the remaining runs.
        if (HasFailure())
            return;
    }
    // Asks for more than 50 keys a run on average. Without it, records that came out almost empty
    // would pass each check in the loop.
    EXPECT_GT(checked, 100000);
}

// The variable turns the line on only when it is exactly "1"; then every broadcast that builds a state writes
// one, unchanged states included.
TEST(AudioControlDiagnostic, TheEngineWritesALinePerBroadcastOnlyForOne)
{
    // Each value gets an engine process of its own, as the variable is handed over in the
    // environment at the start. "true" and "01" must leave the line off just as an unset variable
    // would.
    for (const char *value : {"1", "true", "01"}) {
        SCOPED_TRACE(value);
        parv::enginetest::IsolatedEngine engine;
        QProcessEnvironment environment = engine.root.environment();
        environment.insert("PARV_AUDIO_CONTROL_DIAGNOSTICS", value);
        engine.process.setProcessEnvironment(environment);
        // Keeps standard error apart from standard output, since the lines are looked for in
        // standard error alone.
        engine.process.setProcessChannelMode(QProcess::SeparateChannels);
        engine.process.start(QStringLiteral(PARV_ENGINE_EXE),
                             {QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), engine.root.socketName()});
        ASSERT_TRUE(engine.process.waitForStarted(parv::enginetest::kEngineStartMs));
        // Taken while the process runs, for the comparison with the records after it has exited.
        const qint64 pid = engine.pid();
        parv::enginetest::ControlClient client;
        ASSERT_TRUE(parv::enginetest::connectAsController(client, engine.socketPath(), engine.process));
        ASSERT_TRUE(client.handshake());
        // A poll or two: each builds a state, whether or not anything changed.
        parv::enginetest::pump(300);
        client.request("shutdown");
        ASSERT_TRUE(engine.waitForExit(10000));
        // Read only after the exit, when the process can write no more, so the count is final.
        const QList<QByteArray> lines = engine.process.readAllStandardError().split('\n');
        int written = 0;
        for (const QByteArray &line : lines) {
            if (!line.startsWith("ParvAudioCounters "))
                continue;
            ++written;
            // 18 is the length of "ParvAudioCounters " with its space, which leaves the JSON
            // alone.
            const QByteArray json = line.mid(18);
            EXPECT_LE(json.size(), AudioControlDiagnostic::kBudgetBytes);
            const QJsonObject r = QJsonDocument::fromJson(json).object();
            EXPECT_EQ(r.value("schemaVersion").toInt(), 1);
            EXPECT_EQ(r.value("pid").toDouble(), double(pid));
        }
        // Only a lower bound fits "1", as the number of broadcasts during the wait is not fixed.
        // For the other values a single line is a failure.
        if (QByteArray(value) == "1")
            EXPECT_GE(written, 2) << "the first packet and at least one poll";
        else
            EXPECT_EQ(written, 0);
    }
}
