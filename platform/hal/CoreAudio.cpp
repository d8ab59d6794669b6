// The HAL calls over the simulator's registry. Each call takes the registry lock, checks scripted faults,
// answers from stored or computed properties, and delivers listener notifications after unlocking.

#include "hal/CoreAudio.h"

#include "server/HostedDriver.h"
#include "sim/SimulatorState.h"

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace parv::platform::sim;
using namespace parv::platform::sim::detail;

namespace {

// What checkFault found for one call. A hit with a size carries status 0, so the call goes on and
// only its reported size changes. A hit with an action has it run by Entry before the call
// proceeds.
struct FaultHit {
    bool fired = false;
    OSStatus status = 0;
    std::optional<UInt32> size;
    std::function<void()> action;
};

// The wildcard counts on the rule's side alone: an actual value that happens to equal the wildcard
// gets no special treatment.
bool wildcardMatch(UInt32 wanted, UInt32 actual, UInt32 wildcard)
{
    return wanted == wildcard || wanted == actual;
}

// Counts the call and checks the scripted faults for it.
FaultHit checkFault(Registry &r, Call call, AudioObjectID object, const AudioObjectPropertyAddress *address)
{
    // Calls without an address, such as creating an aggregate, are counted under selector 0, and
    // rules match them by call and object alone because both address tests are skipped.
    const AudioObjectPropertySelector selector = address ? address->mSelector : 0;
    const AudioObjectPropertyScope scope = address ? address->mScope : 0;
    FaultHit hit;
    for (FaultRule &rule : r.faults) {
        const Fault &f = rule.fault;
        if (f.call != call || !wildcardMatch(f.object, object, AnyObject)
            || (address && !wildcardMatch(f.selector, selector, kAudioObjectPropertySelectorWildcard))
            || (address && !wildcardMatch(f.scope, scope, kAudioObjectPropertyScopeWildcard)))
            continue;
        // A matching rule counts the call even when an earlier rule has already fired, so the
        // rules keep independent counts.
        ++rule.seen;
        // The first rule to fire wins. With nth 3 a rule fires on its third matching call and not
        // on the fourth; with nth 0 it fires on each matching call that no earlier rule has
        // claimed.
        if (!hit.fired && (f.nth == 0 || rule.seen == f.nth)) {
            hit.fired = true;
            // A rule with a size is not a failure: its own status is dropped in favour of 0, which
            // makes failure() let the call through.
            hit.status = f.size ? 0 : f.status;
            hit.size = f.size;
            hit.action = f.action;
        }
    }
    // The count is kept per call, object and selector, whether or not a fault fired. The scope is
    // not part of the key.
    ++r.calls[{int(call), object, selector}];
    return hit;
}

// What every call begins with: the registry locked (until the call's scope ends), the call counted and its
// scripted fault looked up.
struct Entry {
    // The order of these members matters. They are initialised as declared, so the lock is held
    // before the registry is fetched and before checkFault changes its counters.
    std::unique_lock<std::recursive_mutex> lock;
    Registry &r;
    FaultHit hit;

    Entry(Call call, AudioObjectID object, const AudioObjectPropertyAddress *address)
        : lock(lockLoaded()), r(registry()), hit(checkFault(r, call, object, address))
    {
        // The action runs with this lock given up, so it can change the registry or let another
        // thread in. Anything looked up before this point could be stale afterwards, which is why
        // callers search the registry only once their Entry exists. hit holds its own copy of the
        // action, so the rule itself may go meanwhile.
        if (hit.action) {
            lock.unlock();
            hit.action();
            lock.lock();
        }
    }

    // The scripted status to fail with; 0 when the call goes on (no fault, or one that only changes a size).
    OSStatus failure() const { return hit.fired ? hit.status : 0; }
};

// The first of the candidates whose string property equals wanted; kAudioObjectUnknown if none.
AudioObjectID objectWithString(Registry &r, const std::vector<AudioObjectID> &candidates,
    AudioObjectPropertySelector selector, const QString &wanted)
{
    // If two candidates share the string, the earlier one in the list is returned.
    for (AudioObjectID id : candidates) {
        if (stringOf(findValue(r, id, global(selector))) == wanted)
            return id;
    }
    return kAudioObjectUnknown;
}

// Takes over the caller's reference without retaining it. Pass a newly created object, or wrap one
// that belongs to someone else in CFRetain first.
Value cfValue(CFTypeRef owned)
{
    Value v;
    v.cf = owned;
    return v;
}

// Aggregates have a class of their own but answer the same stream, control and running queries as
// plain devices.
bool isDevice(const Object &o)
{
    return o.classId == kAudioDeviceClassID || o.classId == kAudioAggregateDeviceClassID;
}

// Lays the ids out as 4 bytes each, so three ids give 12 bytes. An empty list gives zero bytes and
// skips the copy, as data() of an empty vector may be null.
void putIds(std::vector<std::uint8_t> &bytes, const std::vector<AudioObjectID> &ids)
{
    bytes.resize(ids.size() * 4);
    if (!ids.empty())
        std::memcpy(bytes.data(), ids.data(), bytes.size());
}

// Properties the registry derives from its objects rather than stores.
bool computed(Registry &r, const Object &o, const AudioObjectPropertyAddress &a, UInt32 qualifierSize,
    const void *qualifier, Value &out, OSStatus &status)
{
    // Returning true means that the property belongs here, even if answering it failed; the
    // failure then travels in status. Returning false makes lookup report an unknown property.
    status = 0;
    out = {};
    // The class is answered before the branches below because it applies to objects of whatever
    // class.
    if (a.mSelector == kAudioObjectPropertyClass) {
        out.bytes.resize(4);
        std::memcpy(out.bytes.data(), &o.classId, 4);
        return true;
    }
    // From here on an answer counts as a list unless its branch clears the flag.
    // AudioObjectGetPropertyData shortens a list to fit a small buffer but refuses a single value
    // that does not fit.
    out.isList = true;
    if (o.classId == kAudioSystemObjectClassID) {
        switch (a.mSelector) {
        case kAudioHardwarePropertyDevices: putIds(out.bytes, deviceList(r)); return true;
        case kAudioHardwarePropertyProcessObjectList:
            putIds(out.bytes, ownedOf(r, kAudioObjectSystemObject, kAudioProcessClassID));
            return true;
        case kAudioHardwarePropertyTapList:
            putIds(out.bytes, ownedOf(r, kAudioObjectSystemObject, kAudioTapClassID));
            return true;
        case kAudioHardwarePropertyTranslatePIDToProcessObject: {
            out.isList = false;
            // The process id arrives as the qualifier and has to be exactly 4 bytes long.
            if (qualifierSize != 4 || !qualifier) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            UInt32 pid;
            std::memcpy(&pid, qualifier, 4);
            AudioObjectID found = kAudioObjectUnknown;
            for (AudioObjectID id : ownedOf(r, kAudioObjectSystemObject, kAudioProcessClassID)) {
                // The test on found keeps the first process with this id. When none matches, the
                // answer is kAudioObjectUnknown with status 0, so callers must check the returned
                // id and not just the status.
                if (!found && u32Of(findValue(r, id, global(kAudioProcessPropertyPID))) == pid)
                    found = id;
            }
            out.bytes.resize(4);
            std::memcpy(out.bytes.data(), &found, 4);
            return true;
        }
        case kAudioHardwarePropertyTranslateUIDToDevice:
        case kAudioHardwarePropertyTranslateBundleIDToPlugIn: {
            out.isList = false;
            // The qualifier points to a CFStringRef rather than to characters, so its size must be
            // that of a pointer.
            if (qualifierSize != sizeof(CFStringRef) || !qualifier) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            const QString wanted = toQString(*static_cast<const CFStringRef *>(qualifier));
            const bool plugIn = a.mSelector == kAudioHardwarePropertyTranslateBundleIDToPlugIn;
            const AudioObjectPropertySelector idSelector = plugIn ? kAudioPlugInPropertyBundleID
                                                                   : kAudioDevicePropertyDeviceUID;
            const std::vector<AudioObjectID> candidates =
                plugIn ? ownedOf(r, kAudioObjectSystemObject, kAudioPlugInClassID) : deviceList(r, true);
            // Both translations share this search and differ in the candidates and the string
            // property compared. A string that matches nothing is still a successful call,
            // answered with kAudioObjectUnknown.
            const AudioObjectID found = objectWithString(r, candidates, idSelector, wanted);
            out.bytes.resize(4);
            std::memcpy(out.bytes.data(), &found, 4);
            return true;
        }
        default: break;
        }
    }
    if (o.classId == kAudioPlugInClassID && a.mSelector == kAudioPlugInPropertyTranslateUIDToDevice) {
        out.isList = false;
        if (qualifierSize != sizeof(CFStringRef) || !qualifier) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        std::vector<AudioObjectID> own;
        // Only devices owned by this plug-in are candidates. The UID of a device that belongs to
        // another owner therefore translates to kAudioObjectUnknown, though the system object's
        // translation may find it.
        for (AudioObjectID id : deviceList(r, true)) {
            if (r.objects[id].owner == o.id)
                own.push_back(id);
        }
        const AudioObjectID found = objectWithString(r, own, kAudioDevicePropertyDeviceUID,
            toQString(*static_cast<const CFStringRef *>(qualifier)));
        out.bytes.resize(4);
        std::memcpy(out.bytes.data(), &found, 4);
        return true;
    }
    if (o.classId == kAudioPlugInClassID && a.mSelector == kAudioPlugInPropertyDeviceList) {
        std::vector<AudioObjectID> ids;
        for (AudioObjectID id : deviceList(r)) {
            if (r.objects[id].owner == o.id)
                ids.push_back(id);
        }
        putIds(out.bytes, ids);
        return true;
    }
    if (isDevice(o)) {
        // Input scope keeps streams with direction 1 and output scope those with direction 0. With
        // another scope, such as global, scoped is false and the streams of both directions are
        // kept.
        const bool scoped = a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput;
        const UInt32 wantedDirection = a.mScope == kAudioObjectPropertyScopeInput ? 1 : 0;
        std::vector<AudioObjectID> streams;
        for (AudioObjectID id : ownedOf(r, o.id, kAudioStreamClassID)) {
            if (!scoped || u32Of(findValue(r, id, global(kAudioStreamPropertyDirection))) == wantedDirection)
                streams.push_back(id);
        }
        if (a.mSelector == kAudioDevicePropertyStreams) {
            putIds(out.bytes, streams);
            return true;
        }
        if (a.mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere) {
            out.isList = false;
            const UInt32 running = deviceRunningLocked(r, o.id) ? 1 : 0;
            out.bytes.resize(4);
            std::memcpy(out.bytes.data(), &running, 4);
            return true;
        }
        // Volume and mute controls are gathered class by class, so the sort is what merges them
        // into one list in ascending id order.
        if (a.mSelector == kAudioObjectPropertyControlList) {
            std::vector<AudioObjectID> controls = ownedOf(r, o.id, kAudioVolumeControlClassID);
            const auto mutes = ownedOf(r, o.id, kAudioMuteControlClassID);
            controls.insert(controls.end(), mutes.begin(), mutes.end());
            std::sort(controls.begin(), controls.end());
            putIds(out.bytes, controls);
            return true;
        }
        // In a scope other than input or output this branch is passed over, and lookup ends with
        // an unknown property.
        if (a.mSelector == kAudioDevicePropertyStreamConfiguration && scoped) {
            out.isList = false;
            // One buffer per interleaved stream, one per channel of a non-interleaved one.
            std::vector<UInt32> buffers;
            // A stereo interleaved stream adds one buffer of 2 channels, while a stereo
            // non-interleaved one adds two buffers of 1 channel. A stream whose format is absent
            // or of the wrong size leaves asbd zeroed and adds one buffer of 0 channels.
            for (AudioObjectID stream : streams) {
                const Value *format = findValue(r, stream, global(kAudioStreamPropertyVirtualFormat));
                AudioStreamBasicDescription asbd{};
                if (format && format->bytes.size() == sizeof asbd)
                    std::memcpy(&asbd, format->bytes.data(), sizeof asbd);
                if (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved)
                    buffers.insert(buffers.end(), asbd.mChannelsPerFrame, 1);
                else
                    buffers.push_back(asbd.mChannelsPerFrame);
            }
            // This is the layout of an AudioBufferList: the count and its padding fill 8 bytes,
            // then the buffers follow. With 16-byte buffers, two of them take 8 + 32 = 40 bytes.
            // Without streams there is still room for one buffer, giving 24 bytes and a count of
            // 0, because the struct itself declares one.
            const std::size_t size = 8 + std::max<std::size_t>(buffers.size(), 1) * sizeof(AudioBuffer);
            out.bytes.assign(size, 0);
            const UInt32 count = UInt32(buffers.size());
            std::memcpy(out.bytes.data(), &count, 4);
            for (std::size_t i = 0; i < buffers.size(); ++i) {
                AudioBuffer buffer{};
                buffer.mNumberChannels = buffers[i];
                // Only the channel count is filled in; the data pointer and byte size stay zero,
                // since this describes a layout and carries no audio.
                std::memcpy(out.bytes.data() + 8 + i * sizeof(AudioBuffer), &buffer, sizeof buffer);
            }
            return true;
        }
    }
    return false;
}

// Looks a property up: stored values first (they override computed ones), then computed ones.
OSStatus lookup(Registry &r, AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
    const void *qualifier, Value &out)
{
    if (!address)
        return kAudioHardwareIllegalOperationError;
    auto it = r.objects.find(object);
    if (it == r.objects.end())
        return kAudioHardwareBadObjectError;
    // A stored value marked as mirror does not override anything: it is passed over here and the
    // computed answer is tried instead.
    if (const Value *stored = findValue(r, object, *address); stored && !stored->mirror) {
        out.bytes = stored->bytes;
        // The reference is borrowed from the registry, not retained, so out.cf may be used only
        // while the lock is held.
        out.cf = stored->cf;
        out.isList = stored->isList;
        out.settable = stored->settable;
        return 0;
    }
    OSStatus status = 0;
    if (computed(r, it->second, *address, qualifierSize, qualifier, out, status))
        return status;
    return kAudioHardwareUnknownPropertyError;
}

// A CF value counts as one pointer, however long the string or array behind it is.
UInt32 sizeOf(const Value &v)
{
    return v.cf ? UInt32(sizeof(CFTypeRef)) : UInt32(v.bytes.size());
}

bool validDefaultTarget(Registry &r, AudioObjectID id)
{
    const auto devices = deviceList(r);
    return std::find(devices.begin(), devices.end(), id) != devices.end();
}

// The driver a call goes to: every property of a hosted object but what the HAL keeps itself (its stored
// values, the stream configuration it builds from the streams' formats, whether any process runs the device).
std::shared_ptr<parv::platform::server::HostedDriver> driverFor(
    Registry &r, AudioObjectID object, const AudioObjectPropertyAddress *address)
{
    // A null address selects no driver, which leaves it to the caller's own path to report the
    // error.
    if (!address)
        return nullptr;
    auto hosted = hostedOf(r, object);
    if (!hosted || address->mSelector == kAudioDevicePropertyStreamConfiguration
        || address->mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere)
        return nullptr;
    // The HAL knows which devices a plug-in published.
    if (r.objects[object].classId == kAudioPlugInClassID && address->mSelector == kAudioPlugInPropertyDeviceList)
        return nullptr;
    // A mirror value does not count as the HAL's own, so the driver still answers for it. lookup
    // applies the same test, and the two have to agree on who owns a property.
    const Value *stored = findValue(r, object, *address);
    return stored && !stored->mirror ? nullptr : hosted;
}

} // namespace

namespace parv::platform::sim::detail {

// Unlike Entry, this neither locks nor runs the action. It hands the action back with the status,
// and the caller decides when to run it. A fault that only changes a size is reported as status 0.
ScriptedOutcome scriptedCall(Registry &r, Call call, AudioObjectID object, const AudioObjectPropertyAddress *address)
{
    FaultHit hit = checkFault(r, call, object, address);
    return {hit.fired && !hit.size ? hit.status : 0, std::move(hit.action)};
}

} // namespace parv::platform::sim::detail

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *outDataSize)
{
    Entry call(Call::GetSize, inObjectID, inAddress);
    if (const OSStatus failure = call.failure())
        return failure;
    Registry &r = call.r;
    // Stream usage goes to one shared handler ahead of the driver and the registry. Its first flag
    // is true for a write and its last is true when just the size is wanted.
    if (inAddress && inAddress->mSelector == kAudioDevicePropertyIOProcStreamUsage)
        return streamUsageLocked(r, inObjectID, *inAddress, false, outDataSize, nullptr, true);
    if (auto driver = driverFor(r, inObjectID, inAddress)) {
        // The driver is called without the registry lock, so a slow or re-entrant driver does not
        // hold it. The shared pointer keeps the driver alive meanwhile, and what is used
        // afterwards belongs to this call.
        call.lock.unlock();
        const OSStatus status =
            driver->propertyDataSize(inObjectID, *inAddress, inQualifierDataSize, inQualifierData, outDataSize);
        if (status == 0 && outDataSize && call.hit.size)
            *outDataSize = *call.hit.size;
        return status;
    }
    Value v;
    const OSStatus status = lookup(r, inObjectID, inAddress, inQualifierDataSize, inQualifierData, v);
    if (status != 0)
        return status;
    if (!outDataSize)
        return kAudioHardwareIllegalOperationError;
    *outDataSize = call.hit.size ? *call.hit.size : sizeOf(v);
    return 0;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *ioDataSize, void *outData)
{
    Entry call(Call::Get, inObjectID, inAddress);
    if (const OSStatus failure = call.failure())
        return failure;
    Registry &r = call.r;
    if (inAddress && inAddress->mSelector == kAudioDevicePropertyIOProcStreamUsage) {
        const OSStatus status = streamUsageLocked(r, inObjectID, *inAddress, false, ioDataSize, outData, false);
        // The handler has succeeded by now, and a scripted size can only lower what it reported.
        if (status == 0 && call.hit.size)
            *ioDataSize = std::min(*call.hit.size, *ioDataSize);
        return status;
    }
    if (auto driver = driverFor(r, inObjectID, inAddress)) {
        call.lock.unlock();
        // The driver may overwrite ioDataSize, so the buffer's capacity is read first. A scripted
        // size is then capped by it: 12 scripted for an 8-byte buffer is reported as 8.
        const UInt32 capacity = ioDataSize ? *ioDataSize : 0;
        const OSStatus status =
            driver->propertyData(inObjectID, *inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData);
        if (status == 0 && ioDataSize && call.hit.size)
            *ioDataSize = std::min(*call.hit.size, capacity);
        return status;
    }
    Value v;
    const OSStatus status = lookup(r, inObjectID, inAddress, inQualifierDataSize, inQualifierData, v);
    if (status != 0)
        return status;
    if (!ioDataSize || !outData)
        return kAudioHardwareIllegalOperationError;
    const UInt32 capacity = *ioDataSize;
    if (v.cf) {
        if (capacity < sizeof(CFTypeRef))
            return kAudioHardwareBadPropertySizeError;
        // The caller receives a reference of its own and has to release it. Retaining under the
        // lock matters, because a concurrent write could otherwise release the stored object
        // first.
        const CFTypeRef reference = CFRetain(v.cf);
        std::memcpy(outData, &reference, sizeof reference);
        *ioDataSize = call.hit.size ? std::min(*call.hit.size, capacity) : UInt32(sizeof reference);
        return 0;
    }
    UInt32 size = UInt32(v.bytes.size());
    // A list that does not fit is cut to whole ids: 12 bytes of ids read into a 10-byte buffer
    // give 10 / 4 * 4 = 8 bytes, or two ids, with status 0. Other values are refused instead of
    // being cut.
    if (capacity < size) {
        if (!v.isList)
            return kAudioHardwareBadPropertySizeError;
        size = capacity / 4 * 4;
    }
    // The bytes copied are limited by the value as well, while the size reported further down is
    // not. For a 4-byte value, a 16-byte buffer and a scripted size of 12, 4 bytes are copied and
    // 12 are reported.
    if (call.hit.size)
        size = std::min({*call.hit.size, capacity, UInt32(v.bytes.size())});
    if (size)
        std::memcpy(outData, v.bytes.data(), size);
    *ioDataSize = call.hit.size ? std::min(*call.hit.size, capacity) : size;
    return 0;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 inDataSize, const void *inData)
{
    {
        // The enclosing block exists to end this Entry, and with it the lock, before
        // flushNotifications runs. Listeners can then call back into the HAL from other threads
        // without waiting on this one.
        Entry call(Call::Set, inObjectID, inAddress);
        if (const OSStatus failure = call.failure())
            return failure;
        Registry &r = call.r;
        if (!inAddress)
            return kAudioHardwareIllegalOperationError;
        if (!r.objects.count(inObjectID))
            return kAudioHardwareBadObjectError;
        if (inAddress->mSelector == kAudioDevicePropertyIOProcStreamUsage) {
            // The handler serves reads and writes alike, so it takes a size by pointer and data
            // that is not const; hence the local copy and the cast.
            UInt32 size = inDataSize;
            return streamUsageLocked(r, inObjectID, *inAddress, true, &size, const_cast<void *>(inData), false);
        }
        if (auto driver = driverFor(r, inObjectID, inAddress)) {
            // A write handled by the driver ends here: this function neither updates a stored
            // value nor notes a change for it.
            call.lock.unlock();
            return driver->setPropertyData(
                inObjectID, *inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData);
        }
        // The device's own checks come first, so their status takes precedence over the
        // unknown-property and not-settable errors below.
        if (const OSStatus refused = checkDeviceWriteLocked(r, inObjectID, *inAddress, inDataSize, inData))
            return refused;
        Value *stored = findValue(r, inObjectID, *inAddress);
        // Only stored values can be written. A property that is merely computed can be read but
        // has no entry here, so writing it ends with this error.
        if (!stored)
            return kAudioHardwareUnknownPropertyError;
        if (!stored->settable)
            return kAudioHardwareIllegalOperationError;
        // The size must match exactly, so a write cannot change a value's length. For a CF value
        // it must be the size of a pointer, which the cast further down depends on.
        if (!inData || inDataSize != sizeOf(*stored))
            return kAudioHardwareBadPropertySizeError;
        const bool defaultSelector = inObjectID == kAudioObjectSystemObject
            && (inAddress->mSelector == kAudioHardwarePropertyDefaultOutputDevice
                || inAddress->mSelector == kAudioHardwarePropertyDefaultSystemOutputDevice
                || inAddress->mSelector == kAudioHardwarePropertyDefaultInputDevice);
        // The default devices must name a device in the current list, so an id that is stale or
        // belongs to another kind of object is turned away before anything is stored.
        if (defaultSelector && !validDefaultTarget(r, *static_cast<const AudioObjectID *>(inData)))
            return kAudioHardwareBadDeviceError;
        // The caller is told that the write worked, yet the value stays as it was and no change is
        // noted. The checks above still apply.
        if (stored->writeMode == WriteMode::Ignore)
            return 0;
        if (stored->cf) {
            CFTypeRef incoming = *static_cast<const CFTypeRef *>(inData);
            // The new reference is retained before the old one is released. If both are the same
            // object, the opposite order could free it in between.
            CFRetain(incoming);
            CFRelease(stored->cf);
            stored->cf = incoming;
        } else {
            std::vector<std::uint8_t> next(static_cast<const std::uint8_t *>(inData),
                static_cast<const std::uint8_t *>(inData) + inDataSize);
            // In this mode the value kept is the scripted one, not the one written: if other holds
            // 256 and the caller writes 512, 256 is stored and the call still succeeds. A
            // replacement of a different length is disregarded.
            if (stored->writeMode == WriteMode::StoreOther && stored->other.size() == next.size())
                next = stored->other;
            // Storing the same bytes again is not a change, so listeners hear nothing. The CF
            // branch makes no such comparison and notes a change even for an equal object.
            if (next == stored->bytes)
                return 0;
            stored->bytes = std::move(next);
            if (inAddress->mSelector == kAudioDevicePropertyBufferFrameSize && stored->bytes.size() == 4) {
                // A hosted device gets here when the HAL stores its buffer size itself, so the
                // driver has to be told separately. It is given the stored number, which may be
                // the scripted replacement rather than the caller's.
                if (auto hosted = hostedOf(r, inObjectID)) {
                    UInt32 frames;
                    std::memcpy(&frames, stored->bytes.data(), 4);
                    hosted->setBufferFrames(frames);
                }
            }
        }
        noteChange(r, inObjectID, *inAddress);
    }
    flushNotifications();
    return 0;
}

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress)
{
    Entry call(Call::Has, inObjectID, inAddress);
    // This call has no status to return, so a fired fault reads as an absent property, even one
    // that only carries a size.
    if (call.hit.fired)
        return 0;
    if (auto driver = driverFor(call.r, inObjectID, inAddress)) {
        call.lock.unlock();
        return driver->hasProperty(inObjectID, *inAddress);
    }
    Value v;
    // A null address or an unknown object makes lookup fail, which comes out as 0 here.
    return lookup(call.r, inObjectID, inAddress, 0, nullptr, v) == 0 ? 1 : 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    Boolean *outIsSettable)
{
    Entry call(Call::IsSettable, inObjectID, inAddress);
    if (const OSStatus failure = call.failure())
        return failure;
    Registry &r = call.r;
    if (auto driver = driverFor(r, inObjectID, inAddress)) {
        call.lock.unlock();
        return driver->isPropertySettable(inObjectID, *inAddress, outIsSettable);
    }
    Value v;
    const OSStatus status = lookup(r, inObjectID, inAddress, 0, nullptr, v);
    if (status != 0)
        return status;
    if (!outIsSettable)
        return kAudioHardwareIllegalOperationError;
    *outIsSettable = v.settable ? 1 : 0;
    return 0;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    AudioObjectPropertyListenerProc inListener, void *inClientData)
{
    const Entry call(Call::AddListener, inObjectID, inAddress);
    if (const OSStatus failure = call.failure())
        return failure;
    Registry &r = call.r;
    if (!inAddress || !inListener)
        return kAudioHardwareIllegalOperationError;
    if (!r.objects.count(inObjectID))
        return kAudioHardwareBadObjectError;
    // Nothing checks for duplicates or for whether the object has the property. The same listener
    // added twice is held twice and needs two removals.
    r.listeners.push_back({inObjectID, *inAddress, inListener, inClientData});
    return 0;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
    AudioObjectPropertyListenerProc inListener, void *inClientData)
{
    {
        // The lock has to be gone before waitListenerIdle: a listener still running may need the
        // registry to finish, and waiting for it with the lock held could block both threads.
        const Entry call(Call::RemoveListener, inObjectID, inAddress);
        if (const OSStatus failure = call.failure())
            return failure;
        Registry &r = call.r;
        if (!inAddress)
            return kAudioHardwareIllegalOperationError;
        // Object, address, function and client data must all be equal to those registered.
        // Wildcards get no special meaning, so a listener added with a wildcard scope is removed
        // with that same scope.
        auto it = std::find_if(r.listeners.begin(), r.listeners.end(), [&](const Listener &l) {
            return l.object == inObjectID && l.address.mSelector == inAddress->mSelector
                && l.address.mScope == inAddress->mScope && l.address.mElement == inAddress->mElement
                && l.proc == inListener && l.clientData == inClientData;
        });
        if (it == r.listeners.end())
            return kAudioHardwareUnknownPropertyError;
        // Erases a single registration, the oldest that matches, and leaves later duplicates in
        // place.
        r.listeners.erase(it);
    }
    // Once removed the listener is not inside either, so its client data may go.
    waitListenerIdle(inListener, inClientData);
    return 0;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID)
{
    OSStatus result = 0;
    {
        const Entry call(Call::CreateAggregate, kAudioObjectSystemObject, nullptr);
        if (const OSStatus failure = call.failure())
            return failure;
        Registry &r = call.r;
        // Failures up to here leave outDeviceID untouched. After this check it is set to
        // kAudioObjectUnknown, so a later failure cannot leave an old id in it.
        if (!inDescription || !outDeviceID)
            return kAudioHardwareIllegalOperationError;
        *outDeviceID = kAudioObjectUnknown;
        // Reads one string from the description. A key that is absent or holds another type gives
        // an empty string. The dictionary keeps ownership of the value, so only the key made for
        // the search is released.
        auto text = [&](const char *key) {
            CFStringRef k = makeString(QString::fromLatin1(key));
            const void *value = CFDictionaryGetValue(inDescription, k);
            CFRelease(k);
            return value && CFGetTypeID(value) == CFStringGetTypeID() ? toQString(static_cast<CFStringRef>(value))
                                                                      : QString();
        };
        const QString uid = text("uid");
        if (uid.isEmpty())
            return kAudioHardwareIllegalOperationError;
        // A UID must be unique among the listed devices, as the translations and the sub-device
        // search below find devices by it.
        if (objectWithString(r, deviceList(r), kAudioDevicePropertyDeviceUID, uid) != kAudioObjectUnknown)
            return kAudioHardwareIllegalOperationError;
        QStringList subdevices;
        CFStringRef subKey = makeString(QStringLiteral("subdevices"));
        const void *list = CFDictionaryGetValue(inDescription, subKey);
        CFRelease(subKey);
        CFStringRef uidKey = makeString(QStringLiteral("uid"));
        // A value that is absent or not an array gives no rounds at all. Entries that are not
        // dictionaries, or whose uid is not a string, are skipped without failing the call.
        for (CFIndex i = 0; list && CFGetTypeID(list) == CFArrayGetTypeID() && i < CFArrayGetCount(static_cast<CFArrayRef>(list)); ++i) {
            const void *entry = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), i);
            const void *sub = entry && CFGetTypeID(entry) == CFDictionaryGetTypeID()
                ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), uidKey)
                : nullptr;
            if (sub && CFGetTypeID(sub) == CFStringGetTypeID())
                subdevices << toQString(static_cast<CFStringRef>(sub));
        }
        CFRelease(uidKey);

        DeviceSpec spec;
        spec.uid = uid;
        spec.name = text("name");
        spec.classId = kAudioAggregateDeviceClassID;
        spec.transport = kAudioDeviceTransportTypeAggregate;
        std::vector<AudioObjectID> taps;
        double clockPpm = 0;
        OSStatus tapStatus = 0;
        // A tap aggregate has its spec, taps and clock offset filled in here. This happens before
        // the device is added, so an error returns with nothing to undo.
        const bool tapAggregate = tapAggregateSpecLocked(r, inDescription, spec, taps, clockPpm, tapStatus);
        if (tapStatus != 0)
            return tapStatus;
        if (!r.aggregatesWithoutStreams && !tapAggregate) {
            // The aggregate carries its sub-devices' streams.
            for (const QString &sub : subdevices) {
                const AudioObjectID id = objectWithString(r, deviceList(r), kAudioDevicePropertyDeviceUID, sub);
                // A sub-device that is not present adds no streams, but its UID still appears in
                // the full sub-device list stored below.
                if (id == kAudioObjectUnknown)
                    continue;
                for (AudioObjectID stream : ownedOf(r, id, kAudioStreamClassID)) {
                    const Value *format = findValue(r, stream, global(kAudioStreamPropertyVirtualFormat));
                    AudioStreamBasicDescription asbd{};
                    if (format && format->bytes.size() == sizeof asbd)
                        std::memcpy(&asbd, format->bytes.data(), sizeof asbd);
                    // Direction 1 goes to the input side and the rest to the output side. A
                    // sub-device with a 2-channel output and a 1-channel input thus adds one
                    // stream to each, keeping only the channel count.
                    const bool in = u32Of(findValue(r, stream, global(kAudioStreamPropertyDirection))) == 1u;
                    (in ? spec.input : spec.output).streams.push_back({asbd.mChannelsPerFrame, 0});
                }
            }
        }
        const AudioObjectID id = addDeviceLocked(r, spec);
        // Taps are attached to an existing object, so this has to follow addDeviceLocked, which
        // supplies the id.
        if (tapAggregate)
            attachTapAggregateLocked(r, id, std::move(taps), clockPpm);
        // The caller keeps its own reference to the description, so the registry's value needs the
        // extra retain.
        setValueLocked(r, id, {kAudioAggregateDevicePropertyComposition, kAudioObjectPropertyScopeGlobal, 0},
            cfValue(CFRetain(inDescription)));
        CFMutableArrayRef group = CFArrayCreateMutable(nullptr, 0, kCFTypeArrayCallBacks);
        for (const QString &sub : subdevices) {
            CFStringRef s = makeString(sub);
            // The array retains the string through its callbacks, so the local reference is
            // released straight away. The array's own first reference passes to the stored value
            // below.
            CFArrayAppendValue(group, s);
            CFRelease(s);
        }
        setValueLocked(r, id, {kAudioAggregateDevicePropertyFullSubDeviceList, kAudioObjectPropertyScopeGlobal, 0},
            cfValue(group));
        setValueLocked(r, id, {kAudioAggregateDevicePropertyMainSubDevice, kAudioObjectPropertyScopeGlobal, 0},
            cfValue(makeString(text("master"))));
        *outDeviceID = id;
        // The change is noted on the system object, whose device list has grown, and is delivered
        // by flushNotifications after the block has released the lock.
        noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
    }
    flushNotifications();
    return result;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID)
{
    {
        const Entry call(Call::DestroyAggregate, inDeviceID, nullptr);
        if (const OSStatus failure = call.failure())
            return failure;
        Registry &r = call.r;
        auto it = r.objects.find(inDeviceID);
        // Only aggregates can be destroyed this way. The id of an ordinary device gets the same
        // error as an id that does not exist.
        if (it == r.objects.end() || it->second.classId != kAudioAggregateDeviceClassID)
            return kAudioHardwareBadDeviceError;
        // With this switch set the caller sees success while the device stays in the registry and
        // no change is noted.
        if (r.destroyIgnored)
            return 0;
        // The aggregate's bookkeeping is dropped while its object is still registered; the object
        // is removed after that, which leaves the iterator above unusable.
        forgetAggregateLocked(r, inDeviceID);
        removeObjectLocked(r, inDeviceID);
        noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
    }
    flushNotifications();
    return 0;
}

} // extern "C"
