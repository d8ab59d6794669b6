/*
 * Moves the macOS default output onto a live device and later back to a physical one. Both
 * directions work alike: read the current default, choose and verify a target, read the default
 * again, write it, then poll until the system reports the change. Devices are compared by UID as
 * well as by object ID, and are checked again just before the write because the user or another
 * process may change things at any moment. If the default turns out to have been moved by someone
 * else, that choice is left in place and counts as success.
 */
#include "audio/DefaultOutput.h"

#include "base/HalProperty.h"
#include "base/LiveDevice.h"
#include "time/PlatformClock.h"

#include <algorithm>
#include <vector>

namespace parv::platform::mac {

namespace {

using namespace hal;

// Together these bound the wait after a write to 25 sleeps of 10 ms, about 250 ms, plus the time
// of the reads.
constexpr int confirmAttempts = 25;
constexpr std::int64_t confirmInterval = 10'000'000; // 10 ms

// On failure value keeps what it held before, so callers test the result first.
bool outputRead(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 &value,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    const auto read = read4<UInt32>(object, address(selector, scope));
    if (read)
        value = *read;
    return read.has_value();
}

// An empty list stands for failure as well as for no objects. The size must be a whole number of
// 4-byte IDs and at most 65536 bytes, that is 16384 IDs.
std::vector<AudioObjectID> outputList(AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    const AudioObjectPropertyAddress where = address(selector, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != 0 || size < 1 || size > 65536
        || size % 4 != 0)
        return {};
    std::vector<AudioObjectID> ids(size / 4, 0);
    UInt32 read = size;
    // A different size means the list shrank between the two calls, which would leave zero IDs at
    // the end.
    if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &read, ids.data()) != 0 || read != size)
        return {};
    return ids;
}

// Empty when the UID cannot be read, is not a string, or does not fit in 4096 bytes of UTF-8 plus
// the terminator. The reference is released here on both outcomes of the conversion.
QByteArray outputUid(AudioObjectID device)
{
    CFTypeRef value = readReference(device, address(kAudioDevicePropertyDeviceUID));
    if (!value)
        return {};
    char buffer[4097] = {};
    const bool converted = CFGetTypeID(value) == CFStringGetTypeID()
        && CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(value);
    return converted ? QByteArray(buffer) : QByteArray();
}

// Compares the name only; ownedOutput also asks whether the device is ready.
bool isLiveUid(const QByteArray &uid)
{
    return uid == NativeLiveDeviceUid || uid == LiveDeviceUid;
}

// A live device that inspection confirms as usable.
bool ownedOutput(AudioObjectID device)
{
    const QByteArray uid = outputUid(device);
    if (!isLiveUid(uid))
        return false;
    const LiveDeviceStatus status = inspectLiveDevice();
    // Each UID is paired with its own readiness flag, so one live device being ready does not
    // vouch for the other.
    return (uid == NativeLiveDeviceUid && status.nativeReady) || (uid == LiveDeviceUid && status.compositionReady);
}

// Besides being alive and allowed as a default, the device needs at least one output stream whose
// format has channels; a device with no readable stream is refused.
bool defaultCapableOutput(AudioObjectID device)
{
    UInt32 value = 0;
    if (device == kAudioObjectUnknown || !outputRead(device, kAudioDevicePropertyDeviceIsAlive, value) || value == 0)
        return false;
    if (!outputRead(device, kAudioDevicePropertyDeviceCanBeDefaultDevice, value, kAudioObjectPropertyScopeOutput)
        || value == 0)
        return false;
    for (AudioObjectID stream : outputList(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput)) {
        AudioStreamBasicDescription format{};
        UInt32 size = sizeof format;
        const AudioObjectPropertyAddress where = address(kAudioStreamPropertyVirtualFormat);
        if (AudioObjectGetPropertyData(stream, &where, 0, nullptr, &size, &format) == 0 && size == sizeof format
            && format.mChannelsPerFrame != 0)
            return true;
    }
    return false;
}

bool physicalOutput(AudioObjectID device)
{
    UInt32 transport = 0;
    if (!defaultCapableOutput(device) || !outputRead(device, kAudioDevicePropertyTransportType, transport)
        || !physicalTransport(transport))
        return false;
    // A device without the jack property counts as connected. One that has it must report a
    // plugged jack, and a failed read counts as unplugged.
    const AudioObjectPropertyAddress jack = address(kAudioDevicePropertyJackIsConnected, kAudioObjectPropertyScopeOutput);
    if (AudioObjectHasProperty(device, &jack)) {
        UInt32 connected = 0;
        return outputRead(device, kAudioDevicePropertyJackIsConnected, connected, kAudioObjectPropertyScopeOutput)
            && connected != 0;
    }
    return true;
}

// Looks the UID up afresh, since an ID found earlier may no longer stand for the same device.
bool liveCandidate(AudioObjectID device, const QByteArray &liveUid)
{
    return outputUid(device) == liveUid && ownedOutput(device) && defaultCapableOutput(device);
}

QString coreAudioFailure(const char *what, OSStatus status)
{
    return QStringLiteral("%1 (Core Audio %2)").arg(QLatin1String(what)).arg(status);
}

// Makes device the system's default of the selector's kind; failure names what the write was for.
bool writeDefault(AudioObjectPropertySelector selector, AudioObjectID device, const char *failure, QString &error)
{
    const AudioObjectPropertyAddress where = address(selector);
    if (!settable(kAudioObjectSystemObject, where)) {
        error = QStringLiteral("macOS default output is not writable");
        return false;
    }
    // Success means only that the system took the request; callers poll for the actual change.
    const OSStatus status = AudioObjectSetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, 4, &device);
    if (status != 0) {
        error = coreAudioFailure(failure, status);
        return false;
    }
    return true;
}

// Restores one default selector ('dOut' or 'sOut') from a live device to the best physical output.
bool restoreOne(AudioObjectPropertySelector selector, const QByteArray &startupUid, QString &error)
{
    AudioObjectID current = 0;
    if (!outputRead(kAudioObjectSystemObject, selector, current)) {
        error = QStringLiteral("Cannot read macOS default output");
        return false;
    }
    // A default that is not a live device needs no restoring.
    if (!isLiveUid(outputUid(current)))
        return true;
    if (!ownedOutput(current)) {
        error = QStringLiteral("Parv default output identity could not be verified");
        return false;
    }
    std::vector<AudioObjectID> candidates;
    for (AudioObjectID device : outputList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices)) {
        if (physicalOutput(device))
            candidates.push_back(device);
    }
    // The other default selector serves as a hint of which device is in use.
    const AudioObjectPropertySelector otherSelector = selector == kAudioHardwarePropertyDefaultOutputDevice
        ? kAudioHardwarePropertyDefaultSystemOutputDevice
        : kAudioHardwarePropertyDefaultOutputDevice;
    AudioObjectID other = 0;
    const bool otherKnown = outputRead(kAudioObjectSystemObject, otherSelector, other);
    // Lower is better: the device from start-up, then the one the other selector points to, then a
    // built-in one, then the rest. With a USB device listed before the built-in one, the ranks are
    // 3 and 2 and the built-in wins, unless startupUid names the USB device, which then gets 0.
    auto rank = [&](AudioObjectID device) {
        if (!startupUid.isEmpty() && outputUid(device) == startupUid)
            return 0;
        if (otherKnown && device == other)
            return 1;
        UInt32 transport = 0;
        if (outputRead(device, kAudioDevicePropertyTransportType, transport)
            && transport == kAudioDeviceTransportTypeBuiltIn)
            return 2;
        return 3;
    };
    std::vector<std::pair<int, AudioObjectID>> ranked;
    for (AudioObjectID device : candidates)
        ranked.emplace_back(rank(device), device);
    // The sort is stable, so devices of equal rank keep the order in which the system listed them.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    if (ranked.empty()) {
        error = QStringLiteral("No available physical playback device at Parv exit");
        return false;
    }
    const AudioObjectID target = ranked.front().second;
    const QByteArray targetUid = outputUid(target);

    AudioObjectID recheck = 0;
    if (!outputRead(kAudioObjectSystemObject, selector, recheck)) {
        error = QStringLiteral("Cannot recheck macOS default output");
        return false;
    }
    // The default moved while candidates were being examined, so writing now would override that
    // newer choice.
    if (recheck != current)
        return true;
    // The ranking took several reads, so both ends are verified again: the target must still be
    // the same physical device, and the current default still a confirmed live one.
    if (targetUid.isEmpty() || !physicalOutput(target) || outputUid(target) != targetUid || !ownedOutput(current)) {
        error = QStringLiteral("Output device changed during Parv exit");
        return false;
    }
    if (!writeDefault(selector, target, "Cannot restore macOS physical output", error))
        return false;
    for (int attempt = 0; attempt < confirmAttempts; ++attempt) {
        AudioObjectID now = 0;
        if (outputRead(kAudioObjectSystemObject, selector, now)) {
            // Seeing the target's ID is not enough; it must still be physical and carry the same
            // UID. While the old device is still reported, the loop keeps waiting.
            if (now == target && physicalOutput(target) && outputUid(target) == targetUid)
                return true;
            if (now != target && now != current)
                return true; // someone else chose a third device: leave it
        }
        sleepForNanoseconds(confirmInterval);
    }
    error = QStringLiteral("macOS did not confirm the restored physical output");
    return false;
}

} // namespace

QByteArray defaultOutputUid()
{
    AudioObjectID device = 0;
    if (!outputRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device))
        return {};
    return outputUid(device);
}

// Empty also when the default exists but is not a usable physical output, such as one with an
// unplugged jack.
QByteArray physicalDefaultOutputUid()
{
    AudioObjectID device = 0;
    if (!outputRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device)
        || !physicalOutput(device))
        return {};
    return outputUid(device);
}

// True does not promise that the live device is now the default: it is also returned when the
// default was found to have moved away from the start-up device. Callers that need to know must
// read the default again.
bool selectParvDefaultOutput(const QByteArray &startupUid, QString &error)
{
    error.clear();
    AudioObjectID startup = 0;
    if (startupUid.isEmpty()
        || !outputRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, startup)) {
        error = QStringLiteral("Cannot verify macOS startup output");
        return false;
    }
    const QByteArray currentUid = outputUid(startup);
    if (currentUid.isEmpty()) {
        error = QStringLiteral("Cannot identify macOS startup output");
        return false;
    }
    if (currentUid != startupUid)
        return true; // the user moved the default since start-up
    const QByteArray liveUid = usableLiveDeviceUid(inspectLiveDevice());
    if (liveUid.isEmpty()) {
        error = QStringLiteral("Parv output is not ready for system audio");
        return false;
    }
    // All matches are collected so that a duplicate UID is noticed; two devices with the same UID
    // are refused rather than guessed between.
    std::vector<AudioObjectID> matches;
    for (AudioObjectID device : outputList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices)) {
        if (outputUid(device) == liveUid)
            matches.push_back(device);
    }
    if (matches.size() != 1 || !ownedOutput(matches.front()) || !defaultCapableOutput(matches.front())) {
        error = QStringLiteral("Parv system output identity or playback capability is unavailable");
        return false;
    }
    const AudioObjectID live = matches.front();
    if (startup == live)
        return true;
    AudioObjectID recheck = 0;
    if (!outputRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, recheck)) {
        error = QStringLiteral("Cannot recheck macOS startup output");
        return false;
    }
    // Both ID and UID must still match before the write, or the newer choice stands.
    if (recheck != startup || outputUid(recheck) != startupUid)
        return true;
    if (!liveCandidate(live, liveUid)) {
        error = QStringLiteral("Parv output changed before system takeover");
        return false;
    }
    if (!writeDefault(kAudioHardwarePropertyDefaultOutputDevice, live, "Cannot select Parv system output", error))
        return false;
    for (int attempt = 0; attempt < confirmAttempts; ++attempt) {
        AudioObjectID now = 0;
        if (outputRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, now) && now != startup) {
            if (now != live)
                return true; // a third device: the caller sees that the live device is not the default
            // If the live device is the default but fails this check, polling goes on, and the
            // attempt ends as unconfirmed unless a later pass succeeds.
            if (liveCandidate(live, liveUid))
                return true;
        }
        sleepForNanoseconds(confirmInterval);
    }
    error = QStringLiteral("macOS did not confirm Parv system output");
    return false;
}

// Leaves the system output selector, the one for alert sounds, untouched.
bool restorePhysicalDefaultPlaybackOutput(const QByteArray &physicalStartupUid, QString &error)
{
    error.clear();
    return restoreOne(kAudioHardwarePropertyDefaultOutputDevice, physicalStartupUid, error);
}

bool restorePhysicalDefaultOutput(const QByteArray &physicalStartupUid, QString &error)
{
    error.clear();
    QString outputError;
    QString systemError;
    // Both calls are made before the results are combined, so a failure of the first does not skip
    // the second. The order matters too: once the first has moved the playback default, the second
    // ranks that device 1, so without a start-up match both tend to land on the same output.
    const bool output = restoreOne(kAudioHardwarePropertyDefaultOutputDevice, physicalStartupUid, outputError);
    const bool system = restoreOne(kAudioHardwarePropertyDefaultSystemOutputDevice, physicalStartupUid, systemError);
    // Only one message is reported, the playback one first.
    error = !outputError.isEmpty() ? outputError : systemError;
    return output && system;
}

} // namespace parv::platform::mac
