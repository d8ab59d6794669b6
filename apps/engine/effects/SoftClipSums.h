#pragma once
// The soft clipper's filter sums, run on the audio thread: two channels' dot products with one filter in
// four interleaved partial sums each. A wider form, where the processor has it, keeps every partial sum
// and its order, so both give the same bits; so does the form that runs every phase of the interpolator
// in one pass.

#include <parv/CpuFeatures.h>

#include <cstring>

namespace parv::effects::softclip {

// Two lanes of doubles: SSE2 on x86-64, NEON on arm64, both baseline.
using Lanes = double __attribute__((vector_size(16)));

inline Lanes loadLanes(const double *p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Two channels' dot products with one filter, in four interleaved partial sums each (taps k, k+1, k+2,
// k+3 of every step of four), held in registers so the additions overlap instead of waiting on one
// another and on memory.
inline void dotPair(const double *h, const double *a, const double *b, int taps, double &outA, double &outB)
{
    Lanes a01{}, a23{}, b01{}, b23{};
    int k = 0;
    for (; k + 4 <= taps; k += 4) {
        const Lanes h01 = loadLanes(h + k), h23 = loadLanes(h + k + 2);
        a01 += h01 * loadLanes(a + k);
        a23 += h23 * loadLanes(a + k + 2);
        b01 += h01 * loadLanes(b + k);
        b23 += h23 * loadLanes(b + k + 2);
    }
    double a0 = a01[0], b0 = b01[0];
    for (; k < taps; ++k) {
        a0 += h[k] * a[k];
        b0 += h[k] * b[k];
    }
    outA = (a0 + a01[1]) + (a23[0] + a23[1]);
    outB = (b0 + b01[1]) + (b23[0] + b23[1]);
}

using DotPair = void (*)(const double *, const double *, const double *, int, double &, double &);

using DotPhases = void (*)(const double *const *, int, const double *, const double *, int, double *, double *);

// Four doubles: one register under AVX, two where the processor has only 128-bit registers.
using WideLanes = double __attribute__((vector_size(32)));

// `Count` filters against both channels in one pass: filter p's sums are dotPair's, lane j the partial sum
// of taps j, j+4, j+8, ... added in the same order, so the bits are the same; each input is loaded once
// and 2 * Count additions are in flight instead of two waiting on one another.
template <int Count>
[[gnu::always_inline]] inline void dotGroup(const double *const *h, const double *a, const double *b, int taps,
                                            double *outA, double *outB)
{
    WideLanes sumA[Count]{}, sumB[Count]{};
    int k = 0;
    for (; k + 4 <= taps; k += 4) {
        WideLanes ak, bk;
        std::memcpy(&ak, a + k, sizeof ak);
        std::memcpy(&bk, b + k, sizeof bk);
#pragma GCC unroll 4 // unrolled whole, so the sums live in registers
        for (int p = 0; p < Count; ++p) {
            WideLanes hk;
            std::memcpy(&hk, h[p] + k, sizeof hk);
            sumA[p] += hk * ak;
            sumB[p] += hk * bk;
        }
    }
#pragma GCC unroll 4
    for (int p = 0; p < Count; ++p) {
        double a0 = sumA[p][0], b0 = sumB[p][0];
        for (int t = k; t < taps; ++t) {
            a0 += h[p][t] * a[t];
            b0 += h[p][t] * b[t];
        }
        outA[p] = (a0 + sumA[p][1]) + (sumA[p][2] + sumA[p][3]);
        outB[p] = (b0 + sumB[p][1]) + (sumB[p][2] + sumB[p][3]);
    }
}

// `count` filters (1, 2, 4 or 8: the interpolator's phases) against both channels, four at a time so the
// sums stay in registers.
[[gnu::always_inline]] inline void dotPhasesBody(const double *const *h, int count, const double *a,
                                                 const double *b, int taps, double *outA, double *outB)
{
    if (count == 1)
        return dotGroup<1>(h, a, b, taps, outA, outB);
    if (count == 2)
        return dotGroup<2>(h, a, b, taps, outA, outB);
    for (int p = 0; p + 4 <= count; p += 4)
        dotGroup<4>(h + p, a, b, taps, outA + p, outB + p);
}

inline void dotPhases(const double *const *h, int count, const double *a, const double *b, int taps, double *outA,
                      double *outB)
{
    dotPhasesBody(h, count, a, b, taps, outA, outB);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx"))) inline void dotPhasesWide(const double *const *h, int count, const double *a,
                                                         const double *b, int taps, double *outA, double *outB)
{
    dotPhasesBody(h, count, a, b, taps, outA, outB);
}

// dotPair in four-double registers where the processor has AVX: lane j holds the partial sum of taps
// j, j+4, j+8, ... exactly as dotPair's, added in the same order, so the results are bit for bit the same
// with half the instructions. No FMA: a fused multiply-add would round differently.
__attribute__((target("avx"))) inline void dotPairWide(const double *h, const double *a, const double *b,
                                                       int taps, double &outA, double &outB)
{
    WideLanes sumA{}, sumB{};
    int k = 0;
#pragma GCC unroll 2 // fewer loop steps; each sum still takes its products in order
    for (; k + 4 <= taps; k += 4) {
        WideLanes hk, ak, bk;
        std::memcpy(&hk, h + k, sizeof hk);
        std::memcpy(&ak, a + k, sizeof ak);
        std::memcpy(&bk, b + k, sizeof bk);
        sumA += hk * ak;
        sumB += hk * bk;
    }
    double a0 = sumA[0], b0 = sumB[0];
    for (; k < taps; ++k) {
        a0 += h[k] * a[k];
        b0 += h[k] * b[k];
    }
    outA = (a0 + sumA[1]) + (sumA[2] + sumA[3]);
    outB = (b0 + sumB[1]) + (sumB[2] + sumB[3]);
}

// Asked once per processor, off the audio thread.
inline DotPair chooseDotPair()
{
    return cpuHasAvx() ? dotPairWide : dotPair;
}

inline DotPhases chooseDotPhases()
{
    return cpuHasAvx() ? dotPhasesWide : dotPhases;
}
#else
inline DotPair chooseDotPair()
{
    return dotPair;
}

inline DotPhases chooseDotPhases()
{
    return dotPhases;
}
#endif

} // namespace parv::effects::softclip
