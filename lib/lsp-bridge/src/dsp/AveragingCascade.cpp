/*
 * Smooths two curves in place with one to three moving averages in series, each made of a ring of
 * past inputs and a running sum. prepare has to succeed first, since process does nothing while
 * the capacity is 0. setShape picks the stage count and length and restarts the history through
 * fill. process then selects the run instance for the stage count, and the sums and ring position
 * carry over from block to block.
 */
#include "dsp/AveragingCascade.h"

#include <algorithm>
#include <new>

#if defined(__SSE2__) || defined(__x86_64__)
#include <emmintrin.h>
#define PARV_CASCADE_SSE2 1
#endif

namespace parv::lsp::dsp {

bool AveragingCascade::prepare(uint32_t maxLength)
{
    // At least 1, so that a capacity of 0 can only mean that prepare has not succeeded.
    maxLength = std::max<uint32_t>(1, maxLength);
    try {
        for (std::vector<float>& ring : rings_)
            ring.assign(2 * size_t(maxLength), 1.0f);
    } catch (const std::bad_alloc&) {
        capacity_ = 0;
        return false;
    }
    capacity_ = maxLength;
    // Keeps the earlier shape as far as it fits: length 480 with a new capacity of 256 becomes
    // 256. The history restarts at unity gain.
    setShape(stages_, std::min(length_, capacity_), 1.0f, 1.0f);
    return true;
}

void AveragingCascade::setShape(int stages, uint32_t length, float left, float right)
{
    stages_ = std::clamp(stages, 1, kMaxStages);
    // The inner max keeps the upper bound from dropping below 1 at zero capacity, which std::clamp
    // does not allow.
    length_ = std::clamp<uint32_t>(length, 1, std::max<uint32_t>(1, capacity_));
    fill(left, right);
}

void AveragingCascade::fill(float left, float right)
{
    for (int s = 0; s < kMaxStages; ++s) {
        if (!rings_[s].empty())
            for (uint32_t i = 0; i < length_; ++i) {
                rings_[s][2 * size_t(i)] = left;
                rings_[s][2 * size_t(i) + 1] = right;
            }
        // The sum has to match the ring's contents: four entries of 0.5 give 2.0, and 2.0 x 0.25
        // returns 0.5, so a steady input equal to the fill passes unchanged from the first frame.
        sums_[s][0] = double(left) * double(length_);
        sums_[s][1] = double(right) * double(length_);
    }
    inverse_ = 1.0 / double(length_);
    pos_ = 0;
}

void AveragingCascade::process(float* l, float* r, uint32_t frames)
{
    if (capacity_ == 0)
        return;
    switch (stages_) {
    case 1: run<1>(l, r, frames); break;
    case 2: run<2>(l, r, frames); break;
    default: run<3>(l, r, frames); break;
    }
}

template <int kStages>
void AveragingCascade::run(float* l, float* r, uint32_t frames)
{
#ifdef PARV_CASCADE_SSE2
    // Lane 0 left, lane 1 right. Each stage's output is rounded to float before the next, as a
    // stored block would be. The sums are named one by one: kept in an array, they went through
    // the stack on every sample.
    __m128d sum0 = _mm_loadu_pd(sums_[0]), sum1 = _mm_loadu_pd(sums_[1]), sum2 = _mm_loadu_pd(sums_[2]);
    const __m128d inverse = _mm_set1_pd(inverse_);
    // Replaces the oldest input with x and adds the difference to the sum. With length 4, a ring
    // of ones and an input of 0, the sum goes from 4 to 3 and the output is 0.75.
    auto stage = [inverse](__m128d& sum, float* slot, __m128 x) {
        __m64* pair = reinterpret_cast<__m64*>(slot); // a may-alias type
        const __m128 old = _mm_loadl_pi(_mm_setzero_ps(), pair);
        _mm_storel_pi(pair, x);
        sum = _mm_add_pd(sum, _mm_sub_pd(_mm_cvtps_pd(x), _mm_cvtps_pd(old)));
        return _mm_cvtpd_ps(_mm_mul_pd(sum, inverse));
    };
#else
    double sum[kStages][2];
    for (int s = 0; s < kStages; ++s)
        sum[s][0] = sums_[s][0], sum[s][1] = sums_[s][1];
#endif
    float* const ring0 = rings_[0].data();
    // Stages that are not compiled in point at ring 0 but never touch it.
    float* const ring1 = rings_[kStages > 1 ? 1 : 0].data();
    float* const ring2 = rings_[kStages > 2 ? 2 : 0].data();
    // Runs up to the rings' end without a wrap test inside.
    const uint32_t length = length_;
    uint32_t pos = pos_;
    uint32_t done = 0;
    while (done < frames) {
        // pos stays below length, so each run has at least one frame. With length 100, pos 90 and
        // 30 frames, the runs are 10 and 20, ending at pos 20.
        const uint32_t run = std::min(frames - done, length - pos);
        float* x0 = l + done;
        float* x1 = r + done;
        for (uint32_t i = 0; i < run; ++i) {
            const size_t at = 2 * size_t(pos + i);
#ifdef PARV_CASCADE_SSE2
            __m128 x = stage(sum0, ring0 + at, _mm_unpacklo_ps(_mm_load_ss(x0 + i), _mm_load_ss(x1 + i)));
            if constexpr (kStages > 1)
                x = stage(sum1, ring1 + at, x);
            if constexpr (kStages > 2)
                x = stage(sum2, ring2 + at, x);
            _mm_store_ss(x0 + i, x);
            _mm_store_ss(x1 + i, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
#else
            float* rings[3] = {ring0, ring1, ring2};
            float v[2] = {x0[i], x1[i]};
            for (int s = 0; s < kStages; ++s)
                for (int c = 0; c < 2; ++c) {
                    float& slot = rings[s][at + c];
                    sum[s][c] += double(v[c]) - double(slot);
                    slot = v[c];
                    v[c] = float(sum[s][c] * inverse_);
                }
            x0[i] = v[0];
            x1[i] = v[1];
#endif
        }
        pos += run;
        if (pos >= length)
            pos = 0;
        done += run;
    }
    pos_ = pos;
#ifdef PARV_CASCADE_SSE2
    _mm_storeu_pd(sums_[0], sum0);
    _mm_storeu_pd(sums_[1], sum1);
    _mm_storeu_pd(sums_[2], sum2);
#else
    for (int s = 0; s < kStages; ++s)
        sums_[s][0] = sum[s][0], sums_[s][1] = sum[s][1];
#endif
}

} // namespace parv::lsp::dsp
