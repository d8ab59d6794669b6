#pragma once

// Mean of the last `window` values pushed (a rectangular window), for loudness measured over a
// period. prepare allocates for the longest window; setWindow, reset and push never allocate.
// Until the window has filled, the missing values count as zero.

#include <cstdint>
#include <vector>

namespace parv::lsp::dsp {

class SlidingMean {
public:
    bool prepare(uint32_t maxWindow);
    // Keeps the history; a changed length restarts the window from silence.
    void setWindow(uint32_t window);
    void reset();

    void push(float v)
    {
        sum_ += double(v) - double(ring_[head_]);
        ring_[head_] = v;
        if (++head_ == window_)
            head_ = 0;
    }

    double mean() const { return sum_ > 0.0 ? sum_ / double(window_) : 0.0; }

private:
    std::vector<float> ring_;
    uint32_t window_ = 1;
    uint32_t head_ = 0;
    double sum_ = 0.0;
};

} // namespace parv::lsp::dsp
