#pragma once

// Turns a sidechain signal into a level: the peak magnitude, an RMS over the reactivity time, a
// low-passed magnitude, or a simple moving average of the magnitude over the reactivity time.
// prepare allocates the moving-average window; configure, reset and process never allocate.

#include <cmath>
#include <cstdint>
#include <vector>

namespace parv::lsp::dsp {

class LevelDetector {
public:
    enum class Mode : uint32_t { Peak = 0, Rms = 1, LowPass = 2, MovingAverage = 3 };

    static constexpr float kMaxReactivityMs = 250.0f;

    bool prepare(double rate);
    void configure(Mode mode, float reactivityMs);
    void reset();

    float process(float x)
    {
        const float a = x < 0.0f ? -x : x;
        switch (mode_) {
        case Mode::Peak:
            return a;
        case Mode::Rms:
            meanSquare_ += (double(a) * a - meanSquare_) * coef_;
            if (meanSquare_ < 1e-30)
                meanSquare_ = 0.0;
            return float(std::sqrt(meanSquare_));
        case Mode::LowPass:
            lowPass_ += (a - lowPass_) * float(coef_);
            if (lowPass_ < 1e-20f)
                lowPass_ = 0.0f;
            return lowPass_;
        case Mode::MovingAverage: {
            sum_ += double(a) - window_[pos_];
            window_[pos_] = a;
            if (++pos_ >= length_)
                pos_ = 0;
            if (sum_ < 1e-20)
                sum_ = 0.0;
            return float(sum_ / double(length_));
        }
        }
        return a;
    }

    // In place over a block, the mode chosen once.
    void process(float* x, uint32_t frames)
    {
        switch (mode_) {
        case Mode::Peak:
            for (uint32_t i = 0; i < frames; ++i)
                x[i] = std::fabs(x[i]);
            return;
        case Mode::Rms:
            for (uint32_t i = 0; i < frames; ++i) {
                const double a = std::fabs(x[i]);
                meanSquare_ += (a * a - meanSquare_) * coef_;
                if (meanSquare_ < 1e-30)
                    meanSquare_ = 0.0;
                x[i] = float(std::sqrt(meanSquare_));
            }
            return;
        default:
            for (uint32_t i = 0; i < frames; ++i)
                x[i] = process(x[i]);
            return;
        }
    }

    Mode mode() const { return mode_; }

private:
    double rate_ = 48000.0;
    Mode mode_ = Mode::Peak;
    double coef_ = 1.0;
    double meanSquare_ = 0.0;
    float lowPass_ = 0.0f;
    std::vector<float> window_;
    uint32_t length_ = 1;
    uint32_t pos_ = 0;
    double sum_ = 0.0;
};

} // namespace parv::lsp::dsp
