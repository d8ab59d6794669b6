// Process taps over the simulator's registry: what processes play and where it is heard, tap objects and
// their descriptions, the aggregates that read them, and the two tap calls.

#include "hal/CATapDescription.h"

#include "sim/DeviceIoState.h"
#include "thread/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace parv::platform::sim;
using namespace parv::platform::sim::detail;

namespace {

// The pointer belongs to the property value in the registry, and no reference is taken here, so it
// may be used only while the lock is held. It is null for a tap that is gone or has no description
// yet; tapDescription is the way to get one that outlives the lock.
CATapDescription *descriptionLocked(Registry &r, AudioObjectID tap)
{
    const Value *v = findValue(r, tap, global(kAudioTapPropertyDescription));
    return v ? CATapDescription::fromReference(v->cf) : nullptr;
}

Key key(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

bool holds(const std::vector<AudioObjectID> &ids, AudioObjectID id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Four things must hold: an entry in processAudio, a signal in it (silence is stored as null by
// setProcessAudioLocked), a process object that still exists, and a nonzero running flag. A
// missing flag counts as not running.
bool playsLocked(Registry &r, AudioObjectID object)
{
    auto it = r.processAudio.find(object);
    return it != r.processAudio.end() && it->second.signal && r.objects.count(object)
        && u32Of(findValue(r, object, global(kAudioProcessPropertyIsRunningOutput))).value_or(0) != 0;
}

QString uidOf(Registry &r, AudioObjectID device)
{
    return stringOf(findValue(r, device, global(kAudioDevicePropertyDeviceUID)));
}

// Whether the tap hears the process object playing to device.
bool coversLocked(Registry &r, const CATapDescription &d, AudioObjectID object, AudioObjectID device)
{
    // The process list has two opposite meanings. Without the exclusive flag it names the
    // processes that are heard, on whichever device they play. With it, the list names those left
    // out, and only one device counts: an exclusive tap on device A listing process 7 hears
    // process 9 on A, but neither 7 on A nor 9 on B.
    if (!d.isExclusive())
        return holds(d.processes(), object);
    return !holds(d.processes(), object) && uidOf(r, device) == d.deviceUID();
}

// A tap is read while an aggregate that holds it runs an IO procedure.
bool tapReadLocked(Registry &r, AudioObjectID tap)
{
    // Existing is not enough for a tap to count as read. audibleOnDeviceLocked and
    // ownOutputTappedLocked rely on this, so muting ends as soon as the last running aggregate
    // with the tap stops.
    for (const auto &[aggregate, taps] : r.tapAggregates) {
        if (holds(taps, tap) && deviceRunningLocked(r, aggregate))
            return true;
    }
    return false;
}

std::vector<AudioObjectID> tapsLocked(Registry &r)
{
    return ownedOf(r, kAudioObjectSystemObject, kAudioTapClassID);
}

// Calls f with each tap's description; nothing is allocated, so a device cycle may ask.
template <class F>
void forEachTapLocked(Registry &r, F &&f)
{
    // The callback runs inside the iteration over the objects, so it must not add or remove any.
    for (auto &[id, object] : r.objects) {
        if (object.classId == kAudioTapClassID) {
            if (const CATapDescription *d = descriptionLocked(r, id))
                f(id, *d);
        }
    }
}

// The device whose rate and clock a tap runs on.
AudioObjectID tappedDeviceLocked(Registry &r, const CATapDescription &d)
{
    if (d.isExclusive()) {
        for (AudioObjectID id : deviceList(r, true)) {
            if (uidOf(r, id) == d.deviceUID())
                return id;
        }
        return 0;
    }
    // The first listed process that resolves to a device decides for the whole tap, so the order
    // of the list matters. When none does, the default output device is used, or 0 if that is not
    // set either.
    for (AudioObjectID object : d.processes()) {
        if (const AudioObjectID device = playbackDeviceLocked(r, object))
            return device;
    }
    return u32Of(findValue(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice))).value_or(0);
}

AudioObjectID ownProcessObjectLocked(Registry &r)
{
    // The process is recognised by its pid property alone. The result is 0 before
    // ensureOwnProcessObjectLocked has added the object, and since an absent pid yields an empty
    // optional, such an object can never match.
    const UInt32 self = UInt32(::getpid());
    for (const auto &[id, object] : r.objects) {
        if (object.classId == kAudioProcessClassID && u32Of(findValue(r, id, global(kAudioProcessPropertyPID))) == self)
            return id;
    }
    return 0;
}

// The aggregate's input: the sum of what its taps hear.
class TapEndpoint final : public DeviceEndpoint {
public:
    explicit TapEndpoint(AudioObjectID aggregate) : aggregate(aggregate) {}

    void readInput(float *interleaved, UInt32 frames, UInt32 channels) override
    {
        // Everything below adds to the buffer, so it has to start at zero. This also makes the
        // early return for an aggregate without an entry in tapAggregates deliver silence.
        std::fill(interleaved, interleaved + std::size_t(frames) * channels, 0.0f);
        playing.clear();
        ownDevices.clear();
        bool silent = false;
        {
            // The lock is held only while collecting what is heard. The signals and the device IO
            // states are kept by shared pointer, so mixing can go on after the lock is released
            // even if a process or device is removed meanwhile.
            auto lock = lockLoaded();
            Registry &r = registry();
            silent = r.capturePermission == CapturePermission::Silent;
            auto it = r.tapAggregates.find(aggregate);
            if (it == r.tapAggregates.end())
                return;
            for (AudioObjectID tap : it->second) {
                const CATapDescription *d = descriptionLocked(r, tap);
                if (!d)
                    continue;
                for (const auto &[object, audio] : r.processAudio) {
                    if (playsLocked(r, object) && coversLocked(r, *d, object, playbackDeviceLocked(r, object)))
                        playing.push_back({object, audio.signal});
                }
                // This process has no entry among the scripted signals for what its own IO
                // procedures play, so that sound is fetched from the device's ownOutput.
                // ownOutputTappedLocked makes the same test; a change to one has to be made in the
                // other.
                if (d->isExclusive() && !holds(d->processes(), ownProcessObjectLocked(r))) {
                    for (AudioObjectID device : deviceList(r, true)) {
                        if (uidOf(r, device) == d->deviceUID())
                            ownDevices.push_back(ioLocked(r, device));
                    }
                }
            }
        }
        // Unheard signals still advance, so a tap that opens later does not replay the past.
        mixPlaying(playing, cursors, interleaved, frames, channels);
        // A system tap that does not exclude this process hears what its IO procedures played.
        for (const auto &io : ownDevices) {
            std::lock_guard lock(io->ownOutputMutex);
            const UInt32 from = io->ownOutputChannels;
            // The size is kept at one channel or more even when from is 0; the mixing loop below
            // is then skipped, because from is its first condition.
            own.resize(std::size_t(frames) * std::max<UInt32>(from, 1));
            io->ownOutput.pop(own.data(), own.size());
            for (UInt32 f = 0; from && f < frames; ++f) {
                // Channels are matched by index, and the last source channel serves the rest. Mono
                // into stereo gives min(0, 0) and min(1, 0), so both sides get channel 0; with six
                // channels into stereo, only channels 0 and 1 are used.
                for (UInt32 c = 0; c < channels; ++c)
                    interleaved[std::size_t(f) * channels + c] += own[std::size_t(f) * from + std::min(c, from - 1)];
            }
        }
        // Silence is applied last and not by skipping the work above, so the cursors and ownOutput
        // move on just as they do when the capture is heard.
        if (silent)
            std::fill(interleaved, interleaved + std::size_t(frames) * channels, 0.0f);
    }

    // Nothing to play: tapAggregateSpecLocked gives such an aggregate no output streams.
    void writeOutput(const float *, UInt32, UInt32) override {}

private:
    AudioObjectID aggregate;
    std::vector<Playing> playing;
    std::vector<std::shared_ptr<DeviceIo>> ownDevices;
    std::vector<float> own;
    // Play position for each process object, starting at 0 when the object is first mixed. It
    // belongs to the endpoint, so two aggregates reading the same process do not move each other's
    // position.
    std::map<AudioObjectID, std::uint64_t> cursors;
};

// Takes over the caller's reference. Once the value is stored, the registry releases it when the
// value is replaced, its object is removed or the machine is reset.
Value cfValue(CFTypeRef owned, bool settable)
{
    Value v;
    v.cf = owned;
    v.settable = settable;
    return v;
}

// Common frame of the two tap calls. A scripted outcome comes first: with a nonzero status the
// body never runs, and that status is returned as the result of the call.
template <class F>
OSStatus tapCall(Call call, AudioObjectID object, F &&body)
{
    OSStatus status = 0;
    {
        auto lock = lockLoaded();
        ScriptedOutcome outcome = scriptedCall(registry(), call, object, nullptr);
        // The action runs without the lock, so it can use other threads that need the registry.
        // The registry may have changed by the time the lock is back, which is why the bodies look
        // up their objects themselves and take nothing found earlier.
        if (outcome.action) {
            lock.unlock();
            outcome.action();
            lock.lock();
        }
        status = outcome.status ? outcome.status : body(registry());
    }
    // This has to come after the lock's scope. Under the real-time clock it waits for the
    // notification thread, which takes the registry lock to check each listener; waiting with the
    // lock held would never end.
    flushNotifications();
    return status;
}

} // namespace

namespace parv::platform::sim::detail {

AudioObjectID playbackDeviceLocked(Registry &r, AudioObjectID processObject)
{
    auto it = r.processAudio.find(processObject);
    if (it == r.processAudio.end())
        return 0;
    // A process without a device of its own follows the default output as it is at the moment of
    // the call, so changing the default moves the process. A named device that is not present
    // gives 0 instead of falling back to the default.
    if (it->second.deviceUid.isEmpty())
        return u32Of(findValue(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice)))
            .value_or(0);
    for (AudioObjectID id : deviceList(r, true)) {
        if (uidOf(r, id) == it->second.deviceUid)
            return id;
    }
    return 0;
}

// Replaces the contents of out with what remains audible on the device. Only the device side loses
// a muted process: TapEndpoint::readInput does not look at muting, so the tap goes on hearing it.
void audibleOnDeviceLocked(Registry &r, AudioObjectID device, std::vector<Playing> &out)
{
    out.clear();
    for (const auto &[object, audio] : r.processAudio) {
        if (!playsLocked(r, object) || playbackDeviceLocked(r, object) != device)
            continue;
        bool muted = false;
        const AudioObjectID played = object;
        forEachTapLocked(r, [&](AudioObjectID tap, const CATapDescription &d) {
            // All three parts are needed: the tap asks for muting while tapped, it covers this
            // process on this device, and a running aggregate reads it. One such tap is enough,
            // whatever the others ask for.
            muted = muted
                || (d.muteBehavior() == CATapMutedWhenTapped && coversLocked(r, d, played, device)
                    && tapReadLocked(r, tap));
        });
        if (!muted)
            out.push_back({object, audio.signal});
    }
}

// The condition is the one by which TapEndpoint::readInput chooses ownDevices, with the addition
// that an aggregate holding the tap must be running.
bool ownOutputTappedLocked(Registry &r, AudioObjectID device)
{
    bool tapped = false;
    forEachTapLocked(r, [&](AudioObjectID tap, const CATapDescription &d) {
        tapped = tapped
            || (d.isExclusive() && d.deviceUID() == uidOf(r, device) && !holds(d.processes(), ownProcessObjectLocked(r))
                && tapReadLocked(r, tap));
    });
    return tapped;
}

// Muting is left out of account, so a process silenced by a tap still counts as playing to the
// device.
bool playedToLocked(Registry &r, AudioObjectID device)
{
    for (const auto &[object, audio] : r.processAudio) {
        if (playsLocked(r, object) && playbackDeviceLocked(r, object) == device)
            return true;
    }
    return false;
}

// The return value tells only whether the description has a non-empty tap list. False means an
// ordinary aggregate, with spec untouched; true with a nonzero status means a tap list that was
// refused, where taps may already hold the entries before the bad one. Only true with status 0
// leaves spec and clockPpm filled in.
bool tapAggregateSpecLocked(Registry &r, CFDictionaryRef description, DeviceSpec &spec,
    std::vector<AudioObjectID> &taps, double &clockPpm, OSStatus &status)
{
    status = 0;
    const void *list = CFDictionaryGetValue(description, CFSTR("taps"));
    if (!list || CFGetTypeID(list) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(list)) == 0)
        return false;
    AudioObjectID tapped = 0;
    for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(list)); ++i) {
        const void *entry = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), i);
        const void *uid = entry && CFGetTypeID(entry) == CFDictionaryGetTypeID()
            ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), CFSTR("uid"))
            : nullptr;
        // An entry that is no dictionary, or whose uid is no string, becomes an empty name. That
        // matches no tap below, so malformed entries and unknown taps end in the same bad-object
        // status.
        const QString wanted = uid && CFGetTypeID(uid) == CFStringGetTypeID() ? toQString(static_cast<CFStringRef>(uid))
                                                                               : QString();
        AudioObjectID found = 0;
        for (AudioObjectID tap : tapsLocked(r)) {
            if (!wanted.isEmpty() && stringOf(findValue(r, tap, global(kAudioTapPropertyUID))) == wanted)
                found = tap;
        }
        if (!found) {
            status = kAudioHardwareBadObjectError;
            return true;
        }
        taps.push_back(found);
        // Rate, buffer size and clock all come from the first tap that resolves to a device; later
        // taps are only added to the list.
        if (!tapped)
            tapped = tappedDeviceLocked(r, *descriptionLocked(r, found));
    }
    spec.sampleRate = tapped ? nominalRateLocked(r, tapped, 48000) : 48000;
    // Its IO cycle is the tapped device's too, so a small-buffer device is captured in small blocks.
    if (tapped)
        spec.bufferFrames = u32Of(findValue(r, tapped, global(kAudioDevicePropertyBufferFrameSize))).value_or(512);
    clockPpm = tapped ? ioLocked(r, tapped)->clockPpm : 0;
    spec.input.streams = {StreamSpec{2, kAudioStreamTerminalTypeUnknown}};
    spec.output.streams.clear();
    return true;
}

void attachTapAggregateLocked(Registry &r, AudioObjectID aggregate, std::vector<AudioObjectID> taps, double clockPpm)
{
    auto io = ioLocked(r, aggregate);
    io->endpoint = std::make_shared<TapEndpoint>(aggregate);
    // The drift is copied once. A later setClockPpm on the tapped device does not change the
    // aggregate's value.
    io->clockPpm = clockPpm;
    CFMutableArrayRef uids = CFArrayCreateMutable(nullptr, 0, kCFTypeArrayCallBacks);
    for (AudioObjectID tap : taps) {
        CFStringRef s = makeString(stringOf(findValue(r, tap, global(kAudioTapPropertyUID))));
        CFArrayAppendValue(uids, s);
        // The array holds its own reference to each string, so the one from makeString is given
        // back here. The array itself is not released, since cfValue hands it over to the
        // registry.
        CFRelease(s);
    }
    setValueLocked(r, aggregate, {kAudioAggregateDevicePropertyTapList, kAudioObjectPropertyScopeGlobal, 0},
        cfValue(uids, false));
    // Moved only now, because the loop above still reads the list. From here on readInput and
    // tapReadLocked find the aggregate's taps.
    r.tapAggregates[aggregate] = std::move(taps);
}

void forgetAggregateLocked(Registry &r, AudioObjectID aggregate)
{
    r.tapAggregates.erase(aggregate);
}

void ensureOwnProcessObjectLocked(Registry &r)
{
    if (ownProcessObjectLocked(r))
        return;
    const UInt32 self = UInt32(::getpid());
    const AudioObjectID id = addObjectLocked(r, kAudioProcessClassID, kAudioObjectSystemObject);
    Value pid, running;
    pid.bytes.resize(4);
    std::memcpy(pid.bytes.data(), &self, 4);
    running.bytes.assign(4, 0);
    // The flag is a four-byte integer in host order; setting its first byte gives 1 on a
    // little-endian machine, which is what u32Of reads back.
    running.bytes[0] = 1;
    setValueLocked(r, id, key(kAudioProcessPropertyPID), pid);
    setValueLocked(r, id, key(kAudioProcessPropertyIsRunningOutput), running);
    // The change is only queued. Listeners hear of it when flushNotifications runs, after the lock
    // has been released.
    noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList));
}

bool setProcessAudioLocked(Registry &r, AudioObjectID processObject, const ProcessAudioSpec &audio, QString &error)
{
    // The entry is made first because playbackDeviceLocked reads the device name from it, and the
    // signal is decoded for that device's rate. If decoding fails the whole entry goes, including
    // what the process played before.
    ProcessAudio &entry = r.processAudio[processObject];
    entry.deviceUid = audio.device;
    const AudioObjectID device = playbackDeviceLocked(r, processObject);
    auto decoded = std::make_shared<DecodedSignal>();
    if (!decodeSignal(audio.signal, device ? nominalRateLocked(r, device, 48000) : 48000, 2, *decoded, error)) {
        r.processAudio.erase(processObject);
        return false;
    }
    entry.signal = audio.signal.kind == InputSignal::Kind::Silence ? nullptr : decoded;
    if (device)
        ensureDeviceThreadLocked(r, device);
    return true;
}

namespace {

// Lock held: the process, with its process object and what it plays.
bool addScriptedLocked(Registry &r, const ScriptedProcess &life, QString &error)
{
    SimProcess process = life.process;
    // A start time of 0 is filled in when the process is added, so one with a delayed start gets
    // the time it really appeared.
    if (process.startMicroseconds == 0)
        process.startMicroseconds = nowMicroseconds();
    r.processes.push_back(process);
    if (!life.audio)
        return true;
    const AudioObjectID id = addObjectLocked(r, kAudioProcessClassID, kAudioObjectSystemObject);
    Value pid, running;
    pid.bytes.resize(4);
    std::memcpy(pid.bytes.data(), &process.pid, 4);
    running.bytes.assign(4, 0);
    running.bytes[0] = life.runningOutput ? 1 : 0;
    setValueLocked(r, id, key(kAudioProcessPropertyPID), pid);
    setValueLocked(r, id, key(kAudioProcessPropertyIsRunningOutput), running);
    noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList));
    // When the signal cannot be decoded this returns false with the process and its object already
    // added.
    return life.plays.signal.kind == InputSignal::Kind::Silence || setProcessAudioLocked(r, id, life.plays, error);
}

void removeScriptedLocked(Registry &r, std::uint32_t pid)
{
    std::erase_if(r.processes, [&](const SimProcess &p) { return p.pid == pid; });
    // ownedOf returns its own list of ids, so objects can be removed inside the loop. The
    // processAudio entry needs its own erase, as removeObjectLocked touches only the objects.
    for (AudioObjectID id : ownedOf(r, kAudioObjectSystemObject, kAudioProcessClassID)) {
        if (u32Of(findValue(r, id, global(kAudioProcessPropertyPID))) == pid) {
            r.processAudio.erase(id);
            removeObjectLocked(r, id);
            noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList));
        }
    }
}

} // namespace

bool scheduleProcessLocked(Registry &r, const ScriptedProcess &life, QString &error)
{
    // An immediate start happens on the calling thread, so the process is there on return and a
    // bad signal can be reported. Delays are handled by a thread: start 200 and exit 500 add the
    // process at 200 ms and remove it at 700 ms; start 0 and exit 0 need no thread.
    if (life.startAfterMs <= 0 && !addScriptedLocked(r, life, error))
        return false;
    if (life.startAfterMs <= 0 && life.exitAfterMs <= 0)
        return true;
    std::thread([life, generation = r.machineGeneration] {
        pthread_setname_np("parv-sim-proc");
        const auto began = std::chrono::steady_clock::now();
        // Waits until a moment counted from the start of the thread, so time spent in one step
        // does not push back the next. An empty lock means resetLocked has raised the generation
        // since, and the thread must end without touching the new machine.
        const auto at = [&](int ms) {
            std::this_thread::sleep_until(began + std::chrono::milliseconds(ms));
            auto lock = lockLoaded();
            return registry().machineGeneration == generation ? std::move(lock) : std::unique_lock<std::recursive_mutex>();
        };
        if (life.startAfterMs > 0) {
            auto lock = at(life.startAfterMs);
            if (!lock)
                return;
            QString ignored; // the signal was read when the machine loaded
            addScriptedLocked(registry(), life, ignored);
        }
        flushNotifications();
        if (life.exitAfterMs > 0) {
            auto lock = at(std::max(life.startAfterMs, 0) + life.exitAfterMs);
            if (!lock)
                return;
            removeScriptedLocked(registry(), life.process.pid);
        }
        flushNotifications();
    }).detach();
    return true;
}

// An endpoint still running for a forgotten aggregate no longer finds its taps and reads silence.
void resetTapsLocked(Registry &r)
{
    r.processAudio.clear();
    r.tapAggregates.clear();
    r.capturePermission = CapturePermission::Granted;
}

void mixPlaying(const std::vector<Playing> &playing, std::map<AudioObjectID, std::uint64_t> &cursors, float *out,
    UInt32 frames, UInt32 channels)
{
    // Each thread that mixes keeps its own buffer, which is reused from one cycle to the next. The
    // result is added to out, so the caller decides what is there beforehand.
    thread_local std::vector<float> scratch;
    for (const Playing &p : playing) {
        if (!p.signal)
            continue;
        scratch.resize(std::size_t(frames) * channels);
        renderSignal(*p.signal, cursors[p.object], scratch.data(), frames, channels);
        for (std::size_t i = 0; i < scratch.size(); ++i)
            out[i] += scratch[i];
    }
}

} // namespace parv::platform::sim::detail

namespace parv::platform::sim {

bool setProcessAudio(AudioObjectID processObject, const ProcessAudioSpec &audio, QString &error)
{
    auto lock = lockLoaded();
    return setProcessAudioLocked(registry(), processObject, audio, error);
}

void setRunningOutput(AudioObjectID processObject, bool running)
{
    {
        auto lock = lockLoaded();
        Registry &r = registry();
        Value v;
        v.bytes.assign(4, 0);
        v.bytes[0] = running ? 1 : 0;
        setValueLocked(r, processObject, key(kAudioProcessPropertyIsRunningOutput), v);
        noteChange(r, processObject, global(kAudioProcessPropertyIsRunningOutput));
        // Only a start needs the device's thread. On a stop the device is taken as 0 and nothing
        // more is done.
        if (const AudioObjectID device = running ? playbackDeviceLocked(r, processObject) : 0)
            ensureDeviceThreadLocked(r, device);
    }
    flushNotifications();
}

// Silent takes effect at the next read, for existing taps too. Denied is checked only when a tap
// is created, so taps made earlier go on delivering.
void setCapturePermission(CapturePermission permission)
{
    auto lock = lockLoaded();
    registry().capturePermission = permission;
}

void setClockPpm(AudioObjectID device, double ppm)
{
    auto lock = lockLoaded();
    ioLocked(registry(), device)->clockPpm = ppm;
}

CATapDescription *tapDescription(AudioObjectID tap)
{
    auto lock = lockLoaded();
    CATapDescription *d = descriptionLocked(registry(), tap);
    // Retained while the lock is held, so the description cannot go away with its tap in between.
    // The caller has to release it.
    return d ? d->retain() : nullptr;
}

} // namespace parv::platform::sim

extern "C" {

OSStatus AudioHardwareCreateProcessTap(CATapDescription *inDescription, AudioObjectID *outTapID)
{
    return tapCall(Call::CreateTap, kAudioObjectSystemObject, [&](Registry &r) -> OSStatus {
        if (!inDescription || !outTapID)
            return kAudioHardwareIllegalOperationError;
        *outTapID = kAudioObjectUnknown;
        if (r.capturePermission == CapturePermission::Denied)
            return kAudioHardwareIllegalOperationError;
        // The object is added only after the checks, so a refused call leaves no tap behind. The
        // description stored is a copy, and the UID is taken from that copy so that the two agree.
        const AudioObjectID tap = addObjectLocked(r, kAudioTapClassID, kAudioObjectSystemObject);
        CATapDescription *own = inDescription->copy();
        setValueLocked(r, tap, key(kAudioTapPropertyUID), cfValue(makeString(own->UUID()), false));
        setValueLocked(r, tap, key(kAudioTapPropertyDescription), cfValue(own->reference(), true));
        noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyTapList));
        *outTapID = tap;
        return 0;
    });
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID)
{
    return tapCall(Call::DestroyTap, inTapID, [&](Registry &r) -> OSStatus {
        auto it = r.objects.find(inTapID);
        if (it == r.objects.end() || it->second.classId != kAudioTapClassID)
            return kAudioHardwareBadObjectError;
        removeObjectLocked(r, inTapID);
        // An aggregate outlives its taps: it stays in the map with a shorter list, and with an
        // empty one it reads silence.
        for (auto &[aggregate, taps] : r.tapAggregates)
            std::erase(taps, inTapID);
        noteChange(r, kAudioObjectSystemObject, global(kAudioHardwarePropertyTapList));
        return 0;
    });
}

} // extern "C"
