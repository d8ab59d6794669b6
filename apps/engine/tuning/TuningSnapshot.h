#pragma once

// The state object's "tuning" block from the tuning state and what the runtime says of the session now.
// Pure; main thread.

#include <QJsonArray>
#include <QJsonObject>

#include <cstdint>
#include <optional>

namespace parv::engine {

struct TuningState;

// What a take rests on, as the runtime has it now.
struct TuningWatch {
    std::uint64_t sessionRevision = 0;
    QJsonArray bindings; // the source input bindings
    std::uint64_t audioGeneration = 0;
    std::optional<std::uint64_t> drops; // the audio host's calibration drop count; none without a host
};

// Whether a proposal under way or finished no longer fits the session. Computed, never stored.
bool tuningStale(const TuningState &tuning, const TuningWatch &now);

QJsonObject tuningBlock(const TuningState &tuning, const TuningWatch &now);

} // namespace parv::engine
