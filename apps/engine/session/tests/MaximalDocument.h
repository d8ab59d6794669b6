/*
 * Builds one large, fully linked session document in memory. It starts from the default document
 * and replaces the sources, channels, sends and mixes with generated ones whose ids are formed
 * from loop counters, so that references between them can be written without a lookup. The result
 * holds 160 sends and 197 effect chains, or 3152 effects. It does no validation itself; a caller
 * that needs that has to load the document into a model.
 */
#pragma once

// The largest session document the limits allow, for tests and benchmarks of what scales with it.

#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonObject>

namespace parv::enginetest {

// The owner's id is the prefix of each effect id, which keeps ids distinct across chains: ch0 gets
// ch0-fx0 to ch0-fx15, and send-0-0 gets send-0-0-fx0 and so on. Two calls with the same owner
// would produce duplicates.
inline QJsonArray gainChain(const QString &owner)
{
    QJsonArray chain;
    for (int e = 0; e < 16; ++e)
        chain.append(QJsonObject{{"id", QStringLiteral("%1-fx%2").arg(owner).arg(e)},
                                 {"type", "gain"},
                                 {"enabled", true},
                                 {"parameters", QJsonObject{{"gainDb", -1.5}}}});
    return chain;
}

// 64 sources, 32 channels of two sources each, 5 mixes, a send from every channel into every mix,
// and 16 gain effects on every channel, send and mix.
inline QJsonObject maximalDocument()
{
    QJsonObject document = parv::engine::SessionModel::defaults();
    // A default mix serves as template, so members that are not set below keep valid default
    // values.
    const QJsonObject mixTemplate = document.value("mixes").toArray().at(0).toObject();
    QJsonArray sources, channels, sends, mixes;
    for (int s = 0; s < 64; ++s)
        sources.append(QJsonObject{{"id", QStringLiteral("src%1").arg(s)},
                                   {"name", QStringLiteral("音源 %1").arg(s)},
                                   {"kind", "device"},
                                   {"identity", QStringLiteral("device-%1").arg(s)},
                                   {"microphone", s == 0}});
    // Channel c takes sources 2c and 2c+1, so channel 31 takes src62 and src63 and each of the 64
    // sources is used exactly once. Changing either count means changing the other.
    for (int c = 0; c < 32; ++c) {
        const QString id = QStringLiteral("ch%1").arg(c);
        channels.append(QJsonObject{{"id", id},
                                    {"name", QStringLiteral("通道 %1").arg(c)},
                                    {"icon", "input"},
                                    {"sourceIds", QJsonArray{QStringLiteral("src%1").arg(2 * c), QStringLiteral("src%1").arg(2 * c + 1)}},
                                    {"gainDb", -3},
                                    {"muted", false},
                                    {"effects", gainChain(id)}});
    }
    for (int m = 0; m < 5; ++m) {
        QJsonObject mix = mixTemplate;
        const QString id = QStringLiteral("mix%1").arg(m);
        mix.insert("id", id);
        QJsonObject duck = mix.value("duck").toObject();
        // The default channels are replaced below, so the trigger is pointed at ch0, a channel
        // that exists in this document.
        duck.insert("triggerChannelId", "ch0");
        mix.insert("duck", duck);
        mix.insert("effects", gainChain(id));
        mixes.append(mix);
        for (int c = 0; c < 32; ++c) {
            // Channel and mix number together make the id unique: channel 31 into mix 4 is
            // send-31-4. The id also names the effects of that send.
            const QString sendId = QStringLiteral("send-%1-%2").arg(c).arg(m);
            sends.append(QJsonObject{{"id", sendId},
                                     {"channelId", QStringLiteral("ch%1").arg(c)},
                                     {"mixId", id},
                                     {"enabled", true},
                                     {"gainDb", -6},
                                     {"muted", false},
                                     {"effects", gainChain(sendId)}});
        }
    }
    // insert() replaces the default arrays, so no default source, channel, send or mix is left to
    // add to the counts or to refer to a missing id.
    document.insert("sources", sources);
    document.insert("channels", channels);
    document.insert("sends", sends);
    document.insert("mixes", mixes);
    return document;
}

} // namespace parv::enginetest
