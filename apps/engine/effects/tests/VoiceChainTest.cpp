// The built-in voice chain: bypass and fades, sanitising, clearing, the noise-suppression latch, and the
// stages measured with test signals (compressor and expander curves, hold and hysteresis, equaliser gain,
// reverb decay).

#include "effects/BiquadFilter.h"
#include "effects/VoiceModule.h"
#include "effects/VoiceState.h"
#include "effects/tests/VoiceChainFixture.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

using parv::Mixer;
using parv::VoiceModule;
using parv::VoiceSettings;
using parv::voice::VoiceState;

namespace {

using parv::voicetest::chain;
using parv::voicetest::kSmoothing;

VoiceSettings only(bool VoiceSettings::*stage)
{
    VoiceSettings v;
    v.gate = v.eq = v.compressor = v.deesser = v.reverb = false;
    if (stage)
        v.*stage = true;
    return v;
}

// Peak of the last `window` frames of a sine (or a square wave) at hz and amplitude through the chain.
float settledPeak(VoiceState &s, const VoiceSettings &v, float amplitude, float hz, int frames, int window,
                  bool square = false)
{
    float peak = 0;
    for (int i = 0; i < frames; ++i) {
        const float sine = float(std::sin(2 * std::numbers::pi * hz * (i + 0.5) / 48000));
        const float x = amplitude * (square ? std::copysign(1.0f, sine) : sine);
        float l, r;
        Mixer::voiceDSP(s, v, x, x, l, r, 48000, kSmoothing, 0);
        if (i >= frames - window)
            peak = std::max(peak, std::fabs(l));
    }
    return peak;
}

float db(float x)
{
    return 20.0f * std::log10(x);
}

} // namespace

TEST(VoiceChain, DisabledChainIsTheScaledInputAndStagesStayStill)
{
    VoiceSettings v;
    v.enabled = false;
    v.gain = 2.0f;
    auto s = chain(v);
    const float expanderGain = s->expander.gain;
    float l, r;
    for (int i = 0; i < 100; ++i) {
        Mixer::voiceDSP(*s, v, 0.1f, -0.2f, l, r, 48000, kSmoothing, 0);
        ASSERT_EQ(l, 0.1f * s->smoothedGain);
        ASSERT_EQ(r, -0.2f * s->smoothedGain);
    }
    EXPECT_EQ(s->expander.gain, expanderGain);
    EXPECT_EQ(s->moduleMeters[1].input.peak, s->moduleMeters[5].output.peak);
    // The bypass path sanitises like the processing path.
    Mixer::voiceDSP(*s, v, 100.0f, std::numeric_limits<float>::quiet_NaN(), l, r, 48000, kSmoothing, 0);
    EXPECT_EQ(l, 64.0f);
    EXPECT_EQ(r, 0.0f);
    // A forced run (the audition) runs the stages although the chain is off.
    Mixer::voiceDSP(*s, v, 0.5f, 0.5f, l, r, 48000, kSmoothing, 3);
    EXPECT_NE(s->detectorTaps[parv::voice::CompressorTap][0], 0.0f);
}

TEST(VoiceChain, DisablingFadesOutOverAbout4400Frames)
{
    VoiceSettings v = only(nullptr);
    auto s = chain(v);
    v.enabled = false;
    int frames = 0;
    float l, r;
    do {
        Mixer::voiceDSP(*s, v, 0.1f, 0.1f, l, r, 48000, kSmoothing, 0);
        ++frames;
    } while (s->enabledMix >= 0.00001f);
    EXPECT_NEAR(frames, 4400, 60);
    VoiceSettings loud = only(nullptr);
    loud.gain = 8.0f;
    auto t = chain(loud);
    Mixer::voiceDSP(*t, loud, 20.0f, std::numeric_limits<float>::infinity(), l, r, 48000, kSmoothing, 0);
    EXPECT_EQ(l, 64.0f);
    EXPECT_EQ(r, 0.0f);
}

TEST(VoiceChain, CompressorAndExpanderCurves)
{
    VoiceSettings c = only(&VoiceSettings::compressor);
    c.thresholdDb = -20;
    c.ratio = 4;
    c.kneeDb = 0;
    c.attackMs = 1;
    auto s = chain(c);
    // A -10 dBFS sine is 10 dB over: 7.5 dB of reduction.
    EXPECT_NEAR(db(settledPeak(*s, c, 0.316228f, 1000, 48000, 480, true)), -17.5f, 0.05f);
    c.compressorMix = 0;
    auto dry = chain(c);
    EXPECT_NEAR(settledPeak(*dry, c, 0.316228f, 1000, 48000, 480, true), 0.316228f, 1e-4f);

    VoiceSettings e = only(&VoiceSettings::gate);
    e.gateThresholdDb = -40;
    e.gateRatio = 3;
    e.gateKneeDb = 0;
    e.gateRangeDb = 60;
    auto g = chain(e);
    // 10 dB under the threshold: 20 dB of reduction, so -50 dBFS becomes -70.
    EXPECT_NEAR(db(settledPeak(*g, e, 0.00316228f, 200, 96000, 480, true)), -70.0f, 0.05f);
    e.gateRangeDb = 12;
    auto limited = chain(e);
    EXPECT_NEAR(db(settledPeak(*limited, e, 0.00316228f, 200, 96000, 480, true)), -62.0f, 0.05f);
}

TEST(VoiceChain, ExpanderHoldAndHysteresisWithSquareWaves)
{
    VoiceSettings e = only(&VoiceSettings::gate);
    e.gateThresholdDb = -40;
    e.gateHoldMs = 100;
    e.gateHysteresisDb = 6;
    e.gateReleaseMs = 10;
    e.gateAttackMs = 0.1f;
    auto s = chain(e);
    auto run = [&](float amplitude, int frames) {
        float l = 0, r;
        for (int i = 0; i < frames; ++i) {
            const float x = (i / 24) % 2 ? amplitude : -amplitude; // a 1 kHz square wave
            Mixer::voiceDSP(*s, e, x, x, l, r, 48000, kSmoothing, 0);
        }
        return std::fabs(l) / amplitude;
    };
    EXPECT_NEAR(run(0.1f, 9600), 1.0f, 1e-3f);
    // 3 dB under the threshold but inside the hysteresis: open, during and after the hold.
    EXPECT_NEAR(run(0.00708f, 4000), 1.0f, 1e-3f);
    EXPECT_NEAR(run(0.00708f, 9600), 1.0f, 1e-3f);
    run(0.1f, 480);
    // 10 dB under: held open for the hold time, then closing.
    EXPECT_NEAR(run(0.00316f, 4000), 1.0f, 1e-3f);
    EXPECT_LT(run(0.00316f, 9600), 0.2f);
}

TEST(VoiceChain, EqualiserSineMatchesTheDesignAndTypeChangesCrossFade)
{
    VoiceSettings v = only(&VoiceSettings::eq);
    v.eqDb[3] = 6;
    v.eqHz[3] = 1500;
    v.eqQ[3] = 1;
    auto s = chain(v);
    EXPECT_NEAR(db(settledPeak(*s, v, 0.25f, 1500, 48000, 4800) / 0.25f), 6.0f, 0.05f);
    v.eqType[0] = 3; // band 0 becomes a high-pass at 80 Hz
    Mixer::configureVoiceDSP(*s, v, 48000);
    EXPECT_EQ(s->equalizer.bands[0].crossfade, 256);
    settledPeak(*s, v, 0.25f, 1500, 255, 1);
    EXPECT_EQ(s->equalizer.bands[0].crossfade, 1);
    settledPeak(*s, v, 0.25f, 1500, 1, 1);
    EXPECT_EQ(s->equalizer.bands[0].crossfade, 0);
    v.eqDb[3] = 3; // a gain change glides without a cross-fade
    Mixer::configureVoiceDSP(*s, v, 48000);
    EXPECT_EQ(s->equalizer.bands[3].crossfade, 0);
}

// Level in dB of the hz component over the last `window` frames of out (a single-bin DFT).
double toneDb(const std::vector<float> &out, double hz, int window)
{
    double re = 0, im = 0;
    const int start = int(out.size()) - window;
    for (int i = start; i < int(out.size()); ++i) {
        const double w = 2 * std::numbers::pi * hz * i / 48000;
        re += out[i] * std::cos(w);
        im -= out[i] * std::sin(w);
    }
    return 20 * std::log10(2 * std::hypot(re, im) / window);
}

// A flat equaliser gives the frame back bit for bit; a band that is then boosted, turned into a filter or
// given another slope sounds as its design says (a sine through the live chain against responseDb), and so
// does a band made flat again. Steps follow one another on one running chain, as a user's edits do.
TEST(VoiceChain, EqualiserFollowsItsDesignThroughFlatAndSlopeChanges)
{
    VoiceSettings v = only(&VoiceSettings::eq);
    auto s = chain(v);
    for (int i = 0; i < 2400; ++i) {
        const float x = 0.3f * float(std::sin(2 * std::numbers::pi * 437 * i / 48000));
        float l, r;
        Mixer::voiceDSP(*s, v, x, -x, l, r, 48000, kSmoothing, 0);
        ASSERT_EQ(l, x) << i;
        ASSERT_EQ(r, -x) << i;
    }
    struct Step
    {
        std::int32_t type, slope;
        float gainDb;
    };
    const Step steps[] = {
        {0, 12, 6},   // flat to a +6 dB bell
        {0, 12, 0},   // and back to flat
        {3, 48, 0},   // a 48 dB/octave high-pass
        {3, 12, 0},   // fewer stages
        {3, 36, 0},   // more again
        {2, 12, -4},  // a high shelf cut
        {0, 12, 0},   // flat
    };
    for (const Step &step : steps) {
        v.eqType[1] = step.type;
        v.eqSlope[1] = step.slope;
        v.eqDb[1] = step.gainDb;
        Mixer::configureVoiceDSP(*s, v, 48000);
        for (float hz : {100.0f, 200.0f, 400.0f}) {
            std::vector<float> out(9600);
            for (std::size_t i = 0; i < out.size(); ++i) {
                const float x = 0.25f * float(std::sin(2 * std::numbers::pi * hz * double(i) / 48000));
                float r;
                Mixer::voiceDSP(*s, v, x, x, out[i], r, 48000, kSmoothing, 0);
            }
            EXPECT_NEAR(toneDb(out, hz, 4800) - db(0.25f), VoiceModule::responseDb(v, 48000, hz), 0.05)
                << "type " << step.type << " slope " << step.slope << " gain " << step.gainDb << " at " << hz;
        }
    }
}

TEST(VoiceChain, DeesserSplitBandTurnsDownOnlyTheBandAndWideBandTheWholeSignal)
{
    // A low tone and a loud tone in the sibilance band: the band is far over the threshold, so the
    // reduction reaches its 12 dB range.
    struct Case {
        std::int32_t mode;
        double lowDb;
        double bandDb;
    };
    const Case cases[] = {{0, 0.0, -12.0}, {1, -12.0, -12.0}};
    for (const Case &c : cases) {
        VoiceSettings v = only(&VoiceSettings::deesser);
        v.deessMode = c.mode;
        v.deessHz = 6000;
        v.deessAmount = 1;
        auto s = chain(v);
        std::vector<float> out;
        const double inputDb = 20 * std::log10(0.3);
        for (int i = 0; i < 48000; ++i) {
            const double t = (i + 0.5) / 48000;
            const float x = float(0.3 * std::sin(2 * std::numbers::pi * 300 * t)
                                  + 0.3 * std::sin(2 * std::numbers::pi * 6000 * t));
            float l, r;
            Mixer::voiceDSP(*s, v, x, x, l, r, 48000, kSmoothing, 0);
            out.push_back(l);
        }
        EXPECT_NEAR(toneDb(out, 300, 4800) - inputDb, c.lowDb, 0.3) << "mode " << c.mode;
        EXPECT_NEAR(toneDb(out, 6000, 4800) - inputDb, c.bandDb, 0.5) << "mode " << c.mode;
    }
}

TEST(VoiceChain, ReverbDecaysInAboutElevenTenthsOfItsTime)
{
    VoiceSettings v = only(&VoiceSettings::reverb);
    v.reverbMix = 1;
    v.reverbSeconds = 1.0f;
    v.preDelayMs = 0;
    auto s = chain(v);
    std::vector<float> out;
    for (int i = 0; i < 96000; ++i) {
        const float x = i < 2400 ? 0.5f * float(std::sin(2 * std::numbers::pi * 150 * i / 48000)) : 0.0f;
        float l, r;
        Mixer::voiceDSP(*s, v, x, x, l, r, 48000, kSmoothing, 0);
        out.push_back(l);
    }
    auto energyDb = [&](int from) {
        double sum = 0;
        for (int i = from; i < from + 4800; ++i)
            sum += double(out[std::size_t(i)]) * out[std::size_t(i)];
        return 10.0 * std::log10(sum);
    };
    const double slope = (energyDb(14400) - energyDb(43200)) / 0.6; // dB per second
    EXPECT_NEAR(60.0 / slope, 1.1, 0.15);
}

TEST(VoiceChain, ReverbIsSilentUntilItsPreDelayAndItsFirstEarlyTap)
{
    // An impulse first comes out at the pre-delay plus the first early tap (192 frames at the default room
    // size), in the chain (whose fixed buffers hold 8191 frames, every read included) and in the module
    // (sized for 250 ms).
    struct Case {
        bool module;
        float preDelayMs;
        int first;
    };
    const Case cases[] = {{false, 0, 192}, {false, 60, 2880 + 192}, {false, 200, 8191},
                          {true, 60, 2880 + 192}, {true, 200, 9600 + 192}};
    for (const Case &c : cases) {
        VoiceSettings v = only(&VoiceSettings::reverb);
        v.reverbMix = 1;
        v.preDelayMs = c.preDelayMs;
        auto s = chain(v);
        parv::VoiceModule module(parv::VoiceModule::Kind::Reverb, v, 48000);
        int first = -1;
        for (int i = 0; i < c.first + 4800 && first < 0; ++i) {
            const float x = i == 0 ? 1.0f : 0.0f;
            float l = x, r = x;
            if (c.module)
                module.process(l, r);
            else
                Mixer::voiceDSP(*s, v, x, x, l, r, 48000, kSmoothing, 0);
            if (l != 0.0f || r != 0.0f)
                first = i;
        }
        EXPECT_EQ(first, c.first) << (c.module ? "module " : "chain ") << c.preDelayMs << " ms";
    }
}

TEST(VoiceChain, SwitchingTheReverbOnEmptiesItsMemory)
{
    VoiceSettings v = only(&VoiceSettings::reverb);
    auto s = chain(v);
    float l, r;
    for (int i = 0; i < 4800; ++i)
        Mixer::voiceDSP(*s, v, 0.5f, 0.5f, l, r, 48000, kSmoothing, 0);
    v.reverb = false;
    Mixer::configureVoiceDSP(*s, v, 48000);
    v.reverb = true;
    Mixer::configureVoiceDSP(*s, v, 48000); // still has its tail: off then on empties it
    float peak = 0;
    for (const auto &line : s->reverbMemory.lines)
        for (float x : line)
            peak = std::max(peak, std::fabs(x));
    EXPECT_EQ(peak, 0.0f);
}

TEST(VoiceChain, NoiseSuppressionLatchesOnlyWithModelStatesAndKeepsItsDelay)
{
    VoiceSettings v;
    v.denoise = true;
    auto bare = chain(v);
    Mixer::configureVoiceDSP(*bare, v, 48000);
    EXPECT_FALSE(bare->denoiseEngaged) << "without model states the model never runs";

    auto s = std::make_unique<VoiceState>();
    Mixer::initializeDenoise(*s);
    Mixer::clearVoiceDSP(*s, v, 48000);
    EXPECT_TRUE(s->denoiseEngaged);
    v.denoise = false;
    Mixer::configureVoiceDSP(*s, v, 48000);
    EXPECT_TRUE(s->denoiseEngaged);
    VoiceSettings chainOff = only(nullptr);
    chainOff.enabled = false;
    std::vector<float> in, out;
    in.reserve(4000);
    out.reserve(4000);
    parv::testing::RealtimeGuard guard;
    for (int i = 0; i < 4000; ++i) {
        float l = 0.2f * float(std::sin(0.01 * i)), r = l;
        in.push_back(l);
        Mixer::denoiseDSP(*s, chainOff, l, r, kSmoothing);
        out.push_back(l);
    }
    Mixer::clearVoiceDSP(*s, chainOff, 48000);
    EXPECT_TRUE(guard.clean());
    for (std::size_t i = 1200; i < 4000; ++i)
        ASSERT_EQ(out[i], in[i - 960]) << i;
}

TEST(VoiceChain, ChainIsRealtimeSafe)
{
    VoiceSettings v;
    v.eqDynamic = {true, true, true, false, false, false};
    v.compressorDetector = 1;
    auto s = chain(v);
    parv::testing::RealtimeGuard guard;
    float l, r;
    for (int i = 0; i < 9600; ++i)
        Mixer::voiceDSP(*s, v, 0.3f * float(std::sin(0.05 * i)), 0.1f, l, r, 48000, kSmoothing, 0);
    v.reverbRoomSize = 0.9f;
    v.eqType[2] = 4;
    v.eqSlope[2] = 48;
    Mixer::configureVoiceDSP(*s, v, 48000);
    for (int i = 0; i < 960; ++i)
        Mixer::voiceDSP(*s, v, 0.3f, 0.1f, l, r, 48000, kSmoothing, 0);
    Mixer::clearVoiceDSP(*s, v, 48000);
    EXPECT_TRUE(guard.clean());
}

// Each gain stage's meter shows the deepest reduction of its block's frames, bit for bit as when every frame's
// reduction was worked out and the largest kept: through loud and quiet speech-like bursts, stages switching
// on and off mid-block, and the chain disabled for a while.
TEST(VoiceChain, StageReductionsAreTheDeepestOfTheirFrames)
{
    VoiceSettings v;
    v.thresholdDb = -30.0f;
    v.gate = v.compressor = v.deesser = true;
    auto s = chain(v);
    std::uint32_t seed = 5;
    int reduced = 0;
    for (int block = 0; block < 60; ++block) {
        v.enabled = block % 20 < 17;
        v.deesser = block % 7 != 3;
        s->beginMeters();
        float want[6] = {};
        for (int f = 0; f < 240; ++f) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = float(int(seed >> 8) - (1 << 23)) / float(1 << 23);
            const float level = block % 3 == 0 ? 0.001f : block % 3 == 1 ? 0.5f : 0.05f;
            const float x = level * (float(std::sin(0.07 * (block * 240 + f))) + 0.3f * noise);
            float l, r;
            Mixer::voiceDSP(*s, v, x, -x, l, r, 48000, kSmoothing, 0);
            if (!(!v.enabled && s->enabledMix < 0.00001f)) {
                using parv::voice::reductionDb;
                want[1] = std::max(want[1], reductionDb(s->expander.gain, s->gateMix * s->enabledMix));
                want[3] = std::max(want[3], reductionDb(float(s->compressor.gain),
                                                        s->compressorOnMix * s->compressor.mix * s->enabledMix));
                want[4] = std::max(want[4], reductionDb(float(s->deesser.gain), s->deesserMix * s->enabledMix));
            }
        }
        s->finishMeters(240);
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(s->moduleMeters[i].gainReductionDb),
                      std::bit_cast<std::uint32_t>(want[i]))
                << "block " << block << " meter " << i;
            reduced += want[i] > 0.5f;
        }
    }
    EXPECT_GT(reduced, 40) << "the stages hardly reduced";
}
