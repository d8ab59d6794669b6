// The fixed mixer's settings normalisation and the latency it reports.

#include "effects/Mixer.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using parv::BusSettings;
using parv::Mixer;
using parv::Settings;
using parv::VoiceSettings;

namespace {

// Clears both mutes so that a test sees its own edits come through: with micMuted set, for one, a
// requested sidechain audition normalises to 0.
Settings unmuted()
{
    Settings settings;
    settings.micMuted = false;
    settings.emergency = false;
    return settings;
}

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

} // namespace

TEST(MixerConfigure, ClampsEveryBusBlock)
{
    // One bad value and the result expected for it. The lambdas must stay captureless to convert
    // to these plain function pointers, which is why they read the non-finite constants from
    // namespace scope.
    struct Case
    {
        const char *name;
        void (*edit)(BusSettings &);
        bool (*check)(const BusSettings &);
    };
    // Finite numbers outside a range come back at its nearest end (master 1.5 as 1, release 5 ms
    // as 20), while NaN and infinity are replaced by a usable finite value. Slopes are not simply
    // clamped: 48 is accepted as it is, yet 20, which is smaller, comes back as 12.
    const Case cases[] = {
        {"master above 1", [](BusSettings &b) { b.master = 1.5f; }, [](const BusSettings &b) { return b.master == 1.0f; }},
        {"negative mic", [](BusSettings &b) { b.mic = -1; }, [](const BusSettings &b) { return b.mic == 0.0f; }},
        {"NaN music", [](BusSettings &b) { b.music = notANumber; }, [](const BusSettings &b) { return b.music == 0.5f; }},
        {"short release", [](BusSettings &b) { b.duckReleaseMs = 5; }, [](const BusSettings &b) { return b.duckReleaseMs == 20.0f; }},
        {"detector 2", [](BusSettings &b) { b.duckDetector = 2; }, [](const BusSettings &b) { return b.duckDetector == 1; }},
        {"infinite threshold", [](BusSettings &b) { b.duckThresholdDb = -inf; },
         [](const BusSettings &b) { return b.duckThresholdDb == -32.0411987f; }},
        {"voice gain 9", [](BusSettings &b) { b.voice.gain = 9; }, [](const BusSettings &b) { return b.voice.gain == 8.0f; }},
        {"voice slope 20", [](BusSettings &b) { b.voice.eqSlope[2] = 20; }, [](const BusSettings &b) { return b.voice.eqSlope[2] == 12; }},
        {"voice slope 48", [](BusSettings &b) { b.voice.eqSlope[2] = 48; }, [](const BusSettings &b) { return b.voice.eqSlope[2] == 48; }},
        {"voice type 7 drops dynamics",
         [](BusSettings &b) {
             // Type 7 comes back as 5, and a band of that type may not stay dynamic. The flag is
             // set here so that its clearing shows.
             b.voice.eqType[1] = 7;
             b.voice.eqDynamic[1] = true;
         },
         [](const BusSettings &b) { return b.voice.eqType[1] == 5 && !b.voice.eqDynamic[1]; }},
        {"detector -3", [](BusSettings &b) { b.voice.compressorDetector = -3; },
         [](const BusSettings &b) { return b.voice.compressorDetector == 0; }},
    };
    for (const Case &c : cases) {
        // A new mixer for each case keeps one edit from showing up in the next.
        Mixer mixer;
        Settings settings = unmuted();
        // The same edit goes into the live and the monitor block, as both must pass through the
        // same normalisation.
        c.edit(settings.live);
        c.edit(settings.monitor);
        mixer.configure(settings);
        EXPECT_TRUE(c.check(mixer.settings.live)) << c.name;
        EXPECT_TRUE(c.check(mixer.settings.monitor)) << c.name;
    }
}

TEST(MixerConfigure, AuditionAndMonitorOnlySource)
{
    Mixer mixer;
    Settings settings = unmuted();
    // 9 is above the highest audition choice and comes back as 6.
    settings.sidechainAudition = 9;
    // The aux source belongs to the monitor, so the same gain of 1 survives there and is forced to
    // 0 in the live block. System audio is forced to 0 on bus 2 in the same way.
    settings.live.aux = 1;
    settings.monitor.aux = 1;
    settings.bus2.system = 1;
    mixer.configure(settings);
    EXPECT_EQ(mixer.settings.sidechainAudition, 6);
    EXPECT_EQ(mixer.settings.live.aux, 0.0f);
    EXPECT_EQ(mixer.settings.monitor.aux, 1.0f);
    EXPECT_EQ(mixer.settings.bus2.system, 0.0f);

    // The request still holds audition 9, but the global microphone mute turns auditioning off
    // altogether instead of clamping it to 6.
    settings.micMuted = true;
    mixer.configure(settings);
    EXPECT_EQ(mixer.settings.sidechainAudition, 0);
}

TEST(MixerConfigure, ExtraBusesFollowTheLiveBlockUnlessSeparate)
{
    Mixer mixer;
    Settings settings = unmuted();
    // The two gains differ so that the value read back tells which block bus 2 is using.
    settings.live.mic = 0.25f;
    settings.bus2.mic = 0.75f;
    mixer.configure(settings);
    EXPECT_EQ(mixer.parameters(2).mic, 0.25f);
    settings.bus2Separate = true;
    mixer.configure(settings);
    EXPECT_EQ(mixer.parameters(2).mic, 0.75f);
    // The flag for bus 2 must not detach bus 3, which still reads the live gain.
    EXPECT_EQ(mixer.parameters(3).mic, 0.25f);
}

TEST(MixerVoice, NormalisationDependsOnTheRate)
{
    VoiceSettings voice;
    voice.denoise = true;
    // Denoising is switched off at 44.1 kHz and left on at 48 kHz. The flag is set again before
    // the second call because the first one changed the struct in place.
    Mixer::normalizeVoice(voice, 44100);
    EXPECT_FALSE(voice.denoise);
    voice.denoise = true;
    Mixer::normalizeVoice(voice, 48000);
    EXPECT_TRUE(voice.denoise);

    VoiceSettings low;
    // Frequencies are held below half the rate, 4000 Hz here: 5000 comes back as 3600, which is
    // 0.45 × 8000. The infinite de-esser frequency becomes 3200, 0.4 × 8000, and the NaN gain
    // becomes 1.
    low.eqHz[0] = 5000;
    low.deessHz = inf;
    low.gain = notANumber;
    Mixer::normalizeVoice(low, 8000);
    EXPECT_EQ(low.eqHz[0], 3600.0f);
    EXPECT_EQ(low.deessHz, 3200.0f);
    EXPECT_EQ(low.gain, 1.0f);
}

TEST(MixerLatency, FollowsDenoiseAndTruePeakArming)
{
    Mixer fresh;
    // Before any configure call no stage is armed, so there is no delay to report.
    EXPECT_EQ(fresh.latencyFrames(true), 0);

    Mixer mixer;
    Settings settings = unmuted();
    settings.live.voice.limiterTruePeak = true; // 2 ms look-ahead at 48 kHz: 384 oversampled samples
    mixer.configure(settings);
    // The look-ahead makes up 96 frames of this (0.002 × 48000); the true-peak stage reports 32
    // more than that.
    EXPECT_EQ(mixer.latencyFrames(true), 128);
    settings.live.voice.limiterTruePeak = false;
    mixer.configure(settings);
    EXPECT_EQ(mixer.latencyFrames(true), 128) << "armed until reset";
    mixer.reset();
    EXPECT_EQ(mixer.latencyFrames(true), 0);

    // The reset above disarmed the limiter, so it is armed afresh here, and the two delays add up:
    // 960 for denoising plus 128 for the limiter gives 1088.
    settings.live.voice.limiterTruePeak = true;
    settings.live.voice.denoise = true;
    mixer.configure(settings);
    EXPECT_EQ(mixer.latencyFrames(true), 1088);
}

TEST(MixerLatency, MonitorFollowsAuditionAndPreview)
{
    Mixer mixer;
    Settings settings = unmuted();
    // Auditioning replaces what the monitor plays, so the latency follows the chosen tap: choice 2
    // is one frame late, choice 1 is not late at all.
    settings.sidechainAudition = 2;
    mixer.configure(settings);
    EXPECT_EQ(mixer.monitorLatencyFrames(), 1);
    settings.sidechainAudition = 1;
    mixer.configure(settings);
    EXPECT_EQ(mixer.monitorLatencyFrames(), 0);

    // The audition has to go first, because it takes precedence over the preview. The monitor then
    // reports the live chain's 960 frames of denoising, though nothing was changed in its own
    // block.
    settings.sidechainAudition = 0;
    settings.previewLive = true;
    settings.live.voice.denoise = true;
    mixer.configure(settings);
    EXPECT_EQ(mixer.monitorLatencyFrames(), 960);
}

TEST(MixerConstruction, ClampsTheRate)
{
    // Rates outside 8000 to 96000 are pulled to the nearer end, so even 0 gives a mixer with a
    // usable rate.
    EXPECT_EQ(Mixer(0).sampleRate(), 8000);
    EXPECT_EQ(Mixer(200000).sampleRate(), 96000);
}

TEST(MixerRealtime, ConfigureResetAndQueriesAllocateNothing)
{
    // The audio host applies these between blocks on its producer thread.
    Mixer mixer;
    Settings settings = unmuted();
    settings.live.voice.limiterTruePeak = true;
    settings.live.voice.denoise = true;
    settings.sidechainAudition = 3;
    settings.bus2Separate = true;
    // The guard starts after the mixer and the settings exist, so that building them is not
    // counted.
    parv::testing::RealtimeGuard guard;
    mixer.configure(settings);
    mixer.setMicrophoneMuted(true);
    // The query results are summed and checked at the end, so the calls have a visible use and
    // must yield a real delay.
    int latency = mixer.latencyFrames(true) + mixer.monitorLatencyFrames() + mixer.latencyFrames(false);
    mixer.reset();
    latency += mixer.parameters(2).duckDetector;
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_GT(latency, 0);
}
