// The hosted device's IO clients and cycle. start, stop, suspend and resume run on the HAL's calling threads
// and the server's thread; cycle runs on the device thread (real time) or a test's thread (manual clock).

#include "server/HostedIo.h"

#include "sim/DeviceIoState.h"
#include "thread/ThreadName.h"
#include "thread/ThreadQos.h"
#include "time/MachTime.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

namespace parv::platform::server {

using sim::detail::ProcEntry;

namespace {

constexpr UInt32 fcc(const char (&c)[5]) { return parvFourCC(c); }

void addNanoseconds(timespec &t, std::int64_t ns)
{
    const std::int64_t total = std::int64_t(t.tv_nsec) + ns;
    t.tv_sec += total / 1'000'000'000;
    t.tv_nsec = long(total % 1'000'000'000);
}

} // namespace

HostedIo::HostedIo(AudioServerPlugInDriverRef driver, AudioObjectID driverDevice, AudioObjectID inputStream,
    AudioObjectID outputStream, AudioObjectID registryDevice, UInt32 capacityFrames, const QString &deviceName)
    : driver_(driver), driverDevice_(driverDevice), inputStream_(inputStream), outputStream_(outputStream),
      registryDevice_(registryDevice), capacity_(capacityFrames), threadName_(sim::detail::ioThreadName(deviceName)),
      mix_(new float[std::size_t(capacityFrames) * kChannels]())
{
}

HostedIo::~HostedIo()
{
    stopAll();
}

void HostedIo::anchor(UInt32 clientId)
{
    const AudioObjectPropertyAddress rateAddress{fcc("nsrt"), kAudioObjectPropertyScopeGlobal, 0};
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    if ((*driver_)->GetPropertyData(driver_, driverDevice_, 0, &rateAddress, 0, nullptr, size, &size, &rate) != 0
        || !(rate > 0))
        rate = 48000;
    mach_timebase_info_data_t timebase{1, 1};
    mach_timebase_info(&timebase);
    const Float64 ticks = 1e9 * Float64(timebase.denom) / Float64(timebase.numer) / rate;
    Float64 zeroSample = 0;
    UInt64 zeroHost = 0, seed = 0;
    if ((*driver_)->GetZeroTimeStamp(driver_, driverDevice_, clientId, &zeroSample, &zeroHost, &seed) != 0) {
        zeroSample = 0;
        zeroHost = mach_absolute_time();
    }
    const std::uint64_t now = mach_absolute_time();
    const Float64 since = now > zeroHost ? std::floor(Float64(now - zeroHost) / ticks) : 0.0;
    // Relaxed: published to cycles by the release of the client's active flag or of the pause's end.
    rate_.store(rate, std::memory_order_relaxed);
    ticksPerFrame_.store(ticks, std::memory_order_relaxed);
    zeroSample_.store(zeroSample, std::memory_order_relaxed);
    zeroHost_.store(zeroHost, std::memory_order_relaxed);
    sampleTime_.store(std::uint64_t(zeroSample + since), std::memory_order_relaxed);
}

OSStatus HostedIo::start(const std::shared_ptr<ProcEntry> &proc, UInt32 bufferFrames)
{
    std::lock_guard lock(clientsMutex_);
    Client *slot = nullptr;
    for (Client &c : clients_) {
        if (c.active.load(std::memory_order_relaxed) && c.proc == proc)
            return 0; // already started
        if (!slot && !c.active.load(std::memory_order_relaxed))
            slot = &c;
    }
    if (!slot)
        return kAudioHardwareIllegalOperationError;
    // Seq-cst: pairs with the cycle's busy-then-active check; a cycle still inside the old client ends first.
    while (slot->busy.load(std::memory_order_seq_cst))
        std::this_thread::yield();
    const UInt32 clientId = nextClientId_++;
    if (const OSStatus status = (*driver_)->StartIO(driver_, driverDevice_, clientId); status != 0)
        return status;
    if (!slot->input) {
        slot->input.reset(new float[std::size_t(capacity_) * kChannels]());
        slot->output.reset(new float[std::size_t(capacity_) * kChannels]());
    }
    slot->proc = proc;
    slot->clientId = clientId;
    setBufferFrames(bufferFrames);
    const bool first = activeClients_.load(std::memory_order_relaxed) == 0;
    if (first && !suspended_)
        anchor(clientId);
    activeClients_.fetch_add(1, std::memory_order_relaxed);
    // Seq-cst: publishes the slot's fields (and the timeline) to cycles, which check it after marking busy.
    slot->active.store(true, std::memory_order_seq_cst);
    if (!sim::detail::manualClock.load(std::memory_order_acquire) && !threadRunning_.exchange(true)) {
        {
            std::lock_guard threads(threadMutex_);
            ++threads_;
        }
        try {
            std::thread(&HostedIo::runThread, this).detach();
        } catch (const std::system_error &) {
            // No thread for the device: the client does not start.
            {
                std::lock_guard threads(threadMutex_);
                --threads_;
            }
            threadRunning_.store(false);
            slot->active.store(false, std::memory_order_seq_cst);
            activeClients_.fetch_sub(1, std::memory_order_relaxed);
            (*driver_)->StopIO(driver_, driverDevice_, clientId);
            return kAudioHardwareUnspecifiedError;
        }
    }
    return 0;
}

void HostedIo::stop(const ProcEntry *proc)
{
    std::lock_guard lock(clientsMutex_);
    for (Client &c : clients_) {
        if (!c.active.load(std::memory_order_relaxed) || c.proc.get() != proc)
            continue;
        c.active.store(false, std::memory_order_seq_cst); // seq-cst: see Client
        activeClients_.fetch_sub(1, std::memory_order_relaxed);
        if (!suspended_)
            (*driver_)->StopIO(driver_, driverDevice_, c.clientId);
        return;
    }
}

void HostedIo::suspend()
{
    std::lock_guard lock(clientsMutex_);
    suspended_ = true;
    paused_.store(true, std::memory_order_seq_cst); // seq-cst: pairs with the cycle's count-then-check
    while (inCycle_.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    for (Client &c : clients_) {
        if (c.active.load(std::memory_order_relaxed))
            (*driver_)->StopIO(driver_, driverDevice_, c.clientId);
    }
}

void HostedIo::resume()
{
    std::lock_guard lock(clientsMutex_);
    if (!suspended_)
        return;
    suspended_ = false;
    bool anchored = false;
    for (Client &c : clients_) {
        if (!c.active.load(std::memory_order_relaxed))
            continue;
        (*driver_)->StartIO(driver_, driverDevice_, c.clientId);
        if (!anchored)
            anchor(c.clientId);
        anchored = true;
    }
    paused_.store(false, std::memory_order_seq_cst); // seq-cst: publishes the new timeline to cycles
}

void HostedIo::stopAll()
{
    {
        std::lock_guard lock(clientsMutex_);
        stopping_.store(true, std::memory_order_seq_cst);
        for (Client &c : clients_) {
            if (!c.active.exchange(false, std::memory_order_seq_cst))
                continue;
            activeClients_.fetch_sub(1, std::memory_order_relaxed);
            if (!suspended_)
                (*driver_)->StopIO(driver_, driverDevice_, c.clientId);
        }
    }
    std::unique_lock threads(threadMutex_);
    threadEnded_.wait(threads, [&] { return threads_ == 0; });
    while (inCycle_.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

bool HostedIo::cycle(UInt32 frames, std::optional<Float64> inputSample, std::optional<Float64> outputSample)
{
    if (frames == 0 || frames > capacity_)
        return false;
    // Seq-cst: a suspend that sets the pause and then sees no cycle counted is never overtaken by one.
    inCycle_.fetch_add(1, std::memory_order_seq_cst);
    if (paused_.load(std::memory_order_seq_cst) || stopping_.load(std::memory_order_seq_cst)) {
        inCycle_.fetch_sub(1, std::memory_order_release);
        return false;
    }
    const std::uint64_t sample = sampleTime_.load(std::memory_order_relaxed); // relaxed: this thread's own counter
    const Float64 ticks = ticksPerFrame_.load(std::memory_order_relaxed);
    const Float64 zeroSample = zeroSample_.load(std::memory_order_relaxed);
    const std::uint64_t zeroHost = zeroHost_.load(std::memory_order_relaxed);
    const auto stamp = [&](Float64 at) {
        AudioTimeStamp t{};
        t.mSampleTime = at;
        t.mHostTime = zeroHost + std::uint64_t(std::max(0.0, at - zeroSample) * ticks);
        t.mRateScalar = 1.0;
        t.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
        return t;
    };
    AudioServerPlugInIOCycleInfo info{};
    info.mNominalIOBufferFrameSize = frames;
    info.mInputTime = stamp(inputSample.value_or(Float64(sample)));
    info.mOutputTime = stamp(outputSample.value_or(Float64(sample)));
    info.mMainHostTime = stamp(Float64(sample));
    info.mDeviceHostTicksPerFrame = ticks;
    const AudioTimeStamp now = info.mMainHostTime;
    const AudioTimeStamp procOutputTime = stamp(info.mOutputTime.mSampleTime + frames);
    const std::size_t samples = std::size_t(frames) * kChannels;
    std::memset(mix_.get(), 0, samples * sizeof(float));
    UInt32 writer = 0;
    bool any = false;
    for (Client &c : clients_) {
        c.busy.store(true, std::memory_order_seq_cst); // seq-cst: see Client
        if (!c.active.load(std::memory_order_seq_cst)) {
            c.busy.store(false, std::memory_order_release);
            continue;
        }
        any = true;
        ProcEntry &proc = *c.proc;
        if (proc.started.load(std::memory_order_relaxed)) { // relaxed: a stop seen one cycle late is harmless
            (*driver_)->DoIOOperation(driver_, driverDevice_, inputStream_, c.clientId,
                kAudioServerPlugInIOOperationReadInput, frames, &info, c.input.get(), nullptr);
            std::memset(c.output.get(), 0, samples * sizeof(float));
            AudioBufferList in{1, {{kChannels, UInt32(samples * sizeof(float)), c.input.get()}}};
            AudioBufferList out{1, {{kChannels, UInt32(samples * sizeof(float)), c.output.get()}}};
            proc.proc(registryDevice_, &now, &in, &info.mInputTime, &out, &procOutputTime, proc.clientData);
            const float *played = c.output.get();
            for (std::size_t i = 0; i < samples; ++i)
                mix_[i] += played[i];
            writer = writer ? writer : c.clientId;
        }
        c.busy.store(false, std::memory_order_release); // release: the cycle's use of the slot ends here
    }
    if (writer)
        (*driver_)->DoIOOperation(driver_, driverDevice_, outputStream_, writer,
            kAudioServerPlugInIOOperationWriteMix, frames, &info, mix_.get(), nullptr);
    // Relaxed: read by the next cycle only; with no client the timeline is left to the next start's anchor.
    if (any)
        sampleTime_.store(sample + frames, std::memory_order_relaxed);
    inCycle_.fetch_sub(1, std::memory_order_release); // release: the cycle's work happens before its end
    return writer != 0;
}

void HostedIo::runThread()
{
    pthread_setname_np(threadName_.c_str());
    // Best effort, as the audio server's IO threads run time-constrained; without the right it runs as it is.
    parv::platform::becomeRealtime(30);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        if (stopping_.load(std::memory_order_acquire) || activeClients_.load(std::memory_order_acquire) == 0) {
            threadRunning_.store(false, std::memory_order_seq_cst);
            // A client that started just now, after the count read above, found the thread still running.
            if (stopping_.load(std::memory_order_seq_cst) || activeClients_.load(std::memory_order_seq_cst) == 0
                || threadRunning_.exchange(true))
                break;
        }
        UInt32 frames = bufferFrames_.load(std::memory_order_relaxed);
        frames = frames == 0 || frames > capacity_ ? capacity_ : frames;
        const Float64 rate = rate_.load(std::memory_order_relaxed);
        addNanoseconds(next, std::int64_t(double(frames) * 1e9 / (rate > 0 ? rate : 48000.0)));
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        cycle(frames, {}, {});
    }
    std::lock_guard threads(threadMutex_);
    --threads_;
    threadEnded_.notify_all();
}

} // namespace parv::platform::server
