#pragma once

// The private state of a worker-backed plug-in handle and the steps its parts share. The audio thread, the
// monitor thread and the control thread all read it: the words they share are atomics, each changed as its
// comment says; the status words change only by compare-and-swap so that the first hard fault stays.

#include "plugins/isolated/DeadlinePolicy.h"
#include "plugins/isolated/ProcessTermination.h"
#include "plugins/isolated/WorkerPlugin.h"
#include "plugins/isolated/realtime/AudioTransport.h"

#include <parv/plugins/Protocol.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace parv::plugins {

enum class TransferFailure : std::uint8_t { None, TimeOut, Cancelled, Disconnected, WaitFailed };

bool isHardFault(PluginStatus status);

struct WorkerPlugin::Impl {
    // Suspension word: bits 0-1 the phase, bit 2 stop, bits 3-63 the token.
    static constexpr std::uint64_t kPhaseMask = 3;
    static constexpr std::uint64_t kStopBit = 4;
    static constexpr std::uint64_t kPausing = 1, kPaused = 2, kResuming = 3;

    PrepareOptions options; // without state and initial values
    int sharedFd = -1;
    int controlFd = -1;
    pid_t pid = 0;
    std::mutex processMutex; // guards reaped, exitCode and every wait for the child
    bool reaped = false;
    int exitCode = 259;
    protocol::SharedAudio *shared = nullptr;
    std::thread monitorThread;
    std::mutex controlMutex; // serialises control operations; the monitor only tries it

    // Release stores and acquire loads throughout: each of these words tells another thread that what
    // was written before it may be read.
    std::atomic<PluginStatus> status{PluginStatus::Starting};
    std::atomic<PluginStatus> faultStatus{PluginStatus::Ready};
    std::atomic<bool> renderEnabled{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> cancelRequested{false};
    std::atomic<int> activeRenders{0};
    std::unique_ptr<AudioTransport> transport; // made in prepare before any render
    DeadlinePolicy monitorPolicy;     // monitor thread only
    DeadlinePolicy suspensionPolicy;  // monitor thread only
    std::atomic<std::uint64_t> suspensionWord{0};
    std::uint64_t suspensionToken = 0; // control thread only
    ProcessTermination termination;
    std::atomic<std::uint64_t> streamGeneration{0};
    std::atomic<bool> hasHistory{false};              // audio thread sets, others read
    std::atomic<bool> historyInvalid{false};          // audio or control thread sets, all read
    std::atomic<bool> controlFailureContained{false}; // control thread sets, audio and monitor read
    std::atomic<bool> controlBroken{false};           // control thread sets, monitor reads
    std::atomic<bool> controlUnavailable{false};      // control thread sets, snapshot readers read
    std::atomic<bool> reconfigured{false};            // control thread, read by snapshots of the pause
    std::atomic<bool> prepared{false};                // set once prepare ends, read by the monitor
    std::atomic<TransferFailure> lastTransferFailure{TransferFailure::None};
    int workerPid = 0;
    std::uint32_t transportLatency = 0;
    // Bit 63 once the exit is known, bits 32-62 the signal, bits 0-31 the exit code.
    std::atomic<std::uint64_t> exitRecord{0};
    std::uint64_t frameSequence = 0; // control thread only
    std::string infoJson;
    bool lastReplyError = false;
    bool activeStateCapable = false;

    ~Impl();

    // Control exchange.
    bool exchange(protocol::Command command, void const *payload, std::size_t length, std::string &reply,
        std::string &error, std::atomic<bool> const *cancelFlag = nullptr, bool softTimeout = false,
        bool exitCapture = false);
    bool exchange(protocol::Command command, std::string const &payload, std::string &reply, std::string &error,
        std::atomic<bool> const *cancelFlag = nullptr, bool softTimeout = false, bool exitCapture = false)
    {
        return exchange(command, payload.data(), payload.size(), reply, error, cancelFlag, softTimeout, exitCapture);
    }
    bool transfer(bool sending, void *buffer, std::size_t length, std::int64_t deadlineMs, std::string &error,
        std::atomic<bool> const *cancelFlag);
    void failedTransfer(bool softTimeout);

    // Suspension.
    bool pause(std::string &error);
    void fadeOutAnswer();
    bool resume(std::string &error);
    bool quiesce(std::string &error);
    void failedSuspension();
    bool claimSuspension();
    bool advanceSuspension(std::uint64_t from, std::uint64_t to);

    // Status and faults.
    void applyStatusRule(PluginStatus next);
    // Cancellation overrides any status, still by compare-and-swap; returns the status it replaced.
    PluginStatus forceStatus(PluginStatus next)
    {
        PluginStatus current = status.load(std::memory_order_acquire);
        while (!status.compare_exchange_weak(current, next, std::memory_order_acq_rel)) {
        }
        return current;
    }
    void raiseHardFault(PluginStatus fault);
    PluginStatus fault(PluginStatus status);
    void setStopBit() { suspensionWord.fetch_or(kStopBit, std::memory_order_acq_rel); }
    bool stopBitSet() const { return (suspensionWord.load(std::memory_order_acquire) & kStopBit) != 0; }
    bool inactive() const
    {
        return cancelled.load(std::memory_order_acquire) || cancelRequested.load(std::memory_order_acquire)
            || historyInvalid.load(std::memory_order_acquire);
    }
    bool cancelledOrRequested() const
    {
        return cancelled.load(std::memory_order_acquire) || cancelRequested.load(std::memory_order_acquire);
    }
    bool cancelFlagSet() const
    {
        return options.cancelFlag && options.cancelFlag->load(std::memory_order_acquire);
    }
    protocol::WorkerState workerState() const
    {
        return protocol::WorkerState(shared ? shared->state.load(std::memory_order_acquire) : 0);
    }
    std::uint32_t restartFlags() const
    {
        return shared ? shared->restartFlags.load(std::memory_order_acquire) : 0;
    }
    bool restartPending() const; // worker RestartRequested with changed I/O or latency

    // Supervision.
    bool independentFault();
    int childState();
    void recordExit(int code, int signal);
    void monitorLoop();
    void observeSuspension();
    void containHardFault();
    void terminateOnce();
    void awaitTermination() const;
    void setBlockStop()
    {
        if (shared)
            shared->stop.store(1, std::memory_order_release); // the worker's loops leave
    }

    // Audio path.
    RenderResult renderState(std::int64_t expectedLatencyFrames);
    RenderResult processAudio(float const *input, float const *sidechain, float *output, float *answered,
        std::uint32_t frames, std::uint64_t expectedStreamGeneration);
    std::uint32_t latencyFrames() const;
    PluginSnapshot snapshot();

    // Prepare.
    bool verify(std::string &error);
};

std::int64_t steadyMilliseconds();

} // namespace parv::plugins
