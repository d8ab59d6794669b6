// The document a "sourceTransfer" request proposes: the source taken out of every channel and put last into the
// target, which may be a channel made for it with one send to each mix that hears the source. Pure; main thread.
#pragma once

#include <QJsonObject>
#include <QString>

namespace parv::engine {

struct SourceTransferProposal {
    QString error;          // the refusal, empty when the request holds
    bool unchanged = false; // the source already sits only in the target: nothing to do
    QJsonObject document;   // the proposed document, not yet validated as a whole
};

// Exactly {"sourceId", "targetChannelId"} or {"sourceId", "newChannel"}, with a text "sourceId".
bool sourceTransferShape(const QJsonObject &args);

// The checks and the move on `document`, the running one, for arguments of a valid shape.
SourceTransferProposal proposeSourceTransfer(const QJsonObject &document, const QJsonObject &args);

} // namespace parv::engine
