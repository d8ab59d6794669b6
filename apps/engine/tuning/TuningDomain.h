#pragma once

// Whether a take of one microphone can be trusted to stand for a channel's compressor input: a real
// microphone alone on an unmuted channel, with only effects ahead of the first compressor whose effect on
// its input an offline render of the take reproduces. Pure functions; any thread.

#include <QJsonObject>
#include <QString>

class QJsonArray;

namespace parv::engine {

// True when the request lies within the tuning domain (error cleared to a null string); false with one
// message for the user.
bool validateTuningDomain(QJsonObject const &document, QString const &channelId, QString const &sourceId,
                          QString &error);

namespace tuning {

// The first element of a document array whose "id" is the JSON string id; empty when none is.
QJsonObject find(QJsonArray const &array, QString const &id);

} // namespace tuning

} // namespace parv::engine
