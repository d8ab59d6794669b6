/*
 * Compares two session documents and collects the channels, sends and mixes a change reaches, then
 * the enabled VST3 effects they hold. Direct differences are gathered first: channels, then the
 * sends and mixes compared with the previous document. From there the changed-channel set is
 * spread through sends and sidechains until it stops growing, and ducking and the mixes behind
 * affected sends follow. The order matters, because each step reads sets filled by the ones before
 * it, all held in one SessionImpact. Removals get two extra tests, one of which keeps the mixes of
 * an empty channel out of the result.
 */
#include "runtime/SessionImpact.h"

#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonValue>

namespace parv::engine {
namespace {

// A missing key or a value of another type gives an empty array, so loops over the result simply
// do not run.
QJsonArray arrayOf(const QJsonObject &object, QLatin1String key)
{
    return object.value(key).toArray();
}

// An entry that is not an object, or has no text id, gives an empty string; two such entries
// therefore match each other in findById.
QString idOf(const QJsonValue &entry)
{
    return entry.toObject().value(QLatin1String("id")).toString();
}

// The first entry with that id, or an empty object with `found` false.
QJsonObject findById(const QJsonArray &entries, const QString &id, bool &found)
{
    for (const QJsonValue &entry : entries) {
        if (idOf(entry) == id) {
            found = true;
            return entry.toObject();
        }
    }
    found = false;
    return {};
}

// A missing key reads as undefined, which equals another missing key but not false or null. If
// "muted" is absent before and false after, that counts as a difference.
bool differsIn(const QJsonObject &a, const QJsonObject &b, std::initializer_list<QLatin1String> keys)
{
    for (const QLatin1String key : keys) {
        if (a.value(key) != b.value(key))
            return true;
    }
    return false;
}

// Comparing the size first means that finding every listed key also rules out extra ones. The
// listed keys must be distinct for this to hold.
bool hasExactlyKeys(const QJsonObject &object, std::initializer_list<QLatin1String> keys)
{
    if (object.size() != qsizetype(keys.size()))
        return false;
    for (const QLatin1String key : keys) {
        if (!object.contains(key))
            return false;
    }
    return true;
}

// A text field of an object; a value of another type names nothing.
bool textIn(const QJsonObject &object, QLatin1String key, const QSet<QString> &set)
{
    const QJsonValue value = object.value(key);
    return value.isString() && set.contains(value.toString());
}

// The index into this array is also the collection number used by ImpactSets: 0 channels, 1 sends,
// 2 mixes. Reordering it means changing contains() and add() too.
constexpr QLatin1String ownerCollections[] = {QLatin1String("channels"), QLatin1String("sends"),
                                              QLatin1String("mixes")};

// Looks for the id as a sidechain source in the effects of all three owner collections, then as a
// duck trigger. Disabled effects and disabled ducks count as references too.
bool referencesChannel(const QJsonObject &document, const QJsonValue &channelId)
{
    for (const QLatin1String collection : ownerCollections) {
        for (const QJsonValue &owner : arrayOf(document, collection)) {
            for (const QJsonValue &effect : arrayOf(owner.toObject(), QLatin1String("effects"))) {
                const QJsonValue parameters = effect.toObject().value(QLatin1String("parameters"));
                if (parameters.isObject() &&
                    parameters.toObject().value(QLatin1String("sidechainChannelId")) == channelId)
                    return true;
            }
        }
    }
    for (const QJsonValue &mix : arrayOf(document, QLatin1String("mixes"))) {
        const QJsonValue duck = mix.toObject().value(QLatin1String("duck"));
        if (duck.isObject() && duck.toObject().value(QLatin1String("triggerChannelId")) == channelId)
            return true;
    }
    return false;
}

// A missing key does not count as empty: the field must be present as an array with no entries.
bool emptyArray(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    return value.isArray() && value.toArray().isEmpty();
}

// Replays the removal on a copy of the previous document and accepts only an identical result. If
// the proposed document also differs in one unrelated field, the comparison fails and the removal
// is not plain.
bool isPlainRemoval(const QJsonObject &previous, const QJsonObject &next, const QJsonObject &args)
{
    if (!hasExactlyKeys(args, {QLatin1String("action"), QLatin1String("id")}))
        return false;
    const QString action = args.value(QLatin1String("action")).toString();
    static const QStringList removals{QStringLiteral("send.remove"), QStringLiteral("source.remove"),
                                      QStringLiteral("channel.remove"), QStringLiteral("mix.remove")};
    if (!args.value(QLatin1String("action")).isString() || !removals.contains(action))
        return false;
    SessionModel copy;
    QString error;
    if (!copy.load(previous, error))
        return false;
    // Only the id is passed on, since hasExactlyKeys has already ruled out arguments other than
    // the action and the id.
    if (!copy.apply(action, QJsonObject{{QStringLiteral("id"), args.value(QLatin1String("id"))}}, error))
        return false;
    return copy.document() == next;
}

// Writes through a reference into the result, so the SessionImpact must outlive it and both see
// each insertion at once.
struct ImpactSets {
    SessionImpact &impact;

    // Keeps the ordered list and the set in step; the set check stops an id from entering the list
    // twice. Returns true only for a new id.
    bool addChannel(const QString &id)
    {
        if (impact.changedChannelSet.contains(id))
            return false;
        impact.changedChannelSet.insert(id);
        impact.changedChannels.append(id);
        return true;
    }
    // Marks the send together with the mix it feeds, unlike add(), which marks the send alone.
    void addSend(const QJsonObject &send)
    {
        impact.affectedSends.insert(idOf(send));
        impact.affectedMixes.insert(send.value(QLatin1String("mixId")).toString());
    }
    // The set of one owner collection, in the order of ownerCollections.
    bool contains(int collection, const QString &id) const
    {
        const QSet<QString> *sets[] = {&impact.changedChannelSet, &impact.affectedSends, &impact.affectedMixes};
        return sets[collection]->contains(id);
    }
    // Returns true only when the id was new, which is what lets the spreading loop in
    // analyseSessionImpact come to an end.
    bool add(int collection, const QString &id)
    {
        if (collection == 0)
            return addChannel(id);
        QSet<QString> &set = collection == 1 ? impact.affectedSends : impact.affectedMixes;
        if (set.contains(id))
            return false;
        set.insert(id);
        return true;
    }
};

} // namespace

bool emptyChannelRemoval(const QJsonObject &previous, const QJsonObject &next, const QJsonObject &args)
{
    if (!hasExactlyKeys(args, {QLatin1String("action"), QLatin1String("id")}) ||
        args.value(QLatin1String("action")) != QJsonValue(QStringLiteral("channel.remove")) ||
        !args.value(QLatin1String("id")).isString())
        return false;
    const QJsonValue idValue = args.value(QLatin1String("id"));
    const QString id = idValue.toString();

    bool seen = false;
    // Does not stop at the first match: if several entries share the id, each must be empty.
    for (const QJsonValue &channel : arrayOf(previous, QLatin1String("channels"))) {
        if (idOf(channel) != id)
            continue;
        seen = true;
        const QJsonObject object = channel.toObject();
        if (!emptyArray(object, QLatin1String("sourceIds")) || !emptyArray(object, QLatin1String("effects")))
            return false;
    }
    if (!seen)
        return false;
    bool inNext = false;
    findById(arrayOf(next, QLatin1String("channels")), id, inNext);
    if (inNext)
        return false;
    // One send with effects is enough to refuse, since those effects could still be sounding
    // without any input from the channel.
    for (const QJsonValue &send : arrayOf(previous, QLatin1String("sends"))) {
        const QJsonObject object = send.toObject();
        if (object.value(QLatin1String("channelId")) == idValue && !emptyArray(object, QLatin1String("effects")))
            return false;
    }
    return !referencesChannel(previous, idValue) && !referencesChannel(next, idValue);
}

SessionImpact analyseSessionImpact(const QJsonObject &previous, const QJsonObject &next, const QJsonObject &args,
                                   const QString &kind)
{
    SessionImpact impact;
    ImpactSets sets{impact};
    const bool removal = kind == u"sessionRemoval";

    // Only sources, mute and effects are compared, so a channel that differs in another key alone
    // is not marked. A channel gone from the next document is marked as changed.
    const QJsonArray previousChannels = arrayOf(previous, QLatin1String("channels"));
    const QJsonArray nextChannels = arrayOf(next, QLatin1String("channels"));
    QSet<QString> previousChannelIds;
    for (const QJsonValue &channel : previousChannels) {
        const QString id = idOf(channel);
        previousChannelIds.insert(id);
        bool found = false;
        const QJsonObject after = findById(nextChannels, id, found);
        if (!found || differsIn(channel.toObject(), after,
                                {QLatin1String("sourceIds"), QLatin1String("muted"), QLatin1String("effects")}))
            sets.addChannel(id);
    }
    for (const QJsonValue &channel : nextChannels) {
        if (!previousChannelIds.contains(idOf(channel)))
            sets.addChannel(idOf(channel));
    }

    // Both removal results must be known before the sends are compared, because the branch for
    // vanished sends reads removedEmptyChannel.
    impact.plainRemoval = removal && isPlainRemoval(previous, next, args);
    if (removal && emptyChannelRemoval(previous, next, args))
        impact.removedEmptyChannel = args.value(QLatin1String("id")).toString();

    const QJsonArray nextSends = arrayOf(next, QLatin1String("sends"));
    for (const QJsonValue &send : arrayOf(previous, QLatin1String("sends"))) {
        const QJsonObject before = send.toObject();
        bool found = false;
        const QJsonObject after = findById(nextSends, idOf(send), found);
        bool affected;
        if (found) {
            affected = differsIn(before, after,
                                 {QLatin1String("muted"), QLatin1String("enabled"), QLatin1String("effects")}) ||
                       textIn(before, QLatin1String("channelId"), impact.changedChannelSet);
        } else {
            // A vanished send counts unless it left with the empty channel. If empty channel c1
            // fed mix m1 through s1, removing c1 leaves s1 and m1 unmarked; had c1 carried a
            // source, removedEmptyChannel would be empty and both would be marked.
            affected = impact.removedEmptyChannel.isEmpty() ||
                       before.value(QLatin1String("channelId")) != QJsonValue(impact.removedEmptyChannel);
        }
        if (affected)
            sets.addSend(before);
    }

    const QJsonArray nextMixes = arrayOf(next, QLatin1String("mixes"));
    for (const QJsonValue &mix : arrayOf(previous, QLatin1String("mixes"))) {
        bool found = false;
        const QJsonObject after = findById(nextMixes, idOf(mix), found);
        if (found && differsIn(mix.toObject(), after,
                               {QLatin1String("muted"), QLatin1String("excludedSourceIds"),
                                QLatin1String("effects")}))
            impact.affectedMixes.insert(idOf(mix));
    }

    // Repeats until a pass adds nothing. If c1 changed, c2 is sidechained from c1 and c3 from c2,
    // then c2 and c3 both join, whatever their order in the document. Sends are handled at the
    // top, so the last pass has already seen channels added by the pass before. The sets only grow
    // and the ids are finite, so the loop ends.
    for (bool added = true; added;) {
        for (const QJsonValue &send : nextSends) {
            if (textIn(send.toObject(), QLatin1String("channelId"), impact.changedChannelSet))
                sets.addSend(send.toObject());
        }
        added = false;
        for (int collection = 0; collection < 3; ++collection) {
            for (const QJsonValue &owner : arrayOf(next, ownerCollections[collection])) {
                for (const QJsonValue &effect : arrayOf(owner.toObject(), QLatin1String("effects"))) {
                    const QJsonObject parameters =
                        effect.toObject().value(QLatin1String("parameters")).toObject();
                    // The call stands left of the || so that it still runs for later owners once
                    // added is true.
                    if (textIn(parameters, QLatin1String("sidechainChannelId"), impact.changedChannelSet))
                        added = sets.add(collection, idOf(owner)) || added;
                }
            }
        }
    }

    // One pass is enough here: the channel set is final by now, and marking a mix never changes a
    // channel. A duck without an "enabled" field counts as off.
    for (const QJsonValue &mix : nextMixes) {
        const QJsonObject duck = mix.toObject().value(QLatin1String("duck")).toObject();
        if (duck.value(QLatin1String("enabled")).toBool(false) &&
            textIn(duck, QLatin1String("triggerChannelId"), impact.changedChannelSet))
            impact.affectedMixes.insert(idOf(mix));
    }

    // Sends that joined through a sidechain were added without their mix, so their mixes are
    // picked up here.
    for (const QJsonValue &send : nextSends) {
        if (impact.affectedSends.contains(idOf(send)))
            impact.affectedMixes.insert(send.toObject().value(QLatin1String("mixId")).toString());
    }

    // Walks the next document only, so effects of removed owners are not listed. An effect without
    // an "enabled" field counts as enabled; only an explicit false leaves it out.
    for (int collection = 0; collection < 3; ++collection) {
        for (const QJsonValue &owner : arrayOf(next, ownerCollections[collection])) {
            if (!sets.contains(collection, idOf(owner)))
                continue;
            for (const QJsonValue &effect : arrayOf(owner.toObject(), QLatin1String("effects"))) {
                const QJsonObject object = effect.toObject();
                if (object.value(QLatin1String("type")) == QJsonValue(QStringLiteral("vst3")) &&
                    object.value(QLatin1String("enabled")) != QJsonValue(false))
                    impact.affectedEffects.append(idOf(effect));
            }
        }
    }

    // The ids come out in the set's iteration order, which is unspecified, so nothing may depend
    // on their sequence.
    if (removal) {
        impact.affectedMixGraphIds.reserve(std::size_t(impact.affectedMixes.size()));
        for (const QString &mixId : impact.affectedMixes)
            impact.affectedMixGraphIds.push_back(SessionModel::graphId(mixId));
    }
    return impact;
}

} // namespace parv::engine
