/*
 * Computes the dot products, pair interleaving and peak searches of the half-band stages, in
 * plain, 128-bit and 256-bit forms. Each vector form advances an index as far as its register
 * width allows and hands it on, wide to baseline to plain, so the last few outputs need no
 * padding. The choose functions pick a form by asking whether the processor has AVX. The functions
 * keep no state: the caller supplies the line with its history in front and an output that does
 * not overlap the inputs.
 */
#include "dsp/HalfBandConvolve.h"

#include <parv/CpuFeatures.h>

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The target attributes and always_inline below are GCC and Clang syntax, so other compilers take
// the plain loops even on x86-64.
#define PARV_HALFBAND_X86 1
#endif

namespace parv::lsp::dsp::halfband {

namespace {

// Outputs from `j` on, one at a time.
void plainFrom(uint32_t j, const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out)
{
    // Output j reads line[j] to line[j + taps - 1], so the line must hold n + taps - 1 values.
    for (; j < n; ++j) {
        float acc = 0.0f;
        for (uint32_t k = 0; k < taps; ++k)
            acc += kernel[k] * line[j + k];
        out[j] = acc;
    }
}

#ifdef PARV_HALFBAND_X86
// Outputs from `j` on, 16 then 4 at a time; answers where it stopped (fewer than 4 left).
uint32_t baselineFrom(uint32_t j, const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out)
{
    // The furthest load ends at line[j + taps + 14], the last value that output j + 15 needs, so
    // the block reads nothing beyond what the plain form would.
    for (; j + 16 <= n; j += 16) {
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const float* at = line + j;
        for (uint32_t k = 0; k < taps; ++k) {
            const __m128 h = _mm_set1_ps(kernel[k]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(h, _mm_loadu_ps(at + k)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(h, _mm_loadu_ps(at + k + 4)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(h, _mm_loadu_ps(at + k + 8)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(h, _mm_loadu_ps(at + k + 12)));
        }
        _mm_storeu_ps(out + j, a0);
        _mm_storeu_ps(out + j + 4, a1);
        _mm_storeu_ps(out + j + 8, a2);
        _mm_storeu_ps(out + j + 12, a3);
    }
    for (; j + 4 <= n; j += 4) {
        __m128 acc = _mm_setzero_ps();
        for (uint32_t k = 0; k < taps; ++k)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(kernel[k]), _mm_loadu_ps(line + j + k)));
        _mm_storeu_ps(out + j, acc);
    }
    return j;
}
#endif

} // namespace

void convolvePlain(const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out)
{
    plainFrom(0, kernel, taps, line, n, out);
}

void convolveBaseline(const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out)
{
    // Without the vector form j stays 0 and the plain loop computes the whole block.
    uint32_t j = 0;
#ifdef PARV_HALFBAND_X86
    j = baselineFrom(j, kernel, taps, line, n, out);
#endif
    plainFrom(j, kernel, taps, line, n, out);
}

#ifdef PARV_HALFBAND_X86
// Outputs j .. j + 8 x kSums, kSums registers side by side.
template <int kSums>
__attribute__((target("avx"), always_inline)) inline void block(const float* kernel, uint32_t taps,
                                                                const float* line, uint32_t j, float* out)
{
    __m256 a[kSums];
    for (__m256& r : a)
        r = _mm256_setzero_ps();
    const float* at = line + j;
    // The kernel runs in the outer loop so that each lane adds its products in the order of k, as
    // the plain loop does. Splitting one output's sum over several lanes would change the
    // rounding.
    for (uint32_t k = 0; k < taps; ++k) {
        const __m256 h = _mm256_broadcast_ss(kernel + k);
        for (int r = 0; r < kSums; ++r)
            a[r] = _mm256_add_ps(a[r], _mm256_mul_ps(h, _mm256_loadu_ps(at + k + 8 * r)));
    }
    for (int r = 0; r < kSums; ++r)
        _mm256_storeu_ps(out + j + 8 * r, a[r]);
}

__attribute__((target("avx"))) void convolveWide(const float* kernel, uint32_t taps, const float* line, uint32_t n,
                                                 float* out)
{
    // Eight running sums: with four, each addition waited on the last one of its register. The
    // outputs are independent, so a remainder is done as one more block ending at n, the outputs it
    // shares with the one before computed again to the same bits: fewer sums a block made the
    // remainder wait on their additions.
    uint32_t j = 0;
    // With n = 100 the blocks start at 0 and at min(64, 36) = 36, so outputs 36 to 63 are written
    // twice. The second pass reads the line again, which is why out must not overlap it. j then
    // stands at 128, past n, and the loops below do nothing.
    for (; j < n && n >= 64; j += 64)
        block<8>(kernel, taps, line, std::min(j, n - 64), out);
    for (; j < n && n >= 32; j += 32)
        block<4>(kernel, taps, line, std::min(j, n - 32), out);
    // Reached with work left only when n is below 32. For n = 23, two rounds here give 16 outputs,
    // the 128-bit loop gives 4 and the plain loop the last 3.
    for (; j + 8 <= n; j += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (uint32_t k = 0; k < taps; ++k)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ss(kernel + k), _mm256_loadu_ps(line + j + k)));
        _mm256_storeu_ps(out + j, acc);
    }
    j = baselineFrom(j, kernel, taps, line, n, out);
    plainFrom(j, kernel, taps, line, n, out);
}

// Has to be true before convolveWide or pairPeaksWide is called in this build, as their AVX
// instructions fault on a processor without them.
bool wideAvailable() { return parv::cpuHasAvx(); }
#else
void convolveWide(const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out)
{
    convolveBaseline(kernel, taps, line, n, out);
}

bool wideAvailable()
{
    return false;
}
#endif

void interleave(const float* even, const float* odd, uint32_t n, float* out)
{
    uint32_t j = 0;
#ifdef PARV_HALFBAND_X86
    // The kernel sums to one half, so doubling brings the interpolated points to the same level as
    // the input samples passed through beside them.
    const __m128 two = _mm_set1_ps(2.0f);
    for (; j + 4 <= n; j += 4) {
        const __m128 e = _mm_loadu_ps(even + j), o = _mm_mul_ps(two, _mm_loadu_ps(odd + j));
        // The low halves interleave to e0 o0 e1 o1 and the high halves to e2 o2 e3 o3, which keeps
        // the outputs in time order.
        _mm_storeu_ps(out + 2 * j, _mm_unpacklo_ps(e, o));
        _mm_storeu_ps(out + 2 * j + 4, _mm_unpackhi_ps(e, o));
    }
#endif
    for (; j < n; ++j) {
        out[2 * j] = even[j];
        out[2 * j + 1] = 2.0f * odd[j];
    }
}

namespace {

// From frame i on, one at a time.
void pairPeaksFrom(uint32_t i, const float* even, const float* odd, uint32_t group, uint32_t frames, float* out)
{
    for (; i < frames; ++i) {
        float m = 0.0f;
        for (uint32_t k = 0; k < group; ++k) {
            // Widened before multiplying, so the index does not wrap at 32 bits.
            const size_t j = size_t(i) * group + k;
            m = std::max(m, std::max(std::fabs(even[j]), std::fabs(2.0f * odd[j])));
        }
        out[i] = m;
    }
}

#ifdef PARV_HALFBAND_X86
// From frame i on, four at a time (each lane takes its own group's values, transposed for 4); answers
// where it stopped.
uint32_t pairPeaksBaselineFrom(uint32_t i, const float* even, const float* odd, uint32_t group, uint32_t frames,
                               float* out)
{
    // Negative zero has just the sign bit set, so and-not with it clears the sign and leaves the
    // magnitude.
    const __m128 sign = _mm_set1_ps(-0.0f), two = _mm_set1_ps(2.0f);
    const auto pair = [&](size_t j) {
        return _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(even + j)),
                          _mm_andnot_ps(sign, _mm_mul_ps(two, _mm_loadu_ps(odd + j))));
    };
    if (group == 4)
        for (; i + 4 <= frames; i += 4) {
            const size_t j = 4 * size_t(i);
            // Each register holds the four pair maxima of one frame. After the transpose a lane
            // belongs to one frame, and the largest across the four registers is that frame's
            // peak.
            __m128 p0 = pair(j), p1 = pair(j + 4), p2 = pair(j + 8), p3 = pair(j + 12);
            _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
            _mm_storeu_ps(out + i, _mm_max_ps(_mm_max_ps(p0, p1), _mm_max_ps(p2, p3)));
        }
    else if (group == 2)
        for (; i + 4 <= frames; i += 4) {
            // a and b hold two frames each, their pairs adjacent. The shuffles gather a0 a2 b0 b2
            // and a1 a3 b1 b3, so one maximum settles four frames in order.
            const __m128 a = pair(2 * size_t(i)), b = pair(2 * size_t(i) + 4);
            _mm_storeu_ps(out + i, _mm_max_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                              _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        }
    else if (group == 1)
        for (; i + 4 <= frames; i += 4)
            _mm_storeu_ps(out + i, pair(i));
    // For a group other than 1, 2 or 4 i comes back unchanged and the plain loop does the work.
    return i;
}
#endif

} // namespace

void pairPeaksPlain(const float* even, const float* odd, uint32_t group, uint32_t frames, float* out)
{
    pairPeaksFrom(0, even, odd, group, frames, out);
}

void pairPeaks(const float* even, const float* odd, uint32_t group, uint32_t frames, float* out)
{
    uint32_t i = 0;
#ifdef PARV_HALFBAND_X86
    i = pairPeaksBaselineFrom(i, even, odd, group, frames, out);
#endif
    pairPeaksFrom(i, even, odd, group, frames, out);
}

#ifdef PARV_HALFBAND_X86
// The larger magnitude of each pair from j on, then the largest of each 128-bit half in all its lanes
// (two frames of group 4), by two swaps.
__attribute__((target("avx"), always_inline)) inline __m256 groupsOfFour(const float* even, const float* odd,
                                                                           size_t j)
{
    const __m256 sign = _mm256_set1_ps(-0.0f), two = _mm256_set1_ps(2.0f);
    const __m256 v = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(even + j)),
                                   _mm256_andnot_ps(sign, _mm256_mul_ps(two, _mm256_loadu_ps(odd + j))));
    // Swapping neighbours, then halves, spreads the maximum: 1 5 2 3 becomes 5 5 3 3, then 5 5 5
    // 5. The shuffles stay within a 128-bit half, so the two frames do not mix.
    const __m256 m = _mm256_max_ps(v, _mm256_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm256_max_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
}

__attribute__((target("avx"))) void pairPeaksWide(const float* even, const float* odd, uint32_t group,
                                                  uint32_t frames, float* out)
{
    uint32_t i = 0;
    if (group == 4) {
        // Two frames a register, their halves' first values then gathered in order.
        for (; i + 8 <= frames; i += 8) {
            // Eight frames of four pairs take 32 values from even and from odd, read as four
            // registers at j, j + 8, j + 16 and j + 24.
            const size_t j = 4 * size_t(i);
            // Halves: frames 0 | 1, 2 | 3, 4 | 5, 6 | 7.
            const __m256 a = _mm256_shuffle_ps(groupsOfFour(even, odd, j), groupsOfFour(even, odd, j + 8),
                                               _MM_SHUFFLE(0, 0, 0, 0));
            const __m256 b = _mm256_shuffle_ps(groupsOfFour(even, odd, j + 16), groupsOfFour(even, odd, j + 24),
                                               _MM_SHUFFLE(0, 0, 0, 0));
            const __m256 c = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); // 0 2 4 6 | 1 3 5 7
            const __m128 lo = _mm256_castps256_ps128(c), hi = _mm256_extractf128_ps(c, 1);
            // lo holds frames 0 2 4 6 and hi 1 3 5 7; unpacking them restores 0 1 2 3 and 4 5 6 7.
            _mm_storeu_ps(out + i, _mm_unpacklo_ps(lo, hi));
            _mm_storeu_ps(out + i + 4, _mm_unpackhi_ps(lo, hi));
        }
    }
    // Groups of 1 and 2 arrive here with i still 0. For 13 frames of group 4, the loop above does
    // 8, this call 4 and the plain loop 1.
    i = pairPeaksBaselineFrom(i, even, odd, group, frames, out);
    pairPeaksFrom(i, even, odd, group, frames, out);
}
#else
void pairPeaksWide(const float* even, const float* odd, uint32_t group, uint32_t frames, float* out)
{
    pairPeaks(even, odd, group, frames, out);
}
#endif

PairPeaks choosePairPeaks()
{
    // The answer is a plain function pointer, so a caller can ask once and keep it, as a stage
    // does in its design.
    return wideAvailable() ? pairPeaksWide : pairPeaks;
}

Convolve chooseConvolve()
{
    return wideAvailable() ? convolveWide : convolveBaseline;
}

} // namespace parv::lsp::dsp::halfband
