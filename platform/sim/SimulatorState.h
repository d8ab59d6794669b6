#pragma once

// The simulator's private state: one registry behind one mutex. Only files of the platform layer include
// this. The simulator never holds its lock while it calls a listener.

#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"
#include "privacy/MicrophonePermission.h"
#include "sim/Simulator.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <memory>
#include <vector>

namespace parv::platform::server {
class HostedDriver;
}

namespace parv::platform::sim::detail {

extern std::atomic<bool> manualClock;
extern std::atomic<std::int64_t> virtualNanoseconds;
// Added to every wall-clock reading (stepWallClock); steady time never moves with it.
extern std::atomic<std::int64_t> wallClockStepMilliseconds;

struct Key {
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    AudioObjectPropertyElement element;
    bool operator<(const Key &o) const
    {
        return std::tie(selector, scope, element) < std::tie(o.selector, o.scope, o.element);
    }
};

struct Value {
    std::vector<std::uint8_t> bytes;
    CFTypeRef cf = nullptr; // retained; when set the property reads as one 8-byte reference
    bool settable = false;
    bool isList = false; // a list of 32-bit ids: short reads return as many whole entries as fit
    WriteMode writeMode = WriteMode::Store;
    std::vector<std::uint8_t> other;
    // The HAL's own record of a hosted driver's value, for the simulator's internal use; calls through the
    // HAL ask the driver.
    bool mirror = false;
};

struct Object {
    AudioObjectID id = 0;
    AudioClassID classId = 0;
    AudioObjectID owner = 0;
    std::map<Key, Value> properties;
    std::vector<FormatSpec> formats; // media-device formats of a device
    bool listed = true;              // false: private to another process, only 'uidd' finds it
    AudioObjectID hostedId = 0;      // the hosted driver's id of this object; 0 when the registry serves it
};

struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void *clientData;
};

struct Notification {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
};

struct DecodedSignal;

// What a process object plays: its signal at its device's rate, stereo.
struct ProcessAudio {
    QString deviceUid; // empty: follows the default output
    std::shared_ptr<const DecodedSignal> signal;
};

// One process's signal heard by a consumer (a device's output or a tap), with the consumer's own cursor.
struct Playing {
    AudioObjectID object = 0;
    std::shared_ptr<const DecodedSignal> signal;
};

struct FaultRule {
    Fault fault;
    unsigned seen = 0;
};

struct Registry {
    std::recursive_mutex mutex;
    bool loaded = false;
    std::map<AudioObjectID, Object> objects;
    AudioObjectID nextId = 2;
    std::vector<Listener> listeners;
    std::vector<FaultRule> faults;
    std::map<std::tuple<int, AudioObjectID, AudioObjectPropertySelector>, unsigned> calls;
    bool deferred = false;
    std::vector<Notification> queued;
    bool aggregatesWithoutStreams = false;
    bool destroyIgnored = false;
    std::vector<SimProcess> processes;
    std::vector<SimBundle> bundles;
    MicrophonePermission permission = MicrophonePermission::Granted;
    CapturePermission capturePermission = CapturePermission::Granted;
    std::map<AudioObjectID, ProcessAudio> processAudio;                    // by process object
    std::map<AudioObjectID, std::vector<AudioObjectID>> tapAggregates;     // aggregate -> its taps
    std::uint64_t machineGeneration = 0; // advanced by every reset: scripted lives of an old machine end
    int versionMajor = 14;
    int versionMinor = 4;
    std::shared_ptr<server::HostedDriver> hosted; // the driver the simulated audio server hosts, if any
};

Registry &registry();
// Takes the lock and loads the machine on first use.
std::unique_lock<std::recursive_mutex> lockLoaded();

// Called with the lock held: records that a property changed. Delivery happens in flushNotifications.
void noteChange(Registry &r, AudioObjectID object, AudioObjectPropertyAddress address);
// Called without the lock: runs what noteChange recorded (unless notifications are deferred): on the
// calling thread under the manual clock, else on the notification thread, waiting for their delivery.
void flushNotifications();

struct PendingNotification {
    Listener listener;
    Notification what;
};
// NotificationThread.cpp: hands calls to the one notification thread and waits until they ran (not when
// called from that thread); a removed listener's call still in progress is waited for.
void deliverOnNotificationThread(std::vector<PendingNotification> calls);
void waitListenerIdle(AudioObjectPropertyListenerProc proc, void *clientData);

Value *findValue(Registry &r, AudioObjectID object, const AudioObjectPropertyAddress &address);
std::vector<AudioObjectID> deviceList(Registry &r, bool withUnlisted = false);
std::vector<AudioObjectID> ownedOf(Registry &r, AudioObjectID owner, AudioClassID classId);
QString stringOf(const Value *value);
std::optional<UInt32> u32Of(const Value *value);

// Wall-clock time in microseconds, the start time of simulated processes that name none.
std::uint64_t nowMicroseconds();
// Loads PARV_SIM_MACHINE's machine, or the default machine when it is unset (lock held).
void loadConfiguredMachine(Registry &r);

// Fills the registry (lock held). Machine.cpp.
void fillDefaultMachine(Registry &r);
bool fillMachineJson(Registry &r, const QByteArray &json, QString &error);
AudioObjectID addDeviceLocked(Registry &r, const DeviceSpec &spec);
AudioObjectID addPlugInLocked(Registry &r, const QString &bundleId);
AudioObjectID addObjectLocked(Registry &r, AudioClassID classId, AudioObjectID owner);
// Removes an object with everything it owns (lock held).
void removeObjectLocked(Registry &r, AudioObjectID object);
void setValueLocked(Registry &r, AudioObjectID object, const Key &key, Value value);
void resetLocked(Registry &r);

// Device IO (DeviceIo.cpp), lock held: the scripted outcome of a call; the 'suse' property (size only with
// sizeOnly); refusals of a device property write ('fsiz' outside 'fsz#'); whether a procedure runs; the
// audio side of a new device (signal, record, stand-in) and of a reset.
struct ScriptedOutcome {
    OSStatus status = 0;
    std::function<void()> action;
};
ScriptedOutcome scriptedCall(Registry &r, Call call, AudioObjectID object, const AudioObjectPropertyAddress *address);
OSStatus streamUsageLocked(Registry &r, AudioObjectID device, const AudioObjectPropertyAddress &address, bool set,
    UInt32 *ioSize, void *data, bool sizeOnly);
OSStatus checkDeviceWriteLocked(Registry &r, AudioObjectID object, const AudioObjectPropertyAddress &address,
    UInt32 size, const void *data);
bool deviceRunningLocked(Registry &r, AudioObjectID device);
bool configureDeviceIoLocked(Registry &r, AudioObjectID device, const DeviceSpec &spec, QString &error);
void resetIoLocked(Registry &r);

// The hosted driver in the machine (server/HostedMachine.cpp). Every machine loader makes a MachineLoad before
// it takes the registry lock and lets it go after releasing it: it closes the current machine's driver and
// opens the built one (when hostDriver), which a filling machine attaches; one it did not attach is closed
// again. Both happen outside the registry lock.
class MachineLoad {
public:
    explicit MachineLoad(bool hostDriver);
    ~MachineLoad();
    MachineLoad(const MachineLoad &) = delete;
    MachineLoad &operator=(const MachineLoad &) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};
// Whether a described machine hosts the driver ("drivers"), and whether the configured one does.
bool machineHostsDriver(const QByteArray &json);
bool configuredMachineHostsDriver();
// Lock held: the opened driver's objects become registry objects; false with one warning when it did not load.
bool attachHostedLocked(Registry &r);
// Lock held: the HAL's record of the driver's rate and stream formats, noting their change when notify.
void refreshMirrorsLocked(Registry &r, server::HostedDriver &hosted, bool notify);
// The driver serving the object, or null when the registry serves it.
std::shared_ptr<server::HostedDriver> hostedOf(Registry &r, AudioObjectID object);
void setHostedBundleLocked(const QString &bundle);
// Lock held: the machine drops its driver; the machine load around the reset closes it.
void retireHostedLocked(Registry &r);
// The hosted driver whose device this is, for a cycle a test steps; found without the registry lock.
server::HostedDriver *hostedCycleTarget(AudioObjectID device);

// A process of a machine description with its scripted life: it appears after startAfterMs (0: now) and
// exits exitAfterMs after that (0: never), on the real clock.
struct ScriptedProcess {
    SimProcess process;
    bool audio = false;
    bool runningOutput = false;
    ProcessAudioSpec plays;
    int startAfterMs = 0;
    int exitAfterMs = 0;
};
bool scheduleProcessLocked(Registry &r, const ScriptedProcess &life, QString &error);

// Process taps and what processes play (ProcessTaps.cpp), lock held.
// The device a process object plays to, 0 when none.
AudioObjectID playbackDeviceLocked(Registry &r, AudioObjectID processObject);
// What is heard on the device: every process playing to it that no read muting tap covers.
void audibleOnDeviceLocked(Registry &r, AudioObjectID device, std::vector<Playing> &out);
bool playedToLocked(Registry &r, AudioObjectID device);
// Whether an excluding tap of the device hears this process (its own process object not excluded).
bool ownOutputTappedLocked(Registry &r, AudioObjectID device);
// A tap aggregate's description: its taps, one stereo input at the tapped device's rate and IO size, that device's
// clock error. False when the dictionary names no taps; status set when a named tap does not exist.
bool tapAggregateSpecLocked(Registry &r, CFDictionaryRef description, DeviceSpec &spec,
    std::vector<AudioObjectID> &taps, double &clockPpm, OSStatus &status);
void attachTapAggregateLocked(Registry &r, AudioObjectID aggregate, std::vector<AudioObjectID> taps, double clockPpm);
void forgetAggregateLocked(Registry &r, AudioObjectID aggregate);
// The engine's own process gets a process object once it starts an IO procedure.
void ensureOwnProcessObjectLocked(Registry &r);
void resetTapsLocked(Registry &r);
bool setProcessAudioLocked(Registry &r, AudioObjectID processObject, const ProcessAudioSpec &audio, QString &error);
// Adds the signals into interleaved frames; cursors keep each signal's next frame for this consumer.
void mixPlaying(const std::vector<Playing> &playing, std::map<AudioObjectID, std::uint64_t> &cursors, float *out,
    UInt32 frames, UInt32 channels);

// CF helpers (CoreFoundation.cpp).
CFStringRef makeString(const QString &text);
QString toQString(CFStringRef string);

} // namespace parv::platform::sim::detail
