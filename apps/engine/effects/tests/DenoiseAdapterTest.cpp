// The noise-suppression adapter: its fades and exact delay, one model for identical channels, and the
// real-time rule across model runs and the first clone.

#include "effects/DenoiseAdapter.h"
#include "effects/tests/DenoiseTestState.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using parv::Mixer;
using parv::VoiceSettings;

namespace {

using AdapterState = DenoiseTestState;

VoiceSettings denoising(float strength)
{
    VoiceSettings v;
    v.denoise = true;
    v.denoiseStrength = strength;
    return v;
}

// The channel number shifts only the slow sine's phase, by one radian, so channels 0 and 1 differ
// while the peak stays within 0.35.
float signal(int i, int channel)
{
    return 0.3f * std::sin(0.013f * float(i) + float(channel)) + 0.05f * std::sin(0.37f * float(i));
}

} // namespace

TEST(DenoiseAdapter, StrengthZeroIsTheInputDelayedExactly960AfterTheFade)
{
    AdapterState state;
    state.denoiseStrength = 0.0f;
    const VoiceSettings settings = denoising(0.0f);
    std::vector<float> in, out;
    for (int i = 0; i < 6000; ++i) {
        float l = signal(i, 0), r = signal(i, 1);
        // Saved before the call, which overwrites l and r in place.
        in.push_back(l);
        Mixer::denoiseAdapterDSP(state, settings, l, r, 0.0026008f);
        out.push_back(l);
        // The undelayed input fades out over 240 frames, so frame 120 comes out at half level.
        // Silence follows until the delayed signal arrives at 960. Frames 960 to 1199 go
        // unchecked, and from 1200 the match is exact: output 1200 is input 240.
        if (i < 240)
            EXPECT_FLOAT_EQ(l, in[std::size_t(i)] * (1.0f - float(i) / 240.0f)) << i;
        else if (i < 960)
            EXPECT_EQ(l, 0.0f) << i;
        else if (i >= 1200)
            ASSERT_EQ(l, in[std::size_t(i - 960)]) << i;
    }
    EXPECT_EQ(state.denoiseDry[0], out.back());
}

TEST(DenoiseAdapter, IdenticalChannelsRunOneModelUntilTheyDiverge)
{
    AdapterState state;
    const VoiceSettings settings = denoising(1.0f);
    parv::testing::RealtimeGuard guard;
    for (int i = 0; i < 4800; ++i) {
        float l = signal(i, 0), r = l;
        Mixer::denoiseAdapterDSP(state, settings, l, r, 0.0026008f);
        ASSERT_EQ(l, r);
    }
    // Still set after ten blocks of 480 frames, because equal channels never needed the right
    // model; the divergence below clears it.
    EXPECT_TRUE(state.denoiseFresh);
    EXPECT_EQ(state.denoiseOutput[0], state.denoiseOutput[1]);
    for (int i = 0; i < 960; ++i) { // the first divergence clones the left model into the right one
        float l = signal(i, 0), r = signal(i, 1);
        Mixer::denoiseAdapterDSP(state, settings, l, r, 0.0026008f);
    }
    // The guard is still in force here, so the clone itself must neither allocate nor lock.
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    EXPECT_FALSE(state.denoiseFresh);
}

TEST(DenoiseAdapter, NotEngagedPassesTheFrameAndNonFiniteInputIsSilence)
{
    AdapterState state;
    state.denoiseEngaged = false;
    float l = 0.25f, r = -0.5f;
    Mixer::denoiseAdapterDSP(state, denoising(1.0f), l, r, 0.01f);
    EXPECT_EQ(l, 0.25f);
    EXPECT_EQ(r, -0.5f);
    // The dry sample is recorded even when the frame merely passes through.
    EXPECT_EQ(state.denoiseDry[1], -0.5f);

    state.denoiseEngaged = true;
    for (int i = 0; i < 480; ++i) {
        float a = i == 100 ? NAN : signal(i, 0), b = a;
        Mixer::denoiseAdapterDSP(state, denoising(1.0f), a, b, 0.01f);
    }
    // With 960 frames of delay, the NaN from frame 100 would surface at i = 580, well inside this
    // loop.
    for (int i = 0; i < 2400; ++i) {
        float a = signal(i, 0), b = a;
        Mixer::denoiseAdapterDSP(state, denoising(1.0f), a, b, 0.01f);
        ASSERT_TRUE(std::isfinite(a)) << i;
    }
    // The model is recurrent, so one NaN let into its state would persist in later probabilities.
    EXPECT_TRUE(std::isfinite(state.speechProbability));
}
