/*
 * Turns a run of levels into compressor gains, four frames at a time, with one loop body compiled
 * twice: for the baseline instruction set and for AVX. The form to use is picked once and kept in
 * a pointer that compressorTargets calls through. A group whose values leave the fast logarithm or
 * power range ends the vector loop, and the scalar compressorTarget finishes the run from that
 * group's first frame.
 */
#include "effects/CompressorTargets.h"

#include "effects/DecibelMath.h"
#include "effects/VoiceDynamics.h"

#include <parv/CpuFeatures.h>

#include <cstdint>
#include <cstring>

// The shared decibel arithmetic takes and returns vectors of four doubles; always inlined, it passes none across
// a call, so the note that such values would change the calling convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace parv::voice {

namespace {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using Uint4 = std::uint32_t __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));
using Long4 = std::int64_t __attribute__((vector_size(32)));
using Ulong4 = std::uint64_t __attribute__((vector_size(32)));

// A vector comparison gives -1 or 0 per lane, so the AND is nonzero only when it holds in all
// four.
bool allSet(Int4 m)
{
    return (m[0] & m[1] & m[2] & m[3]) != 0;
}

// Must be inlined: it is then compiled for its caller's instruction set, which is what makes
// targetsWide differ from targetsBaseline.
[[gnu::always_inline]] inline void targetsBody(const VoiceSettings &v, const float *level, double *target,
                                               std::size_t frames)
{
    // Decibels of reduction per decibel over the threshold: ratio 4 gives 0.75, so 8 dB over is
    // cut by 6 dB.
    const float slope = 1.0f - 1.0f / v.ratio;
    const float knee = v.kneeDb;
    // With a zero knee the mask is off in all lanes and discards inKnee, which has then been
    // divided by zero.
    const Int4 kneeOn = Int4{} + (knee > 0.0f ? -1 : 0);
    const Float4 zero{};
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        Float4 x;
        std::memcpy(&x, level + f, sizeof x);
        // levelDb: std::max(amplitude, 1e-9f), then log10Fast.
        const Float4 floor = zero + 1e-9f;
        // A NaN compares false and stays NaN, so the range test below fails and the scalar loop
        // takes over.
        x = x < floor ? floor : x;
        if (!allSet((x >= 1.17549435e-38f) & (x <= 3.40282347e+38f)))
            break;
        const Uint4 offset = (Uint4)x - kHalfRootBits;
        // The signed shift keeps negative exponents: level 0.5 gives e = -1 and m = 1.0.
        const Int4 e = (Int4)offset >> 23;
        const Double4 m = __builtin_convertvector((Float4)((offset & 0x007fffffu) + kHalfRootBits), Double4);
        const Float4 log10 = __builtin_convertvector(log10OfParts(__builtin_convertvector(e, Double4), m), Float4);
        // compressorTarget's curve.
        const Float4 over = 20.0f * log10 - v.thresholdDb;
        // Meets both straight parts: 0 at over = -knee/2 and slope * knee/2 at over = knee/2.
        const Float4 inKnee = slope * (over + knee / 2) * (over + knee / 2) / (2.0f * knee);
        const Float4 aboveKnee = over > 0.0f ? slope * over : zero;
        const Int4 withinKnee = kneeOn & (over > -knee / 2) & (over < knee / 2);
        const Float4 r = withinKnee ? inKnee : aboveKnee;
        // exp10Fast(-r / 20).
        const Float4 power = -r / 20.0f;
        // Nothing of this group has been stored yet, so leaving here lets the scalar loop redo it
        // whole.
        if (!allSet((power >= -37.0f) & (power <= 37.0f)))
            break;
        const Double4 z = __builtin_convertvector(power, Double4) * kEightLog2Of10;
        // For a 6 dB cut, power is -0.3, z about -7.97 and n = -8: scale is 0.5, the table entry 1
        // and p about 1.0024, a gain of 0.501.
        const Double4 n = (z + kRoundToWhole) - kRoundToWhole;
        const Long4 whole = __builtin_convertvector(n, Long4);
        const Double4 p = exp2EighthOfFraction(z, n);
        const Double4 scale = (Double4)((Ulong4)((whole >> 3) + 1023) << 52);
        const Double4 eighth = {kExp10EighthPowers[whole[0] & 7], kExp10EighthPowers[whole[1] & 7],
                                kExp10EighthPowers[whole[2] & 7], kExp10EighthPowers[whole[3] & 7]};
        const Float4 gain = __builtin_convertvector(p * eighth * scale, Float4);
        for (int i = 0; i < 4; ++i)
            target[f + i] = r[i] == 0.0f ? 1.0 : double(gain[i]);
    }
    // The rest, and from a group with a value outside the fast ranges on, frame by frame.
    for (; f < frames; ++f)
        target[f] = compressorTarget(v, level[f]);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARV_COMPRESSOR_WIDE 1
// No FMA: a fused multiply-add would round differently.
__attribute__((target("avx"))) void targetsWide(const VoiceSettings &v, const float *level, double *target,
                                                 std::size_t frames)
{
    targetsBody(v, level, target, frames);
}
#endif

void targetsBaseline(const VoiceSettings &v, const float *level, double *target, std::size_t frames)
{
    targetsBody(v, level, target, frames);
}

CompressorTargets choose()
{
#ifdef PARV_COMPRESSOR_WIDE
    if (compressorTargetsWideAvailable())
        return targetsWide;
#endif
    return targetsBaseline;
}

// Chosen during static initialisation, before any audio thread runs.
const CompressorTargets kChosen = choose();

} // namespace

void compressorTargetsBaseline(const VoiceSettings &v, const float *level, double *target, std::size_t frames)
{
    targetsBaseline(v, level, target, frames);
}

void compressorTargetsWide(const VoiceSettings &v, const float *level, double *target, std::size_t frames)
{
#ifdef PARV_COMPRESSOR_WIDE
    if (compressorTargetsWideAvailable())
        return targetsWide(v, level, target, frames);
#endif
    targetsBody(v, level, target, frames);
}

bool compressorTargetsWideAvailable()
{
#ifdef PARV_COMPRESSOR_WIDE
    return cpuHasAvx();
#else
    return false;
#endif
}

// The pointer is null until this file's initialisers have run, so a call from another file's
// static initialisation gets the baseline form.
void compressorTargets(const VoiceSettings &v, const float *level, double *target, std::size_t frames)
{
    (kChosen ? kChosen : targetsBaseline)(v, level, target, frames);
}

} // namespace parv::voice
