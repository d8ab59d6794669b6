/*
 * Lays out the binary contract between an audio server plug-in and its host as plain structs and
 * tables of function pointers. The host asks the factory for the plug-in type, obtains the driver
 * interface through QueryInterface and passes its own table to Initialize; after that, calls go
 * both ways through the two tables. Field order and size are the contract itself. The
 * static_asserts catch a changed size but not two swapped entries of equal size, so order has to
 * be kept by hand.
 */
#pragma once

// Our declarations of the audio server plug-in interface: the driver's interface table, the host's table,
// the IO cycle information and the UUIDs, with the sizes the audio server expects. The HAL's own types
// (addresses, formats, AudioTimeStamp) come from the HAL header.

#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"

#include <cstdint>
#include <sys/types.h>

using UInt64 = std::uint64_t;
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using LPVOID = void *;

// The bytes stand in the order the UUID is written, so 443ABAB8 begins 0x44, 0x3A, 0xBA, 0xB8 on
// any processor. QueryInterface takes the struct by value, while a factory receives a pointer to
// it.
struct CFUUIDBytes {
    std::uint8_t byte[16];
};
static_assert(sizeof(CFUUIDBytes) == 16);
using REFIID = CFUUIDBytes;

// The top bit is set, so as a signed HRESULT this is negative, which is how COM marks a failure.
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004);
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(parvFourCC("!dat"));

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the type a factory is asked for.
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUID{
    {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface.
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUID{
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
// 00000000-0000-0000-C000-000000000046: IUnknown.
inline constexpr CFUUIDBytes IUnknownUUID{{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Two 4-byte fields and one byte, then 7 bytes of padding to align the 8-byte string reference: 24
// in all.
struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
};
static_assert(sizeof(AudioServerPlugInClientInfo) == 24);

// 8 bytes of counter, 4 of frame size, 4 of padding, three 64-byte time stamps and an 8-byte
// double make 216.
struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mMainHostTime;
    // Converts frames to host clock ticks: a 24 MHz host clock at 48000 Hz gives 500 ticks per
    // frame.
    Float64 mDeviceHostTicksPerFrame;
};
static_assert(sizeof(AudioServerPlugInIOCycleInfo) == 216);

// The two operation codes here are values for the operationID argument of the IO calls in the
// driver table.
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = parvFourCC("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = parvFourCC("rite");

// Declared ahead because the table's own entries take a pointer to the table.
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface *;

// Filled in by the host and only read by the driver, hence the const in the reference type. Each
// entry takes the host reference as its first argument.
struct AudioServerPlugInHostInterface {
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 numberAddresses,
        const AudioObjectPropertyAddress *addresses);
    // By Core Foundation's naming rule a Copy call hands over a reference, which the caller must
    // release.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef *outData);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef data);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
    // Only asks for a change. The host answers later through PerformDeviceConfigurationChange or
    // AbortDeviceConfigurationChange, passing the same action and info back, so changeInfo must
    // stay valid until then.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceID,
        UInt64 changeAction, void *changeInfo);
};
static_assert(sizeof(AudioServerPlugInHostInterface) == 40);

// The driver reference is a pointer to a pointer to the table, as in COM, so a call reads
// (*driver)->StartIO(driver, ...).
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface **;

struct AudioServerPlugInDriverInterface {
    // Keeps the first slot occupied, so the three IUnknown entries start at the second; removing
    // it would shift every call by one.
    void *_reserved;
    // On success the caller holds a reference to the interface and gives it back with Release.
    HRESULT (*QueryInterface)(void *driver, REFIID uuid, LPVOID *outInterface);
    ULONG (*AddRef)(void *driver);
    ULONG (*Release)(void *driver);
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
        const AudioServerPlugInClientInfo *clientInfo, AudioObjectID *outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
        const AudioServerPlugInClientInfo *clientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
        const AudioServerPlugInClientInfo *clientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
        UInt64 changeAction, void *changeInfo);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
        UInt64 changeAction, void *changeInfo);
    // Answers with a plain Boolean, where the other property calls return a status and write their
    // answer through a pointer.
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
        const AudioObjectPropertyAddress *address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
        const AudioObjectPropertyAddress *address, Boolean *outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
        const AudioObjectPropertyAddress *address, UInt32 qualifierDataSize, const void *qualifierData,
        UInt32 *outDataSize);
    // dataSize is the room in outData in bytes, and outDataSize receives the bytes actually
    // written. The size to provide comes from GetPropertyDataSize with the same address and
    // qualifier.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
        const AudioObjectPropertyAddress *address, UInt32 qualifierDataSize, const void *qualifierData,
        UInt32 dataSize, UInt32 *outDataSize, void *outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
        const AudioObjectPropertyAddress *address, UInt32 qualifierDataSize, const void *qualifierData,
        UInt32 dataSize, const void *data);
    // Carries the client's ID, so a device with several clients can be started and stopped for
    // each of them.
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID);
    // Gives a matching pair of sample time and host time from which the host works out the
    // device's clock. A changed seed tells it that the earlier pairs no longer belong to the same
    // timeline.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
        Float64 *outSampleTime, UInt64 *outHostTime, UInt64 *outSeed);
    // Two separate answers: whether the driver takes part in the operation, and whether it works
    // within the main buffer alone or needs the secondary one as well.
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
        UInt32 operationID, Boolean *outWillDo, Boolean *outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
        UInt32 operationID, UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo *cycleInfo);
    // Runs between BeginIOOperation and EndIOOperation for the same operation, and is the only one
    // of the three given a stream and buffers.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, AudioObjectID streamID,
        UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo *cycleInfo,
        void *ioMainBuffer, void *ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
        UInt32 operationID, UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo *cycleInfo);
};
// One reserved slot and 22 functions, 184 bytes with 8-byte pointers.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void *));

// The factory a bundle names in its information file.
using AudioServerPlugInFactory = void *(*)(CFAllocatorRef allocator, const CFUUIDBytes *requestedType);
