// The fixed mixer's rendering: the edge cases of its buses, sources, mutes, preview, audition and outputs,
// and the real-time rule for process, configure and reset.

#include "effects/Mixer.h"
#include "effects/MixerBusState.h"
#include "effects/RoutingGraph.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using parv::Inputs;
using parv::Mixer;
using parv::Settings;

namespace {

// Starts with both mutes off; SilencesAndMutes turns them back on one at a time.
Settings unmuted()
{
    Settings s;
    s.micMuted = false;
    s.emergency = false;
    return s;
}

// Holds a configured mixer with stereo interleaved buffers for its inputs and outputs. A test
// fills some sources, calls run once and reads the outputs, or the meters, captures and bus states
// of the mixer.
struct Render
{
    explicit Render(const Settings &settings, std::size_t frames = 4800)
        : frames(frames)
    {
        // The member initialiser has already built the mixer when this body runs. Tests that need
        // a transition configure it a second time before run.
        mixer->configure(settings);
        for (auto *v : {&mic, &music, &monitorMusic, &system, &effects})
            v->assign(2 * frames, 0.0f);
        // -99 lies far outside the clipped output range. A sample that process leaves unwritten
        // would therefore fail the silence checks with a peak of 99.
        for (auto *v : {&monitor, &live, &bus2, &bus3, &fifth})
            v->assign(2 * frames, -99.0f);
    }
    // Writes the same sine to left and right, starting at phase 0 and assuming 48 kHz, so equal
    // arguments give equal input in two renders.
    void fill(std::vector<float> &source, float amplitude, float hz)
    {
        for (std::size_t i = 0; i < frames; ++i)
            source[2 * i] = source[2 * i + 1] = amplitude * float(std::sin(2 * M_PI * hz * double(i) / 48000));
    }
    // Renders the whole length in a single process call. Without the fifth output a null pointer
    // is passed, which process has to accept.
    void run(bool withFifth = true)
    {
        Inputs in;
        in.source[Inputs::Microphone] = mic.data();
        in.source[Inputs::Music] = music.data();
        in.source[Inputs::MonitorMusic] = monitorMusic.data();
        in.source[Inputs::System] = system.data();
        in.source[Inputs::Effects] = effects.data();
        mixer->process(in, monitor.data(), live.data(), bus2.data(), bus3.data(), frames,
                       withFifth ? fifth.data() : nullptr);
    }
    // The start index counts samples, not frames: 4000 means frame 2000, about 42 ms into the
    // render, which leaves the start of the signal out of the measurement.
    static float peak(const std::vector<float> &x, std::size_t from = 0)
    {
        float p = 0;
        for (std::size_t i = from; i < x.size(); ++i)
            p = std::max(p, std::fabs(x[i]));
        return p;
    }

    std::size_t frames;
    std::unique_ptr<Mixer> mixer = std::make_unique<Mixer>();
    std::vector<float> mic, music, monitorMusic, system, effects;
    std::vector<float> monitor, live, bus2, bus3, fifth;
};

// Turns the voice chain and its limiter off in all four blocks, so that levels follow from the
// source amplitudes and the mixer's gains alone.
Settings plain()
{
    Settings s = unmuted();
    for (parv::BusSettings *b : {&s.monitor, &s.live, &s.bus2, &s.bus3}) {
        b->voice.limiter = false;
        b->voice.enabled = false;
    }
    return s;
}

} // namespace

TEST(MixerProcess, SilencesAndMutes)
{
    {
        // The mixer is first configured without the emergency and then switched, so the silence
        // also has to hold after a transition.
        Render r(plain());
        Settings s = plain();
        s.emergency = true;
        r.mixer->configure(s);
        r.fill(r.music, 0.5f, 440);
        r.run();
        for (auto *out : {&r.monitor, &r.live, &r.bus2, &r.bus3, &r.fifth})
            EXPECT_EQ(Render::peak(*out), 0.0f);
        // The music meter is at zero too, so the emergency stops the source and not just the
        // outputs.
        EXPECT_EQ(r.mixer->meters[1].music.peak[0], 0.0f);
    }
    {
        Settings s = plain();
        s.micMuted = true;
        Render r(s);
        r.fill(r.mic, 0.5f, 440);
        r.run();
        EXPECT_EQ(Render::peak(r.bus3), 0.0f);
        EXPECT_EQ(Render::peak(r.live), 0.0f);
        // A muted microphone must not trigger ducking, or it would pull the music down with nobody
        // heard.
        EXPECT_FALSE(r.mixer->busState(1).duckState.active);
    }
    {
        Settings s = plain();
        // Muting the music must leave other sources of the same bus running, so system audio is
        // sent along to prove that the live bus still sounds.
        s.live.musicMuted = true;
        s.live.system = 1.0f;
        Render r(s);
        r.fill(r.music, 0.5f, 440);
        r.fill(r.system, 0.2f, 300);
        r.run();
        EXPECT_EQ(r.mixer->meters[1].music.peak[0], 0.0f);
        EXPECT_GT(r.mixer->meters[1].system.peak[0], 0.15f);
        EXPECT_GT(Render::peak(r.live, 4000), 0.1f);
    }
    {
        Render r(plain());
        Settings s = plain();
        s.outputMuted = true;
        r.mixer->configure(s);
        r.fill(r.music, 0.5f, 440);
        r.run();
        EXPECT_EQ(Render::peak(r.live), 0.0f);
        EXPECT_EQ(Render::peak(r.fifth), 0.0f);
        // The output mute acts after the meter and the capture are taken, so both still show the
        // signal while the live and fifth buffers are silent.
        EXPECT_GT(r.mixer->meters[1].output.peak[0], 0.1f);
        EXPECT_GT(Render::peak(std::vector<float>(r.mixer->captures[1].output.begin(), r.mixer->captures[1].output.end())),
                  0.0f);
    }
}

TEST(MixerProcess, SourcesReachTheirBuses)
{
    Settings s = plain();
    // Bus 2 follows the live block here, so it is given a system gain of 1 as well and must still
    // stay silent.
    s.live.system = 1.0f;
    s.monitor.aux = 1.0f;
    Render r(s);
    r.fill(r.system, 0.3f, 500);
    r.fill(r.monitorMusic, 0.2f, 700);
    r.run();
    // Bus 2 never carries system audio; only the monitor carries the monitor-only music.
    EXPECT_EQ(Render::peak(r.bus2), 0.0f);
    EXPECT_GT(Render::peak(r.live, 4000), 0.2f);
    // The monitor-only music shows on the monitor's music meter at its input amplitude: 0.2 × an
    // aux gain of 1.
    EXPECT_NEAR(r.mixer->meters[0].music.peak[0], 0.2f, 0.01f);
    EXPECT_EQ(r.mixer->meters[1].music.peak[0], 0.0f);
    // Without a separate bus 3 the fifth output is the live output, frame for frame.
    EXPECT_EQ(r.fifth, r.live);
}

TEST(MixerProcess, SanitisesSourcesAndClipsOutputs)
{
    Render r(plain(), 9600);
    for (std::size_t i = 0; i < r.frames; ++i) {
        // Left and right get different faults to show that each channel is cleaned by itself: too
        // large on the left, not a number on the right.
        r.music[2 * i] = 20.0f;
        r.music[2 * i + 1] = std::numeric_limits<float>::quiet_NaN();
    }
    r.run();
    // The input 20 is first limited to 8 and then scaled by the music gain of 0.5, so the meter
    // reads 4. The NaN has become 0 before it reaches the meter.
    EXPECT_NEAR(r.mixer->meters[1].music.peak[0], 8.0f * 0.5f, 0.01f);
    EXPECT_EQ(r.mixer->meters[1].music.peak[1], 0.0f);
    // The output is clipped to 1 although the bus carried far more. The last frame is read, 200 ms
    // in, when the level has settled.
    EXPECT_EQ(r.live[2 * (r.frames - 1)], 1.0f);
    EXPECT_EQ(r.live[2 * (r.frames - 1) + 1], 0.0f);
}

TEST(MixerProcess, PreviewAuditionAndCaptureLength)
{
    {
        Settings s = plain();
        s.previewLive = true;
        // A different music gain on the monitor makes the equality below meaningful: without the
        // preview the two outputs would differ.
        s.monitor.music = 0.1f;
        Render r(s);
        r.fill(r.music, 0.5f, 440);
        r.run();
        EXPECT_EQ(r.monitor, r.live);
    }
    {
        Settings s = plain();
        // The audition listens to a detector inside the monitor's voice chain, so that chain has
        // to be enabled.
        s.monitor.voice.enabled = true;
        s.sidechainAudition = 3;
        s.previewLive = true;
        Render r(s);
        r.fill(r.mic, 0.5f, 440);
        r.run();
        const auto &taps = r.mixer->busState(0).voiceState.detectorTaps;
        const float master = r.mixer->busState(0).levels[5];
        // The taps keep the values of the last processed frame, so that is the one frame that can
        // be compared. The monitor plays the tap scaled by the bus's master level.
        EXPECT_NEAR(r.monitor[2 * (r.frames - 1)], taps[parv::voice::CompressorTap][0] * master, 1e-6f);
        // With preview and audition both requested, the audition wins.
        EXPECT_NE(r.monitor, r.live);
    }
    {
        Render r(plain(), 2048);
        r.fill(r.music, 0.5f, 440);
        r.run(false);
        // A capture holds at most 1024 frames, but a longer block is still rendered to its end:
        // the left sample of frame 2047 no longer holds the marker.
        EXPECT_EQ(r.mixer->captures[1].frameCount, 1024u);
        EXPECT_NE(r.live[2 * 2047], -99.0f);
    }
}

TEST(MixerProcess, RoutingDisabledByDefaultAndDirectConfigSounds)
{
    Render r(plain());
    r.fill(r.music, 0.5f, 440);
    r.run();
    const auto fixedSum = r.live;
    // A second mixer with the same settings and input starts from the same state, so the routed
    // sum can be compared with the fixed one sample for sample.
    Render routed(plain());
    ASSERT_TRUE(routed.mixer->configureRouting(parv::routing::directConfig()));
    routed.fill(routed.music, 0.5f, 440);
    routed.run();
    EXPECT_EQ(routed.live, fixedSum);
}

TEST(MixerProcess, RealtimeSafeAcrossModelRunsClearsAndConfigures)
{
    Settings s = unmuted();
    s.live.voice.denoise = true;
    s.live.voice.limiterTruePeak = true;
    s.monitor.voice.denoise = true;
    Render r(s, 240);
    r.fill(r.mic, 0.3f, 220);
    r.fill(r.music, 0.3f, 440);
    Inputs in;
    in.source[Inputs::Microphone] = r.mic.data();
    in.source[Inputs::Music] = r.music.data();
    parv::testing::RealtimeGuard guard;
    // 40 blocks of 240 frames make 9600 frames, ten times the denoiser's delay of 960, so its
    // processing runs repeatedly under the guard.
    for (int block = 0; block < 40; ++block) {
        r.mixer->process(in, r.monitor.data(), r.live.data(), r.bus2.data(), r.bus3.data(), 240, r.fifth.data());
        if (block == 10) {
            // This copy is made while the guard is watching, so Settings must stay copyable
            // without allocating.
            Settings muted = s;
            muted.live.micMuted = true;
            r.mixer->configure(muted); // clears the live chain
            r.mixer->configure(s);
        }
        if (block == 20)
            r.mixer->reset();
    }
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    // The reset at block 20 does not lower the latency for good, because the settings still ask
    // for denoising and the true-peak limiter.
    EXPECT_EQ(r.mixer->latencyFrames(true), 960 + 128);
}
