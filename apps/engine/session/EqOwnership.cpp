/*
 * Marks equalizer effects with an ownership record and later decides from it whether they may be
 * retuned. ownTuningEq stores a hash of the effect beside the origin; mayTuneEq hashes the effect
 * again and compares, so an edit to any member revokes permission without anyone clearing the
 * record. All functions work on copies and keep no state.
 */
#include "session/EqOwnership.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cmath>

namespace parv::engine {

namespace {
const QLatin1String kRecord("eqOwnership");
const QLatin1String kPaused("pausedByMatcher");
} // namespace

QString eqOwnershipFingerprint(QJsonObject effect)
{
    // The record holds the hash itself, so it must be left out, or the stored value could never
    // match again.
    effect.remove(kRecord);
    // Stored in saved documents: the compact text (keys sorted) is part of the format.
    QByteArray const text = QJsonDocument(effect).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

QJsonObject ownTuningEq(QJsonObject effect, QString const &origin, bool pausedByMatcher)
{
    // The hash covers "enabled", the locks and the parameters as they are now, so finish every
    // other change to the effect before this call. An older record is replaced.
    QJsonObject record{{"version", 1}, {"origin", origin}, {"fingerprint", eqOwnershipFingerprint(effect)}};
    if (pausedByMatcher)
        record.insert(kPaused, true);
    effect.insert(kRecord, record);
    return effect;
}

bool validEqOwnership(QJsonValue const &value)
{
    if (!value.isObject())
        return false;
    QJsonObject record = value.toObject();
    if (record.contains(kPaused)) {
        QJsonValue const paused = record.value(kPaused);
        // The flag is either absent or true; a stored false is refused.
        if (!paused.isBool() || !paused.toBool())
            return false;
        record.remove(kPaused);
    }
    // keys() comes back sorted, so this list must stay in alphabetical order. An extra or absent
    // member fails here.
    if (record.keys() != QStringList{"fingerprint", "origin", "version"})
        return false;
    QJsonValue const origin = record.value("origin");
    if (!origin.isString() || origin.toString().isEmpty() || origin.toString().size() > 64)
        return false;
    QJsonValue const version = record.value("version");
    double const v = version.toDouble();
    // Whole numbers from 1 to 1000 have a valid shape, but mayTuneEq accepts only 1: a version 2
    // record passes here and still gives no permission.
    if (!version.isDouble() || !std::isfinite(v) || std::floor(v) != v || v < 1 || v > 1000)
        return false;
    QJsonValue const fingerprint = record.value("fingerprint");
    QString const digits = fingerprint.toString();
    if (!fingerprint.isString() || digits.size() != 64)
        return false;
    for (QChar c : digits) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

bool mayTuneEq(QJsonObject const &effect)
{
    QString const type = effect.value("type").toString();
    bool const free = type == QLatin1String("free.equalizer8");
    if (!free && type != QLatin1String("oss.equalizer"))
        return false;
    QJsonObject const record = effect.value(kRecord).toObject();
    // The pause exception covers only "oss.equalizer"; "free.equalizer8" must be enabled, both on
    // the effect and inside its parameters.
    bool const paused = !free && record.value(kPaused).toBool(false);
    if (!effect.value("enabled").toBool(false) && !paused)
        return false;
    if (free && !effect.value("parameters").toObject().value("enabled").toBool(false))
        return false;
    if (effect.contains("lockedParameterIds")) {
        QJsonValue const locks = effect.value("lockedParameterIds");
        // An empty lock array counts as unlocked; a value that isn't an array counts as locked.
        if (!locks.isArray() || !locks.toArray().isEmpty())
            return false;
    }
    if (!validEqOwnership(effect.value(kRecord)) || record.value("version").toDouble() != 1.0)
        return false;
    QString const origin = record.value("origin").toString();
    if (origin != QLatin1String("factory") && origin != QLatin1String("smartTuning"))
        return false;
    return record.value("fingerprint").toString() == eqOwnershipFingerprint(effect);
}

QJsonArray unownedEqEffects(QJsonArray effects)
{
    for (qsizetype i = 0; i < effects.size(); ++i) {
        // Entries that aren't objects keep their place, so indexes still line up with the input
        // chain; loadImported relies on that.
        if (!effects.at(i).isObject())
            continue;
        QJsonObject effect = effects.at(i).toObject();
        effect.remove(kRecord);
        effects.replace(i, effect);
    }
    return effects;
}

} // namespace parv::engine
