/*
 * Decodes, lists and describes the parameters of a voice changer from a single table. A row ties a
 * JSON key to a settings member, a default and a range, so the defaults, the metadata and the
 * decoder stay in step when a row changes. Decoding compares the key set with that of the
 * defaults, checks each value against its row, then checks the rules that span several values, and
 * copies the result to the caller at the end.
 */
#include "session/VoiceChangerParameters.h"

#include "effects/VoiceChangerProcessor.h"
#include "session/ParameterRules.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <variant>

namespace parv::engine {

namespace {

using S = effects::VoiceChangerSettings;

struct Parameter {
    const char *key;
    // The member type held here picks the decoder in decodeOne and the type reported in the
    // metadata, so a row has no separate type column.
    std::variant<float S::*, bool S::*, std::uint32_t S::*> field;
    double defaultValue = 0; // for the two switches: 1 is true
    double low = 0;
    double high = 0;
    const char *unit = "";
};

constexpr std::array<Parameter, 16> kParameters{{
    {"mode", &S::mode, 0, 0, 1, ""},
    {"semitones", &S::semitones, 0, -24, 24, "semitones"},
    {"cents", &S::cents, 0, -200, 200, "cents"},
    {"formantSemitones", &S::formantSemitones, 0, -24, 24, "semitones"},
    {"formantCents", &S::formantCents, 0, -200, 200, "cents"},
    {"formantCompensation", &S::formantCompensation, 1},
    {"tonalityHz", &S::tonalityHz, 5000, 200, 20000, "Hz"},
    {"tiltDb", &S::tiltDb, 0, -6, 6, "dB"},
    {"tiltCentreHz", &S::tiltCentreHz, 1000, 200, 20000, "Hz"},
    {"tiltAutomatic", &S::tiltAutomatic, 1},
    {"ringHz", &S::ringHz, 60, 0, 2000, "Hz"},
    {"ringMix", &S::ringMix, 0, 0, 1, ""},
    {"highpassHz", &S::highpassHz, 20, 20, 20000, "Hz"},
    {"lowpassHz", &S::lowpassHz, 20000, 20, 20000, "Hz"},
    {"wet", &S::wet, 1, 0, 1, ""},
    {"outputDb", &S::outputDb, 0, -24, 12, "dB"},
}};

bool isSwitch(Parameter const &p) { return std::holds_alternative<bool S::*>(p.field); }
bool isInteger(Parameter const &p) { return std::holds_alternative<std::uint32_t S::*>(p.field); }

QJsonValue defaultOf(Parameter const &p)
{
    if (isSwitch(p))
        return p.defaultValue != 0;
    // The cast drops a fraction: a default of 0.5 would come out as 0.
    return static_cast<qint64>(p.defaultValue); // every numeric default is whole
}

bool decodeOne(Parameter const &p, QJsonValue const &value, S &settings)
{
    return std::visit(
        [&](auto member) {
            using Field = std::decay_t<decltype(settings.*member)>;
            if constexpr (std::is_same_v<Field, bool>)
                return rules::boolean(value, settings.*member);
            else if constexpr (std::is_same_v<Field, float>)
                return rules::number(value, p.low, p.high, settings.*member);
            else
                return rules::integer(value, p.low, p.high, settings.*member);
        },
        p.field);
}

} // namespace

QJsonObject voiceChangerDefaults()
{
    QJsonObject object;
    for (auto const &p : kParameters)
        object.insert(QLatin1String(p.key), defaultOf(p));
    return object;
}

QJsonObject voiceChangerParameterMetadata()
{
    QJsonObject metadata;
    for (auto const &p : kParameters) {
        QJsonObject entry{{"default", defaultOf(p)}, {"type", isSwitch(p) ? "boolean" : "number"}};
        if (!isSwitch(p)) {
            entry.insert("min", p.low);
            entry.insert("max", p.high);
            entry.insert("unit", QLatin1String(p.unit));
            entry.insert("integer", isInteger(p));
        }
        metadata.insert(QLatin1String(p.key), entry);
    }
    return metadata;
}

bool decodeVoiceChangerParameters(QJsonObject const &parameters, effects::VoiceChangerSettings &settings,
                                  QString &error)
{
    auto fail = [&] {
        error = QStringLiteral("变声参数必须完整、有限且在有效范围内");
        return false;
    };
    // keys() is sorted, so the order of the input does not matter, but one missing or one extra
    // key refuses the whole object.
    if (parameters.keys() != voiceChangerDefaults().keys())
        return fail();
    // Filled apart from the caller's settings, so a refusal at a later row leaves no half-written
    // record behind.
    S decoded;
    for (auto const &p : kParameters) {
        if (!decodeOne(p, parameters.value(QLatin1String(p.key)), decoded))
            return fail();
    }
    // Both cutoffs can be in range and still be refused together: the comparison is strict, so
    // highpassHz 500 with lowpassHz 500 fails.
    if (!(decoded.highpassHz < decoded.lowpassHz) || !effects::VoiceChangerProcessor::valid(decoded))
        return fail();
    settings = decoded;
    error.clear();
    return true;
}

} // namespace parv::engine
