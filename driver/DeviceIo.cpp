// IO clients, the device clock and the IO operations. StartIO, StopIO and GetZeroTimeStamp run on the
// server's threads under the driver's mutexes; the IO operations run on IO threads and take no lock.

#include "DriverEntries.h"
#include "DriverState.h"
#include "time/MachTime.h"

#include <cmath>
#include <cstring>

namespace parv::audiodriver {

// Keeps the table of clients doing IO, derives the device clock from the host time of the first
// start, and hands audio blocks to ParvTransfer under an epoch that tells one timeline from the
// next. The first StartIO sets the anchor, advances the epoch and raises the running flag; the
// last StopIO drops the flag. DoIOOperation reads the epoch, the flag and the stream's switch as
// atomics, so while any of them says stop, reads give silence and writes are dropped. StartIO
// takes the state mutex before the IO mutex, and other code must keep that order.
bool gParvClientUsed[kMaxClients];
UInt32 gParvClients[kMaxClients];
std::uint32_t gDevice_IOIsRunning = 0;
// Mirrors whether gDevice_IOIsRunning is above zero in a form IO threads can read without the
// state mutex.
std::atomic<std::uint8_t> gParvRunning{0};
std::uint64_t gDevice_AnchorHostTime = 0;
std::atomic<std::uint64_t> gParvEpoch{1};

namespace {

bool isDevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceID)
{
    return driver == gDriverRef && deviceID == Device;
}

// Sample times the ring can index without losing integer precision in a Float64.
constexpr Float64 kLastSampleTime = 4503599627354112.0; // 2^52 - 16384

// Accepts only flagged, finite, non-negative whole sample times, so DoIOOperation can turn them
// into an integer exactly: 480 passes, 480.5 and -1 do not.
bool validSampleTime(const AudioTimeStamp &time)
{
    const Float64 t = time.mSampleTime;
    return (time.mFlags & kAudioTimeStampSampleTimeValid) != 0 && std::isfinite(t) && t >= 0 && t == std::floor(t)
        && t <= kLastSampleTime;
}

} // namespace

// Call with the state mutex held: the load and the store are separate steps, which is enough only
// while there is one writer at a time.
void advanceEpoch()
{
    // Release: IO threads that acquire the new epoch or the cleared flag drop frames of the old timeline.
    const std::uint64_t epoch = gParvEpoch.load(std::memory_order_relaxed);
    // At its largest value the epoch stays put, since wrapping would reuse old numbers; IO is
    // stopped instead, and StartIO then refuses new clients.
    if (epoch == ~std::uint64_t(0))
        gParvRunning.store(0, std::memory_order_release);
    else
        gParvEpoch.store(epoch + 1, std::memory_order_release);
}

OSStatus ParvAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    std::lock_guard state(gPlugIn_StateMutex);
    int freeSlot = -1;
    // The scan goes on after a free slot is found, because a client already started must be
    // refused wherever it sits. The last free slot wins: with 0 and 3 free, 3 is taken.
    for (std::uint32_t i = 0; i < kMaxClients; ++i) {
        if (gParvClientUsed[i] && gParvClients[i] == clientID)
            return kAudioHardwareIllegalOperationError;
        if (!gParvClientUsed[i])
            freeSlot = int(i);
    }
    if (freeSlot < 0 || gParvEpoch.load(std::memory_order_relaxed) == ~std::uint64_t(0))
        return kAudioHardwareIllegalOperationError;
    // Only the first client begins a timeline; later ones join the running clock. The anchor is
    // written under the IO mutex because GetZeroTimeStamp reads it under that one.
    if (gDevice_IOIsRunning == 0) {
        std::lock_guard io(gDevice_IOMutex);
        gDevice_AnchorHostTime = mach_absolute_time();
        advanceEpoch();
        // Release: an IO thread that sees the flag also sees the new epoch.
        gParvRunning.store(1, std::memory_order_release);
    }
    gParvClients[freeSlot] = clientID;
    gParvClientUsed[freeSlot] = true;
    ++gDevice_IOIsRunning;
    return kAudioHardwareNoError;
}

OSStatus ParvAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    std::lock_guard state(gPlugIn_StateMutex);
    // An unknown client falls out of the loop to the error with the count untouched, so a repeated
    // stop cannot end another client's IO.
    for (std::uint32_t i = 0; i < kMaxClients; ++i) {
        if (!gParvClientUsed[i] || gParvClients[i] != clientID)
            continue;
        gParvClientUsed[i] = false;
        if (--gDevice_IOIsRunning == 0)
            gParvRunning.store(0, std::memory_order_release); // release: pairs with the IO threads' acquire
        return kAudioHardwareNoError;
    }
    return kAudioHardwareIllegalOperationError;
}

OSStatus ParvAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32,
    Float64 *outSampleTime, UInt64 *outHostTime, UInt64 *outSeed)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    if (!outSampleTime || !outHostTime || !outSeed)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard io(gDevice_IOMutex);
    // The clock is reported in whole ring lengths since the anchor. After 2.5 periods n is 2, so
    // the sample time is 2 * kRingFrames and the host time the anchor plus two periods.
    const Float64 period = gDevice_HostTicksPerFrame * kRingFrames;
    const std::uint64_t now = mach_absolute_time();
    // A time before the anchor would wrap in the unsigned subtraction, so it counts as zero
    // elapsed.
    const Float64 elapsed = now > gDevice_AnchorHostTime ? Float64(now - gDevice_AnchorHostTime) : 0.0;
    const std::uint64_t n = period > 0 ? std::uint64_t(std::floor(elapsed / period)) : 0;
    *outSampleTime = Float64(kRingFrames) * Float64(n);
    *outHostTime = gDevice_AnchorHostTime + std::uint64_t(Float64(n) * period);
    *outSeed = gParvEpoch.load(std::memory_order_relaxed); // relaxed: epoch writers hold the state mutex, not this one
    return kAudioHardwareNoError;
}

OSStatus ParvAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32,
    UInt32 operationID, Boolean *outWillDo, Boolean *outWillDoInPlace)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    const bool willDo =
        operationID == kAudioServerPlugInIOOperationWriteMix || operationID == kAudioServerPlugInIOOperationReadInput;
    if (outWillDo)
        *outWillDo = willDo;
    if (outWillDoInPlace)
        *outWillDoInPlace = 1;
    return kAudioHardwareNoError;
}

OSStatus ParvAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32, UInt32,
    UInt32, const AudioServerPlugInIOCycleInfo *)
{
    return isDevice(driver, deviceID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus ParvAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32, UInt32,
    UInt32, const AudioServerPlugInIOCycleInfo *)
{
    return isDevice(driver, deviceID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus ParvAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, AudioObjectID streamID,
    UInt32, UInt32 operationID, UInt32 frames, const AudioServerPlugInIOCycleInfo *cycleInfo, void *ioMainBuffer,
    void *)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    const bool read = operationID == kAudioServerPlugInIOOperationReadInput;
    if (!read && operationID != kAudioServerPlugInIOOperationWriteMix)
        return kAudioHardwareUnsupportedOperationError;
    // Each direction has its own stream: reads must name the input stream, mixes the output
    // stream.
    if (streamID != (read ? InputStream : OutputStream))
        return kAudioHardwareBadObjectError;
    if (frames > kRingFrames)
        return kAudioHardwareIllegalOperationError;
    if (frames == 0)
        return kAudioHardwareNoError;
    if (!ioMainBuffer)
        return kAudioHardwareIllegalOperationError;
    // Cleared before the time stamp and running checks, so a read that ends early leaves silence,
    // not old memory. A frame is two Float32 samples, 8 bytes.
    if (read)
        std::memset(ioMainBuffer, 0, std::size_t(frames) * 8);
    if (!cycleInfo || !validSampleTime(read ? cycleInfo->mInputTime : cycleInfo->mOutputTime))
        return kAudioHardwareIllegalOperationError;
    // Acquire: the epoch's change is published by release; frames are tagged with the epoch seen here.
    const std::uint64_t epoch = gParvEpoch.load(std::memory_order_acquire);
    const std::atomic<std::uint8_t> &active = read ? gStream_Input_IsActive : gStream_Output_IsActive;
    // Acquire: pairs with the release stores of StartIO, StopIO and the stream switches.
    if (gParvRunning.load(std::memory_order_acquire) != 1 || active.load(std::memory_order_acquire) == 0)
        return kAudioHardwareNoError;
    // Already checked above to be whole and in range, so the conversion to an integer loses
    // nothing.
    const AudioTimeStamp &time = read ? cycleInfo->mInputTime : cycleInfo->mOutputTime;
    ParvTransfer(read ? Direction::Read : Direction::Write, std::uint64_t(time.mSampleTime), frames, ioMainBuffer,
        epoch);
    return kAudioHardwareNoError;
}

} // namespace parv::audiodriver
