// Test controls of the simulator. The engine never calls these, so its program does not link this file.

#include "sim/Simulator.h"
#include "sim/WallClockStep.h"

#include "server/HostedDriver.h"
#include "sim/DeviceIo.h"
#include "sim/SimulatorState.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace parv::platform::sim {


using namespace detail;

namespace {

// Runs f under the registry lock and returns its result by value, so the result outlives the lock.
// Unlike changing, it delivers no notifications.
template <class F>
auto locked(F &&f)
{
    auto lock = lockLoaded();
    return f(registry());
}

// Runs a change under the lock, then delivers what it noted.
template <class F>
void changing(F &&f)
{
    {
        // The inner block drops the lock before the flush, because listeners run without it.
        auto lock = lockLoaded();
        f(registry());
    }
    flushNotifications();
}

// Copies the caller's bytes, so data need only live for the call. Size 0 gives an empty value, as
// an empty id list does.
Value bytesValue(const void *data, UInt32 size, bool settable, bool isList)
{
    Value v;
    v.bytes.assign(static_cast<const std::uint8_t *>(data), static_cast<const std::uint8_t *>(data) + size);
    v.settable = settable;
    v.isList = isList;
    return v;
}

// A scripted change of a hosted object's property the driver lets callers set goes to the driver, as a user's
// change would; anything else is kept by the registry in place of the driver's answer.
bool writeThroughDriver(AudioObjectID object, const AudioObjectPropertyAddress &address, const void *data, UInt32 size)
{
    // Sharing ownership keeps the driver alive after the lock is released; the calls into it below
    // run without the lock.
    std::shared_ptr<server::HostedDriver> hosted;
    {
        auto lock = lockLoaded();
        hosted = hostedOf(registry(), object);
        const Value *stored = findValue(registry(), object, address);
        // A stored value that is not a mirror hides the driver's answer, so the write has to
        // change that value. Returning false sends setBytes on to the registry.
        if (stored && !stored->mirror)
            return false;
    }
    Boolean settable = 0;
    // The checks stop at the first failure: no hosted driver, a property that is not settable, or
    // a write the driver refuses. In each case setBytes stores the value in the registry instead.
    return hosted && hosted->isPropertySettable(object, address, &settable) == 0 && settable
        && hosted->setPropertyData(object, address, 0, nullptr, size, data) == 0;
}

// A hosted object's value as the driver answers it, unless the registry keeps one in its place.
std::optional<std::vector<std::uint8_t>> readThroughDriver(AudioObjectID object, AudioObjectPropertyAddress address)
{
    std::shared_ptr<server::HostedDriver> hosted;
    {
        auto lock = lockLoaded();
        hosted = hostedOf(registry(), object);
        const Value *stored = findValue(registry(), object, address);
        if (!hosted || (stored && !stored->mirror))
            return std::nullopt;
    }
    // size goes in as the room available and comes back as the bytes written, so the buffer is cut
    // to it afterwards. The readers here accept exactly 4 bytes.
    std::vector<std::uint8_t> bytes(64);
    UInt32 size = UInt32(bytes.size());
    if (hosted->propertyData(object, address, 0, nullptr, &size, bytes.data()) != 0)
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

} // namespace

// Leaves a machine without a hosted driver, hence the false. load is declared before the lock, so
// it is built before the mutex is taken and destroyed only after the mutex is released; the
// loaders below keep the same order.
void reset()
{
    const MachineLoad load(false);
    auto lock = std::unique_lock(registry().mutex);
    resetLocked(registry());
}

void loadDefaultMachine()
{
    const MachineLoad load(true);
    auto lock = std::unique_lock(registry().mutex);
    resetLocked(registry());
    fillDefaultMachine(registry());
}

// The text is checked for a hosted driver before the mutex is taken. The old machine is gone even
// when the new description is refused: the second reset clears whatever was filled in before the
// error, so a failure leaves an empty machine, not a half-built or the previous one.
bool loadMachineJson(const QByteArray &json, QString &error)
{
    const MachineLoad load(machineHostsDriver(json));
    auto lock = std::unique_lock(registry().mutex);
    resetLocked(registry());
    if (fillMachineJson(registry(), json, error))
        return true;
    resetLocked(registry());
    return false;
}

bool loadMachineFile(const QString &path, QString &error)
{
    QFile file(path);
    // A file that cannot be opened leaves the current machine as it was, since the reset happens
    // only in loadMachineJson.
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read ") + path;
        return false;
    }
    return loadMachineJson(file.readAll(), error);
}

AudioObjectID addObject(AudioClassID classId, AudioObjectID owner)
{
    return locked([&](Registry &r) { return addObjectLocked(r, classId, owner); });
}

void removeObject(AudioObjectID object)
{
    changing([&](Registry &r) {
        // Worked out before the removal, because the class is lost with the object. count comes
        // first since operator[] would create an entry for an unknown id.
        const bool device = r.objects.count(object)
            && (r.objects[object].classId == kAudioDeviceClassID
                || r.objects[object].classId == kAudioAggregateDeviceClassID);
        // A device going away tells its own listeners first, in every scope they may watch it in.
        if (device)
            for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                     kAudioObjectPropertyScopeOutput})
                noteChange(r, object, {kAudioDevicePropertyDeviceIsAlive, scope, kAudioObjectPropertyElementMain});
        // Comes after the alive notes, which name an object that still exists, and before the note
        // about the system's device list, which has changed by then.
        removeObjectLocked(r, object);
        if (device)
            noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
    });
}

bool objectExists(AudioObjectID object)
{
    return locked([&](Registry &r) { return r.objects.count(object) != 0; });
}

void setBytes(AudioObjectID object, AudioObjectPropertyAddress address, const void *data, UInt32 size,
    bool settable, bool isList)
{
    // When the driver takes the write, the registry is left alone, and settable and isList have no
    // effect.
    if (writeThroughDriver(object, address, data, size))
        return;
    changing([&](Registry &r) {
        setValueLocked(r, object, {address.mSelector, address.mScope, address.mElement},
            bytesValue(data, size, settable, isList));
        noteChange(r, object, address);
    });
}

void setU32(AudioObjectID object, AudioObjectPropertyAddress address, UInt32 value, bool settable)
{
    setBytes(object, address, &value, 4, settable);
}

void setF32(AudioObjectID object, AudioObjectPropertyAddress address, Float32 value, bool settable)
{
    setBytes(object, address, &value, 4, settable);
}

void setIdList(AudioObjectID object, AudioObjectPropertyAddress address, const std::vector<AudioObjectID> &ids)
{
    // Each id takes 4 bytes, so three ids make a 12-byte list. The list is stored as not settable.
    setBytes(object, address, ids.data(), UInt32(ids.size() * 4), false, true);
}

void setString(AudioObjectID object, AudioObjectPropertyAddress address, const QString &text, bool settable)
{
    // Goes straight to the registry, without offering the change to a hosted driver as setBytes
    // does. The reference from makeString passes to the stored value, so it is not released here.
    changing([&](Registry &r) {
        Value v;
        v.cf = makeString(text);
        v.settable = settable;
        setValueLocked(r, object, {address.mSelector, address.mScope, address.mElement}, std::move(v));
        noteChange(r, object, address);
    });
}

void setCF(AudioObjectID object, AudioObjectPropertyAddress address, CFTypeRef value)
{
    changing([&](Registry &r) {
        Value v;
        // The stored value takes a reference of its own, so the caller keeps and later releases
        // its own.
        v.cf = value ? CFRetain(value) : nullptr;
        // A value without a CF object is read from its bytes, so null is kept as pointer-sized
        // zeros: the property still exists and has the size of a reference.
        if (!v.cf)
            v.bytes.assign(sizeof(CFTypeRef), 0); // a null reference
        setValueLocked(r, object, {address.mSelector, address.mScope, address.mElement}, std::move(v));
        noteChange(r, object, address);
    });
}

void removeProperty(AudioObjectID object, AudioObjectPropertyAddress address)
{
    changing([&](Registry &r) {
        auto it = r.objects.find(object);
        if (it == r.objects.end())
            return;
        // The selector, scope and element must all match the stored key. When the object or the
        // property is missing, nothing is noted.
        auto found = it->second.properties.find({address.mSelector, address.mScope, address.mElement});
        if (found == it->second.properties.end())
            return;
        // Releases the reference the stored value holds, before erase discards the pointer to it.
        if (found->second.cf)
            CFRelease(found->second.cf);
        it->second.properties.erase(found);
        noteChange(r, object, address);
    });
}

void setSettable(AudioObjectID object, AudioObjectPropertyAddress address, bool settable)
{
    locked([&](Registry &r) {
        // A property that does not exist is skipped silently, so it must be set first. No change
        // is noted either way.
        if (Value *v = findValue(r, object, address))
            v->settable = settable;
        return 0;
    });
}

std::optional<UInt32> u32(AudioObjectID object, AudioObjectPropertyAddress address)
{
    // The driver's answer wins when there is one. If it is not 4 bytes long the result is empty
    // and the registry is not asked; the registry is used only when readThroughDriver returns
    // nothing.
    if (const auto bytes = readThroughDriver(object, address)) {
        UInt32 v;
        return bytes->size() == 4 ? (std::memcpy(&v, bytes->data(), 4), std::optional<UInt32>(v)) : std::nullopt;
    }
    return locked([&](Registry &r) { return u32Of(findValue(r, object, address)); });
}

std::optional<Float32> f32(AudioObjectID object, AudioObjectPropertyAddress address)
{
    if (const auto bytes = readThroughDriver(object, address)) {
        Float32 v;
        return bytes->size() == 4 ? (std::memcpy(&v, bytes->data(), 4), std::optional<Float32>(v)) : std::nullopt;
    }
    return locked([&](Registry &r) -> std::optional<Float32> {
        const Value *v = findValue(r, object, address);
        // CF objects and values of another size, such as an 8-byte Float64, give an empty result
        // instead of a misread number.
        if (!v || v->cf || v->bytes.size() != 4)
            return std::nullopt;
        Float32 f;
        std::memcpy(&f, v->bytes.data(), 4);
        return f;
    });
}

AudioObjectID addPlugIn(const QString &bundleId)
{
    return locked([&](Registry &r) { return addPlugInLocked(r, bundleId); });
}

AudioObjectID addDevice(const DeviceSpec &spec)
{
    AudioObjectID id = 0;
    // changing returns nothing, so the new id is carried out through the captured variable.
    changing([&](Registry &r) {
        id = addDeviceLocked(r, spec);
        QString error;
        // A signal or recording that cannot be set up does not undo the device: it stays in the
        // machine, its id is returned, and the failure shows only as this warning.
        if (!configureDeviceIoLocked(r, id, spec, error))
            qWarning("Simulated device %s plays silence: %s", qPrintable(spec.uid), qPrintable(error));
        noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
    });
    return id;
}

void removeDevice(const QString &uid)
{
    // The lookup takes and releases the lock by itself, and removeObject then takes it again. An
    // unknown UID gives 0 and nothing happens; if several devices share the UID, one call removes
    // only the first.
    const AudioObjectID id = deviceId(uid);
    if (id)
        removeObject(id);
}

AudioObjectID deviceId(const QString &uid)
{
    return locked([&](Registry &r) {
        // The search includes unlisted devices, so setListed does not hide a device from this
        // lookup.
        for (AudioObjectID id : deviceList(r, true)) {
            if (stringOf(findValue(r, id, global(kAudioDevicePropertyDeviceUID))) == uid)
                return id;
        }
        return AudioObjectID(0);
    });
}

std::vector<AudioObjectID> controlsOf(AudioObjectID device)
{
    return locked([&](Registry &r) {
        auto ids = ownedOf(r, device, kAudioVolumeControlClassID);
        const auto mutes = ownedOf(r, device, kAudioMuteControlClassID);
        ids.insert(ids.end(), mutes.begin(), mutes.end());
        // Merges the two classes into id order: volumes 12 and 14 with mute 13 come out as 12, 13,
        // 14.
        std::sort(ids.begin(), ids.end());
        return ids;
    });
}

AudioObjectID controlOf(AudioObjectID device, AudioClassID classId)
{
    return locked([&](Registry &r) {
        const auto ids = ownedOf(r, device, classId);
        return ids.empty() ? AudioObjectID(0) : ids.front();
    });
}

void setDefaultInput(AudioObjectID device)
{
    // An ordinary property write, so listeners of the default device are told. The id is not
    // checked against the existing devices, and the property stays settable for HAL callers.
    setU32(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice), device, true);
}

void setDefaultOutput(AudioObjectID device)
{
    setU32(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice), device, true);
}

void setDefaultSystemOutput(AudioObjectID device)
{
    setU32(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultSystemOutputDevice), device, true);
}

AudioObjectID defaultOutput()
{
    // A missing property, or one that is not 4 bytes long, reads as 0, the same as no device.
    return u32(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice)).value_or(0);
}

AudioObjectID defaultSystemOutput()
{
    return u32(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultSystemOutputDevice)).value_or(0);
}

void setListed(AudioObjectID device, bool listed)
{
    locked([&](Registry &r) {
        // Changes only the flag: unlike addDevice, it notes no change of the device list, so
        // listeners are not told. An unknown id is ignored.
        if (auto it = r.objects.find(device); it != r.objects.end())
            it->second.listed = listed;
        return 0;
    });
}

void setAggregateDestroyIgnored(bool ignored)
{
    locked([&](Registry &r) { return r.destroyIgnored = ignored; });
}

void setCreatedAggregatesWithoutStreams(bool value)
{
    locked([&](Registry &r) { return r.aggregatesWithoutStreams = value; });
}

void injectFault(const Fault &fault)
{
    locked([&](Registry &r) {
        // Faults add up, so several can be pending together; clearFaults drops them all.
        r.faults.push_back({fault, 0});
        return 0;
    });
}

void clearFaults()
{
    locked([&](Registry &r) {
        r.faults.clear();
        return 0;
    });
}

void setWriteMode(AudioObjectID object, AudioObjectPropertyAddress address, WriteMode mode,
    std::vector<std::uint8_t> other)
{
    locked([&](Registry &r) {
        // The mode is attached to the stored value, so the property must exist already; otherwise
        // the call does nothing.
        if (Value *v = findValue(r, object, address)) {
            v->writeMode = mode;
            v->other = std::move(other);
        }
        return 0;
    });
}

unsigned callCount(Call call, AudioObjectID object, AudioObjectPropertySelector selector)
{
    return locked([&](Registry &r) {
        // Counts are kept per call kind, object and selector, without scope or element, so input
        // and output queries of one selector share a count. The object is looked up as given:
        // AnyObject does not add up the others.
        auto it = r.calls.find({int(call), object, selector});
        return it == r.calls.end() ? 0u : it->second;
    });
}

void resetCallCounts()
{
    locked([&](Registry &r) {
        r.calls.clear();
        return 0;
    });
}

void setDeferredNotifications(bool deferred)
{
    // Switching deferral off here delivers nothing that is already queued; deliverNotifications
    // does that.
    locked([&](Registry &r) { return r.deferred = deferred; });
}

void deliverNotifications()
{
    // Deferral ends here and stays off, so a test that wants to queue again must switch it back
    // on. The flag is cleared before the flush and the lock is free by then.
    locked([&](Registry &r) { return r.deferred = false; });
    flushNotifications();
}

std::size_t listenerCount()
{
    return locked([&](Registry &r) { return r.listeners.size(); });
}

void setManualClock(bool manual)
{
    manualClock.store(manual, std::memory_order_release);
}

void advanceClock(std::int64_t nanoseconds)
{
    // Advances virtual time whether or not the manual clock is on, and takes no registry lock.
    virtualNanoseconds.fetch_add(nanoseconds, std::memory_order_acq_rel);
}

void stepWallClock(std::int64_t milliseconds)
{
    // Steps add up: 500 and then -200 leave the wall clock 300 ms ahead. Only resetProcess sets
    // the sum back to zero here.
    wallClockStepMilliseconds.fetch_add(milliseconds, std::memory_order_relaxed); // a lone counter
}

void addProcess(const SimProcess &process)
{
    locked([&](Registry &r) {
        // A pid appears at most once: adding it again replaces the earlier entry.
        std::erase_if(r.processes, [&](const SimProcess &p) { return p.pid == process.pid; });
        r.processes.push_back(process);
        // The start time is filled in on the stored copy, since the caller's process is const and
        // keeps its 0.
        if (r.processes.back().startMicroseconds == 0)
            r.processes.back().startMicroseconds = nowMicroseconds();
        return 0;
    });
}

void reloadConfiguredMachine()
{
    const MachineLoad load(configuredMachineHostsDriver());
    auto lock = std::unique_lock(registry().mutex);
    loadConfiguredMachine(registry());
}

void resetProcess()
{
    setProcedureWrapper(nullptr);
    {
        // The block ends the lock and then load before the clocks are put back below.
        const MachineLoad load(false);
        auto lock = std::unique_lock(registry().mutex);
        resetLocked(registry());
        setHostedBundleLocked({});
        registry().deferred = false;
        // Makes the next use load the configured machine again, instead of working on the one just
        // emptied.
        registry().loaded = false;
    }
    manualClock.store(false, std::memory_order_release);
    wallClockStepMilliseconds.store(0, std::memory_order_relaxed); // a lone counter
}

void setHostedDriverBundle(const QString &bundle)
{
    auto lock = std::unique_lock(registry().mutex);
    setHostedBundleLocked(bundle);
}

void settleHostedDriver()
{
    // The pointer is copied under the lock and settle runs without it, so other threads can use
    // the registry during the wait. A machine without a hosted driver returns at once.
    std::shared_ptr<server::HostedDriver> hosted;
    {
        auto lock = lockLoaded();
        hosted = registry().hosted;
    }
    if (hosted)
        hosted->settle();
}

void removeProcess(std::uint32_t pid)
{
    // An unknown pid is no error. A real process with the same pid is no longer hidden afterwards.
    locked([&](Registry &r) { return std::erase_if(r.processes, [&](const SimProcess &p) { return p.pid == pid; }); });
}

void addBundle(const SimBundle &bundle)
{
    locked([&](Registry &r) {
        // The path identifies a bundle, so adding the same path again replaces the old entry.
        std::erase_if(r.bundles, [&](const SimBundle &b) { return b.path == bundle.path; });
        r.bundles.push_back(bundle);
        return 0;
    });
}

AudioObjectID addAudioProcess(std::int32_t pid, bool runningOutput)
{
    return locked([&](Registry &r) {
        // Creates only the audio object, owned by the system object; the process list is
        // untouched, so a matching process needs addProcess as well. Both properties are stored as
        // 4-byte values that callers cannot set.
        const AudioObjectID id = addObjectLocked(r, kAudioProcessClassID, kAudioObjectSystemObject);
        const UInt32 p = UInt32(pid), running = runningOutput ? 1 : 0;
        setValueLocked(r, id, {kAudioProcessPropertyPID, kAudioObjectPropertyScopeGlobal, 0}, bytesValue(&p, 4, false, false));
        setValueLocked(r, id, {kAudioProcessPropertyIsRunningOutput, kAudioObjectPropertyScopeGlobal, 0},
            bytesValue(&running, 4, false, false));
        return id;
    });
}

void setMicrophonePermission(MicrophonePermission permission)
{
    locked([&](Registry &r) { return r.permission = permission; });
}

void setSystemVersion(int major, int minor)
{
    locked([&](Registry &r) {
        // Both numbers change under one lock, so a reader holding it cannot see a new major
        // version with an old minor one.
        r.versionMajor = major;
        r.versionMinor = minor;
        return 0;
    });
}

} // namespace parv::platform::sim
