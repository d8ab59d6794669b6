#pragma once

// The state machine of the engine's one audio session over the run-safety word: stopped, preparing (a new
// session, possibly while an older one keeps running), running and stopping, plus a resume after a panic.
// Every step that changes who owns the audio issues a ticket, so work begun under an older step can no
// longer take effect. Main thread only; takes no lock (the word itself is shared with other threads).

#include "audio/RunSafety.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace parv::audio {

class AudioLifecycle {
public:
    enum class Phase : std::uint32_t { Unsupported = 0, Stopped = 1, Preparing = 2, Running = 3, Stopping = 4 };
    enum class Kind : std::uint32_t { Start = 0, Replace = 1, Resume = 2, Stop = 3, Discard = 4 };

    // Handed to callers and back; the all-zero record is a refusal.
    struct Operation {
        std::uint64_t id = 0;
        RunSafety::Ticket ticket;
        bool recoversFault = false;
        bool resume = false;
        bool recoversOwner = false;
        bool teardown = false;
        Kind kind = Kind::Start;

        bool live() const { return id != 0 && (teardown || ticket.valid()); }
        bool empty() const { return id == 0; }
        friend bool operator==(const Operation &, const Operation &) = default;
    };

    static constexpr std::uint64_t LastGeneration = 0xFFFFFFFFFFFFFFFFull;

    explicit AudioLifecycle(std::shared_ptr<RunSafety> runSafety);

    Operation beginPrepare(std::optional<std::uint32_t> acknowledgedFaultEpoch = std::nullopt,
        bool allowOwnerRecovery = false);
    bool finishPrepare(const Operation &operation);
    Operation discardPrepare(const Operation &operation);
    Operation requestStop();
    bool finishCleanup(const Operation &operation);
    Operation beginResume();
    bool finishResume(const Operation &operation);
    bool abortResume(const Operation &operation);
    Operation panic();
    // Controller loss: latches ownerLost, keeps a pending teardown current (as panic does), then stops.
    Operation controllerLost();
    // Internal step: takes the next generation; allowLast permits the final value (which exhausts the word).
    bool advance(bool allowLast);

    Phase phase() const { return currentPhase; }
    std::uint64_t generation() const { return generationCounter; }
    std::uint64_t sessionGeneration() const { return sessionGenerationId; }
    const Operation &pending() const { return pendingOperation; }
    bool cleanupPending() const { return cleanupIsPending; }
    const std::shared_ptr<RunSafety> &runSafety() const { return safety; }
    // "unsupported", "stopped", "preparing", "running", "stopping", or "fault" when the word's fault flag is
    // set and the phase is neither preparing nor stopping.
    const char *phaseReportName() const;
    static const char *phaseName(Phase phase);

    // Puts the operation counter at a given value (the engine never needs this; counter-exhaustion tests do).
    void setGeneration(std::uint64_t value) { generationCounter = value; }

private:
    bool matches(const Operation &operation) const;
    bool hasLivePending() const;
    void reaimPendingTeardown();

    std::shared_ptr<RunSafety> safety;
    Phase currentPhase = Phase::Stopped;
    std::uint64_t generationCounter = 0;
    std::uint64_t sessionGenerationId = 0;
    Operation pendingOperation;
    bool cleanupIsPending = false;
};

} // namespace parv::audio

namespace parv::engine {

// Clock of device-work, lifecycle and recovery deadlines: platform steady nanoseconds divided by 100.
struct AudioDeadlineClock {
    static std::int64_t now();
    static constexpr std::int64_t fromNanoseconds(std::int64_t nanoseconds) { return nanoseconds / 100; }
};

} // namespace parv::engine
