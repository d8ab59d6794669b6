/*
 * Applies parameter values that an analysis worked out for one effect, provided they still fit the
 * current document. applyProposal() checks the form and the revision, then that the owner, source
 * and effect exist and the source still reaches the owner, and last the parameter locks. Only then
 * does it pass the values to apply() as an ordinary "effect.update". The document isn't touched
 * before that call, so a refused proposal leaves the model unchanged.
 */
#include "session/SessionModel.h"

#include "session/EffectKinds.h"
#include "session/PayloadChecks.h"

#include <QJsonArray>
#include <QSet>

namespace parv::engine {

using payload::collection;
using payload::indexOf;
using payload::number;
using payload::shape;
using payload::text;

namespace {

// This is 2^53 - 1. Above it neighbouring integers can share one double, so 2^53 + 1 reads back as
// 2^53 and a revision could match the wrong number.
constexpr double kMaxJsonSafeInteger = 9007199254740991.0;

// An unknown channel id gives false, just like a channel that doesn't list the source.
bool channelCarries(const QJsonArray &channels, const QString &channelId, const QString &sourceId)
{
    const qsizetype at = indexOf(channels, channelId);
    return at >= 0 && channels.at(at).toObject().value(QLatin1String("sourceIds")).toArray().contains(QJsonValue(sourceId));
}

// Whether the analysed source still reaches the owner of the effect.
bool sourceReaches(const QJsonObject &document, const QString &ownerType, const QJsonObject &owner, const QString &sourceId)
{
    // A channel is reached if it lists the source, a send if it is enabled and its channel lists
    // the source. The rest of the function treats the owner as a mix, so the caller must have
    // ruled out other types.
    const QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    if (ownerType == u"channel")
        return owner.value(QLatin1String("sourceIds")).toArray().contains(QJsonValue(sourceId));
    if (ownerType == u"send")
        return owner.value(QLatin1String("enabled")) == QJsonValue(true)
            && channelCarries(channels, owner.value(QLatin1String("channelId")).toString(), sourceId);
    // Exclusion comes first because it outweighs the sends: a mix that excludes the source isn't
    // reached even if an enabled send brings in a channel carrying it.
    if (owner.value(QLatin1String("excludedSourceIds")).toArray().contains(QJsonValue(sourceId)))
        return false;
    const QString mixId = owner.value(QLatin1String("id")).toString();
    for (const QJsonValue &value : document.value(QLatin1String("sends")).toArray()) {
        const QJsonObject send = value.toObject();
        if (send.value(QLatin1String("mixId")).toString() == mixId && send.value(QLatin1String("enabled")) == QJsonValue(true)
            && channelCarries(channels, send.value(QLatin1String("channelId")).toString(), sourceId))
            return true;
    }
    return false;
}

} // namespace

// The model keeps no revision of its own; the caller passes the current one for comparison with
// the one the analysis started from.
bool SessionModel::applyProposal(const QJsonObject &proposal, std::uint64_t revision, QString &error)
{
    error.clear();
    if (!shape(proposal,
               {QStringLiteral("baseRevision"), QStringLiteral("ownerType"), QStringLiteral("ownerId"),
                QStringLiteral("sourceId"), QStringLiteral("id"), QStringLiteral("parameters"),
                QStringLiteral("lockedParameterIds")},
               error, true))
        return false;
    const QJsonValue base = proposal.value(QLatin1String("baseRevision"));
    if (!number(base, 1, kMaxJsonSafeInteger, error, true))
        return false;
    // The range check above has to come first, as converting a negative or oversized double to an
    // unsigned integer is undefined. Any difference counts as outdated, a newer number included.
    if (std::uint64_t(base.toDouble()) != revision) {
        error = QStringLiteral("分析结果已过期，请重新分析");
        return false;
    }
    for (const char *key : {"ownerType", "ownerId", "sourceId", "id"})
        if (!text(proposal.value(QLatin1String(key)), 96, error, false))
            return false;
    const QJsonValue parametersValue = proposal.value(QLatin1String("parameters"));
    const QJsonValue lockedValue = proposal.value(QLatin1String("lockedParameterIds"));
    // Empty parameters are refused, while an empty lock list is fine; the list may have up to 256
    // entries.
    if (!parametersValue.isObject() || parametersValue.toObject().isEmpty() || !lockedValue.isArray()
        || lockedValue.toArray().size() > 256) {
        error = QStringLiteral("分析参数或用户锁定列表无效");
        return false;
    }
    const QJsonObject parameters = parametersValue.toObject();
    const QString ownerType = proposal.value(QLatin1String("ownerType")).toString();
    const QString ownerId = proposal.value(QLatin1String("ownerId")).toString();
    const QString sourceId = proposal.value(QLatin1String("sourceId")).toString();
    const QString effectId = proposal.value(QLatin1String("id")).toString();

    const QJsonArray owners = document_.value(collection(ownerType)).toArray();
    const qsizetype ownerAt = indexOf(owners, ownerId);
    // A source is also a session object with its own array, so finding the owner there isn't
    // enough and the three permitted types are spelled out.
    const bool ownerKind = ownerType == u"channel" || ownerType == u"send" || ownerType == u"mix";
    if (!ownerKind || ownerAt < 0 || indexOf(document_.value(QLatin1String("sources")).toArray(), sourceId) < 0) {
        error = QStringLiteral("分析音源或目标已移除");
        return false;
    }
    const QJsonObject owner = owners.at(ownerAt).toObject();
    const QJsonArray chain = owner.value(QLatin1String("effects")).toArray();
    // The id is searched in this owner's chain alone; the same id in another chain doesn't help.
    const qsizetype effectAt = indexOf(chain, effectId);
    if (effectAt < 0) {
        error = QStringLiteral("分析效果器实例不属于指定目标");
        return false;
    }
    if (!sourceReaches(document_, ownerType, owner, sourceId)) {
        error = QStringLiteral("分析音源不在目标的当前路由中");
        return false;
    }
    const QJsonObject effect = chain.at(effectAt).toObject();
    const QString type = effect.value(QLatin1String("type")).toString();
    session::EffectType kind;
    // Only whether moduleType() knows the type matters; the kind it fills in isn't read
    // afterwards.
    if (type != u"gain" && type != u"voice" && !moduleType(type, kind)) {
        error = QStringLiteral("此模块尚未接入自动参数事务");
        return false;
    }
    if (parameters.contains(QLatin1String("sidechainChannelId"))) {
        error = QStringLiteral("自动分析不能修改侧链路由");
        return false;
    }
    const QJsonObject current = effect.value(QLatin1String("parameters")).toObject();
    QSet<QString> seen;
    // Each lock must name a parameter that the effect has now, and only once. A lock that the
    // proposal would change rejects the whole proposal rather than just that value. text() writes
    // into ignored so that the caller gets the message set here.
    for (const QJsonValue &entry : lockedValue.toArray()) {
        QString ignored;
        const QString key = entry.toString();
        if (!text(entry, 96, ignored, false) || !current.contains(key) || seen.contains(key)) {
            error = QStringLiteral("用户锁定参数标识无效或重复");
            return false;
        }
        seen.insert(key);
        if (parameters.contains(key)) {
            error = QStringLiteral("分析结果包含用户锁定参数");
            return false;
        }
    }
    // Locks saved with the effect hold even when the proposal's own list leaves them out.
    for (const QJsonValue &entry : effect.value(QLatin1String("lockedParameterIds")).toArray()) {
        if (parameters.contains(entry.toString())) {
            error = QStringLiteral("分析结果包含已保存的用户锁定参数");
            return false;
        }
    }
    // The values themselves haven't been judged so far; that is left to the edit and to load().
    // The patch contains nothing but parameters, so no other field of the effect is named in it.
    return apply(QStringLiteral("effect.update"),
                 QJsonObject{{QStringLiteral("ownerType"), ownerType},
                             {QStringLiteral("ownerId"), ownerId},
                             {QStringLiteral("id"), effectId},
                             {QStringLiteral("patch"), QJsonObject{{QStringLiteral("parameters"), parameters}}}},
                 error);
}

} // namespace parv::engine
