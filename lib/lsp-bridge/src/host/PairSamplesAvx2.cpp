// The host's split and join of a stereo pair eight frames a step (see host/PairSamples.h).

#include "host/PairSamples.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace parv::lsp {

#if defined(__AVX2__)
namespace {

// Lanes 0-7 of a shuffle within halves ([0 1 4 5 | 2 3 6 7]) back in order.
__m256 inOrder(__m256 v)
{
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

} // namespace

uint32_t splitLimitedAvx2(const float* pair, float* a, float* b, uint32_t frames, float limit)
{
    const __m256 low = _mm256_set1_ps(-limit), high = _mm256_set1_ps(limit);
    // As the four-frame loop: max(v, low) gives low for NaN, then min(., high).
    auto limited = [&](__m256 v) { return _mm256_min_ps(_mm256_max_ps(v, low), high); };
    uint32_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256 p = _mm256_loadu_ps(pair + 2 * i), q = _mm256_loadu_ps(pair + 2 * i + 8);
        _mm256_storeu_ps(a + i, limited(inOrder(_mm256_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)))));
        _mm256_storeu_ps(b + i, limited(inOrder(_mm256_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)))));
    }
    return i;
}

uint32_t mergeCleanAvx2(const float* a, const float* b, float* pair, uint32_t frames, bool& nonFinite)
{
    const __m256i exponent = _mm256_set1_epi32(0x7f800000), sign = _mm256_set1_epi32(int(0x80000000u));
    __m256i special = _mm256_setzero_si256();
    // Everything but the sign goes where the exponent is all zeros or all ones.
    auto clean = [&](__m256 v) {
        const __m256i x = _mm256_castps_si256(v);
        const __m256i e = _mm256_and_si256(x, exponent);
        const __m256i all = _mm256_cmpeq_epi32(e, exponent);
        special = _mm256_or_si256(special, all);
        const __m256i drop = _mm256_or_si256(all, _mm256_cmpeq_epi32(e, _mm256_setzero_si256()));
        return _mm256_castsi256_ps(_mm256_andnot_si256(_mm256_andnot_si256(sign, drop), x));
    };
    uint32_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256 x = clean(_mm256_loadu_ps(a + i)), y = clean(_mm256_loadu_ps(b + i));
        const __m256 low = _mm256_unpacklo_ps(x, y), high = _mm256_unpackhi_ps(x, y); // frames 0 1 4 5, 2 3 6 7
        _mm256_storeu_ps(pair + 2 * i, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(pair + 2 * i + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
    if (!_mm256_testz_si256(special, special))
        nonFinite = true;
    return i;
}

#else

uint32_t splitLimitedAvx2(const float*, float*, float*, uint32_t, float) { return 0; }
uint32_t mergeCleanAvx2(const float*, const float*, float*, uint32_t, bool&) { return 0; }

#endif

} // namespace parv::lsp
