// Simulated device IO: the HAL's IO procedure calls, one device cycle (input signal in, procedures called
// without any simulator lock, output kept), the real-time clock's device threads, and the test controls.

#include "sim/DeviceIo.h"

#include "server/HostedDriver.h"

#include "sim/ClockHooks.h"
#include "sim/DeviceIoState.h"
#include "sim/SampleCodec.h"
#include "thread/ThreadName.h"
#include "thread/ThreadQos.h"
#include "time/MachTime.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <utility>

namespace parv::platform::sim {

using namespace detail;

namespace {
bool runCycleOnce(AudioObjectID device, UInt32 frames); // one cycle, on the calling thread
void deviceThread(std::shared_ptr<detail::DeviceIo> io, std::uint64_t generation, std::string name);
} // namespace

namespace detail {

namespace {

// Has no lock of its own: the registry lock guards it, so callers hold that lock for lookups and
// changes. The entries are shared so that a device thread or a cycle can keep its DeviceIo alive
// after resetIoLocked has cleared the map.
std::map<AudioObjectID, std::shared_ptr<DeviceIo>> &ioMap()
{
    static auto *map = new std::map<AudioObjectID, std::shared_ptr<DeviceIo>>; // outlives exit handlers
    return *map;
}

// Shared, so a cycle takes it by reference count rather than by copying the function.
std::shared_ptr<const ProcedureWrapper> &wrapper()
{
    static auto *w = new std::shared_ptr<const ProcedureWrapper>;
    return *w;
}
// Guards the pointer that wrapper() returns. It is held just long enough to copy or replace that
// pointer, not while a procedure runs.
std::mutex wrapperMutex;

thread_local AudioObjectID ioDeviceOfThread = 0; // set while this thread runs a procedure of that device
// Restarts at zero for each procedure call, so a trigger's nth counts reads within one call and
// not over a whole cycle.
thread_local unsigned clockReadsInProcedure = 0;
// Lets runConcurrentCallIfDue give its second cycle the same buffer size as the one in progress.
thread_local UInt32 framesOfThisCycle = 0;

// A one-shot trigger for the nth clock read inside a procedure call of one device: armed by a test,
// checked lock-free on every clock read of an IO thread.
struct ClockReadTrigger {
    // Guards device and nth. For the trigger inside Park it also guards parked and released, and
    // is the mutex the condition variable waits with.
    std::mutex mutex;
    std::atomic<bool> armed{false};
    AudioObjectID device = 0;
    unsigned nth = 0;

    void arm(AudioObjectID d, unsigned n) // mutex held
    {
        device = d;
        nth = n;
        armed.store(true, std::memory_order_release);
    }
    // True, disarmed and with lock holding the mutex, when this thread's current clock read is the one.
    bool due(std::unique_lock<std::mutex> &lock)
    {
        // Acquire: pairs with the release of arm, which set device and nth first.
        if (!armed.load(std::memory_order_acquire))
            return false;
        // Handed to the caller's lock and not released here, even when the answer is false: on
        // true, clockReadHook goes on to wait with it, and on false it is released when the
        // caller's lock goes out of scope.
        lock = std::unique_lock(mutex);
        // Tested again under the mutex because two IO threads can both have seen armed set, and
        // one of them may have taken the shot meanwhile. The count is raised before this test, so
        // nth 1 is the first clock read of the call.
        if (!armed.load(std::memory_order_relaxed) || device != ioDeviceOfThread || clockReadsInProcedure != nth)
            return false;
        armed.store(false, std::memory_order_relaxed);
        return true;
    }
};

// Parking an IO thread until the test releases it.
struct Park {
    // The order is: arm the trigger, the IO thread reaches the read and sets parked, the test sees
    // it in waitParked, releaseParked sets released, and the woken thread clears both flags.
    ClockReadTrigger trigger;
    std::condition_variable changed;
    bool parked = false;
    bool released = false;
};
Park &park()
{
    static auto *p = new Park;
    return *p;
}


// A scripted second call: armed by a test, due at the nth clock read inside a procedure of the device.
ClockReadTrigger &concurrentCall()
{
    static auto *c = new ClockReadTrigger;
    return *c;
}

// Runs one more cycle of the device on another thread while this one is inside its procedure, and waits for
// it: the procedure is entered a second time before the first call returns.
void runConcurrentCallIfDue()
{
    {
        // The lock ends with this block, before the second cycle starts. That cycle's procedure
        // reads the clock too and so tests the same trigger, which must be free and is by then
        // disarmed, so the call does not recurse.
        std::unique_lock<std::mutex> lock;
        if (!concurrentCall().due(lock))
            return;
    }
    // The captures copy this thread's device and frame count, because the new thread has its own
    // zeroed thread-locals. The new thread also has its own Cycle, so the second cycle does not
    // overwrite the buffers the first procedure is still using. The join keeps the first call open
    // until the second has returned.
    std::thread([device = ioDeviceOfThread, frames = framesOfThisCycle] {
        pthread_setname_np("parv-io-twice");
        runCycleOnce(device, frames);
    }).join();
}

// The extra delay of the device's next cycle: a scripted stall, once, plus up to the jitter (lock held).
std::int64_t takeDelayLocked(DeviceIo &io)
{
    // The stall is consumed here, the jitter stays. With a stall of 2,000,000 ns and a jitter of
    // 1,000,000 ns, the next cycle is delayed by 2,000,000 to 2,999,999 ns and the ones after it
    // by 0 to 999,999 ns.
    std::int64_t extra = io.stallNanoseconds;
    io.stallNanoseconds = 0;
    if (io.jitterNanoseconds > 0) {
        // A xorshift state of zero would stay zero for good, so zero stands for not seeded yet.
        // Mixing in the device id gives devices different sequences.
        if (io.jitterState == 0)
            io.jitterState = 0x9E3779B97F4A7C15ull ^ io.device;
        io.jitterState ^= io.jitterState << 13; // xorshift64: cheap and the same in every run
        io.jitterState ^= io.jitterState >> 7;
        io.jitterState ^= io.jitterState << 17;
        extra += std::int64_t(io.jitterState % std::uint64_t(io.jitterNanoseconds));
    }
    return extra;
}

AudioStreamBasicDescription formatOf(Registry &r, AudioObjectID stream)
{
    // A stream without a format value of the right size yields an all-zero format, and so counts
    // as having no channels.
    AudioStreamBasicDescription f{};
    const Value *v = findValue(r, stream, global(kAudioStreamPropertyVirtualFormat));
    if (v && v->bytes.size() == sizeof f)
        std::memcpy(&f, v->bytes.data(), sizeof f);
    return f;
}

// The device's streams of one direction, in id order, into a list whose room is kept between calls.
void streamsInto(Registry &r, AudioObjectID device, bool input, std::vector<AudioObjectID> &streams)
{
    streams.clear();
    for (const auto &[id, object] : r.objects) {
        // The direction is optional: a stream without one equals neither 1 nor 0 and so appears in
        // neither list.
        if (object.owner == device && object.classId == kAudioStreamClassID
            && u32Of(findValue(r, id, global(kAudioStreamPropertyDirection))) == (input ? 1u : 0u))
            streams.push_back(id);
    }
}

std::vector<AudioObjectID> streamsOf(Registry &r, AudioObjectID device, bool input)
{
    std::vector<AudioObjectID> streams;
    streamsInto(r, device, input, streams);
    return streams;
}

ProcEntry *procLocked(DeviceIo &io, AudioDeviceIOProcID id)
{
    for (auto &p : io.procs) {
        if (p->id == id)
            return p.get();
    }
    return nullptr;
}

bool isDeviceLocked(Registry &r, AudioObjectID id)
{
    // Aggregate devices count as devices too, so they take IO procedures and buffer size checks in
    // the same way.
    auto it = r.objects.find(id);
    return it != r.objects.end()
        && (it->second.classId == kAudioDeviceClassID || it->second.classId == kAudioAggregateDeviceClassID);
}

} // namespace

Float64 nominalRateLocked(Registry &r, AudioObjectID device, Float64 fallback)
{
    // The fallback stands when the property is missing or is not 8 bytes long. Callers choose it
    // to suit: 0 where they test for an unknown rate themselves, 48000 where they need a usable
    // one.
    Float64 rate = fallback;
    const Value *v = findValue(r, device, global(kAudioDevicePropertyNominalSampleRate));
    if (v && v->bytes.size() == 8)
        std::memcpy(&rate, v->bytes.data(), 8);
    return rate;
}

std::shared_ptr<DeviceIo> ioLocked(Registry &r, AudioObjectID device)
{
    auto &slot = ioMap()[device];
    // Created on first use for whatever id is given, so callers that must not add an entry search
    // ioMap() directly instead. The returned pointer stays valid after the map is cleared.
    if (!slot) {
        slot = std::make_shared<DeviceIo>();
        slot->device = device;
    }
    return slot;
}

void clockReadHook()
{
    // Zero means this thread is not inside a procedure, so clock reads made by the cycle itself or
    // by other threads are not counted.
    if (ioDeviceOfThread == 0)
        return;
    ++clockReadsInProcedure;
    // Comes before the parking test, so when both are armed for the same read, the second call
    // completes before this thread parks.
    runConcurrentCallIfDue();
    Park &p = park();
    std::unique_lock<std::mutex> lock;
    if (!p.trigger.due(lock))
        return;
    p.parked = true;
    p.changed.notify_all();
    // Waiting gives up the trigger's mutex, which lets waitParked and releaseParked in. The
    // predicate also covers spurious wake-ups.
    p.changed.wait(lock, [&] { return p.released; });
    p.parked = false;
    // Cleared by the parked thread itself, so that one release lets one parking go and does not
    // carry over to the next.
    p.released = false;
}

bool deviceRunningLocked(Registry &r, AudioObjectID device)
{
    auto it = ioMap().find(device);
    if (it == ioMap().end())
        return false;
    return std::any_of(it->second->procs.begin(), it->second->procs.end(),
        [](const auto &p) { return p->started.load(std::memory_order_relaxed); });
}

bool configureDeviceIoLocked(Registry &r, AudioObjectID device, const DeviceSpec &spec, QString &error)
{
    auto io = ioLocked(r, device);
    // Channel totals over all streams of a direction: two stereo input streams give 4. The signal
    // is decoded for the total of the input side.
    UInt32 inputChannels = 0, outputChannels = 0;
    for (const StreamSpec &s : spec.input.streams)
        inputChannels += s.channels;
    for (const StreamSpec &s : spec.output.streams)
        outputChannels += s.channels;
    io->recordPath = spec.recordPath;
    io->clockPpm = spec.clockPpm;
    if (spec.uid == QLatin1String("io.parv.live.v1") && inputChannels && outputChannels)
        io->standIn = makeLoopback();
    auto decoded = std::make_shared<DecodedSignal>();
    // A device without inputs still decodes for one channel, so the decoder is not asked for zero.
    // On failure the earlier signal stays in place and error says why, but the record path and
    // clock offset above have already been taken over.
    if (!decodeSignal(spec.signal, spec.sampleRate, std::max<UInt32>(inputChannels, 1), *decoded, error))
        return false;
    io->signal = decoded;
    return true;
}

void resetIoLocked(Registry &r)
{
    for (auto &[id, io] : ioMap()) {
        // A device thread holds its own reference to the DeviceIo, so clearing the map below does
        // not pull the state from under it. It finds the changed generation under the registry
        // lock and returns.
        ++io->threadGeneration; // its thread, if any, ends at its next wake-up
        io->threadRunning = false;
        // A cycle already past its snapshot tests this flag before calling each procedure, so
        // those it has not reached yet are skipped.
        for (auto &p : io->procs)
            p->started.store(false, std::memory_order_relaxed);
    }
    ioMap().clear();
}

std::string ioThreadName(const QString &deviceName)
{
    return "parv-io:" + deviceName.toStdString();
}

void ensureDeviceThreadLocked(Registry &r, AudioObjectID device)
{
    auto io = ioLocked(r, device);
    // No thread is needed when tests step the clock by hand, when one already runs, or when the
    // device belongs to the hosted driver, whose cycles are not run from here.
    if (manualClock.load(std::memory_order_acquire) || io->threadRunning || hostedOf(r, device))
        return;
    // Set under the registry lock before the thread exists, so a second start arriving before the
    // thread gets going does not create another.
    io->threadRunning = true;
    std::string name = ioThreadName(stringOf(findValue(r, device, global(kAudioObjectPropertyName))));
    // Detached, as nobody waits for it: deviceThread returns by itself once its generation is
    // outdated or nothing plays. The new generation number ties the thread to this start.
    std::thread(deviceThread, io, ++io->threadGeneration, std::move(name)).detach();
}

OSStatus streamUsageLocked(Registry &r, AudioObjectID device, const AudioObjectPropertyAddress &address, bool set,
    UInt32 *ioSize, void *data, bool sizeOnly)
{
    // The bytes before the flag array: a 64-bit pointer and a stream count, 12 in all. Each stream
    // adds 4, so a device with two streams in the direction needs 20.
    constexpr UInt32 header = offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn);
    if (!isDeviceLocked(r, device))
        return kAudioHardwareBadObjectError;
    if (address.mScope != kAudioObjectPropertyScopeInput && address.mScope != kAudioObjectPropertyScopeOutput)
        return kAudioHardwareUnknownPropertyError;
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    const UInt32 streams = UInt32(streamsOf(r, device, input).size());
    const UInt32 needed = header + 4 * streams;
    if (!ioSize)
        return kAudioHardwareIllegalOperationError;
    if (sizeOnly) {
        *ioSize = needed;
        return 0;
    }
    if (!data || *ioSize < needed)
        return kAudioHardwareBadPropertySizeError;
    // The caller's buffer is read even on a get: it has to name the procedure in mIOProc before
    // the call, which is why data must be present and large enough in both cases.
    auto *usage = static_cast<AudioHardwareIOProcStreamUsage *>(data);
    ProcEntry *proc = procLocked(*ioLocked(r, device), reinterpret_cast<AudioDeviceIOProcID>(usage->mIOProc));
    if (!proc)
        return kAudioHardwareIllegalOperationError;
    std::vector<UInt32> &words = input ? proc->inputUsage : proc->outputUsage;
    if (set) {
        // A set has to cover all streams of the direction. A partial list is refused and the flags
        // already stored stay unchanged.
        if (usage->mNumberStreams != streams)
            return kAudioHardwareIllegalOperationError;
        words.assign(usage->mStreamIsOn, usage->mStreamIsOn + streams);
        // Any nonzero word means on. Storing 1 gives a later get a uniform answer.
        for (UInt32 &w : words)
            w = w ? 1 : 0;
        return 0;
    }
    usage->mNumberStreams = streams;
    // Flags whose count no longer matches, because none were set or a stream was added or removed
    // since, are ignored and all streams reported on. fillList applies the same rule, so what is
    // reported is what the cycle does.
    for (UInt32 i = 0; i < streams; ++i)
        usage->mStreamIsOn[i] = words.size() == streams ? words[i] : 1;
    *ioSize = needed;
    return 0;
}

OSStatus checkDeviceWriteLocked(Registry &r, AudioObjectID object, const AudioObjectPropertyAddress &address,
    UInt32 size, const void *data)
{
    // Only a well-formed buffer size write to a device is judged here. Zero means no objection, so
    // anything else passes on to the caller's own checks.
    if (address.mSelector != kAudioDevicePropertyBufferFrameSize || size != 4 || !data || !isDeviceLocked(r, object))
        return 0;
    UInt32 frames;
    std::memcpy(&frames, data, 4);
    AudioValueRange range{0, 0};
    const Value *v = findValue(r, object, global(kAudioDevicePropertyBufferFrameSizeRange));
    if (v && v->bytes.size() == sizeof range)
        std::memcpy(&range, v->bytes.data(), sizeof range);
    // Both ends of the range are allowed: with 15 to 4096, a write of 15 or 4096 passes and 8 is
    // refused. Without a range value both bounds are 0, so any size but 0 is refused.
    return double(frames) < range.mMinimum || double(frames) > range.mMaximum ? kAudioHardwareIllegalOperationError : 0;
}

} // namespace detail

namespace {

// How one stream maps onto the buffers of an AudioBufferList and onto the interleaved floats of
// its direction. For two stereo streams firstChannel is 0 and 2. An interleaved one has 1 buffer
// of 2 channels, a non-interleaved one 2 buffers of 1.
struct StreamBuffers {
    AudioStreamBasicDescription format{};
    UInt32 channels = 0;   // of the stream
    UInt32 buffers = 0;    // 1, or one per channel when non-interleaved
    UInt32 firstChannel = 0; // over the direction
};

// One cycle's snapshot and buffers. Each thread that runs cycles keeps one, so that a cycle allocates only
// while its buffers still grow.
struct Cycle {
    struct Proc {
        std::shared_ptr<ProcEntry> entry;
        std::vector<UInt32> inputUsage, outputUsage; // copied under the registry lock
    };
    std::shared_ptr<DeviceIo> io;
    std::shared_ptr<const DecodedSignal> signal; // the input signal, taken under the registry lock
    std::vector<StreamBuffers> in, out;
    UInt32 inputChannels = 0, outputChannels = 0;
    // Slots past procCount are left over from busier cycles. They stay so that their usage vectors
    // keep their room, and must not be read.
    std::vector<Proc> procs; // the first procCount are this cycle's
    std::vector<Playing> audible; // what other processes play to the device, heard with its output
    bool ownTapped = false;       // a system tap of the device hears what this process plays
    std::size_t procCount = 0;
    Float64 rate = 0;
    UInt32 frames = 0;
    AudioTimeStamp now{}, inputTime{}, outputTime{};
    std::vector<float> input, played;
    std::vector<std::vector<std::uint8_t>> inputBytes, outputBytes;
    std::vector<std::uint64_t> inputList, outputList; // room for the AudioBufferLists
};

void layoutInto(Registry &r, AudioObjectID device, bool input, std::vector<StreamBuffers> &streams, UInt32 &channels)
{
    // Scratch space kept per thread, so listing the streams does not allocate once it has grown.
    thread_local std::vector<AudioObjectID> ids;
    streamsInto(r, device, input, ids);
    streams.clear();
    channels = 0;
    for (AudioObjectID id : ids) {
        StreamBuffers s;
        s.format = formatOf(r, id);
        s.channels = s.format.mChannelsPerFrame;
        s.buffers = (s.format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? s.channels : 1;
        // The running total before this stream is added is the stream's offset among the
        // direction's channels. When the loop ends it is the direction's channel count.
        s.firstChannel = channels;
        channels += s.channels;
        streams.push_back(s);
    }
}

std::vector<StreamBuffers> layoutOf(Registry &r, AudioObjectID device, bool input, UInt32 &channels)
{
    std::vector<StreamBuffers> streams;
    layoutInto(r, device, input, streams, channels);
    return streams;
}

std::uint64_t hostNow()
{
    return clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
}

// The device thread a cycle runs on, if any. A thread may wake from its sleep after a machine load has put
// another device under its device's id; that device's cycles are not its to run.
struct CycleThread {
    const DeviceIo *io = nullptr;
    std::uint64_t generation = 0;
};

bool notThreadsDeviceLocked(AudioObjectID device, const CycleThread &thread)
{
    // Cycles stepped by a test or by runConcurrentCallIfDue carry no thread identity and are not
    // held to this check.
    if (!thread.io)
        return false;
    auto it = ioMap().find(device);
    // The pointer comparison finds a device that was replaced under the same id, the generation
    // one whose thread was retired while the DeviceIo itself stayed.
    return it == ioMap().end() || it->second.get() != thread.io || thread.io->threadGeneration != thread.generation;
}

// Snapshot under the registry lock: formats, started procedures, time stamps.
bool snapshot(AudioObjectID device, UInt32 frames, const CycleTimes &times, const CycleThread &thread, Cycle &c)
{
    auto lock = lockLoaded();
    Registry &r = registry();
    auto it = ioMap().find(device);
    if (it == ioMap().end() || !isDeviceLocked(r, device))
        return false;
    if (notThreadsDeviceLocked(device, thread))
        return false;
    c.io = it->second;
    c.signal = c.io->signal;
    // The read position is used by the cycle after this lock is released, so setInputSignal leaves
    // a request and the rewind happens here, together with picking up the new signal.
    if (c.io->signalRestart) {
        c.io->signalFrame = 0;
        c.io->signalRestart = false;
    }
    c.procCount = 0;
    for (auto &p : c.io->procs) {
        if (!p->started.load(std::memory_order_relaxed))
            continue;
        if (c.procs.size() == c.procCount)
            c.procs.emplace_back();
        Cycle::Proc &slot = c.procs[c.procCount++];
        // Sharing the entry lets the cycle finish calling a procedure that
        // AudioDeviceDestroyIOProcID removes meanwhile.
        slot.entry = p;
        slot.inputUsage.assign(p->inputUsage.begin(), p->inputUsage.end());
        slot.outputUsage.assign(p->outputUsage.begin(), p->outputUsage.end());
    }
    audibleOnDeviceLocked(r, device, c.audible);
    c.ownTapped = ownOutputTappedLocked(r, device);
    // With nothing started here, a cycle still runs if another process plays to the device.
    // Otherwise the reference is dropped, as the thread's Cycle outlives this call and would keep
    // the device state alive.
    if (c.procCount == 0 && !playedToLocked(r, device)) {
        c.io.reset();
        return false;
    }
    layoutInto(r, device, true, c.in, c.inputChannels);
    layoutInto(r, device, false, c.out, c.outputChannels);
    c.rate = nominalRateLocked(r, device, 0);
    const std::uint64_t host = times.hostTime.value_or(hostNow());
    c.now.mSampleTime = c.io->sampleTime;
    c.now.mHostTime = host;
    c.now.mRateScalar = 1.0;
    c.now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    c.inputTime = times.input.value_or(c.now);
    // By default the input is stamped at the cycle's start and the output one buffer later. With
    // 480 frames at 48000, the output's sample time is 480 higher and its host time 10,000,000 ns
    // later. An unknown rate leaves the host time where it is.
    AudioTimeStamp output = c.now;
    output.mSampleTime += frames;
    output.mHostTime += c.rate > 0 ? std::uint64_t(double(frames) * 1e9 / c.rate) : 0;
    c.outputTime = times.output.value_or(output);
    // Advanced while the lock is still held, so a second cycle entering during this one's
    // procedures gets the next stretch of the timeline: with 512 frames, 0 and then 512.
    c.io->sampleTime += frames;
    return true;
}

// An AudioBufferList with room for n buffers, in storage kept between cycles.
AudioBufferList *bufferList(std::vector<std::uint64_t> &storage, UInt32 n)
{
    // Sized in 8-byte words, which also gives the alignment the list's pointers need. For two
    // buffers: 8 bytes of header and 2 × 16 of entries, rounded up to 5 words. Room for at least
    // one entry keeps a whole AudioBufferList in bounds when n is 0.
    storage.assign((8 + std::max<UInt32>(n, 1) * sizeof(AudioBuffer) + 7) / 8, 0);
    auto *list = reinterpret_cast<AudioBufferList *>(storage.data());
    list->mNumberBuffers = n;
    return list;
}

UInt32 bufferCount(const std::vector<StreamBuffers> &streams)
{
    UInt32 n = 0;
    for (const auto &s : streams)
        n += s.buffers;
    return n;
}

// Device frames (floats over the direction's channels) to and from the streams' byte buffers.
void encode(const std::vector<StreamBuffers> &streams, const float *frames, UInt32 count, UInt32 channels,
    std::vector<std::vector<std::uint8_t>> &bytes)
{
    // Runs on over all streams. encode, decodeAdd and fillList have to number the buffers in this
    // same order, or a stream would get another one's audio. The caller has sized bytes to
    // bufferCount.
    std::size_t b = 0;
    for (const auto &s : streams) {
        const UInt32 size = sampleBytes(s.format);
        const UInt32 perBuffer = s.channels / s.buffers;
        for (UInt32 k = 0; k < s.buffers; ++k, ++b) {
            bytes[b].assign(std::size_t(count) * perBuffer * size, 0);
            for (UInt32 f = 0; f < count; ++f) {
                for (UInt32 c = 0; c < perBuffer; ++c) {
                    // For a non-interleaved stereo stream with firstChannel 2, perBuffer is 1, so
                    // buffer 0 takes channel 2 and buffer 1 takes channel 3. An interleaved one
                    // takes both from buffer 0 through c.
                    const UInt32 channel = s.firstChannel + k * perBuffer + c;
                    encodeSample(s.format, frames[std::size_t(f) * channels + channel],
                        bytes[b].data() + (std::size_t(f) * perBuffer + c) * size);
                }
            }
        }
    }
}

void decodeAdd(const std::vector<StreamBuffers> &streams, const AudioBufferList &list, UInt32 count,
    UInt32 channels, float *frames)
{
    std::size_t b = 0;
    for (const auto &s : streams) {
        const UInt32 size = sampleBytes(s.format);
        const UInt32 perBuffer = s.channels / s.buffers;
        for (UInt32 k = 0; k < s.buffers; ++k, ++b) {
            const AudioBuffer &buffer = list.mBuffers[b];
            // A stream the procedure has turned off has no data pointer and adds nothing. The
            // buffer index still moves on, so later streams keep their places.
            if (!buffer.mData || !size)
                continue;
            const auto *data = static_cast<const std::uint8_t *>(buffer.mData);
            for (UInt32 f = 0; f < count; ++f) {
                for (UInt32 c = 0; c < perBuffer; ++c) {
                    const UInt32 channel = s.firstChannel + k * perBuffer + c;
                    // Added and not assigned: this is where the outputs of several procedures are
                    // mixed. The caller zeroes frames once per cycle.
                    frames[std::size_t(f) * channels + channel] +=
                        decodeSample(s.format, data + (std::size_t(f) * perBuffer + c) * size);
                }
            }
        }
    }
}

void fillList(const std::vector<StreamBuffers> &streams, const std::vector<UInt32> &usage,
    std::vector<std::vector<std::uint8_t>> &bytes, AudioBufferList &list)
{
    std::size_t b = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const bool on = usage.size() != streams.size() || usage[i] != 0;
        for (UInt32 k = 0; k < streams[i].buffers; ++k, ++b) {
            list.mBuffers[b].mNumberChannels = streams[i].channels / streams[i].buffers;
            list.mBuffers[b].mDataByteSize = UInt32(bytes[b].size());
            // A stream turned off keeps its entry with channel count and size, and just the
            // pointer is null, so the procedure's buffer indices do not shift.
            list.mBuffers[b].mData = on ? bytes[b].data() : nullptr;
        }
    }
}

void keepRecorded(DeviceIo &io, const float *frames, std::size_t samples, std::size_t limit)
{
    // takeRecorded empties this buffer from another thread. A mutex of its own keeps that away
    // from the registry lock.
    std::lock_guard lock(io.recordedMutex);
    io.recorded.append(frames, samples, limit);
}

bool runCycleImpl(AudioObjectID device, UInt32 frames, const CycleTimes &times, const CycleThread &thread = {})
{
    // The hosted driver's device runs its own cycle, found without the registry lock (but for a device
    // thread's check that the device is still its own).
    if (server::HostedDriver *hosted = hostedCycleTarget(device)) {
        // Cycles from tests skip this and do not touch the registry lock. The lock is released
        // again before the hosted cycle starts.
        if (thread.io) {
            const auto lock = lockLoaded();
            if (notThreadsDeviceLocked(device, thread))
                return false;
        }
        // Just the sample times are handed to the hosted driver. A host time in times has no
        // effect on this path.
        const auto sampleOf = [](const std::optional<AudioTimeStamp> &t) {
            return t ? std::optional<Float64>(t->mSampleTime) : std::nullopt;
        };
        return hosted->runCycle(frames, sampleOf(times.input), sampleOf(times.output));
    }
    // One per thread, so buffers keep their room between cycles and a second cycle on another
    // thread has its own. Zero frames returns before the snapshot, so the timeline does not move.
    thread_local Cycle c;
    if (frames == 0 || !snapshot(device, frames, times, thread, c))
        return false;
    c.frames = frames;
    DeviceIo &io = *c.io;
    const std::shared_ptr<DeviceEndpoint> endpoint = io.endpoint ? io.endpoint : io.standIn;

    // Cleared first, so the input is silence when the device has neither an endpoint nor a signal.
    c.input.assign(std::size_t(frames) * c.inputChannels, 0.0f);
    if (c.inputChannels) {
        if (endpoint)
            endpoint->readInput(c.input.data(), frames, c.inputChannels);
        else if (c.signal)
            renderSignal(*c.signal, io.signalFrame, c.input.data(), frames, c.inputChannels);
    }
    c.inputBytes.resize(bufferCount(c.in));
    // Encoded once per cycle: the input lists of all procedures point at these same bytes.
    encode(c.in, c.input.data(), frames, c.inputChannels, c.inputBytes);

    c.played.assign(std::size_t(frames) * c.outputChannels, 0.0f);
    std::shared_ptr<const ProcedureWrapper> wrap;
    {
        // The copied reference keeps the wrapper alive to the end of the cycle if
        // setProcedureWrapper replaces it meanwhile, and lets that call return without waiting for
        // a procedure.
        std::lock_guard lock(wrapperMutex);
        wrap = wrapper();
    }
    c.outputBytes.resize(bufferCount(c.out));
    for (std::size_t i = 0; i < c.procCount; ++i) {
        const Cycle::Proc &proc = c.procs[i];
        // Tested again because the snapshot is older by now: an earlier procedure in this very
        // cycle, or another thread, may have stopped this one.
        if (!proc.entry->started.load(std::memory_order_relaxed))
            continue;
        // The lists are rebuilt for each procedure, as one procedure may change its list and the
        // usage flags differ from one to the next.
        AudioBufferList *in = bufferList(c.inputList, bufferCount(c.in));
        AudioBufferList *out = bufferList(c.outputList, bufferCount(c.out));
        {
            std::size_t b = 0;
            for (const auto &s : c.out) {
                // Zeroed before each procedure, so one that writes nothing is silent and does not
                // repeat its predecessor's audio. mBytesPerFrame covers one buffer: 512 frames of
                // stereo Float32 take one buffer of 4096 bytes interleaved, or two of 2048
                // otherwise.
                for (UInt32 k = 0; k < s.buffers; ++k, ++b)
                    c.outputBytes[b].assign(std::size_t(frames) * s.format.mBytesPerFrame, 0);
            }
        }
        fillList(c.in, proc.inputUsage, c.inputBytes, *in);
        fillList(c.out, proc.outputUsage, c.outputBytes, *out);
        // A direction without streams is passed as null, both list and time stamp, so a procedure
        // can tell an absent direction from a silent one.
        const AudioBufferList *inputList = c.in.empty() ? nullptr : in;
        AudioBufferList *outputList = c.out.empty() ? nullptr : out;
        const AudioTimeStamp *inputTime = c.in.empty() ? nullptr : &c.inputTime;
        const AudioTimeStamp *outputTime = c.out.empty() ? nullptr : &c.outputTime;
        ProcEntry &entry = *proc.entry;
        auto call = [&] {
            // Marks the thread as inside a procedure, which turns on clockReadHook's counting.
            // Clearing it afterwards keeps the cycle's own clock reads out of the count.
            ioDeviceOfThread = device;
            clockReadsInProcedure = 0;
            framesOfThisCycle = frames;
            entry.proc(device, &c.now, inputList, inputTime, outputList, outputTime, entry.clientData);
            ioDeviceOfThread = 0;
        };
        // The wrapper receives the call as a function and has to invoke it for the procedure to
        // run.
        if (wrap && *wrap)
            (*wrap)(call);
        else
            call();
        // Decoded straight after the call, since the next procedure reuses the same output bytes.
        if (outputList)
            decodeAdd(c.out, *outputList, frames, c.outputChannels, c.played.data());
    }
    // Taken before mixPlaying adds what other processes play, so it holds this process's output
    // alone. The limit passed is one second: 96,000 floats for stereo at 48000.
    if (c.outputChannels && c.ownTapped) {
        std::lock_guard lock(io.ownOutputMutex);
        io.ownOutputChannels = c.outputChannels;
        io.ownOutput.append(c.played.data(), c.played.size(), std::size_t(std::max(c.rate, 1.0)) * c.outputChannels);
    }
    if (c.outputChannels)
        mixPlaying(c.audible, io.processFrames, c.played.data(), frames, c.outputChannels);
    c.audible.clear();
    if (c.outputChannels) {
        if (io.endpoint)
            io.endpoint->writeOutput(c.played.data(), frames, c.outputChannels);
        else {
            if (io.standIn)
                io.standIn->writeOutput(c.played.data(), frames, c.outputChannels);
            // The limit is one minute of audio, 5,760,000 floats for stereo at 48000. Taking the
            // rate as at least 1 keeps the limit above zero when the rate is unknown.
            keepRecorded(io, c.played.data(), c.played.size(),
                std::size_t(60 * std::max(c.rate, 1.0)) * c.outputChannels);
            if (!io.recordPath.isEmpty()) {
                // Opened at the first cycle that has output, with the rate and channel count of
                // that moment. If opening fails, the next cycle tries again.
                if (!io.recorder)
                    io.recorder = openRecorder(io.recordPath, c.rate, c.outputChannels);
                if (io.recorder)
                    appendRecording(*io.recorder, c.played.data(), frames, c.outputChannels);
            }
        }
    }
    // This thread's Cycle stays for the thread's lifetime, so references are dropped by hand.
    // Otherwise an idle thread would keep the state of a device that is gone.
    c.io.reset();
    for (std::size_t i = 0; i < c.procCount; ++i)
        c.procs[i].entry.reset(); // a destroyed procedure's entry goes with its last cycle
    return true;
}

bool runCycleOnce(AudioObjectID device, UInt32 frames)
{
    return runCycleImpl(device, frames, {});
}

void addNs(timespec &t, std::int64_t ns)
{
    const std::int64_t total = std::int64_t(t.tv_nsec) + ns;
    t.tv_sec += total / 1'000'000'000;
    t.tv_nsec = total % 1'000'000'000;
    // Division truncates towards zero, so a negative sum needs a borrow. Adding 200,000,000 to
    // 900,000,000 carries one second and leaves 100,000,000. Adding -200,000,000 to 100,000,000
    // gives -100,000,000, which becomes 900,000,000 with one second less.
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1'000'000'000;
        --t.tv_sec;
    }
}

// One thread per started device under the real-time clock: one buffer per period, on absolute deadlines.
void deviceThread(std::shared_ptr<DeviceIo> io, std::uint64_t generation, std::string name)
{
    pthread_setname_np(name.c_str());
    // Best effort, as Core Audio's IO threads run time-constrained; without the right it runs as it is.
    parv::platform::becomeRealtime(30);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        UInt32 frames = 0;
        Float64 rate = 0;
        std::int64_t extra = 0;
        double ppm = 0;
        {
            // Buffer size, rate and clock offset are read anew each period, so a change takes
            // effect with the next one. The lock is released before the sleep.
            auto lock = lockLoaded();
            Registry &r = registry();
            if (io->threadGeneration != generation
                || (!deviceRunningLocked(r, io->device) && !playedToLocked(r, io->device))) {
                // An outdated thread leaves the flag alone, as it is no longer the one the flag
                // speaks for. Deciding to end and clearing the flag happen under one lock, so a
                // start either comes first and keeps this thread going, or comes later and makes a
                // new one.
                if (io->threadGeneration == generation)
                    io->threadRunning = false;
                return;
            }
            frames = u32Of(findValue(r, io->device, global(kAudioDevicePropertyBufferFrameSize))).value_or(512);
            rate = nominalRateLocked(r, io->device, 0);
            extra = takeDelayLocked(*io);
            ppm = io->clockPpm;
        }
        // Without a usable size or rate the thread still has to sleep some positive time. 512
        // frames at 48000 are about 10.67 ms.
        if (frames == 0 || !(rate > 0))
            frames = 512, rate = 48000;
        // Counted on from the last deadline and not from the present time, so lateness does not
        // add up. After a long delay the missed deadlines lie in the past and their cycles follow
        // one another without sleeping until the thread has caught up.
        addNs(next, std::int64_t(cycleNanoseconds(frames, rate, ppm)));
        // The extra delay goes into a copy. With a 10 ms period and a 4 ms stall on the first
        // cycle, it wakes at 14 ms and the second still at 20 ms.
        timespec wake = next;
        addNs(wake, extra);
        // The wake time is absolute, so a sleep broken off by a signal resumes towards the same
        // moment.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
        // The deadline on the host clock: the sleep's clock and the host clock are read together.
        timespec monotonic{};
        clock_gettime(CLOCK_MONOTONIC, &monotonic);
        const std::int64_t lateNs = (std::int64_t(monotonic.tv_sec) - std::int64_t(next.tv_sec)) * 1'000'000'000
            + (std::int64_t(monotonic.tv_nsec) - std::int64_t(next.tv_nsec));
        const std::uint64_t host = hostNow();
        CycleTimes times;
        // The cycle is stamped with its deadline and not its wake-up: one that wakes 3 ms late
        // gets the host time of 3 ms ago. The comparison with host keeps the unsigned subtraction
        // from wrapping.
        times.hostTime = lateNs > 0 && std::uint64_t(lateNs) < host ? host - std::uint64_t(lateNs) : host;
        // Passing the identity makes the cycle check again that the device is still this thread's,
        // since the machine can be replaced during the sleep.
        runCycleImpl(io->device, frames, times, {io.get(), generation});
    }
}

} // namespace

AudioStreamBasicDescription describe(const StreamSpec &stream, Float64 rate)
{
    struct Container {
        SampleFormat format;
        UInt32 flags, bytes, bits;
    };
    // bytes is the space one sample takes, bits the part of it that is used: the two Int24 forms
    // in 4 bytes differ in which end holds the sample.
    static constexpr Container containers[] = {
        {SampleFormat::Float32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 32},
        {SampleFormat::Float64, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 64},
        {SampleFormat::Int16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 16},
        {SampleFormat::Int24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 3, 24},
        {SampleFormat::Int24High, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsAlignedHigh, 4, 24},
        {SampleFormat::Int24Low, kAudioFormatFlagIsSignedInteger, 4, 24},
        {SampleFormat::Int32, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 32},
    };
    // The result is used directly, so a SampleFormat added elsewhere needs a row in the table.
    const Container &k = *std::find_if(std::begin(containers), std::end(containers),
        [&](const Container &c) { return c.format == stream.format; });
    AudioStreamBasicDescription asbd{};
    asbd.mSampleRate = rate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = k.flags | (stream.bigEndian ? kAudioFormatFlagIsBigEndian : 0)
        | (stream.nonInterleaved ? kAudioFormatFlagIsNonInterleaved : 0);
    // For non-interleaved streams the frame size describes one channel's buffer, while
    // mChannelsPerFrame still counts them all. Stereo Int24 takes 6 bytes per frame interleaved
    // and 3 otherwise.
    asbd.mBytesPerFrame = k.bytes * (stream.nonInterleaved ? 1 : stream.channels);
    asbd.mBytesPerPacket = asbd.mBytesPerFrame;
    asbd.mFramesPerPacket = 1;
    asbd.mChannelsPerFrame = stream.channels;
    asbd.mBitsPerChannel = k.bits;
    return asbd;
}

bool runCycle(AudioObjectID device, UInt32 frames, const CycleTimes &times)
{
    return runCycleImpl(device, frames, times);
}

bool runCycles(AudioObjectID device, UInt32 frames, unsigned count)
{
    // Under the manual clock this function moves virtual time itself. Under the real one the
    // cycles follow each other without waiting and take their host time from the clock.
    const bool manual = manualClock.load(std::memory_order_acquire);
    const std::int64_t start = virtualNanoseconds.load(std::memory_order_acquire);
    Float64 rate = 48000;
    double ppm = 0;
    {
        auto lock = lockLoaded();
        rate = nominalRateLocked(registry(), device, 48000);
        ppm = ioLocked(registry(), device)->clockPpm;
    }
    // As a device thread would: cycle i is due on its absolute deadline, late by its stall or jitter; a late
    // cycle does not move the deadlines after it, and the clock never runs back.
    const auto advanceTo = [&](std::int64_t when) {
        std::int64_t now = virtualNanoseconds.load(std::memory_order_acquire);
        // A failed exchange reloads now, so the loop ends once the time is set or another thread
        // has already moved it past when.
        while (now < when && !virtualNanoseconds.compare_exchange_weak(now, when, std::memory_order_acq_rel)) {
        }
    };
    // Multiplied out from the start and not summed, so cutting to whole nanoseconds does not build
    // up over many cycles. Cycle 0 is due at start itself.
    const auto deadline = [&](unsigned i) { return start + std::int64_t(double(i) * cycleNanoseconds(frames, rate, ppm)); };
    bool ran = true;
    for (unsigned i = 0; i < count && ran; ++i) {
        if (manual) {
            std::int64_t delay = 0;
            {
                auto lock = lockLoaded();
                // Taken once per cycle, as deviceThread does, so a scripted stall hits the first
                // cycle of the run and jitter differs from cycle to cycle.
                delay = takeDelayLocked(*ioLocked(registry(), device));
            }
            advanceTo(deadline(i) + delay);
        }
        CycleTimes times;
        if (manual) // stamped when due, however late the cycle runs
            times.hostTime = std::uint64_t(std::max<std::int64_t>(deadline(i), 0));
        ran = runCycleImpl(device, frames, times);
    }
    // Time ends where the last period ends, also when a cycle did not run and the loop broke off
    // early. If a late cycle has already pushed the clock further, it stays there.
    if (manual)
        advanceTo(deadline(count));
    return ran;
}

void callConcurrently(AudioObjectID device, unsigned nthClockRead)
{
    ClockReadTrigger &c = concurrentCall();
    std::lock_guard lock(c.mutex);
    c.arm(device, nthClockRead);
}

void setProcedureWrapper(ProcedureWrapper w)
{
    std::lock_guard lock(wrapperMutex);
    // An empty function stores null, and procedures are called directly again. A cycle in progress
    // finishes with the wrapper it has copied.
    wrapper() = w ? std::make_shared<const ProcedureWrapper>(std::move(w)) : nullptr;
}

std::vector<float> takeRecorded(AudioObjectID device)
{
    std::shared_ptr<DeviceIo> io;
    {
        // The registry lock just covers the lookup. The samples are taken under the recording's
        // own mutex, so handing over a long recording does not hold up other users of the
        // registry.
        auto lock = lockLoaded();
        auto it = ioMap().find(device);
        if (it == ioMap().end())
            return {};
        io = it->second;
    }
    std::lock_guard lock(io->recordedMutex);
    return io->recorded.takeAll();
}

bool setInputSignal(AudioObjectID device, const InputSignal &signal, QString &error)
{
    Float64 rate = 0;
    UInt32 channels = 0;
    {
        auto lock = lockLoaded();
        Registry &r = registry();
        rate = nominalRateLocked(r, device, 48000);
        // Called for the channel count alone; the list of streams is not needed.
        layoutOf(r, device, true, channels);
    }
    // Decoded without the lock: the device threads take it every cycle, and a long file would stall them.
    auto decoded = std::make_shared<DecodedSignal>();
    if (!decodeSignal(signal, rate, std::max<UInt32>(channels, 1), *decoded, error))
        return false;
    std::shared_ptr<const DecodedSignal> freed; // the signal replaced before this one, freed after the lock
    auto lock = lockLoaded();
    auto io = ioLocked(registry(), device);
    // The new signal goes in, the one it replaces moves to replacedSignal, and the one stored
    // there before comes out. Keeping a replaced signal for one more change means a cycle that
    // still holds it is not its last owner, and so does not free a long buffer on the IO thread.
    freed = std::exchange(io->replacedSignal, std::exchange(io->signal, std::move(decoded)));
    io->signalRestart = true;
    lock.unlock();
    return true;
}

void setDeviceEndpoint(const QString &uid, std::shared_ptr<DeviceEndpoint> endpoint)
{
    const AudioObjectID device = deviceId(uid);
    auto lock = lockLoaded();
    // An unknown UID changes nothing, and the endpoint passed in is simply dropped.
    if (device)
        ioLocked(registry(), device)->endpoint = std::move(endpoint);
}

namespace {

template <class F>
void changing(F &&f)
{
    {
        auto lock = lockLoaded();
        f(registry());
    }
    // Has to stay outside the block above: f notes its changes under the registry lock, and they
    // are delivered once that lock is released.
    flushNotifications();
}

Value formatValue(const AudioStreamBasicDescription &asbd)
{
    Value v;
    v.bytes.resize(sizeof asbd);
    std::memcpy(v.bytes.data(), &asbd, sizeof asbd);
    return v;
}

AudioObjectPropertyAddress scoped(AudioObjectPropertySelector selector, bool input)
{
    return {selector, input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput, 0};
}

// A device-wide property change, as seen by listeners of either scope too.
void noteEveryScope(Registry &r, AudioObjectID device, AudioObjectPropertySelector selector)
{
    noteChange(r, device, global(selector));
    noteChange(r, device, scoped(selector, true));
    noteChange(r, device, scoped(selector, false));
}

} // namespace

AudioObjectID addStream(AudioObjectID device, bool input, const StreamSpec &stream)
{
    AudioObjectID id = 0;
    changing([&](Registry &r) {
        // A stream takes over its device's current rate, so the two agree from the start.
        const Float64 rate = nominalRateLocked(r, device, 48000);
        id = addObjectLocked(r, kAudioStreamClassID, device);
        Value direction;
        direction.bytes.resize(4);
        // 1 for input and 0 for output, the same values streamsInto looks for.
        const UInt32 d = input ? 1 : 0;
        std::memcpy(direction.bytes.data(), &d, 4);
        setValueLocked(r, id, {kAudioStreamPropertyDirection, kAudioObjectPropertyScopeGlobal, 0}, direction);
        setValueLocked(r, id, {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0},
            formatValue(describe(stream, rate)));
        noteChange(r, device, scoped(kAudioDevicePropertyStreams, input));
        noteChange(r, device, scoped(kAudioDevicePropertyStreamConfiguration, input));
    });
    return id;
}

void removeStream(AudioObjectID stream)
{
    changing([&](Registry &r) {
        auto it = r.objects.find(stream);
        if (it == r.objects.end())
            return;
        // Owner and direction are copied before the removal, because afterwards neither the
        // iterator nor the stream's properties can be read, and the device's changes still need
        // both.
        const AudioObjectID device = it->second.owner;
        const bool input = u32Of(findValue(r, stream, global(kAudioStreamPropertyDirection))) == 1u;
        noteChange(r, stream, global(kAudioStreamPropertyVirtualFormat));
        removeObjectLocked(r, stream);
        noteChange(r, device, scoped(kAudioDevicePropertyStreams, input));
        noteChange(r, device, scoped(kAudioDevicePropertyStreamConfiguration, input));
    });
}

void setStreamFormat(AudioObjectID stream, const StreamSpec &spec)
{
    changing([&](Registry &r) {
        // StreamSpec carries no rate, so the stream keeps the one it has.
        const AudioStreamBasicDescription old = formatOf(r, stream);
        setValueLocked(r, stream, {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0},
            formatValue(describe(spec, old.mSampleRate)));
        noteChange(r, stream, global(kAudioStreamPropertyVirtualFormat));
    });
}

void setNominalRate(AudioObjectID device, Float64 rate)
{
    changing([&](Registry &r) {
        Value v;
        v.bytes.resize(8);
        std::memcpy(v.bytes.data(), &rate, 8);
        setValueLocked(r, device, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}, v);
        noteEveryScope(r, device, kAudioDevicePropertyNominalSampleRate);
        // The rate is stored twice, on the device and in each stream's format. Both are changed
        // under one lock, so a snapshot does not see them disagree.
        for (AudioObjectID stream : ownedOf(r, device, kAudioStreamClassID)) {
            AudioStreamBasicDescription f = formatOf(r, stream);
            f.mSampleRate = rate;
            setValueLocked(r, stream, {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0},
                formatValue(f));
            noteChange(r, stream, global(kAudioStreamPropertyVirtualFormat));
        }
    });
}

void setBufferFrames(AudioObjectID device, UInt32 frames)
{
    changing([&](Registry &r) {
        Value v;
        v.bytes.resize(4);
        std::memcpy(v.bytes.data(), &frames, 4);
        // The Value is built from scratch, so the mark that lets clients write the buffer size has
        // to be set again.
        v.settable = true;
        setValueLocked(r, device, {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0}, v);
        noteEveryScope(r, device, kAudioDevicePropertyBufferFrameSize);
        // A device thread reads the property each period and needs no telling, but the hosted
        // driver keeps its own copy of the size.
        if (auto hosted = hostedOf(r, device))
            hosted->setBufferFrames(frames);
    });
}

void setIoTiming(AudioObjectID device, std::int64_t stallNanoseconds, std::int64_t jitterNanoseconds)
{
    auto lock = lockLoaded();
    auto io = ioLocked(registry(), device);
    // A stall not yet taken is replaced, not added to. The jitter lasts until the next call, and
    // zero for both restores even timing.
    io->stallNanoseconds = stallNanoseconds;
    io->jitterNanoseconds = jitterNanoseconds;
}

void parkIoThread(AudioObjectID device, unsigned nthClockRead)
{
    Park &p = park();
    std::lock_guard lock(p.trigger.mutex);
    // Clears what an earlier round left behind: a leftover released would let the next thread
    // straight through its wait.
    p.parked = false;
    p.released = false;
    p.trigger.arm(device, nthClockRead);
}

bool waitParked(std::int64_t timeoutNanoseconds)
{
    Park &p = park();
    std::unique_lock lock(p.trigger.mutex);
    // False means the time ran out before a thread parked. One that parked before this call is
    // seen at once, as the flag is tested before waiting.
    return p.changed.wait_for(lock, std::chrono::nanoseconds(timeoutNanoseconds), [&] { return p.parked; });
}

void releaseParked()
{
    Park &p = park();
    std::lock_guard lock(p.trigger.mutex);
    // Disarmed too, so a thread that has not reached its clock read yet does not park after the
    // release.
    p.trigger.armed.store(false, std::memory_order_relaxed);
    p.released = true;
    p.changed.notify_all();
}

std::size_t ioProcCount(AudioObjectID device)
{
    auto lock = lockLoaded();
    // A plain search, so asking about a device does not create an entry for it.
    auto it = ioMap().find(device);
    return it == ioMap().end() ? 0 : it->second->procs.size();
}

std::size_t startedIoProcCount(AudioObjectID device)
{
    auto lock = lockLoaded();
    auto it = ioMap().find(device);
    if (it == ioMap().end())
        return 0;
    return std::size_t(std::count_if(it->second->procs.begin(), it->second->procs.end(),
        [](const auto &p) { return p->started.load(std::memory_order_relaxed); }));
}

} // namespace parv::platform::sim

using namespace parv::platform::sim;
using namespace parv::platform::sim::detail;

namespace {

// Lock, count, script; runs a scripted action without the lock first.
template <class F>
OSStatus ioCall(Call call, AudioObjectID device, F &&body)
{
    auto lock = lockLoaded();
    ScriptedOutcome outcome = scriptedCall(registry(), call, device, nullptr);
    // The lock is given up because the action is foreign code that may use the simulator itself.
    // It may also change the machine, so the device is checked after the lock is taken again.
    if (outcome.action) {
        lock.unlock();
        outcome.action();
        lock.lock();
    }
    // A scripted status wins over the device check and skips the body, so a scripted failure
    // leaves the procedures untouched.
    if (outcome.status)
        return outcome.status;
    if (!isDeviceLocked(registry(), device))
        return kAudioHardwareBadDeviceError;
    return body(*ioLocked(registry(), device));
}

void noteRunning(AudioObjectID device)
{
    {
        // Callers reach this after ioCall has released the lock, so it is taken afresh to note the
        // change and released again before the flush.
        auto lock = lockLoaded();
        noteChange(registry(), device, global(kAudioDevicePropertyDeviceIsRunningSomewhere));
    }
    flushNotifications();
}

} // namespace

extern "C" {

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void *inClientData,
    AudioDeviceIOProcID *outIOProcID)
{
    return ioCall(Call::CreateIOProc, inDevice, [&](DeviceIo &io) -> OSStatus {
        if (!inProc || !outIOProcID)
            return kAudioHardwareIllegalOperationError;
        static std::uintptr_t lastId = 0; // under the registry lock
        auto entry = std::make_shared<ProcEntry>();
        // A handle made from a counter, 0x10010 for the first and 0x10020 for the second, and not
        // the procedure's address. One function registered twice thus gets two ids that start and
        // stop separately.
        entry->id = reinterpret_cast<AudioDeviceIOProcID>(0x10000 + 16 * ++lastId);
        entry->proc = inProc;
        entry->clientData = inClientData;
        io.procs.push_back(entry);
        *outIOProcID = entry->id;
        return 0;
    });
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID)
{
    bool wasRunning = false;
    // Results carried out of the locked part, because the hosted driver is stopped below without
    // the registry lock.
    std::shared_ptr<parv::platform::server::HostedDriver> hosted;
    std::shared_ptr<ProcEntry> destroyed;
    const OSStatus status = ioCall(Call::DestroyIOProc, inDevice, [&](DeviceIo &io) -> OSStatus {
        auto it = std::find_if(io.procs.begin(), io.procs.end(), [&](const auto &p) { return p->id == inIOProcID; });
        if (it == io.procs.end())
            return kAudioHardwareIllegalOperationError;
        // A cycle in progress keeps its own reference; it is not waited for.
        wasRunning = (*it)->started.exchange(false);
        hosted = hostedOf(registry(), inDevice);
        // Keeps the entry alive past the erase, so the pointer given to stopClient is still valid.
        destroyed = *it;
        io.procs.erase(it);
        return 0;
    });
    if (status == 0 && hosted && wasRunning)
        hosted->stopClient(destroyed.get());
    if (status == 0 && wasRunning)
        noteRunning(inDevice);
    return status;
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID)
{
    bool changed = false;
    std::shared_ptr<parv::platform::server::HostedDriver> hosted;
    std::shared_ptr<ProcEntry> hostedProc;
    UInt32 bufferFrames = 512;
    OSStatus status = ioCall(Call::Start, inDevice, [&](DeviceIo &io) -> OSStatus {
        ProcEntry *proc = procLocked(io, inProcID);
        if (!proc)
            return kAudioHardwareIllegalOperationError;
        // Read before the flag is set, so just the start that takes the device from idle to
        // running is announced.
        const bool before = deviceRunningLocked(registry(), inDevice);
        proc->started.store(true, std::memory_order_relaxed);
        ensureOwnProcessObjectLocked(registry());
        changed = !before;
        if ((hosted = hostedOf(registry(), inDevice))) {
            // startClient shares ownership of the entry, so the shared pointer belonging to the
            // raw one is looked up here.
            for (const auto &p : io.procs)
                hostedProc = p.get() == proc ? p : hostedProc;
            bufferFrames = u32Of(findValue(registry(), inDevice, global(kAudioDevicePropertyBufferFrameSize))).value_or(512);
            return 0;
        }
        // The started flag is already set and the lock still held, so a new thread finds the
        // device running at its first check and does not end at once.
        ensureDeviceThreadLocked(registry(), inDevice);
        return 0;
    });
    if (status == 0 && hosted) {
        // The driver starts the client's IO without the registry lock.
        status = hosted->startClient(hostedProc, bufferFrames);
        if (status != 0) {
            // Undoes the flag set above, so a refused start does not leave the device looking
            // busy. No running change is announced.
            hostedProc->started.store(false, std::memory_order_relaxed);
            return status;
        }
    }
    if (status == 0 && changed)
        noteRunning(inDevice);
    return status;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID)
{
    bool changed = false;
    std::shared_ptr<parv::platform::server::HostedDriver> hosted;
    const ProcEntry *stopped = nullptr;
    const OSStatus status = ioCall(Call::Stop, inDevice, [&](DeviceIo &io) -> OSStatus {
        ProcEntry *proc = procLocked(io, inProcID);
        if (!proc)
            return kAudioHardwareIllegalOperationError;
        // The flag is cleared first, so the test sees what is left. With two procedures started,
        // stopping one gives false as the other still runs, and stopping the second gives true.
        // Stopping one that was not started gives false.
        changed = proc->started.exchange(false) && !deviceRunningLocked(registry(), inDevice);
        hosted = hostedOf(registry(), inDevice);
        stopped = proc;
        return 0;
    });
    if (status == 0 && hosted)
        hosted->stopClient(stopped);
    if (status == 0 && changed)
        noteRunning(inDevice);
    return status;
}

} // extern "C"
