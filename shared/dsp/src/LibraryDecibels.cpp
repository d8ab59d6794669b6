// The forms of a row of libraryDecibels: the baseline build and, where the processor runs it, AVX.

#include "parv/dsp/LibraryDecibels.h"

#include <parv/CpuFeatures.h>

namespace parv::dsp {

namespace {

void rowPlain(const double *x, float *out, int count, double scale)
{
    libraryDecibels(x, out, count, scale);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARV_DECIBELS_WIDE 1
// No FMA: a fused multiply-add would round differently.
__attribute__((target("avx"))) void rowWide(const double *x, float *out, int count, double scale)
{
    libraryDecibels(x, out, count, scale);
}
#endif

} // namespace

DecibelRow libraryDecibelRow(bool wide)
{
#if defined(PARV_DECIBELS_WIDE)
    if (wide && parv::cpuHasAvx())
        return rowWide;
#endif
    return rowPlain;
}

} // namespace parv::dsp
