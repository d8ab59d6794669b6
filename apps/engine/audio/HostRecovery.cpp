// Recovery predicates, failure reports and the calibration capture's control side (the host's owning
// thread). The predicates read producer-written latches and device state as snapshots, without locks.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/HostRecoveryRules.h"
#include "time/MachTime.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace parv::engine {

namespace {

using private_audio::DeviceFault;
constexpr auto relaxed = std::memory_order_relaxed;

// Serial 0 means that no plan is installed and gives null, as does a serial missing from the
// registry. The pointer is borrowed: it is valid only while the registry keeps its entry, so use
// it within the call and do not store it.
template <class Plan>
const Plan *currentPlan(const std::unordered_map<std::uint64_t, std::shared_ptr<Plan>> &registry,
    std::uint64_t serial)
{
    const auto it = serial ? registry.find(serial) : registry.end();
    return it == registry.end() ? nullptr : it->second.get();
}

// A null plan gives an empty list, which the rules read as no faults. Paths without a device are
// skipped, so positions in the result need not match positions in the plan.
template <class Plan>
std::vector<DeviceFault> deviceFaults(const Plan *plan)
{
    std::vector<DeviceFault> faults;
    if (!plan)
        return faults;
    for (const auto &path : plan->paths)
        if (path && path->device)
            faults.push_back({path->device->failed(), path->device->deviceChanged()});
    return faults;
}

// Three separate loads, made in the order written because braces fix it. A failure latched between
// them can show in the later fields only, so callers take the result once and decide from that
// copy.
private_audio::FailureLatches latches(const WasapiAudio::Data &d)
{
    return {d.failureCode.load(std::memory_order_acquire), d.hardFailure.load(std::memory_order_acquire),
        d.controlTimeout.load(std::memory_order_acquire)};
}

// For log timestamps only. The system clock can be set back or forward, so intervals are measured
// with the steady clock instead.
std::int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Adds no newline, so the line must bring its own; the report functions flush once after their
// last line.
void writeDiagnostic(const std::string &line)
{
    std::fputs(line.c_str(), stderr);
}

// The queue is emptied by the control side only; each slot is zeroed as it is taken.
void discardCalibrationBlocks(WasapiAudio::Data &d)
{
    WasapiAudio::CalibrationBlock discard;
    while (d.calibrationBlocks.popAndClear(discard)) {
    }
}

} // namespace

bool WasapiAudio::retryableDeviceFailure() const
{
    return d->deviceMissing.load(relaxed);
}

bool WasapiAudio::deviceLeftDuringStart() const
{
    return d->deviceLeft.load(relaxed);
}

bool WasapiAudio::controlRecoveryRequired() const
{
    return private_audio::controlRecoveryRequired(latches(*d));
}

bool WasapiAudio::nativeRecoveryRequired() const
{
    // Only the output plan is consulted, so a failed input device does not ask for native
    // recovery. The two device recovery predicates below look at both plans.
    return private_audio::nativeRecoveryRequired(latches(*d),
        deviceFaults(currentPlan(d->outputPlans, d->outputPlanSerial)));
}

bool WasapiAudio::deviceRecoveryAllowed() const
{
    return private_audio::deviceRecoveryAllowed(latches(*d),
        deviceFaults(currentPlan(d->inputPlans, d->inputPlanSerial)),
        deviceFaults(currentPlan(d->outputPlans, d->outputPlanSerial)));
}

bool WasapiAudio::deviceRecoveryRequired() const
{
    return private_audio::deviceRecoveryRequired(latches(*d),
        deviceFaults(currentPlan(d->inputPlans, d->inputPlanSerial)),
        deviceFaults(currentPlan(d->outputPlans, d->outputPlanSerial)));
}

void WasapiAudio::reportNativeFailure() const
{
    if (!private_audio::controlDiagnosticsEnabled())
        return;
    // Taken once, so that the code and both flags on the line come from the same reading.
    const auto l = latches(*d);
    writeDiagnostic(private_audio::nativeFaultLine(wallClockMs(), std::int64_t(l.code), l.hard, l.controlTimeout,
        d->blockTiming.worstWallUs.load(relaxed)));
    if (const auto *plan = currentPlan(d->outputPlans, d->outputPlanSerial)) {
        // The index printed is the position in the plan. If paths[1] has no device, the log goes
        // from index=0 to index=2 and still names the right path.
        for (std::size_t i = 0; i < plan->paths.size(); ++i) {
            const auto &path = plan->paths[i];
            if (!path || !path->device)
                continue;
            const CoreAudioHal::OutputTelemetry t = path->device->outputTelemetry();
            writeDiagnostic(private_audio::nativeFaultOutputLine({i, path->device->failureReason(),
                t.queuedFramesBeforeCallback, t.targetFrames, t.underrunFrames, t.underrunCallbacks,
                t.primingSilentFrames}));
        }
    }
    std::fflush(stderr);
}

void WasapiAudio::reportOutputBacklog()
{
    if (!private_audio::controlDiagnosticsEnabled())
        return;
    const std::int64_t now = private_audio::steadyNowNs();
    // Zero means that no report was attempted yet, so the first call always passes. The constant
    // is in milliseconds and the clock in nanoseconds, hence the factor of a million.
    if (d->backlogReportTime != 0 && now - d->backlogReportTime < private_audio::kBacklogReportIntervalMs * 1'000'000)
        return;
    // Stored before the plan and the queues are looked at, so a call that finds nothing to report
    // uses up the interval too. This limits how often devices are read, not just how often lines
    // appear.
    d->backlogReportTime = now;
    const auto *plan = currentPlan(d->outputPlans, d->outputPlanSerial);
    if (!plan)
        return;
    // Must share its time base with the arrival times in the telemetry, since lastArrivalAgeUs
    // subtracts one from the other. It is read once before the loop, so an arrival during the loop
    // can be later than it; the age is then given as 0.
    const std::uint64_t uptimeNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    for (std::size_t i = 0; i < plan->paths.size(); ++i) {
        const auto &path = plan->paths[i];
        if (!path || !path->device)
            continue;
        const CoreAudioHal::OutputTelemetry t = path->device->outputTelemetry();
        // Tested before the remaining readings are gathered, so only backlogged paths produce a
        // line.
        if (!private_audio::outputBacklogged(t.queuedFramesBeforeCallback, t.targetFrames))
            continue;
        private_audio::OutputBacklogReading r;
        r.observedAtMs = wallClockMs();
        r.index = i;
        r.queued = t.queuedFramesBeforeCallback;
        r.target = t.targetFrames;
        r.callbacks = t.outputCallbacks;
        r.nativeFrames = t.outputNativeFrames;
        r.nominalHz = path->device->capability().sampleRate;
        // Estimated from the first and last arrivals, to be compared with the nominal rate on the
        // same line.
        r.arrivalHz = private_audio::arrivalHzApprox(t.firstOutputArrivalNs, t.lastOutputArrivalNs,
            t.firstOutputArrivalFrames, t.outputNativeFrames);
        r.lastArrivalAgeUs = private_audio::lastArrivalAgeUs(t.lastOutputArrivalNs, uptimeNs);
        r.reason = path->device->failureReason();
        writeDiagnostic(private_audio::outputBacklogLine(r));
    }
    std::fflush(stderr);
}

bool WasapiAudio::beginCalibration(std::uint64_t sourceId, std::uint64_t token, QString &error)
{
    // Zero is the disarmed value of both the target and the armed source, so it cannot serve as a
    // source id.
    if (sourceId == 0 || token == 0 || !running()) {
        error = QStringLiteral("请先启动并绑定当前麦克风");
        return false;
    }
    // Both are zeroed before the queue is emptied. Emptying it first would let blocks of an
    // earlier capture arrive behind the drain and pass for new ones.
    d->calibrationTarget.store(0, std::memory_order_release);
    d->calibrationArmed.store(0, std::memory_order_release);
    discardCalibrationBlocks(*d);
    // The target goes last with release: a producer that sees it also sees the armed source and the token.
    d->calibrationArmed.store(sourceId, relaxed);
    // Relaxed is enough here because the release store of the target that follows publishes it.
    d->calibrationToken.store(token, relaxed);
    d->calibrationTarget.store(sourceId, std::memory_order_release);
    error.clear();
    return true;
}

void WasapiAudio::endCalibration(bool forgetSource)
{
    // The target is cleared whatever the argument; with forgetSource false the armed source stays
    // as it was. Blocks still queued are lost, so poll the wanted ones before this call.
    d->calibrationTarget.store(0, std::memory_order_release);
    if (forgetSource)
        d->calibrationArmed.store(0, std::memory_order_release);
    discardCalibrationBlocks(*d);
}

bool WasapiAudio::pollCalibration(CalibrationBlock &block)
{
    // False means that the queue was empty. Blocks leave in the same way as in the discard loop,
    // with the slot zeroed.
    return d->calibrationBlocks.popAndClear(block);
}

std::uint64_t WasapiAudio::calibrationDrops() const
{
    // Neither beginCalibration nor endCalibration resets this count, so the drops of one capture
    // are the difference between two readings.
    return d->calibrationDrops.load(relaxed);
}

} // namespace parv::engine
