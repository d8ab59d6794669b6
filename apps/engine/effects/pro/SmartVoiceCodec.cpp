/*
 * Turns the smart-voice settings and the control state into JSON and back. Tables pair a key with
 * a member pointer and, for numbers, its bounds, and encoder and decoder walk the same rows. A
 * decode first compares the key sets with those of an encoded default record, then fills a local
 * record value by value, and copies it to the caller only when every check has passed. The control
 * state wraps a complete settings record and decodes it through the same path.
 */
#include "effects/pro/SmartVoiceCodec.h"

#include "effects/VoiceTransformProcessor.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cmath>

namespace parv::pro {

namespace {

using effects::CorrectionSettings;
using effects::MorphSettings;

// Bounds are single-precision numbers: a decimal bound without an exact float form is the
// nearest float (0.01 lies just below 0.01, 0.2 just above 0.2).
template <typename Record>
struct Level {
    const char *key;
    float Record::*field;
    // Both bounds are inclusive.
    float low;
    float high;
};

// The same pairing for booleans, which need no bounds.
template <typename Record>
struct Switch {
    const char *key;
    bool Record::*field;
};

// A row here is written by the encoder, read by the decoder and, through the encoded default
// record, required in the key set. Adding or renaming one therefore makes JSON saved without that
// key fail to decode.
const Level<Settings> kLevels[] = {
    {"intensity", &Settings::intensity, 0.0f, 1.0f},
    {"tone", &Settings::tone, -1.0f, 1.0f},
    {"stability", &Settings::stability, 0.0f, 1.0f},
    {"space", &Settings::space, 0.0f, 1.0f},
    {"eqSlewDbPerSecond", &Settings::eqSlewDbPerSecond, 0.01f, 1.0f},
    {"targetVoiceDb", &Settings::targetVoiceDb, -36.0f, -9.0f},
    {"maxHighReductionDb", &Settings::maxHighReductionDb, 0.0f, 6.0f},
    {"resonanceStrength", &Settings::resonanceStrength, 0.0f, 10.0f},
    {"deessStrength", &Settings::deessStrength, 0.0f, 1.0f},
    {"compressionThresholdDb", &Settings::compressionThresholdDb, -60.0f, 0.0f},
    {"compressionRatio", &Settings::compressionRatio, 1.0f, 10.0f},
    {"saturation", &Settings::saturation, 0.0f, 0.2f},
    {"backgroundRatioDb", &Settings::backgroundRatioDb, -24.0f, 0.0f},
    {"backgroundMaxCutDb", &Settings::backgroundMaxCutDb, 0.0f, 12.0f},
    {"reverbPreDelayMs", &Settings::reverbPreDelayMs, 0.0f, 250.0f},
    {"reverbDampingHz", &Settings::reverbDampingHz, 1000.0f, 24000.0f},
    {"reverbWidth", &Settings::reverbWidth, 0.0f, 2.0f},
    {"reverbOutputDb", &Settings::reverbOutputDb, -12.0f, 12.0f},
};

const Switch<Settings> kSwitches[] = {
    {"enabled", &Settings::enabled},
    {"resonanceEnabled", &Settings::resonanceEnabled},
    {"deesserEnabled", &Settings::deesserEnabled},
    {"autoLevelEnabled", &Settings::autoLevelEnabled},
    {"compressionEnabled", &Settings::compressionEnabled},
    {"multibandEnabled", &Settings::multibandEnabled},
    {"denoiseEnabled", &Settings::denoiseEnabled},
    {"convolutionEnabled", &Settings::convolutionEnabled},
    {"backgroundEnabled", &Settings::backgroundEnabled},
};

// Each row becomes one array of four numbers, one per band. The JSON is thus grouped by parameter,
// while the record is grouped by band.
const Level<Settings::Band> kBandLevels[] = {
    {"bandThresholdDb", &Settings::Band::thresholdDb, -60.0f, 0.0f},
    {"bandRatio", &Settings::Band::ratio, 1.0f, 20.0f},
    {"bandKneeDb", &Settings::Band::kneeDb, 0.0f, 24.0f},
    {"bandAttackMs", &Settings::Band::attackMs, 0.1f, 200.0f},
    {"bandReleaseMs", &Settings::Band::releaseMs, 10.0f, 2000.0f},
    {"bandRangeDb", &Settings::Band::rangeDb, 0.0f, 24.0f},
    {"bandOutputDb", &Settings::Band::outputDb, -12.0f, 12.0f},
};

const Level<MorphSettings> kMorphLevels[] = {
    {"semitones", &MorphSettings::semitones, -12.0f, 12.0f},
    {"formantSemitones", &MorphSettings::formantSemitones, -12.0f, 12.0f},
    {"color", &MorphSettings::color, -1.0f, 1.0f},
    {"grain", &MorphSettings::grain, 0.0f, 1.0f},
    {"width", &MorphSettings::width, 0.0f, 2.0f},
    {"strength", &MorphSettings::strength, 0.0f, 1.0f},
    {"wet", &MorphSettings::wet, 0.0f, 1.0f},
    {"outputDb", &MorphSettings::outputDb, -24.0f, 12.0f},
};

const Level<CorrectionSettings> kPitchLevels[] = {
    {"referenceHz", &CorrectionSettings::referenceHz, 430.0f, 450.0f},
    {"speedMs", &CorrectionSettings::speedMs, 0.0f, 500.0f},
    {"strength", &CorrectionSettings::strength, 0.0f, 1.0f},
    {"hysteresisCents", &CorrectionSettings::hysteresisCents, 0.0f, 100.0f},
    {"toleranceCents", &CorrectionSettings::toleranceCents, 0.0f, 100.0f},
    {"minConfidence", &CorrectionSettings::minConfidence, 0.0f, 1.0f},
};

// Every float has an exact double form, so the cast back to float in level returns the same value
// and a round trip changes nothing.
QJsonValue widened(float value) { return static_cast<double>(value); }

template <typename Array>
QJsonArray floats(Array const &values)
{
    QJsonArray array;
    for (float v : values)
        array.append(widened(v));
    return array;
}

// A level: a finite JSON number within the single-precision bounds, stored rounded to float.
bool level(QJsonValue const &value, float low, float high, float &out)
{
    if (!value.isDouble())
        return false;
    double const v = value.toDouble();
    // The range is tested on the double, before rounding. With a high bound of 0.2f (about
    // 0.200000003), 0.2 passes, but 0.20000001 is refused although it would round to the same
    // float. A refused value leaves out untouched.
    if (!std::isfinite(v) || v < static_cast<double>(low) || v > static_cast<double>(high))
        return false;
    out = static_cast<float>(v);
    return true;
}

// A count or index: a level whose single-precision value is whole.
bool count(QJsonValue const &value, float low, float high, std::int32_t &out)
{
    float f = 0;
    // Wholeness is tested after rounding to float: 2.5 is refused, while 2.00000001 has already
    // become 2 and passes.
    if (!level(value, low, high, f) || std::floor(f) != f)
        return false;
    out = static_cast<std::int32_t>(f);
    return true;
}

bool isSwitch(QJsonValue const &value, bool &out)
{
    // Only JSON true and false count; the numbers 0 and 1 are refused.
    if (!value.isBool())
        return false;
    out = value.toBool();
    return true;
}

template <typename Record, std::size_t N>
bool decodeLevels(QJsonObject const &object, Level<Record> const (&table)[N], Record &record)
{
    // level stands to the left of && ok, so each row is still read after a failure. The record may
    // then be partly filled, and the caller must discard it when the result is false.
    bool ok = true;
    for (auto const &row : table)
        ok = level(object.value(QLatin1String(row.key)), row.low, row.high, record.*(row.field)) && ok;
    return ok;
}

template <typename Record, std::size_t N>
void encodeLevels(QJsonObject &object, Level<Record> const (&table)[N], Record const &record)
{
    for (auto const &row : table)
        object.insert(QLatin1String(row.key), widened(record.*(row.field)));
}

// An array of exactly n elements; a value that is not an array counts as empty.
QJsonArray elements(QJsonValue const &value, qsizetype n, bool &ok)
{
    QJsonArray const array = value.toArray();
    // Only ever lowers ok, so an earlier failure survives and the loops that follow, which test ok
    // first, are skipped.
    ok = ok && array.size() == n;
    return array;
}

QJsonObject encodePitch(CorrectionSettings const &pitch)
{
    QJsonArray notes;
    for (bool note : pitch.notes)
        notes.append(note);
    QJsonObject object{{"enabled", pitch.enabled}, {"preserveFormants", pitch.preserveFormants},
                       {"key", pitch.key},         {"scale", pitch.scale},
                       {"notes", notes}};
    encodeLevels(object, kPitchLevels, pitch);
    return object;
}

QJsonObject encodeMorph(MorphSettings const &morph)
{
    QJsonObject object{{"enabled", morph.enabled}};
    encodeLevels(object, kMorphLevels, morph);
    return object;
}

bool decodePitch(QJsonObject const &object, CorrectionSettings &pitch)
{
    // The new check comes first in each line and the old result second, so one failure does not
    // hide the reading of later fields and can't be overwritten by a later success.
    bool ok = isSwitch(object.value("enabled"), pitch.enabled);
    ok = isSwitch(object.value("preserveFormants"), pitch.preserveFormants) && ok;
    ok = count(object.value("key"), 0.0f, 11.0f, pitch.key) && ok;
    ok = count(object.value("scale"), 0.0f, 3.0f, pitch.scale) && ok;
    // A wrong length clears ok, so the loop below never indexes an array that doesn't have 12
    // entries.
    QJsonArray const notes = elements(object.value("notes"), 12, ok);
    for (qsizetype i = 0; ok && i < 12; ++i)
        ok = isSwitch(notes.at(i), pitch.notes[static_cast<std::size_t>(i)]);
    return decodeLevels(object, kPitchLevels, pitch) && ok;
}

bool decodeMorph(QJsonObject const &object, MorphSettings &morph)
{
    bool const ok = isSwitch(object.value("enabled"), morph.enabled);
    return decodeLevels(object, kMorphLevels, morph) && ok;
}

bool decodeValues(QJsonObject const &object, Settings &s)
{
    bool ok = decodeLevels(object, kLevels, s);
    for (auto const &row : kSwitches)
        ok = isSwitch(object.value(QLatin1String(row.key)), s.*(row.field)) && ok;
    // Must be read before the spacing check below, which uses the count to decide how many
    // crossovers matter.
    ok = count(object.value("multibandCount"), 2.0f, 4.0f, s.multibandCount) && ok;

    QJsonArray const eq = elements(object.value("eqDb"), 3, ok);
    for (qsizetype i = 0; ok && i < 3; ++i)
        ok = level(eq.at(i), -6.0f, 6.0f, s.eqDb[static_cast<std::size_t>(i)]);
    QJsonArray const crossovers = elements(object.value("crossovers"), 3, ok);
    for (qsizetype i = 0; ok && i < 3; ++i)
        ok = level(crossovers.at(i), 30.0f, 17640.0f, s.crossovers[static_cast<std::size_t>(i)]);
    // All four bands are read and range-checked even when multibandCount is smaller, so the unused
    // ones must hold valid numbers too.
    for (auto const &row : kBandLevels) {
        QJsonArray const band = elements(object.value(QLatin1String(row.key)), 4, ok);
        for (qsizetype i = 0; ok && i < 4; ++i)
            ok = level(band.at(i), row.low, row.high, s.bands[static_cast<std::size_t>(i)].*(row.field));
    }
    // Bands must stay far enough apart for the crossover filters; checked in single precision.
    for (std::int32_t i = 1; ok && i <= s.multibandCount - 2; ++i) {
        // Each crossover in use must lie more than 1.3 times above the one before: after 200 Hz
        // the next must exceed 260 Hz. With a count of 4 two pairs are compared, with 3 only the
        // first, and with 2 the loop does not run.
        float const floor = s.crossovers[static_cast<std::size_t>(i - 1)] * 1.3f;
        ok = s.crossovers[static_cast<std::size_t>(i)] > floor;
    }
    // toObject gives an empty object for any other type, whose missing fields then fail their own
    // type checks.
    ok = decodePitch(object.value("pitch").toObject(), s.pitch) && ok;
    ok = decodeMorph(object.value("morph").toObject(), s.morph) && ok;
    // The transform has the last word on morph and pitch together. The short circuit means it is
    // asked only once each value has passed its own check.
    return ok && effects::VoiceTransformProcessor::valid(s.morph, s.pitch);
}

// Compared as a number, so true, "1" and 1.5 are all refused.
bool isSchemaOne(QJsonValue const &value) { return value.isDouble() && value.toDouble() == 1.0; }

} // namespace

// Also defines the key set that decodeSettings demands, so a key added here becomes mandatory
// there.
QJsonObject encodeSettings(Settings const &s)
{
    QJsonObject object{{"schemaVersion", 1},
                       {"eqDb", floats(s.eqDb)},
                       {"pitch", encodePitch(s.pitch)},
                       {"morph", encodeMorph(s.morph)},
                       {"multibandCount", s.multibandCount},
                       {"crossovers", floats(s.crossovers)}};
    encodeLevels(object, kLevels, s);
    for (auto const &row : kSwitches)
        object.insert(QLatin1String(row.key), s.*(row.field));
    for (auto const &row : kBandLevels) {
        QJsonArray band;
        for (auto const &b : s.bands)
            band.append(widened(b.*(row.field)));
        object.insert(QLatin1String(row.key), band);
    }
    return object;
}

bool decodeSettings(QJsonObject const &object, Settings &settings, QString &error)
{
    // keys() returns a sorted list, so the comparison ignores the order in the text but catches a
    // missing key as well as an extra one. The two nested objects need comparisons of their own,
    // because the outer list holds only their names.
    QJsonObject const reference = encodeSettings(Settings{});
    if (object.keys() != reference.keys() || !isSchemaOne(object.value("schemaVersion"))
        || object.value("pitch").toObject().keys() != reference.value("pitch").toObject().keys()
        || object.value("morph").toObject().keys() != reference.value("morph").toObject().keys()) {
        error = QStringLiteral("智能人声配置版本或字段无效");
        return false;
    }
    // Decoding into a local record keeps the caller's settings whole when a value halfway through
    // is refused.
    Settings decoded;
    if (!decodeValues(object, decoded)) {
        error = QStringLiteral("智能人声参数类型、范围或音阶无效");
        return false;
    }
    settings = decoded;
    error.clear();
    return true;
}

// The settings keep their own schemaVersion inside this envelope, and both versions are checked on
// decoding.
QJsonObject encodeControlState(ControlState const &state)
{
    QJsonArray locks;
    for (bool lock : state.locks)
        locks.append(lock);
    return {{"schemaVersion", 1},
            {"settings", encodeSettings(state.settings)},
            {"scene", state.scene},
            {"frozen", state.frozen},
            {"locks", locks}};
}

bool decodeControlState(QJsonObject const &object, ControlState &state, QString &error)
{
    QJsonValue const scene = object.value("scene");
    // Reads as 0 when scene is missing or not a number. As 0 is a valid scene, the isDouble test
    // below is what tells the two apart.
    double const sceneValue = scene.toDouble();
    QJsonArray const locks = object.value("locks").toArray();
    bool const envelope = object.keys() == encodeControlState(ControlState{}).keys()
        && isSchemaOne(object.value("schemaVersion")) && scene.isDouble() && std::isfinite(sceneValue)
        && sceneValue >= 0 && sceneValue <= 4 && std::floor(sceneValue) == sceneValue
        && object.value("frozen").isBool() && object.value("locks").isArray() && locks.size() == 7;
    if (!envelope) {
        error = QStringLiteral("智能人声控制状态无效");
        return false;
    }
    ControlState decoded;
    // The envelope check has already fixed the length at 7; what remains is that each entry is a
    // boolean.
    for (qsizetype i = 0; i < 7; ++i) {
        if (!isSwitch(locks.at(i), decoded.locks[static_cast<std::size_t>(i)])) {
            error = QStringLiteral("锁参状态无效");
            return false;
        }
    }
    // On failure decodeSettings has already written its own message, which is passed on unchanged.
    if (!decodeSettings(object.value("settings").toObject(), decoded.settings, error))
        return false;
    // The cast is exact, since the envelope check let through only the whole numbers 0 to 4.
    decoded.scene = static_cast<std::int32_t>(sceneValue);
    decoded.frozen = object.value("frozen").toBool();
    state = decoded;
    error.clear();
    return true;
}

} // namespace parv::pro
