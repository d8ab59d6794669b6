/*
 * Builds the default parameter object of each effect kind. moduleDefaults takes the voice changer
 * and open-source kinds from their own sources, writes several kinds out literally, and leaves the
 * rest to voiceStageDefaults, which picks the keys of moduleFields from an encoded default
 * VoiceSettings and lays fixedStageValues over them. decodeModule compares a document's keys with
 * these objects, so adding or dropping a key here changes which documents it accepts.
 */
#include "session/EffectDefaults.h"

#include "effects/VoiceSettings.h"
#include "session/EffectKinds.h"
#include "session/OpenSourceDescriptors.h"
#include "session/VoiceChangerParameters.h"
#include "session/VoiceCodec.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace parv::engine {

namespace {

// insert replaces a key that is already there, so entries wins over into. Callers therefore fill
// in the base values first and the overrides second.
void insertAll(QJsonObject &into, QJsonObject const &entries)
{
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        into.insert(it.key(), it.value());
}

// The counts passed in must match the lengths the decoders demand: 12 notes for pitch and 3 bands
// for adaptiveeq.
QJsonArray repeated(QJsonValue const &value, int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(value);
    return array;
}

QJsonObject resonanceDefaults()
{
    // These six nodes must fit in the node array of ResonanceSettings, since decodeResonance
    // refuses a longer list, and each frequency must lie within its 20 to 20000 Hz.
    QJsonArray nodes;
    for (int hz : {80, 400, 1000, 3500, 8000, 16000})
        nodes.append(QJsonObject{{"enabled", true}, {"frequencyHz", hz}, {"sensitivityDb", 0}, {"q", 2}});
    return {{"mode", 0},   {"strength", 3}, {"attackMs", 2}, {"releaseMs", 100},     {"sharpness", 4.5},
            {"selectivity", 3.8}, {"nodes", nodes}, {"wet", 1}, {"outputDb", 0}, {"balance", 0},
            {"stereo", 0}, {"quality", 2},  {"sidechainChannelId", ""}};
}

// Values that the stage kinds set in place of the voice chain's own.
QJsonObject fixedStageValues(QString const &kind)
{
    // linearPhase, compressorAutoMakeup, deessRelative and the two reverb modulation keys are
    // stored by the decoder outside VoiceSettings, so their defaults are given here.
    if (kind == QLatin1String("equalizer"))
        return {{"linearPhase", false}};
    if (kind == QLatin1String("compressor"))
        return {{"ratio", 2},   {"attackMs", 20},           {"releaseMs", 180},
                {"kneeDb", 9},  {"compressorDetector", 1},  {"compressorSidechainHPHz", 80},
                {"compressorAutoMakeup", false}};
    if (kind == QLatin1String("deesser"))
        return {{"deessAmount", 0.5},    {"deessHz", 6500},    {"deessThresholdDb", -12}, {"deessRangeDb", 4},
                {"deessRatio", 2},       {"deessAttackMs", 2}, {"deessReleaseMs", 100},   {"deessRelative", true}};
    if (kind == QLatin1String("reverb"))
        return {{"reverbMix", 0.08},     {"reverbSeconds", 0.7},   {"preDelayMs", 0},       {"reverbRoomSize", 0.35},
                {"reverbDiffusion", 0.8}, {"reverbHighCutHz", 10000}, {"reverbEarlyMix", 0.2},
                {"reverbModDepthMs", 0}, {"reverbModRateHz", 0.3}};
    return {};
}

QJsonObject voiceStageDefaults(QString const &kind)
{
    QJsonObject const voice = encodeVoice(VoiceSettings{});
    QJsonObject object;
    for (QString const &key : moduleFields(kind)) {
        // A key without an encoded value is skipped, not inserted as null; fixedStageValues must
        // then supply it, or the kind's required key set would lack it.
        if (voice.contains(key))
            object.insert(key, voice.value(key));
    }
    // Has to follow the loop so that these values win: the compressor's ratio comes out as 2
    // whatever VoiceSettings holds. For the expander nothing is replaced.
    insertAll(object, fixedStageValues(kind));
    return object;
}

} // namespace

// decodeDenoise also uses the expander list to split the gate keys from its own, so a key added
// there must be present in denoise's defaults too.
QStringList moduleFields(QString const &kind)
{
    if (kind == QLatin1String("expander"))
        return {"gateThresholdDb", "gateRatio",     "gateRangeDb",      "gateKneeDb",        "gateAttackMs",
                "gateHoldMs",      "gateReleaseMs", "gateHysteresisDb", "gateSidechainHPHz", "gateSidechainLPHz"};
    if (kind == QLatin1String("equalizer"))
        return {"eqDb",          "eqHz",      "eqQ",     "eqType",     "eqSlope",     "eqBandEnabled", "eqDynamic",
                "eqThresholdDb", "eqRangeDb", "eqRatio", "eqAttackMs", "eqReleaseMs", "linearPhase"};
    if (kind == QLatin1String("compressor"))
        return {"thresholdDb",        "ratio",           "attackMs",
                "releaseMs",          "kneeDb",          "makeupGain",
                "compressorDetector", "compressorRmsMs", "compressorSidechainHPHz",
                "compressorMix",      "compressorAutoMakeup"};
    if (kind == QLatin1String("deesser"))
        return {"deessAmount",  "deessHz",    "deessMode",     "deessBandwidthOct", "deessThresholdDb",
                "deessRangeDb", "deessRatio", "deessAttackMs", "deessReleaseMs",    "deessRelative"};
    if (kind == QLatin1String("reverb"))
        return {"reverbMix",       "reverbSeconds",  "preDelayMs",      "reverbRoomSize",
                "reverbDiffusion", "reverbDampingHz", "reverbLowCutHz", "reverbHighCutHz",
                "reverbEarlyMix",  "reverbWidth",     "reverbModDepthMs", "reverbModRateHz"};
    return {};
}

QJsonObject moduleDefaults(QString const &kind)
{
    if (kind == QLatin1String("voicechanger"))
        return voiceChangerDefaults();
    if (isOpenSourceEffect(kind))
        return openSourceEffectDescriptor(kind).value("defaults").toObject();
    if (kind == QLatin1String("vst3"))
        return {{"modulePath", ""}, {"classId", ""},       {"name", "VST3"}, {"state", ""}, {"values", QJsonObject{}},
                {"sidechainChannelId", ""}, {"latencyFrames", 1024}, {"tailFrames", 0}};
    if (kind == QLatin1String("denoise")) {
        // The expander supplies all ten gate keys and five of them are then replaced, among them
        // gateRatio with 1.5. With the five keys of denoise itself that makes 15; gateAttackMs and
        // the others not named keep the expander's value.
        QJsonObject object = moduleDefaults("expander");
        insertAll(object, {{"mode", 1},            {"strength", 0.35},   {"preserveNatural", true},
                           {"preserveHigh", true}, {"gateEnabled", false}, {"gateThresholdDb", -60},
                           {"gateRatio", 1.5},     {"gateRangeDb", 8},   {"gateHoldMs", 180},
                           {"gateReleaseMs", 300}});
        return object;
    }
    if (kind == QLatin1String("resonance"))
        return resonanceDefaults();
    if (kind == QLatin1String("pitch"))
        return {{"preserveFormants", true}, {"key", 0},          {"scale", 0},
                {"notes", repeated(true, 12)}, {"referenceHz", 440}, {"speedMs", 150},
                {"strength", 0.35},         {"hysteresisCents", 15}, {"toleranceCents", 20},
                {"minConfidence", 0.85}};
    if (kind == QLatin1String("stereo"))
        return {{"mode", 0}, {"swap", false}, {"invertLeft", false}, {"invertRight", false}, {"width", 1},
                {"outputDb", 0}};
    if (kind == QLatin1String("softclip"))
        return {{"driveDb", 0}, {"ceilingDb", 0}, {"knee", 0.5}, {"wet", 1}, {"outputDb", 0}, {"oversample", 4}};
    // bands and targetDb line up by index, so the second band is aimed at -8 dB; decodeAdaptiveEq
    // wants three entries in each.
    if (kind == QLatin1String("adaptiveeq"))
        return {{"freeze", false}, {"matchLevel", true}, {"bands", repeated(true, 3)}, {"target", 0},
                {"targetDb", QJsonArray{0, -8, -16}}, {"strength", 1}, {"learnSeconds", 8}};
    if (kind == QLatin1String("transform"))
        return {{"semitones", 0}, {"formantSemitones", 0}, {"color", 0},   {"grain", 0},
                {"width", 1},     {"strength", 1},         {"wet", 1},     {"outputDb", 0}};
    return voiceStageDefaults(kind);
}

} // namespace parv::engine
