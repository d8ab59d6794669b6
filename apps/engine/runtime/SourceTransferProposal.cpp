/*
 * Turns a request to move one source into a changed copy of the session document, leaving the
 * document passed in as it was. The shape check looks at the argument keys alone and comes first;
 * the proposal step relies on it, then settles the target channel, creating it when asked, and
 * rewrites the channels' source lists. A refusal carries nothing but its error text, and a move
 * without effect carries an empty document, so callers look at the error and the unchanged flag
 * before they use the document.
 */
#include "runtime/SourceTransferProposal.h"

#include <QJsonArray>
#include <QStringList>

namespace parv::engine {
namespace {

// 20·log10(0.8): a new channel joins each mix a little below unity, as a new send does.
constexpr double transferSendGainDb = -1.938200260161128;

// Exact match: a missing or an extra key fails. The expected list must itself be in sorted order,
// or the comparison can never hold.
bool keysAre(const QJsonObject &object, const QStringList &sortedKeys)
{
    return object.keys() == sortedKeys; // keys() is sorted
}

QString idOf(const QJsonValue &entry)
{
    // An entry that is no object, or whose id is not text, yields an empty string rather than an
    // error.
    return entry.toObject().value(QLatin1String("id")).toString();
}

SourceTransferProposal refused(const char16_t *message)
{
    SourceTransferProposal proposal;
    proposal.error = QString::fromUtf16(message);
    return proposal;
}

} // namespace

// Naming both targets, or neither, fails, because each accepted list has exactly two keys. The
// type of the target value is left to proposeSourceTransfer.
bool sourceTransferShape(const QJsonObject &args)
{
    static const QStringList newChannel{QStringLiteral("newChannel"), QStringLiteral("sourceId")};
    static const QStringList target{QStringLiteral("sourceId"), QStringLiteral("targetChannelId")};
    return (keysAre(args, newChannel) || keysAre(args, target)) && args.value(QLatin1String("sourceId")).isString();
}

SourceTransferProposal proposeSourceTransfer(const QJsonObject &document, const QJsonObject &args)
{
    const QJsonValue source = args.value(QLatin1String("sourceId"));
    bool sourceFound = false;
    for (const QJsonValue &entry : document.value(QLatin1String("sources")).toArray())
        sourceFound = sourceFound || idOf(entry) == source.toString();
    if (!sourceFound)
        return refused(u"待转移音源已不存在");

    SourceTransferProposal proposal;
    proposal.document = document;
    QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    QString target;
    if (args.contains(QLatin1String("newChannel"))) {
        const QJsonValue fresh = args.value(QLatin1String("newChannel"));
        if (!fresh.isObject())
            return refused(u"新通道参数无效");
        const QJsonObject given = fresh.toObject();
        static const QStringList channelKeys{QStringLiteral("icon"), QStringLiteral("id"), QStringLiteral("name")};
        bool texts = keysAre(given, channelKeys);
        for (const QString &key : channelKeys)
            texts = texts && given.value(key).isString();
        if (!texts)
            return refused(u"新通道仅接受标识、名称和图标");
        target = given.value(QLatin1String("id")).toString();
        for (const QJsonValue &channel : channels) {
            if (idOf(channel) == target)
                return refused(u"新通道标识已存在");
        }
        // The caller supplies only the three texts; the rest is fixed here. The source list starts
        // empty because the loop below adds the source, as it does for an existing channel.
        QJsonObject channel = given;
        channel.insert(QStringLiteral("sourceIds"), QJsonArray());
        channel.insert(QStringLiteral("gainDb"), 0);
        channel.insert(QStringLiteral("muted"), false);
        channel.insert(QStringLiteral("effects"), QJsonArray());
        channels.append(channel);

        QJsonArray sends = document.value(QLatin1String("sends")).toArray();
        for (const QJsonValue &entry : document.value(QLatin1String("mixes")).toArray()) {
            const QJsonObject mix = entry.toObject();
            // A mix that excludes the source gets no send: with three mixes, one of them excluding
            // it, two sends are added.
            if (mix.value(QLatin1String("excludedSourceIds")).toArray().contains(source))
                continue;
            // Target "c4" and mix "m1" give the id "send-transfer-c4-m1", so the new sends differ
            // from each other by their mix.
            sends.append(QJsonObject{
                {QStringLiteral("id"), QStringLiteral("send-transfer-") + target + u'-' + idOf(mix)},
                {QStringLiteral("channelId"), target},
                {QStringLiteral("mixId"), mix.value(QLatin1String("id"))},
                {QStringLiteral("enabled"), true},
                {QStringLiteral("gainDb"), transferSendGainDb},
                {QStringLiteral("muted"), false},
                {QStringLiteral("effects"), QJsonArray()},
            });
        }
        proposal.document.insert(QStringLiteral("sends"), sends);
    } else {
        const QJsonValue given = args.value(QLatin1String("targetChannelId"));
        if (!given.isString())
            return refused(u"目标通道标识无效");
        target = given.toString();
    }

    bool targetSeen = false;
    bool touched = false;
    for (qsizetype at = 0; at < channels.size(); ++at) {
        QJsonObject channel = channels.at(at).toObject();
        const QJsonArray before = channel.value(QLatin1String("sourceIds")).toArray();
        QJsonArray after;
        // Drops each occurrence, so a source listed twice still ends up in the target once; the
        // other sources keep their order.
        for (const QJsonValue &id : before) {
            if (id != source)
                after.append(id);
        }
        if (idOf(channel) == target) {
            targetSeen = true;
            after.append(source);
        }
        // Order counts as a difference: a target of [s, a] becomes [a, s] and is a change, while
        // [a, s] is rebuilt identically and leaves the channel alone.
        if (after != before) {
            channel.insert(QStringLiteral("sourceIds"), after);
            channels.replace(at, channel);
            touched = true;
        }
    }
    if (!targetSeen)
        return refused(u"目标通道已不存在");
    if (!touched) {
        proposal.unchanged = true;
        proposal.document = {};
        return proposal;
    }
    proposal.document.insert(QStringLiteral("channels"), channels);
    return proposal;
}

} // namespace parv::engine
