/*
 * Decides whether a profile's header and values fit together before they are installed; it only
 * reads them.
 */
#include "host/ProfileChecks.h"

#include "parv_lsp.h"

#include <cmath>
#include <cstring>

namespace parv::lsp {

uint32_t profileFloatCount(uint32_t channels, uint32_t rank)
{
    if (rank < kProfileMinRank || rank > kProfileMaxRank)
        return 0;
    // Two channels at rank 12 give 2 x (2048 + 1) = 4098 floats.
    return channels * ((1u << (rank - 1)) + 1u);
}

bool validProfileImport(const parv_lsp_profile_header& h, const float* data, uint32_t count)
{
    if (h.version != kProfileVersion || h.channels < 1 || h.channels > 2)
        return false;
    if (h.rank < kProfileMinRank || h.rank > kProfileMaxRank)
        return false;
    if (h.sample_rate < 8000 || h.sample_rate > 192000 || h.reserved != 0)
        return false;
    if (h.kind != kProfileKindSpectrum || h.frames == 0)
        return false;
    // Channels and rank are already in range here, so the expected count is neither 0 nor
    // overflowing.
    if (count != profileFloatCount(h.channels, h.rank))
        return false;
    float level;
    // The header carries the level as raw bits; copying them avoids an aliasing violation.
    std::memcpy(&level, &h.level_bits, sizeof level);
    if (!std::isfinite(level) || !(level > 0.0f))
        return false;
    if (!data)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!std::isfinite(data[i]) || data[i] < 0.0f)
            return false;
    return true;
}

} // namespace parv::lsp
