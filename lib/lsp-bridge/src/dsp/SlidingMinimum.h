#pragma once

// Minimum over the last `window` values of a stream, at a constant cost of about three comparisons
// per value whatever the window (van Herk / Gil-Werman): the stream is cut into segments of
// `window` values; a window that ends at position k of a segment is the suffix of the previous
// segment from k + 1 plus the current segment's prefix up to k. Suffix minima are computed once
// per completed segment, prefix minima as values arrive.
//
// prepare allocates; setWindow, reset and process never do. Before any value arrived the window
// holds the reset value.

#include <cstdint>
#include <vector>

namespace parv::lsp::dsp {

class SlidingMinimum {
public:
    bool prepare(uint32_t maxWindow);
    // Keeps the history: the minimum at once covers the last `window` values that were kept
    // (those within the earlier window).
    void setWindow(uint32_t window);
    void reset(float value);

    uint32_t window() const { return window_; }
    // Takes over another's window and history; both prepared alike (no allocation).
    void copyFrom(const SlidingMinimum& other);

    // out[i] = minimum of the window ending at in[i]; in and out may be the same buffer.
    void process(const float* in, float* out, uint32_t frames);

    // Two streams with the same window, in one pass: their running minima advance side by side
    // (each is a chain of comparisons). The same as processing each on its own.
    static void processPair(SlidingMinimum& a, SlidingMinimum& b, const float* inA, const float* inB, float* outA,
                            float* outB, uint32_t frames);

private:
    void closeSegment();
    static void closeSegments(SlidingMinimum& a, SlidingMinimum& b);

    std::vector<float> values_; // the current segment up to pos_, the previous one from pos_ on
    std::vector<float> suffix_; // suffix minima of the previous segment, with +inf at [window_]
    uint32_t capacity_ = 0;
    uint32_t window_ = 1;
    uint32_t pos_ = 0;
    float prefix_ = 0.0f;
};

} // namespace parv::lsp::dsp
