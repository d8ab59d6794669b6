#pragma once

// Single-property reads of the device layer (control threads). Each succeeds only with status 0 and the
// exact byte size; a failure sets error to the Chinese text the opening reports.

#include "hal/CoreAudio.h"

#include <QString>

#include <vector>

namespace parv::engine {

QString nativeError(const QString &operation, std::int32_t status);

namespace coreaudio_reads {

// A value of exactly sizeof(T) bytes (u32, AudioValueRange, double, the 40-byte stream description).
template <class T>
bool scalar(AudioObjectID object, const AudioObjectPropertyAddress &address, T &value, QString &error)
{
    UInt32 size = sizeof(T);
    const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    if (status == 0 && size == sizeof(T))
        return true;
    error = nativeError(QStringLiteral("读取设备属性"), status != 0 ? status : kAudioHardwareBadPropertySizeError);
    return false;
}

// A list of 32-bit ids, at most maxCount.
bool list(AudioObjectID object, const AudioObjectPropertyAddress &address, std::size_t maxCount,
    std::vector<AudioObjectID> &out, QString &error);
// The device's UID text; false when unreadable, empty or too long.
bool uid(AudioObjectID object, QString &out);
// The one device whose UID equals the text exactly.
bool findDevice(const QString &uid, std::uint32_t &id, QString &error);
// Whether the device of that UID is gone: listed no more, or no longer alive (may come back by itself).
bool deviceGone(const QString &uid);

} // namespace coreaudio_reads

} // namespace parv::engine
