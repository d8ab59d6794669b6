#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parv::plugins {

enum class PluginStatus : std::int32_t {
    Starting = 0,
    Ready = 1,
    Paused = 2,
    Late = 3,
    Crashed = 4,
    ProtocolError = 5,
    ProcessingError = 6,
    RestartRequired = 7,
    Cancelled = 8,
    Unsupported = 9,
    HistoryInvalidated = 10,
    TransportHeld = 11,
    DeadlineOverload = 12,
    ControlUnresponsive = 13,
};

// The status's text for reports; a value outside the enumeration reads as "history-invalidated".
constexpr const char *statusName(PluginStatus status)
{
    constexpr const char *kNames[] = {"starting", "ready", "paused", "late", "crashed", "protocol-error",
        "processing-error", "restart-required", "cancelled", "unsupported", "history-invalidated",
        "transport-held", "deadline-overload", "control-unresponsive"};
    const auto value = static_cast<std::int32_t>(status);
    return value >= 0 && value <= 13 ? kNames[value] : kNames[10];
}

// One consistent copy of an instance's status words, its shared block's words and its transport's
// counters. Block fields are 0 while no shared block is mapped.
struct PluginSnapshot {
    PluginStatus status = PluginStatus::Starting;
    std::uint32_t workerPid = 0;
    std::uint32_t transportLatencyFrames = 0;
    std::uint32_t pluginLatencyFrames = 0;
    std::uint32_t tailFrames = 0;
    std::uint32_t restartFlags = 0;
    std::uint64_t submittedBlocks = 0;
    std::uint64_t processedBlocks = 0;
    std::uint64_t lateBlocks = 0;
    std::uint64_t parameterRevision = 0;
    std::uint64_t dueBlocks = 0;
    std::uint64_t missedCallbacks = 0;
    std::uint64_t staleBlocks = 0;
    std::uint64_t callbackCount = 0;
    std::uint64_t streamGeneration = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t quantumFrames = 0;
    std::uint32_t maxBurstFrames = 0;
    bool lastCallbackGap = false;
    bool controlAvailable = false;
    bool terminationRequested = false;
    bool terminationConfirmed = false; // the worker is proved gone
    bool workerExitObserved = false;
    std::uint32_t workerExitCode = 0;
    std::uint32_t workerExitSignal = 0;
    PluginStatus faultStatus = PluginStatus::Ready;
    std::uint64_t renderGuard = 0; // the transport guard the counters were copied at
};

// A normalized value applied to a VST3 parameter once the plug-in is open.
struct InitialParameterValue {
    std::uint32_t id = 0;
    double value = 0.0;
};

// What a handle is prepared with. A plain copyable record.
struct PrepareOptions {
    std::string workerPath; // absolute path of the worker program
    std::string modulePath; // the VST3 bundle
    std::string classId;    // 32 hexadecimal digits
    std::string state;      // compact JSON as the state store keeps it; empty for none
    std::vector<InitialParameterValue> initialValues;
    std::uint32_t sampleRate = 48000;
    std::uint32_t maxBlockFrames = 512; // largest block one render call may carry
    std::uint32_t quantumFrames = 128;  // frames per audio packet
    std::int32_t timeoutMs = 15000;     // one control exchange, and the waits that share it
    bool sidechain = false;
    std::atomic<bool> const *cancelFlag = nullptr;     // the preparing job's cancellation
    std::shared_ptr<std::atomic<bool>> faultFlag;      // the run journal's fault flag, raised on a fault
};

// The state an active-state snapshot returned, with the revisions and timing it is valid for.
struct ActivePluginState {
    std::string state;
    std::uint64_t parameterRevision = 0;
    std::uint64_t requestRevision = 0;
    std::uint64_t streamGeneration = 0;
    std::uint64_t returnedRevision = 0;
    std::uint32_t latencyFrames = 0;
};

// Answers of renderState (Ok, Held or Failed) and render (any).
enum class RenderResult : std::int32_t {
    Ok = 0,
    Late = 1,   // rendered, but the transport fell short: the block is silence
    Held = 2,   // not rendered this time, nothing wrong with the data
    Failed = 3, // failed or unusable: silence
};
inline constexpr RenderResult kRenderOk = RenderResult::Ok;
inline constexpr RenderResult kRenderLate = RenderResult::Late;
inline constexpr RenderResult kRenderHeld = RenderResult::Held;
inline constexpr RenderResult kRenderFailed = RenderResult::Failed;

// The engine's handle of one VST3 plug-in running in a worker process.
// Effect records share it. renderState, render, renderAnswered, dryFallbackAllowed and invalidateHistory run on the
// producer thread without allocating or locking; snapshot and status on any thread. The control
// operations block for at most one control time-out per exchange and run on the instance's control
// thread; each returns false with one message (UTF-8). An instance that has no worker control refuses
// them.
class IsolatedPlugin {
public:
    virtual ~IsolatedPlugin() = default;

    // Launches a worker and opens the plug-in in it; none with one message in `error`.
    static std::unique_ptr<IsolatedPlugin> prepare(PrepareOptions const &options, std::string &error);

    virtual std::int32_t sampleRate() const = 0;
    virtual std::uint32_t maxBurstFrames() const = 0;
    virtual bool sidechainEnabled() const = 0;
    virtual std::uint32_t latencyFrames() const = 0; // at most 2147483647
    virtual std::uint32_t tailFrames() const = 0;
    virtual std::uint64_t streamGeneration() const = 0;
    virtual bool dryFallbackAllowed() const = 0;
    virtual PluginStatus status() const = 0;

    // Whether a block may be rendered now, for a caller that expects this total latency (negative: any).
    virtual RenderResult renderState(std::int64_t expectedLatencyFrames) const = 0;
    // Renders interleaved stereo frames; output may be input, sidechain may be null. A stream generation
    // other than 0 or the current one answers kRenderHeld. Every answer but kRenderOk leaves silence.
    virtual RenderResult render(float const *input, float const *sidechain, float *output, std::uint32_t frames,
        std::uint64_t expectedStreamGeneration) = 0;
    // render, giving each frame's share of the plug-in's answer in `answered` (frames floats): 1 where it
    // plays, 0 where none came; a late block keeps its answered frames, and a worker-backed instance fades its
    // answer out ahead of a missing packet and back in after it. Without that, answers are whole blocks.
    virtual RenderResult renderAnswered(float const *input, float const *sidechain, float *output, float *answered,
        std::uint32_t frames, std::uint64_t expectedStreamGeneration);
    // Once the instance has rendered, its history no longer belongs to any stream: it stops rendering
    // for good. Before its first render it does nothing.
    virtual void invalidateHistory() = 0;
    virtual PluginSnapshot snapshot() const = 0;
    // render with generation 0: true for a rendered or late block.
    bool process(float const *input, float const *sidechain, float *output, std::uint32_t frames)
    {
        RenderResult const r = render(input, sidechain, output, frames, 0);
        return r == kRenderOk || r == kRenderLate;
    }

    // Control operations.
    virtual bool parameter(std::uint32_t id, double value, std::int32_t offset, std::string &error);
    virtual bool metadataJson(std::string &reply, std::string &error, bool softTimeout);
    virtual bool saveState(std::string &state, std::string &error);
    virtual bool snapshotActiveState(ActivePluginState &result, std::string &error);
    virtual bool supportsActiveStateSnapshot() const { return false; }
    // The last state of an instance that will not render again.
    virtual bool saveRetiringState(std::string &state, std::string &information, std::string &error);
    virtual bool openEditor(unsigned long ownerWindow, std::string &error);
    virtual bool closeEditor(std::string &error);
    // Pauses and reconfigures, leaving the instance paused until resume.
    virtual bool reconfigure(std::string &error);
    virtual bool resume(std::string &error);
    virtual bool controlAvailable() const { return false; }
    virtual bool hasHistory() const { return false; }

    // A cancellation that leaves the worker running; the instance is silent from then on.
    virtual void requestCancel() {}
    // Silences the instance and ends its worker, once.
    virtual void cancel() {}
    // After a failed control operation: ends the worker but keeps the dry signal standing in.
    virtual void containControlFailure() {}
};

} // namespace parv::plugins
