#pragma once

// A fixed-capacity delay of whole samples (look-ahead, dry-path alignment). prepare allocates;
// setDelay, reset and process never do.

#include <cstdint>
#include <vector>

namespace parv::lsp::dsp {

class DelayLine {
public:
    // Room for delays up to maxDelay samples. False when the memory cannot be had.
    bool prepare(uint32_t maxDelay);

    // Delays above the prepared maximum are limited to it. Keeps the stored history.
    void setDelay(uint32_t samples) { delay_ = samples < capacity_ ? samples : capacity_ - 1; }
    uint32_t delay() const { return delay_; }
    uint32_t maxDelay() const { return capacity_ ? capacity_ - 1 : 0; }

    // Fills the history with `value` (silence by default).
    void reset(float value = 0.0f);

    float process(float x)
    {
        buffer_[head_] = x;
        uint32_t read = head_ + capacity_ - delay_;
        if (read >= capacity_)
            read -= capacity_;
        if (++head_ == capacity_)
            head_ = 0;
        return buffer_[read];
    }

    // The same for a block: out[i] is what process(in[i]) would return. in and out must not overlap.
    void process(const float* in, float* out, uint32_t frames);
    // process for a block whose output nobody reads: only the history moves on.
    void write(const float* in, uint32_t frames);
    // Takes over another line's delay and history; both prepared alike (no allocation).
    void copyFrom(const DelayLine& other);

private:
    std::vector<float> buffer_;
    uint32_t capacity_ = 0;
    uint32_t head_ = 0;
    uint32_t delay_ = 0;
};

} // namespace parv::lsp::dsp
