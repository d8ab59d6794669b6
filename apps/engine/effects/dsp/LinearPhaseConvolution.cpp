// The two-tier convolution and its hand-over. Construction runs on the preparing thread; the rest on
// the audio thread, without allocating.

#include "effects/dsp/LinearPhaseConvolution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace parv {

namespace {

constexpr std::size_t kHeadTaps = 2048; // taps the head covers when a tail exists

std::size_t headPartitions(std::size_t taps)
{
    const std::size_t covered = taps < LinearPhaseConvolution::kTailFromTaps ? taps : kHeadTaps;
    return (covered + Convolver<256, 0>::kBlock - 1) / Convolver<256, 0>::kBlock;
}

bool hasTail(std::size_t taps)
{
    return taps >= LinearPhaseConvolution::kTailFromTaps;
}

double safeInput(float v)
{
    return std::isfinite(v) ? double(v) : 0.0;
}

float safeOutput(double v)
{
    return std::isfinite(v) && std::fabs(v) <= double(std::numeric_limits<float>::max()) ? float(v) : 0.0f;
}

} // namespace

LinearPhaseConvolution::LinearPhaseConvolution(const std::vector<double> &taps, int rate)
    : taps_(taps.size()), rate_(rate), fadeLength_(std::max(1, int(std::ceil(rate * 0.008))))
{
    const std::size_t partitions = headPartitions(taps_);
    const bool pending = taps_ <= kPendingUpToTaps;
    if (!hasTail(taps_)) {
        shortHead_.emplace(partitions, pending);
        shortHead_->loadFilter(taps.data(), taps_);
        return;
    }
    head_.emplace(partitions, pending);
    head_->loadFilter(taps.data(), kHeadTaps);
    tail_ = std::make_unique<Tail>(tailShape(taps_));
    tail_->loadFilter(0, taps.data() + kHeadTaps, taps_ - kHeadTaps);
}

PartitionShape LinearPhaseConvolution::tailShape(std::size_t taps)
{
    // The largest partition grows with the filter, about 1/32 of it: long filters stay cheap, and a
    // hand-over, which waits for the new filter's longest partitions, waits in proportion to the filter.
    std::size_t largest = 1024;
    while (largest < 16384 && 4 * largest * 32 <= taps)
        largest *= 4;
    return {2, Head::kBlock, kHeadTaps, taps - kHeadTaps, largest, true, true};
}

std::size_t LinearPhaseConvolution::stateBytes(std::size_t taps)
{
    const std::size_t partitions = headPartitions(taps);
    const bool pending = taps <= kPendingUpToTaps;
    if (!hasTail(taps))
        return ShortHead::spectrumBytes(partitions, pending) + 68480;
    return Head::spectrumBytes(partitions, pending) + 68480 + Tail::bytesFor(tailShape(taps));
}

void LinearPhaseConvolution::process(float &left, float &right)
{
    if (shortHead_)
        process(*shortHead_, left, right);
    else
        process(*head_, left, right);
}

template <typename H>
void LinearPhaseConvolution::process(H &head, float &left, float &right)
{
    const double x[2] = {safeInput(left), safeInput(right)};
    const bool armed = fadeRemaining_ > 0;
    double u[2], t[2];
    head.step(x, armed, u, t);
    if (std::is_same_v<H, Head> && tail_) {
        // Before a hand-over's new filter is whole only the outgoing output counts (the fade is at 0).
        double tu[2], tt[2];
        tail_->process(x, tu, armed ? tt : nullptr);
        for (int c = 0; c < 2; ++c) {
            u[c] += tu[c];
            t[c] += armed ? tt[c] : tu[c];
        }
    }

    double out[2] = {u[0], u[1]};
    if (armed) {
        const double g = fadeStarted_ ? double(fadeLength_ - fadeRemaining_ + 1) / fadeLength_ : 0.0;
        for (int c = 0; c < 2; ++c)
            out[c] = t[c] + g * (u[c] - t[c]);
    }
    left = safeOutput(out[0]);
    right = safeOutput(out[1]);

    if (!armed)
        return;
    if (!fadeStarted_) {
        // Both filters' outputs are ready once every tier has played a block computed with both.
        const auto &h = head.stream();
        fadeStarted_ = h.primed && h.countdown == 0 && (!tail_ || tail_->handOverPending() == 0);
    } else if (--fadeRemaining_ == 0) {
        endTransition(head);
    }
}

template <typename H>
void LinearPhaseConvolution::endTransition(H &head)
{
    fadeStarted_ = false;
    head.stream().primed = false;
    if (tail_)
        tail_->endTransition();
    if (!pendingSwap_)
        return;
    // The chained design: the filter just faded in becomes the outgoing one. The block in progress was
    // summed with it, so it finishes with it before both filters run.
    std::swap(head.previousSpectra(), head.filterSpectra());
    std::swap(head.filterSpectra(), head.pendingSpectra());
    auto &h = head.stream();
    h.adoptedFirstBlock = true;
    h.countdown = 0;
    fadeRemaining_ = fadeLength_;
    pendingSwap_ = false;
}

void LinearPhaseConvolution::reset()
{
    withHead([&](auto &head) {
        if (pendingSwap_)
            std::swap(head.pendingSpectra(), head.filterSpectra());
        head.clear();
    });
    if (tail_)
        tail_->reset();
    fadeRemaining_ = 0;
    fadeStarted_ = false;
    pendingSwap_ = false;
}

bool LinearPhaseConvolution::adoptHistory(LinearPhaseConvolution &previous)
{
    if (&previous == this || previous.rate_ != rate_ || previous.taps_ != taps_ || inTransition())
        return false;
    return withHead([&](auto &head) {
        auto &before = previous.headLike(head);
        if (!previous.inTransition()) {
            head.adopt(before);
            if (tail_)
                tail_->adopt(*previous.tail_);
            fadeRemaining_ = fadeLength_;
            fadeStarted_ = false;
            pendingSwap_ = false;
            return true;
        }
        if (!head.hasPending())
            return false;
        // Take over the running fade whole and queue this design behind it.
        std::swap(head.pendingSpectra(), head.filterSpectra());
        std::swap(head.filterSpectra(), before.filterSpectra());
        std::swap(head.previousSpectra(), before.previousSpectra());
        std::swap(head.streamOwner(), before.streamOwner());
        fadeRemaining_ = previous.fadeRemaining_;
        fadeStarted_ = previous.fadeStarted_;
        pendingSwap_ = true;
        previous.fadeRemaining_ = 0;
        previous.fadeStarted_ = false;
        previous.pendingSwap_ = false;
        return true;
    });
}

} // namespace parv
