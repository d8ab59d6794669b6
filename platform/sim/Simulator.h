#pragma once

// Test controls of the simulated macOS platform. Engine code never includes this header: it sees only the
// HAL, CoreFoundation, media-device, process and permission declarations, exactly as it would on macOS.
// The controls live in their own object file (Simulator.cpp) that nothing in the engine references, so the
// ParvEngine program does not link them; only tests do.
//
// The simulator is one process-wide registry of audio objects (the system object, plug-ins, devices,
// streams, controls, process objects) whose properties tests can script. It is filled lazily on the first
// call: from the JSON file named by PARV_SIM_MACHINE when that is set, else with the default machine:
//   - "Built-in Microphone" (UID "BuiltInMicrophoneDevice", built-in, 1-channel microphone input)
//   - "Built-in Speakers"  (UID "BuiltInSpeakerDevice", built-in, stereo speaker output, volume and mute)
//   - "External Headphones" (UID "BuiltInHeadphoneOutputDevice", built-in, stereo headphone output on a
//     connected jack, volume and mute)
//   - "Parv" (UID "io.parv.live.v1"), the device of the ParvAudio driver (driver/) that the simulated audio
//     server loads from this build's bundle and serves (server/HostedDriver.h): what it plays returns on
//     its input 2048 frames later; a driver that does not load leaves no "Parv" and one warning
// with the microphone as default input and the speakers as default output and default system output.
//
// Machine description (JSON; every key optional unless said otherwise):
// {
//   "systemVersion": "14.4",                       // macOS version the machine pretends to run
//   "microphonePermission": "granted",             // "granted", "denied" or "undetermined"
//   "drivers": ["ParvAudio"],                      // drivers the audio server hosts, by name (only ParvAudio)
//   "plugins": [{"bundleId": "com.example.driver"}],
//   "devices": [{
//     "uid": "USB-1234",                             // required
//     "name": "USB Interface",
//     "model": "model-uid",
//     "class": "adev",                               // "adev" device, "aagg" aggregate
//     "transport": "usb ",                           // four-character transport type ("bltn", "virt", ...)
//     "plugin": "com.example.driver",                // bundle id of the plug-in that publishes it
//     "alive": true, "canBeDefault": true, "sampleRate": 48000,
//     "input":  {"channels": 2, "terminal": "micr", "jack": true, "volume": 1.0, "mute": false},
//     "output": {"channels": 2, "terminal": "spkr", "jack": true, "volume": 1.0, "mute": false},
//               // or "streams": [{"channels": 1, "terminal": "line"}, ...] in place of "channels"/"terminal";
//               // "jack": absent = no jack property; "volume"/"mute": settable device volume and mute
//     "controls": [{"class": "vlme", "scope": "outp", "element": 0, "value": 1.0, "settable": true,
//                   "name": "Monitor Volume"}],   // class "vlme" (value 0..1) or "mute" (value 0/1)
//     "formats": [{"sampleRate": 48000, "channels": 2, "sampleFormat": "Float32"}],
//               // the formats the media-device layer accepts; default: the device rate and 44.1/48 kHz,
//               // 1 to its channel count, Float32, Int16 and Int32
//     "composition": {"master": "uid", "subdevices": ["uid"], "private": false, "taps": [],
//                     "stacked": 0, "clock": "uid", "tapList": ["tap-uid"]},
//               // aggregates only: what 'acom', 'grup' and 'amst' read back; 'acom' carries the sub-devices
//               // as {"uid"} dictionaries, "private" as given (a bool as 0/1), "stacked" and "clock" when
//               // present; "tapList" adds the device's 'tap#' list
//     "listed": true,                                // false: missing from 'dev#', still found by 'uidd'
//     "bufferFrames": 512, "bufferFrameRange": [15, 4096],  // 'fsiz' (settable in range) and 'fsz#'
//   }],
// Stream formats: "input"/"output" (or one of their "streams") may name "format": "Float32" (default),
// "Float64", "Int16", "Int24" (packed), "Int24High"/"Int24Low" (24 bits in 4 bytes, aligned high/low) or
// "Int32", with "bigEndian": true and "nonInterleaved": true (one buffer per channel); 'slay' follows.
// Audio (sim/DeviceIo.h runs it): "input" may carry "signal": {"kind": "silence"} (default),
// {"kind": "tone", "frequency": 1000, "amplitude": 0.5} or {"kind": "wav", "path": "/x.wav", "loop": true};
// "output" may carry "record": "/path/out.wav", written (32-bit float WAV, never through a symlink) while
// the device's IO runs. A machine with an unknown format or an unreadable WAV file is refused.
//   "defaultInput": "uid", "defaultOutput": "uid", "defaultSystemOutput": "uid",
//   "bundles": [{"path": "/Applications/Music.app", "packageType": "APPL", "displayName": "Music",
//                "name": "Music", "backgroundOnly": false,
//                "executable": "/Applications/Music.app/Contents/MacOS/Music"}],
//   "processes": [{"pid": 70001, "parentPid": 1, "startMicroseconds": 0,   // 0: when it was added
//                  "path": "/Applications/Music.app/Contents/MacOS/Music",
//                  "audio": {"runningOutput": true,    // "audio" adds a Core Audio process object
//                            "signal": {"kind": "tone"}, "device": "uid"}, // what it plays, and where
//                  "startAfterMs": 0, "exitAfterMs": 0}],  // a scripted life on the real clock (0: now, never)
//   "audioCapturePermission": "granted",           // "granted", "denied" (no taps) or "silent" (zeros)
// A device may carry "clockPpm": its IO clock runs that much fast or slow while 'nsrt' stays nominal.
// }
// Simulated processes overlay the real process list read from /proc (a simulated pid hides a real one).

#include "hal/CATapDescription.h"
#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"
#include "privacy/MicrophonePermission.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parv::platform::sim {

inline constexpr AudioObjectID AnyObject = 0xFFFFFFFFu;
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = parvFourCC("sdir");

// Replaces the machine: reset() leaves only the system object; the loaders fill it.
void reset();
void loadDefaultMachine();
bool loadMachineJson(const QByteArray &json, QString &error);
bool loadMachineFile(const QString &path, QString &error);
// Loads what a fresh process would: PARV_SIM_MACHINE's machine, else the default machine.
void reloadConfiguredMachine();
// Puts back what a fresh process starts with (test programs call it between tests): no machine until first
// used (then the configured one), no hosted driver left loaded, the real clock and no wall-clock step,
// notifications delivered at once, no procedure wrapper, the built driver bundle. Virtual time stays where it
// is: it never runs back.
void resetProcess();
// The driver bundle machines loaded from now on host; empty: the one this build made.
void setHostedDriverBundle(const QString &bundle);
// Returns once the hosted driver's queued requests (configuration changes) and notices were served.
void settleHostedDriver();

// ---- objects and properties ----
AudioObjectID addObject(AudioClassID classId, AudioObjectID owner);
void removeObject(AudioObjectID object); // with everything it owns; listeners of changed lists fire
bool objectExists(AudioObjectID object);

void setBytes(AudioObjectID object, AudioObjectPropertyAddress address, const void *data, UInt32 size,
    bool settable = false, bool isList = false);
void setU32(AudioObjectID object, AudioObjectPropertyAddress address, UInt32 value, bool settable = false);
void setF32(AudioObjectID object, AudioObjectPropertyAddress address, Float32 value, bool settable = false);
void setIdList(AudioObjectID object, AudioObjectPropertyAddress address, const std::vector<AudioObjectID> &ids);
void setString(AudioObjectID object, AudioObjectPropertyAddress address, const QString &text, bool settable = false);
// Stores a CF object (retained by the simulator); reads hand out a new reference.
void setCF(AudioObjectID object, AudioObjectPropertyAddress address, CFTypeRef value);
void removeProperty(AudioObjectID object, AudioObjectPropertyAddress address);
void setSettable(AudioObjectID object, AudioObjectPropertyAddress address, bool settable);
std::optional<UInt32> u32(AudioObjectID object, AudioObjectPropertyAddress address);
std::optional<Float32> f32(AudioObjectID object, AudioObjectPropertyAddress address);

inline AudioObjectPropertyAddress global(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}
inline AudioObjectPropertyAddress output(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
}
inline AudioObjectPropertyAddress input(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
}

// ---- devices ----
// Sample container of a simulated stream: Int24 is packed in 3 bytes; Int24High and Int24Low sit in 4-byte
// containers with the valid bits at the high or the low end.
enum class SampleFormat { Float32, Float64, Int16, Int24, Int24High, Int24Low, Int32 };

struct StreamSpec {
    UInt32 channels = 2;
    UInt32 terminalType = kAudioStreamTerminalTypeUnknown;
    SampleFormat format = SampleFormat::Float32;
    bool bigEndian = false;
    bool nonInterleaved = false; // one buffer per channel
};

struct DirectionSpec {
    std::vector<StreamSpec> streams;
    std::optional<bool> jack;         // kAudioDevicePropertyJackIsConnected, absent when empty
    std::optional<Float32> volume;    // settable virtual main volume and volume scalar
    std::optional<bool> mute;         // settable mute
};

// What a simulated input plays: decoded (and brought to the device rate) before the device starts.
struct InputSignal {
    enum class Kind { Silence, Tone, Wav } kind = Kind::Silence;
    double frequency = 1000.0; // tone, Hz
    double amplitude = 0.5;    // tone, linear peak
    QString path;              // WAV file
    bool loop = true;          // WAV: start again at its end, else silence after it
};

struct ControlSpec {
    AudioClassID classId = kAudioVolumeControlClassID;
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeOutput;
    AudioObjectPropertyElement element = kAudioObjectPropertyElementMain;
    Float32 value = 1.0f; // level 0..1 for volume, 0/1 for mute
    bool settable = true;
    QString name;
};

struct FormatSpec {
    int sampleRate = 48000;
    int channels = 2;
    int sampleFormat = 4; // 1 UInt8, 2 Int16, 3 Int32, 4 Float32
};

struct DeviceSpec {
    QString uid;
    QString name;
    QString modelUid;
    AudioClassID classId = kAudioDeviceClassID;
    UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
    QString pluginBundleId;
    bool alive = true;
    bool canBeDefault = true;
    Float64 sampleRate = 48000.0;
    DirectionSpec input;
    DirectionSpec output;
    std::vector<ControlSpec> controls;
    std::vector<FormatSpec> formats; // empty: derived from the streams
    UInt32 bufferFrames = 512;        // 'fsiz', settable within the range
    AudioValueRange bufferRange{15.0, 4096.0}; // 'fsz#'
    InputSignal signal;               // what the input streams play
    QString recordPath;               // output kept in this WAV file while the device's IO runs
    double clockPpm = 0;              // the IO clock runs this much fast (or slow); 'nsrt' stays nominal
};

AudioObjectID addPlugIn(const QString &bundleId);
AudioObjectID addDevice(const DeviceSpec &spec);
void removeDevice(const QString &uid);
AudioObjectID deviceId(const QString &uid); // first device with the UID, listed or not; 0 when none
std::vector<AudioObjectID> controlsOf(AudioObjectID device);
AudioObjectID controlOf(AudioObjectID device, AudioClassID classId); // first control of that class

void setDefaultInput(AudioObjectID device);
void setDefaultOutput(AudioObjectID device);
void setDefaultSystemOutput(AudioObjectID device);
AudioObjectID defaultOutput();
AudioObjectID defaultSystemOutput();

// An unlisted device is missing from the system's 'dev#' but still found by 'uidd' (an aggregate private to
// another process).
void setListed(AudioObjectID device, bool listed);

// When set, the audio server acknowledges every aggregate destruction but keeps the device.
void setAggregateDestroyIgnored(bool ignored);

// When set, aggregates created through the HAL get no streams (they never look stereo).
void setCreatedAggregatesWithoutStreams(bool value);

// ---- scripted failures ----
enum class Call {
    GetSize, Get, Set, Has, IsSettable, AddListener, RemoveListener, CreateAggregate, DestroyAggregate,
    CreateIOProc, DestroyIOProc, Start, Stop, CreateTap, DestroyTap
};

struct Fault {
    Call call = Call::Get;
    AudioObjectID object = AnyObject;
    AudioObjectPropertySelector selector = kAudioObjectPropertySelectorWildcard;
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeWildcard;
    unsigned nth = 1;                 // fire on the nth matching call (1-based); 0 = on every matching call
    OSStatus status = kAudioHardwareUnspecifiedError;
    std::optional<UInt32> size;       // with status 0: succeed but report this byte count
    // Runs (without the simulator's lock) just before the matching call is answered; with status 0 and no
    // size the call then goes on normally, e.g. to change a device's streams in the middle of an opening.
    std::function<void()> action = {};
};
void injectFault(const Fault &fault);
void clearFaults();

// What a successful write of a property does.
enum class WriteMode { Store, Ignore, StoreOther };
void setWriteMode(AudioObjectID object, AudioObjectPropertyAddress address, WriteMode mode,
    std::vector<std::uint8_t> other = {});

// Number of calls of a kind that reached an object's selector (after faults), since the last reset.
unsigned callCount(Call call, AudioObjectID object, AudioObjectPropertySelector selector);
void resetCallCounts();

// ---- notifications ----
// Immediate (default): listeners run once the simulator's lock is released, before the changing call
// returns: under the real-time clock on the one notification thread, as Core Audio calls them, under the
// manual clock on the thread that made the change. Deferred: they are queued until deliverNotifications().
// Once a listener's removal returned, it is not running either (unless removed from inside a listener).
void setDeferredNotifications(bool deferred);
void deliverNotifications();
std::size_t listenerCount();

// ---- clock ----
void setManualClock(bool manual);
void advanceClock(std::int64_t nanoseconds);

// ---- CoreFoundation bookkeeping ----
long liveCFObjects();

// ---- processes, bundles, permission, system version ----
struct SimProcess {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 1;
    std::uint64_t startMicroseconds = 0; // 0: when it was added
    QByteArray path;
    std::uint32_t processGroup = 0; // 0: its own pid; another group's id keeps that group alive
    bool zombie = false;
};
struct SimBundle {
    QString path;
    QString packageType = QStringLiteral("APPL");
    std::optional<QString> displayName;
    std::optional<QString> name;
    bool backgroundOnly = false;
    QString executable;
};
void addProcess(const SimProcess &process);
void removeProcess(std::uint32_t pid);
void addBundle(const SimBundle &bundle);
AudioObjectID addAudioProcess(std::int32_t pid, bool runningOutput);

// ---- processes that play, and capture permission ----
// What a process object plays: a signal (as an input's) to a device (UID; empty: the default output). It is
// heard there unless a read tap with mute behaviour 2 covers it; a mixdown tap hears its processes, an
// excluding tap every other process of its device. Only processes whose 'piro' is 1 play.
struct ProcessAudioSpec {
    InputSignal signal;
    QString device;
};
bool setProcessAudio(AudioObjectID processObject, const ProcessAudioSpec &audio, QString &error);
void setRunningOutput(AudioObjectID processObject, bool running);
// "granted": taps work; "denied": tap creation answers 'nope'; "silent": taps deliver zeros.
enum class CapturePermission { Granted, Denied, Silent };
void setCapturePermission(CapturePermission permission);
void setClockPpm(AudioObjectID device, double ppm);
// The description a tap holds now (a new reference), null when there is no such tap.
CATapDescription *tapDescription(AudioObjectID tap);

void setMicrophonePermission(MicrophonePermission permission);
void setSystemVersion(int major, int minor);

} // namespace parv::platform::sim
