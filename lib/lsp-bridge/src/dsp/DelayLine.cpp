/*
 * Runs blocks through a ring of maxDelay + 1 samples, where head_ is the next slot to write and
 * older samples lie behind it. prepare must succeed before a block is processed, since write takes
 * remainders by capacity_. Each block is read out first and stored afterwards.
 */
#include "dsp/DelayLine.h"

#include <algorithm>
#include <new>

namespace parv::lsp::dsp {

bool DelayLine::prepare(uint32_t maxDelay)
{
    try {
        buffer_.assign(size_t(maxDelay) + 1, 0.0f);
    } catch (const std::bad_alloc&) {
        buffer_.clear();
        capacity_ = 0;
        return false;
    }
    capacity_ = maxDelay + 1;
    head_ = 0;
    delay_ = std::min(delay_, maxDelay);
    return true;
}

void DelayLine::process(const float* in, float* out, uint32_t frames)
{
    // The first `delay_` outputs come from the stored history, the rest straight from the input;
    // then the block's newest samples become the history.
    const uint32_t fromHistory = std::min(frames, delay_);
    // Adding capacity_ first keeps the unsigned difference from wrapping: capacity_ 5, head_ 1 and
    // delay_ 3 give slot 3.
    uint32_t read = head_ + capacity_ - delay_;
    if (read >= capacity_)
        read -= capacity_;
    const uint32_t first = std::min(fromHistory, capacity_ - read);
    std::copy_n(buffer_.data() + read, first, out);
    std::copy_n(buffer_.data(), fromHistory - first, out + first);
    std::copy_n(in, frames - fromHistory, out + fromHistory);
    write(in, frames);
}

void DelayLine::write(const float* in, uint32_t frames)
{
    const uint32_t kept = std::min(frames, capacity_);
    const float* src = in + (frames - kept);
    // Samples that would be overwritten within this block are skipped: with capacity_ 5, head_ 3
    // and 7 frames, 2 are dropped and writing starts at slot 0.
    uint32_t at = head_ + (frames - kept) % capacity_;
    if (at >= capacity_)
        at -= capacity_;
    const uint32_t tail = std::min(kept, capacity_ - at);
    std::copy_n(src, tail, buffer_.data() + at);
    std::copy_n(src + tail, kept - tail, buffer_.data());
    head_ = uint32_t((uint64_t(head_) + frames) % capacity_);
}

void DelayLine::copyFrom(const DelayLine& other)
{
    if (other.capacity_ != capacity_)
        return;
    std::copy(other.buffer_.begin(), other.buffer_.end(), buffer_.begin());
    head_ = other.head_;
    delay_ = other.delay_;
}

void DelayLine::reset(float value)
{
    std::fill(buffer_.begin(), buffer_.end(), value);
    head_ = 0;
}

} // namespace parv::lsp::dsp
