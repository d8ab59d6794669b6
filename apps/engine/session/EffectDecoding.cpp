/*
 * Turns the JSON parameters of one effect into typed settings and refuses what does not fit.
 * decodeModule is the way in: it hands the voice changer and the open-source kinds to their own
 * decoders, fills in keys that older documents lack, compares the key set with moduleDefaults,
 * then picks a decoder from kKindDecoders or reads the object key by key as a voice stage. Helpers
 * write into the effect while they check, and their && chains stop at the first bad value. Denoise
 * calls decodeModule once more to read its gate keys as an expander.
 */
#include "session/EffectDecoding.h"

#include "effects/VoiceTransformProcessor.h"
#include "session/Effect.h"
#include "session/EffectDefaults.h"
#include "session/EffectKinds.h"
#include "session/OpenSourceParameters.h"
#include "session/ParameterRules.h"
#include "session/VoiceChangerParameters.h"
#include "session/VoiceCodec.h"

#include <parv/plugins/StateValue.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <variant>

namespace parv::engine {

namespace {

using session::Effect;
using V = VoiceSettings;
using O = VoiceModule::Options;

// Keys of the voice stage kinds whose ranges differ from the voice settings codec's.
struct StageKey {
    const char *key;
    std::variant<float V::*, std::array<float, 6> V::*, float O::*, bool O::*, bool Effect::*> target;
    double low = 0;
    double high = 0;
};

constexpr std::array<StageKey, 15> kStageKeys{{
    {"gateThresholdDb", &V::gateThresholdDb, -80, 0},
    {"gateRatio", &V::gateRatio, 1, 10},
    {"gateRangeDb", &V::gateRangeDb, 0, 60},
    {"gateAttackMs", &V::gateAttackMs, 0.1, 100},
    {"gateHoldMs", &V::gateHoldMs, 0, 500},
    {"gateReleaseMs", &V::gateReleaseMs, 10, 2000},
    {"eqQ", &V::eqQ, 0.1, 18},
    {"linearPhase", &Effect::linearPhase},
    // The linear factors of -24 dB and +24 dB.
    {"makeupGain", &V::makeupGain, 0.06309573444801933, 15.848931924611133},
    {"compressorAutoMakeup", &O::compressorAutoMakeup},
    {"deessRelative", &O::deessRelative},
    {"reverbSeconds", &V::reverbSeconds, 0.1, 10},
    {"preDelayMs", &V::preDelayMs, 0, 200},
    {"reverbModDepthMs", &O::reverbModDepthMs, 0, 2},
    {"reverbModRateHz", &O::reverbModRateHz, 0.05, 2},
}};

// Checks one value against its rule and stores it in the voice settings, the voice options or the
// effect itself. std::visit picks the overload by the member pointer's type, so a new alternative
// in StageKey::target needs an overload here before the code compiles.
bool decodeStageKey(StageKey const &rule, QJsonValue const &value, Effect &effect)
{
    struct Visitor {
        StageKey const &rule;
        QJsonValue const &value;
        Effect &effect;
        bool operator()(float V::*m) const { return rules::number(value, rule.low, rule.high, effect.voice.*m); }
        bool operator()(float O::*m) const { return rules::number(value, rule.low, rule.high, effect.voiceOptions.*m); }
        bool operator()(bool O::*m) const { return rules::boolean(value, effect.voiceOptions.*m); }
        bool operator()(bool Effect::*m) const { return rules::boolean(value, effect.*m); }
        bool operator()(std::array<float, 6> V::*m) const
        {
            QJsonArray const array = value.toArray();
            if (!value.isArray() || array.size() != 6)
                return false;
            // The six values are gathered apart and stored together, so five good bands and one
            // bad one leave the old array as it was.
            std::array<float, 6> parsed{};
            for (int i = 0; i < 6; ++i) {
                if (!rules::number(array.at(i), rule.low, rule.high, parsed[i]))
                    return false;
            }
            effect.voice.*m = parsed;
            return true;
        }
    };
    return std::visit(Visitor{rule, value, effect}, rule.target);
}

// Works in two passes: each key is checked and stored first, then the rules between fields are
// tested on the finished settings. It does not ask whether a key belongs to the kind, since
// decodeModule has already compared the key set.
bool decodeVoiceStage(QString const &kind, QJsonObject const &p, Effect &effect, QString &error)
{
    for (auto it = p.constBegin(); it != p.constEnd(); ++it) {
        auto const own = std::find_if(kStageKeys.begin(), kStageKeys.end(),
                                      [&](StageKey const &rule) { return it.key() == QLatin1String(rule.key); });
        QString ignored;
        bool const ok = own != kStageKeys.end() ? decodeStageKey(*own, it.value(), effect)
                                                : setVoiceField(effect.voice, it.key(), it.value(), ignored);
        if (!ok) {
            error = QStringLiteral("效果器参数类型或范围无效：") + it.key();
            return false;
        }
    }
    // The low and high cut are separate keys, so they can be compared only once the loop has
    // stored both. Equal values are refused too: 200 Hz against 200 Hz fails the strict test.
    V const &v = effect.voice;
    if (kind == QLatin1String("expander") && !(v.gateSidechainHPHz < v.gateSidechainLPHz)) {
        error = QStringLiteral("侧链低切必须低于高切");
        return false;
    }
    if (kind == QLatin1String("reverb") && !(v.reverbLowCutHz < v.reverbHighCutHz)) {
        error = QStringLiteral("混响低切必须低于高切");
        return false;
    }
    if (kind == QLatin1String("equalizer")) {
        for (int band = 0; band < 6; ++band) {
            // Types 0 to 2 may be dynamic. Type 3 is refused here only when eqDynamic is set for
            // the same band.
            if (v.eqDynamic[band] && (v.eqType[band] < 0 || v.eqType[band] > 2)) {
                error = QStringLiteral("动态均衡仅支持钟形与搁架");
                return false;
            }
        }
        for (int band = 0; band < 6; ++band) {
            if (effect.linearPhase && v.eqDynamic[band]) {
                error = QStringLiteral("线性相位均衡不能与动态频段同时启用");
                return false;
            }
        }
    }
    return true;
}

bool decodeTransform(QJsonObject const &p, effects::MorphSettings &m)
{
    m.enabled = true;
    return rules::number(p["semitones"], -12, 12, m.semitones)
        && rules::number(p["formantSemitones"], -12, 12, m.formantSemitones)
        && rules::number(p["color"], -1, 1, m.color) && rules::number(p["grain"], 0, 1, m.grain)
        && rules::number(p["width"], 0, 2, m.width) && rules::number(p["strength"], 0, 1, m.strength)
        && rules::number(p["wet"], 0, 1, m.wet) && rules::number(p["outputDb"], -24, 12, m.outputDb);
}

bool decodePitch(QJsonObject const &p, effects::CorrectionSettings &c)
{
    c.enabled = true;
    bool ok = rules::boolean(p["preserveFormants"], c.preserveFormants) && rules::integer(p["key"], 0, 11, c.key)
        && rules::integer(p["scale"], 0, 3, c.scale) && rules::number(p["referenceHz"], 430, 450, c.referenceHz)
        && rules::number(p["speedMs"], 0, 500, c.speedMs) && rules::number(p["strength"], 0, 1, c.strength)
        && rules::number(p["hysteresisCents"], 0, 100, c.hysteresisCents)
        && rules::number(p["toleranceCents"], 0, 100, c.toleranceCents)
        && rules::number(p["minConfidence"], 0, 1, c.minConfidence);
    QJsonArray const notes = p["notes"].toArray();
    ok = ok && p["notes"].isArray() && notes.size() == 12;
    for (int i = 0; ok && i < 12; ++i)
        ok = rules::boolean(notes.at(i), c.notes[i]);
    // Each value has passed its own range by now. This last call lets the processor judge the
    // correction settings as a whole, with default morph settings in the other slot.
    return ok && effects::VoiceTransformProcessor::valid(effects::MorphSettings{}, c);
}

bool decodeStereo(QJsonObject const &p, effects::StereoSettings &s)
{
    return rules::integer(p["mode"], 0, 5, s.mode) && rules::boolean(p["swap"], s.swap)
        && rules::boolean(p["invertLeft"], s.invertLeft) && rules::boolean(p["invertRight"], s.invertRight)
        && rules::number(p["width"], 0, 2, s.width) && rules::number(p["outputDb"], -24, 12, s.outputDb);
}

// The range admits 1 to 8 for oversample and the bit test then keeps the powers of two: 6 & 5
// gives 4 and is refused, 8 & 7 gives 0 and passes. The lower limit of 1 is needed because 0 would
// also pass the bit test.
bool decodeSoftClip(QJsonObject const &p, effects::SoftClipSettings &s)
{
    return rules::number(p["driveDb"], -24, 36, s.driveDb) && rules::number(p["ceilingDb"], -24, 0, s.ceilingDb)
        && rules::number(p["knee"], 0, 1, s.knee) && rules::number(p["wet"], 0, 1, s.wet)
        && rules::number(p["outputDb"], -24, 12, s.outputDb) && rules::integer(p["oversample"], 1, 8, s.oversample)
        && (s.oversample & (s.oversample - 1)) == 0; // 1, 2, 4 or 8
}

bool decodeAdaptiveEq(QJsonObject const &p, effects::AdaptiveEqSettings &s)
{
    bool ok = rules::boolean(p["freeze"], s.freeze) && rules::boolean(p["matchLevel"], s.matchLevel)
        && rules::integer(p["target"], 0, 3, s.target) && rules::number(p["strength"], 0, 1, s.strength)
        && rules::number(p["learnSeconds"], 0.1, 60, s.learnSeconds);
    QJsonArray const bands = p["bands"].toArray();
    QJsonArray const targetDb = p["targetDb"].toArray();
    ok = ok && p["bands"].isArray() && bands.size() == 3 && p["targetDb"].isArray() && targetDb.size() == 3;
    for (int i = 0; ok && i < 3; ++i)
        ok = rules::boolean(bands.at(i), s.bandEnabled[i]) && rules::number(targetDb.at(i), -60, 20, s.targetDb[i]);
    return ok;
}

bool decodeResonanceNode(QJsonValue const &value, effects::ResonanceNode &node)
{
    QJsonObject const n = value.toObject();
    // keys() returns the names in sorted order, so this list must stay sorted as well. The order
    // in the document does not matter, but a missing or extra key refuses the node.
    return value.isObject() && n.keys() == QStringList{"enabled", "frequencyHz", "q", "sensitivityDb"}
        && rules::boolean(n["enabled"], node.enabled) && rules::number(n["frequencyHz"], 20, 20000, node.frequencyHz)
        && rules::number(n["sensitivityDb"], -12, 12, node.sensitivityDb) && rules::number(n["q"], 0.3, 18, node.q);
}

bool decodeResonance(QJsonObject const &p, effects::ResonanceSettings &s)
{
    std::int32_t quality = 0;
    bool ok = rules::integer(p["mode"], 0, 1, s.mode) && rules::integer(p["stereo"], 0, 3, s.stereo)
        && rules::integer(p["quality"], 0, 2, quality) && rules::number(p["strength"], 0, 10, s.strength)
        && rules::number(p["attackMs"], 0.1, 200, s.attackMs) && rules::number(p["releaseMs"], 10, 2000, s.releaseMs)
        && rules::number(p["sharpness"], 1, 10, s.sharpness) && rules::number(p["selectivity"], 1, 10, s.selectivity)
        && rules::number(p["wet"], 0, 1, s.wet) && rules::number(p["outputDb"], -24, 24, s.outputDb)
        && rules::number(p["balance"], -1, 1, s.balance);
    if (ok)
        s.quality = static_cast<effects::ResonanceQuality>(quality);
    QJsonArray const nodes = p["nodes"].toArray();
    // The count is capped by the size of s.nodes, which keeps the index in the loop below within
    // bounds. An empty list is accepted and gives a nodeCount of 0.
    ok = ok && p["nodes"].isArray() && nodes.size() <= static_cast<qsizetype>(s.nodes.size());
    if (ok)
        s.nodeCount = static_cast<std::uint64_t>(nodes.size());
    for (qsizetype i = 0; ok && i < nodes.size(); ++i)
        ok = decodeResonanceNode(nodes.at(i), s.nodes[static_cast<std::size_t>(i)]);
    QString sidechain;
    ok = ok && rules::text(p["sidechainChannelId"], 96, true, &sidechain);
    if (ok)
        s.sidechain = !sidechain.isEmpty();
    return ok;
}

// The decimal text of an unsigned 32-bit integer in its shortest form.
bool parameterIdKey(QString const &key)
{
    // Ten characters are enough for 4294967295. A leading zero is refused unless it is the whole
    // key, so 0 passes and 07 does not, and each id has a single spelling.
    if (key.isEmpty() || key.size() > 10 || (key.size() > 1 && key.front() == u'0'))
        return false;
    for (QChar c : key) {
        if (c < u'0' || c > u'9')
            return false;
    }
    // Ten digits can exceed 32 bits but always fit in 64, so the conversion cannot overflow and
    // 4294967296 is caught by the comparison.
    return key.toULongLong() <= 4294967295ULL;
}

// Mostly a check: only latencyFrames and tailFrames are stored in the effect. The path, the names,
// the parameter values and the state are tested but not copied.
bool decodeVst3(QJsonObject const &p, Effect &effect)
{
    QString classId;
    bool ok = rules::text(p["modulePath"], 32767, false) && rules::text(p["classId"], 32, false, &classId)
        && classId.size() == 32 && rules::text(p["name"], 256, false)
        && rules::text(p["sidechainChannelId"], 96, true)
        && rules::integer(p["latencyFrames"], 0, 192000, effect.latencyFrames)
        && rules::integer(p["tailFrames"], 0, 2147483647, effect.tailFrames) && p["values"].isObject();
    ok = ok && plugins::state::validClassId(classId);
    QJsonObject const values = p["values"].toObject();
    ok = ok && values.size() <= 16384;
    for (auto it = values.constBegin(); ok && it != values.constEnd(); ++it) {
        double unused = 0;
        ok = parameterIdKey(it.key()) && rules::number(it.value(), 0, 1, unused);
    }
    QString ignored;
    QJsonValue const state = p["state"];
    ok = ok && plugins::state::validateValue(state, ignored);
    // A state object must belong to the same class. The id from the parameters is upper-cased
    // before comparing and the one in the state is taken as written, so a state id in lower-case
    // letters does not match.
    if (ok && state.isObject())
        ok = state.toObject().value("classId").toString() == classId.toUpper();
    return ok;
}

// Reads the noise reduction keys directly and passes the gate keys, and only those, to
// decodeModule as an expander, which would refuse an extra key such as mode.
bool decodeDenoise(QJsonObject const &p, Effect &effect)
{
    std::uint32_t mode = 0;
    bool ok = rules::integer(p["mode"], 0, 1, mode) && rules::number(p["strength"], 0, 1, effect.denoise.strength)
        && rules::boolean(p["preserveNatural"], effect.denoise.preserveNatural)
        && rules::boolean(p["preserveHigh"], effect.denoise.preserveHigh)
        && rules::boolean(p["gateEnabled"], effect.gateEnabled);
    if (!ok)
        return false;
    QJsonObject expander;
    for (QString const &key : moduleFields("expander"))
        expander.insert(key, p.value(key));
    // A separate Effect is needed because decodeModule also sets the type, which must stay denoise
    // in the real one. Every expander key ends up in voice, so that block is all that is taken
    // over.
    Effect gate;
    QString ignored;
    if (!decodeModule("expander", expander, gate, ignored))
        return false;
    effect.voice = gate.voice;
    effect.denoise.mode = mode;
    return true;
}

// The decoders return only true or false, so each kind has one fixed message for all its failures.
// The captureless lambdas in the table adapt decoders that take just their own settings block.
struct KindDecoder {
    const char *kind;
    bool (*decode)(QJsonObject const &, Effect &);
    const char *message;
};

const KindDecoder kKindDecoders[] = {
    {"denoise", decodeDenoise, "降噪参数类型或范围无效"},
    {"transform", [](QJsonObject const &p, Effect &e) { return decodeTransform(p, e.morph); },
     "人声变形参数类型或范围无效"},
    {"pitch", [](QJsonObject const &p, Effect &e) { return decodePitch(p, e.correction); },
     "音高校正参数、十二音级或自定义音阶无效"},
    {"stereo", [](QJsonObject const &p, Effect &e) { return decodeStereo(p, e.stereo); }, "立体声参数类型或范围无效"},
    {"softclip", [](QJsonObject const &p, Effect &e) { return decodeSoftClip(p, e.softClip); },
     "软削波参数或过采样倍数无效"},
    {"adaptiveeq", [](QJsonObject const &p, Effect &e) { return decodeAdaptiveEq(p, e.adaptiveEq); },
     "自适应均衡参数或目标曲线无效"},
    {"resonance", [](QJsonObject const &p, Effect &e) { return decodeResonance(p, e.resonance); },
     "共振抑制参数、节点或侧链引用无效"},
    {"vst3", decodeVst3, "VST3 身份、状态、参数或延迟无效"},
};

// For kinds other than oss.denoise the parameters are only validated and the type is set; no
// values are copied into the effect.
bool decodeOpenSource(QString const &kind, QJsonObject const &parameters, Effect &effect, QString &error)
{
    if (!validateOpenSourceParameters(kind, parameters, error))
        return false;
    moduleType(kind, effect.type);
    if (kind == QLatin1String("oss.denoise")) {
        effect.denoise.enabled = true;
        effect.denoise.mode = 0;
        // A document written before the residual attenuation existed reads 0.
        effect.denoise.strength = static_cast<float>(parameters.value("strength").toDouble());
        effect.denoise.residualAttenuationDb = static_cast<float>(parameters.value("residualAttenuationDb").toDouble());
        effect.denoise.preserveNatural = false;
        effect.denoise.preserveHigh = false;
        effect.gateEnabled = false;
    }
    return true;
}

} // namespace

bool decodeModule(QString const &kind, QJsonObject const &parameters, Effect &effect, QString &error)
{
    if (kind == QLatin1String("voicechanger")) {
        effects::VoiceChangerSettings settings;
        QString message;
        if (!decodeVoiceChangerParameters(parameters, settings, message)) {
            error = message;
            return false;
        }
        effect.type = session::EffectType::VoiceChanger;
        effect.voiceChanger = settings;
        return true;
    }
    if (isOpenSourceEffect(kind))
        return decodeOpenSource(kind, parameters, effect, error);

    // A copy, since the migrations add keys and must run before the key sets are compared;
    // otherwise the older documents would be refused as incomplete.
    QJsonObject p = parameters;
    // Migrations of documents written before these keys existed.
    if (kind == QLatin1String("equalizer") && !p.contains("linearPhase"))
        p.insert("linearPhase", false);
    // All ten gate keys are set from the expander's defaults, not from denoise's own, and replace
    // gate values already present. The gate is then marked as off.
    if (kind == QLatin1String("denoise") && !p.contains("gateEnabled")) {
        QJsonObject const gate = moduleDefaults("expander");
        for (auto it = gate.constBegin(); it != gate.constEnd(); ++it)
            p.insert(it.key(), it.value());
        p.insert("gateEnabled", false);
    }
    // Both key lists come out sorted, so comparing them tests for equal sets whatever the order in
    // the document. An unknown kind stops at moduleType, before its defaults are looked up.
    if (!moduleType(kind, effect.type) || p.keys() != moduleDefaults(kind).keys()) {
        error = QStringLiteral("效果器参数必须完整且无未知字段");
        return false;
    }
    for (auto const &decoder : kKindDecoders) {
        if (kind == QLatin1String(decoder.kind)) {
            if (decoder.decode(p, effect))
                return true;
            error = QString::fromUtf8(decoder.message);
            return false;
        }
    }
    return decodeVoiceStage(kind, p, effect, error);
}

} // namespace parv::engine
