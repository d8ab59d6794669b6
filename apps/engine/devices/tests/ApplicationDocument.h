#pragma once

// The default document with one application source of a given identity, mixed by a channel of its own when
// asked.

#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonObject>

namespace parv::testing {

inline QJsonObject documentWithApplication(const QString &sourceId, const QString &identity, bool inChannel = true)
{
    QJsonObject document = engine::SessionModel::defaults();
    QJsonArray sources = document.value("sources").toArray();
    sources.append(QJsonObject{
        {"id", sourceId}, {"name", "Player"}, {"kind", "application"}, {"identity", identity}, {"microphone", false}});
    document.insert("sources", sources);
    if (inChannel) {
        QJsonArray channels = document.value("channels").toArray();
        QJsonObject channel = channels.at(0).toObject();
        channel.insert("id", "channel-" + sourceId);
        channel.insert("name", "Player");
        channel.insert("sourceIds", QJsonArray{sourceId});
        channel.insert("effects", QJsonArray());
        channels.append(channel);
        document.insert("channels", channels);
    }
    return document;
}

} // namespace parv::testing
