#pragma once

// The two Core Audio reads the capture queries share: an array of object ids and a string property.

#include "base/HalProperty.h"

#include <QString>

#include <vector>

namespace parv::platform::capture {

using namespace mac::hal;

// An array property of 32-bit values: empty on any failure or beyond `maximum` values.
inline std::vector<UInt32> list(AudioObjectID object, const AudioObjectPropertyAddress &where, UInt32 maximum)
{
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != 0 || size % 4 != 0 || size / 4 > maximum
        || size == 0)
        return {};
    std::vector<UInt32> values(size / 4, 0);
    UInt32 read = size;
    if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &read, values.data()) != 0 || read != size)
        return {};
    return values;
}

// A string property in the global scope; empty on any failure or beyond 4096 UTF-16 units.
inline QString stringProperty(AudioObjectID object, AudioObjectPropertySelector selector)
{
    CFTypeRef value = readReference(object, address(selector));
    if (!value)
        return {};
    QString text;
    if (CFGetTypeID(value) == CFStringGetTypeID() && CFStringGetLength(static_cast<CFStringRef>(value)) <= 4096) {
        std::vector<char> buffer(std::size_t(CFStringGetLength(static_cast<CFStringRef>(value))) * 4 + 1, 0);
        if (CFStringGetCString(static_cast<CFStringRef>(value), buffer.data(), CFIndex(buffer.size()),
                kCFStringEncodingUTF8))
            text = QString::fromUtf8(buffer.data());
    }
    CFRelease(value);
    return text;
}

} // namespace parv::platform::capture
