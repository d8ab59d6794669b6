#pragma once

// What kind of failure the audio host has latched, decided from values loaded once (the failure latches and
// the state of every device of the current plans), and the one-line diagnostics the host prints about it.
// Pure functions: the host gathers the values on its control thread and asks these.

#include "audio/realtime/HostStateWords.h"

#include <cstdint>
#include <span>
#include <string>

namespace parv::engine::private_audio {

struct DeviceFault {
    bool failed = false;
    bool deviceChanged = false;
};

struct FailureLatches {
    BlockFailure code = BlockFailure::None;
    bool hard = false;
    bool controlTimeout = false;
};

// A command was not confirmed in time and nothing else had failed before.
bool controlRecoveryRequired(const FailureLatches &latches);
// A latched hard failure, or an output device failed for a reason other than a device change.
bool nativeRecoveryRequired(const FailureLatches &latches, std::span<const DeviceFault> outputs);
// Nothing but device changes went wrong (also with no plans at all).
bool deviceRecoveryAllowed(const FailureLatches &latches, std::span<const DeviceFault> inputs,
    std::span<const DeviceFault> outputs);
// Allowed, and at least one device left because the device changed.
bool deviceRecoveryRequired(const FailureLatches &latches, std::span<const DeviceFault> inputs,
    std::span<const DeviceFault> outputs);

// An output is backed up when more frames are queued than the larger of 4800 and four times its target.
bool outputBacklogged(std::uint64_t queuedFrames, std::uint64_t targetFrames);
inline constexpr std::int64_t kBacklogReportIntervalMs = 15000;

// Frames per second between the first and the last recorded callback; 0 when undefined.
double arrivalHzApprox(std::uint64_t firstNs, std::uint64_t lastNs, std::uint64_t firstFrames,
    std::uint64_t totalFrames);
// Age of the last callback on the uptime clock, 0 when unknown or in the future.
std::uint64_t lastArrivalAgeUs(std::uint64_t lastArrivalNs, std::uint64_t nowNs);

// The report lines, each ending in a line feed.
std::string nativeFaultLine(std::int64_t observedAtMs, std::int64_t failure, bool hard, bool controlTimeout,
    std::uint64_t processWorstUs);

struct OutputFaultReading {
    std::size_t index = 0;
    const char *reason = "none";
    std::uint64_t queued = 0, target = 0, underrunFrames = 0, underrunCallbacks = 0, primingFrames = 0;
};
std::string nativeFaultOutputLine(const OutputFaultReading &reading);

struct OutputBacklogReading {
    std::int64_t observedAtMs = 0;
    std::size_t index = 0;
    std::uint64_t queued = 0, target = 0, callbacks = 0, nativeFrames = 0;
    std::uint32_t nominalHz = 0;
    double arrivalHz = 0;
    std::uint64_t lastArrivalAgeUs = 0;
    const char *reason = "none";
};
std::string outputBacklogLine(const OutputBacklogReading &reading);

// Whether "PARV_AUDIO_CONTROL_DIAGNOSTICS" is set at all (an empty value counts).
bool controlDiagnosticsEnabled();

} // namespace parv::engine::private_audio
