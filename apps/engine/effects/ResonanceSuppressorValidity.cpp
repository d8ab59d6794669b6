/*
 * Decides whether a settings record may be used at a given sample rate, returning false at the
 * first rule broken; ResonanceSuppressor::configure refuses a record on that answer.
 */
#include "effects/ResonanceSuppressor.h"

#include <algorithm>
#include <cmath>

namespace parv::effects {

namespace {

bool within(float value, float minimum, float maximum)
{
    return std::isfinite(value) && value >= minimum && value <= maximum;
}

} // namespace

bool ResonanceSuppressor::valid(const ResonanceSettings &s, int sampleRate)
{
    if (sampleRate < 8000 || sampleRate > 96000)
        return false;
    // The unsigned casts turn negative enumerators into large numbers, so one comparison covers
    // both ends. Checking nodeCount here also holds the last loop to at most eight nodes.
    if (std::uint32_t(s.mode) >= 2 || std::uint32_t(s.stereo) >= 4 || std::uint32_t(s.quality) >= 3 || s.nodeCount > 8)
        return false;
    if (!within(s.strength, 0.0f, 10.0f) || !within(s.attackMs, 0.1f, 200.0f) || !within(s.releaseMs, 10.0f, 2000.0f)
        || !within(s.sharpness, 1.0f, 10.0f) || !within(s.selectivity, 1.0f, 10.0f) || !within(s.wet, 0.0f, 1.0f)
        || !within(s.outputDb, -24.0f, 24.0f) || !within(s.balance, -1.0f, 1.0f))
        return false;
    // Every float of the record must be finite, also those of nodes not in use.
    for (const ResonanceNode &node : s.nodes)
        if (!std::isfinite(node.frequencyHz) || !std::isfinite(node.sensitivityDb) || !std::isfinite(node.q))
            return false;
    // At 8000 Hz the ceiling is 3600 Hz; from 44445 Hz up it is 20000.
    const float top = std::min(20000.0f, 0.45f * float(sampleRate));
    for (std::uint64_t i = 0; i < s.nodeCount; ++i) {
        const ResonanceNode &node = s.nodes[i];
        if (!within(node.frequencyHz, 20.0f, top) || std::fabs(node.sensitivityDb) > 12.0f || !within(node.q, 0.3f, 18.0f))
            return false;
    }
    return true;
}

} // namespace parv::effects
