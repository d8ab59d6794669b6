/*
 * Cuts the process list to a byte budget before it goes to the controller, and keeps the cut list
 * beside the stored one so that repeated snapshots skip the JSON work.
 */
#include "devices/ExternalSourceBound.h"

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace parv::engine {

QJsonObject boundedExternalSources(const QJsonObject &list)
{
    const QJsonArray processes = list.value(QLatin1String("processes")).toArray();
    qsizetype bytes = 2; // the brackets
    qsizetype kept = 0;
    for (; kept < processes.size(); ++kept) {
        const qsizetype entry = QJsonDocument(processes.at(kept).toObject()).toJson(QJsonDocument::Compact).size();
        // The comma counts from the second entry on: entries of 10 and 20 bytes take 2 + 10 = 12,
        // then 12 + 1 + 20 = 33.
        if (bytes + entry + (kept > 0 ? 1 : 0) > kSentProcessBytes)
            break;
        bytes += entry + (kept > 0 ? 1 : 0);
    }
    if (kept == processes.size())
        return list;
    QJsonArray shown;
    for (qsizetype i = 0; i < kept; ++i)
        shown.append(processes.at(i));
    // A copy, so the other keys stay and the caller's full list is unchanged.
    QJsonObject bounded = list;
    bounded.insert(QStringLiteral("processes"), shown);
    bounded.insert(QStringLiteral("truncated"), true);
    return bounded;
}

QJsonObject Runtime::externalSourcesSnapshot() const
{
    const CoreState &core = *core_;
    // Bounded once per stored list: an unchanged list is the same shared object.
    if (core.sentExternalSourcesFrom != core.externalSources || core.sentExternalSources.isEmpty()) {
        core.sentExternalSourcesFrom = core.externalSources;
        core.sentExternalSources = boundedExternalSources(core.externalSources);
    }
    return core.sentExternalSources;
}

} // namespace parv::engine
