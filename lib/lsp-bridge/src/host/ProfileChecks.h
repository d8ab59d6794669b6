#pragma once

// Checks applied to a matcher profile before it is imported.

#include <cstdint>

struct parv_lsp_profile_header;

namespace parv::lsp {

inline constexpr uint32_t kProfileVersion = 1;
inline constexpr uint32_t kProfileKindSpectrum = 2;
inline constexpr uint32_t kProfileMinRank = 8;
inline constexpr uint32_t kProfileMaxRank = 14;

// channels x (2^(rank-1) + 1); 0 for a rank outside 8 to 14.
uint32_t profileFloatCount(uint32_t channels, uint32_t rank);

// The header words in table order (version, channels, rank, sample rate, reserved, kind, frames),
// then the count, then the level, then every value (finite, not negative; -0 counts as 0).
bool validProfileImport(const parv_lsp_profile_header& header, const float* data, uint32_t count);

} // namespace parv::lsp
