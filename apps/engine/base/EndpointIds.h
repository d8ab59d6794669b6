#pragma once

// Identities of physical endpoints: the id a controller names a device by, and the engine's own private
// capture aggregates that never count as devices. Pure; any thread but the real-time ones (it allocates).

#include <QByteArray>
#include <QString>

namespace parv::engine {

// Endpoint ids of physical devices: standard Base64 (with "=" padding) of the UID's UTF-8 bytes.
QString endpointIdForUid(const QByteArray &uid);
// Strict decoding: false unless the id is canonical standard Base64 (what endpointIdForUid would give).
bool uidForEndpointId(const QString &endpointId, QByteArray &uid);

} // namespace parv::engine

namespace parv::platform::mac {
// True for the engine's private capture aggregates: "io.parv.capture." followed by a canonical UUID.
bool internalCaptureDeviceUid(const QByteArray &uid);
} // namespace parv::platform::mac
