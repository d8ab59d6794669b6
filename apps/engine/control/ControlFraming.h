#pragma once

// Byte-level rules of the control socket: request lines in, packets out. Pure functions, main thread.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

namespace parv::engine::control {

inline constexpr qint64 MaxLineBytes = 2097152;   // one request line, newline excluded
inline constexpr qint64 ReadBufferBytes = MaxLineBytes + 1;
inline constexpr qint64 MaxPacketBytes = 4194304;  // one packet, newline included
inline constexpr qint64 MaxQueuedBytes = 8388608;  // queued on the socket plus the next packet
// Pipelined requests are served in turns: at most this many per turn, and the next turn waits until what
// is queued for the controller has drained below ResumeServingBytes, so a reading controller is never cut
// off by its own acks. A queue that does not drain for StalledServingMs is a controller that does not read:
// serving goes on and the limits above decide.
inline constexpr int MaxRequestsPerTurn = 64;
inline constexpr qint64 ResumeServingBytes = 262144;
inline constexpr int StalledServingMs = 2000;

enum class Cut { Line, NeedMore, TooLong };

// Cuts the first line off buffer (the newline is dropped). TooLong when the line, or the unterminated
// rest, exceeds MaxLineBytes; the buffer is then left as it was.
Cut cutLine(QByteArray &buffer, QByteArray &line);

// Whether a packet of packetBytes may be queued behind queuedBytes.
bool packetFits(qint64 queuedBytes, qint64 packetBytes);

// One compact JSON object and a newline.
QByteArray packet(const QJsonObject &object);
QByteArray statePacket(quint64 revision, const QJsonObject &state);
QJsonObject errorPacketObject();

// The ack of a reply: "type", "id" (left out when undefined), "engineInstance", "ownerGeneration" as
// decimal text and "faultEpoch" as a number replace reply fields of the same name.
QJsonObject ack(QJsonObject reply, const QJsonValue &id, const QString &engineInstance, quint64 ownerGeneration,
                quint32 faultEpoch);

} // namespace parv::engine::control
