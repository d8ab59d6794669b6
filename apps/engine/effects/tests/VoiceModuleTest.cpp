// Single voice stages as effects: construction checks, option and setting ranges, meters, tails, the
// equaliser's response against the live filter, and the real-time rule.

#include "effects/VoiceModule.h"
#include "effects/VoiceState.h"

#include <memory>

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

using parv::VoiceModule;
using parv::VoiceSettings;
using Kind = parv::VoiceModule::Kind;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string constructionError(Kind kind, int rate)
{
    try {
        VoiceModule module(kind, VoiceSettings{}, rate);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(VoiceModule, ConstructionChecksRateThenKind)
{
    EXPECT_EQ(constructionError(Kind::Expander, 7999), "voice module sample rate");
    EXPECT_EQ(constructionError(Kind::Reverb, 96001), "voice module sample rate");
    EXPECT_EQ(constructionError(Kind(5), 7999), "voice module sample rate");
    EXPECT_EQ(constructionError(Kind(5), 48000), "unsupported voice module");
    EXPECT_EQ(constructionError(Kind::Reverb, 96000), "");
}

TEST(VoiceModule, OptionsAndSettingsTakeTheModuleRanges)
{
    VoiceModule::Options o;
    o.reverbModDepthMs = kNaN;
    o.reverbModRateHz = 0.01f;
    VoiceSettings v;
    v.gateHoldMs = 1500;
    v.preDelayMs = 150;
    VoiceModule m(Kind::Reverb, v, 48000, o);
    EXPECT_EQ(m.options().reverbModDepthMs, 0.0f);
    EXPECT_EQ(m.options().reverbModRateHz, 0.05f);
    EXPECT_EQ(m.settings().gateHoldMs, 500.0f);
    EXPECT_EQ(m.settings().preDelayMs, 150.0f);
    o.reverbModDepthMs = 3;
    m.configure(v, o);
    EXPECT_EQ(m.options().reverbModDepthMs, 2.0f);
}

TEST(VoiceModule, TailsAndAutomaticMakeup)
{
    VoiceSettings v;
    EXPECT_EQ(VoiceModule(Kind::Reverb, v, 48000).tailFrames(), 178177); // 48000 x 3.712, rounded up past a whole
    EXPECT_EQ(VoiceModule(Kind::Compressor, v, 48000).tailFrames(), 0);
    EXPECT_GT(VoiceModule(Kind::Deesser, v, 48000).tailFrames(), 0);
    EXPECT_EQ(VoiceModule(Kind::Expander, v, 48000).latencyFrames(), 0);

    v.thresholdDb = -20;
    v.ratio = 4;
    v.kneeDb = 0;
    v.gate = v.eq = v.deesser = v.reverb = false;
    VoiceModule::Options o;
    o.compressorAutoMakeup = true;
    VoiceModule c(Kind::Compressor, v, 48000, o);
    // A quiet signal is not compressed: it comes out raised by the makeup, 10^(0.5 x 15 / 20).
    float l = 0.001f, r = 0.001f;
    for (int i = 0; i < 100; ++i) {
        l = r = 0.001f;
        c.process(l, r);
    }
    EXPECT_NEAR(l / 0.001f, std::pow(10.0f, 0.5f * 15.0f / 20.0f), 1e-3f);
}

TEST(VoiceModule, SanitisesFramesAndMeters)
{
    VoiceSettings v;
    v.gate = false;
    VoiceModule m(Kind::Expander, v, 48000);
    m.beginBlock();
    EXPECT_EQ(m.meter().input.rms[0], 0.0f);
    float l = kNaN, r = 100.0f;
    m.process(l, r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 64.0f);
    EXPECT_EQ(m.meter().input.peak[0], 0.0f);
    EXPECT_EQ(m.meter().input.peak[1], 64.0f);
    EXPECT_EQ(m.detectorOutput(), std::make_pair(0.0f, 0.0f));
}

TEST(VoiceModule, FreshExpanderStartsClosed)
{
    VoiceSettings v;
    v.gateRangeDb = 40;
    VoiceModule m(Kind::Expander, v, 48000);
    float l = 0.0f, r = 0.0f;
    m.process(l, r);
    m.beginBlock();
    l = r = 0.0f;
    m.process(l, r);
    // The gain starts at 0 and rises toward the closed gain 10^(-40/20): reduction far above 40 dB.
    EXPECT_GT(m.meter().gainReductionDb, 40.0f);
}

TEST(VoiceModule, BlockReductionIsTheDeepestOfItsFrames)
{
    // One module read after every frame, its twin once per 240-frame block: the block's reading is the
    // largest of the frames' own, through bursts and releases, never a reading carried from a block before.
    VoiceSettings v;
    v.enabled = v.gate = v.compressor = v.deesser = true;
    for (Kind kind : {Kind::Expander, Kind::Compressor, Kind::Deesser}) {
        SCOPED_TRACE(int(kind));
        VoiceModule::Options absolute;
        absolute.deessRelative = false; // the de-esser eases off between the bursts
        VoiceModule perFrame(kind, v, 48000, absolute), perBlock(kind, v, 48000, absolute);
        bool reduced = false, eased = false;
        float previous = 0.0f;
        for (int block = 0; block < 200; ++block) {
            perBlock.beginBlock();
            float deepest = 0.0f;
            for (int f = 0; f < 240; ++f) {
                const int n = block * 240 + f;
                // Loud bursts with a hiss above 6 kHz, between them a quiet low tone alone.
                const bool loud = (n / 4000) % 2 == 0;
                const float x = (loud ? 0.4f : 0.0005f) * float(std::sin(0.0576 * n) + (loud ? std::sin(0.785 * n) : 0.0));
                float l1 = x, r1 = -x, l2 = x, r2 = -x;
                perFrame.beginBlock();
                perFrame.process(l1, r1);
                perBlock.process(l2, r2);
                deepest = std::max(deepest, perFrame.meter().gainReductionDb);
                ASSERT_EQ(l1, l2);
            }
            const float reading = perBlock.meter().gainReductionDb;
            EXPECT_EQ(reading, deepest) << block;
            reduced = reduced || reading > 1.0f;
            eased = eased || reading < previous;
            previous = reading;
        }
        EXPECT_TRUE(reduced);
        EXPECT_TRUE(eased);
    }
}

TEST(VoiceModule, ResponseMatchesTheLiveEqualiser)
{
    VoiceSettings v;
    v.eqDb[3] = 6;
    v.eqHz[3] = 1000;
    EXPECT_NEAR(VoiceModule::responseDb(v, 48000, 1000), 6.0f, 0.01f);
    EXPECT_EQ(VoiceModule::responseDb(v, 7000, 1000), 0.0f);
    v.eqType[5] = 4;
    v.eqSlope[5] = 48;
    v.eqDb[1] = -9;
    v.eqType[1] = 1;
    VoiceModule m(Kind::Equalizer, v, 48000);
    for (float f : {60.0f, 200.0f, 1000.0f, 6000.0f, 12000.0f}) {
        const float expect = VoiceModule::responseDb(v, 48000, f);
        EXPECT_NEAR(20 * std::log10(m.responseMagnitude(f)), expect, 1e-4) << f;
        // A sine through the module matches the curve.
        m.reset();
        double in = 0, out = 0;
        for (int i = 0; i < 48000; ++i) {
            const float x = 0.1f * float(std::sin(2 * std::numbers::pi * f * (i + 0.25) / 48000));
            float l = x, r = x;
            m.process(l, r);
            if (i >= 24000) {
                in += double(x) * x;
                out += double(l) * l;
            }
        }
        EXPECT_NEAR(10 * std::log10(out / in), expect, 0.05f) << f;
    }
    v.enabled = false;
    EXPECT_EQ(VoiceModule::responseDb(v, 48000, 1000), 0.0f);
}

TEST(VoiceModule, ProcessConfigureAndResetAreRealtimeSafe)
{
    VoiceSettings v;
    v.eqDynamic[0] = true;
    VoiceModule::Options o;
    o.reverbModDepthMs = 2;
    o.deessActivityGate = true;
    for (int kind = 0; kind < 5; ++kind) {
        VoiceModule m(Kind(kind), v, 48000, o);
        parv::testing::RealtimeGuard guard;
        m.beginBlock();
        for (int i = 0; i < 4800; ++i) {
            float l = 0.3f * float(std::sin(0.2 * i)), r = 0.2f * float(std::sin(0.7 * i));
            m.process(l, r);
        }
        m.meter();
        m.configure(v, o);
        m.reset();
        EXPECT_TRUE(guard.clean()) << "kind " << kind;
    }
}

TEST(VoiceModule, ReverbModuleMatchesTheChainReverbAcrossItsBufferWrap)
{
    // The module's buffers are not powers of two (4161 and 12002 samples at 48 kHz): reads must wrap by the
    // mathematical modulo. Past several wraps it still sounds like the chain's fixed-buffer reverb.
    parv::VoiceSettings v;
    v.gate = v.eq = v.compressor = v.deesser = false;
    v.reverbMix = 1.0f;
    v.preDelayMs = 60;
    VoiceModule module(Kind::Reverb, v, 48000);
    auto chain = std::make_unique<parv::voice::VoiceState>();
    parv::Mixer::clearVoiceDSP(*chain, v, 48000);
    parv::voice::snapVoice(*chain, v);
    unsigned seed = 1;
    float worst = 0.0f;
    for (int i = 0; i < 40000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float x = i < 20000 ? float(int(seed >> 9) % 2001 - 1000) / 4000.0f : 0.0f;
        float l = x, r = -x, cl, cr;
        module.process(l, r);
        parv::Mixer::voiceDSP(*chain, v, x, -x, cl, cr, 48000, 0.0026008f, 0);
        worst = std::max({worst, std::fabs(l - cl), std::fabs(r - cr)});
    }
    EXPECT_LT(worst, 1e-5f);
}

TEST(VoiceModule, ReverbTailKeepsDecayingWhileTheStageIsOff)
{
    // Switched off, the module's reverb keeps running its tail (unheard), so switching it on again half a
    // second later resumes a tail that decayed meanwhile, not the one it had when it was switched off.
    VoiceSettings v;
    v.gate = v.eq = v.compressor = v.deesser = false;
    v.reverbMix = 1.0f;
    v.reverbSeconds = 1.0f;
    VoiceModule module(Kind::Reverb, v, 48000);
    unsigned seed = 7;
    auto run = [&](int frames, bool noise) {
        double energy = 0;
        for (int i = 0; i < frames; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float x = noise ? float(int(seed >> 9) % 2001 - 1000) / 4000.0f : 0.0f;
            float l = x, r = x;
            module.process(l, r);
            energy += double(l) * l + double(r) * r;
        }
        return 10 * std::log10(std::max(energy, 1e-30));
    };
    run(48000, true);
    const double before = run(4800, false); // frames 0..4800 after the input stopped
    v.reverb = false;
    module.configure(v);
    run(24000, false);
    v.reverb = true;
    module.configure(v);
    run(960, false); // the stage fades back in
    const double after = run(4800, false); // frames 29760..34560 after the input stopped
    // About 55 dB a second (a decay to -60 dB in 1.1 times its time): 29760 frames later, about -34 dB.
    EXPECT_NEAR(after - before, -34.0, 8.0);
}
