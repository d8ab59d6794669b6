/*
 * Accepts an edit only when its set of keys matches one of a few fixed shapes exactly, so an extra
 * or missing argument makes the answer false. The action picks the shape; for the update actions
 * the fields inside the patch are then checked as well.
 */
#include "runtime/LocalGraphMutation.h"

#include <QStringList>

namespace parv::engine {

namespace {

// The expected keys are taken by value because they are sorted here, so callers may list them in
// any order.
bool hasKeys(const QJsonObject &object, QStringList keys)
{
    QStringList actual = object.keys();
    keys.sort();
    return actual == keys; // QJsonObject keys are sorted
}

bool patchOnly(const QJsonValue &patch, const QStringList &allowed)
{
    // An empty patch has to be refused here, since the loop below would let it pass.
    if (!patch.isObject() || patch.toObject().isEmpty())
        return false;
    for (const QString &key : patch.toObject().keys())
        if (!allowed.contains(key))
            return false;
    return true;
}

} // namespace

bool localGraphMutation(const QJsonObject &edit)
{
    // A missing or non-string action reads as an empty string, which matches no shape and ends in
    // false.
    const QString action = edit.value(QLatin1String("action")).toString();
    static const QStringList removals{QStringLiteral("source.remove"), QStringLiteral("channel.remove"),
                                      QStringLiteral("send.remove"), QStringLiteral("mix.remove")};
    static const QStringList updates{QStringLiteral("channel.update"), QStringLiteral("send.update"),
                                     QStringLiteral("mix.update")};
    if (removals.contains(action))
        return hasKeys(edit, {QStringLiteral("action"), QStringLiteral("id")}) && edit.value(QLatin1String("id")).isString();
    if (action == u"effect.remove")
        return hasKeys(edit, {QStringLiteral("action"), QStringLiteral("id"), QStringLiteral("ownerId"),
                              QStringLiteral("ownerType")});
    if (updates.contains(action))
        return hasKeys(edit, {QStringLiteral("action"), QStringLiteral("id"), QStringLiteral("patch")})
            && patchOnly(edit.value(QLatin1String("patch")), {QStringLiteral("enabled"), QStringLiteral("excludedSourceIds")});
    // An effect's patch may switch "enabled" and nothing else: adding "excludedSourceIds" makes it
    // fail.
    if (action == u"effect.update")
        return hasKeys(edit, {QStringLiteral("action"), QStringLiteral("id"), QStringLiteral("ownerId"),
                              QStringLiteral("ownerType"), QStringLiteral("patch")})
            && patchOnly(edit.value(QLatin1String("patch")), {QStringLiteral("enabled")});
    return false;
}

} // namespace parv::engine
