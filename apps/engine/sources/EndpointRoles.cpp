// The device endpoint roles: which physical input is a microphone, which output headphones or speakers,
// and which UIDs are the live devices' own. Any thread; empty under isolated discovery.

#include "sources/LoopbackCapture.h"

#include "base/DiscoveryMode.h"
#include "base/EndpointIds.h"
#include "base/LiveDevice.h"
#include "sources/CaptureHalReads.h"

#include <algorithm>
#include <optional>

namespace parv::platform {

namespace {

using namespace capture;

// Maps a stream's terminal type to an input role. Besides the named constants, raw codes 0x201 to
// 0x206 count as microphones, so 0x203 is a microphone and 0x207 is unknown.
DeviceRole inputRole(UInt32 terminal)
{
    switch (terminal) {
    case kAudioStreamTerminalTypeMicrophone:
    case kAudioStreamTerminalTypeHeadsetMicrophone:
    case kAudioStreamTerminalTypeReceiverMicrophone: return DeviceRole::Microphone;
    case kAudioStreamTerminalTypeLine:
    case kAudioStreamTerminalTypeDigitalAudioInterface: return DeviceRole::LineLevel;
    default: return terminal >= 0x201 && terminal <= 0x206 ? DeviceRole::Microphone : DeviceRole::Unknown;
    }
}

// Output counterpart of inputRole. The raw codes are listed one by one because 0x302 means
// headphones while its neighbours 0x301 and 0x304 mean speakers.
DeviceRole outputRole(UInt32 terminal)
{
    switch (terminal) {
    case kAudioStreamTerminalTypeSpeaker:
    case kAudioStreamTerminalTypeReceiverSpeaker:
    case 0x301:
    case 0x304:
    case 0x305:
    case 0x306:
    case 0x307: return DeviceRole::Speakers;
    case kAudioStreamTerminalTypeHeadphones:
    case 0x302: return DeviceRole::Headphones;
    case kAudioStreamTerminalTypeLine:
    case kAudioStreamTerminalTypeDigitalAudioInterface: return DeviceRole::LineLevel;
    default: return DeviceRole::Unknown;
    }
}

// An allow list: virtual, aggregate and unlisted transports are not physical, so a new transport
// type stays excluded until it is added here.
bool physicalInputTransport(UInt32 transport)
{
    switch (transport) {
    case kAudioDeviceTransportTypeFireWire:
    case kAudioDeviceTransportTypeBluetoothLE:
    case kAudioDeviceTransportTypeBuiltIn:
    case kAudioDeviceTransportTypeBluetooth:
    case kAudioDeviceTransportTypePCI:
    case kAudioDeviceTransportTypeUSB:
    case kAudioDeviceTransportTypeThunderbolt: return true;
    default: return false;
    }
}

// One side of one device, or nothing when its streams cannot be read.
std::optional<EndpointRole> classify(AudioObjectID device, const QString &uid, bool input, AudioObjectID defaultInput)
{
    const AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    const AudioObjectPropertyAddress streamsAddress = address(kAudioDevicePropertyStreams, scope);
    UInt32 size = 0;
    // Size 0 means the device has no streams on this side, which is how an output-only device gets
    // no input entry. The upper bound allows 64 stream IDs of 4 bytes.
    if (AudioObjectGetPropertyDataSize(device, &streamsAddress, 0, nullptr, &size) != 0 || size == 0 || size > 256
        || size % 4 != 0)
        return std::nullopt;
    std::vector<AudioObjectID> streams(size / 4, 0);
    UInt32 read = size;
    // The stream list can change between the two calls, so a different size than announced
    // discards this side instead of using a partly filled list.
    if (AudioObjectGetPropertyData(device, &streamsAddress, 0, nullptr, &read, streams.data()) != 0 || read != size)
        return std::nullopt;
    std::vector<UInt32> terminals;
    for (AudioObjectID stream : streams) {
        const auto terminal = read4<UInt32>(stream, address(kAudioStreamPropertyTerminalType));
        // One unreadable stream drops the whole side, since a role drawn from the remaining
        // streams could be wrong.
        if (!terminal)
            return std::nullopt;
        terminals.push_back(*terminal);
    }
    EndpointRole entry;
    entry.uid = uid;
    entry.input = input;
    // The jack state is asked on element 0 first and on element 1 if that has no answer. When
    // neither answers, jackKnown stays false, which tells "no information" apart from "unplugged".
    auto jack = read4<UInt32>(device, address(kAudioDevicePropertyJackIsConnected, scope, 0));
    if (!jack)
        jack = read4<UInt32>(device, address(kAudioDevicePropertyJackIsConnected, scope, 1));
    entry.jackKnown = jack.has_value();
    entry.jackConnected = jack && *jack != 0;
    // Only the input side of the system's default input can carry this flag, and only if its
    // transport is readable and listed as physical.
    if (input && device == defaultInput) {
        const auto transport = read4<UInt32>(device, address(kAudioDevicePropertyTransportType));
        entry.defaultPhysicalInput = transport && physicalInputTransport(*transport);
    }
    // The side gets a role only if its streams all map to the same known one. A microphone stream
    // beside a line stream gives Unknown, as does a single unknown stream.
    std::optional<DeviceRole> common;
    bool agree = true;
    for (UInt32 terminal : terminals) {
        const DeviceRole role = input ? inputRole(terminal) : outputRole(terminal);
        if (role == DeviceRole::Unknown || (common && *common != role))
            agree = false;
        common = role;
    }
    entry.role = agree && common ? *common : DeviceRole::Unknown;
    // Fallback for the built-in headphone jack, whose streams may all report terminal type 0. The
    // fixed UID then decides the role, but only while something is known to be plugged in.
    if (entry.role == DeviceRole::Unknown && entry.jackKnown && entry.jackConnected
        && std::all_of(terminals.begin(), terminals.end(), [](UInt32 t) { return t == 0; })) {
        if (input && uid == QLatin1String("BuiltInHeadphoneInputDevice"))
            entry.role = DeviceRole::Microphone;
        else if (!input && uid == QLatin1String("BuiltInHeadphoneOutputDevice"))
            entry.role = DeviceRole::Headphones;
    }
    return entry;
}

} // namespace


// Lists the live devices first, then classifies the remaining hardware. Isolated discovery returns
// before any device is queried.
std::vector<EndpointRole> LoopbackCapture::endpointRoles(const mac::LiveDeviceStatus &liveDevice)
{
    std::vector<EndpointRole> roles;
    if (discovery::isolated())
        return roles;
    const std::pair<bool, const char *> fixed[] = {
        {liveDevice.nativeReady, mac::NativeLiveDeviceUid},
        {liveDevice.vbCableReady, mac::VbCableDeviceUid},
        {liveDevice.compositionReady, mac::LiveDeviceUid},
    };
    // Live devices are entered from their readiness flags without asking for their streams. Each
    // one gets an output and an input entry, both line level, with its own UID as the recording
    // endpoint.
    for (const auto &[present, uid] : fixed) {
        if (!present)
            continue;
        for (bool input : {false, true}) {
            EndpointRole entry;
            entry.uid = QString::fromLatin1(uid);
            entry.input = input;
            entry.role = DeviceRole::LineLevel;
            entry.recordingEndpointNativeId = entry.uid;
            roles.push_back(entry);
        }
    }
    // A failed read gives 0, the unknown object ID, so no listed device is taken for the default
    // input.
    const AudioObjectID defaultInput =
        read4<UInt32>(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice)).value_or(0);
    for (AudioObjectID device : list(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 4096)) {
        const QString uid = stringProperty(device, kAudioDevicePropertyDeviceUID);
        // The live devices must be skipped here: a second entry with the same UID and direction
        // would make roleForEndpoint answer Unknown. One that is not ready therefore has no entry
        // at all.
        if (uid.isEmpty() || mac::internalCaptureDeviceUid(uid.toUtf8()) || uid == QLatin1String(mac::VbCableDeviceUid)
            || uid == QLatin1String(mac::LiveDeviceUid) || uid == QLatin1String(mac::NativeLiveDeviceUid))
            continue;
        for (bool input : {true, false}) {
            if (auto entry = classify(device, uid, input, defaultInput))
                roles.push_back(*entry);
        }
    }
    return roles;
}

DeviceRole LoopbackCapture::roleForEndpoint(const std::vector<EndpointRole> &roles, const QString &uid, bool input)
{
    // An empty UID or one with an embedded NUL cannot name a device, so it is refused before the
    // search.
    if (uid.isEmpty() || uid.contains(QChar(0)))
        return DeviceRole::Unknown;
    const EndpointRole *found = nullptr;
    for (const EndpointRole &role : roles) {
        if (role.input != input || role.uid != uid)
            continue;
        // Two entries for the same UID and direction are ambiguous, so the answer is Unknown even
        // if their roles agree. For this reason the search runs on after the first match.
        if (found)
            return DeviceRole::Unknown;
        found = &role;
    }
    return found ? found->role : DeviceRole::Unknown;
}

// Returns string literals, so the pointer stays valid and the caller must not free it.
const char *LoopbackCapture::roleName(DeviceRole role)
{
    switch (role) {
    case DeviceRole::Microphone: return "microphone";
    case DeviceRole::Headphones: return "headphones";
    case DeviceRole::Speakers: return "speakers";
    case DeviceRole::LineLevel: return "line-level";
    default: return "unknown";
    }
}

} // namespace parv::platform
