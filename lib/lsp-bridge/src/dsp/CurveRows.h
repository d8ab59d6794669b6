#pragma once

// Rows of the logarithms and powers of two the matcher's curve takes per bin (audio thread; pure, no
// allocation). Branch-free loops the compiler runs on vectors, then the few values they leave to the
// library. Always inlined, so that each instruction set's unit (dsp/SpectralPasses*.cpp) has its own form.

#include <parv/dsp/LibraryDecibels.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace parv::lsp::dsp {

// out[i] = scale · log2(x[i]) for i in [0, count), to within about 1e-15 of the result's size (the library's
// own answer may differ in the last bits). Values that are not positive, normal and finite go to the library.
// x and out must not overlap.
[[gnu::always_inline]] inline void scaledLog2Row(const double* x, double* out, uint32_t count, double scale)
{
    constexpr double kTwoOverLn2 = 2.8853900817779268;
    for (uint32_t i = 0; i < count; ++i) {
        const double v = x[i];
        // log2 m = (2 / ln 2) · t · series.
        const auto [e, t, series] = parv::dsp::logParts(v);
        const bool fast = (v >= DBL_MIN) & (v <= DBL_MAX);
        out[i] = fast ? scale * (e + t * kTwoOverLn2 * series) : NAN;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (std::isnan(out[i])) [[unlikely]]
            out[i] = scale * std::log2(x[i]);
}

// out[i] = std::exp2(x[i] · factor) bit for bit (float arithmetic, as a scalar loop writes it; x and out
// must not overlap). 2^y is worked out in double to within 1e-11 of its size; when the interval it may stray
// in, widened to 4e-10 of its size, rounds to one float, that float is also what a float exponential accurate
// to 0.502 units in the last place (the library's bound) returns. Otherwise, and for |y| above 100, the
// library is asked.
[[gnu::always_inline]] inline void exp2Row(const float* x, float* out, uint32_t count, float factor)
{
    constexpr double kRound = 6755399441055744.0; // 1.5 · 2^52: adding and taking it away rounds to an integer
    constexpr float kAskLibrary = NAN;
    for (uint32_t i = 0; i < count; ++i) {
        const float y = x[i] * factor;
        const double yd = y;
        const double shifted = yd + kRound; // n in its low bits
        const double n = shifted - kRound;
        const double r = yd - n; // exact, |r| <= 0.5
        // 2^r = e^(r ln 2), |r ln 2| <= 0.347: Taylor terms to the 9th leave under 1e-11, well inside the
        // margin below.
        const double z = r * 0.69314718055994531;
        const double z2 = z * z;
        const double z4 = z2 * z2;
        const double p0 = (1.0 + z) + z2 * (1.0 / 2 + z * (1.0 / 6));
        const double p1 = (1.0 / 24 + z * (1.0 / 120)) + z2 * (1.0 / 720 + z * (1.0 / 5040));
        const double p2 = 1.0 / 40320 + z * (1.0 / 362880);
        const double p = p0 + z4 * (p1 + z4 * p2);
        const bool inRange = std::fabs(yd) <= 100.0;
        // 2^n: n's low bits moved into the exponent field (the rest shifts out), plus the bias.
        const double v = p * std::bit_cast<double>((std::bit_cast<std::uint64_t>(shifted) << 52) + (std::uint64_t(1023) << 52));
        const double margin = 4e-10 * v;
        const float below = float(v - margin), above = float(v + margin);
        const bool fast = inRange & (std::bit_cast<std::uint32_t>(below) == std::bit_cast<std::uint32_t>(above));
        out[i] = fast ? below : kAskLibrary;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (std::isnan(out[i])) [[unlikely]]
            out[i] = std::exp2(x[i] * factor);
}

// log2(a / b) for positive, normal, finite floats a and b, without dividing them: each split into its exponent
// and its mantissa in [sqrt(1/2), sqrt(2)) (exact), so that the mantissas' ratio r lies in (1/2, 2) and
// log2 r = (2 / ln 2) · atanh t with t = (ma - mb) / (ma + mb), |t| < 1/3 (ma - mb is exact). The series to t^13
// leaves 1.5e-8; the float arithmetic keeps the result within 2e-7 absolute. The exponents' difference is exact.
// Other a and b give meaningless values.
[[gnu::always_inline]] inline double quickLog2Ratio(float a, float b)
{
    constexpr uint32_t kHalfRoot = 0x3f3504f3u; // sqrt(1/2)
    const uint32_t offsetA = std::bit_cast<uint32_t>(a) - kHalfRoot, offsetB = std::bit_cast<uint32_t>(b) - kHalfRoot;
    const float e = float(int32_t(offsetA) >> 23) - float(int32_t(offsetB) >> 23);
    const float ma = std::bit_cast<float>((offsetA & 0x007fffffu) + kHalfRoot);
    const float mb = std::bit_cast<float>((offsetB & 0x007fffffu) + kHalfRoot);
    const float t = (ma - mb) / (ma + mb);
    // The series in t² by pairs of terms (Estrin's scheme: a shorter chain of dependent steps than Horner's).
    const float t2 = t * t;
    const float t4 = t2 * t2;
    const float t8 = t4 * t4;
    const float low = (1.0f + t2 * (1.0f / 3)) + t4 * (1.0f / 5 + t2 * (1.0f / 7));
    const float high = (1.0f / 9 + t2 * (1.0f / 11)) + t4 * (1.0f / 13);
    const float series = low + t8 * high;
    return double(e) + double(t * (2.8853900817779268f * series));
}

// out[j] = 10 · log10((a[k] + b[k]) / mean) for k = bins[j], j in [0, count), in float arithmetic throughout: a
// display row, within 2e-5 dB for levels within 100 dB of the mean. Minus infinity where the power is not above 0;
// powers whose share falls out of float's normal range, and a mean whose inverse does, are worked out exactly by
// the library.
[[gnu::always_inline]] inline void levelRow(const float* a, const float* b, const uint32_t* bins, double mean,
                                            float* out, uint32_t count)
{
    constexpr uint32_t kHalfRoot = 0x3f3504f3u; // sqrt(1/2)
    const float per = float(1.0 / mean);
    const bool usable = std::isnormal(per);
    // The powers gathered first, so that the logarithms run on vectors.
    for (uint32_t j = 0; j < count; ++j)
        out[j] = a[bins[j]] + b[bins[j]];
    bool slow = !usable;
    for (uint32_t j = 0; j < count; ++j) {
        const float v = out[j] * per;
        // v = 2^e · m, m in [sqrt(1/2), sqrt(2)); log2 m = (2 / ln 2) · atanh t, |t| <= 0.1716, the series to t^9.
        const uint32_t offset = std::bit_cast<uint32_t>(v) - kHalfRoot;
        const float e = float(int32_t(offset) >> 23);
        const float m = std::bit_cast<float>((offset & 0x007fffffu) + kHalfRoot);
        const float t = (m - 1.0f) / (m + 1.0f);
        const float t2 = t * t;
        const float t4 = t2 * t2;
        const float series = (1.0f + t2 * (1.0f / 3)) + t4 * ((1.0f / 5 + t2 * (1.0f / 7)) + t4 * (1.0f / 9));
        // 10 · log10(2), and that times 2 / ln 2.
        const float db = e * 3.01029996f + t * series * 8.68588964f;
        const bool fast = (v >= FLT_MIN) & (v <= FLT_MAX);
        slow = slow | !fast;
        out[j] = fast ? db : NAN;
    }
    for (uint32_t j = 0; slow && j < count; ++j)
        if (!usable || std::isnan(out[j])) [[unlikely]] {
            const double power = double(a[bins[j]]) + double(b[bins[j]]);
            out[j] = power > 0.0 ? float(10.0 * (std::log10(power) - std::log10(mean))) : -INFINITY;
        }
}

// The ratio of a bin's share of the reference's power to its share of the input's, a power being a[i] + b[i],
// or a[i] alone where the second row is null; the exact form, and the float form the fast pass takes (inverse
// sums, float products, then quickLog2Ratio of the two shares).
[[gnu::always_inline]] inline double powerRatio(const float* refA, const float* refB, const float* inA,
                                                const float* inB, uint32_t i, double sumRef, double sumIn)
{
    const double ref = refB ? double(refA[i]) + double(refB[i]) : double(refA[i]);
    const double in = inB ? double(inA[i]) + double(inB[i]) : double(inA[i]);
    return (ref / sumRef + 1e-30) / (in / sumIn + 1e-30);
}
template <bool kBothChannels>
[[gnu::always_inline]] inline void decibelRatioPass(const float* refA, const float* refB, const float* inA,
                                                    const float* inB, float perRef, float perIn, double* out,
                                                    uint32_t count, double scale)
{
    for (uint32_t i = 0; i < count; ++i) {
        const float ref = kBothChannels ? refA[i] + refB[i] : refA[i];
        const float in = kBothChannels ? inA[i] + inB[i] : inA[i];
        const float a = ref * perRef + 1e-30f, b = in * perIn + 1e-30f;
        const bool fast = (a >= FLT_MIN) & (a <= FLT_MAX) & (b >= FLT_MIN) & (b <= FLT_MAX);
        out[i] = fast ? scale * quickLog2Ratio(a, b) : NAN;
    }
}
// out[i] = scale · log2(powerRatio(i)) to within 1e-6 · scale. The few ratios whose shares fall out of float's
// normal range (a sum too large or too small for float, or a power that is not finite) are worked out exactly by
// the library.
[[gnu::always_inline]] inline void decibelRatioRow(const float* refA, const float* refB, const float* inA,
                                                   const float* inB, double sumRef, double sumIn, double* out,
                                                   uint32_t count, double scale)
{
    const float perRef = float(1.0 / sumRef), perIn = float(1.0 / sumIn);
    const bool usable = std::isnormal(perRef) && std::isnormal(perIn);
    if (usable && refB && inB)
        decibelRatioPass<true>(refA, refB, inA, inB, perRef, perIn, out, count, scale);
    else if (usable && !refB && !inB)
        decibelRatioPass<false>(refA, refB, inA, inB, perRef, perIn, out, count, scale);
    else
        std::fill(out, out + count, NAN);
    for (uint32_t i = 0; i < count; ++i)
        if (std::isnan(out[i])) [[unlikely]]
            out[i] = scale * std::log2(powerRatio(refA, refB, inA, inB, i, sumRef, sumIn));
}

// out[i] = 2^(x[i] · factor) in float arithmetic, within one unit in the last place of the library's answer (the
// test checks every 61st float from -200 to 200 dB), and exactly 1 where x[i] is 0 (a flat curve stays flat). |x · factor| above 100 and
// values that are not finite go to the library.
[[gnu::always_inline]] inline void quickExp2Row(const float* x, float* out, uint32_t count, float factor)
{
    constexpr float kRound = 12582912.0f; // 1.5 · 2^23: adding and taking it away rounds to an integer
    for (uint32_t i = 0; i < count; ++i) {
        const float y = x[i] * factor;
        const float shifted = y + kRound; // n in its low bits
        const float n = shifted - kRound;
        const float r = y - n; // exact, |r| <= 0.5
        // 2^r = e^(r ln 2) = 1 + z·q, |z| = |r ln 2| <= 0.347: Taylor terms to the 7th leave 5e-9. q's terms summed
        // by pairs (Estrin's scheme: a shorter chain of dependent steps than Horner's); the last step as Horner's,
        // so that q's roundings shrink by z.
        const float z = r * 0.693147180559945f;
        const float z2 = z * z;
        const float z4 = z2 * z2;
        const float low = (1.0f + z * (1.0f / 2)) + z2 * (1.0f / 6 + z * (1.0f / 24));
        const float high = (1.0f / 120 + z * (1.0f / 720)) + z2 * (1.0f / 5040);
        const float p = 1.0f + z * (low + z4 * high);
        // 2^n: n's low bits moved into the exponent field (the rest shifts out), plus the bias.
        const float power = std::bit_cast<float>((std::bit_cast<uint32_t>(shifted) << 23) + (127u << 23));
        out[i] = std::fabs(y) <= 100.0f ? p * power : NAN;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (std::isnan(out[i])) [[unlikely]]
            out[i] = std::exp2(x[i] * factor);
}

// p[0] = 0 and p[k + 1] = x[0] + ... + x[k] (p and x must not overlap): four runs of the row summed side by side
// (a serial sum waits on each addition), then each run's start added to it. A form that sums the runs' first
// `done` steps itself passes them in sums and done; the scalar loop does the rest.
[[gnu::always_inline]] inline void prefixSumsFrom(const double* x, double* p, uint32_t count, double (&sums)[4],
                                                  uint32_t done)
{
    const uint32_t run = count / 4;
    p[0] = 0.0;
    double s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3];
    for (uint32_t j = done; j < run; ++j) {
        p[j + 1] = s0 += x[j];
        p[run + j + 1] = s1 += x[run + j];
        p[2 * run + j + 1] = s2 += x[2 * run + j];
        p[3 * run + j + 1] = s3 += x[3 * run + j];
    }
    for (uint32_t k = 4 * run; k < count; ++k)
        p[k + 1] = s3 += x[k];
    for (uint32_t r = 1; r < 4; ++r) {
        const double start = p[r * run];
        const uint32_t end = r < 3 ? (r + 1) * run : count;
        for (uint32_t k = r * run + 1; k <= end; ++k)
            p[k] += start;
    }
}
[[gnu::always_inline]] inline void prefixSumRow(const double* x, double* p, uint32_t count)
{
    double sums[4] = {};
    prefixSumsFrom(x, p, count, sums, 0);
}

// mean[k] = (p[end] - p[first]) · share[k] for k in [from, to), span[k] holding first in its low half and end
// (one past the span's last element) in its high half: each bin's mean over its span from the prefix sums.
[[gnu::always_inline]] inline void spanMeansFrom(const double* p, const uint64_t* span, const double* share,
                                                 double* mean, uint32_t from, uint32_t to)
{
    for (uint32_t k = from; k < to; ++k) {
        const uint64_t ends = span[k];
        mean[k] = (p[uint32_t(ends >> 32)] - p[uint32_t(ends)]) * share[k];
    }
}

// The sum of a[i] + b[i] (each widened to double) for i in [0, count), or of a[i] alone where b is null: sixteen
// running sums side by side (a serial sum waits on each addition; these run as vector lanes), added pairwise at
// the end, then the elements after the last full sixteen in order.
template <bool kBoth>
[[gnu::always_inline]] inline double powerSums(const float* a, const float* b, uint32_t count)
{
    constexpr uint32_t kLanes = 16;
    double lanes[kLanes] = {};
    uint32_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (uint32_t j = 0; j < kLanes; ++j)
            lanes[j] += kBoth ? double(a[i + j]) + double(b[i + j]) : double(a[i + j]);
    for (uint32_t width = kLanes / 2; width > 0; width /= 2)
        for (uint32_t j = 0; j < width; ++j)
            lanes[j] += lanes[j + width];
    double sum = lanes[0];
    for (; i < count; ++i)
        sum += kBoth ? double(a[i]) + double(b[i]) : double(a[i]);
    return sum;
}
[[gnu::always_inline]] inline double powerSumRow(const float* a, const float* b, uint32_t count)
{
    return b ? powerSums<true>(a, b, count) : powerSums<false>(a, b, count);
}

// One band of the curve in dB: out[k] = float(clamp(clamp(mean[k] + tilted[k] + trim, red, amp), lowest, highest) ·
// blend) for k in [from, to), tilted the tilt's share of each bin (the module's float product, widened). red and amp
// at minus and plus infinity leave the band's own limits out.
struct BandCurve {
    double trim, red, amp, lowest, highest, blend;
};
[[gnu::always_inline]] inline void bandDecibelsRow(const double* mean, const double* tilted, uint32_t from, uint32_t to,
                                                   const BandCurve& band, float* out)
{
    for (uint32_t k = from; k < to; ++k) {
        double db = mean[k];
        db += tilted[k];
        db += band.trim;
        db = std::clamp(db, band.red, band.amp);
        db = std::clamp(db, band.lowest, band.highest);
        out[k] = float(db * band.blend);
    }
}

} // namespace parv::lsp::dsp
