/*
 * Brings a document from outside into the session model. Voice changer effects with retired
 * parameters are first checked in full and rewritten to the current set; a scratch model then
 * loads the result, so a bad document fails before this model is touched. Equalizer ownership
 * records are stripped from what the scratch model accepted, except those this model can confirm
 * from its own document, and only then does the real load run.
 */
#include "session/ImportedDocuments.h"

#include "session/Effect.h"
#include "session/EffectDefaults.h"
#include "session/EqOwnership.h"
#include "session/EffectDecoding.h"
#include "session/PayloadChecks.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QSet>

namespace parv::engine {


using payload::number;

namespace {

struct LegacyNumber {
    const char *key;
    double minimum;
    double maximum;
    // Passed on to number(), like the true given for "mode" and "aiVoice".
    bool integer;
};

// Checked in this order after "mode", "aiVoice" and "correctionPreserveFormants".
constexpr LegacyNumber kLegacyNumbers[] = {
    {"correctionKey", 0, 11, true},
    {"correctionScale", 0, 3, true},
    {"correctionReferenceHz", 430, 450, false},
    {"correctionSpeedMs", 0, 500, false},
    {"correctionStrength", 0, 1, false},
    {"correctionHysteresisCents", 0, 100, false},
    {"correctionToleranceCents", 0, 100, false},
    {"correctionMinConfidence", 0, 1, false},
    {"harmonyVoices", 0, 3, true},
    {"leadDb", -60, 12, false},
};

// Drives detection, the completeness check and removal, so a key added here also needs its value
// checked in checkLegacy. "aiVoice" is handled apart because old parameter sets are accepted both
// with and without it.
const QStringList &retiredKeys()
{
    static const QStringList keys{
        QStringLiteral("correctionPreserveFormants"), QStringLiteral("correctionKey"),
        QStringLiteral("correctionScale"),            QStringLiteral("correctionReferenceHz"),
        QStringLiteral("correctionSpeedMs"),          QStringLiteral("correctionStrength"),
        QStringLiteral("correctionHysteresisCents"),  QStringLiteral("correctionToleranceCents"),
        QStringLiteral("correctionMinConfidence"),    QStringLiteral("harmonyVoices"),
        QStringLiteral("leadDb"),                     QStringLiteral("correctionNotes"),
        QStringLiteral("harmonySemitones"),           QStringLiteral("harmonyDb"),
    };
    return keys;
}

// One old key is enough to count as legacy. A partly converted set therefore goes to checkLegacy
// and is refused there, instead of being taken for a current one.
bool isLegacy(const QJsonObject &parameters)
{
    if (parameters.contains(QLatin1String("aiVoice")))
        return true;
    for (const QString &key : retiredKeys())
        if (parameters.contains(key))
            return true;
    return false;
}

// Accepts only a complete old set: the keys must be exactly the current defaults plus all retired
// keys, with "aiVoice" optional. Values are then checked in a fixed order, and the first failure
// decides the message.
bool checkLegacy(const QJsonObject &p, QString &error)
{
    QSet<QString> expected;
    for (const QString &key : moduleDefaults(QStringLiteral("voicechanger")).keys())
        expected.insert(key);
    for (const QString &key : retiredKeys())
        expected.insert(key);
    const bool aiVoice = p.contains(QLatin1String("aiVoice"));
    if (aiVoice)
        expected.insert(QStringLiteral("aiVoice"));
    const QStringList keys = p.keys();
    if (QSet<QString>(keys.begin(), keys.end()) != expected) {
        error = QStringLiteral("旧变声参数必须是完整的已知版本");
        return false;
    }
    // Sets with "aiVoice" allow one more mode, 0 to 4 instead of 0 to 3.
    if (!number(p.value(QLatin1String("mode")), 0, aiVoice ? 4 : 3, error, true))
        return false;
    if (aiVoice && !number(p.value(QLatin1String("aiVoice")), 0, 4, error, true))
        return false;
    if (!p.value(QLatin1String("correctionPreserveFormants")).isBool()) {
        error = QStringLiteral("开关必须为布尔值");
        return false;
    }
    for (const LegacyNumber &n : kLegacyNumbers)
        if (!number(p.value(QLatin1String(n.key)), n.minimum, n.maximum, error, n.integer))
            return false;
    const QJsonValue notes = p.value(QLatin1String("correctionNotes"));
    if (!notes.isArray() || notes.toArray().size() != 12) {
        error = QStringLiteral("旧变声音阶参数无效");
        return false;
    }
    bool anyNote = false;
    for (const QJsonValue &note : notes.toArray()) {
        if (!note.isBool()) {
            error = QStringLiteral("开关必须为布尔值");
            return false;
        }
        anyNote = anyNote || note.toBool();
    }
    // Scale 3 takes its notes from the 12 switches, so at least one must be on; scales 0 to 2 pass
    // with all of them off.
    if (p.value(QLatin1String("correctionScale")).toDouble() == 3 && !anyNote) {
        error = QStringLiteral("旧变声自定义音阶不能为空");
        return false;
    }
    for (const auto &[key, minimum, maximum] : {std::tuple{"harmonySemitones", -24.0, 24.0},
                                                std::tuple{"harmonyDb", -60.0, 12.0}}) {
        const QJsonValue voices = p.value(QLatin1String(key));
        // All three entries are needed and checked whatever "harmonyVoices" says, even when it is
        // 0.
        if (!voices.isArray() || voices.toArray().size() != 3) {
            error = QStringLiteral("旧变声声部参数无效");
            return false;
        }
        for (const QJsonValue &v : voices.toArray())
            if (!number(v, minimum, maximum, error, false))
                return false;
    }
    return true;
}

// Converts one effect in place. Modes 0 and 1 keep their remaining parameters and their enabled
// state; modes 2 and up end as a disabled effect with default parameters. The effect is written to
// only after the checks that concern it, and the caller stores it only on success.
bool rewriteLegacy(QJsonObject &effect, QString &error)
{
    const QJsonObject legacy = effect.value(QLatin1String("parameters")).toObject();
    if (!checkLegacy(legacy, error))
        return false;
    const bool retiredMode = legacy.value(QLatin1String("mode")).toDouble() >= 2;
    QJsonObject parameters = legacy;
    for (const QString &key : retiredKeys())
        parameters.remove(key);
    parameters.remove(QStringLiteral("aiVoice"));
    // Mode 0 stands in for the retired one so that decodeModule can still judge the other
    // parameters, although the defaults replace them further down.
    if (retiredMode)
        parameters.insert(QStringLiteral("mode"), 0);
    // Decoding serves only as a check; the decoded effect is thrown away.
    session::Effect scratch;
    if (!decodeModule(QStringLiteral("voicechanger"), parameters, scratch, error))
        return false;
    // Checked before a retired mode overwrites the switch, so a malformed value is still reported.
    if (!effect.value(QLatin1String("enabled")).isBool()) {
        error = QStringLiteral("开关必须为布尔值");
        return false;
    }
    if (effect.contains(QLatin1String("lockedParameterIds"))) {
        const QJsonValue locked = effect.value(QLatin1String("lockedParameterIds"));
        // Locks are checked against the old parameters because they may name retired keys. For
        // example, ["mode", "leadDb"] is accepted here and then reduced to ["mode"].
        if (!payload::lockedParameterIds(locked, legacy, error))
            return false;
        // Locks on retired keys go with them.
        QJsonArray kept;
        for (const QJsonValue &entry : locked.toArray())
            if (parameters.contains(entry.toString()))
                kept.append(entry);
        effect.insert(QStringLiteral("lockedParameterIds"), kept);
    }
    if (retiredMode) {
        parameters = moduleDefaults(QStringLiteral("voicechanger"));
        effect.insert(QStringLiteral("enabled"), false);
    }
    effect.insert(QStringLiteral("parameters"), parameters);
    return true;
}

// Both the migration and the ownership pass walk these arrays; effects held under any other name
// would get neither.
const QString kOwnerArrays[] = {QStringLiteral("channels"), QStringLiteral("sends"), QStringLiteral("mixes")};

} // namespace

// Values of an unexpected shape are skipped unchanged. On failure the document may be half
// converted, since "channels" is stored before "sends" is examined, so pass a copy and drop it on
// false.
bool migrateRemovedVoiceModes(QJsonObject &document, QString &error)
{
    for (const QString &name : kOwnerArrays) {
        if (!document.value(name).isArray())
            continue;
        QJsonArray owners = document.value(name).toArray();
        for (qsizetype i = 0; i < owners.size(); ++i) {
            if (!owners.at(i).isObject())
                continue;
            QJsonObject owner = owners.at(i).toObject();
            if (!owner.value(QLatin1String("effects")).isArray())
                continue;
            QJsonArray effects = owner.value(QLatin1String("effects")).toArray();
            for (qsizetype e = 0; e < effects.size(); ++e) {
                QJsonObject effect = effects.at(e).toObject();
                const QJsonValue parameters = effect.value(QLatin1String("parameters"));
                if (effect.value(QLatin1String("type")) != QJsonValue(QStringLiteral("voicechanger"))
                    || !parameters.isObject() || !isLegacy(parameters.toObject()))
                    continue;
                if (!rewriteLegacy(effect, error))
                    return false;
                // Qt's JSON values are copies, so each change must be put back level by level:
                // effect, effects, owner, owners, document.
                effects.replace(e, effect);
            }
            owner.insert(QStringLiteral("effects"), effects);
            owners.replace(i, owner);
        }
        document.insert(name, owners);
    }
    return true;
}

// With keepOwned false, every ownership record is dropped. Until the final load, this model is
// only read.
bool SessionModel::loadImported(const QJsonObject &document, QString &error, bool keepOwned)
{
    error.clear();
    QJsonObject copy = document;
    if (!migrateRemovedVoiceModes(copy, error))
        return false;
    SessionModel scratch;
    if (!scratch.load(copy, error))
        return false;
    QJsonObject adopted = scratch.document();
    for (const QString &name : kOwnerArrays) {
        const QJsonArray current = document_.value(name).toArray();
        QJsonArray owners = adopted.value(name).toArray();
        for (qsizetype i = 0; i < owners.size(); ++i) {
            QJsonObject owner = owners.at(i).toObject();
            const QJsonArray incoming = owner.value(QLatin1String("effects")).toArray();
            QJsonArray effects = unownedEqEffects(incoming);
            // Owners are matched by id within the same array, so an owned equalizer that arrives
            // under a different channel loses its record.
            const qsizetype currentAt = payload::indexOf(current, owner.value(QLatin1String("id")).toString());
            if (keepOwned && currentAt >= 0) {
                // Ownership survives only on an equalizer this model already owns, unchanged.
                const QJsonArray currentEffects = current.at(currentAt).toObject().value(QLatin1String("effects")).toArray();
                for (qsizetype e = 0; e < incoming.size(); ++e) {
                    const QJsonObject effect = incoming.at(e).toObject();
                    const qsizetype match = payload::indexOf(currentEffects, effect.value(QLatin1String("id")).toString());
                    // Equality covers the record as well, so a document can't bring in a claim of
                    // its own: the effect must be identical to the one held here and still pass
                    // mayTuneEq. Index e fits both arrays because stripping keeps positions.
                    if (match >= 0 && currentEffects.at(match).toObject() == effect && mayTuneEq(effect))
                        effects.replace(e, effect);
                }
            }
            owner.insert(QStringLiteral("effects"), effects);
            owners.replace(i, owner);
        }
        adopted.insert(name, owners);
    }
    // Loads the adjusted document rather than the scratch model's, which still carries the
    // incoming ownership records.
    return load(adopted, error);
}

} // namespace parv::engine
