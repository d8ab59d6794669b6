// IO thread: one observation per output cycle. Plain atomics, relaxed: readers want each value, not a
// consistent set, and busy (acquire/release) orders the continuity memory between observations.

#include "audio/CallbackTiming.h"

#include <cmath>

namespace parv::audio {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

void add(std::atomic<std::uint64_t> &c, std::uint64_t v) { c.fetch_add(v, relaxed); }
void put(std::atomic<std::uint64_t> &c, std::uint64_t v) { c.store(v, relaxed); }
// Load and store are two steps, not an atomic maximum. That is enough because the only caller is
// observe while it owns busy, so no second writer can slip between them.
void raise(std::atomic<std::uint64_t> &c, std::uint64_t v)
{
    if (v > c.load(relaxed))
        c.store(v, relaxed);
}

} // namespace

// Folds one cycle into the counters: first gap and duration, then sample-time continuity, then
// host time, and last the pairing of the two clocks. A call that overlaps another does not wait;
// it is counted as dropped and leaves the rest untouched.
void CallbackTiming::observe(const Sample &s)
{
    // Acquire: the previous observer's continuity memory is visible once we own busy.
    if (busy.exchange(true, std::memory_order_acquire)) {
        add(droppedObservations, 1);
        return;
    }
    const std::uint64_t dropped = droppedObservations.load(relaxed);
    // A dropped cycle leaves a hole, so the remembered time no longer predicts this one.
    // Forgetting it keeps the hole from being counted as missing samples, and the zero gap keeps
    // it out of worstGapNs.
    if (dropped != droppedSeen) {
        if (previousSampleValid)
            add(sampleBaselineResets, 1);
        if (previousHostValid)
            add(hostBaselineResets, 1);
        pairedTimeValid.store(false, relaxed);
        previousSampleValid = false;
        previousHostValid = false;
        droppedSeen = dropped;
        add(observations, 1);
        add(nativeFrames, s.frames);
        put(lastGapNs, 0);
    } else {
        add(observations, 1);
        add(nativeFrames, s.frames);
        const std::uint64_t last = lastEntryNs.load(relaxed);
        if (last != 0) {
            // An entry time earlier than the last one gives 0, since the unsigned subtraction
            // would wrap to a huge gap.
            const std::uint64_t gap = s.entryNs >= last ? s.entryNs - last : 0;
            put(lastGapNs, gap);
            raise(worstGapNs, gap);
        } else {
            put(lastGapNs, 0);
        }
    }
    put(lastEntryNs, s.entryNs);
    put(lastExitNs, s.exitNs);
    if (s.exitNs < s.entryNs) {
        add(invalidDurations, 1);
        put(lastDurationNs, 0);
    } else {
        const std::uint64_t duration = s.exitNs - s.entryNs;
        put(lastDurationNs, duration);
        raise(worstDurationNs, duration);
        // The period is the playing time of the frames: 512 frames at 48000 Hz last about 10.67
        // ms, so a cycle of 11 ms counts.
        if (s.frames != 0 && s.sampleRate != 0 && double(duration) > double(s.frames) * 1e9 / double(s.sampleRate))
            add(overPeriodCallbacks, 1);
    }
    // A cycle without frames has no place on the sample timeline, so the continuity memory stays
    // as it is. busy must still be released, or each later observation would be dropped.
    if (s.frames == 0) {
        busy.store(false, std::memory_order_release);
        return;
    }

    bool sampleReset = false, sampleValid = false;
    // Up to 2^53 a double holds every whole number exactly, so the half-sample comparison below
    // keeps its meaning.
    bool usable = s.sampleTimeValid && std::isfinite(s.sampleTime) && std::fabs(s.sampleTime) <= 9007199254740992.0;
    if (usable && previousSampleValid && !(previousSampleTime > s.sampleTime)) {
        // Distance from the predicted time. After 512 frames at 1000 the next time should be 1512:
        // 1600 means 88 missing samples, 1500 means 12 overlapping. A repeated time also lands
        // here, as a full overlap.
        const double d = s.sampleTime - (previousSampleTime + previousFrames);
        if (std::fabs(d) >= 1e12) {
            usable = false;
        } else {
            if (std::fabs(d) > 0.5) {
                add(sampleDiscontinuities, 1);
                add(d > 0 ? missingSamples : overlappingSamples, std::uint64_t(std::llround(std::fabs(d))));
            }
            sampleValid = true;
        }
    } else if (usable && previousSampleValid) {
        add(sampleBaselineResets, 1); // went backwards
        sampleReset = true;
        sampleValid = true;
    } else if (usable) {
        sampleValid = true;
    }
    if (!usable) {
        add(invalidSampleTimes, 1);
        if (previousSampleValid) {
            add(sampleBaselineResets, 1);
            sampleReset = true;
        }
        sampleValid = false;
    }

    bool hostReset = false;
    if (!s.hostTimeValid) {
        add(invalidHostTimes, 1);
        if (previousHostValid) {
            add(hostBaselineResets, 1);
            hostReset = true;
        }
    } else if (previousHostValid && s.hostTime <= previousHostTime) {
        add(hostBaselineResets, 1);
        hostReset = true;
    }

    if (s.hostTimeValid && sampleValid) {
        // A reset of either clock starts a new epoch with new first values. A forward jump counted
        // as a discontinuity does not, so an epoch may contain gaps.
        if (hostReset || sampleReset || !pairedTimeValid.load(relaxed)) {
            add(pairedTimeEpoch, 1);
            put(firstHostTicks, s.hostTime);
            firstSampleTime.store(s.sampleTime, relaxed);
        }
        put(lastHostTicks, s.hostTime);
        lastSampleTime.store(s.sampleTime, relaxed);
        pairedTimeValid.store(true, relaxed);
    } else {
        pairedTimeValid.store(false, relaxed);
    }

    previousSampleValid = sampleValid;
    previousSampleTime = s.sampleTime;
    previousFrames = s.frames;
    previousHostValid = s.hostTimeValid;
    previousHostTime = s.hostTime;
    // Release: hands the continuity memory to the next observer.
    busy.store(false, std::memory_order_release);
}

} // namespace parv::audio
