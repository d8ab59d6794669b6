#pragma once

// The run-time half of the linear-phase equaliser: a stereo FIR of up to 524289 taps as a head tier of
// 256-tap partitions (the first 2048 taps, or all of a shorter filter) and, from 16385 taps, a tail of
// partitions growing from 1024 taps towards 16384 (larger for longer filters), so the whole filter comes
// out 256 frames late at a steady cost per frame. A hand-over fades from a running convolution's filter to
// this one's over 8 ms, once both filters' outputs are whole. A filter without a tail sums in float, as
// fine as the float frames it plays and half the work; beside a tail the head sums in double as the tail does.
//
// The constructor allocates (preparing thread). process, reset and adoptHistory run on the audio thread:
// no allocation, no lock; a hand-over exchanges owned spectra and streams.

#include "effects/dsp/Convolver.h"
#include "effects/dsp/PartitionedConvolution.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace parv {

class LinearPhaseConvolution {
public:
    using Head = Convolver<256, 0>;
    using ShortHead = Convolver<256, 0, float>; // the whole of a filter shorter than kTailFromTaps
    using Tail = PartitionedConvolution<double>;

    static constexpr std::size_t kTailFromTaps = 16385;
    static constexpr std::size_t kPendingUpToTaps = 2049;

    // Throws std::bad_alloc. `taps` must not be empty; rate in frames per second (it sets the fade).
    LinearPhaseConvolution(const std::vector<double> &taps, int rate);

    // Bytes of the spectra and input rings of a convolution of `taps` taps, with its fixed state.
    static std::size_t stateBytes(std::size_t taps);
    // The tail of a convolution of `taps` taps (taps ≥ kTailFromTaps).
    static PartitionShape tailShape(std::size_t taps);

    // One stereo frame in place; a non-finite input counts as 0, a non-finite output becomes 0.
    void process(float &left, float &right);
    // Own filter, silent history, no transition.
    void reset();
    // False, changing nothing, for itself, another rate or tap count, or while this one is in a transition.
    bool adoptHistory(LinearPhaseConvolution &previous);

    bool inTransition() const { return fadeRemaining_ > 0; }
    std::size_t taps() const { return taps_; }
    int rate() const { return rate_; }
    int fadeLength() const { return fadeLength_; }

private:
    // f(head) on whichever head this convolution runs.
    template <typename F>
    decltype(auto) withHead(F &&f)
    {
        return shortHead_ ? f(*shortHead_) : f(*head_);
    }
    // This convolution's head of the type of `like` (held whenever a head of that type is).
    Head &headLike(const Head &) { return *head_; }
    ShortHead &headLike(const ShortHead &) { return *shortHead_; }

    template <typename H>
    void process(H &head, float &left, float &right);
    template <typename H>
    void endTransition(H &head);

    std::size_t taps_;
    int rate_;
    int fadeLength_;
    std::optional<Head> head_;           // with a tail
    std::optional<ShortHead> shortHead_; // without one
    std::unique_ptr<Tail> tail_;
    std::int32_t fadeRemaining_ = 0; // 0: no transition
    bool fadeStarted_ = false;
    bool pendingSwap_ = false;       // a chained design waits in the head's pending store
};

} // namespace parv
