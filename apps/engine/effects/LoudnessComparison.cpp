// The loudness comparison. prepare runs on a control thread and allocates everything; process, output,
// snapshot and reset run on the audio host's producer thread: fixed buffers, no allocation, no lock.

#include "effects/LoudnessComparison.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace parv {

namespace {

// Takes two stereo signals through a sequence of phases until they can be heard at equal loudness.
// Each block is checked, time-aligned into fixed buffers and then walked through the phases,
// several of which may share one block. Raw meters set one gain per side, a glide brings the gains
// there, and a second measurement with matched meters must confirm the result before output is
// offered. From then on each block is measured again, and a failure in any phase is kept until
// reset.
constexpr int kMaxLatency = 192000;
constexpr double kMaxDifferenceLu = 0.2;
constexpr double kQuietestLufs = -70.0;
constexpr double kGlideSeconds = 0.008;

// Finite readings that every decision of the comparison needs.
bool measurable(const LoudnessMeter::Snapshot &s)
{
    // Momentary and short-term loudness must reach -70 LUFS, with exactly -70 accepted, while
    // integrated loudness need only be finite.
    return s.momentaryReady && s.shortTermReady && s.integratedReady && std::isfinite(s.integratedLufs)
        && std::isfinite(s.momentaryLufs) && s.momentaryLufs >= kQuietestLufs && std::isfinite(s.shortTermLufs)
        && s.shortTermLufs >= kQuietestLufs;
}

using Failure = LoudnessComparison::Failure;

// Bad samples before clipping, side A before side B, in sample order.
Failure checkSamples(const float *samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        // This test has to come first: a NaN compares false with 1.0 and would slip through the
        // clipping test. A sample of exactly 1.0 or -1.0 already counts as clipping.
        if (!std::isfinite(samples[i]))
            return Failure::InvalidInput;
        if (std::fabs(samples[i]) >= 1.0f)
            return Failure::Clipping;
    }
    return Failure::None;
}

} // namespace

struct LoudnessComparison::Impl {
    int rate = 0;
    std::size_t maxBlockFrames = 0;
    int latency[2] = {};
    std::size_t latencyGap = 0;
    int delayedSide = -1; // the side with the smaller latency; -1 when equal
    std::unique_ptr<float[]> ring; // 2 * latencyGap samples
    std::size_t ringAt = 0;
    std::size_t alignFrames = 0;
    std::size_t measureFrames = 0;
    std::size_t measuredFrames = 0;
    std::unique_ptr<LoudnessMeter> meters[4];
    std::unique_ptr<float[]> aligned[2];
    std::unique_ptr<float[]> matched[2];
    double gain[2] = {1.0, 1.0};
    double targetGain[2] = {1.0, 1.0};
    double offsetDb[2] = {};
    double smoothing = 0.0;
    double differenceLu = std::numeric_limits<double>::quiet_NaN();
    Phase phase = Phase::Aligning;
    Failure failure = Failure::None;
    std::size_t outputFrames = 0;

    void clear();
    bool fail(Failure reason);
    void align(const float *a, const float *b, std::size_t frames);
    void fillMatched(std::size_t from, std::size_t frames);
    Failure feed(std::size_t from, std::size_t frames, bool withMatched);
    bool allMeasurable() const;
    void decideGains();
    void walk(std::size_t frames);
};

// Shared by prepare, reset and fail. It rewinds all running state but keeps the rate, latencies
// and buffers, so it needs no allocation.
void LoudnessComparison::Impl::clear()
{
    for (auto &m : meters)
        m->reset();
    for (int s = 0; s < 2; ++s) {
        std::fill_n(aligned[s].get(), 2 * maxBlockFrames, 0.0f);
        std::fill_n(matched[s].get(), 2 * maxBlockFrames, 0.0f);
    }
    if (ring)
        std::fill_n(ring.get(), 2 * latencyGap, 0.0f);
    ringAt = 0;
    // Counted down while aligning, so it has to be restored here for each new run.
    alignFrames = std::size_t(std::max(latency[0], latency[1]));
    measuredFrames = 0;
    gain[0] = gain[1] = 1.0;
    targetGain[0] = targetGain[1] = 1.0;
    offsetDb[0] = offsetDb[1] = 0.0;
    differenceLu = std::numeric_limits<double>::quiet_NaN();
    phase = Phase::Aligning;
    failure = Failure::None;
    outputFrames = 0;
}

bool LoudnessComparison::Impl::fail(Failure reason)
{
    const double lastDifference = differenceLu; // what a drift check failed by stays to be told
    // clear also sets the phase to Aligning and the failure to None, so both are written after it.
    // Gains, offsets and meters start over, which leaves the reason and the last difference to
    // explain the stop.
    clear();
    differenceLu = lastDifference;
    phase = Phase::Failed;
    failure = reason;
    return false;
}

// The side with the smaller latency waits in the ring for the other, sample by sample.
void LoudnessComparison::Impl::align(const float *a, const float *b, std::size_t frames)
{
    std::copy_n(a, 2 * frames, aligned[0].get());
    std::copy_n(b, 2 * frames, aligned[1].get());
    if (delayedSide < 0)
        return;
    float *x = aligned[delayedSide].get();
    const std::size_t length = 2 * latencyGap;
    for (std::size_t i = 0; i < 2 * frames; ++i) {
        // Each slot gives up the sample stored one full turn earlier and takes the new one. With a
        // gap of 2 frames the ring has 4 samples, so sample 0 comes back out at sample 4, two
        // frames later. The even length keeps left and right in their places. ringAt carries on
        // across blocks.
        std::swap(x[i], ring[ringAt]);
        if (++ringAt == length)
            ringAt = 0;
    }
}

void LoudnessComparison::Impl::fillMatched(std::size_t from, std::size_t frames)
{
    // Reads the aligned buffers, so align must have run for this block. It is called only in the
    // Verifying and Running phases, when the gains have settled, so the gain is constant over the
    // range.
    for (int s = 0; s < 2; ++s) {
        const float *in = aligned[s].get();
        float *out = matched[s].get();
        for (std::size_t i = 2 * from; i < 2 * (from + frames); ++i)
            out[i] = float(double(in[i]) * gain[s]);
    }
}

Failure LoudnessComparison::Impl::feed(std::size_t from, std::size_t frames, bool withMatched)
{
    // The order must match the Meter enum, since the index picks both the meter and its block.
    // Without matched blocks only the two raw meters are fed.
    const float *blocks[4] = {aligned[0].get(), aligned[1].get(), matched[0].get(), matched[1].get()};
    for (int m = 0; m < (withMatched ? 4 : 2); ++m) {
        if (!meters[m]->feed(blocks[m] + 2 * from, frames))
            return Failure::InvalidInput;
    }
    for (const auto &m : meters) {
        const auto s = m->snapshot();
        // Catches peaks between samples: a signal whose samples all stay below 1.0 can still
        // exceed it once reconstructed.
        if (s.truePeak[0] > 1.0 || s.truePeak[1] > 1.0)
            return Failure::Clipping;
    }
    return Failure::None;
}

bool LoudnessComparison::Impl::allMeasurable() const
{
    return std::all_of(std::begin(meters), std::end(meters), [](const auto &m) { return measurable(m->snapshot()); });
}

// The louder side comes down to the quieter side's integrated loudness.
void LoudnessComparison::Impl::decideGains()
{
    // With A at -20 LUFS and B at -14, the quieter value is -20, so the offsets are 0 and -6 dB
    // and the target gains 1.0 and about 0.501. The quieter side stays untouched and no side is
    // ever raised, so matching adds no gain that could cause clipping.
    const auto a = meters[RawA]->snapshot(), b = meters[RawB]->snapshot();
    if (!measurable(a) || !measurable(b)) {
        fail(Failure::NotMeasurable);
        return;
    }
    const double quieter = std::min(a.integratedLufs, b.integratedLufs);
    offsetDb[0] = quieter - a.integratedLufs;
    offsetDb[1] = quieter - b.integratedLufs;
    for (int s = 0; s < 2; ++s) {
        targetGain[s] = std::pow(10.0, offsetDb[s] / 20.0);
        // An extreme offset can underflow to a gain of 0, which would mute the side instead of
        // matching it.
        if (!std::isfinite(targetGain[s]) || targetGain[s] <= 0.0 || targetGain[s] > 1.0) {
            fail(Failure::NotMeasurable);
            return;
        }
    }
    phase = Phase::Matching;
}

// Runs the phases through the block; a phase that ends inside it hands the rest to the next.
void LoudnessComparison::Impl::walk(std::size_t frames)
{
    // Frames before this position are finished. Each pass advances it, changes the phase or fails,
    // so the loop ends.
    std::size_t at = 0;
    while (at < frames && phase != Phase::Failed) {
        const std::size_t left = frames - at;
        switch (phase) {
        case Phase::Aligning: {
            // Skips as many frames as the larger latency, because the ring has already delayed the
            // other side to the same point. With both latencies zero, n is 0 and measuring starts
            // on the same frame.
            const std::size_t n = std::min(alignFrames, left);
            alignFrames -= n;
            at += n;
            if (alignFrames == 0)
                phase = Phase::Measuring;
            break;
        }
        case Phase::Measuring:
        case Phase::Verifying: {
            const bool verifying = phase == Phase::Verifying;
            // Takes only what the measurement still needs. At 48000 Hz it needs 144064 frames; in
            // blocks of 1024 counted from its start, the 141st block supplies the last 704 and
            // leaves 320 for the next phase.
            const std::size_t n = std::min(measureFrames - measuredFrames, left);
            if (verifying)
                fillMatched(at, n);
            if (const Failure f = feed(at, n, verifying); f != Failure::None) {
                fail(f);
                return;
            }
            measuredFrames += n;
            at += n;
            if (measuredFrames < measureFrames)
                break;
            if (!verifying) {
                // Moves on to Matching or to Failed; the loop condition picks up either one.
                decideGains();
                break;
            }
            if (!allMeasurable()) {
                fail(Failure::NotMeasurable);
                return;
            }
            // The raw meters were restarted together with the matched ones, so all four describe
            // the same stretch of signal.
            differenceLu = meters[MatchedA]->snapshot().integratedLufs - meters[MatchedB]->snapshot().integratedLufs;
            if (!(std::fabs(differenceLu) <= kMaxDifferenceLu)) { // NaN fails too
                fail(Failure::Mismatch);
                return;
            }
            phase = Phase::Running;
            break;
        }
        case Phase::Matching: {
            // One frame per pass. Frames spent gliding are neither metered nor offered as output.
            ++at;
            bool settled = true;
            for (int s = 0; s < 2; ++s) {
                gain[s] += smoothing * (targetGain[s] - gain[s]);
                // Settled means within 2^-23 of the target, relative to it, on both sides. At
                // 48000 Hz smoothing is about 0.0026, so a glide from 1.0 to 0.5 takes roughly
                // 6120 frames, or 128 ms. If both targets are 1.0, one frame is enough.
                settled = settled && std::fabs(gain[s] - targetGain[s]) <= targetGain[s] * 0x1p-23;
            }
            if (settled) {
                // Landing exactly on the targets gives verification and playback the same constant
                // gains.
                gain[0] = targetGain[0];
                gain[1] = targetGain[1];
                // Drops the readings taken before matching, so that verification judges only new
                // signal.
                for (auto &m : meters)
                    m->reset();
                measuredFrames = 0;
                phase = Phase::Verifying;
            }
            break;
        }
        case Phase::Running: {
            // If verification ended inside this block, it has already filled the frames before
            // this point. It lasts longer than the largest block, so it cannot also have begun
            // here, and the whole block is matched.
            fillMatched(at, left);
            if (const Failure f = feed(at, left, true); f != Failure::None) {
                fail(f);
                return;
            }
            at = frames;
            if (!allMeasurable()) {
                fail(Failure::NotMeasurable);
                return;
            }
            // The meters are not restarted on entering Running, so this difference covers
            // everything since verification began.
            differenceLu = meters[MatchedA]->snapshot().integratedLufs - meters[MatchedB]->snapshot().integratedLufs;
            if (!(std::fabs(differenceLu) <= kMaxDifferenceLu)) {
                fail(Failure::Mismatch);
                return;
            }
            // Set only after all checks pass. If verification ends exactly on a block's last
            // frame, this is not reached and output stays null until the next block.
            outputFrames = frames;
            break;
        }
        case Phase::Failed:
            break;
        }
    }
}

std::unique_ptr<LoudnessComparison> LoudnessComparison::prepare(int sampleRate, std::size_t maxBlockFrames,
                                                                int latencyA, int latencyB, Error *error)
{
    const auto refuse = [error](Error e) {
        if (error)
            *error = e;
        return std::unique_ptr<LoudnessComparison>();
    };
    if (error)
        *error = Error::None;
    if (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000)
        return refuse(Error::UnsupportedRate);
    if (maxBlockFrames < 1 || maxBlockFrames > 65536)
        return refuse(Error::BlockSize);
    if (latencyA < 0 || latencyA > kMaxLatency || latencyB < 0 || latencyB > kMaxLatency)
        return refuse(Error::Latency);

    // Allocation failures here are reported as Resources through the null result instead of an
    // exception.
    std::unique_ptr<Impl> d(new (std::nothrow) Impl);
    if (!d)
        return refuse(Error::Resources);
    d->rate = sampleRate;
    d->maxBlockFrames = maxBlockFrames;
    d->latency[0] = latencyA;
    d->latency[1] = latencyB;
    d->latencyGap = std::size_t(std::abs(latencyA - latencyB));
    // Latencies of 100 for A and 612 for B give a gap of 512 and delay side A (0), with a ring of
    // 1024 samples and 612 frames to skip.
    d->delayedSide = latencyA == latencyB ? -1 : (latencyA < latencyB ? 0 : 1);
    d->measureFrames = std::size_t(sampleRate) * 3 + 64;
    d->smoothing = 1.0 - std::exp(-1.0 / (sampleRate * kGlideSeconds));
    if (d->latencyGap > 0) {
        d->ring.reset(new (std::nothrow) float[2 * d->latencyGap]);
        if (!d->ring)
            return refuse(Error::Resources);
    }
    for (int s = 0; s < 2; ++s) {
        d->aligned[s].reset(new (std::nothrow) float[2 * maxBlockFrames]);
        d->matched[s].reset(new (std::nothrow) float[2 * maxBlockFrames]);
        if (!d->aligned[s] || !d->matched[s])
            return refuse(Error::Resources);
    }
    for (auto &m : d->meters) {
        m = LoudnessMeter::prepare(sampleRate, maxBlockFrames, nullptr);
        if (!m)
            return refuse(Error::Resources);
    }
    // The sample buffers are still uninitialised and alignFrames is unset until this call, so it
    // must precede the first process.
    d->clear();
    std::unique_ptr<LoudnessComparison> comparison(new (std::nothrow) LoudnessComparison(std::move(d)));
    if (!comparison)
        return refuse(Error::Resources);
    return comparison;
}

LoudnessComparison::LoudnessComparison(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
LoudnessComparison::~LoudnessComparison() = default;

bool LoudnessComparison::process(const float *a, const float *b, std::size_t frames)
{
    // Cleared before any early return, so a refused or empty call cannot offer the previous block
    // again.
    d->outputFrames = 0;
    if (d->phase == Phase::Failed)
        return false;
    // Must run before align, which copies into buffers sized for maxBlockFrames. Null pointers are
    // accepted only with zero frames.
    if (frames > d->maxBlockFrames || ((!a || !b) && frames > 0))
        return d->fail(Failure::InvalidInput);
    if (frames == 0)
        return true;
    // Both sides are checked before align, so a bad sample does not enter the ring.
    for (const float *side : {a, b}) {
        if (const Failure f = checkSamples(side, 2 * frames); f != Failure::None)
            return d->fail(f);
    }
    d->align(a, b, frames);
    // Frames that no phase fills stay silent instead of keeping old audio.
    std::fill_n(d->matched[0].get(), 2 * frames, 0.0f);
    std::fill_n(d->matched[1].get(), 2 * frames, 0.0f);
    d->walk(frames);
    return d->phase != Phase::Failed;
}

const float *LoudnessComparison::output(Side side) const
{
    const auto index = std::int32_t(side);
    // The index is tested because a Side can be cast from any integer. The returned buffer is
    // overwritten by the next process call and cleared by reset.
    if (d->phase != Phase::Running || d->outputFrames == 0 || index < 0 || index > 1)
        return nullptr;
    return d->matched[index].get();
}

LoudnessComparison::Snapshot LoudnessComparison::snapshot() const
{
    Snapshot s;
    s.phase = d->phase;
    s.failure = d->failure;
    for (int m = 0; m < 4; ++m)
        s.meters[m] = d->meters[m]->snapshot();
    s.offsetDb = {d->offsetDb[0], d->offsetDb[1]};
    s.differenceLu = d->differenceLu;
    s.rawFrames = s.meters[RawA].frames;
    s.matchedFrames = s.meters[MatchedA].frames;
    s.running = d->phase == Phase::Running;
    return s;
}

void LoudnessComparison::reset()
{
    // Also the way out of Failed, since process refuses blocks until the phase is cleared.
    d->clear();
}

} // namespace parv
