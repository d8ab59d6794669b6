// The segments, their plans and buffers (preparing thread), and the block-end schedule (audio thread).
//
// A segment of block M starts a cycle at every block end where a whole block of its input has arrived:
// the 2M newest input frames are transformed into its spectrum ring, multiplied with each partition's
// filter spectrum against the spectrum as old as that partition, summed, transformed back, and the last M
// samples added into the output ring, M - base frames ahead. Those units of work run in order, a fair
// share at each of the M / base block ends of the cycle, so the output is complete when it is first read.

#include "effects/dsp/PartitionedConvolution.h"

#include <algorithm>
#include <new>

namespace parv {

// Convolves a stream with long filters by multiplying spectra, in segments whose blocks grow with
// distance from the first tap. The layout fixes the sizes: plans, filter stores and rings derive
// from it. Filters belong to the object while the running history sits in one Stream, so adopt can
// put a new filter on an old history by swapping. process fills the input rings and drains the
// output rings; each full base block calls blockEnd, which deals out work through runUnit.
// loadFilter writes spectra that runUnit reads, with no lock, so the two must not overlap.
std::vector<PartitionSegment> partitionLayout(const PartitionShape &shape)
{
    const std::size_t base = shape.base, end = shape.start + shape.taps;
    std::size_t offset = shape.start, block = base;
    // A cycle's first output is due offset + base - M frames after it starts and its last unit
    // runs after M - base, hence offset >= 2M - 2·base. This tests 4·block: base 64 and start 384
    // open on 256 (512 - 128 = 384) if largest allows.
    while (4 * block <= shape.largest && 8 * block - 2 * base <= offset)
        block *= 4;
    std::vector<PartitionSegment> layout;
    for (;;) {
        const std::size_t next = 4 * block;
        if (next <= shape.largest) {
            // Rounded up to where the next size may begin. Base 64, start 0, largest 1024, 8192
            // taps: 447 / 64 = 6 puts 256 at tap 384, 1791 / 256 = 6 puts 1024 at 1920, and the
            // last 6272 taps take 7 partitions.
            const std::size_t k = (2 * next - 2 * base - offset + block - 1) / block;
            // Strictly less, so the larger block has at least one tap to cover; otherwise the
            // current size runs to the end.
            if (offset + k * block < end) {
                layout.push_back({block, offset, k});
                offset += k * block;
                block = next;
                continue;
            }
        }
        layout.push_back({block, offset, (end - offset + block - 1) / block});
        return layout;
    }
}

namespace {

template <typename T>
void zero(std::vector<T> &v)
{
    std::fill(v.begin(), v.end(), T{});
}

} // namespace

namespace {

std::size_t widestBlock(const std::vector<PartitionSegment> &layout)
{
    return layout.back().block;
}

// Long enough for every segment's output, which lands up to offset + base frames ahead.
std::size_t outputRingFor(const std::vector<PartitionSegment> &layout, std::size_t base)
{
    // Doubling from a power of two keeps the size one, which the index masks rely on. A block of
    // 1024 at tap 1920 with base 64 needs 1984 frames, so 2048 is enough.
    std::size_t ring = 2 * widestBlock(layout);
    for (const PartitionSegment &s : layout)
        while (ring < s.offset + base)
            ring *= 2;
    return ring;
}

} // namespace

template <typename Sample>
PartitionedConvolution<Sample>::PartitionedConvolution(const PartitionShape &shape)
    : shape_(shape), layout_(partitionLayout(shape)), plans_(layout_.size()), units_(layout_.size()),
      multiplyAdd_(dsp::packedMultiplyAdd<Sample>()), multiplyAddPair_(dsp::packedMultiplyAddPair<Sample>())
{
    inputRing_ = 2 * widestBlock(layout_);
    outputRing_ = outputRingFor(layout_, shape_.base);
    const std::size_t filterChannels = shape_.oneFilter ? 1 : shape_.channels;
    for (int set = 0; set < (shape_.handOver ? 2 : 1); ++set)
        filters_[set].resize(layout_.size());
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        const std::size_t m = layout_[i].block;
        if (!plans_[i].configure(2 * m))
            throw std::bad_alloc();
        // runUnit and the step count in blockEnd decode unit numbers by these same boundaries, so
        // all three must change together.
        units_[i] = 2 * plans_[i].steps() + layout_[i].partitions + 1;
        for (std::vector<Filter> &set : filters_)
            if (!set.empty())
                set[i].channels.assign(filterChannels, std::vector<Complex>(layout_[i].partitions * m));
    }
    // Comes last because newStream sizes its buffers from the rings and unit counts set above.
    stream_ = newStream();
}

template <typename Sample>
PartitionedConvolution<Sample>::~PartitionedConvolution() = default;

template <typename Sample>
std::unique_ptr<typename PartitionedConvolution<Sample>::Stream> PartitionedConvolution<Sample>::newStream() const
{
    const int sets = shape_.handOver ? 2 : 1;
    auto st = std::make_unique<Stream>();
    st->channels.resize(shape_.channels);
    for (Channel &c : st->channels) {
        // Double length lets a window of 2m samples be read in one run wherever it begins in the
        // ring.
        c.input.assign(2 * inputRing_, Sample(0));
        for (int set = 0; set < sets; ++set)
            c.output[set].assign(outputRing_, Sample(0));
    }
    st->segments.resize(layout_.size());
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        SegmentState &s = st->segments[i];
        const std::size_t m = layout_[i].block;
        // A full count marks the segment idle. From 0, block ends before its first whole block
        // would run units with no window set and a slot taken from cycle - 1.
        s.done = units_[i];
        s.lanes.resize(shape_.channels);
        for (Lane &lane : s.lanes) {
            lane.spectra.assign(layout_[i].partitions * m, Complex{});
            for (int set = 0; set < sets; ++set) {
                lane.accumulator[set].assign(m, Complex{});
                lane.time[set].assign(2 * m, Sample(0));
            }
        }
    }
    return st;
}

// Adds up what the constructor and newStream allocate, without allocating; a change to their
// buffers must be repeated here.
template <typename Sample>
std::size_t PartitionedConvolution<Sample>::bytesFor(const PartitionShape &shape)
{
    const std::vector<PartitionSegment> layout = partitionLayout(shape);
    const std::size_t sets = shape.handOver ? 2 : 1, filterChannels = shape.oneFilter ? 1 : shape.channels;
    std::size_t bytes = shape.channels * (4 * widestBlock(layout) + sets * outputRingFor(layout, shape.base)) *
                        sizeof(Sample);
    for (const PartitionSegment &s : layout) {
        const std::size_t spectrum = s.partitions * s.block * sizeof(Complex);
        bytes += (sets * filterChannels + shape.channels) * spectrum;
        bytes += shape.channels * sets * (s.block * sizeof(Complex) + 2 * s.block * sizeof(Sample));
        bytes += 8 * s.block * sizeof(Sample); // the plan of 2·block points, about 32 bytes a point in double
    }
    return bytes;
}

// Each partition is m taps followed by m zeros, which makes the last m samples of the 2m-point
// circular product equal the linear convolution. All partitions are rewritten, so a shorter filter
// leaves nothing of the former one.
template <typename Sample>
void PartitionedConvolution<Sample>::loadFilter(std::size_t channel, const Sample *taps, std::size_t count)
{
    count = std::min(count, shape_.taps);
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        const std::size_t m = layout_[i].block;
        std::vector<Sample> time(2 * m);
        std::vector<Complex> &filter = filters_[0][i].channels[shape_.oneFilter ? 0 : channel];
        for (std::size_t k = 0; k < layout_[i].partitions; ++k) {
            std::fill(time.begin(), time.end(), Sample(0));
            const std::size_t from = layout_[i].offset - shape_.start + k * m;
            for (std::size_t n = 0; n < m && from + n < count; ++n)
                time[n] = taps[from + n];
            plans_[i].forward(time.data(), filter.data() + k * m);
        }
    }
}

template <typename Sample>
void PartitionedConvolution<Sample>::reset()
{
    Stream &st = *stream_;
    for (Channel &c : st.channels) {
        zero(c.input);
        zero(c.output[0]);
        zero(c.output[1]);
    }
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        SegmentState &s = st.segments[i];
        for (Lane &lane : s.lanes) {
            zero(lane.spectra);
            for (int set = 0; set < 2; ++set) {
                zero(lane.accumulator[set]);
                zero(lane.time[set]);
            }
        }
        // Idle again; window and outputAt may stay stale because the next cycle sets both before
        // any unit runs.
        s.done = units_[i];
        s.cycle = 0;
        s.sets = 1;
        s.mostSteps = 0;
    }
    st.read = st.write = st.phase = 0;
    st.blocks = 0;
    st.pending = 0;
    st.transition = false;
}

// Input spectra do not depend on the filter, so this one can multiply history transformed earlier.
// Shapes are not compared: the caller must pass an equal one, or the plans and ring masks here
// would not fit the buffers taken over.
template <typename Sample>
bool PartitionedConvolution<Sample>::adopt(PartitionedConvolution &previous)
{
    if (&previous == this || !shape_.handOver || !previous.shape_.handOver || stream_->transition ||
        previous.stream_->transition)
        return false;
    std::swap(stream_, previous.stream_);
    // `previous` is left with this object's old second set, so it needs loadFilter before its next
    // use.
    std::swap(filters_[1], previous.filters_[0]);
    Stream &st = *stream_;
    st.transition = true;
    // What the outgoing filter summed so far moves to the second set; the current one starts clean.
    for (Channel &c : st.channels) {
        std::swap(c.output[0], c.output[1]);
        // This ring may hold sums from an earlier transition, since process drains it only when
        // given `outgoing`.
        zero(c.output[0]);
    }
    const std::uint64_t now = st.blocks * shape_.base + st.phase;
    std::uint64_t complete = now;
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        SegmentState &s = st.segments[i];
        for (Lane &lane : s.lanes) {
            std::swap(lane.accumulator[0], lane.accumulator[1]);
            std::swap(lane.time[0], lane.time[1]);
        }
        // 3 becomes 2, and 2 becomes 0 when the cycle had already left out the filter now
        // outgoing. Even at 0 the forward steps run, so the spectrum ring gets no gap.
        if (s.done < units_[i])
            s.sets = (s.sets & 1u) ? 2u : 0u; // the cycle in progress finishes for the outgoing filter only
        // The current filter's output is whole from the first output frame of the next cycle on.
        const std::uint64_t m = layout_[i].block, perCycle = m / shape_.base;
        // Base 64, block 256 at offset 384, 5 blocks done, phase 0: the next cycle starts at frame
        // 512, its output at 512 + 384 + 64 - 256 = 704, so 704 - 320 = 384 frames are pending.
        const std::uint64_t next = (st.blocks / perCycle + 1) * perCycle * shape_.base;
        complete = std::max<std::uint64_t>(complete, next + layout_[i].offset + shape_.base - m);
    }
    st.pending = complete - now;
    return true;
}

template <typename Sample>
void PartitionedConvolution<Sample>::blockEnd()
{
    Stream &st = *stream_;
    st.phase = 0;
    ++st.blocks;
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        SegmentState &s = st.segments[i];
        const std::size_t m = layout_[i].block, b = m / shape_.base, tick = std::size_t(st.blocks % b);
        if (tick == 0) {
            // A whole block of this segment's input has arrived: its cycle begins.
            s.done = 0;
            // Window and output index are fixed here because read and write move on before the
            // cycle's later units run.
            s.window = (st.write + inputRing_ - 2 * m) & (inputRing_ - 1);
            s.outputAt = (st.read + layout_[i].offset + shape_.base - m) & (outputRing_ - 1);
            // Held for the whole cycle: after endTransition, a cycle already begun still finishes
            // the outgoing filter's share.
            s.sets = st.transition ? 3u : 1u;
            ++s.cycle;
        }
        // Rounded up, so the last tick reaches the full count: 23 units over 4 block ends stop at
        // 6, 12, 18 and 23. With b = 1 the whole cycle runs at once.
        const std::size_t units = units_[i], due = ((tick + 1) * units + b - 1) / b;
        const std::size_t steps = plans_[i].steps(), products = layout_[i].partitions;
        std::size_t transformSteps = 0;
        for (; s.done < due; ++s.done) {
            const std::size_t u = s.done;
            transformSteps += u < steps || (u >= steps + products && u < 2 * steps + products);
            runUnit(i, s, u);
        }
        s.mostSteps = std::max(s.mostSteps, transformSteps);
    }
}

template <typename Sample>
void PartitionedConvolution<Sample>::runUnit(std::size_t i, SegmentState &s, std::size_t u)
{
    Stream &st = *stream_;
    dsp::RealFft<Sample> &plan = plans_[i];
    const std::size_t m = layout_[i].block, k = layout_[i].partitions, steps = plan.steps();
    // Ring slot of this cycle's own spectrum; partition j needs the one j cycles older. In cycle 8
    // with k = 6 the slot is 1, and j = 3 reads slot 4, written in cycle 5.
    const std::size_t slot = (s.cycle - 1) % k;
    if (shape_.oneFilter && s.lanes.size() == 2 && u >= steps && u < steps + k) {
        // One filter for both channels: each partition is read once for the pair.
        const std::size_t j = u - steps, at = ((slot + k - j) % k) * m;
        for (unsigned set = 0; set < 2; ++set)
            if (s.sets & (1u << set))
                multiplyAddPair_(reinterpret_cast<Sample *>(s.lanes[0].accumulator[set].data()),
                                 reinterpret_cast<Sample *>(s.lanes[1].accumulator[set].data()),
                                 reinterpret_cast<const Sample *>(filterOf(set, i, 0) + j * m),
                                 reinterpret_cast<const Sample *>(s.lanes[0].spectra.data() + at),
                                 reinterpret_cast<const Sample *>(s.lanes[1].spectra.data() + at), m);
        return;
    }
    for (std::size_t c = 0; c < s.lanes.size(); ++c) {
        Lane &lane = s.lanes[c];
        if (u < steps) {
            if (u == 0)
                for (unsigned set = 0; set < 2; ++set)
                    if (s.sets & (1u << set))
                        zero(lane.accumulator[set]);
            // Runs once per channel whatever `sets` holds, as both filters share the input
            // spectrum.
            plan.forwardStep(u, st.channels[c].input.data() + s.window, lane.spectra.data() + slot * m);
            continue;
        }
        for (unsigned set = 0; set < 2; ++set) {
            if (!(s.sets & (1u << set)))
                continue;
            if (u < steps + k) {
                const std::size_t j = u - steps;
                multiplyAdd_(reinterpret_cast<Sample *>(lane.accumulator[set].data()),
                             reinterpret_cast<const Sample *>(filterOf(set, i, c) + j * m),
                             reinterpret_cast<const Sample *>(lane.spectra.data() + ((slot + k - j) % k) * m), m);
            } else if (u < 2 * steps + k) {
                plan.inverseStep(u - steps - k, lane.accumulator[set].data(), lane.time[set].data());
            } else {
                // The transform pair's factor of 2m is divided out here and nowhere else.
                const Sample scale = Sample(1) / Sample(2 * m);
                Sample *out = st.channels[c].output[set].data();
                const std::size_t mask = outputRing_ - 1;
                const Sample *y = lane.time[set].data() + m;
                // Added rather than stored, because all segments share this ring; process clears
                // each frame once it is read.
                for (std::size_t n = 0; n < m; ++n)
                    out[(s.outputAt + n) & mask] += y[n] * scale;
            }
        }
    }
}

// The member templates are defined in this file, so another sample type needs its own
// instantiation here.
template class PartitionedConvolution<float>;
template class PartitionedConvolution<double>;

} // namespace parv
