#pragma once

// Eight-frame forms of the host's split and join of an interleaved stereo pair, where the build has AVX2
// (processing thread; no allocation). Each does whole steps of eight frames from the start and returns how
// many frames it did (none where the build has no AVX2); the caller's four-frame and scalar loops do the
// rest, with the same results sample for sample. Called only where pairSamplesAvx2 says the processor runs
// them: the check stays out of the AVX2 unit, whose code may use AVX2 anywhere.

#include <cstdint>

namespace parv::lsp {

// Whether this processor runs the forms below (asked once, when the library loads).
extern const bool pairSamplesAvx2;

// a[i], b[i] = the pair's i-th left and right sample, each limited to [-limit, limit] (NaN gives -limit).
uint32_t splitLimitedAvx2(const float* pair, float* a, float* b, uint32_t frames, float limit);
// The pair's samples from a and b, denormals, infinities and NaN made zero of their sign; nonFinite set when
// an infinity or NaN was among them (left as it was otherwise).
uint32_t mergeCleanAvx2(const float* a, const float* b, float* pair, uint32_t frames, bool& nonFinite);

} // namespace parv::lsp
