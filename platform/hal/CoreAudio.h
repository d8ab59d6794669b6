/*
 * Declares the plain C interface through which audio devices are found, configured and run.
 * Objects are bare 32-bit IDs, and one small group of functions reads, writes and watches their
 * properties, each property named by a selector, a scope and an element. Values cross those calls
 * as untyped bytes with a byte count, so the size assertions pin the struct layouts that both
 * sides must agree on. Audio takes a separate path: an IO procedure is registered on a device,
 * started, handed buffer lists and timestamps, then stopped and destroyed, in that order.
 */
#pragma once

// The subset of the Core Audio HAL's C interface that the engine calls, declared by us and served by the
// simulator in sim/. Behaviour is defined per call: statuses, byte sizes and listener order are what the
// engine's device code is written against, so nothing here wraps or hides them.

#include <cstddef>
#include <cstdint>

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using Float32 = float;
using Float64 = double;
using Boolean = unsigned char;
using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// Four-character codes, as the HAL spells its selectors, classes and statuses.
constexpr UInt32 parvFourCC(const char (&c)[5])
{
    // The first character lands in the top byte, so "glob" becomes 0x676C6F62 whatever the
    // machine's byte order. Each char goes through uint8_t first because a signed char of 0x80 or
    // above would otherwise sign-extend and fill the bytes above its own. The char[5] parameter
    // makes a literal of any other length fail to compile.
    return (UInt32(std::uint8_t(c[0])) << 24) | (UInt32(std::uint8_t(c[1])) << 16) | (UInt32(std::uint8_t(c[2])) << 8)
        | UInt32(std::uint8_t(c[3]));
}

// The key of every property call. The same selector can be asked of the input side, the output
// side or the whole object by changing only mScope, so all three fields have to be filled in
// before the address is passed on.
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

// For linear PCM a packet is one frame, so mBytesPerPacket equals mBytesPerFrame. Interleaved
// stereo in 32-bit floats has 2 channels * 4 bytes = 8 bytes per frame; with the non-interleaved
// flag the byte fields describe a single channel, giving 4, while mChannelsPerFrame stays 2.
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
// One 8-byte double and eight 4-byte words: 8 + 32 = 40, with mReserved taking the place of what
// would otherwise be tail padding.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// mDataByteSize counts bytes, not frames: 512 frames of interleaved stereo float are 512 * 2 * 4 =
// 4096. mNumberChannels is the number of channels interleaved in this one buffer, so it is 1 for
// each buffer of non-interleaved audio.
struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void *mData;
};
// 4 + 4 + 8 bytes, which holds only where pointers are 64 bits wide; a 32-bit build stops here.
static_assert(sizeof(AudioBuffer) == 16);

// A variable-length struct: mBuffers is declared with one element but runs on for mNumberBuffers
// of them. Storage must therefore be sized by hand, and copying the struct by value carries over
// the first buffer only.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};
// The 4-byte count is followed by 4 bytes of padding that align the pointer in AudioBuffer, so the
// array starts at offset 8. A list of n buffers takes 8 + n * 16 bytes: 24 for one, 40 for two,
// and just 8 when there are none.
static_assert(sizeof(AudioBufferList) == 24);

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
    const AudioObjectPropertyAddress *inAddresses, void *inClientData);

// Objects, scopes, elements.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// The fixed entry point: the device list, the default devices and the UID and pid translations are
// properties of this object, so its ID is the one that needs no lookup.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = parvFourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = parvFourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = parvFourCC("outp");
// Wildcards match any value of their field, which is of use when registering listeners; a listener
// registered with one must compare the addresses it is handed to learn what really changed.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = parvFourCC("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// All bits set, because 0 is already the main element and the numbers from 1 up stand for single
// channels.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = parvFourCC("****");

// Statuses.
inline constexpr OSStatus kAudioHardwareNoError = 0;
// Error codes are four-character codes too, so they print as large numbers: "!siz" is 0x2173697A,
// or 561211770. ASCII keeps the top bit clear, which makes each of them positive after the cast to
// OSStatus. Test for failure with != kAudioHardwareNoError, since a < 0 test would miss them all.
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(parvFourCC("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(parvFourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(parvFourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(parvFourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(parvFourCC("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(parvFourCC("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(parvFourCC("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(parvFourCC("unop"));

// Classes.
inline constexpr AudioClassID kAudioSystemObjectClassID = parvFourCC("asys");
inline constexpr AudioClassID kAudioPlugInClassID = parvFourCC("aplg");
inline constexpr AudioClassID kAudioDeviceClassID = parvFourCC("adev");
// Aggregates carry a class code of their own, so comparing a class with kAudioDeviceClassID alone
// does not match them.
inline constexpr AudioClassID kAudioAggregateDeviceClassID = parvFourCC("aagg");
inline constexpr AudioClassID kAudioStreamClassID = parvFourCC("astr");
inline constexpr AudioClassID kAudioVolumeControlClassID = parvFourCC("vlme");
inline constexpr AudioClassID kAudioMuteControlClassID = parvFourCC("mute");
inline constexpr AudioClassID kAudioProcessClassID = parvFourCC("clnt");
inline constexpr AudioClassID kAudioTapClassID = parvFourCC("tcls");

// Properties of every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = parvFourCC("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = parvFourCC("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = parvFourCC("ctrl");

// Properties of the system object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = parvFourCC("dev#");
// The trailing space is part of the code: parvFourCC takes exactly four characters, and "dIn"
// would not compile.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = parvFourCC("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = parvFourCC("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = parvFourCC("sOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = parvFourCC("uidd");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateBundleIDToPlugIn = parvFourCC("bidp");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = parvFourCC("prs#");
// Qualifier: a 32-bit pid; answers its process object, 0 when it has none.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject = parvFourCC("id2p");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTapList = parvFourCC("tps#");

// Properties of plug-ins.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = parvFourCC("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = parvFourCC("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBundleID = parvFourCC("piid");

// Properties of devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = parvFourCC("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = parvFourCC("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = parvFourCC("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = parvFourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = parvFourCC("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = parvFourCC("stm#");
// Answers an AudioBufferList for the scope asked about, so its size varies with the device. The
// channel count is the sum of mNumberChannels over the buffers: two buffers of 2 and 6 channels
// make 8.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = parvFourCC("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyJackIsConnected = parvFourCC("jack");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = parvFourCC("volm");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = parvFourCC("mute");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = parvFourCC("nsrt");
inline constexpr AudioObjectPropertySelector kAudioHardwareServiceDeviceProperty_VirtualMainVolume = parvFourCC("vmvc");

// Properties of aggregate devices.
inline constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyComposition = parvFourCC("acom");
// Shares the code "grup" with kAudioDeviceTransportTypeAggregate, but one is a selector and the
// other a value read back, so they do not meet in the same comparison.
inline constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyFullSubDeviceList = parvFourCC("grup");
inline constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyMainSubDevice = parvFourCC("amst");
inline constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyTapList = parvFourCC("tap#");

// Properties of streams.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = parvFourCC("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = parvFourCC("term");

// Properties of controls.
inline constexpr AudioObjectPropertySelector kAudioControlPropertyScope = parvFourCC("cscp");
inline constexpr AudioObjectPropertySelector kAudioControlPropertyElement = parvFourCC("celm");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = parvFourCC("lcsv");
inline constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = parvFourCC("bcvl");

// Properties of process objects.
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = parvFourCC("ppid");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = parvFourCC("piro");

// Properties of process taps: the UID (a CFString) and the description (an 8-byte CATapDescription
// reference, read retained; writing one changes the tap in place).
inline constexpr AudioObjectPropertySelector kAudioTapPropertyUID = parvFourCC("tuid");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyDescription = parvFourCC("tdsc");

// Transport types.
inline constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
inline constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = parvFourCC("bltn");
inline constexpr UInt32 kAudioDeviceTransportTypeAggregate = parvFourCC("grup");
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = parvFourCC("virt");
inline constexpr UInt32 kAudioDeviceTransportTypePCI = parvFourCC("pci ");
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = parvFourCC("usb ");
// Four digit characters, not the number 1394: the value is 0x31333934.
inline constexpr UInt32 kAudioDeviceTransportTypeFireWire = parvFourCC("1394");
inline constexpr UInt32 kAudioDeviceTransportTypeBluetooth = parvFourCC("blue");
inline constexpr UInt32 kAudioDeviceTransportTypeBluetoothLE = parvFourCC("blea");
inline constexpr UInt32 kAudioDeviceTransportTypeHDMI = parvFourCC("hdmi");
inline constexpr UInt32 kAudioDeviceTransportTypeDisplayPort = parvFourCC("dprt");
inline constexpr UInt32 kAudioDeviceTransportTypeAirPlay = parvFourCC("airp");
inline constexpr UInt32 kAudioDeviceTransportTypeAVB = parvFourCC("eavb");
inline constexpr UInt32 kAudioDeviceTransportTypeThunderbolt = parvFourCC("thun");

// Stream terminal types.
inline constexpr UInt32 kAudioStreamTerminalTypeUnknown = 0;
inline constexpr UInt32 kAudioStreamTerminalTypeLine = parvFourCC("line");
inline constexpr UInt32 kAudioStreamTerminalTypeDigitalAudioInterface = parvFourCC("spdf");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = parvFourCC("spkr");
inline constexpr UInt32 kAudioStreamTerminalTypeHeadphones = parvFourCC("hdph");
inline constexpr UInt32 kAudioStreamTerminalTypeLFESpeaker = parvFourCC("lfes");
inline constexpr UInt32 kAudioStreamTerminalTypeReceiverSpeaker = parvFourCC("rspk");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = parvFourCC("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeHeadsetMicrophone = parvFourCC("hmic");
inline constexpr UInt32 kAudioStreamTerminalTypeReceiverMicrophone = parvFourCC("rmic");
inline constexpr UInt32 kAudioStreamTerminalTypeTTY = parvFourCC("tty_");
// HDMI and DisplayPort have the same codes here as among the transport types. The two sets still
// answer different questions, one about a stream's terminal and one about a device's connection.
inline constexpr UInt32 kAudioStreamTerminalTypeHDMI = parvFourCC("hdmi");
inline constexpr UInt32 kAudioStreamTerminalTypeDisplayPort = parvFourCC("dprt");

// Formats.
inline constexpr UInt32 kAudioFormatLinearPCM = parvFourCC("lpcm");
// The flags combine by OR: packed 32-bit float is 1 | 8 = 9, and packed signed 16-bit integers are
// 4 | 8 = 12. With the big-endian bit clear the samples are little-endian.
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr UInt32 kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr UInt32 kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr UInt32 kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr UInt32 kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr UInt32 kAudioFormatFlagIsNonMixable = 1u << 6;

// Device IO: buffer sizes, stream usage, running state and exclusive (hog) ownership.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = parvFourCC("fsz#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = parvFourCC("fsiz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = parvFourCC("gone");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyHogMode = parvFourCC("oink");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIOProcStreamUsage = parvFourCC("suse");

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

struct SMPTETime {
    std::int16_t mSubframes;
    std::int16_t mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    std::int16_t mHours;
    std::int16_t mMinutes;
    std::int16_t mSeconds;
    std::int16_t mFrames;
};
static_assert(sizeof(SMPTETime) == 24);

// A time is given on several clocks at once, and mFlags says which fields hold a value. A reader
// must test the matching bit first: with mFlags at 3, mSampleTime and mHostTime may be used but
// mRateScalar may not.
struct AudioTimeStamp {
    Float64 mSampleTime;
    std::uint64_t mHostTime;
    Float64 mRateScalar;
    std::uint64_t mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr UInt32 kAudioTimeStampRateScalarValid = 1u << 2;

// Which streams an IO procedure takes part in ('suse'): one on/off word per stream of the scope.
struct AudioHardwareIOProcStreamUsage {
    void *mIOProc;
    UInt32 mNumberStreams;
    UInt32 mStreamIsOn[1];
};
// The flag array begins at offset 12, after the 8-byte pointer and the count, so this is the size
// for one stream. Three streams need 12 + 3 * 4 = 24 bytes.
static_assert(sizeof(AudioHardwareIOProcStreamUsage) == 16);

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp *inNow,
    const AudioBufferList *inInputData, const AudioTimeStamp *inInputTime, AudioBufferList *outOutputData,
    const AudioTimeStamp *inOutputTime, void *inClientData);
using AudioDeviceIOProcID = AudioDeviceIOProc;

extern "C" {
// Asked before reading a property of variable length. The answer is in bytes: 12 for a list of
// AudioObjectIDs means three objects.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *outDataSize);
// ioDataSize works both ways: on entry it holds the capacity of outData, on return the bytes
// written. It has to be set again before every call, and a list may have shrunk since its size was
// asked for, so count elements from the returned value.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *ioDataSize, void *outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 inDataSize, const void *inData);
// Answers a truth value, not a status: nonzero means the property exists, whereas 0 from the
// neighbouring functions means success.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    Boolean *outIsSettable);
// The listener is a plain function pointer, so any state reaches it through inClientData, which
// must stay valid while the registration lasts. Removal identifies the registration by the same
// object, address, procedure and client data.
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    AudioObjectPropertyListenerProc inListener, void *inClientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    AudioObjectPropertyListenerProc inListener, void *inClientData);

// Aggregate devices. The description is a dictionary with "uid", "name", "master", "subdevices" (array of
// {"uid"}), "private", "stacked", and for tap aggregates "taps" (array of {"uid", "drift"}) and
// "tapautostart": a tap aggregate has one stereo input at the tapped device's rate.
using CFDictionaryRef = const struct __CFDictionary *;
// The CFDictionaryRef alias above is the same as the one in CoreFoundation.h. C++ allows an alias
// to be repeated for the same type, so both headers can be included together, in either order.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

// The ID that comes back is what start, stop and destroy take. It has the same type as the
// procedure itself, so the compiler cannot tell when one is passed in place of the other.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void *inClientData,
    AudioDeviceIOProcID *outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
}
