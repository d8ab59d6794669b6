#pragma once

// One rendered block's meters and telemetry, built by the producer thread and copied whole through the
// meter ring to the control thread, which folds runs of frames of one identity into one (poll).

#include "effects/Mixer.h"
#include "graph/BlockRecords.h"
#include "graph/InspectionRecords.h"

#include <array>
#include <cstdint>
#include <utility>

namespace parv::engine {

// Everything of a meter frame but its node meter entries and inspection records. The producer builds each
// frame in a ring slot over an older one: it resets these whole, writes the inspection records once (the
// graph's, or default ones) and rewrites only the entries either frame uses (fillNodeMeters).
struct MeterFrameFields {
    std::uint64_t position = 0;        // producer frames including this block
    std::uint64_t graphSerial = 0;     // 0: the fixed mixer rendered
    std::uint64_t appliedSequence = 0;
    std::uint32_t frames = 0;          // a merged frame covers several blocks
    bool micMuted = false;
    bool emergency = false;
    Mixer::BusMeters monitor;
    Mixer::BusMeters live;
    std::array<float, 4> sourcePeaks{};        // microphone, music, effects, system
    std::array<float, 2> busPeaks{};           // monitor, live
    std::array<float, 8> sourceStereoPeaks{};  // microphone, music, system, effects; left and right each
    std::int32_t monitorLatencyFrames = 0;
    std::int32_t liveLatencyFrames = 0;
    std::int32_t monitorMixLatencyFrames = 0;
    std::uint64_t channelCount = 0;
    std::uint64_t mixCount = 0;
    std::uint64_t sendCount = 0;
};

// The inspected effect and duck of the block: several kilobytes, so written once rather than reset and then
// copied over.
struct MeterFrameInspection {
    session::EffectInspection inspectedEffect;
    session::DuckInspection inspectedDuck;
};

struct MeterFrame : MeterFrameFields, MeterFrameInspection {
    // Entries from a count on are default ones.
    std::array<session::NodeMeter, 32> channels{};
    std::array<session::NodeMeter, 5> mixes{};
    std::array<session::NodeMeter, 160> sends{};
};

namespace private_audio {

// Producer: the first min(N, from.size()) entries of `from` into `to`, entries from there up to `stale` (the
// count `to` held before) back to default ones; answers the new count.
template <std::size_t N>
std::uint64_t fillNodeMeters(std::array<session::NodeMeter, N> &to, std::uint64_t stale,
                             const session::NodeMeter *from, std::size_t count)
{
    const std::size_t n = count < N ? count : N;
    for (std::size_t i = 0; i < n; ++i)
        to[i] = from[i];
    for (std::size_t i = n; i < stale && i < N; ++i)
        to[i] = session::NodeMeter{};
    return n;
}

// Frames of one identity may be folded: same graph, same applied command, same mute and emergency.
bool sameMeterIdentity(const MeterFrame &a, const MeterFrame &b);

// Folds the older frame into the newer one: peaks take the larger, RMS the frame-weighted root mean
// square (an empty frame weighs one frame), node meters are matched by graph id, frames add up; every
// other field keeps the newer value.
void foldMeterFrame(const MeterFrame &older, MeterFrame &newer);

// Pops every pending frame, oldest first, into `frame`: a frame of the accumulated identity absorbs it,
// one of another identity discards it. `scratch` holds the frame being popped. False, with `frame`
// unchanged, when nothing was pending.
template <class Ring>
bool drainMeterFrames(Ring &ring, MeterFrame &frame, MeterFrame &scratch)
{
    // The two take turns holding the newest frame, so that a frame is copied once, out of the ring, and the
    // result at most once more.
    MeterFrame *kept = &frame, *popped = &scratch;
    if (!ring.pop(*kept))
        return false;
    while (ring.pop(*popped)) {
        if (sameMeterIdentity(*kept, *popped))
            foldMeterFrame(*kept, *popped);
        std::swap(kept, popped);
    }
    if (kept != &frame)
        frame = *kept;
    return true;
}

} // namespace private_audio
} // namespace parv::engine
