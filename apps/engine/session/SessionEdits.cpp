/*
 * Carries out edit actions such as "channel.add" or "mix.remove" on the workspace document.
 * apply() edits a copy: effect actions go to editEffect(), the rest to editObject(), which checks
 * the payload, changes one array and then clears references that the change left behind. The
 * helpers write straight into the document they are given and rely on it being that copy. The copy
 * becomes the model's document only through load(), so a failure at any step leaves the current
 * one as it was.
 */
#include "session/SessionModel.h"

#include "session/DocumentItems.h"
#include "session/DocumentSchema.h"
#include "session/EffectEdits.h"
#include "session/EqOwnership.h"
#include "session/PayloadChecks.h"

#include <QJsonArray>

namespace parv::engine {


using payload::collection;
using payload::indexOf;
using payload::shape;

namespace {

// -20*log10(0.8) in double precision, the level of every object added by hand.
constexpr double kAddedGainDb = -1.938200260161128;

// Runs the effects of an add or update payload through unownedEqEffects() before they are merged.
// A value that isn't an array stays as it came, for the decoding in load() to judge.
void stripOwnership(QJsonObject &object)
{
    const QJsonValue effects = object.value(QLatin1String("effects"));
    if (effects.isArray())
        object.insert(QStringLiteral("effects"), unownedEqEffects(effects.toArray()));
}

// Supplies the defaults onto which editObject() merges the caller's item, so an add payload may
// name just the fields that differ. Anything other than source, channel or send is built as a mix;
// names without a collection have been refused before this is called.
QJsonObject baseObject(const QString &object, const QJsonObject &document)
{
    // Sources return early because the gain set at the end is meant for channels, sends and mixes.
    if (object == u"source")
        return makeSource(newId(QStringLiteral("source")), QStringLiteral("新音源"));
    QJsonObject base;
    if (object == u"channel") {
        base = makeChannel(newId(QStringLiteral("channel")), QStringLiteral("新通道"));
    } else if (object == u"send") {
        base = makeSend(newId(QStringLiteral("send")));
    } else {
        base = makeMix(newId(QStringLiteral("mix")), QStringLiteral("新混音"));
        // Without a "channel-mic" in the document, the trigger is cleared so that a new mix
        // doesn't start out pointing at a channel that isn't there.
        if (indexOf(document.value(QLatin1String("channels")).toArray(), QStringLiteral("channel-mic")) < 0) {
            QJsonObject duck = base.value(QLatin1String("duck")).toObject();
            duck.insert(QStringLiteral("triggerChannelId"), QString());
            base.insert(QStringLiteral("duck"), duck);
        }
    }
    base.insert(QStringLiteral("gainDb"), kAddedGainDb);
    return base;
}

// Drops each entry equal to the value, duplicates included, and keeps the order of the others.
QJsonArray without(const QJsonArray &list, const QJsonValue &value)
{
    QJsonArray result;
    for (const QJsonValue &entry : list)
        if (entry != value)
            result.append(entry);
    return result;
}

// Removing an object takes everything that hangs on it along.
void cascadeRemoval(QJsonObject &document, const QString &object, const QJsonObject &removed)
{
    // The removed object is already out of its array when this runs, so the arrays below hold what
    // remains. They are edited as local copies and written back together at the end.
    const QString removedId = removed.value(QLatin1String("id")).toString();
    QJsonArray sources = document.value(QLatin1String("sources")).toArray();
    QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    QJsonArray sends = document.value(QLatin1String("sends")).toArray();
    QJsonArray mixes = document.value(QLatin1String("mixes")).toArray();

    // The key picks which reference of a send is compared, "channelId" or "mixId". The lambda
    // replaces the local sends; the document sees the result with the final inserts.
    auto dropSends = [&sends](const char *key, const QString &id) {
        QJsonArray kept;
        for (const QJsonValue &send : std::as_const(sends))
            if (send.toObject().value(QLatin1String(key)).toString() != id)
                kept.append(send);
        sends = kept;
    };

    if (object == u"channel") {
        // Sources that another channel still lists must survive. If the removed channel listed s1
        // and s2 and another one lists s2, kept holds s2 and only s1 ends up in gone.
        QSet<QString> kept;
        for (const QJsonValue &channel : std::as_const(channels))
            for (const QJsonValue &source : channel.toObject().value(QLatin1String("sourceIds")).toArray())
                kept.insert(source.toString());
        // These three stay in the document even when no channel lists them any more.
        // "source-system" isn't in the set, so it goes with the last channel that lists it.
        static const QSet<QString> permanent{QStringLiteral("source-mic"), QStringLiteral("source-music"),
                                             QStringLiteral("source-effects")};
        QSet<QString> gone;
        for (const QJsonValue &source : removed.value(QLatin1String("sourceIds")).toArray())
            if (!kept.contains(source.toString()) && !permanent.contains(source.toString()))
                gone.insert(source.toString());
        QJsonArray remaining;
        bool sourceRemoved = false;
        for (const QJsonValue &source : std::as_const(sources)) {
            if (gone.contains(source.toObject().value(QLatin1String("id")).toString()))
                sourceRemoved = true;
            else
                remaining.append(source);
        }
        sources = remaining;
        // An id in gone need not have an entry in sources, so the exclusion lists are rewritten
        // only after a source was really taken out.
        if (sourceRemoved) {
            for (qsizetype i = 0; i < mixes.size(); ++i) {
                QJsonObject mix = mixes.at(i).toObject();
                QJsonArray excluded;
                for (const QJsonValue &id : mix.value(QLatin1String("excludedSourceIds")).toArray())
                    if (!gone.contains(id.toString()))
                        excluded.append(id);
                mix.insert(QStringLiteral("excludedSourceIds"), excluded);
                mixes.replace(i, mix);
            }
        }
        dropSends("channelId", removedId);
        for (qsizetype i = 0; i < mixes.size(); ++i) {
            QJsonObject mix = mixes.at(i).toObject();
            QJsonObject duck = mix.value(QLatin1String("duck")).toObject();
            // A mix that ducked on the removed channel has its ducking switched off along with the
            // cleared trigger, so that it isn't left enabled without a channel to listen to.
            if (duck.value(QLatin1String("triggerChannelId")).toString() == removedId) {
                duck.insert(QStringLiteral("enabled"), false);
                duck.insert(QStringLiteral("triggerChannelId"), QString());
                mix.insert(QStringLiteral("duck"), duck);
                mixes.replace(i, mix);
            }
        }
    } else if (object == u"mix") {
        dropSends("mixId", removedId);
    } else if (object == u"source") {
        for (qsizetype i = 0; i < channels.size(); ++i) {
            QJsonObject channel = channels.at(i).toObject();
            const QJsonArray listed = channel.value(QLatin1String("sourceIds")).toArray();
            const QJsonArray remaining = without(listed, QJsonValue(removedId));
            // Channels that never listed the source stay untouched. The others are marked explicit
            // because a system channel whose list has just become empty would otherwise be bound
            // to "source-system" again by repairSystemSource() during load().
            if (remaining != listed) {
                channel.insert(QStringLiteral("sourceIds"), remaining);
                channel.insert(QStringLiteral("sourceBindingExplicit"), true);
                channels.replace(i, channel);
            }
        }
        for (qsizetype i = 0; i < mixes.size(); ++i) {
            QJsonObject mix = mixes.at(i).toObject();
            // The check keeps the field from being added to mixes that don't have it.
            if (mix.contains(QLatin1String("excludedSourceIds"))) {
                mix.insert(QStringLiteral("excludedSourceIds"),
                           without(mix.value(QLatin1String("excludedSourceIds")).toArray(), QJsonValue(removedId)));
                mixes.replace(i, mix);
            }
        }
    }
    document.insert(QStringLiteral("sources"), sources);
    document.insert(QStringLiteral("channels"), channels);
    document.insert(QStringLiteral("sends"), sends);
    document.insert(QStringLiteral("mixes"), mixes);
}

// Sends into the mix whose channel carries a source the mix now excludes.
void dropExcludedSends(QJsonObject &document, const QJsonObject &mix)
{
    const QString mixId = mix.value(QLatin1String("id")).toString();
    const QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    QJsonArray kept;
    for (const QJsonValue &value : document.value(QLatin1String("sends")).toArray()) {
        const QJsonObject send = value.toObject();
        const qsizetype channelAt = indexOf(channels, send.value(QLatin1String("channelId")).toString());
        // A send whose channel can't be found is kept here rather than silently dropped, which
        // leaves a dangling reference for load() to judge.
        if (send.value(QLatin1String("mixId")).toString() == mixId && channelAt >= 0
            && !schema::excludedSource(channels.at(channelAt).toObject(), mix).isEmpty())
            continue;
        kept.append(value);
    }
    document.insert(QStringLiteral("sends"), kept);
}

// Edits the document in place; false comes with a message in error. The checks go from the object
// name to the verb, the payload's keys and finally the verb's own values. Success here isn't
// final, since the whole result still has to pass the decoding in load().
bool editObject(QJsonObject &document, const QString &object, const QString &verb, const QJsonObject &payload,
                QString &error)
{
    const QString arrayName = collection(object);
    if (arrayName.isEmpty()) {
        error = QStringLiteral("未知会话对象");
        return false;
    }
    // Doubles as the list of known verbs. Because others are turned away here, the last branch
    // below can take the verb to be "move"; a new verb needs both an entry here and a branch of
    // its own.
    static const QHash<QString, QStringList> keySets{
        {QStringLiteral("add"), {QStringLiteral("item")}},
        {QStringLiteral("update"), {QStringLiteral("id"), QStringLiteral("patch")}},
        {QStringLiteral("remove"), {QStringLiteral("id")}},
        {QStringLiteral("move"), {QStringLiteral("id"), QStringLiteral("index")}},
    };
    if (!keySets.contains(verb)) {
        error = QStringLiteral("未知会话操作");
        return false;
    }
    if (!shape(payload, keySets.value(verb), error, true))
        return false;
    if (object == u"mix" && (verb == u"add" || verb == u"update")) {
        const QJsonObject fields = payload.value(verb == u"add" ? QLatin1String("item") : QLatin1String("patch")).toObject();
        // load() sets enabled to true on every mix, so an explicit false would be overruled
        // without a word. Refusing it tells the caller; a missing field passes.
        if (fields.value(QLatin1String("protection")).toObject().value(QLatin1String("enabled")) == QJsonValue(false)) {
            error = QStringLiteral("输出末级保护固定开启，不能关闭");
            return false;
        }
    }
    QJsonArray array = document.value(arrayName).toArray();
    // An add payload carries no id, so the position means nothing for that verb and only the other
    // branches read it.
    const qsizetype at = indexOf(array, payload.value(QLatin1String("id")).toString());

    if (verb == u"add") {
        if (!payload.value(QLatin1String("item")).isObject()) {
            error = QStringLiteral("添加对象需要 item");
            return false;
        }
        QJsonObject item = payload.value(QLatin1String("item")).toObject();
        stripOwnership(item);
        QJsonObject created = baseObject(object, document);
        merge(created, item);
        array.append(created);
    } else if (verb == u"update") {
        if (at < 0 || !payload.value(QLatin1String("patch")).isObject()) {
            error = QStringLiteral("对象不存在或 patch 无效");
            return false;
        }
        QJsonObject patch = payload.value(QLatin1String("patch")).toObject();
        stripOwnership(patch);
        // Sends, channels and mixes refer to each other by id, and an update doesn't rewrite those
        // references, so an id in the patch is refused even if it equals the present one.
        if (patch.contains(QLatin1String("id"))) {
            error = QStringLiteral("不能修改稳定标识");
            return false;
        }
        QJsonObject target = array.at(at).toObject();
        merge(target, patch);
        if (object == u"channel") {
            if (patch.contains(QLatin1String("sourceBindingExplicit"))
                && !schema::boolean(patch.value(QLatin1String("sourceBindingExplicit")), error))
                return false;
            // Naming the sources counts as an explicit binding and wins over the flag in the same
            // patch: {"sourceIds": [], "sourceBindingExplicit": false} is stored with true, so
            // load() won't fill the emptied list again.
            if (patch.contains(QLatin1String("sourceIds")))
                target.insert(QStringLiteral("sourceBindingExplicit"), true);
        }
        array.replace(at, target);
        // Target already holds the merged exclusions, so existing sends are tested against the new
        // list. Sends that now conflict are dropped with this update.
        if (object == u"mix" && patch.contains(QLatin1String("excludedSourceIds"))) {
            document.insert(arrayName, array);
            dropExcludedSends(document, target);
            return true;
        }
    } else if (verb == u"remove") {
        if (at < 0) {
            error = QStringLiteral("对象不存在");
            return false;
        }
        // The shortened array must be in the document before the cascade reads it back. With a
        // removed channel still present, its own sources would count as in use and none of them
        // would go.
        const QJsonObject removed = array.takeAt(at).toObject();
        document.insert(arrayName, array);
        cascadeRemoval(document, object, removed);
        return true;
    } else {
        if (at < 0) {
            error = QStringLiteral("对象不存在");
            return false;
        }
        if (!moveItem(array, at, payload.value(QLatin1String("index")), error))
            return false;
    }
    document.insert(arrayName, array);
    return true;
}

} // namespace

bool SessionModel::apply(const QString &action, const QJsonObject &payload, QString &error)
{
    error.clear();
    // Exactly one dot is needed: "mix" and "mix.a.b" fail here, while "mix." gives an empty verb
    // that editObject() refuses.
    const QStringList parts = action.split(u'.');
    if (parts.size() != 2) {
        error = QStringLiteral("会话操作格式无效");
        return false;
    }
    // QJsonObject is implicitly shared, so this copy costs little until the edit writes to it.
    QJsonObject copy = document_;
    const bool edited = parts.at(0) == u"effect" ? editEffect(copy, parts.at(1), payload, error)
                                                  : editObject(copy, parts.at(0), parts.at(1), payload, error);
    if (!edited)
        return false;
    // The adopted document can differ from the copy by more than the edit, as load() also repairs
    // the system source and turns on mix protection.
    return load(copy, error);
}

} // namespace parv::engine
