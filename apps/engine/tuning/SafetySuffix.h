#pragma once

// After the take, the compressor must stay within bounds while what the effects ahead of it still hold
// drains out: how long that drain is, read from the prefix graph, and its render as silence on the same
// graph right after the take. The proposal builder's thread; verifySafetySuffix allocates nothing.

#include "tuning/OfflineChain.h"

#include <cmath>
#include <cstdint>

namespace parv::engine::tuning {

constexpr std::uint64_t kMaximumFlushFrames = 192000; // 4 s
constexpr float kMaximumReductionDb = 9.0f;

struct SafetySuffix {
    std::uint64_t prefixLatency = 0;
    std::uint64_t declaredTail = 0;
    std::uint64_t requestedFlush = 0;
    std::uint64_t renderedFlush = 0;
    std::uint64_t flushBlocks = 0;
    std::uint64_t lastBlock = 0;
    float flushPeak = 0.0f;
};

// Fills the first three fields from the graph's configuration, meter and descriptions; false with one message.
bool safetySuffixWindow(session::SessionGraph const &graph, std::uint64_t compressorId, SafetySuffix &suffix,
                        CancelFlag const &cancel, QString &error);

// A flush block's reduction is a measurement: 0 of either sign or a positive finite number.
inline bool validFlushReduction(float r) { return r == 0.0f || (r > 0.0f && std::isfinite(r)); }
// The flush may reach the take's own limit, not pass it.
inline bool flushPeakAllowed(float peak) { return !(peak > kMaximumReductionDb); }

// Renders the requested flush as silence, checking every block; false with one message.
bool verifySafetySuffix(session::SessionGraph &graph, QString const &sourceId, SafetySuffix &suffix,
                        CancelFlag const &cancel, QString &error);

} // namespace parv::engine::tuning
