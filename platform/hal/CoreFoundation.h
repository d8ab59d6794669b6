#pragma once

// A small reference-counted CoreFoundation subset: strings, numbers, arrays and dictionaries, enough for the
// HAL properties that carry CF objects (UIDs, names, compositions) and for aggregate descriptions. Every
// Create/Copy result and every CF object a property read returns is owned by the caller (release it).
// Run-loop waits and absolute time follow the simulator's clock (see sim/Clock.h).

#include <cstdint>

using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = std::uint32_t;
using CFAbsoluteTime = double;
using CFTimeInterval = double;
using CFNumberType = long;

using CFTypeRef = const void *;
using CFStringRef = const struct __CFString *;
using CFNumberRef = const struct __CFNumber *;
using CFArrayRef = const struct __CFArray *;
using CFMutableArrayRef = struct __CFArray *;
using CFDictionaryRef = const struct __CFDictionary *;
using CFMutableDictionaryRef = struct __CFDictionary *;
using CFAllocatorRef = const void *;
using CFRunLoopMode = CFStringRef;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFNumberType kCFNumberSInt32Type = 3;
inline constexpr CFNumberType kCFNumberSInt64Type = 4;
inline constexpr CFNumberType kCFNumberFloat64Type = 6;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

extern "C" {
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();

// The Objective-C stand-ins (hal/CATapDescription.h) ride on this: one reference-counted object around a
// payload that destroy frees with the last release. The payload of another type's object is null.
CFTypeRef ParvObjectCreate(void *payload, void (*destroy)(void *));
void *ParvObjectPayload(CFTypeRef cf);

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding);
// A constant string owned by the runtime (CFSTR): one per text, immune to retain and release.
CFStringRef __CFStringMakeConstantString(const char *cStr);
CFIndex CFStringGetLength(CFStringRef str); // UTF-16 units
unsigned char CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize, CFStringEncoding encoding);

CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void *valuePtr);
unsigned char CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr);

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity, const void *callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void *value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity, const void *keyCallBacks,
    const void *valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value);
const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);

extern const CFRunLoopMode kCFRunLoopDefaultMode;
std::int32_t CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, unsigned char returnAfterSourceHandled);
CFAbsoluteTime CFAbsoluteTimeGetCurrent();
}

#define CFSTR(text) __CFStringMakeConstantString(text)

// Callback tables are accepted and ignored: arrays and dictionaries always retain their values.
inline constexpr const void *kCFTypeArrayCallBacks = nullptr;
inline constexpr const void *kCFTypeDictionaryKeyCallBacks = nullptr;
inline constexpr const void *kCFTypeDictionaryValueCallBacks = nullptr;
