#include "sources/LoopbackCapture.h"

#include "base/HalProperty.h"
#include "base/LiveDevice.h"
#include "base/DiscoveryMode.h"
#include "base/EndpointIds.h"
#include "proc/Bundles.h"
#include "sources/ProcessTable.h"
#include "system/SystemVersion.h"

#include <QFileInfo>

#include <algorithm>
#include <map>
#include <unistd.h>

namespace parv::platform {

namespace {

using namespace mac::hal;

// An array property of 32-bit values: empty on any failure or beyond `maximum` values.
std::vector<UInt32> list(AudioObjectID object, const AudioObjectPropertyAddress &where, UInt32 maximum)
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
QString stringProperty(AudioObjectID object, AudioObjectPropertySelector selector)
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
    if (AudioObjectGetPropertyDataSize(device, &streamsAddress, 0, nullptr, &size) != 0 || size == 0 || size > 256
        || size % 4 != 0)
        return std::nullopt;
    std::vector<AudioObjectID> streams(size / 4, 0);
    UInt32 read = size;
    if (AudioObjectGetPropertyData(device, &streamsAddress, 0, nullptr, &read, streams.data()) != 0 || read != size)
        return std::nullopt;
    std::vector<UInt32> terminals;
    for (AudioObjectID stream : streams) {
        const auto terminal = read4<UInt32>(stream, address(kAudioStreamPropertyTerminalType));
        if (!terminal)
            return std::nullopt;
        terminals.push_back(*terminal);
    }
    EndpointRole entry;
    entry.uid = uid;
    entry.input = input;
    auto jack = read4<UInt32>(device, address(kAudioDevicePropertyJackIsConnected, scope, 0));
    if (!jack)
        jack = read4<UInt32>(device, address(kAudioDevicePropertyJackIsConnected, scope, 1));
    entry.jackKnown = jack.has_value();
    entry.jackConnected = jack && *jack != 0;
    if (input && device == defaultInput) {
        const auto transport = read4<UInt32>(device, address(kAudioDevicePropertyTransportType));
        entry.defaultPhysicalInput = transport && physicalInputTransport(*transport);
    }
    std::optional<DeviceRole> common;
    bool agree = true;
    for (UInt32 terminal : terminals) {
        const DeviceRole role = input ? inputRole(terminal) : outputRole(terminal);
        if (role == DeviceRole::Unknown || (common && *common != role))
            agree = false;
        common = role;
    }
    entry.role = agree && common ? *common : DeviceRole::Unknown;
    if (entry.role == DeviceRole::Unknown && entry.jackKnown && entry.jackConnected
        && std::all_of(terminals.begin(), terminals.end(), [](UInt32 t) { return t == 0; })) {
        if (input && uid == QLatin1String("BuiltInHeadphoneInputDevice"))
            entry.role = DeviceRole::Microphone;
        else if (!input && uid == QLatin1String("BuiltInHeadphoneOutputDevice"))
            entry.role = DeviceRole::Headphones;
    }
    return entry;
}

QString bundlePathOf(const QString &path, bool last)
{
    const QString marker = QStringLiteral(".app/Contents/");
    const int at = last ? path.lastIndexOf(marker) : path.indexOf(marker);
    return at < 0 ? QString() : path.left(at + 4);
}

} // namespace

bool LoopbackCapture::processSupported()
{
    return systemVersionAtLeast(14, 2);
}

bool LoopbackCapture::systemSupported()
{
    return systemVersionAtLeast(14, 2);
}

bool LoopbackCapture::processPlaybackManaged()
{
    return !discovery::isolated() && systemVersionAtLeast(14, 2);
}

std::vector<CaptureEndpoint> LoopbackCapture::endpoints()
{
    return {};
}

bool LoopbackCapture::safeProcess(std::uint32_t pid)
{
    if (discovery::isolated() || !pidInRange(pid))
        return false;
    const std::uint32_t self = std::uint32_t(getpid());
    return mac::safe(mac::loadAncestors({pid, self}), pid, self);
}

bool LoopbackCapture::processesOverlap(std::uint32_t a, std::uint32_t b)
{
    if (a == b || discovery::isolated() || !pidInRange(a) || !pidInRange(b))
        return true;
    const std::uint32_t self = std::uint32_t(getpid());
    const mac::ProcessTable table = mac::loadAncestors({a, b, self});
    return !(mac::safe(table, a, self) && mac::safe(table, b, self)) || mac::descendant(table, a, b)
        || mac::descendant(table, b, a);
}

QString LoopbackCapture::processIdentity(std::uint32_t pid)
{
    if (discovery::isolated() || !pidInRange(pid))
        return {};
    return QString::fromUtf8(mac::identity(pid).path);
}

std::uint64_t LoopbackCapture::processInstanceId(std::uint32_t pid)
{
    if (discovery::isolated() || !pidInRange(pid))
        return 0;
    return mac::identity(pid).instanceId;
}

std::vector<CaptureProcess> LoopbackCapture::processes()
{
    if (discovery::isolated() || !processSupported())
        return {};
    const std::uint32_t self = std::uint32_t(getpid());
    const mac::ProcessTable table = mac::processTable();
    std::map<std::uint32_t, CaptureProcess> found;
    for (const auto &[pid, process] : table) {
        if (found.size() >= 4096)
            break;
        if (!mac::discoverableApplication(table, pid, self))
            continue;
        const QString path = QString::fromUtf8(process.path);
        const auto outer = bundleAt(bundlePathOf(path, false));
        if (!outer || outer->packageType != QLatin1String("APPL") || outer->backgroundOnly)
            continue;
        const QString innerPath = bundlePathOf(path, true);
        const auto inner = bundleAt(innerPath);
        if (innerPath.isEmpty() || !inner || inner->packageType != QLatin1String("APPL"))
            continue;
        const QString executable = canonicalExecutablePath(path);
        if (executable.isEmpty())
            continue;
        const QString innerExecutable = canonicalExecutablePath(inner->executablePath);
        const bool isMain = !innerExecutable.isEmpty() && innerExecutable == executable;
        QString app;
        if (inner->displayName && !inner->displayName->isEmpty())
            app = *inner->displayName;
        else if (inner->name && !inner->name->isEmpty())
            app = *inner->name;
        else
            app = innerPath.mid(innerPath.lastIndexOf(QLatin1Char('/')) + 1).chopped(4);
        const std::uint32_t root = mac::applicationRoot(table, pid);
        CaptureProcess record;
        record.pid = pid;
        record.app = app;
        record.name = isMain ? app : QFileInfo(executable).completeBaseName();
        record.supported = true;
        record.identity = path;
        record.instanceId = process.instanceId;
        record.guiApplication = true;
        record.helper = !(isMain && root == pid && mac::bundle(process.path) == innerPath.toUtf8());
        record.applicationPid = root;
        found.try_emplace(pid, record);
    }
    for (AudioObjectID object : list(kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList), 4096)) {
        const auto pid = read4<UInt32>(object, address(kAudioProcessPropertyPID));
        const auto running = read4<UInt32>(object, address(kAudioProcessPropertyIsRunningOutput));
        if (!pid || *pid < 4 || !running)
            continue;
        const std::uint32_t root = mac::applicationRoot(table, *pid);
        if (!table.count(root))
            continue;
        if (auto own = found.find(*pid); own != found.end()) {
            own->second.audioSession = true;
            own->second.activeSession |= *running != 0;
            own->second.sessionPid = *pid;
        }
        if (auto app = found.find(root); app != found.end()) {
            app->second.audioSession = true;
            app->second.activeSession |= *running != 0;
            if (app->second.sessionPid == 0 || *running != 0)
                app->second.sessionPid = *pid;
            app->second.supported = mac::safe(table, root, self);
        }
    }
    std::vector<CaptureProcess> result;
    for (auto &[pid, record] : found)
        result.push_back(std::move(record));
    return result;
}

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
    const AudioObjectID defaultInput =
        read4<UInt32>(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice)).value_or(0);
    for (AudioObjectID device : list(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 4096)) {
        const QString uid = stringProperty(device, kAudioDevicePropertyDeviceUID);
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
    if (uid.isEmpty() || uid.contains(QChar(0)))
        return DeviceRole::Unknown;
    const EndpointRole *found = nullptr;
    for (const EndpointRole &role : roles) {
        if (role.input != input || role.uid != uid)
            continue;
        if (found)
            return DeviceRole::Unknown;
        found = &role;
    }
    return found ? found->role : DeviceRole::Unknown;
}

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
