#pragma once

// The driver's process-wide state: fixed objects, plain static data, two mutexes. Everything here is
// hidden inside the module; only the factory is exported.

#include "hal/AudioServerPlugIn.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace parv::audiodriver {

enum ObjectId : AudioObjectID { PlugIn = 1, Device = 3, InputStream = 4, OutputStream = 8, Volume = 9, Mute = 10 };

inline constexpr std::uint32_t kRingFrames = 16384; // a power of two: index = sample time & (size - 1)
inline constexpr std::uint64_t kRingMask = kRingFrames - 1;
inline constexpr std::uint64_t kLoopbackFrames = 2048;
inline constexpr std::uint32_t kMaxClients = 64;
inline constexpr float kMinimumDecibels = -96.0f;

// One frame of the loopback ring, a sequence lock of its own: even when stable, odd while a writer fills it.
struct RingEntry {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> sampleTime{0};
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint64_t> frame{0}; // left Float32 bits low, right high
};
static_assert(sizeof(RingEntry) == 32);

extern AudioServerPlugInDriverRef const gDriverRef;

extern std::mutex gPlugIn_StateMutex; // reference count, clients, rate reads, stream activity
extern std::mutex gDevice_IOMutex;    // timing: rate writes, ticks per frame, anchor (taken second)
extern std::uint32_t gPlugIn_RefCount;
extern std::atomic<AudioServerPlugInHostRef> gPlugIn_Host;
extern Float64 gDevice_SampleRate;
extern Float64 gDevice_HostTicksPerFrame;
extern std::atomic<Float32> gMonitorVolume;
extern std::atomic<std::uint32_t> gMonitorMute;
extern std::atomic<std::uint8_t> gStream_Input_IsActive;
extern std::atomic<std::uint8_t> gStream_Output_IsActive;
extern bool gParvClientUsed[kMaxClients];
extern UInt32 gParvClients[kMaxClients];
extern std::uint32_t gDevice_IOIsRunning;
extern std::atomic<std::uint8_t> gParvRunning;
extern std::uint64_t gDevice_AnchorHostTime;
extern std::atomic<std::uint64_t> gParvEpoch;
extern RingEntry gParvRing[kRingFrames];

// Host ticks per frame at a rate, from the host clock's time base.
Float64 hostTicksPerFrame(Float64 sampleRate);
// Opens a new timeline; at the last epoch only stops the running flag. Caller holds gPlugIn_StateMutex.
void advanceEpoch();
// Tells the host of changed properties of one object; never called with a driver mutex held.
void reportChanged(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses);
// Asks the host, from the global queue, for a change of the nominal rate.
void requestRateChange(Float64 sampleRate);

enum class Direction { Read, Write };
void ParvTransfer(Direction direction, std::uint64_t firstSampleTime, UInt32 frames, void *buffer,
    std::uint64_t epoch);

} // namespace parv::audiodriver
