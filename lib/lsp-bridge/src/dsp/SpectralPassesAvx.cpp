// The eight-lane forms of the matcher's passes; this file alone is built with AVX (without fused
// multiply-add, so every product and sum is rounded as the scalar loop rounds it).

#include "dsp/SpectralPasses.h"

#if defined(__AVX__)
#include "dsp/CurveRows.h"

#include <parv/CpuFeatures.h>

#include <immintrin.h>
#endif

namespace parv::lsp::dsp {

#if defined(__AVX__)
namespace {

// Eight floats from p and eight from p + 8 as two registers whose 128-bit halves pair p[0..3] with
// p[8..11] and p[4..7] with p[12..15]: an in-lane shuffle of the two then keeps bins in order.
void loadPaired(const float* p, __m256& first, __m256& second)
{
    first = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 8), 1);
    second = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 12), 1);
}

void accumulatePower(const float* bins, float* live, uint32_t from, uint32_t to, float alpha)
{
    const __m256 share = _mm256_set1_ps(alpha);
    uint32_t k = from;
    for (; k + 8 <= to; k += 8) {
        __m256 a, b;
        loadPaired(bins + 2 * k, a, b);
        const __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 power = _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
        const __m256 now = _mm256_loadu_ps(live + k);
        _mm256_storeu_ps(live + k, _mm256_add_ps(now, _mm256_mul_ps(_mm256_sub_ps(power, now), share)));
    }
    accumulatePowerScalar(bins, live, k, to, alpha);
}

void applyGains(float* bins, const float* g, uint32_t from, uint32_t to)
{
    uint32_t k = from;
    for (; k + 8 <= to; k += 8) {
        const __m256 gains = _mm256_loadu_ps(g + k);
        const __m256 low = _mm256_unpacklo_ps(gains, gains), high = _mm256_unpackhi_ps(gains, gains);
        float* p = bins + 2 * k;
        _mm256_storeu_ps(p, _mm256_mul_ps(_mm256_loadu_ps(p), _mm256_permute2f128_ps(low, high, 0x20)));
        _mm256_storeu_ps(p + 8, _mm256_mul_ps(_mm256_loadu_ps(p + 8), _mm256_permute2f128_ps(low, high, 0x31)));
    }
    applyGainsScalar(bins, g, k, to);
}

void overlapAdd(float* acc, const float* frame, const float* window, float norm, uint32_t n, uint32_t hop)
{
    const __m256 scale = _mm256_set1_ps(norm);
    auto windowed = [&](uint32_t k) {
        return _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(frame + k), _mm256_loadu_ps(window + k)), scale);
    };
    uint32_t k = 0;
    for (; k < n - hop; k += 8)
        _mm256_storeu_ps(acc + k, _mm256_add_ps(_mm256_loadu_ps(acc + k + hop), windowed(k)));
    for (; k < n; k += 8)
        _mm256_storeu_ps(acc + k, _mm256_add_ps(_mm256_setzero_ps(), windowed(k)));
}

// The curve's rows, the same code on four doubles a step.
void scaledLog2RowAvx(const double* x, double* out, uint32_t count, double scale) { scaledLog2Row(x, out, count, scale); }
void exp2RowAvx(const float* x, float* out, uint32_t count, float factor) { exp2Row(x, out, count, factor); }

const SpectralPasses kAvx{accumulatePower, applyGains, overlapAdd, scaledLog2RowAvx, exp2RowAvx};

} // namespace

const SpectralPasses* avxSpectralPasses()
{
    return parv::cpuHasAvx() ? &kAvx : nullptr;
}
#else
const SpectralPasses* avxSpectralPasses()
{
    return nullptr;
}
#endif

} // namespace parv::lsp::dsp
