#pragma once

// One tier of the linear-phase equaliser's uniformly partitioned overlap-save convolution: partitions of B
// taps, an output delayed by the block B plus D extra frames, and a second set of sums that runs the
// outgoing filter beside the current one during a hand-over. Sample is the arithmetic of its transforms
// and sums; frames come in and go out as double either way. The constructor and loadFilter allocate and
// run on the preparing thread; step, clear and adopt run on the audio thread and only compute: a
// hand-over exchanges owned buffers and copies nothing larger than the delay rings.

#include <parv/dsp/PackedSpectrum.h>
#include <parv/dsp/RealFft.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace parv {

template <std::size_t B, std::size_t D, typename Sample = double>
class Convolver {
public:
    using Complex = std::complex<Sample>;
    static constexpr std::size_t kBlock = B;
    static constexpr std::size_t kDelay = D;

    struct Channel {
        std::vector<Sample> input;                       // 2B: previous block, current block
        std::vector<Complex> ring;                       // P input spectra of B packed bins
        std::array<std::vector<Complex>, 2> accumulator; // set 1 (current filter), set 2 (outgoing)
        std::array<std::vector<Sample>, 2> output;       // the block being played, per set
        std::array<std::vector<Sample>, 2> delay;        // D frames per set (empty without delay)
    };

    // The history: everything a running convolution carries from frame to frame.
    struct Stream {
        std::array<Channel, 2> channels;
        std::size_t position = 0;  // frame within the block
        std::size_t next = 1;      // next partition to accumulate
        std::size_t slot = 0;      // ring slot the block in progress will fill
        std::size_t delayIndex = 0;
        bool adoptedFirstBlock = false;
        bool primed = false;
        std::uint64_t countdown = 0;

        void clear()
        {
            for (Channel &c : channels) {
                zero(c.input);
                zero(c.ring);
                for (int set = 0; set < 2; ++set) {
                    zero(c.accumulator[set]);
                    zero(c.output[set]);
                    zero(c.delay[set]);
                }
            }
            position = 0;
            next = 1;
            slot = 0;
            delayIndex = 0;
            adoptedFirstBlock = false;
            primed = false;
            countdown = 0;
        }
    };

    // Throws std::bad_alloc when memory or the transform plan cannot be had.
    Convolver(std::size_t partitions, bool pendingStore)
        : partitions_(partitions), filter_(partitions * B), previous_(partitions * B),
          pending_(pendingStore ? partitions * B : 0), stream_(newStream(partitions)), scratch_(2 * B)
    {
        if (!fft_.configure(2 * B))
            throw std::bad_alloc();
    }

    std::size_t partitions() const { return partitions_; }
    bool hasPending() const { return !pending_.empty(); }

    // Bytes of the spectra stores and of both channels' input-spectrum rings.
    static std::size_t spectrumBytes(std::size_t partitions, bool pendingStore)
    {
        return (pendingStore ? 5 : 4) * partitions * B * sizeof(Complex);
    }

    // The current filter from `count` taps (zero beyond them). Preparing thread only.
    void loadFilter(const double *taps, std::size_t count)
    {
        for (std::size_t k = 0; k < partitions_; ++k) {
            zero(scratch_);
            for (std::size_t i = 0; i < B && k * B + i < count; ++i)
                scratch_[i] = Sample(taps[k * B + i]);
            fft_.forward(scratch_.data(), filter_.data() + k * B);
        }
    }

    // One frame: x in, the current filter's output in u and the outgoing filter's in t (t = u unless a
    // transition is armed and this stream has computed a block with both filters). Always inlined: its
    // outputs then stay in registers (a call passes them through memory, and the caller's wider reads of
    // them wait on the narrow stores).
    [[gnu::always_inline]] void step(const double (&x)[2], bool transition, double (&u)[2], double (&t)[2])
    {
        Stream &s = *stream_;
        const std::size_t p = s.position;
        const bool readSecond = transition && s.primed;
        for (int c = 0; c < 2; ++c) {
            Channel &ch = s.channels[c];
            const Sample first = ch.output[0][p];
            const Sample second = readSecond ? ch.output[1][p] : first;
            if constexpr (D > 0) {
                u[c] = std::exchange(ch.delay[0][s.delayIndex], first);
                t[c] = std::exchange(ch.delay[1][s.delayIndex], second);
            } else {
                u[c] = first;
                t[c] = second;
            }
            ch.input[B + p] = Sample(x[c]);
        }
        if constexpr (D > 0)
            s.delayIndex = s.delayIndex + 1 == D ? 0 : s.delayIndex + 1;
        if (s.countdown > 0)
            --s.countdown;

        // Spread the older partitions' products over the block so that each frame costs about the same.
        // Most frames owe none; the work stays out of line so that this part inlines into the caller.
        const std::size_t due = (p + 1) * (partitions_ - 1) / B;
        if (s.next <= due)
            accumulate(due, transition);

        if (++s.position == B)
            endBlock(transition);
    }

    // Back to silence; the filter stores stay.
    void clear() { stream_->clear(); }

    // Takes `previous`'s history and keeps its filter as the outgoing one; `previous` gets this tier's
    // unused history. Its delayed set-1 output carries on in set 2 so that the old filter's output
    // continues through the delay.
    void adopt(Convolver &previous)
    {
        std::swap(stream_, previous.stream_);
        std::swap(previous_, previous.filter_);
        Stream &s = *stream_;
        s.adoptedFirstBlock = true;
        s.primed = false;
        s.countdown = 0;
        for (Channel &c : s.channels)
            std::copy(c.delay[0].begin(), c.delay[0].end(), c.delay[1].begin());
    }

    Stream &stream() { return *stream_; }
    const Stream &stream() const { return *stream_; }
    std::unique_ptr<Stream> &streamOwner() { return stream_; }
    std::vector<Complex> &filterSpectra() { return filter_; }
    std::vector<Complex> &previousSpectra() { return previous_; }
    std::vector<Complex> &pendingSpectra() { return pending_; }

private:
    template <typename T>
    static void zero(std::vector<T> &v)
    {
        std::fill(v.begin(), v.end(), T{});
    }

    static std::unique_ptr<Stream> newStream(std::size_t partitions)
    {
        auto s = std::make_unique<Stream>();
        for (Channel &c : s->channels) {
            c.input.assign(2 * B, Sample(0));
            c.ring.assign(partitions * B, Complex{});
            for (int set = 0; set < 2; ++set) {
                c.accumulator[set].assign(B, Complex{});
                c.output[set].assign(B, Sample(0));
                c.delay[set].assign(D, Sample(0));
            }
        }
        return s;
    }

    // acc += f ⊙ x over B packed bins; bin 0 carries DC and Nyquist as two real values.
    void multiplyAdd(Complex *acc, const Complex *f, const Complex *x) const
    {
        multiplyAdd_(reinterpret_cast<Sample *>(acc), reinterpret_cast<const Sample *>(f),
                     reinterpret_cast<const Sample *>(x), B);
    }

    // The same for two channels' spectra x0, x1 into acc0, acc1.
    void multiplyAddPair(Complex *acc0, Complex *acc1, const Complex *f, const Complex *x0, const Complex *x1) const
    {
        multiplyAddPair_(reinterpret_cast<Sample *>(acc0), reinterpret_cast<Sample *>(acc1),
                         reinterpret_cast<const Sample *>(f), reinterpret_cast<const Sample *>(x0),
                         reinterpret_cast<const Sample *>(x1), B);
    }

    // The inverse transform of a set's sums, partition 0's product included, into its output block.
    void finish(std::vector<Complex> &accumulator, std::vector<Sample> &output)
    {
        fft_.inverse(accumulator.data(), scratch_.data());
        constexpr Sample scale = Sample(1) / Sample(2 * B);
        for (std::size_t i = 0; i < B; ++i)
            output[i] = scratch_[B + i] * scale;
    }

    [[gnu::noinline]] void accumulate(std::size_t due, bool transition)
    {
        Stream &s = *stream_;
        const bool both = transition && !s.adoptedFirstBlock;
        const Complex *current = s.adoptedFirstBlock ? previous_.data() : filter_.data();
        for (; s.next <= due; ++s.next) {
            const std::size_t slot = (s.slot + partitions_ - s.next) % partitions_;
            if (!both) { // both channels through one read of the partition
                Channel &l = s.channels[0], &r = s.channels[1];
                multiplyAddPair(l.accumulator[0].data(), r.accumulator[0].data(), current + s.next * B,
                                l.ring.data() + slot * B, r.ring.data() + slot * B);
                continue;
            }
            for (Channel &ch : s.channels) {
                const Complex *in = ch.ring.data() + slot * B;
                multiplyAdd(ch.accumulator[0].data(), current + s.next * B, in);
                if (both)
                    multiplyAdd(ch.accumulator[1].data(), previous_.data() + s.next * B, in);
            }
        }
    }

    [[gnu::noinline]] void endBlock(bool transition)
    {
        Stream &s = *stream_;
        s.position = 0;
        const bool both = transition && !s.adoptedFirstBlock;
        const Complex *current = s.adoptedFirstBlock ? previous_.data() : filter_.data();
        for (Channel &ch : s.channels)
            fft_.forward(ch.input.data(), ch.ring.data() + s.slot * B);
        if (!both) {
            Channel &l = s.channels[0], &r = s.channels[1];
            multiplyAddPair(l.accumulator[0].data(), r.accumulator[0].data(), current, l.ring.data() + s.slot * B,
                            r.ring.data() + s.slot * B);
        }
        for (Channel &ch : s.channels) {
            const Complex *spectrum = ch.ring.data() + s.slot * B;
            if (both) {
                multiplyAdd(ch.accumulator[0].data(), current, spectrum);
                multiplyAdd(ch.accumulator[1].data(), previous_.data(), spectrum);
                finish(ch.accumulator[1], ch.output[1]);
            }
            finish(ch.accumulator[0], ch.output[0]);
            std::copy(ch.input.begin() + B, ch.input.end(), ch.input.begin());
            zero(ch.accumulator[0]);
            if (transition) // set 2 is summed only in a transition, and cleared at every block end of one
                zero(ch.accumulator[1]);
        }
        if (s.adoptedFirstBlock) {
            s.adoptedFirstBlock = false;
        } else if (transition && !s.primed) {
            s.primed = true;
            s.countdown = D;
        }
        s.next = 1;
        s.slot = s.slot + 1 == partitions_ ? 0 : s.slot + 1;
    }

    std::size_t partitions_;
    std::vector<Complex> filter_;
    std::vector<Complex> previous_;
    std::vector<Complex> pending_;
    std::unique_ptr<Stream> stream_;
    std::vector<Sample> scratch_;
    dsp::RealFft<Sample> fft_;
    dsp::PackedMultiplyAdd<Sample> multiplyAdd_ = dsp::packedMultiplyAdd<Sample>();
    dsp::PackedMultiplyAddPair<Sample> multiplyAddPair_ = dsp::packedMultiplyAddPair<Sample>();
};

} // namespace parv
