#pragma once

// A stereo reverb: early reflections from a tapped delay, and a late tail from an eight-line feedback
// delay network (Householder mixing, slowly modulated lines) whose mids fall 20 dB in rt20 seconds and
// whose lows and highs fall faster by their damping rates; low and high cuts on the reverberant part,
// linear dry and wet levels. configure allocates; set, reset and process run on the audio thread and
// never allocate. Every change of the controls glides (8 ms), unless set asks to jump.

#include "effects/BiquadFilter.h"

#include <array>
#include <cstdint>
#include <vector>

namespace parv::effects {

struct ReverbControls {
    double dry = 1.0;            // linear
    double wet = 0.5;            // linear
    double roomMs = 80.0;        // scale of the delay lines
    double rt20 = 1.0;           // seconds for the mids to fall 20 dB
    double early = 1.5;          // level of the early reflections
    double detune = 2.0;         // modulation rate of the lines (0: none)
    double lowCutHz = 80.0;      // high-pass on the reverberant part
    double highCutHz = 12000.0;  // low-pass on the reverberant part
    double lowDampRate = 1.5;    // lows decay this many times faster than mids
    double highDampRate = 2.5;   // highs likewise
};

class FeedbackDelayReverb {
public:
    static constexpr int kLines = 8;
    static constexpr double kMaxRoomMs = 200.0;

    // Sizes every buffer for the rate and largest block. False when either is unusable.
    bool configure(int sampleRate, int maxBlock);
    // New targets; jump sets them at once, without a glide. Values are used as given (the caller checks).
    void set(const ReverbControls &controls, bool jump);
    // Clears every signal history; the controls stay.
    void reset();
    // frames (at most the configured block) from the planar inputs to the planar outputs.
    void process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, int frames);

    bool configured() const { return rate_ > 0; }

private:
    // Values derived from the smoothed controls, recomputed once per step of kStep frames.
    void derive();
    void glide(bool jump);
    void runStep(const float *inLeft, const float *inRight, float *outLeft, float *outRight, int frames);

    int rate_ = 0;
    int maxBlock_ = 0;
    ReverbControls target_{};
    ReverbControls now_{};
    float dry_ = 1.0f, wet_ = 0.5f;  // per-frame glides of the two levels
    double stepCoefficient_ = 0.0;   // the 8 ms glide over one step
    float frameCoefficient_ = 0.0f;  // the 8 ms glide over one frame

    // Late network.
    std::array<std::vector<float>, kLines> lines_;
    std::uint32_t lineMask_ = 0;
    std::uint32_t write_ = 0;
    std::array<float, kLines> length_{};           // frames, fractional
    std::array<float, kLines> loopGain_{};         // mid gain per trip
    std::array<float, kLines> lowShelf_{}, highShelf_{}; // extra gain of lows and highs per trip
    std::array<float, kLines> lowState_{}, highState_{};
    std::array<float, kLines> allpassState_{}; // last output of each line's fractional reader
    float lowPole_ = 0.0f, highPole_ = 0.0f;      // one-pole crossovers
    float lateGain_ = 0.0f;                       // keeps the tail's energy independent of rt20
    std::array<float, kLines> lfoCos_{}, lfoSin_{};
    std::array<float, kLines> lfoStepCos_{}, lfoStepSin_{};
    float depth_ = 0.0f; // modulation depth in frames

    // Early reflections.
    std::array<std::vector<float>, 2> earlyLines_;
    std::uint32_t earlyMask_ = 0;
    std::array<std::array<std::uint32_t, 8>, 2> earlyTap_{};
    std::array<float, 8> earlyGain_{};

    // Cuts on the reverberant part.
    parv::voice::Filter lowCut_, highCut_;
};

} // namespace parv::effects
