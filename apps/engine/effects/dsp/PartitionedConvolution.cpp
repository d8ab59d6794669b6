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

std::vector<PartitionSegment> partitionLayout(std::size_t base, std::size_t taps, std::size_t largest)
{
    std::vector<PartitionSegment> layout;
    std::size_t offset = 0;
    for (std::size_t block = base;; block *= 4) {
        const std::size_t next = 4 * block, end = 2 * next - 2 * base;
        if (next > largest || taps <= end) {
            layout.push_back({block, offset, (taps - offset + block - 1) / block});
            return layout;
        }
        layout.push_back({block, offset, (end - offset) / block});
        offset = end;
    }
}

namespace {

template <typename T>
void zero(std::vector<T> &v)
{
    std::fill(v.begin(), v.end(), T{});
}

// acc += f ⊙ x over `bins` packed bins; bin 0 carries DC and Nyquist as two real values. Plain scalars, so
// that it vectorises and skips the library's NaN recovery of complex products.
template <typename Sample>
void multiplyAdd(std::complex<Sample> *acc, const std::complex<Sample> *f, const std::complex<Sample> *x,
                 std::size_t bins)
{
    Sample *a = reinterpret_cast<Sample *>(acc);
    const Sample *g = reinterpret_cast<const Sample *>(f);
    const Sample *y = reinterpret_cast<const Sample *>(x);
    const Sample dc = a[0] + g[0] * y[0];
    const Sample nyquist = a[1] + g[1] * y[1];
    for (std::size_t k = 0; k < 2 * bins; k += 2) {
        const Sample re = g[k] * y[k] - g[k + 1] * y[k + 1];
        const Sample im = g[k] * y[k + 1] + g[k + 1] * y[k];
        a[k] += re;
        a[k + 1] += im;
    }
    a[0] = dc;
    a[1] = nyquist;
}

} // namespace

template <typename Sample>
PartitionedConvolution<Sample>::PartitionedConvolution(std::size_t channels, std::size_t base, std::size_t taps,
                                                       std::size_t largest)
    : base_(base), taps_(taps), layout_(partitionLayout(base, taps, largest)), segments_(layout_.size()),
      channels_(channels)
{
    const std::size_t widest = layout_.back().block;
    inputRing_ = outputRing_ = 2 * widest;
    for (Channel &c : channels_) {
        c.input.assign(2 * inputRing_, Sample(0));
        c.output.assign(outputRing_, Sample(0));
    }
    for (std::size_t i = 0; i < layout_.size(); ++i) {
        Segment &s = segments_[i];
        s.shape = layout_[i];
        const std::size_t m = s.shape.block;
        if (!s.fft.configure(2 * m))
            throw std::bad_alloc();
        s.blocksPerCycle = m / base_;
        s.units = 2 * s.fft.steps() + s.shape.partitions + 1;
        s.done = s.units;
        s.lanes.resize(channels);
        for (Lane &lane : s.lanes) {
            lane.filter.assign(s.shape.partitions * m, Complex{});
            lane.spectra.assign(s.shape.partitions * m, Complex{});
            lane.accumulator.assign(m, Complex{});
            lane.time.assign(2 * m, Sample(0));
        }
    }
}

template <typename Sample>
void PartitionedConvolution<Sample>::loadFilter(std::size_t channel, const Sample *taps, std::size_t count)
{
    count = std::min(count, taps_);
    for (Segment &s : segments_) {
        const std::size_t m = s.shape.block;
        Lane &lane = s.lanes[channel];
        for (std::size_t k = 0; k < s.shape.partitions; ++k) {
            zero(lane.time);
            const std::size_t from = s.shape.offset + k * m;
            for (std::size_t i = 0; i < m && from + i < count; ++i)
                lane.time[i] = taps[from + i];
            s.fft.forward(lane.time.data(), lane.filter.data() + k * m);
        }
        zero(lane.time);
    }
}

template <typename Sample>
void PartitionedConvolution<Sample>::reset()
{
    for (Channel &c : channels_) {
        zero(c.input);
        zero(c.output);
    }
    for (Segment &s : segments_) {
        for (Lane &lane : s.lanes) {
            zero(lane.spectra);
            zero(lane.accumulator);
            zero(lane.time);
        }
        s.done = s.units;
        s.cycle = 0;
        s.mostSteps = 0;
    }
    read_ = write_ = phase_ = 0;
    blocks_ = 0;
}

template <typename Sample>
std::size_t PartitionedConvolution<Sample>::bytes() const
{
    std::size_t bytes = 0;
    for (const Channel &c : channels_)
        bytes += (c.input.capacity() + c.output.capacity()) * sizeof(Sample);
    for (const Segment &s : segments_)
        for (const Lane &lane : s.lanes)
            bytes += (lane.filter.capacity() + lane.spectra.capacity() + lane.accumulator.capacity()) * sizeof(Complex)
                     + lane.time.capacity() * sizeof(Sample);
    return bytes;
}

template <typename Sample>
void PartitionedConvolution<Sample>::blockEnd()
{
    phase_ = 0;
    ++blocks_;
    for (Segment &s : segments_) {
        const std::size_t b = s.blocksPerCycle, i = std::size_t(blocks_ % b);
        if (i == 0) {
            // A whole block of this segment's input has arrived: its cycle begins.
            s.done = 0;
            s.window = (write_ + inputRing_ - 2 * s.shape.block) & (inputRing_ - 1);
            s.outputAt = (read_ + s.shape.block - base_) & (outputRing_ - 1);
            ++s.cycle;
        }
        const std::size_t due = ((i + 1) * s.units + b - 1) / b;
        const std::size_t steps = s.fft.steps();
        std::size_t transformSteps = 0;
        for (; s.done < due; ++s.done) {
            const std::size_t u = s.done;
            transformSteps += u < steps || (u >= steps + s.shape.partitions && u < 2 * steps + s.shape.partitions);
            runUnit(s, u);
        }
        s.mostSteps = std::max(s.mostSteps, transformSteps);
    }
}

template <typename Sample>
void PartitionedConvolution<Sample>::runUnit(Segment &s, std::size_t u)
{
    const std::size_t m = s.shape.block, k = s.shape.partitions, steps = s.fft.steps();
    const std::size_t slot = (s.cycle - 1) % k;
    for (std::size_t c = 0; c < s.lanes.size(); ++c) {
        Lane &lane = s.lanes[c];
        if (u < steps) {
            if (u == 0)
                zero(lane.accumulator);
            s.fft.forwardStep(u, channels_[c].input.data() + s.window, lane.spectra.data() + slot * m);
        } else if (u < steps + k) {
            const std::size_t j = u - steps;
            multiplyAdd(lane.accumulator.data(), lane.filter.data() + j * m,
                        lane.spectra.data() + ((slot + k - j) % k) * m, m);
        } else if (u < 2 * steps + k) {
            s.fft.inverseStep(u - steps - k, lane.accumulator.data(), lane.time.data());
        } else {
            const Sample scale = Sample(1) / Sample(2 * m);
            Sample *out = channels_[c].output.data();
            const std::size_t mask = outputRing_ - 1;
            for (std::size_t n = 0; n < m; ++n)
                out[(s.outputAt + n) & mask] += lane.time[m + n] * scale;
        }
    }
}

template class PartitionedConvolution<float>;
template class PartitionedConvolution<double>;

} // namespace parv
