#pragma once

// A song's tempo from the onset envelope of its first two minutes: RMS per 5 ms hop, onset strength as the
// positive difference, and the autocorrelation of onsets over beat periods of 0.3 to 1 s. Pure.

#include <cstdint>
#include <utility>
#include <vector>

namespace parv::engine {

class TempoEstimator {
public:
    static constexpr int kHopFrames = 240;
    static constexpr std::size_t kMaxHops = 24000;

    TempoEstimator() { envelope.reserve(kMaxHops); }
    // One stereo frame; frames after the first 120 s are ignored.
    void add(float left, float right);
    bool full() const { return envelope.size() >= kMaxHops; }
    // (bpm, confidence 0 to 1); (0, 0) when no steady beat is found.
    std::pair<double, double> estimate() const;

    std::vector<double> envelope;

private:
    double hopEnergy = 0;
    int hopFrames = 0;
};

// The estimator on synthetic click tracks at 90, 120 and 150 bpm and on a steady sine.
bool bpmSelfTest();

} // namespace parv::engine
