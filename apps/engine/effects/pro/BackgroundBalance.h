#pragma once

// A level follower that works out how far a background source should be lowered under a voice.
// Plain arithmetic, no allocation; the caller's thread.

#include <cstdint>

namespace parv::pro {

struct BackgroundSettings {
    bool enabled = false;
    std::int32_t mode = 0;         // must be 1 when enabled
    std::uint64_t sourceId = 0;    // must be non-zero when enabled
    float ratioDb = -12.0f;        // -24..0
    float speedDbPerSecond = 1.0f; // 0.1..3
    float maxCutDb = 8.0f;         // 0..12
};

class BackgroundBalance {
public:
    struct Update {
        bool applied = false;
        std::uint64_t sourceId = 0;
        float gainDb = 0.0f;
    };

    // False, with nothing changed, for an invalid record. The same enabled source keeps its cut.
    bool configure(const BackgroundSettings &settings);
    // Moves the cut toward voice + ratio - background by at most timeScale × speed dB.
    Update update(std::uint64_t sourceId, bool active, float voiceDb, float backgroundDb, float timeScale);

    float gainDb() const { return gainDb_; }

private:
    BackgroundSettings settings_{};
    bool held_ = false; // blocks update; nothing sets it yet
    float gainDb_ = 0.0f;
};

} // namespace parv::pro
