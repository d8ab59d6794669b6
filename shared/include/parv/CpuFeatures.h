#pragma once

// What the processor can run beyond the build's baseline. Asking is cheap and takes no lock, but a caller
// still asks once, off the audio thread (at load or while configuring), and keeps the answer: the choice
// of code path is then fixed for the object's life.

namespace parv {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// SSE2 is part of x86-64 itself.
inline bool cpuHasSse2() noexcept { return true; }

// AVX instructions, with the operating system saving their registers (the compiler's check covers both).
// The detection is run first because a caller may ask from a static initialiser, before it has run.
inline bool cpuHasAvx() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

// AVX2: AVX's integer instructions on 256-bit vectors.
inline bool cpuHasAvx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
}

// Fused multiply-add on 256-bit vectors.
inline bool cpuHasFma() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma");
}
#else
inline bool cpuHasSse2() noexcept { return false; }
inline bool cpuHasAvx() noexcept { return false; }
inline bool cpuHasAvx2() noexcept { return false; }
inline bool cpuHasFma() noexcept { return false; }
#endif

} // namespace parv
