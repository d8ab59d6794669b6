/*
 * Turns the controller's byte stream into request lines and builds the newline-terminated JSON
 * packets that go back. The caller keeps the input buffer and calls cutLine until it stops
 * yielding lines. On the way out, ack stamps a reply with the connection's identity and packet
 * turns it into bytes, while packetFits decides whether those may join the queue. Nothing here
 * touches a socket.
 */
#include "control/ControlFraming.h"

#include "session/CompactDocumentText.h"

#include <QJsonDocument>

namespace parv::engine::control {

Cut cutLine(QByteArray &buffer, QByteArray &line)
{
    const qsizetype newline = buffer.indexOf('\n');
    // Exactly MaxLineBytes without a newline is still allowed, as the next byte may end the line;
    // one byte more cannot become a valid line.
    if (newline < 0)
        return buffer.size() > MaxLineBytes ? Cut::TooLong : Cut::NeedMore;
    if (newline > MaxLineBytes)
        return Cut::TooLong;
    line = buffer.left(newline);
    buffer.remove(0, newline + 1);
    return Cut::Line;
}

bool packetFits(qint64 queuedBytes, qint64 packetBytes)
{
    // Subtracting avoids overflow in a sum, and the packet limit tested first keeps the difference
    // positive. A packet of 4194304 bytes fits behind at most 4194304 queued ones.
    return queuedBytes >= 0 && packetBytes >= 0 && packetBytes <= MaxPacketBytes
        && queuedBytes <= MaxQueuedBytes - packetBytes;
}

QByteArray packet(const QJsonObject &object)
{
    // A reply carrying the session document takes the document's text already written for the state;
    // "document" sorts first among the reply's keys, so its member opens the text.
    const QJsonValue document = object.value(QLatin1String("document"));
    if (document.isObject()) {
        QJsonObject rest = object;
        rest.insert(QStringLiteral("document"), QJsonValue());
        const QByteArray text = QJsonDocument(rest).toJson(QJsonDocument::Compact);
        static const QByteArray opening = "{\"document\":null";
        // For {"document":null,"ok":true} the tail ,"ok":true} is kept and the document's text
        // replaces null. If another key such as "code" sorts earlier, the test fails and the whole
        // object is written the ordinary way below.
        if (text.startsWith(opening)) {
            const QByteArray documentText = compactDocumentText(document.toObject());
            QByteArray bytes;
            bytes.reserve(text.size() + documentText.size() + 8);
            bytes.append("{\"document\":").append(documentText).append(text.constData() + opening.size(),
                                                                          text.size() - opening.size());
            bytes.append('\n');
            return bytes;
        }
    }
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    bytes.append('\n');
    return bytes;
}

QByteArray statePacket(quint64 revision, const QJsonObject &state)
{
    return packet(QJsonObject{{QStringLiteral("type"), QStringLiteral("state")},
                              {QStringLiteral("revision"), qint64(revision)},
                              {QStringLiteral("state"), state}});
}

QJsonObject errorPacketObject()
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                       {QStringLiteral("error"), QStringLiteral("音频引擎已有活动控制连接")}};
}

QJsonObject ack(QJsonObject reply, const QJsonValue &id, const QString &engineInstance, quint64 ownerGeneration,
                quint32 faultEpoch)
{
    reply.insert(QStringLiteral("type"), QStringLiteral("ack"));
    if (id.isUndefined())
        reply.remove(QStringLiteral("id"));
    else
        reply.insert(QStringLiteral("id"), id);
    reply.insert(QStringLiteral("engineInstance"), engineInstance);
    // Sent as text because a JSON number read as a double is exact only up to 2^53.
    reply.insert(QStringLiteral("ownerGeneration"), QString::number(ownerGeneration));
    reply.insert(QStringLiteral("faultEpoch"), qint64(faultEpoch));
    return reply;
}

} // namespace parv::engine::control
