/*
 * Runs the segment scheme on two buffers: process fills the open segment in values_ and combines
 * its running prefix with the suffix minima of the segment before; closing a full segment turns it
 * into the next suffix minima. Between calls pos_ stays below window_, so a run always has room
 * for a value. setWindow re-cuts the stored history into one completed segment, after which
 * processing goes on as usual.
 */
#include "dsp/SlidingMinimum.h"

#include <algorithm>
#include <limits>
#include <new>

namespace parv::lsp::dsp {

namespace {
constexpr float kNone = std::numeric_limits<float>::infinity();
}

bool SlidingMinimum::prepare(uint32_t maxWindow)
{
    maxWindow = std::max<uint32_t>(1, maxWindow);
    try {
        values_.assign(maxWindow, 1.0f);
        // One slot more than the window, for the infinity that sits at suffix_[window_] even at
        // full capacity.
        suffix_.assign(size_t(maxWindow) + 1, 1.0f);
    } catch (const std::bad_alloc&) {
        values_.clear();
        suffix_.clear();
        capacity_ = 0;
        return false;
    }
    capacity_ = maxWindow;
    window_ = std::min(window_, capacity_);
    reset(1.0f);
    return true;
}

void SlidingMinimum::reset(float value)
{
    std::fill(values_.begin(), values_.end(), value);
    std::fill(suffix_.begin(), suffix_.end(), value);
    // The test also covers an unprepared object, whose suffix_ is empty.
    if (window_ < suffix_.size())
        suffix_[window_] = kNone;
    pos_ = 0;
    prefix_ = kNone;
}

void SlidingMinimum::copyFrom(const SlidingMinimum& other)
{
    // Equal capacities mean equal buffer lengths, so the copies fit without allocating; otherwise
    // nothing is taken over.
    if (other.capacity_ != capacity_)
        return;
    std::copy(other.values_.begin(), other.values_.end(), values_.begin());
    std::copy(other.suffix_.begin(), other.suffix_.end(), suffix_.begin());
    window_ = other.window_;
    pos_ = other.pos_;
    prefix_ = other.prefix_;
}

void SlidingMinimum::setWindow(uint32_t window)
{
    window = std::clamp<uint32_t>(window, 1, std::max<uint32_t>(1, capacity_));
    if (window == window_ || capacity_ == 0)
        return;
    // The values stored, oldest first, are values_[pos_..window_) then values_[0..pos_). Start a
    // new segment grid here: the last `window` of them (or all there are, older ones absent)
    // become the previous segment.
    const uint32_t kept = std::min(window, window_);
    float* line = suffix_.data(); // scratch: the kept values in time order, at the end of the segment
    const uint32_t missing = window - kept;
    std::fill_n(line, missing, kNone);
    // Shrinking from 4 to 2 with pos_ = 1 reads values_[3], then values_[0], the two newest. Both
    // parts of the sum are below window_, so one subtraction wraps it.
    for (uint32_t j = 0; j < kept; ++j) {
        uint32_t at = pos_ + (window_ - kept) + j;
        if (at >= window_)
            at -= window_;
        line[missing + j] = values_[at];
    }
    // suffix_ can serve as scratch because closeSegment rebuilds it from values_.
    std::copy_n(line, window, values_.data());
    window_ = window;
    pos_ = window_; // a completed segment
    closeSegment();
}

// Values 0.9, 0.4, 0.7, 0.8 give suffixes 0.4, 0.4, 0.7, 0.8. If 1.0 follows twice, the outputs
// are 0.4, then 0.7, as the 0.4 has left the window.
void SlidingMinimum::closeSegment()
{
    float m = kNone;
    for (uint32_t j = window_; j-- > 0;) {
        m = std::min(m, values_[j]);
        suffix_[j] = m;
    }
    suffix_[window_] = kNone;
    pos_ = 0;
    prefix_ = kNone;
}

void SlidingMinimum::process(const float* in, float* out, uint32_t frames)
{
    uint32_t done = 0;
    while (done < frames) {
        // A run stops at the segment's end, so the suffix minima stay valid throughout it.
        const uint32_t run = std::min(frames - done, window_ - pos_);
        float* v = values_.data() + pos_;
        const float* s = suffix_.data() + pos_ + 1;
        float p = prefix_;
        for (uint32_t i = 0; i < run; ++i) {
            // Read before out is written, which is what lets both be the same buffer.
            const float x = in[done + i];
            v[i] = x;
            p = std::min(p, x);
            out[done + i] = std::min(s[i], p);
        }
        prefix_ = p;
        pos_ += run;
        done += run;
        if (pos_ == window_)
            closeSegment();
    }
}

// Uses a's window for both, so the two must have equal windows and be full at the same sample.
void SlidingMinimum::closeSegments(SlidingMinimum& a, SlidingMinimum& b)
{
    float ma = kNone, mb = kNone;
    for (uint32_t j = a.window_; j-- > 0;) {
        ma = std::min(ma, a.values_[j]);
        mb = std::min(mb, b.values_[j]);
        a.suffix_[j] = ma;
        b.suffix_[j] = mb;
    }
    for (SlidingMinimum* m : {&a, &b}) {
        m->suffix_[m->window_] = kNone;
        m->pos_ = 0;
        m->prefix_ = kNone;
    }
}

void SlidingMinimum::processPair(SlidingMinimum& a, SlidingMinimum& b, const float* inA, const float* inB, float* outA,
                                 float* outB, uint32_t frames)
{
    // Streams whose segments end at different samples cannot share a loop.
    if (a.window_ != b.window_ || a.pos_ != b.pos_ || a.capacity_ == 0 || b.capacity_ == 0) {
        a.process(inA, outA, frames);
        b.process(inB, outB, frames);
        return;
    }
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t run = std::min(frames - done, a.window_ - a.pos_);
        float* va = a.values_.data() + a.pos_;
        float* vb = b.values_.data() + b.pos_;
        const float* sa = a.suffix_.data() + a.pos_ + 1;
        const float* sb = b.suffix_.data() + b.pos_ + 1;
        float pa = a.prefix_, pb = b.prefix_;
        for (uint32_t i = 0; i < run; ++i) {
            const float xa = inA[done + i], xb = inB[done + i];
            va[i] = xa;
            vb[i] = xb;
            pa = std::min(pa, xa);
            pb = std::min(pb, xb);
            outA[done + i] = std::min(sa[i], pa);
            outB[done + i] = std::min(sb[i], pb);
        }
        a.prefix_ = pa;
        b.prefix_ = pb;
        a.pos_ += run;
        b.pos_ += run;
        done += run;
        // Both positions started equal and advanced by the same run, so testing a is enough.
        if (a.pos_ == a.window_)
            closeSegments(a, b);
    }
}

} // namespace parv::lsp::dsp
