#pragma once
// Preparing thread builds the graph (prepare); after hand-over only the producer thread runs, resets and
// queries it, except the read-only queries the control side may ask before hand-over. No member takes a
// lock; process, reset, updateGains, the privacy calls, the selections and the queries never allocate.

#include "graph/BlockRecords.h"
#include "graph/InspectionRecords.h"
#include "session/SessionValidation.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv {
struct AnalysisBlock;
}

namespace parv::session {

struct Config;
struct DenoiseTransitionProof;
struct GainPlan;

class SessionGraph {
public:
    struct Impl;

    // Null with *error set (when error is non-null) when the configuration is refused or cannot be built.
    static std::unique_ptr<SessionGraph> prepare(const Config &config, int sampleRate, std::size_t maxFrames,
                                                 Error *error);

    explicit SessionGraph(std::unique_ptr<Impl> impl);
    ~SessionGraph();
    SessionGraph(const SessionGraph &) = delete;
    SessionGraph &operator=(const SessionGraph &) = delete;
    SessionGraph(SessionGraph &&) = delete;
    SessionGraph &operator=(SessionGraph &&) = delete;

    // Clears every delay line, effect history, meter and latch.
    void reset();

    // Producer thread, between blocks, before this graph renders: takes over the running state of the
    // graph it replaces wherever the path is provably the same. Never fails, allocates or blocks; what the
    // previous graph receives in exchange is freed with it. The proof counts only for previousSerial.
    void adoptState(SessionGraph &previous);
    void adoptState(SessionGraph &previous, const DenoiseTransitionProof &proof, std::uint64_t previousSerial);

    // Renders one block; false when it was refused (the graph is then reset and every output silent).
    bool process(const SourceBlock *blocks, std::uint64_t blockCount, std::uint64_t frames, SafetyState safety,
                 AnalysisBlock *analysis);

    // All or nothing: false and no change when the plan does not fit this graph.
    bool updateGains(const GainPlan &plan);

    // Outputs, meters, inspection and audition.
    const Config &config() const;
    const float *mixOutput(std::uint64_t mixId) const;
    const float *monitorInput(std::uint64_t mixId) const;
    std::int32_t monitorInputLatencyFrames(std::uint64_t mixId) const;
    std::int32_t mixLatencyFrames(std::uint64_t mixId) const;
    const float *sinkOutput(std::uint64_t sinkBindingId) const;
    const std::vector<NodeMeter> &channelMeters() const;
    const std::vector<NodeMeter> &sendMeters() const;
    const std::vector<NodeMeter> &mixMeters() const;
    void inspectEffect(std::uint64_t key);
    const EffectInspection &inspectedEffect() const;
    void inspectDuck(std::uint64_t mixId, std::uint64_t channelId);
    const DuckInspection &inspectedDuck() const;
    void auditionEffect(std::uint64_t key, AuditionMode mode);
    const float *auditionOutput() const;
    std::uint32_t auditionLatencyFrames() const;
    EffectDescription describeEffect(std::uint64_t effectId) const;
    std::uint64_t allocatedVoiceProcessors() const;

    // Microphone privacy and retained history.
    void setMicrophoneMuted(bool muted);
    void setMicrophoneMutedSoft(bool muted);
    bool mixRequiresPrivacyReset(std::uint64_t mixId) const;
    bool mixCanDrainFiniteHistory(std::uint64_t mixId) const;
    void allowFiniteMixDrain(const std::vector<std::uint64_t> &mixIds);
    bool mixRetainedFiniteHistory(std::uint64_t mixId) const;
    // The hand-over carried the mix on from the previous graph: what its outputs play runs on unbroken.
    bool mixContinued(std::uint64_t mixId) const;
    std::uint64_t mixFiniteHistoryFrames(std::uint64_t mixId) const;
    bool mixPrivacySensitive(std::uint64_t mixId) const;
    void allowNaturalSourceRetirement(const std::vector<std::uint64_t> &sourceIds);
    bool sourceRemovalCanDrainMix(std::uint64_t sourceId, std::uint64_t mixId) const;
    void resetSource(std::uint64_t sourceId, bool allowDrain);

    Impl &impl() { return *d; }
    const Impl &impl() const { return *d; }

private:
    std::unique_ptr<Impl> d;
};

} // namespace parv::session
