#pragma once

// logParts up to t for four doubles, in AVX2's 64-bit integer lanes: the same operations, so the same bits.
// For the x86 rows that finish the logarithm their own way; include it only where immintrin.h is had.

#include <immintrin.h>

namespace parv::dsp {

struct LogSplit {
    __m256d e, t;
};

__attribute__((target("avx2"), always_inline)) inline LogSplit logSplit(__m256d x)
{
    const __m256i halfRoot = _mm256_set1_epi64x(0x3fe6a09e667f3bcdLL); // sqrt(1/2)
    const __m256i offset = _mm256_sub_epi64(_mm256_castpd_si256(x), halfRoot);
    // e from the top words, gathered into the low half.
    const __m256i tops =
        _mm256_permutevar8x32_epi32(_mm256_srai_epi32(offset, 20), _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
    const __m256d m = _mm256_castsi256_pd(
        _mm256_add_epi64(_mm256_and_si256(offset, _mm256_set1_epi64x(0x000fffffffffffffLL)), halfRoot));
    const __m256d one = _mm256_set1_pd(1.0);
    return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(tops)), _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one))};
}

} // namespace parv::dsp
