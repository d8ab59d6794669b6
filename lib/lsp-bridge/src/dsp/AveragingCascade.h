#pragma once

// Up to three moving averages of equal length in series, over a stereo pair of gain curves. The
// running sums are kept in double so that they never drift; both channels share one pass so that
// their sums advance side by side (two lanes of one register where SSE2 is there), which frees the
// pass from waiting on one running sum per sample.
//
// prepare allocates; setShape, fill and process never allocate.

#include <cstdint>
#include <vector>

namespace parv::lsp::dsp {

class AveragingCascade {
public:
    static constexpr int kMaxStages = 3;

    bool prepare(uint32_t maxLength);
    // Stages in 1..kMaxStages, length in 1..maxLength; each channel's history starts at its value.
    void setShape(int stages, uint32_t length, float left, float right);
    void fill(float left, float right);
    void process(float* l, float* r, uint32_t frames); // in place

    int stages() const { return stages_; }
    uint32_t length() const { return length_; }

private:
    template <int kStages>
    void run(float* l, float* r, uint32_t frames);

    // Per stage, the last `length_` inputs, interleaved left/right.
    std::vector<float> rings_[kMaxStages];
    double sums_[kMaxStages][2] = {};
    double inverse_ = 1.0;
    uint32_t capacity_ = 0;
    uint32_t length_ = 1;
    uint32_t pos_ = 0;
    int stages_ = 1;
};

} // namespace parv::lsp::dsp
