#pragma once

// The device inventory: every Core Audio input and output with its identity, role, jack and format facts,
// as one JSON object {"inputs", "outputs", "endpointService"}, built fresh on each call. Touches no runtime
// state, so it may run on the main thread or a pool thread. Every platform read passes the discovery switch
// first: under isolated discovery the inventory is empty, the facts are empty and channel counts are 0.

#include "base/EndpointIds.h"
#include "base/LiveDevice.h"
#include "sources/LoopbackCapture.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace parv::platform {
struct MediaDevice;
struct MediaFormat;
} // namespace parv::platform

namespace parv::engine {

// The native facts an inventory is built from.
struct DeviceNativeFacts {
    std::vector<platform::EndpointRole> endpointRoles;
    platform::mac::LiveDeviceStatus liveDevice;
};

// The inventory of the platform's devices right now (printed by "list-devices"; Runtime::devices()).
QJsonObject deviceInventory();
// The same from given facts (read now when null).
QJsonObject deviceInventoryWithFacts(const DeviceNativeFacts *facts);
// The pure core: the inventory of two device lists under the given facts.
QJsonObject deviceInventoryFrom(const std::vector<platform::MediaDevice> &inputs,
    const std::vector<platform::MediaDevice> &outputs, const DeviceNativeFacts &facts);
DeviceNativeFacts readDeviceNativeFacts();

// {"sampleRate", "channels", "sampleFormat"} of a format.
QJsonObject audioFormatJson(const platform::MediaFormat &format);
// The first engine candidate format the device supports (48 kHz then 44.1 kHz; stereo then mono; Float32
// then Int16), or the empty format.
platform::MediaFormat engineFormatFor(const platform::MediaDevice &device);
// The first device whose endpoint id equals the id exactly; a null device when none does.
platform::MediaDevice findDevice(const std::vector<platform::MediaDevice> &devices, const QString &endpointId);
// Channel count of the device's preferred format by endpoint id, read from the media-device list; 0 if absent.
int audioDeviceChannels(const QString &endpointId, bool input);

} // namespace parv::engine

namespace parv::discovery {
// {"inputs": [], "outputs": [], "endpointService": false}
QJsonObject emptyDeviceInventory();
} // namespace parv::discovery
