/*
 * Decides from Core Audio property reads whether the native device or the aggregate over VB-Cable
 * is usable, and creates or removes that aggregate. Inspection only reads; ensureLiveDevice starts
 * from an inspection and changes the system only where its flags call for it. Devices are found by
 * translating UIDs, then checked for owner, liveness and channel layout, and an aggregate for its
 * composition too. A read that fails or has an unexpected shape makes its check fail. The same
 * composition check decides readiness, permits removal of an old aggregate and confirms a new one.
 */
#include "base/LiveDevice.h"

#include "base/HalProperty.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace parv::platform::mac {

namespace {

using namespace hal;

// Literals rather than global QStrings: inspection may run on a pool thread while the process exits.
QString notConfigured()
{
    return QStringLiteral("Parv 直播设备尚未配置");
}

// Used when the composition's UID resolves to a device that fails the full check; the text says
// existing devices were left unmodified.
QString configurationConflict()
{
    return QStringLiteral("Parv 设备配置冲突，未修改已有设备");
}

QString nativeNotReady()
{
    return QStringLiteral("Parv 原生音频设备尚未就绪；请稍候重试，若仍不可用，请重新运行 Parv 完整安装包完成安装或修复");
}

// A string property as UTF-8 text; empty when unreadable, null or longer than 4096 UTF-16 units.
QString text(AudioObjectID object, AudioObjectPropertySelector selector)
{
    CFTypeRef value = readReference(object, address(selector));
    if (!value)
        return {};
    QString result;
    if (CFGetTypeID(value) == CFStringGetTypeID()) {
        const CFIndex length = CFStringGetLength(static_cast<CFStringRef>(value));
        if (length <= 4096) {
            // UTF-8 needs at most three bytes per UTF-16 unit, so four per unit plus the
            // terminator is enough: 10 units get 41 bytes.
            std::vector<char> buffer(std::size_t(length) * 4 + 1, 0);
            if (CFStringGetCString(static_cast<CFStringRef>(value), buffer.data(), CFIndex(buffer.size()),
                    kCFStringEncodingUTF8))
                result = QString::fromUtf8(buffer.data());
        }
    }
    // readReference hands over ownership, so a value of the wrong type or excessive length must be
    // released too.
    CFRelease(value);
    return result;
}

// One direction carries exactly two channels: one stereo buffer or two mono ones.
bool stereo(AudioObjectID device, AudioObjectPropertyScope scope)
{
    const AudioObjectPropertyAddress where = address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    // The smallest list with one buffer is 24 bytes: a 4-byte count, 4 bytes of padding and a
    // 16-byte AudioBuffer. The upper bound limits the allocation below.
    if (AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != 0 || size < 24 || size > 65536)
        return false;
    std::vector<std::uint8_t> bytes(size, 0);
    UInt32 read = size;
    // A different size means the configuration changed between the two calls, so the bytes cannot
    // be relied on.
    if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &read, bytes.data()) != 0 || read != size)
        return false;
    UInt32 count = 0;
    std::memcpy(&count, bytes.data(), 4);
    // Keeps the loop inside the bytes read. At size 40 the limit is (40 - 4) / 16 = 2, and the
    // second channel count then ends at byte 28.
    if (count < 1 || count > (size - 4) / 16)
        return false;
    UInt32 channels = 0;
    for (UInt32 i = 0; i < count; ++i) {
        UInt32 bufferChannels = 0;
        std::memcpy(&bufferChannels, bytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), 4);
        // Without a cap the unsigned sum could wrap round to 2, for example 4294967295 + 3. At
        // most 4095 buffers of 32 channels stay far below that.
        if (bufferChannels > 32)
            return false;
        channels += bufferChannels;
    }
    return channels == 2;
}

bool stereoBothWays(AudioObjectID device)
{
    return stereo(device, kAudioObjectPropertyScopeInput) && stereo(device, kAudioObjectPropertyScopeOutput);
}

bool alive(AudioObjectID device)
{
    // A failed read gives an empty optional, which compares unequal to 1, so an unreadable device
    // counts as dead.
    return read4<UInt32>(device, address(kAudioDevicePropertyDeviceIsAlive)) == 1u;
}

// The plug-in's device list, when its size is acceptable and it reads back whole.
std::optional<std::vector<AudioObjectID>> plugInDevices(AudioObjectID plugIn, UInt32 maxBytes)
{
    const AudioObjectPropertyAddress where = address(kAudioPlugInPropertyDeviceList);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(plugIn, &where, 0, nullptr, &size) != 0 || size == 0 || size % 4 != 0
        || size > maxBytes)
        return std::nullopt;
    std::vector<AudioObjectID> ids(size / 4, 0);
    UInt32 read = size;
    if (AudioObjectGetPropertyData(plugIn, &where, 0, nullptr, &read, ids.data()) != 0 || read != size)
        return std::nullopt;
    return ids;
}

// Requires the UID's device to be the driver's sole device, then reads both identifiers back, so a
// device from another plug-in cannot pass by carrying the UID.
bool nativeReady()
{
    const AudioObjectID device = translate(kAudioHardwarePropertyTranslateUIDToDevice, NativeLiveDeviceUid);
    if (device == kAudioObjectUnknown)
        return false;
    const AudioObjectID plugIn = translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, NativeDriverBundleId);
    if (plugIn == kAudioObjectUnknown)
        return false;
    // Four bytes hold one id; a driver publishing two devices reports 8 and fails on size alone.
    const auto devices = plugInDevices(plugIn, 4);
    if (!devices || devices->size() != 1 || devices->front() != device)
        return false;
    if (text(device, kAudioDevicePropertyDeviceUID) != QLatin1String(NativeLiveDeviceUid)
        || text(plugIn, kAudioPlugInPropertyBundleID) != QLatin1String(NativeDriverBundleId))
        return false;
    return alive(device) && stereoBothWays(device);
}

bool vbCableReady()
{
    const AudioObjectID device = translate(kAudioHardwarePropertyTranslateUIDToDevice, VbCableDeviceUid);
    if (device == kAudioObjectUnknown)
        return false;
    const AudioObjectID plugIn = translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, VbCableBundleId);
    if (plugIn == kAudioObjectUnknown)
        return false;
    // Unlike the native driver, this plug-in may publish other devices, up to 1024 ids, but the
    // wanted one must appear exactly once.
    const auto devices = plugInDevices(plugIn, 4096);
    if (!devices || std::count(devices->begin(), devices->end(), device) != 1)
        return false;
    if (text(device, kAudioDevicePropertyDeviceUID) != QLatin1String(VbCableDeviceUid))
        return false;
    return alive(device) && stereoBothWays(device);
}

// Whether the device is the engine's composition (and, when asked, stereo both ways).
bool alias(AudioObjectID device, bool requireStereo)
{
    // Callers pass translation results straight in, so an unresolved UID arrives here as the
    // unknown object.
    if (device == kAudioObjectUnknown)
        return false;
    if (read4<UInt32>(device, address(kAudioObjectPropertyClass)) != kAudioAggregateDeviceClassID)
        return false;
    CFTypeRef composition = readReference(device, address(kAudioAggregateDevicePropertyComposition));
    CFTypeRef group = readReference(device, address(kAudioAggregateDevicePropertyFullSubDeviceList));
    // Both references are owned here and either may be null; CFRelease must not be given null.
    auto releaseBoth = [&] {
        if (composition)
            CFRelease(composition);
        if (group)
            CFRelease(group);
    };
    // The types must be proved before the casts below, since CF functions called on the wrong type
    // can crash.
    if (!composition || CFGetTypeID(composition) != CFDictionaryGetTypeID() || !group
        || CFGetTypeID(group) != CFArrayGetTypeID()) {
        releaseBoth();
        return false;
    }
    LiveDeviceComposition record;
    record.uid = text(device, kAudioDevicePropertyDeviceUID);
    record.name = text(device, kAudioObjectPropertyName);
    bool wellFormed = true;
    const auto array = static_cast<CFArrayRef>(group);
    for (CFIndex i = 0; i < CFArrayGetCount(array) && wellFormed; ++i) {
        // Entries are borrowed from the array, so they are not released one by one and stay valid
        // only while group is held.
        const void *entry = CFArrayGetValueAtIndex(array, i);
        if (!entry || CFGetTypeID(entry) != CFStringGetTypeID()) {
            wellFormed = false;
            break;
        }
        const auto s = static_cast<CFStringRef>(entry);
        std::vector<char> buffer(std::size_t(CFStringGetLength(s)) * 4 + 1, 0);
        CFStringGetCString(s, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8);
        record.subdeviceUids << QString::fromUtf8(buffer.data());
    }
    record.masterUid = text(device, kAudioAggregateDevicePropertyMainSubDevice);
    const auto dictionary = static_cast<CFDictionaryRef>(composition);
    // Returns a borrowed value, or null for a missing key. A missing "private" or "taps" leaves
    // the record's default of false.
    auto valueFor = [&](const char *key) {
        CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
        const void *value = CFDictionaryGetValue(dictionary, k);
        CFRelease(k);
        return value;
    };
    if (const void *isPrivate = valueFor("private")) {
        double number = 0;
        // Any non-zero number means private. A value of another CF type, even a CFBoolean, makes
        // the whole composition malformed.
        if (CFGetTypeID(isPrivate) == CFNumberGetTypeID()
            && CFNumberGetValue(static_cast<CFNumberRef>(isPrivate), kCFNumberFloat64Type, &number))
            record.privateDevice = number != 0;
        else
            wellFormed = false;
    }
    if (const void *taps = valueFor("taps")) {
        if (CFGetTypeID(taps) == CFArrayGetTypeID())
            record.hasTaps = CFArrayGetCount(static_cast<CFArrayRef>(taps)) > 0;
        else
            wellFormed = false;
    }
    // Must follow the last use of the borrowed array entries and dictionary values.
    releaseBoth();
    if (!wellFormed || !matchesLiveDevice(record))
        return false;
    // Without the stereo requirement an aggregate that currently has no streams still matches,
    // which lets ensureLiveDevice identify a leftover whose VB-Cable is unusable.
    return !requireStereo || stereoBothWays(device);
}

// The aggregate description of the legacy composition: a public aggregate over VB-Cable alone.
CFDictionaryRef compositionDescription()
{
    // The caller owns the returned dictionary and must release it.
    auto string = [](const char *s) { return CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8); };
    CFMutableDictionaryRef description = CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
        kCFTypeDictionaryKeyCallBacks, kCFTypeDictionaryValueCallBacks);
    // Takes over the caller's reference to value: the dictionary retains key and value itself, so
    // both local references are dropped here.
    auto put = [&](CFMutableDictionaryRef dict, const char *key, CFTypeRef value) {
        CFStringRef k = string(key);
        CFDictionarySetValue(dict, k, value);
        CFRelease(k);
        CFRelease(value);
    };
    const std::int32_t zero = 0;
    put(description, "uid", string(LiveDeviceUid));
    put(description, "name", string(LiveDeviceName));
    put(description, "master", string(VbCableDeviceUid));
    CFMutableDictionaryRef subdevice = CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
        kCFTypeDictionaryKeyCallBacks, kCFTypeDictionaryValueCallBacks);
    put(subdevice, "uid", string(VbCableDeviceUid));
    CFMutableArrayRef subdevices = CFArrayCreateMutable(kCFAllocatorDefault, 1, kCFTypeArrayCallBacks);
    CFArrayAppendValue(subdevices, subdevice);
    // The array now holds its own reference, and put later does the same for the array.
    CFRelease(subdevice);
    put(description, "subdevices", subdevices);
    // Zero makes the aggregate public; alias reads this key back and refuses a non-zero value.
    put(description, "private", CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &zero));
    put(description, "stacked", CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &zero));
    return description;
}

} // namespace

LiveDeviceStatus inspectLiveDevice()
{
    LiveDeviceStatus status;
    status.nativeReady = nativeReady();
    status.vbCableReady = vbCableReady();
    const AudioObjectID composition = translate(kAudioHardwarePropertyTranslateUIDToDevice, LiveDeviceUid);
    // The composition is never ready without VB-Cable, whatever the aggregate itself reports.
    status.compositionReady = status.vbCableReady && alias(composition, true);
    // A message is chosen only when the native device is not ready. Missing VB-Cable comes first;
    // after that an unresolved UID means not configured, and a resolved one that failed the check
    // means a conflict.
    if (!status.nativeReady) {
        if (!status.vbCableReady)
            status.message = nativeNotReady();
        else if (!status.compositionReady)
            status.message = composition == kAudioObjectUnknown ? notConfigured() : configurationConflict();
    }
    return status;
}

// With the native device ready this only cleans up; otherwise it builds the aggregate if VB-Cable
// is ready and the UID is free. Calling it again is harmless to a finished composition, because a
// ready one returns before any creation.
LiveDeviceStatus ensureLiveDevice()
{
    LiveDeviceStatus status = inspectLiveDevice();
    if (status.nativeReady) {
        // While VB-Cable is usable the old aggregate is left in place, even though the native
        // device is preferred.
        if (status.vbCableReady)
            return status;
        const AudioObjectID leftover = translate(kAudioHardwarePropertyTranslateUIDToDevice, LiveDeviceUid);
        if (leftover == kAudioObjectUnknown)
            return status;
        // Only a device matching the engine's own composition may be destroyed; a foreign one
        // under the same UID is just reported.
        if (alias(leftover, false)) {
            const OSStatus destroyed = AudioHardwareDestroyAggregateDevice(leftover);
            // A refused removal adds a message but leaves nativeReady true, so the native device
            // can still be used.
            if (destroyed != 0)
                status.message = QStringLiteral("旧 Parv 设备移除未确认（Core Audio %1）").arg(destroyed);
        } else {
            status.message = QStringLiteral("旧 Parv 设备组成冲突，未移除该设备");
        }
        return status;
    }
    if (!status.vbCableReady || status.compositionReady)
        return status;
    if (translate(kAudioHardwarePropertyTranslateUIDToDevice, LiveDeviceUid) != kAudioObjectUnknown)
        return status; // someone else's device carries our UID: its message reports the conflict

    CFDictionaryRef description = compositionDescription();
    AudioObjectID created = kAudioObjectUnknown;
    const OSStatus creation = AudioHardwareCreateAggregateDevice(description, &created);
    CFRelease(description);
    if (creation != 0 || created == kAudioObjectUnknown) {
        // The composition may have appeared by other means since the first inspection. If it is
        // now ready, the creation error is dropped.
        status = inspectLiveDevice();
        if (creation != 0 && !status.compositionReady)
            status.message = QStringLiteral("创建 Parv 设备失败（Core Audio %1）").arg(creation);
        return status;
    }
    const CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + 1.0;
    // A new aggregate may not show its streams at once, so it is checked up to the deadline, and
    // at least once. Each turn runs the run loop for up to 10 ms so that pending notifications can
    // be handled.
    do {
        if (alias(created, true)) {
            status.compositionReady = true;
            status.created = true;
            status.message.clear();
            return status;
        }
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
    } while (CFAbsoluteTimeGetCurrent() < deadline);
    // The device is kept, but created stays false because it was never confirmed. A later call
    // finds it by its UID and does not create a second one.
    status.message = QStringLiteral("Parv 设备已创建，系统尚未确认完整配置；请稍后重新打开 Parv");
    return status;
}

// The name is left out on purpose of the match, so renaming the device does not break it. VB-Cable
// must be both the sole subdevice and the master.
bool matchesLiveDevice(const LiveDeviceComposition &composition)
{
    const QString vbCable = QString::fromLatin1(VbCableDeviceUid);
    return composition.uid == QLatin1String(LiveDeviceUid) && composition.subdeviceUids == QStringList{vbCable}
        && composition.masterUid == vbCable && !composition.privateDevice && !composition.hasTaps;
}

// Relies on compositionReady already including VB-Cable readiness, so no further check is made
// here.
QByteArray usableLiveDeviceUid(const LiveDeviceStatus &status)
{
    if (status.nativeReady)
        return NativeLiveDeviceUid;
    if (status.compositionReady)
        return LiveDeviceUid;
    return {};
}

} // namespace parv::platform::mac
