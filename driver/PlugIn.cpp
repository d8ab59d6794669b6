// The factory, the interface table and the plug-in's life: reference count, host, configuration changes.

#include "DriverEntries.h"
#include "DriverState.h"
#include "hostrt/Dispatch.h"
#include "time/MachTime.h"

#include <cstring>

namespace parv::audiodriver {

namespace {

// Declared ahead of their bodies because the table below takes their addresses.
HRESULT ParvAudio_QueryInterface(void *driver, REFIID uuid, LPVOID *outInterface);
ULONG ParvAudio_AddRef(void *driver);
ULONG ParvAudio_Release(void *driver);
OSStatus ParvAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus ParvAudio_CreateDevice(
    AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo *, AudioObjectID *);
OSStatus ParvAudio_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID);
OSStatus ParvAudio_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo *);
OSStatus ParvAudio_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo *);
OSStatus ParvAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void *);
OSStatus ParvAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void *);

// Filled by position; the leading null is the reserved slot of the COM layout. Several neighbours
// share a type (AddRef and Release, StartIO and StopIO, Begin and End), so swapping them compiles
// and only fails at run time.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    ParvAudio_QueryInterface,
    ParvAudio_AddRef,
    ParvAudio_Release,
    ParvAudio_Initialize,
    ParvAudio_CreateDevice,
    ParvAudio_DestroyDevice,
    ParvAudio_AddDeviceClient,
    ParvAudio_RemoveDeviceClient,
    ParvAudio_PerformDeviceConfigurationChange,
    ParvAudio_AbortDeviceConfigurationChange,
    ParvAudio_HasProperty,
    ParvAudio_IsPropertySettable,
    ParvAudio_GetPropertyDataSize,
    ParvAudio_GetPropertyData,
    ParvAudio_SetPropertyData,
    ParvAudio_StartIO,
    ParvAudio_StopIO,
    ParvAudio_GetZeroTimeStamp,
    ParvAudio_WillDoIOOperation,
    ParvAudio_BeginIOOperation,
    ParvAudio_DoIOOperation,
    ParvAudio_EndIOOperation,
};
// A COM object is a pointer to a pointer to its table, so this extra level must exist in static
// storage: its address is the driver reference handed to the host.
AudioServerPlugInDriverInterface *gInterfacePointer = &gInterface;

bool sameUuid(const CFUUIDBytes &a, const CFUUIDBytes &b)
{
    return std::memcmp(a.byte, b.byte, sizeof a.byte) == 0;
}

// Both accepted ids yield the same static object, and each success counts one reference. The
// output is written only on success.
HRESULT ParvAudio_QueryInterface(void *driver, REFIID uuid, LPVOID *outInterface)
{
    if (driver != gDriverRef)
        return kAudioHardwareBadObjectError;
    if (!outInterface)
        return kAudioHardwareIllegalOperationError;
    if (!sameUuid(uuid, IUnknownUUID) && !sameUuid(uuid, kAudioServerPlugInDriverInterfaceUUID))
        return E_NOINTERFACE;
    {
        std::lock_guard state(gPlugIn_StateMutex);
        // Saturates: at 4294967295 the count stays put, where a plain increment would wrap to 0.
        if (gPlugIn_RefCount != ~0u)
            ++gPlugIn_RefCount;
    }
    *outInterface = gDriverRef;
    return 0;
}

ULONG ParvAudio_AddRef(void *driver)
{
    if (driver != gDriverRef)
        return 0;
    std::lock_guard state(gPlugIn_StateMutex);
    if (gPlugIn_RefCount != ~0u)
        ++gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

ULONG ParvAudio_Release(void *driver)
{
    if (driver != gDriverRef)
        return 0;
    std::lock_guard state(gPlugIn_StateMutex);
    // A surplus release leaves the count at 0; an unsigned decrement would wrap it to 4294967295.
    if (gPlugIn_RefCount > 0)
        --gPlugIn_RefCount; // the driver is static: nothing is freed
    return gPlugIn_RefCount;
}

OSStatus ParvAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host)
{
    if (driver != gDriverRef)
        return kAudioHardwareBadObjectError;
    // Only the pointer is kept, so the host's table has to outlive its use here. While it is null,
    // notices and rate requests are dropped.
    gPlugIn_Host.store(host, std::memory_order_release); // release: the host table is read through it
    // State mutex first, IO mutex second, the same order as in the configuration change; taking
    // them the other way round elsewhere could deadlock.
    std::lock_guard state(gPlugIn_StateMutex);
    std::lock_guard io(gDevice_IOMutex);
    gDevice_HostTicksPerFrame = hostTicksPerFrame(gDevice_SampleRate);
    return kAudioHardwareNoError;
}

OSStatus ParvAudio_CreateDevice(
    AudioServerPlugInDriverRef driver, CFDictionaryRef, const AudioServerPlugInClientInfo *, AudioObjectID *)
{
    return driver == gDriverRef ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

OSStatus ParvAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID)
{
    return driver == gDriverRef ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

// Client details are ignored and nothing is registered; only the driver and device are checked.
OSStatus ParvAudio_AddDeviceClient(
    AudioServerPlugInDriverRef driver, AudioObjectID deviceID, const AudioServerPlugInClientInfo *)
{
    return driver == gDriverRef && deviceID == Device ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus ParvAudio_RemoveDeviceClient(
    AudioServerPlugInDriverRef driver, AudioObjectID deviceID, const AudioServerPlugInClientInfo *)
{
    return driver == gDriverRef && deviceID == Device ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// The action number is the new rate itself: a request made with 48000 comes back as changeAction
// 48000 and is stored as 48000.0. Any other action than the two listed rates gets the same error
// as a wrong object.
OSStatus ParvAudio_PerformDeviceConfigurationChange(
    AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt64 changeAction, void *)
{
    if (driver != gDriverRef || deviceID != Device || (changeAction != 44100 && changeAction != 48000))
        return kAudioHardwareBadObjectError;
    std::lock_guard state(gPlugIn_StateMutex);
    // Running IO depends on the current rate, so the change is refused and both rate and ticks
    // stay as they were.
    if (gDevice_IOIsRunning > 0)
        return kAudioHardwareIllegalOperationError;
    // Rate and ticks per frame are replaced with both mutexes held, so a reader holding either one
    // never sees this new rate paired with the old ticks.
    std::lock_guard io(gDevice_IOMutex);
    gDevice_SampleRate = Float64(changeAction);
    gDevice_HostTicksPerFrame = hostTicksPerFrame(gDevice_SampleRate);
    return kAudioHardwareNoError;
}

// Nothing to roll back: a request stores no pending rate, and the rate is written only when the
// change is performed.
OSStatus ParvAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt64,
    void *)
{
    return driver == gDriverRef && deviceID == Device ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

void askForRate(void *context)
{
    // The pointer is never dereferenced; its value is the rate, so there is no context to allocate
    // or free.
    const auto rate = UInt64(reinterpret_cast<std::uintptr_t>(context));
    // Acquire: pairs with Initialize's release of the host pointer.
    if (AudioServerPlugInHostRef host = gPlugIn_Host.load(std::memory_order_acquire))
        host->RequestDeviceConfigurationChange(host, Device, rate, nullptr);
}

} // namespace

// The extern declaration in DriverState.h gives this const external linkage; without it the name
// would be local to this source. It is an address constant, hence valid before any dynamic
// initialisation.
AudioServerPlugInDriverRef const gDriverRef = &gInterfacePointer;

std::mutex gPlugIn_StateMutex;
std::mutex gDevice_IOMutex;
std::uint32_t gPlugIn_RefCount = 0;
std::atomic<AudioServerPlugInHostRef> gPlugIn_Host{nullptr};
Float64 gDevice_SampleRate = 48000;
// Stays 0 until Initialize computes it from the rate above.
Float64 gDevice_HostTicksPerFrame = 0;
std::atomic<Float32> gMonitorVolume{1.0f};
std::atomic<std::uint32_t> gMonitorMute{0};
std::atomic<std::uint8_t> gStream_Input_IsActive{1};
std::atomic<std::uint8_t> gStream_Output_IsActive{1};

// The time base gives nanoseconds per tick as numer/denom. With 125/3 that is 1e9 * 3 / 125 =
// 24,000,000 ticks a second, or 500 per frame at 48000. The fraction is kept for rates that do not
// divide evenly. The rate must not be zero.
Float64 hostTicksPerFrame(Float64 sampleRate)
{
    mach_timebase_info_data_t timebase{1, 1};
    mach_timebase_info(&timebase);
    return 1e9 * Float64(timebase.denom) / Float64(timebase.numer) / sampleRate;
}

// The host may call back into the driver from inside this notice, and std::mutex is not recursive,
// which is why callers must hold neither lock.
void reportChanged(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses)
{
    // Acquire: pairs with Initialize's release of the host pointer.
    if (AudioServerPlugInHostRef host = gPlugIn_Host.load(std::memory_order_acquire))
        host->PropertiesChanged(host, object, count, addresses);
}

// Returns before the host has been asked, so the host's reaction does not run inside the caller's
// own property call. The cast drops any fraction: 44100.0 travels as 44100.
void requestRateChange(Float64 sampleRate)
{
    dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
        reinterpret_cast<void *>(std::uintptr_t(sampleRate)), askForRate);
}

} // namespace parv::audiodriver

// The bundle's one exported function, named in its information file.
extern "C" __attribute__((visibility("default"))) void *ParvAudio_Create(
    CFAllocatorRef, const CFUUIDBytes *requestedType)
{
    using namespace parv::audiodriver;
    if (!requestedType || !sameUuid(*requestedType, kAudioServerPlugInTypeUUID))
        return nullptr;
    // Handed out without counting a reference; the first QueryInterface takes the count from 0 to
    // 1.
    return gDriverRef;
}
