/*
 * Builds the preset list as JSON rows that share one shape: identity, category, parameters and
 * provenance. The spectral presets come from a table and are expanded in a loop, while the three
 * "fun" ones are written out after it. Both kinds state only the values they change and lay them
 * over voiceChangerDefaults(), which is how a row gets its full key set. A parameter added to the
 * defaults therefore reaches the presets without an edit here.
 */
#include "session/VoiceChangerPresets.h"

#include "session/VoiceChangerParameters.h"

#include <QJsonArray>
#include <QJsonObject>

namespace parv::engine {
namespace {

// The spectral rows set nine parameters each; the others keep the voice changer's defaults.
struct SpectralRow {
    const char *id;
    const char *name;
    const char *originalName;
    double semitones;
    double cents;
    double formantSemitones;
    double formantCents;
    bool formantCompensation;
    double tonalityHz;
    double tiltDb;
    double tiltCentreHz;
    bool tiltAutomatic;
};

// Rows are filled by position, and several neighbouring columns are doubles, so two swapped
// numbers still compile. Only "spectral.deep-monster" turns the automatic tilt centre off, and it
// gives its own centre of 200.
constexpr SpectralRow SpectralRows[] = {
    {"spectral.default", "默认", "Default", 0, 0, 0, 0, true, 5000, 0, 1000, true},
    {"spectral.subtle-brighten", "轻度明亮", "Subtle Brighten", 2, 0, 1, 0, false, 6000, 1.5, 1000, true},
    {"spectral.thick-low", "厚实声线", "Thick Low", 7, 0, -5, 0, true, 3000, -2, 1000, true},
    {"spectral.chipmunk", "花栗鼠", "Chipmunk", 12, 0, 10, 0, false, 8000, 2, 1000, true},
    {"spectral.deep-monster", "低沉怪兽", "Deep Monster", -12, 0, -7, 0, true, 2000, -3, 200, false},
    {"spectral.shimmer", "闪耀", "Shimmer", 5, 0, 3, 0, true, 10000, 4, 1000, true},
    {"spectral.higher-voice", "更高声线", "Higher Voice", 0, 0, 4, 0, true, 6000, 1, 1000, true},
    {"spectral.lower-voice", "更低声线", "Lower Voice", 0, 0, -4, 0, true, 4000, -1, 1000, true},
};

// The round trip through qint64 finds whole values: 5000 comes back equal and is stored as an
// integer, while 1.5 becomes 1, differs and stays a double. The value must fit in qint64, since
// converting a larger one is undefined.
QJsonValue number(double v)
{
    // Whole values stay integers in the written JSON.
    return v == double(qint64(v)) ? QJsonValue(qint64(v)) : QJsonValue(v);
}

// A key in values that the defaults lack is added, not ignored. A misspelt one would give 17 keys,
// which decodeVoiceChangerParameters refuses.
QJsonObject laidOverDefaults(const QJsonObject &values)
{
    QJsonObject parameters = voiceChangerDefaults();
    for (auto it = values.begin(); it != values.end(); ++it)
        parameters.insert(it.key(), it.value());
    return parameters;
}

QJsonObject row(const char *id, const char *name, const char *originalName, const char *category,
                const QJsonObject &parameters, const QJsonObject &provenance)
{
    return {{"id", id},
            {"name", QString::fromUtf8(name)},
            {"originalName", originalName},
            {"category", category},
            {"parameters", parameters},
            {"provenance", provenance}};
}

} // namespace

QJsonArray voiceChangerPresets()
{
    QJsonArray presets;
    for (const SpectralRow &r : SpectralRows) {
        // "mode" is not among these keys, so the spectral presets keep the default mode 0, whereas
        // the fun presets below set it to 1.
        const QJsonObject parameters = laidOverDefaults({{"semitones", number(r.semitones)},
                                                         {"cents", number(r.cents)},
                                                         {"formantSemitones", number(r.formantSemitones)},
                                                         {"formantCents", number(r.formantCents)},
                                                         {"formantCompensation", r.formantCompensation},
                                                         {"tonalityHz", number(r.tonalityHz)},
                                                         {"tiltDb", number(r.tiltDb)},
                                                         {"tiltCentreHz", number(r.tiltCentreHz)},
                                                         {"tiltAutomatic", r.tiltAutomatic}});
        // Repeats the row under a second set of key names, with the switches as 1 or 0 instead of
        // booleans. It must be read from the same row as parameters, or the two would disagree.
        const QJsonObject sourceValues{{"PITCH_SEMITONES", number(r.semitones)},
                                       {"PITCH_CENTS", number(r.cents)},
                                       {"FORMANT_SEMITONES", number(r.formantSemitones)},
                                       {"FORMANT_CENTS", number(r.formantCents)},
                                       {"FORMANT_COMPENSATION", r.formantCompensation ? 1 : 0},
                                       {"TONALITY_HZ", number(r.tonalityHz)},
                                       {"FORMANT_BASE_HZ", 0},
                                       {"TILT_GAIN_DB", number(r.tiltDb)},
                                       {"TILT_CENTRE_HZ", number(r.tiltCentreHz)},
                                       {"TILT_CENTRE_AUTO", r.tiltAutomatic ? 1 : 0}};
        // These values were chosen by this project; no outside revision or licence stands behind them,
        // so the provenance names none.
        const QJsonObject provenance{{"origin", "Parv original"},
                                     {"license", "Parv-original"},
                                     {"commit", ""},
                                     {"source", ""},
                                     {"sourceValues", sourceValues},
                                     {"formantBaseEffectiveHz", 0},
                                     {"audioParityVerified", false}};
        presets.append(row(r.id, r.name, r.originalName, "ordinary", parameters, provenance));
    }

    // The fun presets carry only "origin", so a reader of provenance can't count on "sourceValues"
    // or the other keys being there.
    const QJsonObject own{{"origin", "Parv original"}};
    // A preset that moves the cutoffs must keep highpassHz below lowpassHz, here 180 and 5000, or
    // the decoder refuses it.
    presets.append(row("parv.robot", "机器人", "Robot", "fun",
                       laidOverDefaults({{"mode", 1}, {"ringHz", 90}, {"ringMix", 1}, {"highpassHz", 180},
                                         {"lowpassHz", 5000}}),
                       own));
    presets.append(row("parv.metal-radio", "金属电台", "Metal Radio", "fun",
                       laidOverDefaults({{"mode", 1}, {"ringHz", 180}, {"ringMix", 0.75}, {"highpassHz", 300},
                                         {"lowpassHz", 3500}, {"tiltDb", 2}}),
                       own));
    // No cutoffs are given, so this preset keeps the defaults of 20 and 20000.
    presets.append(row("parv.alien", "外星来客", "Alien", "fun",
                       laidOverDefaults({{"mode", 1}, {"semitones", 5}, {"formantSemitones", -4}, {"ringHz", 47},
                                         {"ringMix", 0.45}}),
                       own));
    return presets;
}

} // namespace parv::engine
