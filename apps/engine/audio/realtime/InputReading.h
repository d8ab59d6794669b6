#pragma once

// Producer thread: the arithmetic of reading an input device at its native rate into 48 kHz blocks. Pure
// functions of the device facts and the group's state, so each rule can be checked on its own.

#include "audio/realtime/ProducerSchedule.h"

#include <cstddef>
#include <cstdint>

namespace parv::engine::private_audio {

// How much a device should hold before and while it is read.
struct InputTarget {
    std::uint64_t target = 0;   // native frames to keep buffered
    std::uint64_t need = 0;     // native frames one block consumes, with the drift margin
    std::uint32_t divisor = 10; // drift-correction divisor: 2 narrow, 10 wide
    bool capacityLimited = false;
};

// Native rate R, channels C, IO buffer frames B, block frames; wide asks for the wide target. Facts out of
// range give target 0 and need 0, so reading just follows the device.
InputTarget inputTarget(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames,
    bool wide);

// Whether a group in wide mode could return to the narrow target (and that target, when it could).
bool narrowPossible(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames,
    std::uint64_t &narrowTarget);

// The drift ratio after one block: it moves towards 1 + (available − target) / (divisor × R), limited to
// ±0.2 %, by frames / 4800 of the way (all of it for blocks of 100 ms or more).
double nextDriftRatio(double ratio, double available, std::uint64_t target, std::uint32_t divisor,
    std::uint32_t rate, std::size_t frames);

} // namespace parv::engine::private_audio

#include <algorithm>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstring>
#include <type_traits>

namespace parv::engine::private_audio {

// How fast a group gives up the frames its wide target held once it is back in narrow mode: 25 ppm, well
// inside what is heard as pitch and what the lanes' correction is allowed to show.
inline constexpr double NarrowingRate = 25e-6;

// What one block of one input group came to, for the host to act on.
struct InputBlockOutcome {
    bool read = false;          // the group was primed and read (false: still filling, nothing published)
    bool misaligned = false;    // lanes out of step or a non-finite sample: the device is to be marked −2
    bool shortBlock = false;    // fewer than frames frames came out
    std::uint64_t available = 0;      // native frames buffered before reading
    std::uint64_t consumed = 0;       // native frames the first lane took
    std::uint64_t produced = 0;       // engine frames every lane produced
    std::uint64_t need = 0;           // native frames one block consumes
    bool primedNow = false;           // the group primed in this block
    std::uint64_t skipped = 0;        // native frames the priming dropped to start in phase
};

// Resets a group's reading: not primed, ratio 1, every lane's resampler history cleared.
template <class Group>
void restartInputGroup(Group &group)
{
    group.calmCounter = 0;
    group.primed = false;
    group.ratio = 1.0;
    group.narrowing = 0.0;
    for (auto &lane : group.lanes)
        lane.converter.reset();
}

// The reset of a group at a new native epoch (a restarted device, a privacy change): as restartInputGroup,
// and no sample of the old signal survives in any lane's block or peaks; the epoch becomes the generation.
template <class Group>
void resetInputGroupAtEpoch(Group &group, std::uint64_t epoch)
{
    restartInputGroup(group);
    group.generation = epoch;
    for (auto &lane : group.lanes) {
        lane.block.fill(0.0f);
        lane.peaks[0].store(0.0f, std::memory_order_relaxed); // read by the status report only
        lane.peaks[1].store(0.0f, std::memory_order_relaxed);
    }
}

// A lane's channel index, or width when the device no longer has that channel.
inline std::size_t laneChannel(std::int32_t channel, std::size_t width)
{
    return std::size_t(channel) < width ? std::size_t(channel) : width;
}

// A lane channel the device no longer has reads as silence rather than past the frame.
inline float channelSample(const float *frame, std::size_t channel, std::size_t width)
{
    return channel < width ? frame[channel] : 0.0f;
}

// Whether every lane of the group stands at the first lane's read position with its step (the rates its
// filter table was built for), so one schedule of native frames and coefficients serves them all.
template <class Group>
bool lanesInStep(const Group &group)
{
    if (group.lanes.empty())
        return false;
    const auto &lead = group.lanes.front().converter;
    for (const auto &lane : group.lanes)
        if (lane.converter.phase != lead.phase || lane.converter.step != lead.step)
            return false;
    return true;
}

// The absolute peaks of a stereo block's two channels; false when a sample is not finite. Two frames at a
// time in one four-float vector (left, right, left, right), without branches: a NaN fails both the range
// test and the comparison, so it leaves the peak as std::max would.
inline bool lanePeaks(const float *block, std::size_t frames, float &left, float &right)
{
    using Four = float __attribute__((vector_size(16)));
    using Mask = std::int32_t __attribute__((vector_size(16)));
    constexpr float Largest = 3.40282347e38f;
    const Four largest = {Largest, Largest, Largest, Largest};
    Four peak = {0.0f, 0.0f, 0.0f, 0.0f};
    Mask finite = {-1, -1, -1, -1};
    std::size_t i = 0;
    for (; i + 2 <= frames; i += 2) {
        Four v;
        std::memcpy(&v, block + 2 * i, sizeof v);
        v = v < 0.0f ? -v : v;
        finite &= v <= largest;
        peak = peak < v ? v : peak;
    }
    float peakLeft = std::max(peak[0], peak[2]), peakRight = std::max(peak[1], peak[3]);
    bool ok = (finite[0] & finite[1] & finite[2] & finite[3]) != 0;
    for (; i < frames; ++i) {
        const float l = std::fabs(block[2 * i]), r = std::fabs(block[2 * i + 1]);
        ok = ok && l <= Largest && r <= Largest;
        peakLeft = std::max(peakLeft, l);
        peakRight = std::max(peakRight, r);
    }
    left = peakLeft;
    right = peakRight;
    return ok;
}

// Native frames [from, until) of the group's frame buffer become the newest of every lane's history.
template <class Group>
void pushLaneFrames(Group &group, std::size_t from, std::size_t until, std::size_t width)
{
    for (auto &lane : group.lanes) {
        const std::size_t left = laneChannel(lane.left, width), right = laneChannel(lane.right, width);
        for (std::size_t f = from; f < until; ++f) {
            const float *frame = group.frames.data() + f * width;
            lane.converter.push(channelSample(frame, left, width), channelSample(frame, right, width));
        }
    }
}

// The lanes' channels of a block, worked out once: whether every lane has both its channels on the device,
// and each lane's pair. Up to Most lanes; a larger group keeps working them out frame by frame.
struct LaneChannels {
    static constexpr std::size_t Most = 64;
    std::uint32_t pairs[Most][2];
    bool known = false; // the group fits and every lane has both channels
};

template <class Group>
LaneChannels laneChannels(const Group &group, std::size_t width)
{
    LaneChannels c;
    if (group.lanes.size() > LaneChannels::Most)
        return c;
    c.known = true;
    for (std::size_t l = 0; l < group.lanes.size(); ++l) {
        const std::size_t left = laneChannel(group.lanes[l].left, width), right = laneChannel(group.lanes[l].right, width);
        c.known = c.known && left < width && right < width;
        c.pairs[l][0] = std::uint32_t(left);
        c.pairs[l][1] = std::uint32_t(right);
    }
    return c;
}

// pushLaneFrames with the channels worked out before: the same samples in the same order. Inlined: it runs
// once per output frame.
template <class Group>
[[gnu::always_inline]] inline void pushLaneFrames(Group &group, const LaneChannels &channels, std::size_t from,
    std::size_t until, std::size_t width)
{
    if (!channels.known) {
        pushLaneFrames(group, from, until, width);
        return;
    }
    const float *frames = group.frames.data();
    std::size_t l = 0;
    for (auto &lane : group.lanes) {
        const std::uint32_t left = channels.pairs[l][0], right = channels.pairs[l][1];
        ++l;
        for (std::size_t f = from; f < until; ++f) {
            const float *frame = frames + f * width;
            lane.converter.push(frame[left], frame[right]);
        }
    }
}

// Native frames a converter at phase takes for frames output frames advancing by advance: the phase steps
// exactly as the read's own, whatever the frames hold.
template <class Converter>
std::size_t nativeFramesWanted(double phase, double advance, std::size_t frames)
{
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        while (Converter::wantsInput(phase)) {
            ++wanted;
            phase = std::fmax(phase - 1.0, 0.0);
        }
        phase += advance;
    }
    return wanted;
}

// Every lane's output frame at from the given coefficients, each in its converter's own filter form.
template <class Group>
void filterLanesEach(Group &group, const float *coefficients, std::size_t at)
{
    for (auto &lane : group.lanes) {
        float *out = lane.block.data() + 2 * at;
        lane.converter.filter(coefficients, out[0], out[1]);
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// filterLanesEach compiled for AVX, so that each lane's wide filter is inlined rather than called.
template <class Group>
__attribute__((target("avx"))) void filterLanesWide(Group &group, const float *coefficients, std::size_t at)
{
    for (auto &lane : group.lanes) {
        float *out = lane.block.data() + 2 * at;
        if (lane.converter.wide)
            lane.converter.filterWide(coefficients, out[0], out[1]);
        else
            lane.converter.filterNarrow(coefficients, out[0], out[1]);
    }
}
#endif

template <class Group>
void filterLanes(Group &group, const float *coefficients, std::size_t at)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (group.lanes.front().converter.wide) {
        filterLanesWide(group, coefficients, at);
        return;
    }
#endif
    filterLanesEach(group, coefficients, at);
}

// A device that reads many frames in one call, as that many single reads in a row would.
template <class Device>
concept ReadsFramesInBulk = requires(Device &device, float *destination) {
    { device.readInputFrames(destination, std::size_t(1)) } -> std::convertible_to<std::size_t>;
};

// Reads every lane of an in-step group, a few output frames at a time: the first lane's converter works
// out once which native frames each output frame takes and its interpolated coefficients, then every lane
// filters its own channels of those frames. Each lane ends exactly as its own read would have left it. A
// device that reads in bulk is read once for the block's native frames (the phase alone fixes how many),
// which takes the same frames as reading them one by one.
template <class Device, class Group>
void readLanesTogether(Device &device, Group &group, std::size_t frames, std::size_t width, std::size_t room,
    std::size_t &consumed, std::size_t &produced)
{
    using Converter = std::remove_cv_t<std::remove_reference_t<decltype(group.lanes.front().converter)>>;
    constexpr std::size_t Chunk = 16;
    constexpr std::size_t Taps = sizeof(Converter::table[0]) / sizeof(float);
    alignas(16) float coefficients[Chunk][Taps];
    std::size_t takenBefore[Chunk]; // native frames taken before each output frame of the chunk
    const Converter &lead = group.lanes.front().converter;
    const double advance = lead.step * group.ratio;
    double phase = lead.phase;
    consumed = produced = 0;
    const LaneChannels channels = laneChannels(group, width);
    std::size_t supplied = 0; // native frames already in the frame buffer
    if constexpr (ReadsFramesInBulk<Device>) {
        const std::size_t wanted = std::min(room, nativeFramesWanted<Converter>(phase, advance, frames));
        supplied = wanted ? device.readInputFrames(group.frames.data(), wanted) : 0;
    }
    bool dry = false;
    while (produced < frames && !dry) {
        const std::size_t start = consumed;
        std::size_t n = 0;
        for (; n < Chunk && produced + n < frames; ++n) {
            while (Converter::wantsInput(phase)) {
                bool taken;
                if constexpr (ReadsFramesInBulk<Device>)
                    taken = consumed < supplied;
                else
                    taken = consumed < room && device.readInputFrame(group.frames.data() + consumed * width);
                if (!taken) {
                    dry = true;
                    break;
                }
                ++consumed;
                phase = std::fmax(phase - 1.0, 0.0);
            }
            if (dry)
                break;
            takenBefore[n] = consumed;
            lead.coefficientsAt(phase, coefficients[n]);
            phase += advance;
        }
        // Every lane takes its frames before any lane filters: a lane's newest samples are then stored well
        // before its filter loads the window holding them, instead of stalling the load behind the store.
        std::size_t next = start;
        for (std::size_t i = 0; i < n; ++i) {
            pushLaneFrames(group, channels, next, takenBefore[i], width);
            next = takenBefore[i];
            filterLanes(group, coefficients[i], produced + i);
        }
        pushLaneFrames(group, channels, next, consumed, width); // frames taken before the device ran dry stay in the history
        produced += n;
    }
    for (auto &lane : group.lanes)
        lane.converter.phase = phase;
}

// Primes, drift-corrects and reads one input group whose device is healthy and active (Device: the
// device's capability, inputAvailableFrames and readInputFrame). The first lane alone reads the device;
// later lanes take the same native frames from the group's frame buffer, so all lanes stay aligned.
// owedFrames: engine frames the producer is due to render after this block (a stall's backlog it is
// catching up); the device holds their native frames beyond its target, which is no drift.
template <class Device, class Group>
InputBlockOutcome readInputGroup(Device &device, Group &group, std::size_t frames, double owedFrames = 0.0)
{
    InputBlockOutcome outcome;
    const auto &facts = device.capability();
    const std::uint32_t rate = facts.sampleRate, channels = facts.channels, buffer = facts.periodFrames;
    const InputTarget t = inputTarget(rate, channels, buffer, frames, group.wide);
    // Read by the status report only.
    group.target.store(t.target, std::memory_order_relaxed);
    group.capacityLimited.store(t.capacityLimited, std::memory_order_relaxed);

    std::uint64_t available = device.inputAvailableFrames();
    // What the correction sees: the buffer net of the device's packet steps, where the device can tell.
    double level = double(available);
    if constexpr (requires { device.steadyInputFrames(); })
        level = device.steadyInputFrames();
    // Priming and correction both look past the backlog: priming to the target with it still buffered
    // would leave the queue short once it is read, and correcting it would drain the queue at 0.2 %
    // during the catch-up and refill it for seconds after.
    level -= std::max(owedFrames, 0.0) * double(rate) / double(producerRate);
    outcome.available = available;
    outcome.need = t.need;
    if (!group.primed) {
        // In phase as well: a buffer just topped up by a packet is not yet at its target on average.
        if (available < t.target || level + 1.0 < double(t.target))
            return outcome;
        group.primed = true;
        group.ratio = 1.0;
        group.narrowing = 0.0;
        for (auto &lane : group.lanes)
            lane.converter.reset();
        // Start in phase: what the device delivered beyond the target before the first read would take the
        // 0.2 % correction seconds to remove, the microphone late all the while.
        // The block's own frames stay.
        const double excess = std::min(level - double(t.target), double(available) - double(t.need));
        std::uint64_t skipped = 0;
        const std::size_t room = channels ? group.frames.size() / channels : 0;
        for (std::size_t got = 1; excess >= 1.0 && room != 0 && got != 0 && skipped < std::uint64_t(excess);) {
            const std::size_t wanted = std::min<std::uint64_t>(room, std::uint64_t(excess) - skipped);
            if constexpr (ReadsFramesInBulk<Device>)
                got = device.readInputFrames(group.frames.data(), wanted);
            else
                for (got = 0; got < wanted && device.readInputFrame(group.frames.data() + got * channels);)
                    ++got;
            skipped += got;
        }
        available -= skipped;
        level -= double(skipped);
        outcome.primedNow = true;
        outcome.skipped = skipped;
    }
    outcome.read = true;
    // Back in narrow mode the frames the wide target held are given up slowly, not at the narrow divisor's
    // 0.2 %: that would be heard as a pitch slide for seconds after every input dropout.
    group.ratio = nextDriftRatio(group.ratio, level - group.narrowing, t.target, t.divisor, rate, frames);
    const double deviceFrames = double(frames) * double(rate) / double(producerRate);
    group.narrowing = std::max(group.narrowing - deviceFrames * NarrowingRate, 0.0);

    // Native frames the buffer can take this block; channels of 0 make every pull fail.
    const std::size_t width = channels;
    const std::size_t room = width ? group.frames.size() / width : 0;
    std::size_t consumedFirst = 0, producedFirst = 0;
    bool aligned = true;
    if (lanesInStep(group)) {
        readLanesTogether(device, group, frames, width, room, consumedFirst, producedFirst);
    } else {
        bool first = true;
        for (auto &lane : group.lanes) {
            const std::size_t left = laneChannel(lane.left, width), right = laneChannel(lane.right, width);
            std::size_t consumed = 0;
            auto pull = [&](float &l, float &r) {
                if (consumed >= room)
                    return false;
                float *frame = group.frames.data() + consumed * width;
                if (first && !device.readInputFrame(frame))
                    return false;
                if (!first && consumed >= consumedFirst)
                    return false;
                l = channelSample(frame, left, width);
                r = channelSample(frame, right, width);
                ++consumed;
                return true;
            };
            const std::size_t produced = lane.converter.read(pull, lane.block.data(), frames, group.ratio);
            if (first) {
                consumedFirst = consumed;
                producedFirst = produced;
            } else if (consumed != consumedFirst || produced != producedFirst) {
                aligned = false;
            }
            first = false;
        }
    }
    for (auto &lane : group.lanes) {
        float peakLeft = 0.0f, peakRight = 0.0f;
        if (!lanePeaks(lane.block.data(), producedFirst, peakLeft, peakRight))
            aligned = false;
        lane.peaks[0].exchange(peakLeft, std::memory_order_relaxed);
        lane.peaks[1].exchange(peakRight, std::memory_order_relaxed);
    }
    outcome.misaligned = !aligned;
    outcome.consumed = consumedFirst;
    outcome.produced = aligned ? producedFirst : 0;
    outcome.shortBlock = outcome.produced < frames;
    if (outcome.misaligned) {
        for (auto &lane : group.lanes) {
            std::fill(lane.block.begin(), lane.block.begin() + 2 * frames, 0.0f);
            lane.peaks[0].store(0.0f, std::memory_order_relaxed);
            lane.peaks[1].store(0.0f, std::memory_order_relaxed);
        }
    }
    if (outcome.shortBlock) {
        // Re-prime with the wide target; the missing frames stay silent.
        group.wide = true;
        group.calmCounter = 0;
        group.primed = false;
        group.underrunFrames.fetch_add(frames - outcome.produced, std::memory_order_relaxed); // a counter
    } else if (group.wide) {
        std::uint64_t narrowTarget = 0;
        if (narrowPossible(rate, channels, buffer, frames, narrowTarget) && available >= narrowTarget) {
            group.calmCounter += frames;
            if (group.calmCounter >= 96000) { // 2 s of complete blocks
                group.wide = false;
                group.calmCounter = 0;
                group.narrowing = std::max(double(t.target) - double(narrowTarget), 0.0);
            }
        } else {
            group.calmCounter = 0;
        }
    }
    return outcome;
}

} // namespace parv::engine::private_audio
