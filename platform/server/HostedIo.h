#pragma once

// The IO of a hosted driver's device: its started clients (one per started IO procedure, each an IO client
// of the driver) and the cycle that runs them: for each client a read-input into its own buffer and its IO
// procedure, then one write-mix of the sum of what they played. Buffers are made when a client starts; the
// cycle allocates nothing, takes no lock and waits for nothing. Under the real-time clock one thread runs
// the device's cycles while any client is started.

#include "hal/AudioServerPlugIn.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace parv::platform::sim::detail {
struct ProcEntry;
}

namespace parv::platform::server {

class HostedIo {
public:
    static constexpr UInt32 kMaxClients = 16;
    static constexpr UInt32 kChannels = 2; // the driver's streams: interleaved stereo Float32

    HostedIo(AudioServerPlugInDriverRef driver, AudioObjectID driverDevice, AudioObjectID inputStream,
        AudioObjectID outputStream, AudioObjectID registryDevice, UInt32 capacityFrames, const QString &deviceName);
    ~HostedIo();
    HostedIo(const HostedIo &) = delete;
    HostedIo &operator=(const HostedIo &) = delete;

    OSStatus start(const std::shared_ptr<sim::detail::ProcEntry> &proc, UInt32 bufferFrames);
    void stop(const sim::detail::ProcEntry *proc);
    bool cycle(UInt32 frames, std::optional<Float64> inputSample, std::optional<Float64> outputSample);
    void setBufferFrames(UInt32 frames) { bufferFrames_.store(frames, std::memory_order_relaxed); }

    // A configuration change: every started client's driver IO stops (no cycle runs until resume), then
    // starts again on the driver's new timeline.
    void suspend();
    void resume();
    // Stops every client and waits until the device thread has ended.
    void stopAll();

private:
    struct Client {
        // Seq-cst flags: a cycle marks the slot busy then checks it is active; a start that reuses a slot
        // clears active (earlier) then waits for busy to clear.
        std::atomic<bool> active{false};
        std::atomic<bool> busy{false};
        std::shared_ptr<sim::detail::ProcEntry> proc; // written only while inactive and not busy
        UInt32 clientId = 0;
        std::unique_ptr<float[]> input, output; // capacity × 2 each, made once
    };

    void anchor(UInt32 clientId); // the timeline from the driver's zero time stamp (clientsMutex_ held)
    void runThread();

    AudioServerPlugInDriverRef driver_;
    AudioObjectID driverDevice_, inputStream_, outputStream_, registryDevice_;
    UInt32 capacity_;
    std::string threadName_;
    std::unique_ptr<float[]> mix_;
    Client clients_[kMaxClients];

    std::mutex clientsMutex_; // start, stop, suspend, resume (never taken by a cycle)
    UInt32 nextClientId_ = 1;
    bool suspended_ = false;
    std::atomic<bool> paused_{false};
    std::atomic<unsigned> activeClients_{0};
    std::atomic<unsigned> inCycle_{0};
    std::atomic<UInt32> bufferFrames_{512};

    // The timeline: written while no client is active or while paused, read by cycles.
    std::atomic<std::uint64_t> sampleTime_{0};
    std::atomic<Float64> zeroSample_{0}, ticksPerFrame_{0};
    std::atomic<std::uint64_t> zeroHost_{0};
    std::atomic<Float64> rate_{48000};

    std::atomic<bool> threadRunning_{false};
    std::atomic<bool> stopping_{false};
    std::mutex threadMutex_;
    std::condition_variable threadEnded_;
    unsigned threads_ = 0; // under threadMutex_
};

} // namespace parv::platform::server
