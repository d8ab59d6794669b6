/*
 * Keeps the volume and mute of the native live device and of the chosen monitor device in step,
 * and publishes a software gain for whatever the monitor cannot set itself. MonitorVolume::update
 * drives everything: it resolves the devices, rebuilds the bindings and listeners when something
 * changed, syncs both mirrors and stores the packed level. The Core Audio listener only bumps
 * counters, which the next update compares with those it saw before. The mirror works only while
 * the native live device is the default output. The state has no lock, so calls to update must not
 * overlap.
 */
#include "audio/MonitorVolume.h"

#include "base/HalProperty.h"
#include "base/LiveDevice.h"
#include "audio/SoftwareMonitorLevel.h"
#include "time/PlatformClock.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

namespace parv::platform::mac {

// Device ID and level share one word, so a reader gets a matching pair from a single load.
std::atomic<std::uint64_t> softwareMonitorLevel{NeutralSoftwareMonitorLevel};

namespace {

using namespace hal;

constexpr std::int64_t second = 1'000'000'000;
// Even without a notification, update makes a full pass once this interval is over.
constexpr std::int64_t pollInterval = second;
constexpr std::int64_t rediscoveryInterval = 3 * second;
// Time a monitor gets to show a written value before the live control is set back to what the
// monitor reports.
constexpr std::int64_t settleTime = 250'000'000;

// Notification counters; relaxed because update only compares them with what it saw before.
std::atomic<std::uint32_t> generation{0};
// Counted apart from generation because a topology change forces a rebuild, while a plain volume
// or mute change must leave the mirrors' history alone.
std::atomic<std::uint32_t> topologyGeneration{0};

// Object 0 means the control does not exist; read then gives no value and write reports failure.
struct Property {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress where{};
    bool present() const { return object != 0; }
};

const Property defaultDevice{kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultOutputDevice)};
const Property deviceList{kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices)};

// Called by Core Audio, possibly on another thread, so it touches nothing but the atomics. Any
// notification from the system object, or a changed control list, counts as topology.
OSStatus changed(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses, void *)
{
    bool topology = object == kAudioObjectSystemObject;
    for (UInt32 i = 0; i < count && addresses; ++i)
        topology = topology || addresses[i].mSelector == kAudioObjectPropertyControlList;
    if (topology)
        topologyGeneration.fetch_add(1, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Owns its listener registrations. Copying is disabled because two copies would remove the same
// listeners twice.
class WatchList {
public:
    WatchList() = default;
    WatchList(const WatchList &) = delete;
    WatchList &operator=(const WatchList &) = delete;
    ~WatchList() { clear(); }

    void add(const Property &property)
    {
        // Only successful registrations are remembered, so clear never removes a listener that was
        // not added.
        if (AudioObjectAddPropertyListener(property.object, &property.where, changed, nullptr) == 0)
            watched.push_back(property);
    }
    void clear()
    {
        for (const Property &property : watched)
            AudioObjectRemovePropertyListener(property.object, &property.where, changed, nullptr);
        watched.clear();
    }

private:
    std::vector<Property> watched;
};

template <class T>
std::optional<T> read(const Property &property)
{
    return property.present() ? read4<T>(property.object, property.where) : std::nullopt;
}

template <class T>
bool write(const Property &property, T value)
{
    return property.present() && write4<T>(property.object, property.where, value);
}

AudioObjectID deviceFor(const QByteArray &uid)
{
    return uid.isEmpty() ? kAudioObjectUnknown : translate(kAudioHardwarePropertyTranslateUIDToDevice, uid.constData());
}

// NaN fails both comparisons and is rejected along with out-of-range values.
bool validValue(float v)
{
    return v >= 0.0f && v <= 1.0f;
}

bool validValue(unsigned int v)
{
    return v <= 1;
}

// One direction pair of the mirror: the live control (source) and the monitor's property (target).
template <class T>
struct Mirror {
    std::optional<T> lastSource;
    std::optional<T> lastTarget;
    // A value this mirror wrote to the source itself; when it shows up there it must not be taken
    // for a change by the user.
    std::optional<T> pendingEcho;
    std::optional<std::int64_t> settleDeadline;

    // The target wins after a reset, a user's change on the source wins afterwards, and a target
    // that moves by itself wins again. Example: with the monitor at 0.4 and the live control at
    // 0.7, a reset writes 0.4 to the live control, and the next pass recognises 0.4 as its own
    // echo.
    void sync(const Property &source, const Property &target, T &remembered, bool reset, AudioObjectID liveId,
        std::int64_t now)
    {
        const std::optional<T> s = read<T>(source);
        if (!s || !validValue(*s))
            return;
        std::optional<T> t;
        // A missing target is fine and leads to the remembered value, but a present one that
        // cannot be read ends the pass with the history untouched.
        if (target.present()) {
            t = read<T>(target);
            if (!t || !validValue(*t))
                return;
        }
        auto echo = [&](T value) {
            if (write<T>(source, value))
                pendingEcho = value;
        };
        if (reset || !lastSource) {
            const T wanted = t ? *t : remembered;
            if (wanted != *s)
                echo(wanted);
        } else if (*s != *lastSource && s != pendingEcho) {
            // The user changed the live control.
            if (!t) {
                // Without a target property the change is kept here, where update picks it up for
                // the software gain.
                remembered = *s;
            } else if (*t != *s && read<unsigned int>(defaultDevice) == liveId) {
                if (write<T>(target, *s))
                    settleDeadline = now + settleTime;
                else
                    echo(*t);
            }
        } else if (t) {
            // An unchanged target is left alone unless a write to it has run out of time. If the
            // live control goes from 0.5 to 0.8 and the monitor still reads 0.5 after 250 ms, the
            // live control returns to 0.5.
            const bool settling = lastTarget == t && (!settleDeadline || *settleDeadline > now);
            if (!settling) {
                // The target moved by itself, or never followed a write: the source takes its value.
                if (*t != *s)
                    echo(*t);
                settleDeadline.reset();
            }
        }
        if (pendingEcho == s)
            pendingEcho.reset();
        // These are the values read at the start of the pass, not the ones written during it; the
        // next pass relies on that to notice that a write arrived.
        lastSource = s;
        lastTarget = t;
    }
};

} // namespace

struct MonitorVolume::State {
    struct Level {
        float volume = 1.0f;
        unsigned int mute = 0;
    };

    WatchList systemWatches;
    WatchList deviceWatches;
    QByteArray monitorUid;
    AudioObjectID monitorDevice = 0;
    AudioObjectID liveDevice = 0;
    Property liveVolume;
    Property liveMute;
    Property monitorVolume;
    Property monitorMute;
    Mirror<float> volumeMirror;
    Mirror<unsigned int> muteMirror;
    // Levels by monitor UID, kept as long as this object lives, so a monitor without its own
    // controls gets its earlier level back when it is chosen again.
    std::map<QByteArray, Level> levels;
    std::int64_t nextPoll = 0;
    std::int64_t nextRediscovery = 0;
    std::uint32_t seenGeneration = 0;
    std::uint32_t seenTopologyGeneration = 0;

    void rebuild(bool active, std::int64_t now);
    void discoverLiveControls();
    Property settableProperty(AudioObjectID object, AudioObjectPropertyAddress where) const;
};

// A property that exists but cannot be set counts as absent, which hands that function to the
// software gain.
Property MonitorVolume::State::settableProperty(AudioObjectID object,
    AudioObjectPropertyAddress where) const
{
    if (AudioObjectHasProperty(object, &where) && settable(object, where))
        return Property{object, where};
    return {};
}

void MonitorVolume::State::discoverLiveControls()
{
    const AudioObjectPropertyAddress listAddress = address(kAudioObjectPropertyControlList);
    UInt32 size = 0;
    // Accepts 1 to 256 four-byte object IDs; anything else leaves the live controls absent.
    if (AudioObjectGetPropertyDataSize(liveDevice, &listAddress, 0, nullptr, &size) != 0 || size < 1 || size > 1024
        || size % 4 != 0)
        return;
    std::vector<AudioObjectID> controls(size / 4, 0);
    UInt32 read = size;
    // A different size means the list changed between the two calls, so it is dropped.
    if (AudioObjectGetPropertyData(liveDevice, &listAddress, 0, nullptr, &read, controls.data()) != 0 || read != size)
        return;
    for (AudioObjectID control : controls) {
        // Only output-scope controls on element 0 are taken.
        if (control == 0 || read4<UInt32>(control, address(kAudioControlPropertyScope)) != kAudioObjectPropertyScopeOutput
            || read4<UInt32>(control, address(kAudioControlPropertyElement)) != 0u)
            continue;
        const auto classId = read4<UInt32>(control, address(kAudioObjectPropertyClass));
        if (classId == kAudioVolumeControlClassID)
            liveVolume = settableProperty(control, address(kAudioLevelControlPropertyScalarValue));
        else if (classId == kAudioMuteControlClassID)
            liveMute = settableProperty(control, address(kAudioBooleanControlPropertyValue));
    }
}

// Everything is cleared first, so each early return leaves all four properties absent and update
// then publishes the neutral level.
void MonitorVolume::State::rebuild(bool active, std::int64_t now)
{
    nextRediscovery = now + rediscoveryInterval;
    deviceWatches.clear();
    volumeMirror = {};
    muteMirror = {};
    liveVolume = liveMute = monitorVolume = monitorMute = {};
    // Mirroring a device onto itself would make source and target the same control.
    if (!active || monitorDevice == liveDevice)
        return;
    const auto transport = read4<UInt32>(monitorDevice, address(kAudioDevicePropertyTransportType));
    if (read4<UInt32>(monitorDevice, address(kAudioDevicePropertyDeviceIsAlive)) != 1u || !transport
        || !physicalTransport(*transport) || !inspectLiveDevice().nativeReady)
        return;
    // Watched before the controls are looked up, so a list that changes meanwhile still triggers
    // another rebuild.
    deviceWatches.add({liveDevice, address(kAudioObjectPropertyControlList)});
    deviceWatches.add({monitorDevice, address(kAudioObjectPropertyControlList)});
    discoverLiveControls();
    monitorVolume = settableProperty(monitorDevice,
        address(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioObjectPropertyScopeOutput));
    // The per-device scalar volume is only the fallback when the virtual main volume is missing or
    // read-only.
    if (!monitorVolume.present())
        monitorVolume = settableProperty(monitorDevice, address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput));
    monitorMute = settableProperty(monitorDevice, address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput));
    for (const Property *p : {&liveVolume, &liveMute, &monitorVolume, &monitorMute}) {
        if (p->present())
            deviceWatches.add(*p);
    }
}

MonitorVolume::MonitorVolume() : state(std::make_unique<State>())
{
    state->systemWatches.add(defaultDevice);
    state->systemWatches.add(deviceList);
}

MonitorVolume::~MonitorVolume()
{
    // Relaxed: the word is read whole and carries no other data with it.
    softwareMonitorLevel.store(NeutralSoftwareMonitorLevel, std::memory_order_relaxed);
    state.reset();
}

void MonitorVolume::update(const QByteArray &monitorUid)
{
    State &s = *state;
    // Loaded before any property is read, so a notification that arrives during this pass makes
    // the next call run in full.
    const std::uint32_t seen = generation.load(std::memory_order_relaxed);
    const std::int64_t now = steadyNanoseconds();
    if (monitorUid == s.monitorUid && seen == s.seenGeneration && now < s.nextPoll)
        return;
    s.seenGeneration = seen;
    s.nextPoll = now + pollInterval;

    // Both IDs stay 0 unless the native live device is the default output, which turns the mirror
    // off.
    AudioObjectID liveId = 0;
    AudioObjectID monitorId = 0;
    bool active = false;
    if (const auto current = read<unsigned int>(defaultDevice)) {
        const AudioObjectID nativeId = deviceFor(NativeLiveDeviceUid);
        if (nativeId != 0 && *current == nativeId) {
            liveId = nativeId;
            monitorId = deviceFor(monitorUid);
            active = !monitorUid.isEmpty() && monitorId != 0;
        }
    }

    const std::uint32_t topology = topologyGeneration.load(std::memory_order_relaxed);
    // An inactive mirror counts as complete, so the search for missing live controls repeats,
    // every three seconds, only while it is active.
    const bool complete = !active || (s.liveVolume.present() && s.liveMute.present());
    bool rebuild = liveId != s.liveDevice || monitorId != s.monitorDevice || monitorUid != s.monitorUid;
    if (!rebuild)
        rebuild = topology != s.seenTopologyGeneration || (!complete && now >= s.nextRediscovery);
    s.seenTopologyGeneration = topology;
    if (rebuild) {
        s.liveDevice = liveId;
        s.monitorDevice = monitorId;
        s.monitorUid = monitorUid;
        s.rebuild(active, now);
    }

    // Both live controls are required; with just one of them nothing is mirrored.
    if (!s.liveVolume.present() || !s.liveMute.present()) {
        softwareMonitorLevel.store(NeutralSoftwareMonitorLevel, std::memory_order_relaxed);
        return;
    }
    // A monitor seen for the first time starts from the live device's current values, or from full
    // volume and unmuted where they cannot be read.
    auto entry = s.levels.find(monitorUid);
    if (entry == s.levels.end()) {
        State::Level level;
        if (const auto v = read<float>(s.liveVolume); v && validValue(*v))
            level.volume = *v;
        if (const auto m = read<unsigned int>(s.liveMute); m && validValue(*m))
            level.mute = *m;
        entry = s.levels.emplace(monitorUid, level).first;
    }
    s.volumeMirror.sync(s.liveVolume, s.monitorVolume, entry->second.volume, rebuild, liveId, now);
    s.muteMirror.sync(s.liveMute, s.monitorMute, entry->second.mute, rebuild, liveId, now);

    // Software replaces only what the monitor lacks. With both controls present the gain stays 1
    // and the level is 65535; with no volume control and a remembered 0.5 it is 32768; a
    // remembered mute gives 0 if the monitor has no mute of its own.
    float gain = 1.0f;
    if (!s.monitorMute.present() && entry->second.mute != 0)
        gain = 0.0f;
    else if (!s.monitorVolume.present())
        gain = entry->second.volume;
    const auto level = std::uint16_t(std::lroundf(std::clamp(gain, 0.0f, 1.0f) * 65535.0f));
    softwareMonitorLevel.store(packSoftwareMonitorLevel(monitorId, level), std::memory_order_relaxed);
}

} // namespace parv::platform::mac
