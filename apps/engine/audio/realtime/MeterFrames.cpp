// Control thread: folding meter frames that the producer published. Plain arithmetic on two values.

#include "audio/realtime/MeterFrames.h"

#include <algorithm>
#include <cmath>

namespace parv::engine::private_audio {

namespace {

// Merges an older meter frame into a newer one in place, so that the newer then stands for both.
// foldMeterFrame turns the two frame counts into weights and passes them down through the stereo
// and node helpers to the RMS fold; peaks need no weights. Callers check sameMeterIdentity first,
// since the fold itself does not compare identities.
struct Weights {
    double older;
    double newer;
};

void foldPeaks(const float *older, float *newer, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        newer[i] = std::max(newer[i], older[i]);
}

// Root of the frame-weighted mean of the squares, in double precision.
void foldRms(const float *older, float *newer, std::size_t count, Weights w)
{
    for (std::size_t i = 0; i < count; ++i) {
        const double o = older[i];
        const double n = newer[i];
        // With 240 frames each, RMS values 0.1 and 0.7 give sqrt((0.01 + 0.49) / 2) = 0.5, where a
        // plain average would give 0.4.
        newer[i] = static_cast<float>(std::sqrt((o * o * w.older + n * n * w.newer) / (w.older + w.newer)));
    }
}

void foldStereo(const StereoMeter &older, StereoMeter &newer, Weights w)
{
    foldPeaks(older.peak.data(), newer.peak.data(), 2);
    foldRms(older.rms.data(), newer.rms.data(), 2, w);
}

void foldNode(const session::NodeMeter &older, session::NodeMeter &newer, Weights w)
{
    foldPeaks(older.inputPeak.data(), newer.inputPeak.data(), 2);
    foldPeaks(older.outputPeak.data(), newer.outputPeak.data(), 2);
    foldRms(older.inputRms.data(), newer.inputRms.data(), 2, w);
    foldRms(older.outputRms.data(), newer.outputRms.data(), 2, w);
}

// Each newer entry meets the older entry of the same graph id: at the same index when it is still
// there, else wherever it moved; an entry new in this frame keeps its own values.
template <std::size_t N>
void foldNodes(const std::array<session::NodeMeter, N> &older, std::uint64_t olderCount,
               std::array<session::NodeMeter, N> &newer, std::uint64_t newerCount, Weights w)
{
    // The counts are limited to the array size before they serve as bounds, so a larger count
    // cannot lead past the end.
    const std::size_t oldValid = static_cast<std::size_t>(std::min<std::uint64_t>(olderCount, N));
    const std::size_t newValid = static_cast<std::size_t>(std::min<std::uint64_t>(newerCount, N));
    for (std::size_t i = 0; i < newValid; ++i) {
        const std::uint64_t id = newer[i].id;
        const session::NodeMeter *match = nullptr;
        if (i < oldValid && older[i].id == id) {
            match = &older[i];
        } else {
            // The first entry with the id wins. A node found only in the older frame is dropped,
            // because the loop walks the newer entries.
            for (std::size_t j = 0; j < oldValid && !match; ++j)
                if (older[j].id == id)
                    match = &older[j];
        }
        if (match)
            foldNode(*match, newer[i], w);
    }
}

} // namespace

bool sameMeterIdentity(const MeterFrame &a, const MeterFrame &b)
{
    return a.graphSerial == b.graphSerial && a.appliedSequence == b.appliedSequence && a.micMuted == b.micMuted
           && a.emergency == b.emergency;
}

void foldMeterFrame(const MeterFrame &older, MeterFrame &newer)
{
    // An empty frame counts as one, which keeps the divisor in foldRms at 2 or more.
    const Weights w{older.frames == 0 ? 1.0 : static_cast<double>(older.frames),
                    newer.frames == 0 ? 1.0 : static_cast<double>(newer.frames)};
    foldStereo(older.monitor.output, newer.monitor.output, w);
    foldStereo(older.live.output, newer.live.output, w);
    foldPeaks(older.sourcePeaks.data(), newer.sourcePeaks.data(), older.sourcePeaks.size());
    foldPeaks(older.busPeaks.data(), newer.busPeaks.data(), older.busPeaks.size());
    foldPeaks(older.sourceStereoPeaks.data(), newer.sourceStereoPeaks.data(), older.sourceStereoPeaks.size());
    foldNodes(older.channels, older.channelCount, newer.channels, newer.channelCount, w);
    foldNodes(older.mixes, older.mixCount, newer.mixes, newer.mixCount, w);
    foldNodes(older.sends, older.sendCount, newer.sends, newer.sendCount, w);
    // Storing the sum lets a further fold weigh this result by what it covers: 240 + 240 makes
    // 480, which then counts twice as much as a next frame of 240.
    newer.frames = static_cast<std::uint32_t>(w.older + w.newer);
}

} // namespace parv::engine::private_audio
