/*
 * Describes the parameters of an effect kind by joining two sources: the defaults decide which
 * keys exist, their type and their array length, and a table of bounds adds range and unit where
 * it knows the key. The voice changer and the LSP-backed kinds bring their own records and bypass
 * this. For the other kinds, the shared table is copied and adjusted, one record is built per
 * default, and last come corrections for the resonance nodes and the transform wet control.
 */
#include "session/ModuleParameterMetadata.h"

#include "session/EffectDefaults.h"
#include "session/EffectKinds.h"
#include "session/OpenSourceDescriptors.h"
#include "session/VoiceChangerParameters.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

namespace parv::engine {
namespace {

// Inclusive range of a number. For an array parameter the same range holds for each element, as
// with the per-band equalizer values.
struct Bounds {
    double min;
    double max;
    // UTF-8 literal. An empty string means no unit and is still written to the record.
    const char *unit;
};

using BoundsTable = QMap<QString, Bounds>;

const BoundsTable &boundsTable()
{
    // Keyed by parameter name alone, so one row serves every kind that uses the name; a change
    // here reaches all of them unless boundsFor overrides it. A row has no effect for a kind whose
    // defaults lack that key. makeupGain is a linear factor, not decibels: its ends equal
    // 10^(-24/20) and 10^(24/20).
    static const BoundsTable table{
        {"gateThresholdDb", {-80, 0, "dB"}},
        {"gateRatio", {1, 10, ""}},
        {"gateRangeDb", {0, 60, "dB"}},
        {"gateKneeDb", {0, 24, "dB"}},
        {"gateAttackMs", {0.1, 100, "ms"}},
        {"gateHoldMs", {0, 500, "ms"}},
        {"gateReleaseMs", {10, 2000, "ms"}},
        {"gateHysteresisDb", {0, 12, "dB"}},
        {"gateSidechainHPHz", {0, 1000, "Hz"}},
        {"gateSidechainLPHz", {1000, 21600, "Hz"}},
        {"eqDb", {-18, 18, "dB"}},
        {"eqHz", {20, 21600, "Hz"}},
        {"eqQ", {0.1, 18, ""}},
        {"eqType", {0, 5, ""}},
        {"eqSlope", {12, 48, "dB/oct"}},
        {"eqThresholdDb", {-60, 0, "dB"}},
        {"eqRangeDb", {-18, 18, "dB"}},
        {"eqRatio", {1, 20, ""}},
        {"eqAttackMs", {0.1, 200, "ms"}},
        {"eqReleaseMs", {10, 3000, "ms"}},
        {"thresholdDb", {-60, 0, "dB"}},
        {"ratio", {1, 20, ""}},
        {"attackMs", {0.1, 200, "ms"}},
        {"releaseMs", {10, 2000, "ms"}},
        {"kneeDb", {0, 24, "dB"}},
        {"makeupGain", {0.06309573444801933, 15.848931924611133, "linear"}},
        {"compressorDetector", {0, 1, ""}},
        {"compressorRmsMs", {1, 100, "ms"}},
        {"compressorSidechainHPHz", {0, 1000, "Hz"}},
        {"compressorMix", {0, 1, ""}},
        {"deessAmount", {0, 1, ""}},
        {"deessHz", {1000, 21600, "Hz"}},
        {"deessMode", {0, 1, ""}},
        {"deessBandwidthOct", {0.1, 4, "oct"}},
        {"deessThresholdDb", {-60, 0, "dB"}},
        {"deessRangeDb", {0, 30, "dB"}},
        {"deessRatio", {1, 20, ""}},
        {"deessAttackMs", {0.1, 50, "ms"}},
        {"deessReleaseMs", {10, 1000, "ms"}},
        {"reverbMix", {0, 1, ""}},
        {"reverbSeconds", {0.1, 10, "s"}},
        {"preDelayMs", {0, 200, "ms"}},
        {"reverbRoomSize", {0.1, 1, ""}},
        {"reverbDiffusion", {0, 1, ""}},
        {"reverbDampingHz", {500, 18000, "Hz"}},
        {"reverbLowCutHz", {20, 1000, "Hz"}},
        {"reverbHighCutHz", {1000, 21600, "Hz"}},
        {"reverbEarlyMix", {0, 1, ""}},
        {"reverbWidth", {0, 2, ""}},
        {"reverbModDepthMs", {0, 2, "ms"}},
        {"reverbModRateHz", {0.05, 2, "Hz"}},
        {"mode", {0, 5, ""}},
        {"width", {0, 2, ""}},
        {"outputDb", {-24, 12, "dB"}},
        {"driveDb", {-24, 36, "dB"}},
        {"ceilingDb", {-24, 0, "dB"}},
        {"knee", {0, 1, ""}},
        {"wet", {0, 1, ""}},
        {"oversample", {1, 8, ""}},
        {"target", {0, 3, ""}},
        {"targetDb", {-60, 20, "dB"}},
        {"strength", {0, 1, ""}},
        {"learnSeconds", {0.1, 60, "s"}},
        {"semitones", {-12, 12, "semitones"}},
        {"formantSemitones", {-12, 12, "semitones"}},
        {"color", {-1, 1, ""}},
        {"grain", {0, 1, ""}},
        {"key", {0, 11, ""}},
        {"scale", {0, 3, ""}},
        {"referenceHz", {430, 450, "Hz"}},
        {"speedMs", {0, 500, "ms"}},
        {"hysteresisCents", {0, 100, "cents"}},
        {"toleranceCents", {0, 100, "cents"}},
        {"minConfidence", {0, 1, ""}},
    };
    return table;
}

// The kinds whose decoders use other ranges than the shared table.
BoundsTable boundsFor(QString const &kind)
{
    // A copy, since inserting an existing key replaces its row and the shared table must stay as
    // it is for the other kinds.
    BoundsTable table = boundsTable();
    if (kind == u"denoise")
        table.insert("mode", {0, 1, ""});
    // Here strength runs to 10 instead of 1 and outputDb to 24 instead of 12. The resonance preset
    // with strength 6 would fall outside the shared range.
    if (kind == u"resonance") {
        table.insert("mode", {0, 1, ""});
        table.insert("strength", {0, 10, ""});
        table.insert("attackMs", {0.1, 200, "ms"});
        table.insert("releaseMs", {10, 2000, "ms"});
        table.insert("sharpness", {1, 10, ""});
        table.insert("selectivity", {1, 10, ""});
        table.insert("outputDb", {-24, 24, "dB"});
        table.insert("balance", {-1, 1, ""});
        table.insert("stereo", {0, 3, ""});
        table.insert("quality", {0, 2, ""});
    }
    return table;
}

QString typeOf(QJsonValue const &value)
{
    if (value.isBool())
        return QStringLiteral("boolean");
    if (value.isArray())
        return QStringLiteral("array");
    if (value.isString())
        return QStringLiteral("string");
    // Whatever is not a boolean, array or string is called a number, so a default holding an
    // object or null would need a branch of its own.
    return QStringLiteral("number");
}

} // namespace

QJsonObject moduleParameterMetadata(QString const &kind)
{
    // These two branches return finished records; neither the bounds table nor the corrections at
    // the end touch them.
    if (kind == u"voicechanger")
        return voiceChangerParameterMetadata();
    if (isOpenSourceEffect(kind))
        return openSourceEffectDescriptor(kind).value(u"parameters").toObject();

    const BoundsTable bounds = boundsFor(kind);
    const QJsonObject defaults = moduleDefaults(kind);
    QJsonObject metadata;
    // Driven by the defaults, so each default gets a record and no record appears for a key that
    // has a range but no default.
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        QJsonObject record;
        // This assignment replaces the whole record, so it must come before the default and type
        // are inserted. Without a row the record simply has no min, max or unit.
        if (const auto b = bounds.constFind(it.key()); b != bounds.constEnd())
            record = {{"min", b->min}, {"max", b->max}, {"unit", QString::fromUtf8(b->unit)}};
        record.insert("default", it.value());
        record.insert("type", typeOf(it.value()));
        if (it.value().isArray())
            record.insert("length", it.value().toArray().size());
        metadata.insert(it.key(), record);
    }

    if (kind == u"resonance") {
        // value() hands out a copy, so the changed record has to be inserted again below.
        QJsonObject nodes = metadata.value(u"nodes").toObject();
        // The node list may vary in size, while length would tie it to the size of the default. An
        // item count from 0 to 8 takes its place.
        nodes.remove("length");
        nodes.insert("minItems", 0);
        nodes.insert("maxItems", 8);
        // Ranges for the fields of one node, nested under the field name because a node holds
        // several values with different limits.
        nodes.insert("frequencyHz", QJsonObject{{"min", 20}, {"max", 20000}});
        nodes.insert("sensitivityDb", QJsonObject{{"min", -12}, {"max", 12}});
        nodes.insert("q", QJsonObject{{"min", 0.3}, {"max", 18}});
        metadata.insert("nodes", nodes);
    }
    if (kind == u"transform") {
        QJsonObject wet = metadata.value(u"wet").toObject();
        // Adds a flag beside the range already there; like nodes, the record is read, changed and
        // written back.
        wet.insert("sharedWithAdjacentPitch", true);
        metadata.insert("wet", wet);
    }
    return metadata;
}

} // namespace parv::engine
