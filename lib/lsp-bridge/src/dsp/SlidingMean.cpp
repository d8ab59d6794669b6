/*
 * Allocates and restarts the ring and running sum that push updates in place.
 */
#include "dsp/SlidingMean.h"

#include <algorithm>
#include <new>

namespace parv::lsp::dsp {

bool SlidingMean::prepare(uint32_t maxWindow)
{
    try {
        ring_.assign(std::max<uint32_t>(maxWindow, 1), 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // push wraps at window_, not at the ring's end, so the window must fit the new ring.
    window_ = std::min<uint32_t>(window_, uint32_t(ring_.size()));
    reset();
    return true;
}

void SlidingMean::setWindow(uint32_t window)
{
    window = std::clamp<uint32_t>(window, 1, uint32_t(ring_.size()));
    if (window == window_)
        return;
    // A shorter window could leave head_ past its wrap point.
    window_ = window;
    reset();
}

void SlidingMean::reset()
{
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    head_ = 0;
    sum_ = 0.0;
}

} // namespace parv::lsp::dsp
