// What configure clears on mute, audition and emergency transitions, and the latency of a chain without
// model states.

#include "effects/Mixer.h"
#include "effects/MixerBusState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using parv::Inputs;
using parv::Mixer;
using parv::Settings;

namespace {

// Enables the true-peak limiter on the live and monitor buses, so that there is armed state for
// the transitions to keep or drop.
Settings unmuted()
{
    Settings s;
    s.micMuted = false;
    s.emergency = false;
    s.live.voice.limiterTruePeak = true;
    s.monitor.voice.limiterTruePeak = true;
    return s;
}

// Feeds the same 240-frame block again and again, to build up history in the mixer.
void render(Mixer &mixer, int blocks)
{
    // One vector holds the five stereo outputs back to back, each 480 samples long, hence the
    // offsets 480, 960, 1440 and 1920 below.
    std::vector<float> mic(480), music(480), out(5 * 480);
    for (std::size_t i = 0; i < 240; ++i) {
        mic[2 * i] = mic[2 * i + 1] = 0.3f * float(std::sin(0.07 * double(i)));
        music[2 * i] = music[2 * i + 1] = 0.4f * float(std::sin(0.03 * double(i)));
    }
    Inputs in;
    in.source[Inputs::Microphone] = mic.data();
    in.source[Inputs::Music] = music.data();
    for (int b = 0; b < blocks; ++b)
        mixer.process(in, out.data(), out.data() + 480, out.data() + 960, out.data() + 1440, 240, out.data() + 1920);
}

// Sums the magnitudes in a bus's reverb lines. The result is 0 just when every stored sample is 0,
// which makes it a probe for whether the voice chain was cleared.
float reverbEnergy(const Mixer &mixer, std::size_t bus)
{
    float sum = 0;
    for (const auto &line : mixer.busState(bus).voiceState.reverbMemory.lines)
        for (float x : line)
            sum += std::fabs(x);
    return sum;
}

} // namespace

TEST(MixerTransitions, SourceMuteResetsTheBusButKeepsItsVoiceMicMuteClearsBoth)
{
    auto mixer = std::make_unique<Mixer>();
    Settings s = unmuted();
    mixer->configure(s);
    render(*mixer, 40);
    // Without history and a moving meter beforehand, the checks for cleared state below would
    // prove nothing.
    ASSERT_GT(reverbEnergy(*mixer, 1), 0.0f);
    ASSERT_GT(mixer->meters[1].output.peak[0], 0.0f);

    s.live.musicMuted = true;
    mixer->configure(s);
    EXPECT_EQ(mixer->meters[1].output.peak[0], 0.0f);
    EXPECT_EQ(mixer->captures[1].frameCount, 0u);
    // The limiter's history starts over, but it stays armed because the settings still ask for it.
    EXPECT_EQ(mixer->busState(1).truePeakState.sampleCounter, 0u);
    EXPECT_TRUE(mixer->busState(1).truePeakState.active);
    EXPECT_GT(reverbEnergy(*mixer, 1), 0.0f) << "the voice chain keeps its history";

    s.live.micMuted = true;
    mixer->configure(s);
    EXPECT_EQ(reverbEnergy(*mixer, 1), 0.0f);
    EXPECT_GT(reverbEnergy(*mixer, 0), 0.0f) << "other buses are untouched";

    s.live.micMuted = false;
    mixer->configure(s);
    // Live history is built up again first; otherwise the global mute would find nothing to clear
    // on that bus.
    render(*mixer, 10);
    s.micMuted = true; // the global microphone mute clears every bus
    mixer->configure(s);
    EXPECT_EQ(reverbEnergy(*mixer, 0), 0.0f);
    EXPECT_EQ(reverbEnergy(*mixer, 1), 0.0f);
    for (const auto &m : mixer->meters)
        EXPECT_EQ(m.output.peak[0], 0.0f);
}

TEST(MixerTransitions, TruePeakArmingAndDenoiseLatencyFollowTheBusStates)
{
    auto mixer = std::make_unique<Mixer>();
    EXPECT_EQ(mixer->latencyFrames(true), 0);
    Settings s = unmuted();
    s.live.voice.denoise = true;
    mixer->configure(s);
    EXPECT_EQ(mixer->latencyFrames(true), 960 + 128);
    // The raw microphone bus reports the live chain's full delay, even though it is named for the
    // unprocessed source.
    EXPECT_EQ(mixer->latencyFrames(parv::Bus::RawMicrophone), 960 + 128);
    s.live.voice.limiterTruePeak = false;
    s.live.voice.denoise = false;
    mixer->configure(s);
    EXPECT_EQ(mixer->latencyFrames(true), 960 + 128) << "armed and latched until reset";
    mixer->reset();
    EXPECT_EQ(mixer->latencyFrames(true), 0);
    // A bus number outside the known ones reports no latency.
    EXPECT_EQ(mixer->latencyFrames(parv::Bus(7)), 0);
}
