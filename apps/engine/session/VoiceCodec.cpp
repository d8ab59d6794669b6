/*
 * Converts a voice chain's settings to JSON and writes single fields back from JSON, both driven
 * by one table of keys, member pointers and ranges. The encoder walks the whole table; the setter
 * looks up one row and lets the member's type choose between a scalar and a six-band array. Values
 * are parsed into a temporary and stored only when everything about them is accepted. A new field
 * needs one row in the table, and also a new alternative in Target if its type is not there yet.
 */
#include "session/VoiceCodec.h"

#include "effects/VoiceSettings.h"
#include "session/ParameterRules.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <variant>

namespace parv::engine {

namespace {

using V = VoiceSettings;
using Floats = std::array<float, 6>;
using Ints = std::array<std::int32_t, 6>;
using Bools = std::array<bool, 6>;
using Target = std::variant<float V::*, bool V::*, std::int32_t V::*, Floats V::*, Ints V::*, Bools V::*>;

struct Field {
    const char *key;
    // The alternative held decides how the value is parsed and whether it is an array. For arrays,
    // low and high apply to each of the six elements, and for booleans they are not used.
    Target target;
    double low = 0;
    double high = 0;
    bool wholeSections = false; // a slope: a multiple of 12 dB per octave
};

// One row per key, in the order the encoder writes them.
constexpr std::array<Field, 65> kFields{{
    {"gain", &V::gain, 0, 8},
    {"reverbMix", &V::reverbMix, 0, 1},
    {"thresholdDb", &V::thresholdDb, -60, 0},
    {"ratio", &V::ratio, 1, 20},
    {"attackMs", &V::attackMs, 0.1, 200},
    {"releaseMs", &V::releaseMs, 10, 2000},
    {"deessAmount", &V::deessAmount, 0, 1},
    {"gateThresholdDb", &V::gateThresholdDb, -90, -10},
    {"kneeDb", &V::kneeDb, 0, 24},
    {"makeupGain", &V::makeupGain, 0.1, 8},
    {"deessHz", &V::deessHz, 1000, 21600},
    {"reverbSeconds", &V::reverbSeconds, 0.1, 6},
    {"preDelayMs", &V::preDelayMs, 0, 80},
    {"denoiseStrength", &V::denoiseStrength, 0, 1},
    {"limiterCeilingDb", &V::limiterCeilingDb, -12, -0.1},
    {"limiterReleaseMs", &V::limiterReleaseMs, 10, 1000},
    {"gateRatio", &V::gateRatio, 1, 20},
    {"gateRangeDb", &V::gateRangeDb, 0, 80},
    {"gateKneeDb", &V::gateKneeDb, 0, 24},
    {"gateAttackMs", &V::gateAttackMs, 0.1, 200},
    {"gateHoldMs", &V::gateHoldMs, 0, 2000},
    {"gateReleaseMs", &V::gateReleaseMs, 10, 3000},
    {"gateHysteresisDb", &V::gateHysteresisDb, 0, 12},
    {"gateSidechainHPHz", &V::gateSidechainHPHz, 0, 1000},
    {"gateSidechainLPHz", &V::gateSidechainLPHz, 1000, 21600},
    {"compressorRmsMs", &V::compressorRmsMs, 1, 100},
    {"compressorSidechainHPHz", &V::compressorSidechainHPHz, 0, 1000},
    {"compressorMix", &V::compressorMix, 0, 1},
    {"deessBandwidthOct", &V::deessBandwidthOct, 0.1, 4},
    {"deessThresholdDb", &V::deessThresholdDb, -60, 0},
    {"deessRangeDb", &V::deessRangeDb, 0, 30},
    {"deessRatio", &V::deessRatio, 1, 20},
    {"deessAttackMs", &V::deessAttackMs, 0.1, 50},
    {"deessReleaseMs", &V::deessReleaseMs, 10, 1000},
    {"reverbRoomSize", &V::reverbRoomSize, 0.1, 1},
    {"reverbDiffusion", &V::reverbDiffusion, 0, 1},
    {"reverbDampingHz", &V::reverbDampingHz, 500, 18000},
    {"reverbLowCutHz", &V::reverbLowCutHz, 20, 1000},
    {"reverbHighCutHz", &V::reverbHighCutHz, 1000, 21600},
    {"reverbEarlyMix", &V::reverbEarlyMix, 0, 1},
    {"reverbWidth", &V::reverbWidth, 0, 2},
    {"limiterLookaheadMs", &V::limiterLookaheadMs, 1, 5},
    {"enabled", &V::enabled},
    {"gate", &V::gate},
    {"eq", &V::eq},
    {"compressor", &V::compressor},
    {"deesser", &V::deesser},
    {"reverb", &V::reverb},
    {"limiter", &V::limiter},
    {"denoise", &V::denoise},
    {"limiterTruePeak", &V::limiterTruePeak},
    {"compressorDetector", &V::compressorDetector, 0, 1},
    {"deessMode", &V::deessMode, 0, 1},
    {"eqDb", &V::eqDb, -18, 18},
    {"eqHz", &V::eqHz, 20, 21600},
    {"eqQ", &V::eqQ, 0.1, 10},
    {"eqThresholdDb", &V::eqThresholdDb, -60, 0},
    {"eqRangeDb", &V::eqRangeDb, -18, 18},
    {"eqRatio", &V::eqRatio, 1, 20},
    {"eqAttackMs", &V::eqAttackMs, 0.1, 200},
    {"eqReleaseMs", &V::eqReleaseMs, 10, 3000},
    {"eqType", &V::eqType, 0, 5},
    {"eqSlope", &V::eqSlope, 12, 48, true},
    {"eqBandEnabled", &V::eqBandEnabled},
    {"eqDynamic", &V::eqDynamic},
}};

// The match is exact and case-sensitive, so "Gain" finds nothing. The pointer refers to the static
// table and stays valid; null means the key is unknown.
Field const *findField(QString const &key)
{
    for (auto const &field : kFields) {
        if (key == QLatin1String(field.key))
            return &field;
    }
    return nullptr;
}

bool readElement(QJsonValue const &value, Field const &field, float &out)
{
    return rules::number(value, field.low, field.high, out);
}

// The range is checked first, then the step: 30 lies between 12 and 48 but 30 % 12 is 6, so a
// slope of 30 is refused, while 24 passes. Because the step is tested on out, out can hold a
// refused value on return; callers pass a temporary and drop it.
bool readElement(QJsonValue const &value, Field const &field, std::int32_t &out)
{
    return rules::integer(value, field.low, field.high, out) && (!field.wholeSections || out % 12 == 0);
}

bool readElement(QJsonValue const &value, Field const &, bool &out) { return rules::boolean(value, out); }

template <typename T>
bool setScalar(V &voice, T V::*member, QJsonValue const &value, Field const &field)
{
    // Parsing goes to a local value so that the record keeps its old content when the value is
    // refused.
    T parsed{};
    if (!readElement(value, field, parsed))
        return false;
    voice.*member = parsed;
    return true;
}

template <typename T>
bool setBands(V &voice, std::array<T, 6> V::*member, QJsonValue const &value, Field const &field)
{
    if (!value.isArray())
        return false;
    QJsonArray const array = value.toArray();
    // Exactly six elements are needed: a shorter array is not padded and a longer one is not cut.
    if (array.size() != 6)
        return false;
    std::array<T, 6> parsed{};
    for (int i = 0; i < 6; ++i) {
        if (!readElement(array.at(i), field, parsed[i]))
            return false;
    }
    voice.*member = parsed; // all six at once, or none
    return true;
}

// A float is widened without rounding, so a stored 0.1f is written as 0.10000000149011612 and not
// as 0.1. Casting that double back to float gives the same stored value.
template <typename T>
QJsonValue toJson(T value)
{
    if constexpr (std::is_same_v<T, float>)
        return QJsonValue(static_cast<double>(value));
    else if constexpr (std::is_same_v<T, bool>)
        return QJsonValue(value);
    else
        return QJsonValue(static_cast<qint64>(value));
}

} // namespace

QJsonObject encodeVoice(VoiceSettings const &voice)
{
    QJsonObject object;
    for (auto const &field : kFields) {
        std::visit(
            [&](auto member) {
                auto const &stored = voice.*member;
                using Stored = std::decay_t<decltype(stored)>;
                // The array types must be split off at compile time, since toJson takes one
                // element and its integer cast would not compile for an array.
                if constexpr (std::is_same_v<Stored, Floats> || std::is_same_v<Stored, Ints>
                              || std::is_same_v<Stored, Bools>) {
                    QJsonArray array;
                    for (auto element : stored)
                        array.append(toJson(element));
                    object.insert(QLatin1String(field.key), array);
                } else {
                    object.insert(QLatin1String(field.key), toJson(stored));
                }
            },
            field.target);
    }
    return object;
}

// Returns before touching the record if the key is unknown. Otherwise std::visit turns the row's
// member pointer into a typed one, and the setter chosen for it checks the value before storing
// it.
bool setVoiceField(VoiceSettings &voice, QString const &key, QJsonValue const &value, QString &error)
{
    Field const *field = findField(key);
    if (!field) {
        error = QStringLiteral("未知处理参数：") + key;
        return false;
    }
    bool const ok = std::visit(
        [&](auto member) {
            using Stored = std::decay_t<decltype(voice.*member)>;
            if constexpr (std::is_same_v<Stored, Floats> || std::is_same_v<Stored, Ints>
                          || std::is_same_v<Stored, Bools>)
                return setBands(voice, member, value, *field);
            else
                return setScalar(voice, member, value, *field);
        },
        field->target);
    if (!ok)
        error = QStringLiteral("参数类型或范围无效：") + key;
    return ok;
}

} // namespace parv::engine
