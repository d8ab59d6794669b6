#pragma once

// One stereo frame folded into a meter's running peak and sum of squares (the owner's audio thread; pure,
// no allocation): per side, peak = std::max(peak, |x|) and sum += double(x) * x, both sides in one register
// each where the processor has SSE2, with the same arithmetic per side.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define PARV_STEREO_FOLD_SSE2 1
#endif

namespace parv {

inline void foldStereo(float *peak, double *sumSquares, const float *x)
{
#ifdef PARV_STEREO_FOLD_SSE2
    std::int64_t bits;
    std::memcpy(&bits, x, sizeof bits);
    const __m128 v = _mm_castsi128_ps(_mm_cvtsi64_si128(bits));
    const __m128d d = _mm_cvtps_pd(v);
    _mm_storeu_pd(sumSquares, _mm_add_pd(_mm_loadu_pd(sumSquares), _mm_mul_pd(d, d)));
    std::memcpy(&bits, peak, sizeof bits);
    // maxps(|x|, peak) keeps peak unless |x| is larger, as std::max(peak, |x|) does, not-a-number included.
    const __m128 p = _mm_max_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), v), _mm_castsi128_ps(_mm_cvtsi64_si128(bits)));
    bits = _mm_cvtsi128_si64(_mm_castps_si128(p));
    std::memcpy(peak, &bits, sizeof bits);
#else
    for (int c = 0; c < 2; ++c) {
        peak[c] = std::max(peak[c], std::fabs(x[c]));
        sumSquares[c] += double(x[c]) * x[c];
    }
#endif
}

} // namespace parv
