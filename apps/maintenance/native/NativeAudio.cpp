// `NativeAudio` and the native endpoint checks over the HAL. Every read checks its status and the byte
// count it got; every CF reference a read hands out is released, whatever the read reported.

#include "native/NativeAudio.h"

#include "RemoveLegacy.h"

#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"
#include "parv/Identifiers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace parv::maintenance::native {

namespace {

// A UTF-16 unit needs at most 3 bytes in UTF-8, so 4096 units take at most 12288 bytes and fit
// within maximumBytes.
constexpr CFIndex maximumUnits = 4096;
constexpr std::size_t maximumBytes = 16384;
constexpr UInt32 maximumDeviceListBytes = 16384;

// Owns one CF reference (or none).
struct CfRef {
    CFTypeRef ref = nullptr;
    CfRef() = default;
    explicit CfRef(CFTypeRef owned) : ref(owned) {}
    // A copy would release the same reference twice. Functions can still return a CfRef by value,
    // because the returned temporary is built directly in the caller's object.
    CfRef(const CfRef &) = delete;
    CfRef &operator=(const CfRef &) = delete;
    ~CfRef()
    {
        if (ref)
            CFRelease(ref);
    }
};

CfRef cfString(std::string_view text)
{
    // A string_view need not end in a NUL, which the CF call relies on, hence the copy.
    const std::string z(text);
    return CfRef(CFStringCreateWithCString(kCFAllocatorDefault, z.c_str(), kCFStringEncodingUTF8));
}

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// UTF-16 code units of valid UTF-8 text.
CFIndex utf16Units(const char *text, std::size_t bytes)
{
    CFIndex units = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = std::uint8_t(text[i]);
        // Continuation bytes count nothing, and a lead byte from 0xF0 up stands for a surrogate
        // pair: C3 A9 gives 1 unit, F0 9F 98 80 gives 2.
        if ((b & 0xC0) != 0x80)
            units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A string of at most 4096 UTF-16 units whose exact UTF-8 form is at most 16384 bytes without a NUL.
std::optional<std::string> stringValue(CFTypeRef object)
{
    if (!object || CFGetTypeID(object) != CFStringGetTypeID())
        return std::nullopt;
    const auto string = static_cast<CFStringRef>(object);
    const CFIndex units = CFStringGetLength(string);
    if (units > maximumUnits)
        return std::nullopt;
    std::vector<char> buffer(maximumBytes + 1, 0);
    if (!CFStringGetCString(string, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8))
        return std::nullopt;
    // strlen stops at the first NUL: a string of "a", NUL, "b" has 3 units but yields 1 byte and 1
    // counted unit, so the comparison below refuses it.
    const std::size_t bytes = std::strlen(buffer.data());
    // An embedded NUL would have cut the text short.
    if (utf16Units(buffer.data(), bytes) != units)
        return std::nullopt;
    return std::string(buffer.data(), bytes);
}

// Reads a fixed-size property in global scope: 4 bytes for a 32-bit value, 8 for a reference.
bool scalar(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 qualifierSize, const void *qualifier,
    void *out, UInt32 size)
{
    const AudioObjectPropertyAddress address = globalAddress(selector);
    // The call overwrites io with the bytes it delivered; a short answer fails even with a good
    // status. On failure the contents of out must not be relied on.
    UInt32 io = size;
    return AudioObjectGetPropertyData(object, &address, qualifierSize, qualifier, &io, out) == kAudioHardwareNoError
        && io == size;
}

bool reference(AudioObjectID object, AudioObjectPropertySelector selector, CfRef &out)
{
    CFTypeRef ref = nullptr;
    const bool ok = scalar(object, selector, 0, nullptr, &ref, sizeof ref);
    // Stored before the status is judged, so the owner releases it on failure as well. Pass an
    // empty CfRef: this assignment does not release a reference it already holds.
    out.ref = ref;
    return ok && ref;
}

// A UID translated to an object id through a 'uidd' or 'bidp' of the given object.
bool translate(AudioObjectID object, AudioObjectPropertySelector selector, std::string_view text, AudioObjectID &id)
{
    const CfRef qualifier = cfString(text);
    const auto string = static_cast<CFStringRef>(qualifier.ref);
    // True only means that the query worked. A UID nobody knows leaves the id at
    // kAudioObjectUnknown, which callers test separately to tell "missing" from "unreadable".
    id = kAudioObjectUnknown;
    return scalar(object, selector, sizeof string, &string, &id, sizeof id);
}

std::optional<std::string> uidOf(AudioObjectID object)
{
    CfRef uid;
    if (!reference(object, kAudioDevicePropertyDeviceUID, uid))
        return std::nullopt;
    return stringValue(uid.ref);
}

// The returned value is borrowed from the dictionary, or null when the key is absent. It must not
// go into a CfRef and is valid only while the dictionary is held.
CFTypeRef entry(CFDictionaryRef dictionary, const char *key)
{
    const CfRef k = cfString(key);
    return CFDictionaryGetValue(dictionary, k.ref);
}

// Only a CFNumber counts; a CFBoolean has a type of its own and gives no value.
std::optional<double> finiteNumber(CFTypeRef value)
{
    double number = 0;
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID()
        || !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &number) || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Fills the record from the device's class, composition and tap list; the first check that does not hold
// stops the filling, and the record keeps what it got so far.
void readComposition(Aggregate &a)
{
    // The flags mark progress: isAggregate, privateValid, tapsValid and complete are set in this
    // order, each after the checks before it have held. Moving a check changes what a partly
    // filled record claims.
    UInt32 classId = 0;
    if (!scalar(a.id, kAudioObjectPropertyClass, 0, nullptr, &classId, sizeof classId)
        || classId != kAudioAggregateDeviceClassID)
        return;
    a.isAggregate = true;
    CfRef composition;
    if (!reference(a.id, kAudioAggregateDevicePropertyComposition, composition)
        || CFGetTypeID(composition.ref) != CFDictionaryGetTypeID())
        return;
    const auto dictionary = static_cast<CFDictionaryRef>(composition.ref);
    const auto uid = stringValue(entry(dictionary, "uid"));
    if (!uid)
        return;
    a.compositionUid = *uid;
    const auto master = stringValue(entry(dictionary, "master"));
    if (!master)
        return;
    a.master = *master;
    // An absent key is acceptable and keeps the record's default; a key that is present but not a
    // finite number ends the filling before privateValid is set.
    if (const CFTypeRef isPrivate = entry(dictionary, "private")) {
        const auto number = finiteNumber(isPrivate);
        if (!number)
            return;
        a.isPrivate = *number != 0;
    }
    a.privateValid = true;
    if (const CFTypeRef taps = entry(dictionary, "taps")) {
        if (CFGetTypeID(taps) != CFArrayGetTypeID())
            return;
        a.hasTaps = CFArrayGetCount(static_cast<CFArrayRef>(taps)) > 0;
    }
    a.tapsValid = true;
    // Unlike the taps, the subdevice list is mandatory and must hold exactly one dictionary with a
    // readable uid.
    const CFTypeRef subdevices = entry(dictionary, "subdevices");
    if (!subdevices || CFGetTypeID(subdevices) != CFArrayGetTypeID()
        || CFArrayGetCount(static_cast<CFArrayRef>(subdevices)) != 1)
        return;
    const CFTypeRef member = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(subdevices), 0);
    if (!member || CFGetTypeID(member) != CFDictionaryGetTypeID())
        return;
    const auto memberUid = stringValue(entry(static_cast<CFDictionaryRef>(member), "uid"));
    if (!memberUid)
        return;
    a.subdevices.push_back(*memberUid);
    // An absent "stacked" passes, as does 0; any other value leaves the record incomplete.
    if (const CFTypeRef stacked = entry(dictionary, "stacked")) {
        const auto number = finiteNumber(stacked);
        if (!number || *number != 0)
            return;
    }
    // The clock may be absent, empty or VendorUid; another clock source leaves the record
    // incomplete.
    if (const CFTypeRef clock = entry(dictionary, "clock")) {
        const auto text = stringValue(clock);
        if (!text || !(text->empty() || *text == VendorUid))
            return;
    }
    // The device's own tap list is consulted besides the composition. It can only turn hasTaps on,
    // never clear what the composition showed.
    const AudioObjectPropertyAddress tapList = globalAddress(kAudioAggregateDevicePropertyTapList);
    if (AudioObjectHasProperty(a.id, &tapList)) {
        CfRef list;
        if (!reference(a.id, kAudioAggregateDevicePropertyTapList, list) || CFGetTypeID(list.ref) != CFArrayGetTypeID())
            return;
        if (CFArrayGetCount(static_cast<CFArrayRef>(list.ref)) > 0)
            a.hasTaps = true;
    }
    a.complete = true;
}

// Keeps no device state between calls: scan builds its result afresh, and destroy scans again
// instead of relying on the caller's earlier result.
class NativeAudio final : public AudioControl {
public:
    explicit NativeAudio(std::string consolePath) : consolePath_(std::move(consolePath)) {}

    AggregateScan scan() override
    {
        // Early exits return with ok unset, so a failed scan stays distinct from a successful one
        // that found no legacy device, which has ok set and no aggregates.
        AggregateScan result;
        if (!consoleUser(consolePath_))
            return result;
        const AudioObjectPropertyAddress devices = globalAddress(kAudioHardwarePropertyDevices);
        UInt32 size = 0;
        if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != kAudioHardwareNoError
            || size > maximumDeviceListBytes || size % 4 != 0)
            return result;
        // At least one slot is allocated so that data() points to real storage even for a size of
        // 0; the resize after the read drops the spare slot.
        std::vector<AudioObjectID> ids(std::max<UInt32>(size / 4, 1), 0);
        // If the device list shrinks between the size query and this read, io comes back different
        // and the scan fails rather than using leftover zero ids.
        UInt32 io = size;
        if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &io, ids.data())
                != kAudioHardwareNoError
            || io != size)
            return result;
        ids.resize(size / 4);
        AudioObjectID legacy = kAudioObjectUnknown;
        if (!translate(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice, LegacyUid, legacy))
            return result;
        // An aggregate private to another process is found by its UID but not listed.
        if (legacy != kAudioObjectUnknown && std::find(ids.begin(), ids.end(), legacy) == ids.end())
            ids.push_back(legacy);
        // An empty list counts as a failed scan, not as proof that the legacy device is absent.
        if (ids.empty())
            return result;
        for (const AudioObjectID id : ids) {
            const auto uid = uidOf(id);
            // A device with an unreadable UID might be the legacy one, so the whole scan is given
            // up, including aggregates already collected.
            if (!uid)
                return {};
            if (*uid != LegacyUid)
                continue;
            Aggregate a;
            a.id = id;
            a.uid = *uid;
            readComposition(a);
            result.aggregates.push_back(std::move(a));
        }
        result.ok = true;
        return result;
    }

    bool destroy(const Aggregate &target) override
    {
        // Object ids and properties may have changed since the caller's scan. Removal needs a
        // fresh scan with exactly one match, equal to the target in its compared fields, and
        // ownedLegacy must accept it.
        const AggregateScan again = scan();
        if (!again.ok || again.aggregates.size() != 1 || again.aggregates.front() != target || !ownedLegacy(target))
            return false;
        // The console user is checked again right before the destroy call, since the scan in
        // between takes time.
        return consoleUser(consolePath_) && AudioHardwareDestroyAggregateDevice(target.id) == kAudioHardwareNoError;
    }

    // Spins the run loop rather than sleeping, so the audio server's notifications arrive meanwhile.
    void waitMs(std::uint32_t ms) override { CFRunLoopRunInMode(kCFRunLoopDefaultMode, double(ms) / 1000.0, false); }

private:
    std::string consolePath_;
};

// One stereo buffer or two mono ones, without data, in the given scope.
bool nativeStereoConfiguration(AudioObjectID device, AudioObjectPropertyScope scope)
{
    // Room for an 8-byte header and sixteen 16-byte AudioBuffer entries: 8 + 16 * 16 = 264.
    constexpr UInt32 capacity = 264;
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, scope,
        kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError || size < 8
        || size > capacity)
        return false;
    alignas(8) std::uint8_t buffer[capacity] = {};
    UInt32 io = size;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &io, buffer) != kAudioHardwareNoError || io != size)
        return false;
    UInt32 count = 0;
    std::memcpy(&count, buffer, sizeof count);
    // The size must agree with the count exactly: one buffer makes 24 bytes, two make 40. This
    // also keeps the loop below inside the bytes that were read.
    if (count < 1 || count > 16 || size != 16 * count + 8)
        return false;
    UInt32 channels = 0;
    for (UInt32 i = 0; i < count; ++i) {
        AudioBuffer b;
        std::memcpy(&b, buffer + 8 + 16 * i, sizeof b);
        // Testing the single count first keeps the sum from wrapping around. Two mono buffers
        // reach 1 + 1 = 2, while stereo plus mono stops at 3.
        if (b.mData || b.mNumberChannels > 2 || channels + b.mNumberChannels > 2)
            return false;
        channels += b.mNumberChannels;
    }
    return channels == 2;
}

Result failed(const char *status)
{
    return {false, status, 0};
}

} // namespace

bool consoleUser(const std::string &consolePath)
{
    const uid_t uid = ::getuid();
    struct stat st;
    // A process started as root fails here until audioIdentity has switched it to the console
    // user.
    return uid != 0 && uid == ::geteuid() && ::stat(consolePath.c_str(), &st) == 0 && st.st_uid == uid;
}

std::unique_ptr<AudioControl> makeNativeAudio(const std::string &consolePath)
{
    return std::make_unique<NativeAudio>(consolePath);
}

Result inspectNativeEndpoint()
{
    // Goes from the plug-in to the device, then to the link between them, and last to the device's
    // state. Later steps use the ids found earlier, so the order decides both what can be asked
    // and which word is reported.
    AudioObjectID plugIn = kAudioObjectUnknown;
    if (!translate(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateBundleIDToPlugIn, ids::DriverBundleId, plugIn))
        return failed("native_plugin_unreadable");
    if (plugIn == kAudioObjectUnknown)
        return failed("native_plugin_missing");
    CfRef bundle;
    if (!reference(plugIn, kAudioPlugInPropertyBundleID, bundle))
        return failed("native_plugin_identity_unreadable");
    // A bundle id that stringValue cannot convert compares unequal, so it is reported as a
    // mismatch too.
    if (stringValue(bundle.ref) != std::string(ids::DriverBundleId))
        return failed("native_plugin_identity_mismatch");

    AudioObjectID device = kAudioObjectUnknown;
    if (!translate(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice, ids::LiveDeviceUid, device))
        return failed("native_device_unreadable");
    if (device == kAudioObjectUnknown)
        return failed("native_device_missing");
    const auto uid = uidOf(device);
    if (!uid)
        return failed("native_device_identity_unreadable");
    if (*uid != ids::LiveDeviceUid)
        return failed("native_device_identity_mismatch");

    const AudioObjectPropertyAddress devices = globalAddress(kAudioPlugInPropertyDeviceList);
    UInt32 size = 0;
    AudioObjectID published = kAudioObjectUnknown;
    UInt32 io = sizeof published;
    // The list must be exactly one object id long, and that id must be the device found by UID; a
    // plug-in publishing none or several fails.
    if (AudioObjectGetPropertyDataSize(plugIn, &devices, 0, nullptr, &size) != kAudioHardwareNoError
        || size != sizeof published
        || AudioObjectGetPropertyData(plugIn, &devices, 0, nullptr, &io, &published) != kAudioHardwareNoError
        || io != sizeof published || published != device)
        return failed("native_plugin_devices_invalid");
    // The same UID is now translated by the plug-in itself rather than by the system object, and
    // both must arrive at the same device.
    AudioObjectID own = kAudioObjectUnknown;
    if (!translate(plugIn, kAudioPlugInPropertyTranslateUIDToDevice, ids::LiveDeviceUid, own) || own != device)
        return failed("native_plugin_device_mismatch");

    UInt32 alive = 0;
    if (!scalar(device, kAudioDevicePropertyDeviceIsAlive, 0, nullptr, &alive, sizeof alive))
        return failed("native_device_alive_unreadable");
    if (alive != 1)
        return failed("native_device_not_alive");
    // Each direction is checked on its own, so a device with stereo output but no matching input
    // is refused with the input's word.
    if (!nativeStereoConfiguration(device, kAudioObjectPropertyScopeInput))
        return failed("native_input_configuration_invalid");
    if (!nativeStereoConfiguration(device, kAudioObjectPropertyScopeOutput))
        return failed("native_output_configuration_invalid");
    return {true, "native_ready", 0};
}

} // namespace parv::maintenance::native
