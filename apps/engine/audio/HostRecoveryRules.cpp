/*
 * Turns failure latches and device fault pairs into recovery decisions, and telemetry into single
 * diagnostic lines. The decisions depend on their arguments alone: the host takes the snapshots,
 * passes them in and writes the returned text. A device that failed because it changed is kept
 * apart from one that failed otherwise. The first can call for device recovery; the second rules
 * that out and, on an output, calls for native recovery.
 */
#include "audio/HostRecoveryRules.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace parv::engine::private_audio {

namespace {

bool anyFailedOtherThanChange(std::span<const DeviceFault> devices)
{
    return std::any_of(devices.begin(), devices.end(), [](const DeviceFault &d) { return d.failed && !d.deviceChanged; });
}

bool anyChanged(std::span<const DeviceFault> devices)
{
    // A change counts only together with a failure; a device that changed without failing matches
    // neither helper.
    return std::any_of(devices.begin(), devices.end(), [](const DeviceFault &d) { return d.failed && d.deviceChanged; });
}

template <class... Args>
std::string format(const char *pattern, Args... args)
{
    char line[512];
    const int n = std::snprintf(line, sizeof line, pattern, args...);
    // snprintf returns the length it wanted, not what it wrote. A result of 600 is cut to the 511
    // characters held, losing the final newline; a negative result gives an empty string.
    return std::string(line, n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), sizeof line - 1));
}

} // namespace

bool controlRecoveryRequired(const FailureLatches &l)
{
    return l.controlTimeout && l.code == BlockFailure::Unacknowledged;
}

bool nativeRecoveryRequired(const FailureLatches &l, std::span<const DeviceFault> outputs)
{
    return (l.hard && l.code != BlockFailure::None) || anyFailedOtherThanChange(outputs);
}

bool deviceRecoveryAllowed(const FailureLatches &l, std::span<const DeviceFault> inputs,
    std::span<const DeviceFault> outputs)
{
    return !l.hard && !anyFailedOtherThanChange(inputs) && !anyFailedOtherThanChange(outputs);
}

bool deviceRecoveryRequired(const FailureLatches &l, std::span<const DeviceFault> inputs,
    std::span<const DeviceFault> outputs)
{
    // One device with another kind of failure vetoes this, even when a different device has
    // changed.
    return deviceRecoveryAllowed(l, inputs, outputs) && (anyChanged(inputs) || anyChanged(outputs));
}

bool outputBacklogged(std::uint64_t queuedFrames, std::uint64_t targetFrames)
{
    // Four times the target, computed without overflow for absurd targets.
    const std::uint64_t fourTargets = targetFrames > UINT64_MAX / 4 ? UINT64_MAX : targetFrames * 4;
    // The floor keeps small targets from reporting early: a target of 480 gives 1920, so the limit
    // is 4800, while 2400 gives 9600. Exactly the limit is not a backlog.
    return queuedFrames > std::max<std::uint64_t>(4800, fourTargets);
}

double arrivalHzApprox(std::uint64_t firstNs, std::uint64_t lastNs, std::uint64_t firstFrames,
    std::uint64_t totalFrames)
{
    // Rules out a division by zero after a single arrival, and an unsigned wrap in either
    // subtraction.
    if (lastNs <= firstNs || totalFrames < firstFrames)
        return 0;
    // The first arrival only opens the interval, so its frames are left out: 48000 further frames
    // over 1e9 ns give 48000 Hz.
    return double(totalFrames - firstFrames) * 1e9 / double(lastNs - firstNs);
}

std::uint64_t lastArrivalAgeUs(std::uint64_t lastArrivalNs, std::uint64_t nowNs)
{
    // Zero covers both no arrival yet and an arrival later than nowNs, which would wrap.
    if (lastArrivalNs == 0 || lastArrivalNs > nowNs)
        return 0;
    return (nowNs - lastArrivalNs) / 1000;
}

std::string nativeFaultLine(std::int64_t observedAtMs, std::int64_t failure, bool hard, bool controlTimeout,
    std::uint64_t processWorstUs)
{
    return format("NATIVE_FAULT observedAtMs=%" PRId64 " failure=%" PRId64 " hard=%u controlTimeout=%u "
                  "processWorstUs=%" PRIu64 "\n",
        observedAtMs, failure, unsigned(hard), unsigned(controlTimeout), processWorstUs);
}

std::string nativeFaultOutputLine(const OutputFaultReading &r)
{
    // The reason may be null, which %s must not receive.
    return format("NATIVE_FAULT_OUTPUT index=%zu reason=%s queued=%" PRIu64 " target=%" PRIu64
                  " underrunFrames=%" PRIu64 " underrunCallbacks=%" PRIu64 " primingFrames=%" PRIu64 "\n",
        r.index, r.reason ? r.reason : "none", r.queued, r.target, r.underrunFrames, r.underrunCallbacks,
        r.primingFrames);
}

std::string outputBacklogLine(const OutputBacklogReading &r)
{
    return format("NATIVE_OUTPUT_BACKLOG observedAtMs=%" PRId64 " index=%zu queued=%" PRIu64 " target=%" PRIu64
                  " callbacks=%" PRIu64 " nativeFrames=%" PRIu64 " nominalHz=%u arrivalHzApprox=%.3f "
                  "lastArrivalAgeUs=%" PRIu64 " reason=%s\n",
        r.observedAtMs, r.index, r.queued, r.target, r.callbacks, r.nativeFrames, r.nominalHz, r.arrivalHz,
        r.lastArrivalAgeUs, r.reason ? r.reason : "none");
}

bool controlDiagnosticsEnabled()
{
    // Only presence counts, so a value of "0" enables the diagnostics too.
    return std::getenv("PARV_AUDIO_CONTROL_DIAGNOSTICS") != nullptr;
}

} // namespace parv::engine::private_audio
