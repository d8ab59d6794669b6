/*
 * Produces the factory preset list of an effect kind. Each preset is stored only as its
 * differences from the module defaults, and preset() lays these over a fresh copy of the defaults,
 * so a caller gets a full parameter set. modulePresets puts the untouched defaults first and
 * appends the table's entries in their written order. The voice changer takes its whole list from
 * elsewhere.
 */
#include "session/ModulePresets.h"

#include "session/EffectDefaults.h"
#include "session/VoiceChangerPresets.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace parv::engine {
namespace {

// One table row; the name is a UTF-8 literal.
struct Preset {
    const char *name;
    // Only the values that differ from moduleDefaults. Whatever is left out follows the defaults,
    // so changing a default also changes the presets that don't override it.
    QJsonObject overrides;
};

// Index 1 onwards of each kind's list (index 0 is always the untouched defaults).
QList<Preset> presetTable(QString const &kind)
{
    // The position of a row decides its index: the first row here becomes preset 1. Add new rows
    // at the end of a kind's list, because inserting or sorting would shift the presets that
    // callers pick by number.
    if (kind == u"denoise")
        return {
            {"保守唱歌", {{"mode", 1}, {"strength", 0.5}, {"preserveNatural", true}, {"preserveHigh", true}}},
            {"轻度讲话降噪", {{"mode", 0}, {"strength", 0.5}, {"preserveNatural", true}, {"preserveHigh", false}}},
            {"环境降噪（讲话）", {{"mode", 0}, {"strength", 1}, {"preserveNatural", true}, {"preserveHigh", false}}},
        };
    // A strength above 1 fits only because the parameter metadata gives this kind a range up to
    // 10. An override is not checked against the ranges here, so keep both in step.
    if (kind == u"resonance")
        return {
            {"轻度共振控制", {{"strength", 1.5}, {"attackMs", 8}, {"releaseMs", 180}}},
            {"较强窄峰控制", {{"strength", 6}, {"sharpness", 7}, {"selectivity", 7}, {"releaseMs", 150}}},
        };
    if (kind == u"expander")
        return {
            {"轻度环境衰减", {{"gateThresholdDb", -55}, {"gateRatio", 2}, {"gateRangeDb", 15}, {"gateAttackMs", 10},
                             {"gateHoldMs", 120}, {"gateReleaseMs", 250}}},
            {"较强空闲衰减", {{"gateThresholdDb", -45}, {"gateRatio", 6}, {"gateRangeDb", 40}, {"gateHoldMs", 180},
                             {"gateReleaseMs", 350}}},
        };
    // An array override replaces the whole default array, so all six bands are written even where
    // one changes. The 80 Hz in the first name is not set here; eqHz comes from the defaults, and
    // changing it there would make the name untrue.
    if (kind == u"equalizer")
        return {
            {"80 Hz 低切", {{"eqType", QJsonArray{3, 0, 0, 0, 0, 0}}, {"eqSlope", QJsonArray{24, 12, 12, 12, 12, 12}}}},
            {"轻度清晰度", {{"eqDb", QJsonArray{0, -2, 0, 0, 2, 1}}}},
        };
    if (kind == u"compressor")
        return {
            {"轻压缩 2:1", {{"thresholdDb", -18}, {"ratio", 2}, {"attackMs", 20}, {"releaseMs", 180}, {"kneeDb", 9}}},
            {"快速控制 4:1", {{"thresholdDb", -18}, {"ratio", 4}, {"attackMs", 3}, {"releaseMs", 100}, {"kneeDb", 3}}},
        };
    if (kind == u"deesser")
        return {
            {"温和分频", {{"deessMode", 0}, {"deessThresholdDb", -12}, {"deessRangeDb", 6}, {"deessAmount", 0.5},
                         {"deessRelative", true}}},
            {"全频短促控制", {{"deessMode", 1}, {"deessThresholdDb", -10}, {"deessRangeDb", 4}, {"deessAmount", 0.5},
                             {"deessRelative", true}}},
        };
    // Four rows, so with the default entry in front the list has five presets and "大厅" is at index
    // 4.
    if (kind == u"reverb")
        return {
            {"短房间", {{"reverbSeconds", 0.4}, {"preDelayMs", 8}, {"reverbMix", 0.12}, {"reverbRoomSize", 0.3}}},
            {"宽阔调制空间", {{"reverbSeconds", 2.5}, {"preDelayMs", 35}, {"reverbMix", 0.2}, {"reverbWidth", 1.3},
                             {"reverbModDepthMs", 0.3}, {"reverbModRateHz", 0.3}}},
            {"板式风格", {{"reverbSeconds", 1.8}, {"preDelayMs", 20}, {"reverbRoomSize", 0.4}, {"reverbDiffusion", 0.95},
                         {"reverbDampingHz", 9000}, {"reverbLowCutHz", 180}, {"reverbHighCutHz", 14000},
                         {"reverbEarlyMix", 0.05}, {"reverbWidth", 1.2}, {"reverbModDepthMs", 0.15},
                         {"reverbModRateHz", 0.7}, {"reverbMix", 0.18}}},
            {"大厅", {{"reverbSeconds", 3.0}, {"preDelayMs", 35}, {"reverbRoomSize", 0.9}, {"reverbDiffusion", 0.8},
                     {"reverbDampingHz", 5500}, {"reverbLowCutHz", 100}, {"reverbHighCutHz", 10000},
                     {"reverbEarlyMix", 0.15}, {"reverbWidth", 1.5}, {"reverbModDepthMs", 0.25},
                     {"reverbModRateHz", 0.25}, {"reverbMix", 0.2}}},
        };
    if (kind == u"stereo")
        return {
            {"左声道复制", {{"mode", 2}}},
            {"单声道合并", {{"mode", 1}}},
            {"宽度 125%", {{"width", 1.25}}},
        };
    // More drive is paired with a lower output: 6 dB in with -6 dB out, then 12 dB with -9 dB.
    // Change the two together to keep the loudness in check.
    if (kind == u"softclip")
        return {
            {"温和驱动 6 dB", {{"driveDb", 6}, {"outputDb", -6}, {"ceilingDb", -1}, {"knee", 0.5}}},
            {"强驱动 12 dB", {{"driveDb", 12}, {"outputDb", -9}, {"ceilingDb", -1}, {"knee", 0.8}, {"oversample", 8}}},
        };
    if (kind == u"adaptiveeq")
        return {
            {"流行目标", {{"target", 1}, {"strength", 0.6}}},
            {"电台目标", {{"target", 2}, {"strength", 0.6}}},
        };
    if (kind == u"transform")
        return {
            {"低沉角色", {{"semitones", -4}, {"formantSemitones", -3}, {"color", -0.4}}},
            {"明亮角色", {{"semitones", 3}, {"formantSemitones", 3}, {"color", 0.35}}},
            {"粗粝角色", {{"semitones", -2}, {"formantSemitones", -1}, {"grain", 0.65}, {"color", -0.2}}},
        };
    // The C major names rest on the default key, since only scale is overridden. The third row
    // leaves the scale at its default as well.
    if (kind == u"pitch")
        return {
            {"自然 C 大调", {{"scale", 1}, {"speedMs", 120}, {"strength", 0.6}, {"hysteresisCents", 12},
                            {"toleranceCents", 15}}},
            {"快速 C 大调", {{"scale", 1}, {"speedMs", 0}, {"strength", 1}, {"hysteresisCents", 8},
                            {"toleranceCents", 0}}},
            {"轻度半音校正", {{"speedMs", 60}, {"strength", 0.5}, {"toleranceCents", 12}}},
        };
    // A kind without a table still gets one preset, the defaults, from modulePresets.
    return {};
}

QJsonObject preset(QString const &kind, const char *name, QJsonObject const &overrides)
{
    // Start from the defaults and let the overrides win on equal keys. A misspelt override key
    // would not fail; it would be added as an extra parameter while the intended one kept its
    // default.
    QJsonObject parameters = moduleDefaults(kind);
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        parameters.insert(it.key(), it.value());
    return {{"name", QString::fromUtf8(name)}, {"parameters", parameters}};
}

} // namespace

QJsonArray modulePresets(QString const &kind)
{
    // Returned as it is, with no default entry put in front, so index 0 is that library's own
    // first preset.
    if (kind == u"voicechanger")
        return voiceChangerPresets();
    // Empty overrides give the plain defaults, which keeps index 0 reserved for them.
    QJsonArray presets{preset(kind, "默认参数", {})};
    for (const Preset &p : presetTable(kind))
        presets.append(preset(kind, p.name, p.overrides));
    return presets;
}

} // namespace parv::engine
