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

void DelayLine::reset()
{
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    head_ = 0;
}

} // namespace parv::lsp::dsp
