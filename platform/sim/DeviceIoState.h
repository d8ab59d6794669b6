#pragma once

// The simulator's IO state of one device: registered procedures, what its input plays, what its output
// keeps. Guarded by the registry lock, except the parts named otherwise. Only platform files include this.

#include "sim/DeviceEndpoint.h"
#include "sim/SampleRing.h"
#include "sim/SimulatorState.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parv::platform::sim::detail {

struct ProcEntry {
    AudioDeviceIOProcID id = nullptr; // opaque and unique: one procedure may be registered several times
    AudioDeviceIOProc proc = nullptr;
    void *clientData = nullptr;
    std::atomic<bool> started{false};
    std::vector<UInt32> inputUsage;  // one word per input stream; empty: all on
    std::vector<UInt32> outputUsage; // one word per output stream; empty: all on
};

// Audio decoded before start, at the device rate (interleaved, `channels` per frame).
struct DecodedSignal {
    InputSignal signal;
    std::vector<float> samples;
    UInt32 channels = 0;
    Float64 rate = 0;
};

// Writes a device's output into its WAV file on a thread of its own (SignalFiles.cpp).
class WavRecorder;

struct DeviceIo {
    AudioObjectID device = 0;
    std::vector<std::shared_ptr<ProcEntry>> procs;
    // Replaced under the registry lock; the IO thread takes its own reference at a cycle's start. The one
    // replaced waits for the next replacement to free it: a long file takes a while to free, which must not
    // happen under the lock the IO threads take every cycle, nor (but for two replacements in one cycle) on them.
    std::shared_ptr<const DecodedSignal> signal, replacedSignal;
    bool signalRestart = false;    // under the registry lock: the IO thread plays the signal from its start
    std::uint64_t signalFrame = 0; // next frame of the signal (IO thread)
    std::shared_ptr<DeviceEndpoint> endpoint;  // serves the device in place of signal and record
    std::shared_ptr<DeviceEndpoint> standIn;   // the live device's loop-back, when no endpoint serves it
    Float64 sampleTime = 0;
    std::uint64_t threadGeneration = 0;
    bool threadRunning = false;
    std::int64_t stallNanoseconds = 0;
    std::int64_t jitterNanoseconds = 0;
    std::uint64_t jitterState = 0; // the random delays' sequence, the same in every run
    QString recordPath;
    std::shared_ptr<WavRecorder> recorder;
    double clockPpm = 0; // the IO clock's error against the nominal rate
    // What this process's IO procedures played, kept while a system tap on the device hears this process.
    std::mutex ownOutputMutex;
    SampleRing ownOutput;
    UInt32 ownOutputChannels = 0;
    std::map<AudioObjectID, std::uint64_t> processFrames; // IO thread: each playing process's next frame

    std::mutex recordedMutex; // the test ring of played output, apart from the registry
    SampleRing recorded;
};

std::shared_ptr<DeviceIo> ioLocked(Registry &r, AudioObjectID device);
// The device's 'nsrt', or fallback when it has none.
Float64 nominalRateLocked(Registry &r, AudioObjectID device, Float64 fallback);

// Under the real-time clock, makes sure the device's thread runs (for a process that plays to it).
void ensureDeviceThreadLocked(Registry &r, AudioObjectID device);
// The name of a device's IO thread: "parv-io:" and the device's name (the system keeps what fits).
std::string ioThreadName(const QString &deviceName);
// Cycle periods: nominal frames at the device's rate, run fast or slow by its clock error.
inline double cycleNanoseconds(UInt32 frames, Float64 rate, double clockPpm)
{
    return double(frames) * 1e9 / (rate * (1.0 + clockPpm * 1e-6));
}

// Signals and record files (SignalFiles.cpp).
bool decodeSignal(const InputSignal &signal, Float64 rate, UInt32 channels, DecodedSignal &out, QString &error);
void renderSignal(const DecodedSignal &signal, std::uint64_t &frame, float *interleaved, UInt32 frames,
    UInt32 channels);
std::shared_ptr<WavRecorder> openRecorder(const QString &path, Float64 rate, UInt32 channels);
void appendRecording(WavRecorder &recorder, const float *interleaved, UInt32 frames, UInt32 channels);
std::shared_ptr<DeviceEndpoint> makeLoopback();

} // namespace parv::platform::sim::detail
