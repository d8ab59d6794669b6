// The de-esser's sibilance activity detector (module family): onset, release after one window of frames,
// the quiet floor, the re-seeding of the envelopes, and what the gate does to a module's output.

#include "effects/VoiceDynamics.h"
#include "effects/VoiceModule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using parv::VoiceModule;
using parv::VoiceSettings;
using parv::voice::DeesserState;

namespace {

DeesserState detector(int rate, bool active)
{
    DeesserState d;
    parv::voice::configureDeesser(d, VoiceSettings{}, rate, true);
    d.setActivityMode(true);
    d.active = active;
    return d;
}

// Band peak whose power is `db` relative to the full band's input peak p.
float bandAt(float p, float db)
{
    return p * std::pow(10.0f, db / 20.0f);
}

} // namespace

TEST(DeesserActivity, OnsetAndReleaseFollowTheThresholdsAndOneWindowOfFrames)
{
    const float threshold = VoiceSettings{}.deessThresholdDb; // -32 dB: release below -35 dB
    struct Case
    {
        const char *name;
        int rate;
        bool startActive;
        float p, q;
        int flipsAfter; // frames until `active` changes; 0 for never within ten windows
    } cases[] = {
        {"band 5 dB under releases after one window", 48000, true, 0.5f, bandAt(0.5f, threshold - 5), 240},
        {"window is ceil(5 ms) at 44.1 kHz", 44100, true, 0.5f, bandAt(0.5f, threshold - 5), 221},
        {"window at 8 kHz", 8000, true, 0.5f, bandAt(0.5f, threshold - 5), 40},
        {"silence releases after one window", 48000, true, 0.0f, 0.0f, 240},
        {"band 2 dB under the threshold holds an active detector", 48000, true, 0.5f, bandAt(0.5f, threshold - 2), 0},
        {"band 2 dB over the threshold holds it", 48000, true, 0.5f, bandAt(0.5f, threshold + 2), 0},
        {"band 2 dB over the threshold activates at once", 48000, false, 0.5f, bandAt(0.5f, threshold + 2), 1},
        {"band 2 dB under the threshold does not activate", 48000, false, 0.5f, bandAt(0.5f, threshold - 2), 0},
        {"a band under the quiet floor never activates", 48000, false, 1e-9f, 1e-9f, 0},
        {"a faint band just over the quiet floor activates", 48000, false, 1e-6f, 1e-6f, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeesserState d = detector(c.rate, c.startActive);
        const int window = int(std::ceil(0.005 * c.rate));
        int flipped = 0;
        for (int i = 1; i <= 10 * window && flipped == 0; ++i) {
            d.updateActivity(c.p, c.q, false);
            if (d.active != c.startActive)
                flipped = i;
        }
        EXPECT_EQ(flipped, c.flipsAfter);
    }
}

TEST(DeesserActivity, ReleaseRestartsItsCountWhenTheBandReturns)
{
    const float threshold = VoiceSettings{}.deessThresholdDb;
    DeesserState d = detector(48000, true);
    const float low = bandAt(0.5f, threshold - 5);
    for (int i = 0; i < 200; ++i)
        d.updateActivity(0.5f, low, false);
    EXPECT_TRUE(d.active);
    EXPECT_EQ(d.releaseCount, 200);
    // A burst of band lifts the cascaded band power over the release line again...
    for (int i = 0; i < 40; ++i)
        d.updateActivity(0.5f, 0.5f, false);
    EXPECT_TRUE(d.active);
    EXPECT_EQ(d.releaseCount, 0);
    // ...so the release comes one whole window after the power last stood over the line.
    int frame = 0, lastOver = 0;
    while (d.active && frame < 4800) {
        d.updateActivity(0.5f, low, false);
        ++frame;
        if (d.releaseCount == 0 && d.active)
            lastOver = frame;
    }
    EXPECT_GT(lastOver, 0);
    EXPECT_EQ(frame - lastOver, 240);
}

TEST(DeesserActivity, EnvelopesAreReseededFromTheLastTwoWindowsOnlyWhenReductionIsWanted)
{
    const float threshold = VoiceSettings{}.deessThresholdDb;
    const float low = bandAt(0.5f, threshold - 5);
    const float spike = bandAt(0.5f, threshold - 4); // still under the release line
    // A release with reduction wanted re-seeds from the window that just closed.
    for (bool wants : {true, false}) {
        SCOPED_TRACE(wants ? "release, reduction wanted" : "release, nothing wanted");
        DeesserState d = detector(48000, true);
        d.envelope = d.inputEnvelope = 3.0f;
        for (int i = 1; i <= 240; ++i)
            d.updateActivity(i == 20 ? 0.6f : 0.5f, i == 10 ? spike : low, wants);
        ASSERT_FALSE(d.active);
        EXPECT_FLOAT_EQ(d.envelope, wants ? spike : 3.0f);
        EXPECT_FLOAT_EQ(d.inputEnvelope, wants ? 0.6f : 3.0f);
    }
    // While inactive and wanting reduction, every window re-seeds from it and the one before, so a peak is
    // remembered for two windows and then forgotten.
    for (bool wants : {true, false}) {
        SCOPED_TRACE(wants ? "inactive, reduction wanted" : "inactive, nothing wanted");
        DeesserState d = detector(48000, false);
        float envelopeAt[4] = {};
        for (int i = 1; i <= 720; ++i) {
            d.envelope = 3.0f;
            d.updateActivity(0.5f, i == 5 ? spike : low, wants);
            ASSERT_FALSE(d.active);
            if (i % 240 == 0)
                envelopeAt[i / 240] = d.envelope;
            else
                ASSERT_EQ(d.envelope, 3.0f) << "frame " << i;
        }
        EXPECT_FLOAT_EQ(envelopeAt[1], wants ? spike : 3.0f);
        EXPECT_FLOAT_EQ(envelopeAt[2], wants ? spike : 3.0f);
        EXPECT_FLOAT_EQ(envelopeAt[3], wants ? low : 3.0f);
    }
}

TEST(DeesserActivity, GatedModuleStopsReducingSoonAfterSibilanceEnds)
{
    // 100 ms of a 7 kHz tone (sibilance) then a 1 kHz tone whose band lies far under the threshold. Without the
    // gate the reduction lasts while the band envelope releases; with it the reduction ends once the detector
    // has released, one window after the band power fell.
    VoiceSettings v;
    v.gate = v.eq = v.compressor = v.reverb = false;
    v.deessMode = 1;
    v.deessAmount = 1.0f;
    v.deessThresholdDb = -10.0f;
    float levelDb[2][3] = {}; // [gate][window]: the sibilant end, 20..40 ms and 100..120 ms after the switch
    for (bool gate : {false, true}) {
        VoiceModule::Options o;
        o.deessActivityGate = gate;
        VoiceModule m(VoiceModule::Kind::Deesser, v, 48000, o);
        double in[3] = {}, out[3] = {};
        for (int i = 0; i < 4800 + 5760; ++i) {
            const double hz = i < 4800 ? 7000 : 1000;
            const float x = 0.5f * float(std::sin(2 * std::numbers::pi * hz * i / 48000));
            float l = x, r = x;
            m.process(l, r);
            const int w = i >= 3840 && i < 4800 ? 0 : i >= 5760 && i < 6720 ? 1 : i >= 9600 ? 2 : -1;
            if (w >= 0) {
                in[w] += double(x) * x;
                out[w] += double(l) * l;
            }
        }
        for (int w = 0; w < 3; ++w)
            levelDb[gate][w] = float(10 * std::log10(out[w] / in[w]));
    }
    EXPECT_NEAR(levelDb[1][0], levelDb[0][0], 0.05f); // the same reduction while sibilance lasts
    EXPECT_LT(levelDb[0][0], -3.0f);
    EXPECT_GT(levelDb[1][1], levelDb[0][1] + 0.8f);
    EXPECT_GT(levelDb[1][2], levelDb[0][2] + 0.8f);
}
