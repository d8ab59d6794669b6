// The take analyser. Main thread (a proposal job reads a copy); process allocates nothing.

#include "tuning/SmartTuning.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace parv {

namespace {

// Measures a take frame by frame and turns the totals into a verdict and two shelf gains.
// beginCapture clears the state; process then stores the samples and updates peak, waveform and
// band filters. The first two seconds yield the room's noise energy, which sets the threshold that
// later frames must exceed to count as voice. result only reads these totals, so it can be called
// at any time, but it reports Incomplete until all 384000 frames have arrived.
constexpr double kSlowPole = 0.025;
constexpr double kFastPole = 0.3;
constexpr double kPowerPole = 0.002;   // voice detector smoothing, about 500 frames
constexpr double kVoiceMargin = 6.31;  // about +8 dB over the room
constexpr double kVoiceFloor = 1e-10;
constexpr float kClipLevel = 0.999f;
constexpr std::size_t kNoiseRank = 159; // the 160th smallest of 200 blocks: an 80th percentile
constexpr std::uint64_t kLeastVoiceFrames = 96000; // 2 s

// Both floors come out at -120 dB, so silence gives a finite level.
double db10(double power) { return 10.0 * std::log10(std::max(1e-12, power)); }
double db20(double amplitude) { return 20.0 * std::log10(std::max(1e-6, amplitude)); }

} // namespace

void SmartTuning::reset()
{
    *this = SmartTuning{};
}

// The previous take is gone even when this returns false. process still measures without a capture
// but stores no samples.
bool SmartTuning::beginCapture()
{
    reset();
    try {
        capture = std::make_shared<Capture>();
    } catch (const std::bad_alloc &) {
        capture.reset();
        return false;
    }
    return true;
}

void SmartTuning::process(const float *frames, std::uint64_t count)
{
    if (frames == nullptr) {
        invalidInput = true;
        return;
    }
    for (std::uint64_t n = 0; n < count; ++n) {
        const std::uint64_t i = framesProcessed;
        // Frames beyond the take are ignored, which also keeps the writes below inside the
        // capture.
        if (i >= kTakeFrames)
            return;
        const float l = frames[2 * n], r = frames[2 * n + 1];
        if (capture) {
            capture->samples[2 * i] = l;
            capture->samples[2 * i + 1] = r;
            capture->frames = i + 1;
        }
        // A frame that is not finite stays in the capture and in the count, so later frames keep
        // their position, but it must not reach the filters: a NaN would stay in them for good.
        // The take ends as InvalidSamples.
        if (!std::isfinite(l) || !std::isfinite(r)) {
            invalidInput = true;
            ++framesProcessed;
            continue;
        }

        if (binFrames == 0) {
            binUnderWay = {std::min(l, r), std::max(l, r)};
            binFrames = 1;
        } else {
            binUnderWay.min = std::min({binUnderWay.min, l, r});
            binUnderWay.max = std::max({binUnderWay.max, l, r});
            ++binFrames;
        }
        if (binFrames == kBinFrames) {
            // A ring of 64 bins, so the latest 640 ms stay available.
            waveform[waveformBins % kWaveformBins] = binUnderWay;
            ++waveformBins;
            binUnderWay = {};
            binFrames = 0;
        }

        const double x[2] = {l, r};
        peak = std::max({peak, std::fabs(x[0]), std::fabs(x[1])});
        if (std::fabs(l) >= kClipLevel || std::fabs(r) >= kClipLevel)
            clipped = true;
        // Runs during the room noise too, so the filters have settled when the voice part begins.
        for (int c = 0; c < 2; ++c) {
            slow[c] += (x[c] - slow[c]) * kSlowPole;
            fast[c] += (x[c] - fast[c]) * kFastPole;
        }

        if (i < kNoiseFrames) {
            blockSums[0] += x[0] * x[0];
            blockSums[1] += x[1] * x[1];
            if ((i + 1) % kBinFrames == 0) {
                // The mean square of the louder channel over 10 ms.
                blockEnergies[i / kBinFrames] = std::max(blockSums[0], blockSums[1]) / double(kBinFrames);
                blockSums = {};
            }
            if (i == kNoiseFrames - 1) {
                // Sorted in a copy, because nth_element reorders and blockEnergies keeps its order
                // in time. Up to 40 of the 200 blocks can be loud, from a cough for instance,
                // without raising the result.
                std::array<double, kNoiseBlocks> sorted = blockEnergies;
                std::nth_element(sorted.begin(), sorted.begin() + kNoiseRank, sorted.end());
                noiseEnergy = sorted[kNoiseRank];
            }
        } else {
            for (int c = 0; c < 2; ++c)
                smoothedPower[c] += (x[c] * x[c] - smoothedPower[c]) * kPowerPole;
            // A room at 1e-6, or -60 dB, puts the threshold at 6.31e-6, about -52 dB. The floor of
            // 1e-10 takes over in a nearly silent room.
            if (std::max(smoothedPower[0], smoothedPower[1]) > std::max(noiseEnergy * kVoiceMargin, kVoiceFloor)) {
                ++voiceFrames;
                voicePeak = std::max({voicePeak, std::fabs(x[0]), std::fabs(x[1])});
                double low = 0.0, mid = 0.0, high = 0.0;
                for (int c = 0; c < 2; ++c) {
                    voiceEnergy[c] += x[c] * x[c];
                    // The three parts add up to the sample again: below the slow filter, between
                    // the two, and above the fast one.
                    const double lo = slow[c], mi = fast[c] - slow[c], hi = x[c] - fast[c];
                    low += lo * lo;
                    mid += mi * mi;
                    high += hi * hi;
                }
                lowEnergy += 0.5 * low;
                midEnergy += 0.5 * mid;
                highEnergy += 0.5 * high;
            }
        }
        ++framesProcessed;
    }
}

SmartTuning::Result SmartTuning::result() const
{
    Result out;
    out.clipped = clipped;
    out.noiseDb = float(db10(noiseEnergy));
    out.peakDb = float(db20(peak));
    const double meanVoice =
        voiceFrames > 0 ? std::max(voiceEnergy[0], voiceEnergy[1]) / double(voiceFrames) : 0.0;
    const double voiceDb = db10(meanVoice);
    out.voiceDb = float(voiceDb);
    out.crestDb = voiceFrames > 0 ? float(db20(voicePeak) - voiceDb) : 0.0f;
    out.activeSeconds = float(double(voiceFrames) / 48000.0);

    const float separation = out.voiceDb - out.noiseDb;
    // The first matching case wins, so a take that is both clipped and noisy reports Clipped.
    if (framesProcessed != kTakeFrames)
        out.outcome = Incomplete;
    else if (invalidInput)
        out.outcome = InvalidSamples;
    else if (clipped)
        out.outcome = Clipped;
    else if (voiceFrames < kLeastVoiceFrames)
        out.outcome = TooLittleVoice;
    else if (separation < 10.0f)
        out.outcome = LowSeparation;
    else if (out.voiceDb <= -72.0f)
        out.outcome = TooQuiet;
    else
        out.outcome = Usable;
    out.ok = out.outcome == Usable;
    if (!out.ok)
        return out;

    // Scales the gains by how far the take can be relied on. Voice at -30 dB over noise at -45 dB
    // gives (15 - 10) / 10 = 0.5, three active seconds give 0.75, and the smaller, 0.5, applies.
    const double a = std::clamp((double(out.voiceDb) - double(out.noiseDb) - 10.0) / 10.0, 0.25, 1.0);
    const double b = std::clamp(double(out.activeSeconds) * 0.25, 0.5, 1.0);
    const double w = std::min(a, b);
    // Tilts each outer band towards the middle one. Low energy four times the mid energy gives
    // -4.5 * log10(4), about -2.7 dB, and -1.35 dB after a weight of 0.5. The small constant
    // avoids dividing by zero.
    const double low = -4.5 * std::log10((lowEnergy + 1e-12) / (midEnergy + 1e-12));
    const double high = -4.5 * std::log10((highEnergy + 1e-12) / (midEnergy + 1e-12));
    out.lowEqDb = float(std::clamp(low, -3.0, 3.0) * w);
    out.highEqDb = float(std::clamp(high, -3.0, 2.0) * w);
    return out;
}

} // namespace parv
