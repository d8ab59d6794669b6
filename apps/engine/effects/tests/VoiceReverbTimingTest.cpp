// The voice reverb in time: the module's modulated line reads (how far they move) and the cross-fades that a
// pre-delay or room-size change runs (how long they take, and that a change made during a fade waits for it).

#include "effects/VoiceModule.h"
#include "effects/VoiceReverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using parv::Mixer;
using parv::VoiceModule;
using parv::VoiceSettings;

namespace {

// Reverb only, fully wet, with the output filters as open as they go.
VoiceSettings reverbOnly()
{
    VoiceSettings v;
    v.gate = v.eq = v.compressor = v.deesser = false;
    v.reverbMix = 1.0f;
    v.reverbLowCutHz = 20.0f;
    v.reverbHighCutHz = 18000.0f;
    return v;
}

// Left output of a module-family reverb for an impulse, its line modulation frozen at sin(phase)·depth.
std::vector<float> frozenModulationImpulse(float depthMs, double phase, int frames)
{
    VoiceSettings v = reverbOnly();
    v.reverbDiffusion = 0.0f; // the diffusers become plain delays, so each line's first echo stays one spike
    v.reverbEarlyMix = 0.0f;
    v.reverbSeconds = 0.2f;
    parv::voice::ReverbState r(48000);
    Mixer::configureReverbDSP(r, v, 48000);
    r.reverbMix = 1.0f;
    r.modDepth = depthMs;
    r.modRate = 0.0f;
    for (int j = 0; j < 8; ++j)
        r.phase[j] = phase - j * std::numbers::pi / 4; // every line at the same point of its sine
    std::vector<float> out(frames);
    for (int i = 0; i < frames; ++i) {
        parv::voice::modulateReverb(r, v, depthMs, 0.0f, 0.0026f, 48000);
        float frame[2] = {i == 0 ? 1.0f : 0.0f, i == 0 ? 1.0f : 0.0f};
        Mixer::reverbDSP(r, v, frame, 48000);
        out[i] = frame[0];
    }
    return out;
}

int bestLag(const std::vector<float> &signal, const std::vector<float> &reference, int maxLag)
{
    int best = 0;
    double bestSum = -1;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0;
        for (int t = 0; t < int(signal.size()); ++t)
            if (t - lag >= 0 && t - lag < int(reference.size()))
                sum += double(signal[t]) * reference[t - lag];
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

} // namespace

TEST(VoiceReverbTiming, ModulationMovesTheLineReadsByItsDepth)
{
    // 2 ms at 48 kHz is 96 samples: with every line at the crest (or trough) of its sine, the first echoes
    // arrive 96 samples later (earlier) than unmodulated ones; a depth of 0 leaves them where they were.
    const int frames = 4400; // the first echo of every line, before the feedback's second round
    const std::vector<float> still = frozenModulationImpulse(0.0f, 0.0, frames);
    struct Case
    {
        float depthMs;
        double phase;
        int lag;
    } cases[] = {
        {2.0f, std::numbers::pi / 2, 96},
        {2.0f, -std::numbers::pi / 2, -96},
        {1.0f, std::numbers::pi / 2, 48},
        {0.0f, std::numbers::pi / 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.depthMs << " ms at phase " << c.phase);
        EXPECT_EQ(bestLag(frozenModulationImpulse(c.depthMs, c.phase, frames), still, 150), c.lag);
    }
}

TEST(VoiceReverbTiming, ModulationSweepsItsFullDepthAndDepthZeroNeverMoves)
{
    VoiceSettings v = reverbOnly();
    for (float depth : {2.0f, 0.0f}) {
        SCOPED_TRACE(depth);
        parv::voice::ReverbState r(48000);
        Mixer::configureReverbDSP(r, v, 48000);
        r.modDepth = depth;
        r.modRate = 2.0f;
        float low = 0, high = 0;
        for (int i = 0; i < 24000; ++i) { // one period of the slowest line at 2 Hz
            parv::voice::modulateReverb(r, v, depth, 2.0f, 0.0026f, 48000);
            for (float m : r.modulation) {
                low = std::min(low, m);
                high = std::max(high, m);
            }
        }
        EXPECT_NEAR(high, 48.0f * depth, 0.05f);
        EXPECT_NEAR(low, -48.0f * depth, 0.05f);
        if (depth == 0.0f) {
            for (double phase : r.phase)
                EXPECT_EQ(phase, 0.0);
        }
    }
}

TEST(VoiceReverbTiming, PreDelayAndRoomChangesCrossFadeForTheirLengthAndQueueASecondChange)
{
    // Early reflections only: the output is then a blend, frame by frame, of what a reverb with the old and one
    // with the new setting would give. B changes at frame t0 and again 100 frames later; A, C and D keep the
    // three settings. The blend factor (B - A)/(C - A) is read wherever C and A differ clearly.
    struct Case
    {
        const char *name;
        int rate;
        float VoiceSettings::*field;
        float values[3];
        int fadeFrames;
    } cases[] = {
        {"pre-delay at 48 kHz", 48000, &VoiceSettings::preDelayMs, {12.0f, 12.25f, 12.5f}, 384},
        {"pre-delay at 44.1 kHz", 44100, &VoiceSettings::preDelayMs, {12.0f, 12.25f, 12.5f}, 352},
        {"room size at 48 kHz", 48000, &VoiceSettings::reverbRoomSize, {0.5f, 0.6f, 0.7f}, 256},
        {"room size at 96 kHz", 96000, &VoiceSettings::reverbRoomSize, {0.5f, 0.6f, 0.7f}, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSettings v[3];
        for (int s = 0; s < 3; ++s) {
            v[s] = reverbOnly();
            v[s].reverbEarlyMix = 1.0f;
            v[s].*c.field = c.values[s];
        }
        VoiceModule a(VoiceModule::Kind::Reverb, v[0], c.rate), b(VoiceModule::Kind::Reverb, v[0], c.rate),
            cc(VoiceModule::Kind::Reverb, v[1], c.rate), d(VoiceModule::Kind::Reverb, v[2], c.rate);
        const int t0 = c.rate / 10, frames = 3 * c.fadeFrames + 200;
        std::vector<float> out[4];
        for (int i = 0; i < t0 + frames; ++i) {
            if (i == t0)
                b.configure(v[1]);
            if (i == t0 + 100)
                b.configure(v[2]);
            const float x = float(std::sin(2 * std::numbers::pi * i / 48.0)); // 48 frames a cycle at every rate
            VoiceModule *modules[4] = {&a, &b, &cc, &d};
            for (int m = 0; m < 4; ++m) {
                float l = x, r = x;
                modules[m]->process(l, r);
                if (i >= t0)
                    out[m].push_back(l);
            }
        }
        // First frame from t0 at which the blend from `from` towards `to` has reached `level`.
        auto reaches = [&](const std::vector<float> &from, const std::vector<float> &to, double level, int start) {
            double largest = 0;
            for (int n = start; n < frames; ++n)
                largest = std::max(largest, std::fabs(double(to[n]) - from[n]));
            for (int n = start; n < frames; ++n) {
                const double span = double(to[n]) - from[n];
                if (std::fabs(span) > 0.2 * largest && (double(out[1][n]) - from[n]) / span >= level)
                    return n;
            }
            return -1;
        };
        for (int n = 0; n < 100; ++n)
            ASSERT_EQ(out[1][n] == out[0][n], n == 0) << "frame " << n; // the fade starts with the change
        const int first10 = reaches(out[0], out[2], 0.1, 0), first90 = reaches(out[0], out[2], 0.9, 0);
        const int second10 = reaches(out[2], out[3], 0.1, c.fadeFrames);
        const int second90 = reaches(out[2], out[3], 0.9, c.fadeFrames);
        // The blend rises linearly from the change: 10 % and 90 % of the way after 0.1 and 0.9 fade lengths.
        const double length = c.fadeFrames;
        EXPECT_NEAR(first10, 0.1 * length, 3.0);
        EXPECT_NEAR(first90, 0.9 * length, 3.0);
        // The second change waits for the first fade to end, then fades for as long.
        EXPECT_NEAR(second10, 1.1 * length, 3.0);
        EXPECT_NEAR(second90, 1.9 * length, 3.0);
        EXPECT_NEAR(out[1][frames - 1], out[3][frames - 1], 0.02f);
    }
}
