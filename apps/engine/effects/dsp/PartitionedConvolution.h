#pragma once

// Non-uniformly partitioned overlap-save convolution of a few channels, each with its own filter, whose
// output leaves exactly one base block late. The first taps run in partitions of the base block, computed
// whole at every block end; further out the partitions grow fourfold per segment up to a largest size.
// A segment of block M has M frames before its output is due, so its transforms and products are cut into
// steps spread evenly over the M / base block ends that follow its input: no block end does a long
// partition's whole transform, and the cost per block stays about even.
//
// The constructor and loadFilter allocate and run on the preparing thread; process and reset run on the
// audio thread and only compute.

#include <parv/dsp/RealFft.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace parv {

// One partition size of a layout: `partitions` partitions of `block` taps from tap `offset` on.
struct PartitionSegment {
    std::size_t block = 0;
    std::size_t offset = 0;
    std::size_t partitions = 0;
};

// Segments covering `taps` taps (at least one) on a base block: base-block partitions first, then blocks
// four times larger each, never above `largest` (both powers of two, largest ≥ base). A segment of block
// M starts at tap 2M - 2·base, the first tap whose output it can have ready in time.
std::vector<PartitionSegment> partitionLayout(std::size_t base, std::size_t taps, std::size_t largest);

template <typename Sample>
class PartitionedConvolution {
public:
    using Complex = std::complex<Sample>;

    // Throws std::bad_alloc when memory or a transform plan cannot be had. channels ≥ 1; base and largest
    // powers of two with 4 ≤ base ≤ largest; taps ≥ 1. Filters start as zeros.
    PartitionedConvolution(std::size_t channels, std::size_t base, std::size_t taps, std::size_t largest);

    // The filter of one channel from `count` taps (zero beyond them, at most taps()). Preparing thread.
    void loadFilter(std::size_t channel, const Sample *taps, std::size_t count);

    // One frame: in[c] for every channel in, out[c] out, each the channel's input filtered, base() frames late.
    void process(const Sample *in, Sample *out)
    {
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            Channel &ch = channels_[c];
            out[c] = ch.output[read_];
            ch.output[read_] = Sample(0);
            ch.input[write_] = in[c];
            ch.input[write_ + inputRing_] = in[c];
        }
        read_ = (read_ + 1) & (outputRing_ - 1);
        write_ = (write_ + 1) & (inputRing_ - 1);
        if (++phase_ == base_)
            blockEnd();
    }

    // Silence: every history and partial sum cleared; the filters stay.
    void reset();

    std::size_t channels() const { return channels_.size(); }
    std::size_t base() const { return base_; }
    std::size_t taps() const { return taps_; }
    const std::vector<PartitionSegment> &layout() const { return layout_; }
    // Bytes of every buffer the convolution holds.
    std::size_t bytes() const;
    // The most transform steps segment s has run at one block end since the reset, and how many steps
    // its two transforms take in all.
    std::size_t mostTransformStepsAtOneBlockEnd(std::size_t s) const { return segments_[s].mostSteps; }
    std::size_t transformSteps(std::size_t s) const { return 2 * segments_[s].fft.steps(); }

private:
    struct Lane {                        // one channel of one segment
        std::vector<Complex> filter;     // partitions × block packed bins
        std::vector<Complex> spectra;    // the last `partitions` input spectra, a ring
        std::vector<Complex> accumulator;
        std::vector<Sample> time;        // 2·block samples
    };
    struct Segment {
        PartitionSegment shape;
        dsp::RealFft<Sample> fft;
        std::vector<Lane> lanes;
        std::size_t blocksPerCycle = 1;  // base blocks one of its blocks spans
        std::size_t units = 0;           // forward steps, products, inverse steps, output
        std::size_t done = 0;            // units run in the current cycle
        std::size_t cycle = 0;           // cycles begun since the reset
        std::size_t window = 0;          // input ring index of the cycle's 2·block samples
        std::size_t outputAt = 0;        // output ring index of the cycle's first output frame
        std::size_t mostSteps = 0;
    };
    struct Channel {
        std::vector<Sample> input;       // mirrored ring: every frame at i and i + inputRing
        std::vector<Sample> output;      // sums due, one per frame ahead
    };

    void blockEnd();
    void runUnit(Segment &s, std::size_t unit);

    std::size_t base_;
    std::size_t taps_;
    std::vector<PartitionSegment> layout_;
    std::vector<Segment> segments_;
    std::vector<Channel> channels_;
    std::size_t inputRing_ = 0, outputRing_ = 0;
    std::size_t read_ = 0, write_ = 0, phase_ = 0;
    std::uint64_t blocks_ = 0;
};

extern template class PartitionedConvolution<float>;
extern template class PartitionedConvolution<double>;

} // namespace parv
