#pragma once

// The code paths behind the FFT plans. A plan takes the best path the processor runs when it is
// configured, so the choice is never made on the audio thread; tests and benchmarks may force another.
// Every path does the same arithmetic in the same order, so their results are bit-identical.

namespace parv::dsp {

enum class FftPath {
    Plain, // portable C++, one complex value at a time
    Sse2,  // 128-bit x86 vectors
    Avx,   // 256-bit x86 vectors
    Neon,  // 128-bit Arm vectors (Apple silicon)
};

// Whether this build and this processor can run the path (Plain always can).
bool fftPathAvailable(FftPath path);

// The widest available path, found once (on the first call; plans ask while configuring).
FftPath bestFftPath();

} // namespace parv::dsp
