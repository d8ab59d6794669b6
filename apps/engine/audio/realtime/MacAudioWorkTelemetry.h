#pragma once

// What the producer's real-time scheduling attempt did, written by the producer thread and read by the
// status report at any time. Each word stands alone (no snapshot), so relaxed accesses are enough.

#include <atomic>
#include <cstdint>

namespace parv::engine::private_audio {

struct MacAudioPeriod {
    std::uint32_t periodUs = 2500;
    std::uint32_t computationUs = 1500;
    std::uint32_t constraintUs = 2500;
};

struct MacAudioWorkTelemetry {
    std::atomic<std::int32_t> policySetResult{-1};
    std::atomic<std::int32_t> policyGetResult{-1};
    std::atomic<std::int32_t> joinResult{-1};
    std::atomic<std::int32_t> lastStartResult{-1};
    std::atomic<std::int32_t> lastFinishResult{-1};
    std::atomic<std::int32_t> policyRestoreResult{-1};
    std::atomic<bool> kernelPolicyVerified{false};
    std::atomic<bool> joined{false};
    std::atomic<std::uint64_t> bootstrapAttempts{0};
    std::atomic<std::uint64_t> intervalStarts{0};
    std::atomic<std::uint64_t> intervalFinishes{0};
    std::atomic<std::uint64_t> intervalErrors{0};
    std::atomic<std::uint64_t> leaveCount{0};
    std::atomic<std::uint64_t> releaseCount{0};
};

} // namespace parv::engine::private_audio
