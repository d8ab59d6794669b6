#pragma once

// "free.voice_delay": a fractional stereo, mono or ping-pong feedback delay. Its line holds 1.5 s plus
// two frames, allocated once at construction; configure, process and reset run on the audio thread and
// never allocate. A time change cross-fades between the old and new read positions (8 ms), so it never
// glides in pitch; a change during that fade is queued and only the latest is faded to.

#include <cstdint>
#include <memory>

namespace parv::freefx {

struct DelaySettings {
    bool enabled = false;
    std::int32_t mode = 1; // 0 mono, 1 stereo, 2 ping-pong
    float leftMs = 250.0f;  // 1..1500
    float rightMs = 375.0f; // 1..1500, unused in mode 0
    float feedback = 0.2f;  // 0..0.85
    float highpassHz = 80.0f; // 0..1000 in the feedback path, 0 is off
    float lowpassHz = 8000.0f; // 100..0.45 rate, above highpassHz
    float wet = 0.0f;         // 0..1
};

class DelayProcessor {
public:
    // Throws std::invalid_argument "free effects require 44.1/48/96 kHz" for any other rate, and
    // std::bad_alloc when the line cannot be had.
    explicit DelayProcessor(int sampleRate);
    ~DelayProcessor();

    // False, with nothing changed, for a field out of range.
    bool configure(const DelaySettings &settings);
    void reset();
    void process(float &left, float &right);
    // 100 ms plus the time for the echoes to fall by 120 dB, from the accepted settings.
    std::uint32_t tailFrames() const;
    // Channel c of the line, d frames back, linearly interpolated.
    double read(int channel, double delayFrames) const;
    void startTimeTransition();

    const DelaySettings &settings() const { return settings_; }
    std::uint32_t lineFrames() const { return frames_; }

private:
    DelaySettings settings_{};
    std::unique_ptr<float[]> line_; // interleaved stereo
    std::uint32_t frames_ = 0;
    std::uint64_t writeIndex_ = 0;
    double times_[2] = {0.0, 0.0};
    double fadeTimes_[2] = {0.0, 0.0};
    double targetTimes_[2] = {0.0, 0.0};
    std::int32_t sampleRate_ = 48000;
    std::int32_t fadeRemaining_ = 0;
    std::int32_t fadeLength_ = 384;
    bool pending_ = false;
    double highpassState_[2] = {0.0, 0.0};
    double lowpassState_[2] = {0.0, 0.0};
    double feedbackSmooth_ = 0.2;
    double wetSmooth_ = 0.0;
    double crossSmooth_ = 0.0;
    double monoSmooth_ = 0.0;
    double highpassCoefficient_ = 0.0;
    double lowpassCoefficient_ = 1.0;
    double smoothing_ = 0.0;
};

} // namespace parv::freefx
