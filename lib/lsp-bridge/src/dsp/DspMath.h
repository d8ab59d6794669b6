#pragma once

// Small numeric helpers shared by the real-time DSP units. Header-only, allocation-free.

#include <cmath>
#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define PARV_DSP_HAVE_MXCSR 1
#endif

namespace parv::lsp::dsp {

// Modified Bessel function of the first kind, order zero (for Kaiser windows), by its series.
inline double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    const double q = x * x * 0.25;
    for (int k = 1; k < 64; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

// Through base 2, which the maths library computes several times faster than powers of ten.
constexpr float kDbToLog2 = 0.166096404744f; // log2(10) / 20
inline float dbToGain(float db) { return std::exp2(db * kDbToLog2); }
inline float gainToDb(float gain) { return 6.02059991328f * std::log2(gain > 1e-30f ? gain : 1e-30f); } // 20 log10(2)

// One-pole smoothing coefficient that covers 1 - 1/e (about 63 %) of a step in timeMs at rate.
// A time of zero (or less than one sample) gives 1: the value follows at once.
inline float onePoleCoefficient(float timeMs, double rate)
{
    const double samples = double(timeMs) * 0.001 * rate;
    if (!(samples > 1.0))
        return 1.0f;
    return float(1.0 - std::exp(-1.0 / samples));
}

// One-pole coefficient that covers 1/sqrt(2) (about 70.7 %) of a step in timeMs: the meaning the
// LSP dynamics processors give their attack and release times (measured against them).
inline float dynamicsCoefficient(float timeMs, double rate)
{
    const double samples = double(timeMs) * 0.001 * rate;
    if (!(samples > 1.0))
        return 1.0f;
    // ln(1 - 1/sqrt(2))
    return float(1.0 - std::exp(-1.2279471772995156 / samples));
}

inline int32_t msToSamples(float ms, double rate)
{
    const double s = std::floor(double(ms) * 0.001 * rate + 0.5);
    return s > 0.0 ? int32_t(s) : 0;
}

// Recursive state that decays toward zero would otherwise drift through the subnormal range,
// which costs hundreds of cycles per operation on x86.
inline float flushTiny(float v) { return std::fabs(v) < 1e-20f ? 0.0f : v; }
inline double flushTiny(double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; }

// Sets flush-to-zero and denormals-are-zero for the scope of one processing call and restores the
// caller's mode afterwards, so a host thread's floating-point mode is left as it was.
class ScopedFlushDenormals {
public:
    ScopedFlushDenormals()
    {
#ifdef PARV_DSP_HAVE_MXCSR
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | 0x8040u); // FTZ (bit 15) | DAZ (bit 6)
#endif
    }
    ~ScopedFlushDenormals()
    {
#ifdef PARV_DSP_HAVE_MXCSR
        _mm_setcsr(saved_);
#endif
    }
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
#ifdef PARV_DSP_HAVE_MXCSR
    unsigned saved_ = 0;
#endif
};

} // namespace parv::lsp::dsp
