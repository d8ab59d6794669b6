#pragma once

// Non-uniformly partitioned overlap-save convolution of a few channels whose output leaves exactly one
// base block late. The first taps run in partitions of the base block, computed whole at every block end;
// further out the partitions grow fourfold per segment up to a largest size. A segment of block M has M
// frames before its output is due, so its transforms and products are cut into steps spread evenly over
// the M / base block ends that follow its input: no block end does a long partition's whole transform, and
// the cost per block stays about even.
//
// With a hand-over store, a convolution can take a running one's history (adopt) and run the outgoing
// filter beside its own until the caller ends the transition; its own output is complete once
// handOverPending() reaches 0.
//
// The constructor and loadFilter allocate and run on the preparing thread; process, reset, adopt and
// endTransition run on the audio thread and only compute (a hand-over swaps owned buffers and clears one
// output ring).

#include <parv/dsp/PackedSpectrum.h>
#include <parv/dsp/RealFft.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv {

// One partition size of a layout: `partitions` partitions of `block` taps from tap `offset` on.
struct PartitionSegment {
    std::size_t block = 0;
    std::size_t offset = 0;
    std::size_t partitions = 0;
};

// What a convolution covers: taps [start, start + taps) of its filters, on a base block (a power of two,
// at least 4), in partitions of at most `largest` (a power of two, at least base).
struct PartitionShape {
    std::size_t channels = 1;
    std::size_t base = 0;
    std::size_t start = 0;
    std::size_t taps = 0;
    std::size_t largest = 0;
    bool oneFilter = false; // every channel runs channel 0's filter
    bool handOver = false;  // a second filter, accumulator and output ring for hand-overs
};

// Segments covering the shape's taps: base-block partitions first (from a later start, the largest block
// that start allows), then blocks four times larger each, never above `largest`. A segment of block M
// starts at tap 2M - 2·base or later, the first tap whose output it can have ready in time.
std::vector<PartitionSegment> partitionLayout(const PartitionShape &shape);

template <typename Sample>
class PartitionedConvolution {
public:
    using Complex = std::complex<Sample>;

    // Throws std::bad_alloc when memory or a transform plan cannot be had. Filters start as zeros.
    explicit PartitionedConvolution(const PartitionShape &shape);
    ~PartitionedConvolution();

    // Bytes of every buffer a convolution of this shape holds, with its transform plans.
    static std::size_t bytesFor(const PartitionShape &shape);

    // The filter of one channel (channel 0 with oneFilter): taps[i] is tap start + i, `count` of them
    // (zero beyond). Preparing thread.
    void loadFilter(std::size_t channel, const Sample *taps, std::size_t count);

    // One frame: in[c] for every channel in, out[c] the current filter's output base frames late. With a
    // hand-over store, `outgoing` (when not null) gets the outgoing filter's during a transition.
    void process(const Sample *in, Sample *out, Sample *outgoing = nullptr)
    {
        Stream &s = *stream_;
        const bool both = outgoing && shape_.handOver;
        for (std::size_t c = 0; c < s.channels.size(); ++c) {
            Channel &ch = s.channels[c];
            out[c] = ch.output[0][s.read];
            ch.output[0][s.read] = Sample(0);
            if (both) {
                outgoing[c] = ch.output[1][s.read];
                ch.output[1][s.read] = Sample(0);
            }
            ch.input[s.write] = in[c];
            ch.input[s.write + inputRing_] = in[c];
        }
        s.read = (s.read + 1) & (outputRing_ - 1);
        s.write = (s.write + 1) & (inputRing_ - 1);
        if (s.pending > 0)
            --s.pending;
        if (++s.phase == shape_.base)
            blockEnd();
    }

    // Silence: every history and partial sum cleared, no transition; the filters stay.
    void reset();

    // Takes `previous`'s history (same shape, both with a hand-over store) and keeps its filter as the
    // outgoing one, which goes on computing what it had begun; `previous` gets this one's unused history.
    // False, changing nothing, without a store or while this one is in a transition.
    bool adopt(PartitionedConvolution &previous);
    bool inTransition() const { return stream_->transition; }
    // Frames until the current filter's output is complete after a hand-over (0 outside one).
    std::uint64_t handOverPending() const { return stream_->pending; }
    // Only the current filter from here on.
    void endTransition() { stream_->transition = false; }

    const PartitionShape &shape() const { return shape_; }
    const std::vector<PartitionSegment> &layout() const { return layout_; }
    std::size_t bytes() const { return bytesFor(shape_); }
    // The most transform steps segment s has run at one block end since the reset, and how many steps
    // its two transforms take in all.
    std::size_t mostTransformStepsAtOneBlockEnd(std::size_t s) const { return stream_->segments[s].mostSteps; }
    std::size_t transformSteps(std::size_t s) const { return 2 * plans_[s].steps(); }

private:
    struct Lane {                                  // one channel of one segment
        std::vector<Complex> spectra;              // the last `partitions` input spectra, a ring
        std::vector<Complex> accumulator[2];       // per filter: current, outgoing
        std::vector<Sample> time[2];
    };
    struct SegmentState {
        std::vector<Lane> lanes;
        std::size_t done = 0;      // units run in the current cycle
        std::size_t cycle = 0;     // cycles begun since the reset
        std::size_t window = 0;    // input ring index of the cycle's 2·block samples
        std::size_t outputAt = 0;  // output ring index of the cycle's first output frame
        unsigned sets = 1;         // filters the cycle computes: bit 0 current, bit 1 outgoing
        std::size_t mostSteps = 0;
    };
    struct Channel {
        std::vector<Sample> input;     // mirrored ring: every frame at i and i + inputRing
        std::vector<Sample> output[2]; // sums due, one per frame ahead, per filter
    };
    struct Stream {
        std::vector<Channel> channels;
        std::vector<SegmentState> segments;
        std::size_t read = 0, write = 0, phase = 0;
        std::uint64_t blocks = 0;
        std::uint64_t pending = 0;
        bool transition = false;
    };
    struct Filter {                                // one segment's filter spectra, per channel
        std::vector<std::vector<Complex>> channels;
    };

    std::unique_ptr<Stream> newStream() const;
    void blockEnd();
    void runUnit(std::size_t segment, SegmentState &s, std::size_t unit);
    const Complex *filterOf(std::size_t set, std::size_t segment, std::size_t channel) const
    {
        return filters_[set][segment].channels[shape_.oneFilter ? 0 : channel].data();
    }

    PartitionShape shape_;
    std::vector<PartitionSegment> layout_;
    std::vector<dsp::RealFft<Sample>> plans_;
    std::vector<std::size_t> units_;   // per segment: forward steps, products, inverse steps, output
    std::vector<Filter> filters_[2];   // current, outgoing
    std::unique_ptr<Stream> stream_;
    dsp::PackedMultiplyAdd<Sample> multiplyAdd_;
    dsp::PackedMultiplyAddPair<Sample> multiplyAddPair_;
    std::size_t inputRing_ = 0, outputRing_ = 0;
};

extern template class PartitionedConvolution<float>;
extern template class PartitionedConvolution<double>;

} // namespace parv
