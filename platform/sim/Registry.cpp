// The simulator's registry: machine loading, property lookup and notification delivery. The HAL calls
// and the test controls (Simulator.cpp, linked only where something calls them) both work on it.

#include "sim/ClockHooks.h"
#include "sim/SimulatorState.h"
#include "time/MachTime.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cstring>

namespace parv::platform::sim {

namespace detail {

std::atomic<bool> manualClock{false};
std::atomic<std::int64_t> virtualNanoseconds{1'000'000'000};
std::atomic<std::int64_t> wallClockStepMilliseconds{0};

namespace {

// In front of the process's host clock: a parked IO thread stops at its chosen clock read, and the manual
// clock reads virtual time.
bool simulatedHostClock(std::uint64_t *nanoseconds)
{
    // The hook runs on every clock read, under the real clock as well, since an IO thread can be
    // parked in either mode.
    clockReadHook();
    if (!manualClock.load(std::memory_order_acquire))
        return false;
    *nanoseconds = std::uint64_t(virtualNanoseconds.load(std::memory_order_acquire));
    return true;
}

// The assignment exists for its side effect: the source is installed during static initialisation,
// and the comma expression merely supplies a value to store.
[[maybe_unused]] const bool hostClockInstalled = (ParvHostClock_SetSource(&simulatedHostClock), true);

} // namespace

Registry &registry()
{
    // Never destroyed: pool threads may still enumerate devices while the process runs its exit handlers.
    static Registry *r = new Registry;
    return *r;
}

namespace {

void releaseValue(Value &v)
{
    if (v.cf)
        CFRelease(v.cf);
    v.cf = nullptr;
}

} // namespace

std::uint64_t nowMicroseconds()
{
    return std::uint64_t(QDateTime::currentMSecsSinceEpoch()) * 1000;
}

// Asked by lockLoaded before it takes the registry lock for loading, so it reads the file by
// itself and touches no registry state. An unreadable file counts as hosting no driver, which fits
// the empty machine that loadConfiguredMachine makes of it.
bool configuredMachineHostsDriver()
{
    const QByteArray path = qgetenv("PARV_SIM_MACHINE");
    if (path.isEmpty())
        return true; // the default machine
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) && machineHostsDriver(file.readAll());
}

void loadConfiguredMachine(Registry &r)
{
    resetLocked(r);
    const QByteArray path = qgetenv("PARV_SIM_MACHINE");
    if (!path.isEmpty()) {
        QFile file(QString::fromLocal8Bit(path));
        QString error;
        if (file.open(QIODevice::ReadOnly) && fillMachineJson(r, file.readAll(), error))
            return;
        if (error.isEmpty())
            error = QStringLiteral("cannot read ") + file.fileName();
        // A machine that cannot be loaded is empty rather than silently the default one.
        qWarning("Simulated machine not loaded: %s", qPrintable(error));
        // The first reset is not enough here, because the loader may have added some objects
        // before it failed.
        resetLocked(r);
        return;
    }
    fillDefaultMachine(r);
}

namespace {

bool listenerMatches(const Listener &l, AudioObjectID object, const AudioObjectPropertyAddress &a)
{
    return l.object == object
        && (l.address.mSelector == kAudioObjectPropertySelectorWildcard || l.address.mSelector == a.mSelector)
        && (l.address.mScope == kAudioObjectPropertyScopeWildcard || l.address.mScope == a.mScope)
        && (l.address.mElement == kAudioObjectPropertyElementWildcard || l.address.mElement == a.mElement);
}

// As an audio server does, a change in the input or output scope also reaches the listeners of the global scope.
bool hearsFromGlobal(const Listener &l, AudioObjectID object, AudioObjectPropertyAddress a)
{
    // The address is a copy, so its scope can be replaced for the comparison. A change in the
    // input scope is compared as a global one and so reaches a listener registered for the global
    // scope.
    a.mScope = kAudioObjectPropertyScopeGlobal;
    return l.address.mScope == kAudioObjectPropertyScopeGlobal && listenerMatches(l, object, a);
}

bool sameListener(const Listener &a, const Listener &b)
{
    return a.object == b.object && a.proc == b.proc && a.clientData == b.clientData
        && a.address.mSelector == b.address.mSelector && a.address.mScope == b.address.mScope
        && a.address.mElement == b.address.mElement;
}

} // namespace

// Every entry point comes through here, so the machine is loaded on first use. The mutex is
// recursive, and a thread that already holds it may call this again once the machine is loaded.
std::unique_lock<std::recursive_mutex> lockLoaded()
{
    Registry &r = registry();
    std::unique_lock lock(r.mutex);
    if (r.loaded)
        return lock;
    // The driver a machine hosts is opened without the registry lock.
    lock.unlock();
    {
        // Declared before the lock guard, so it is destroyed after it: both its start and its end
        // happen without the registry lock. The loaded flag is tested again below because another
        // thread may have loaded the machine in between.
        const MachineLoad load(configuredMachineHostsDriver());
        std::lock_guard filling(r.mutex);
        if (!r.loaded)
            loadConfiguredMachine(r);
    }
    lock.lock();
    return lock;
}

void resetLocked(Registry &r)
{
    for (auto &[id, object] : r.objects) {
        for (auto &[key, value] : object.properties)
            releaseValue(value);
    }
    resetIoLocked(r);
    resetTapsLocked(r);
    // Threads started by scheduleProcessLocked compare this number with the one they captured and
    // give up when it differs.
    ++r.machineGeneration;
    retireHostedLocked(r); // closed by the machine load around this reset, outside the lock
    r.objects.clear();
    r.listeners.clear();
    r.faults.clear();
    r.calls.clear();
    r.queued.clear();
    r.processes.clear();
    r.bundles.clear();
    r.aggregatesWithoutStreams = false;
    r.destroyIgnored = false;
    r.permission = MicrophonePermission::Granted;
    r.versionMajor = 14;
    r.versionMinor = 4;
    // Id 1 is the system object, which is added below, so other objects start at 2.
    r.nextId = 2;
    // Set even if filling the machine fails later, so a machine that cannot be loaded is not tried
    // again at every call.
    r.loaded = true;
    Object system;
    system.id = kAudioObjectSystemObject;
    system.classId = kAudioSystemObjectClassID;
    r.objects[kAudioObjectSystemObject] = system;
    for (AudioObjectPropertySelector selector : {kAudioHardwarePropertyDefaultInputDevice,
             kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultSystemOutputDevice}) {
        Value v;
        v.bytes.assign(4, 0);
        v.settable = true;
        r.objects[kAudioObjectSystemObject].properties[{selector, kAudioObjectPropertyScopeGlobal, 0}] = v;
    }
}

void noteChange(Registry &r, AudioObjectID object, AudioObjectPropertyAddress address)
{
    r.queued.push_back({object, address});
}

void flushNotifications()
{
    std::vector<PendingNotification> calls;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        // The queue is left as it is, and a later flush delivers it.
        if (r.deferred)
            return;
        for (const Notification &n : r.queued) {
            for (const Listener &l : r.listeners) {
                if (listenerMatches(l, n.object, n.address)) {
                    // Listener and change are both copied, so the delivery needs no lock and is
                    // not disturbed when a listener adds or removes registrations.
                    calls.push_back({l, n});
                    continue;
                }
                // A global listener hears a scoped change once per batch, however many scopes it was noted in.
                const bool heard = std::any_of(calls.begin(), calls.end(), [&](const PendingNotification &c) {
                    return sameListener(c.listener, l) && c.what.object == n.object
                        && c.what.address.mSelector == n.address.mSelector;
                });
                if (!heard && hearsFromGlobal(l, n.object, n.address))
                    calls.push_back({l, n});
            }
        }
        r.queued.clear();
    }
    if (calls.empty())
        return;
    // The manual clock keeps tests deterministic: listeners run here, on the changing thread.
    if (!manualClock.load(std::memory_order_acquire)) {
        deliverOnNotificationThread(std::move(calls));
        return;
    }
    for (const PendingNotification &c : calls)
        c.listener.proc(c.what.object, 1, &c.what.address, c.listener.clientData);
}

// An address that is not found in its own scope is looked up in the global scope with the same
// element, so a global value also answers input and output queries. The pointer leads into the
// registry and is good only while the lock is held and the property exists.
Value *findValue(Registry &r, AudioObjectID object, const AudioObjectPropertyAddress &address)
{
    auto it = r.objects.find(object);
    if (it == r.objects.end())
        return nullptr;
    auto &properties = it->second.properties;
    auto found = properties.find({address.mSelector, address.mScope, address.mElement});
    if (found == properties.end() && address.mScope != kAudioObjectPropertyScopeGlobal)
        found = properties.find({address.mSelector, kAudioObjectPropertyScopeGlobal, address.mElement});
    return found == properties.end() ? nullptr : &found->second;
}

std::vector<AudioObjectID> deviceList(Registry &r, bool withUnlisted)
{
    std::vector<AudioObjectID> ids;
    for (const auto &[id, object] : r.objects) {
        if ((object.classId == kAudioDeviceClassID || object.classId == kAudioAggregateDeviceClassID)
            && (object.listed || withUnlisted))
            ids.push_back(id);
    }
    return ids;
}

std::vector<AudioObjectID> ownedOf(Registry &r, AudioObjectID owner, AudioClassID classId)
{
    std::vector<AudioObjectID> ids;
    for (const auto &[id, object] : r.objects) {
        if (object.owner == owner && object.classId == classId)
            ids.push_back(id);
    }
    return ids;
}

QString stringOf(const Value *value)
{
    return value && value->cf && CFGetTypeID(value->cf) == CFStringGetTypeID()
        ? toQString(static_cast<CFStringRef>(value->cf))
        : QString();
}

// Empty for a missing value, a CF value or any size other than four bytes, so callers choose their
// own default with value_or.
std::optional<UInt32> u32Of(const Value *value)
{
    if (!value || value->cf || value->bytes.size() != 4)
        return std::nullopt;
    UInt32 v;
    std::memcpy(&v, value->bytes.data(), 4);
    return v;
}

AudioObjectID addObjectLocked(Registry &r, AudioClassID classId, AudioObjectID owner)
{
    Object o;
    o.id = r.nextId++;
    o.classId = classId;
    o.owner = owner;
    r.objects[o.id] = o;
    return o.id;
}

// Takes over the CF reference in every case: it is released at once if the object does not exist,
// otherwise when the slot is next replaced. No change is queued; callers use noteChange for that.
void setValueLocked(Registry &r, AudioObjectID object, const Key &key, Value value)
{
    auto it = r.objects.find(object);
    if (it == r.objects.end()) {
        releaseValue(value);
        return;
    }
    auto &slot = it->second.properties[key];
    releaseValue(slot);
    slot = std::move(value);
}

void removeObjectLocked(Registry &r, AudioObjectID object)
{
    std::vector<AudioObjectID> doomed{object};
    // The list grows while it is walked, which collects the whole tree of owned objects: if 5 owns
    // 6 and 6 owns 7, it becomes 5, 6, 7. An index is used because push_back may move the
    // elements.
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        for (const auto &[id, o] : r.objects) {
            if (o.owner == doomed[i] && id != doomed[i])
                doomed.push_back(id);
        }
    }
    for (AudioObjectID id : doomed) {
        auto it = r.objects.find(id);
        if (it == r.objects.end())
            continue;
        // Erasing an object does not release its CF values, so each is released first.
        for (auto &[key, value] : it->second.properties) {
            if (value.cf)
                CFRelease(value.cf);
        }
        r.objects.erase(it);
    }
}


} // namespace detail

} // namespace parv::platform::sim
