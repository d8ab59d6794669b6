#pragma once

// Real-time: flushes denormals to zero for the duration of a block and restores the caller's
// floating-point modes afterwards.

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace parv::lsp {

class FpuGuard {
public:
#if defined(__SSE__) || defined(__x86_64__)
    FpuGuard()
        : saved_(_mm_getcsr())
    {
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
    }
    ~FpuGuard() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_;
#else
    FpuGuard() = default;
#endif
    FpuGuard(const FpuGuard&) = delete;
    FpuGuard& operator=(const FpuGuard&) = delete;
};

} // namespace parv::lsp
