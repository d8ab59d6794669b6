#pragma once

// The device-work service: one per process, with two detached threads. The prepare thread turns one submitted
// request into a prepared audio session (devices opened, host built); the retire thread destroys the leases the
// main thread gave up. Every public operation runs on the main thread and never waits for those threads: the
// hand-over is a few atomics, and the service's mutex is held only around the threads' own waits.

#include "devices/AudioDeviceRequest.h"
#include "devices/AudioSessionLease.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace parv::engine {

class AudioDeviceWork {
public:
    // What the prepare thread made of one request; owned by one place at a time (pending, result, taker).
    struct Result {
        AudioDeviceRequest request;
        std::shared_ptr<AudioSessionLease> lease;
        bool prepared = false;
        bool retryable = false; // the preparation failed on a device failure worth retrying
        bool deviceLeft = false; // and its device had left the system
        QString message;
        WasapiAudio::InitialOutputBindingDiagnostic diagnostic;
    };

    enum SlotState : std::uint32_t { Free = 0, Reserved = 1, Queued = 2, Retiring = 3 };
    static constexpr int SlotCount = 4; // slot 0: the submitted session; 1 to 3: auxiliary reservations
    static constexpr int MaxRetiredSources = 64;
    static constexpr int MaxReservedInputs = 128;

    struct Slot;
    struct State;

    // In the order of the device-work report.
    struct Counts {
        std::int32_t workers = 0;
        bool busy = false;
        bool result = false;        // a result waits to be taken
        std::uint32_t reserved = 0; // slots not free
        std::uint32_t retiring = 0; // slots queued or retiring
        std::int32_t reservedInputs = 0;
        std::int32_t reservedOutputs = 0;
        std::int32_t reservedEndpoints = 0;
        std::uint64_t submitted = 0;
        std::uint64_t completed = 0;
        std::uint64_t destroyed = 0;
    };

    // Null when a service was already created in this process (even one since closed) or a thread could not start.
    static std::shared_ptr<AudioDeviceWork> create();
    // Closes: the threads end once every result and lease is retired.
    ~AudioDeviceWork();
    AudioDeviceWork(const AudioDeviceWork &) = delete;
    AudioDeviceWork &operator=(const AudioDeviceWork &) = delete;

    void close();
    bool submit(AudioDeviceRequest request, QString &error);
    std::unique_ptr<Result> takeResult();
    bool deviceIdle() const;
    bool idle() const;
    bool retirementPending() const;
    Counts counts() const;

    static std::int32_t activeWorkers();
    // True once no device-work thread is alive, polling every 1 ms; false at the time-out.
    static bool waitForIdle(int milliseconds);
    // For test programs, which live through many engines in one process: when every thread of the services
    // made so far has ended, the next create() makes one again, as in a fresh process. False, and the claim
    // kept, while a thread is still alive.
    static bool releaseClaimWhenIdle();

    std::shared_ptr<AudioSessionLease> reserveSourceRetirement(int count, QString &error);
    std::shared_ptr<AudioSessionLease> reserveAuxiliaryRetirement(int count, QString &error);
    std::shared_ptr<AudioSessionLease> reserveRoutingRetirement(QString &error);

private:
    explicit AudioDeviceWork(std::shared_ptr<State> state);

    std::shared_ptr<State> state;
};

} // namespace parv::engine
