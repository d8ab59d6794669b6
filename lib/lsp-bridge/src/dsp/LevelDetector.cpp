/*
 * Sizes and tunes the detector whose per-sample work sits in the header: prepare fixes the rate
 * and the window's capacity, and configure derives the coefficient and window length from them, so
 * it has to run again after prepare.
 */
#include "dsp/LevelDetector.h"

#include "dsp/DspMath.h"

#include <algorithm>
#include <new>

namespace parv::lsp::dsp {

bool LevelDetector::prepare(double rate)
{
    rate_ = rate;
    const uint32_t capacity = uint32_t(msToSamples(kMaxReactivityMs, rate)) + 1;
    try {
        window_.assign(capacity, 0.0f);
    } catch (const std::bad_alloc&) {
        window_.clear();
        return false;
    }
    length_ = 1;
    pos_ = 0;
    sum_ = 0.0;
    return true;
}

void LevelDetector::configure(Mode mode, float reactivityMs)
{
    reactivityMs = std::clamp(reactivityMs, 0.0f, kMaxReactivityMs);
    coef_ = onePoleCoefficient(reactivityMs, rate_);
    // At least 1 because process divides by it, at most the capacity because pos_ indexes window_
    // up to it.
    const uint32_t length = std::clamp<uint32_t>(uint32_t(msToSamples(reactivityMs, rate_)), 1u,
                                                 window_.empty() ? 1u : uint32_t(window_.size()));
    if (mode != mode_ || length != length_) {
        // A new window starts empty rather than averaging samples of another length.
        std::fill(window_.begin(), window_.end(), 0.0f);
        sum_ = 0.0;
        pos_ = 0;
        length_ = length;
    }
    // process reads window_[pos_] in moving-average mode, so without a window the low-pass takes
    // its place.
    if (window_.empty())
        mode = mode == Mode::MovingAverage ? Mode::LowPass : mode;
    mode_ = mode;
}

void LevelDetector::reset()
{
    meanSquare_ = 0.0;
    lowPass_ = 0.0f;
    std::fill(window_.begin(), window_.end(), 0.0f);
    sum_ = 0.0;
    pos_ = 0;
}

} // namespace parv::lsp::dsp
