/*
 * Answers the ownership calls as if nothing were owned: both checks return false and ownTuningEq
 * returns the effect without adding a record, while unownedEqEffects still strips "eqOwnership"
 * from each object.
 */
#include "session/EqOwnershipStandIn.h"

namespace parv::engine::standin {

bool validEqOwnership(const QJsonValue &)
{
    return false;
}

QJsonArray unownedEqEffects(const QJsonArray &effects)
{
    QJsonArray result;
    for (const QJsonValue &value : effects) {
        if (value.isObject()) {
            QJsonObject effect = value.toObject();
            effect.remove(QStringLiteral("eqOwnership"));
            result.append(effect);
        } else {
            result.append(value);
        }
    }
    return result;
}

bool mayTuneEq(const QJsonObject &)
{
    return false;
}

QJsonObject ownTuningEq(QJsonObject effect, const QString &, bool)
{
    return effect;
}

} // namespace parv::engine::standin
