// Producer thread: reads every input device of the current plan into one 48 kHz block per lane. No
// allocation, lock or wait: the frame buffers and filter tables were built with the plan.

#include "audio/realtime/InputReading.h"

#include "audio/CoreAudioHal.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/NativeResourceSafety.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace parv::engine::private_audio {

namespace {

constexpr double EngineRate = producerRate;
constexpr std::uint64_t RingBytes = 4194304; // the device ring, in bytes of float samples

bool factsInRange(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames)
{
    return channels >= 1 && channels <= 64 && frames >= 1 && frames <= maxRenderFrames && rate >= 8000 && rate <= 384000
        && bufferFrames >= 1 && bufferFrames <= 8192;
}

std::uint64_t capacityFrames(std::uint32_t channels) { return RingBytes / (4 * std::uint64_t(channels)); }

std::uint64_t needFrames(std::uint32_t rate, std::size_t frames)
{
    return std::uint64_t(std::ceil(double(frames) * double(rate) / EngineRate * 1.002));
}

} // namespace

InputTarget inputTarget(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames,
    bool wide)
{
    InputTarget t;
    if (!factsInRange(rate, channels, bufferFrames, frames))
        return t;
    const std::uint64_t b = bufferFrames;
    const bool narrow = !wide && double(rate) * 0.012 >= double(b);
    std::uint64_t allowance;
    if (narrow) {
        allowance = std::max<std::uint64_t>(b - b / 4, std::uint64_t(std::ceil(double(rate) * 0.0025)));
        t.divisor = 2;
    } else {
        allowance = std::max<std::uint64_t>(b, std::uint64_t(double(rate) * 0.005));
        t.divisor = 10;
    }
    t.need = needFrames(rate, frames);
    const std::uint64_t wanted = (b + 1) / 2 + t.need + 2 + allowance;
    const std::uint64_t limit = capacityFrames(channels) - b;
    t.capacityLimited = wanted > limit;
    t.target = std::min(wanted, limit);
    return t;
}

bool narrowPossible(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames,
    std::uint64_t &narrowTarget)
{
    narrowTarget = 0;
    if (!factsInRange(rate, channels, bufferFrames, frames))
        return false;
    const InputTarget t = inputTarget(rate, channels, bufferFrames, frames, false);
    narrowTarget = t.target;
    return double(rate) * 0.012 >= double(bufferFrames) && !t.capacityLimited
        && std::uint64_t(bufferFrames) * 1000 <= 3 * std::uint64_t(rate);
}

double nextDriftRatio(double ratio, double available, std::uint64_t target, std::uint32_t divisor,
    std::uint32_t rate, std::size_t frames)
{
    if (rate == 0 || divisor == 0)
        return ratio;
    const double e = (available - double(target)) / (double(divisor) * double(rate));
    const double desired = std::clamp(1.0 + e, 0.998, 1.002);
    return ratio + (desired - ratio) * std::min(double(frames) / 4800.0, 1.0);
}

} // namespace parv::engine::private_audio

namespace parv::engine {

namespace {

std::uint64_t uptimeNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return std::uint64_t(t.tv_sec) * 1000000000ull + std::uint64_t(t.tv_nsec);
}

void clearLanes(private_audio::InputGroup &group, std::uint64_t frames)
{
    for (auto &lane : group.lanes) {
        std::fill(lane.block.begin(), lane.block.begin() + 2 * frames, 0.0f);
        lane.peaks[0].store(0.0f, std::memory_order_relaxed); // read by the status only
        lane.peaks[1].store(0.0f, std::memory_order_relaxed);
    }
}

// Silence after the frames a read produced; the read wrote (and measured) the ones before.
void clearTails(private_audio::InputGroup &group, std::uint64_t produced, std::uint64_t frames)
{
    if (produced >= frames)
        return;
    for (auto &lane : group.lanes)
        std::fill(lane.block.begin() + 2 * produced, lane.block.begin() + 2 * frames, 0.0f);
}

} // namespace

void WasapiAudio::Data::processInputs(std::uint64_t frames)
{
    if (!currentInputPlan)
        return;
    calibrationHeldSource = 0;
    calibrationHeldFrames = 0;
    // Acquire on the armed source: the token stored before the target comes with it.
    const std::uint64_t armedSource = calibrationArmed.load(std::memory_order_acquire);
    const std::uint64_t armedToken = calibrationToken.load(std::memory_order_relaxed);
    auto armedLane = [armedSource](const InputGroup &group) {
        return armedSource != 0
            && std::any_of(group.lanes.begin(), group.lanes.end(),
                [armedSource](const auto &lane) { return lane.sourceId == armedSource; });
    };
    auto takeBegun = [&](const InputGroup &group) {
        return armedLane(group) && group.takeSource == armedSource && group.takeToken == armedToken;
    };
    // A take counts what the microphone delivered to it. Once the group has fed the take, a restart of the
    // input, frames the device lost, or a re-priming that had to drop more than a packet and a block of late
    // frames is a hole in it and ends it as one drop; before that (the first flush, the priming, a re-prime
    // the engine asked for before the take began) the take simply starts later.
    auto cancelCalibration = [&](const InputGroup &group) {
        if (!takeBegun(group))
            return;
        std::uint64_t armed = armedSource;
        if (calibrationArmed.compare_exchange_strong(armed, 0, std::memory_order_acq_rel)) {
            calibrationTarget.store(0, std::memory_order_release);
            calibrationDrops.fetch_add(1, std::memory_order_relaxed);
        }
    };
    auto hold = [&](const InputGroup &group, std::uint64_t delivered) {
        if (armedLane(group)) {
            calibrationHeldSource = armedSource;
            calibrationHeldFrames = delivered;
        }
    };
    for (const auto &owned : currentInputPlan->groups) {
        InputGroup &group = *owned;
        InputPath &path = *group.path;
        CoreAudioHal *device = path.device.get();
        // A new flush token means the device was (re)attached or flushed (a stall's catch-up): start reading
        // from scratch.
        const std::uint64_t token = path.flushToken.load(std::memory_order_acquire);
        if (token != group.generation) {
            private_audio::resetInputGroupAtEpoch(group, token);
            cancelCalibration(group);
        }
        if (device && device->failed()
            && path.status.load(std::memory_order_relaxed) != InputPathStatus::DeviceFailed) {
            // Read by the recovery predicates.
            path.status.store(InputPathStatus::DeviceFailed, std::memory_order_release);
            if (path.lease)
                path.lease->markHandled();
            device->revoke();
        }
        if (!device || !path.active.load(std::memory_order_acquire)
            || path.status.load(std::memory_order_relaxed) != InputPathStatus::Healthy
            || !device->synchronizeInputConsumer()) {
            clearLanes(group, frames);
            private_audio::restartInputGroup(group);
            cancelCalibration(group);
            hold(group, 0);
            continue;
        }
        const private_audio::InputBlockOutcome outcome = private_audio::readInputGroup(*device, group, frames, owedFrames);
        if (!outcome.read) {
            clearLanes(group, frames);
            hold(group, 0);
            continue;
        }
        if (armedLane(group) && !takeBegun(group)) {
            group.takeSource = armedSource;
            group.takeToken = armedToken;
            group.takeMissing = device->inputTelemetry().missingNativeSamples;
            group.takeGap = false;
        }
        if (group.takeGap && outcome.primedNow) {
            // Late frames the re-priming dropped to come back in phase; within a packet and a block the take
            // only lost the time the input was late, not sound.
            const std::uint64_t tolerated = std::uint64_t(device->capability().periodFrames) + outcome.need;
            if (outcome.skipped > tolerated)
                cancelCalibration(group);
            group.takeGap = false;
        }
        // A read group's lanes hold its frames; only a short block leaves a tail to silence.
        clearTails(group, outcome.produced, frames);
        if (outcome.misaligned) {
            path.status.store(InputPathStatus::BadInput, std::memory_order_release);
            if (path.lease)
                path.lease->markHandled();
        }
        if (outcome.shortBlock) {
            CoreAudioHal::InputTelemetry telemetry{};
            std::uint64_t now = 0;
            if (outcome.available < outcome.need + 2) {
                telemetry = device->inputTelemetry();
                now = uptimeNs();
            }
            const std::uint64_t age =
                telemetry.lastArrivalNs != 0 && telemetry.lastArrivalNs <= now ? now - telemetry.lastArrivalNs : 0;
            auto &s = group.lastShortage; // each word read by the status on its own
            s.processedFrames.exchange(processedFrames.load(std::memory_order_relaxed), std::memory_order_relaxed);
            s.availableNative.exchange(outcome.available, std::memory_order_relaxed);
            s.consumedNative.exchange(outcome.consumed, std::memory_order_relaxed);
            s.requestedFrames.exchange(frames, std::memory_order_relaxed);
            s.producedFrames.exchange(outcome.produced, std::memory_order_relaxed);
            s.arrivalAgeNs.exchange(age, std::memory_order_relaxed);
            s.lastGapNs.exchange(telemetry.lastGapNs, std::memory_order_relaxed);
            s.worstGapNs.exchange(telemetry.worstGapNs, std::memory_order_relaxed);
            s.callbacks.exchange(telemetry.capturePackets, std::memory_order_relaxed);
            s.missingNativeSamples.exchange(telemetry.missingNativeSamples, std::memory_order_relaxed);
            // A block the input was late for: the frames it has are the take's, the re-priming decides the rest.
            if (takeBegun(group)) {
                if (outcome.available >= outcome.need + 2) // not taken above
                    telemetry = device->inputTelemetry();
                if (outcome.misaligned || telemetry.missingNativeSamples != group.takeMissing)
                    cancelCalibration(group);
                else {
                    group.takeGap = true;
                    hold(group, outcome.produced);
                }
            }
        }
        group.available.store(device->inputAvailableFrames(), std::memory_order_relaxed);
        group.correction.store((group.ratio - 1.0) * 1000000.0, std::memory_order_relaxed);
    }
}

} // namespace parv::engine
