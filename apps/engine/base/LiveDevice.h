#pragma once

// Which live device is usable: the native "Parv" device published by the ParvAudio driver, or the legacy
// composition (an aggregate over VB-Cable that the engine builds itself). Stateless; may run on any thread
// except IO procedures and the producer thread. ensureLiveDevice can block for about one second.

#include "parv/Identifiers.h"

#include <QString>
#include <QStringList>

namespace parv::platform::mac {

// Aliases of parv::ids; in this code a plain "live device" is the legacy composition over VB-Cable.
inline constexpr const char *NativeLiveDeviceUid = parv::ids::LiveDeviceUid;
inline constexpr const char *LiveDeviceUid = parv::ids::LegacyLiveDeviceUid;
inline constexpr const char *LiveDeviceName = parv::ids::LiveDeviceName;
inline constexpr const char *NativeDriverBundleId = parv::ids::DriverBundleId;
inline constexpr const char *VbCableDeviceUid = parv::ids::VbCableDeviceUid;
inline constexpr const char *VbCableBundleId = parv::ids::VbCableBundleId;

struct LiveDeviceStatus {
    bool vbCableReady = false;     // VB-Cable is present and usable
    bool compositionReady = false; // the engine's composition exists, matches and is stereo both ways
    bool created = false;          // ensureLiveDevice created the composition in this very call
    bool nativeReady = false;      // the driver's live device is present and usable
    QString message;               // Chinese text for the user; empty when a live device is usable
};

// What an aggregate device's composition reads back as.
struct LiveDeviceComposition {
    QString uid;
    QString name;
    QStringList subdeviceUids;
    QString masterUid;
    bool privateDevice = false;
    bool hasTaps = false;
};

LiveDeviceStatus inspectLiveDevice();
LiveDeviceStatus ensureLiveDevice();
bool matchesLiveDevice(const LiveDeviceComposition &composition);

// The UID of the usable live device (native first), or empty when none is usable.
QByteArray usableLiveDeviceUid(const LiveDeviceStatus &status);

} // namespace parv::platform::mac
