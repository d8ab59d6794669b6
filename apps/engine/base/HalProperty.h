#pragma once

// Small readers of single HAL properties shared by the live-device, default-output and monitor code.
// Each counts a read only when the status is 0 and the byte count is exactly the expected one.

#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace parv::platform::mac::hal {

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
    AudioObjectPropertyElement element = kAudioObjectPropertyElementMain)
{
    return {selector, scope, element};
}

// A 4-byte value (ids, class ids, flags, Float32 levels).
template <class T>
std::optional<T> read4(AudioObjectID object, const AudioObjectPropertyAddress &where)
{
    static_assert(sizeof(T) == 4);
    T value{};
    UInt32 size = 4;
    if (object == kAudioObjectUnknown || AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != 0
        || size != 4)
        return std::nullopt;
    return value;
}

template <class T>
bool write4(AudioObjectID object, const AudioObjectPropertyAddress &where, T value)
{
    static_assert(sizeof(T) == 4);
    return object != kAudioObjectUnknown && AudioObjectSetPropertyData(object, &where, 0, nullptr, 4, &value) == 0;
}

// A CF object reference (8 bytes); the caller releases a non-null result.
inline CFTypeRef readReference(AudioObjectID object, const AudioObjectPropertyAddress &where)
{
    CFTypeRef value = nullptr;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != 0 || size != sizeof value) {
        return nullptr;
    }
    return value;
}

// The system object's translation of a UID or bundle id into an object id; 0 when it fails.
inline AudioObjectID translate(AudioObjectPropertySelector selector, const char *text)
{
    CFStringRef qualifier = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    AudioObjectID id = kAudioObjectUnknown;
    UInt32 size = sizeof id;
    const AudioObjectPropertyAddress where = address(selector);
    const OSStatus status =
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof qualifier, &qualifier, &size, &id);
    CFRelease(qualifier);
    return status == 0 && size == sizeof id ? id : kAudioObjectUnknown;
}

// Settable means the call returns 0 and reports true.
inline bool settable(AudioObjectID object, const AudioObjectPropertyAddress &where)
{
    Boolean value = 0;
    return AudioObjectIsPropertySettable(object, &where, &value) == 0 && value != 0;
}

// Built-in, USB, Bluetooth (LE), HDMI, DisplayPort, Thunderbolt, FireWire, PCI, AVB or AirPlay.
inline bool physicalTransport(UInt32 transport)
{
    switch (transport) {
    case kAudioDeviceTransportTypeFireWire:
    case kAudioDeviceTransportTypeAirPlay:
    case kAudioDeviceTransportTypeBluetoothLE:
    case kAudioDeviceTransportTypeBuiltIn:
    case kAudioDeviceTransportTypeBluetooth:
    case kAudioDeviceTransportTypeDisplayPort:
    case kAudioDeviceTransportTypeAVB:
    case kAudioDeviceTransportTypeHDMI:
    case kAudioDeviceTransportTypePCI:
    case kAudioDeviceTransportTypeThunderbolt:
    case kAudioDeviceTransportTypeUSB: return true;
    default: return false;
    }
}

} // namespace parv::platform::mac::hal
