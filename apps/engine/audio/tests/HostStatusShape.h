/*
 * Holds the expected layout of the host status JSON as tables from key to type, and compares real
 * objects with them in both directions. The element checkers join a device table with the
 * element's own table, then check each nested object against a table of its own. Failures are
 * recorded without stopping the test, so one run lists all the mismatches. A key added to, removed
 * from or retyped in the status must be changed here too.
 */
#pragma once

// The audio host status object's keys and JSON types, written down independently of the code that builds
// it, and a checker that walks an object against them: every key present, no other key, each of its type.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>

namespace parv::testing {

// Decimal is a string holding an unsigned 64-bit integer in base 10, kept apart from Text so that
// a counter sent as free text or as a JSON number is caught.
enum class J { Bool, Number, Text, Decimal, Object, Array };

using KeyTable = std::map<std::string, J>;

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference or its address, as the element checkers do. The other table functions work the same
// way.
inline const KeyTable &deviceBlockKeys()
{
    static const KeyTable keys{{"connected", J::Bool}, {"sampleRate", J::Number}, {"channels", J::Number},
        {"periodFrames", J::Number}, {"periodMs", J::Number}, {"maximumFrames", J::Number}};
    return keys;
}

// Joins tables into a new one. On a duplicate key, insert keeps the entry from the earlier table
// and drops the later one silently, so parts should not disagree about a key's type. The pointers
// must not be null.
inline KeyTable merged(std::initializer_list<const KeyTable *> parts)
{
    KeyTable all;
    for (const KeyTable *p : parts)
        all.insert(p->begin(), p->end());
    return all;
}

// The connected key is left out because it comes from the device block, or from a one-key table
// when there is no device. Nested objects are only typed as Object here, and their contents have
// separate tables.
inline const KeyTable &outputElementOwnKeys()
{
    static const KeyTable keys{{"deviceId", J::Text}, {"mix", J::Decimal}, {"left", J::Number},
        {"right", J::Number}, {"monitor", J::Bool}, {"localMonitor", J::Bool}, {"hresult", J::Number},
        {"overflowCount", J::Number}, {"nativeFailureReason", J::Text}, {"outputUnderrunFrames", J::Number},
        {"outputUnderrunCallbacks", J::Number}, {"outputPrimingSilentFrames", J::Number},
        {"outputQueuedFramesBeforeCallback", J::Number}, {"outputTargetFrames", J::Number},
        {"outputCorrectionPpm", J::Number},
        {"outputLastShortage", J::Object}, {"outputCounterScope", J::Text}, {"outputBacklogCleanup", J::Object},
        {"outputCallbackTiming", J::Object}};
    return keys;
}

// Positions and times that can grow without bound are Decimal, while frame counts within one
// callback are plain numbers.
inline const KeyTable &outputLastShortageKeys()
{
    static const KeyTable keys{{"callbackIndex", J::Decimal}, {"arrivalNs", J::Decimal},
        {"requestedNativeFrames", J::Number}, {"producedNativeFrames", J::Number},
        {"queuedEngineFramesBefore", J::Number}, {"targetEngineFrames", J::Number},
        {"publishedEngineFramesBefore", J::Decimal}, {"consumedEngineFramesBefore", J::Decimal},
        {"flushPendingBefore", J::Bool}, {"combinedAtomicSnapshot", J::Bool}};
    return keys;
}

inline const KeyTable &outputBacklogCleanupKeys()
{
    static const KeyTable keys{{"events", J::Number}, {"droppedFrames", J::Number}, {"callbacks", J::Number},
        {"pending", J::Bool}, {"cutoffFrames", J::Decimal}, {"headerReads", J::Number},
        {"thresholdFrames", J::Number}, {"afterTrimFrames", J::Number}, {"combinedAtomicSnapshot", J::Bool}};
    return keys;
}

// Host ticks and nanoseconds are Decimal, but sample times are plain numbers.
inline const KeyTable &outputCallbackTimingKeys()
{
    static const KeyTable keys{{"observations", J::Number}, {"nativeFrames", J::Number},
        {"lastEntryNs", J::Decimal}, {"lastExitNs", J::Decimal}, {"lastGapNs", J::Decimal},
        {"worstGapNs", J::Decimal}, {"lastDurationNs", J::Decimal}, {"worstDurationNs", J::Decimal},
        {"overPeriodCallbacks", J::Number}, {"sampleDiscontinuities", J::Number}, {"missingSamples", J::Number},
        {"overlappingSamples", J::Number}, {"invalidSampleTimes", J::Number}, {"sampleBaselineResets", J::Number},
        {"invalidHostTimes", J::Number}, {"hostBaselineResets", J::Number}, {"invalidDurations", J::Number},
        {"droppedObservations", J::Number}, {"pairedTimeValid", J::Bool}, {"pairedTimeEpoch", J::Decimal},
        {"firstHostTicks", J::Decimal}, {"lastHostTicks", J::Decimal}, {"firstSampleTime", J::Number},
        {"lastSampleTime", J::Number}, {"hostTimeNumer", J::Number}, {"hostTimeDenom", J::Number},
        {"combinedAtomicSnapshot", J::Bool}};
    return keys;
}

// Some keys match those of the output element, such as left and hresult, but the lists are
// separate, so a change to one does not alter the other.
inline const KeyTable &inputElementOwnKeys()
{
    static const KeyTable keys{{"deviceId", J::Text}, {"source", J::Decimal}, {"left", J::Number},
        {"right", J::Number}, {"peak", J::Array}, {"privacySensitive", J::Bool}, {"hresult", J::Number},
        {"softwareBufferedFrames", J::Number}, {"softwareTargetFrames", J::Number}, {"correctionPpm", J::Number},
        {"underrunFrames", J::Number}, {"capturePath", J::Text}, {"inputPhaseAllowanceFrames", J::Number},
        {"inputPhaseAllowanceMs", J::Number}, {"inputTargetCapacityLimited", J::Bool},
        {"capturePackets", J::Object}, {"captureTiming", J::Object}, {"lastShortage", J::Object},
        {"privacyMuted", J::Bool}, {"flushRequested", J::Number}, {"flushCompleted", J::Number},
        {"captureFailure", J::Bool}};
    return keys;
}

inline const KeyTable &capturePacketsKeys()
{
    static const KeyTable keys{{"count", J::Number}, {"observedFrames", J::Number}, {"publishedFrames", J::Number},
        {"combinedAtomicSnapshot", J::Bool}};
    return keys;
}

inline const KeyTable &captureTimingKeys()
{
    static const KeyTable keys{{"lastArrivalNs", J::Decimal}, {"lastGapUs", J::Number}, {"worstGapUs", J::Number},
        {"lastHostTicks", J::Decimal}, {"sampleDiscontinuities", J::Number}, {"missingNativeSamples", J::Number},
        {"overlappingNativeSamples", J::Number}, {"combinedAtomicSnapshot", J::Bool}};
    return keys;
}

// Differs from the output's shortage table in both keys and units, for example arrivalAgeUs as a
// number against arrivalNs as a decimal string, so the two cannot be swapped.
inline const KeyTable &inputLastShortageKeys()
{
    static const KeyTable keys{{"atEngineFrame", J::Decimal}, {"availableNativeFrames", J::Number},
        {"consumedNativeFrames", J::Number}, {"requestedEngineFrames", J::Number},
        {"producedEngineFrames", J::Number}, {"arrivalAgeUs", J::Number}, {"lastGapUs", J::Number},
        {"worstGapUs", J::Number}, {"callbackCount", J::Number}, {"missingNativeSamples", J::Number},
        {"combinedAtomicSnapshot", J::Bool}};
    return keys;
}

// The token can be a plain number because it is a 32-bit lease word shifted right by 8, at most 24
// bits, which a double holds exactly. The session, instance and applied counters can be wider and
// are Decimal.
inline const KeyTable &nativeSafetyKeys()
{
    static const KeyTable keys{{"session", J::Decimal}, {"instance", J::Decimal}, {"token", J::Number},
        {"active", J::Bool}, {"healthy", J::Bool}, {"admissionOpen", J::Bool}, {"acknowledgedUserPanic", J::Bool},
        {"appliedGeneration", J::Decimal}, {"appliedSequence", J::Decimal}};
    return keys;
}

inline const KeyTable &monitorSafetyKeys()
{
    static const KeyTable keys{{"policy", J::Text}, {"blocked", J::Bool}, {"previewBlocked", J::Bool},
        {"additionalMonitorBlocked", J::Bool}, {"copyPresent", J::Bool}, {"originalPlaybackManaged", J::Bool}};
    return keys;
}

// Tests the JSON type strictly, without conversion: the string "5" is not a Number and the number
// 5 is not a Decimal.
inline bool hasType(const QJsonValue &v, J type)
{
    switch (type) {
    case J::Bool: return v.isBool();
    case J::Number: return v.isDouble();
    case J::Text: return v.isString();
    // The conversion refuses letters, a minus sign and values above 18446744073709551615. It
    // accepts a leading plus, so "+5" has to be refused separately.
    case J::Decimal: {
        if (!v.isString() || v.toString().isEmpty())
            return false;
        bool ok = false;
        v.toString().toULongLong(&ok, 10);
        return ok && !v.toString().startsWith('+');
    }
    case J::Object: return v.isObject();
    case J::Array: return v.isArray();
    }
    // Reached only if type holds a value outside the enum.
    return false;
}

// Every key of the table present with its type and no key outside it; where names a failure.
inline void expectShape(const QJsonObject &object, const KeyTable &table, const std::string &where)
{
    for (const auto &[key, type] : table) {
        // A missing key yields an undefined value, which differs from a JSON null: null counts as
        // present and then fails the type check. The guard below keeps a missing key from being
        // reported twice.
        const QJsonValue v = object.value(QString::fromStdString(key));
        EXPECT_FALSE(v.isUndefined()) << where << "." << key << " missing";
        if (!v.isUndefined())
            EXPECT_TRUE(hasType(v, type)) << where << "." << key << " has the wrong type";
    }
    // The first loop cannot notice surplus keys, so this one goes through the object and looks
    // each key up in the table.
    for (const QString &key : object.keys())
        EXPECT_TRUE(table.count(key.toStdString())) << where << "." << key.toStdString() << " is not expected";
}

inline void expectOutputElementShape(const QJsonObject &e, bool withDevice, const std::string &where)
{
    static const KeyTable connectedOnly{{"connected", J::Bool}};
    // Without a device the table has 20 keys, connected plus the element's own 19; with one it has
    // 25, as the device block brings six. A device block on an element without a device therefore
    // fails as unexpected keys. The merged table is a temporary that lives until the call returns.
    expectShape(e, merged({withDevice ? &deviceBlockKeys() : &connectedOnly, &outputElementOwnKeys()}), where);
    // If the value is absent or not an object, toObject gives an empty one, so the check above
    // reports the parent key and this one reports each nested key as missing.
    expectShape(e.value("outputLastShortage").toObject(), outputLastShortageKeys(), where + ".outputLastShortage");
    expectShape(e.value("outputBacklogCleanup").toObject(), outputBacklogCleanupKeys(),
        where + ".outputBacklogCleanup");
    expectShape(e.value("outputCallbackTiming").toObject(), outputCallbackTimingKeys(),
        where + ".outputCallbackTiming");
}

inline void expectInputElementShape(const QJsonObject &e, bool withDevice, const std::string &where)
{
    static const KeyTable connectedOnly{{"connected", J::Bool}};
    // The same choice as for outputs: an input without a device may carry connected but none of
    // the rate, channel or period keys.
    expectShape(e, merged({withDevice ? &deviceBlockKeys() : &connectedOnly, &inputElementOwnKeys()}), where);
    expectShape(e.value("capturePackets").toObject(), capturePacketsKeys(), where + ".capturePackets");
    expectShape(e.value("captureTiming").toObject(), captureTimingKeys(), where + ".captureTiming");
    expectShape(e.value("lastShortage").toObject(), inputLastShortageKeys(), where + ".lastShortage");
    // The table can only say that peak is an array, so its length and element types are checked
    // here: two numbers, left then right. A missing peak becomes an empty array and fails on size.
    const QJsonArray peak = e.value("peak").toArray();
    EXPECT_EQ(peak.size(), 2) << where << ".peak";
    for (const QJsonValue &p : peak)
        EXPECT_TRUE(p.isDouble()) << where << ".peak";
}

} // namespace parv::testing
