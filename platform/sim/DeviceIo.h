#pragma once

// Test controls of the simulated devices' IO (the HAL's IO procedure calls are in hal/CoreAudio.h).
//
// A started IO procedure is called once per device cycle with the buffers of the streams it uses ('suse'
// turns a stream's data pointer null) and with time stamps. Two clocks:
//   - manual (sim::setManualClock(true)): nothing runs by itself; a test runs cycles with runCycle on a
//     thread of its own choosing, with chosen frames and time stamps; listeners run on the changing thread;
//   - real time (the default, as in the service): one thread per started device wakes on absolute
//     CLOCK_MONOTONIC deadlines, one buffer ('fsiz') per period; listeners run on one notification thread
//     (the changing call returns once they ran).
// No simulator lock is held while a procedure runs, and stopping or destroying a procedure never waits for
// a cycle in progress. Inputs play their signal (or their endpoint, sim/DeviceEndpoint.h); what outputs
// play is kept for tests (recorded) and written to the device's record file, if it names one.

#include "hal/CoreAudio.h"
#include "sim/Simulator.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace parv::platform::sim {

struct CycleTimes {
    std::optional<AudioTimeStamp> input;  // default: the device's running sample time at the cycle's host time
    std::optional<AudioTimeStamp> output; // default: one buffer after the input time
    // When the cycle is due on the device's clock (host ns), which its "now" stamp carries; default: now.
    // A device thread passes its deadline, as the audio server stamps cycles from the device's time line
    // and not from when its thread happened to wake.
    std::optional<std::uint64_t> hostTime;
};

// Runs one cycle of every started procedure of the device on the calling thread; false when none runs.
bool runCycle(AudioObjectID device, UInt32 frames, const CycleTimes &times = {});
// Runs count cycles of frames each, advancing the manual clock by each cycle's duration.
bool runCycles(AudioObjectID device, UInt32 frames, unsigned count);

// Wraps every procedure call on every IO thread (for instance in a real-time trap); empty to remove.
using ProcedureWrapper = std::function<void(const std::function<void()> &call)>;
void setProcedureWrapper(ProcedureWrapper wrapper);

// Output the device played since the last take: interleaved floats over all its output channels, at most
// the last 60 seconds.
std::vector<float> takeRecorded(AudioObjectID device);
// Replaces the device's input signal (decoded now); false with error for an unreadable WAV file.
bool setInputSignal(AudioObjectID device, const InputSignal &signal, QString &error);

// Stream and format changes, each with its notifications ('stm#', 'slay', 'sfmt', 'nsrt', 'fsiz').
AudioObjectID addStream(AudioObjectID device, bool input, const StreamSpec &stream);
void removeStream(AudioObjectID stream);
void setStreamFormat(AudioObjectID stream, const StreamSpec &spec);
void setNominalRate(AudioObjectID device, Float64 rate);
void setBufferFrames(AudioObjectID device, UInt32 frames);
// The 40-byte description of a stream spec at a rate.
AudioStreamBasicDescription describe(const StreamSpec &stream, Float64 rate);

// Timing: one stall of the next cycle, and a pseudo-random extra delay of up to jitter per cycle (the same
// sequence in every run). The device thread wakes that much later; under the manual clock runCycles
// advances the clock to each cycle's deadline plus its delay. Deadlines stay absolute either way.
void setIoTiming(AudioObjectID device, std::int64_t stallNanoseconds, std::int64_t jitterNanoseconds);

// A concurrent second call: at the nth clock read (clock_gettime_nsec_np) inside the next procedure call of
// the device, one more cycle of the device runs on another thread, and the first call goes on once it
// has returned. One-shot.
void callConcurrently(AudioObjectID device, unsigned nthClockRead);

// Parks the next IO thread of the device at its nth clock read (clock_gettime_nsec_np) inside a procedure
// call, until releaseParked(); waitParked blocks (real time, bounded) until one is parked.
void parkIoThread(AudioObjectID device, unsigned nthClockRead);
bool waitParked(std::int64_t timeoutNanoseconds);
void releaseParked();

// Number of procedures the device has registered, and how many are started.
std::size_t ioProcCount(AudioObjectID device);
std::size_t startedIoProcCount(AudioObjectID device);

} // namespace parv::platform::sim
