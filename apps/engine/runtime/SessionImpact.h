// What a session change touches: the channels, sends and mixes whose VST3 effects must be prepared again, in fresh
// instances carrying their current state, before the change may be heard. Pure functions of two documents; main thread.
#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace parv::engine {

struct SessionImpact {
    QStringList changedChannels; // previous document's order, then the new channels
    QSet<QString> changedChannelSet;
    QSet<QString> affectedSends;
    QSet<QString> affectedMixes;
    QStringList affectedEffects; // VST3 effects to prepare again, in document order
    std::vector<std::uint64_t> affectedMixGraphIds; // "sessionRemoval" only; handed to the rebuild at commit
    bool plainRemoval = false;
    QString removedEmptyChannel; // empty when none
};

// A removed channel that carried nothing audible: no sources, no effects, effect-free sends, no sidechain or duck
// reference. The mixes it fed stay unaffected.
bool emptyChannelRemoval(const QJsonObject &previous, const QJsonObject &next, const QJsonObject &args);

// `previous` is the runtime's current document, `next` the proposed one; `args` the request's arguments as received.
SessionImpact analyseSessionImpact(const QJsonObject &previous, const QJsonObject &next, const QJsonObject &args,
                                   const QString &kind);

} // namespace parv::engine
