/*
 * Checks the "effects" arrays of a document and compiles them into session::Effect records.
 * decodeEffectChain limits the length, decodeEffect checks the members of one effect and claims
 * its id, and compileEffect chooses a decoder by type. The first failure ends the chain with a
 * message in error. Effects decoded before it stay in the output vector, so a caller has to
 * discard that vector on false. voice() is also used on its own and writes its result only on
 * success.
 */
#include "session/CompactJsonSize.h"
#include "session/DocumentSchema.h"

#include "session/EqOwnership.h"
#include "session/Effect.h"
#include "session/EffectKinds.h"
#include "session/EffectDecoding.h"
#include "session/PayloadChecks.h"
#include "session/SessionModel.h"
#include "effects/pro/SmartVoiceCodec.h"
#include "session/VoiceCodec.h"
#include "session/WorkspaceDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace parv::engine::schema {


namespace {

using payload::shape;
using payload::text;

// Applies to the decoded bytes, not to the base64 text, which may reach 699052 characters for a
// state of this size.
constexpr qsizetype kMaxNativeStateBytes = 524288;
constexpr qsizetype kMaxUnknownParameterBytes = 65536;

// Both limits are inclusive, and a missing "min" or "max" leaves that side open. With 0 and 1, a
// value of 1 passes and 1.01 fails.
bool nativeNumber(const QJsonObject &descriptor, const QJsonValue &value)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return false;
    const double v = value.toDouble();
    if (descriptor.contains(QLatin1String("min")) && v < descriptor.value(QLatin1String("min")).toDouble())
        return false;
    if (descriptor.contains(QLatin1String("max")) && v > descriptor.value(QLatin1String("max")).toDouble())
        return false;
    return true;
}

QStringList sortedKeys(const QJsonObject &object)
{
    return object.keys(); // QJsonObject keeps its keys sorted
}

bool nativeParameters(const QJsonObject &row, const QJsonObject &parameters, QString &error)
{
    // The key lists are sorted, so comparing them compares sets: a missing parameter and an
    // unknown one are both refused.
    if (row.value(QLatin1String("available")) != QJsonValue(true)
        || sortedKeys(parameters) != sortedKeys(row.value(QLatin1String("defaults")).toObject())) {
        error = QStringLiteral("原生效果器不可用或参数不完整");
        return false;
    }
    if (row.value(QLatin1String("typeId")).toString() == u"pro.rirezAvede") {
        // Checked by the smart-voice codec itself; the decoded settings are not kept.
        pro::Settings settings;
        // Returns here, so the descriptor loop below never sees this kind.
        return pro::decodeSettings(parameters, settings, error);
    }
    const QJsonObject descriptors = row.value(QLatin1String("parameters")).toObject();
    for (auto it = descriptors.begin(); it != descriptors.end(); ++it) {
        const QJsonObject descriptor = it.value().toObject();
        const QJsonValue value = parameters.value(it.key());
        const QString type = descriptor.value(QLatin1String("type")).toString();
        if (type == u"boolean") {
            if (!value.isBool()) {
                error = QStringLiteral("原生效果器开关类型无效");
                return false;
            }
        } else if (type == u"number") {
            if (!nativeNumber(descriptor, value)) {
                error = QStringLiteral("原生效果器参数超出范围");
                return false;
            }
        } else if (type == u"array") {
            const QJsonArray entries = value.toArray();
            // A descriptor without "length" gives -1, which no array size equals. The isArray test
            // is needed because toArray turns any other value into an empty array, which would
            // match a length of 0.
            if (!value.isArray() || entries.size() != descriptor.value(QLatin1String("length")).toInteger(-1)) {
                error = QStringLiteral("原生效果器数组形状无效");
                return false;
            }
            const QJsonArray defaults = descriptor.value(QLatin1String("default")).toArray();
            for (qsizetype i = 0; i < entries.size(); ++i) {
                // Each entry must have the kind of the default at the same index: a default of
                // [true, 0.5] accepts [false, 0.2] but not [0, 0.2]. An index past the defaults is
                // checked as a number.
                const bool ok = defaults.at(i).isBool() ? entries.at(i).isBool()
                                                        : nativeNumber(descriptor, entries.at(i));
                if (!ok) {
                    error = QStringLiteral("原生效果器数组值无效");
                    return false;
                }
            }
        } else {
            // A descriptor type that is not known here is refused rather than let through
            // unchecked.
            error = QStringLiteral("原生效果器数组形状无效");
            return false;
        }
    }
    return true;
}

bool nativeStateValid(const QJsonValue &state)
{
    // Without the abort flag Qt skips characters that are not base64 and decodes the rest; with
    // it, the result tests false. An empty string decodes without error but then fails the prefix
    // test.
    const auto decoded = QByteArray::fromBase64Encoding(state.toString().toLatin1(),
                                                        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() <= kMaxNativeStateBytes && decoded.decoded.startsWith("PLS");
}

bool compileEffect(const QString &type, const QJsonObject &parameters, session::Effect &compiled, QString &error)
{
    // The branches run from the most specific to the catch-all. A native kind whose catalogue row
    // is not available does not fail here: it falls to the last branch and is treated like an
    // unknown kind.
    session::EffectType kind = session::EffectType::Voice;
    if (type == u"voice") {
        compiled.type = session::EffectType::Voice;
        if (!voice(parameters, compiled.voice, error))
            return false;
    } else if (type == u"gain") {
        compiled.type = session::EffectType::Gain;
        // The upper limit is 18 dB, a linear factor of about 7.94; 0 dB gives 1.0.
        if (!shape(parameters, {QStringLiteral("gainDb")}, error, true)
            || !gain(parameters.value(QLatin1String("gainDb")), compiled.gain, error, 18.0))
            return false;
    } else if (moduleType(type, kind)) {
        compiled.type = kind;
        if (!decodeModule(type, parameters, compiled, error))
            return false;
    } else if ((type.startsWith(QLatin1String("free.")) || type == u"pro.rirezAvede")
               && nativeDescription(type).value(QLatin1String("available")) == QJsonValue(true)) {
        // This only validates. The compiled record gets the type alone, and the parameters are not
        // copied into it.
        if (!nativeParameters(nativeDescription(type), parameters, error))
            return false;
        compiled.type = session::EffectType::NativeModule;
    } else {
        // A kind this engine does not run stays in the document and compiles to silence.
        if (!compactJsonWithin(parameters, kMaxUnknownParameterBytes)) {
            error = QStringLiteral("未知模块状态超过 64 KiB");
            return false;
        }
        compiled.type = session::EffectType::Gain;
        compiled.gain = 0.0f;
    }
    // Runs after the branches because it depends on the type they set. A missing or empty id
    // becomes 0, meaning no sidechain; whether the named channel exists is not checked here.
    if (compiled.type == session::EffectType::Resonance || compiled.type == session::EffectType::Vst3) {
        const QString sidechain = parameters.value(QLatin1String("sidechainChannelId")).toString();
        compiled.sidechainChannel = sidechain.isEmpty() ? 0 : SessionModel::graphId(sidechain);
    }
    return true;
}

bool decodeEffect(const QJsonValue &value, QSet<QString> &seen, std::vector<session::Effect> &effects, QString &error)
{
    if (!value.isObject()) {
        error = QStringLiteral("效果实例必须为对象");
        return false;
    }
    const QJsonObject effect = value.toObject();
    // Each member is looked up once: the lookups were a large part of decoding a document.
    const QJsonValue typeValue = effect.value(QLatin1String("type"));
    const QString type = typeValue.toString();
    // The two optional members are checked against the type before the general shape check, so
    // misuse of them is reported with its own message.
    if (effect.contains(QLatin1String("nativeState"))) {
        const QJsonValue state = effect.value(QLatin1String("nativeState"));
        if (type != u"oss.matcher" || !state.isString()) {
            error = QStringLiteral("匹配状态类型无效");
            return false;
        }
        if (!nativeStateValid(state)) {
            error = QStringLiteral("匹配状态无效或过大");
            return false;
        }
    }
    if (effect.contains(QLatin1String("eqOwnership"))
        && ((type != u"free.equalizer8" && type != u"oss.equalizer")
            || !validEqOwnership(effect.value(QLatin1String("eqOwnership"))))) {
        error = QStringLiteral("均衡器来源元数据无效");
        return false;
    }
    static const QStringList optional{QStringLiteral("lockedParameterIds"), QStringLiteral("eqOwnership"),
                                      QStringLiteral("nativeState")};
    static const QStringList required{QStringLiteral("id"), QStringLiteral("type"), QStringLiteral("enabled"),
                                      QStringLiteral("parameters")};
    if (!payload::shapeWithOptional(effect, optional, required, error))
        return false;
    const QJsonValue idValue = effect.value(QLatin1String("id"));
    // The id is claimed before the remaining checks, so an effect refused further down leaves its
    // id in the set. After a failure the set must not be reused for another attempt.
    if (!id(idValue, seen, error) || !text(typeValue, 96, error, false))
        return false;
    const QJsonValue enabled = effect.value(QLatin1String("enabled"));
    if (!enabled.isBool()) {
        error = QStringLiteral("开关必须为布尔值");
        return false;
    }
    const QJsonValue parametersValue = effect.value(QLatin1String("parameters"));
    if (!parametersValue.isObject()) {
        error = QStringLiteral("效果参数无效");
        return false;
    }
    const QJsonObject parameters = parametersValue.toObject();
    // Comes after the parameters check, since the locked ids are checked against the parameters
    // object.
    if (effect.contains(QLatin1String("lockedParameterIds"))
        && !payload::lockedParameterIds(effect.value(QLatin1String("lockedParameterIds")), parameters, error))
        return false;

    // Compiled in its place: an effect record is large, and a copy per effect showed in every edit.
    session::Effect &compiled = effects.emplace_back();
    compiled.id = SessionModel::graphId(idValue.toString());
    compiled.bypass = !enabled.toBool();
    if (!compileEffect(type, parameters, compiled, error)) {
        // Removes the half-filled record. The reference `compiled` is invalid from here on.
        effects.pop_back();
        return false;
    }
    return true;
}

} // namespace

bool decodeEffectChain(const QJsonValue &value, QSet<QString> &seen, std::vector<session::Effect> &effects,
                       QString &error)
{
    // The limit counts this array only, not effects already in the vector.
    if (!value.isArray() || value.toArray().size() > kMaxChainEffects) {
        error = QStringLiteral("每条效果链最多 %1 个实例").arg(kMaxChainEffects);
        return false;
    }
    const QJsonArray chain = value.toArray();
    // Reserving for the whole chain keeps emplace_back from reallocating and moving the large
    // records one growth step at a time.
    effects.reserve(effects.size() + std::size_t(chain.size()));
    for (const QJsonValue &effect : chain)
        if (!decodeEffect(effect, seen, effects, error))
            return false;
    return true;
}

bool voice(const QJsonValue &parameters, VoiceSettings &settings, QString &error)
{
    // The key list comes from the encoder, so a field added to encodeVoice becomes required here
    // without a change to this function.
    static const QStringList keys = encodeVoice(VoiceSettings()).keys();
    if (!parameters.isObject() || parameters.toObject().keys() != keys) {
        error = QStringLiteral("人声处理参数必须完整且无未知字段");
        return false;
    }
    const QJsonObject object = parameters.toObject();
    // Fields go into a local copy, so the caller's settings stay untouched when any check fails.
    VoiceSettings decoded;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!setVoiceField(decoded, it.key(), it.value(), error))
            return false;
    // Compares pairs of fields, so it has to wait until the loop has set them all. Equal
    // frequencies are refused too: a low cut of 200 with a high cut of 200 fails.
    if (!(decoded.gateSidechainHPHz < decoded.gateSidechainLPHz) || !(decoded.reverbLowCutHz < decoded.reverbHighCutHz)) {
        error = QStringLiteral("低切频率必须低于高切频率");
        return false;
    }
    for (std::size_t band = 0; band < decoded.eqDynamic.size(); ++band) {
        // Only types 0 to 2 may be dynamic. A band of type 3 passes with its dynamic flag off and
        // fails with it on.
        if (decoded.eqDynamic[band] && decoded.eqType[band] > 2) {
            error = QStringLiteral("动态均衡仅支持钟形与搁架");
            return false;
        }
    }
    settings = decoded;
    return true;
}

} // namespace parv::engine::schema
