// The input processor (gain glide and Butterworth high-pass) and the stereo tools (balance and
// equal-power pan after the stereo utility): measured gains and responses, glides, refusals, the
// rate check and the real-time rule.

#include "effects/free/InputProcessor.h"
#include "effects/free/StereoTools.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

using parv::freefx::InputProcessor;
using parv::freefx::InputSettings;
using parv::freefx::StereoTools;
using parv::freefx::StereoToolsSettings;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The default cutoff and slope are in range, so a row that spells out just a gain tests just the
// gain.
InputSettings input(bool enabled, bool highpass, float gainDb, float cutoff = 80.0f, int slope = 12)
{
    return InputSettings{enabled, highpass, gainDb, cutoff, slope};
}

// One flag sits in the nested stereo settings and switches the utility and the pan stage together.
// In the cases below, mode 0 is balance and mode 1 is equal-power pan.
StereoToolsSettings pan(int mode, float position, bool enabled = true)
{
    StereoToolsSettings s;
    s.stereo.enabled = enabled;
    s.panMode = mode;
    s.position = position;
    return s;
}

// |H| of a bilinear Butterworth high-pass of the given order.
double butterworthHighpass(double f, double fc, int order, int rate)
{
    // Both frequencies pass through tan, the bilinear transform's frequency warp, so the reference
    // matches the digital filter and not its analogue model. At f = fc, x is 1 and the result is
    // 1/sqrt(2), or -3.0103 dB, whatever the order.
    const double x = std::tan(kPi * fc / rate) / std::tan(kPi * f / rate);
    return 1.0 / std::sqrt(1.0 + std::pow(x, 2 * order));
}

// Feeds a constant and drops the output: the point is to move glides and fades on by an exact
// number of frames.
template <class P> void run(P &p, int frames, float l = 0.1f, float r = 0.1f)
{
    for (int n = 0; n < frames; ++n) {
        float a = l, b = r;
        p.process(a, b);
    }
}

} // namespace

TEST(InputProcessor, DisabledIsUnityWithoutHighpassWhateverItsFieldsSay)
{
    InputProcessor p(48000);
    // The fields must be in range although the processor is disabled, because configure checks
    // them either way.
    ASSERT_TRUE(p.configure(input(false, true, -30.0f, 300.0f, 48)));
    p.reset();
    for (double f : {20.0, 300.0, 10000.0})
        EXPECT_EQ(p.responseMagnitude(f), 1.0);
    // The comparison is exact, so a tiny sample must not be flushed to zero and one above full
    // scale must not be clipped.
    const float xs[] = {0.3f, -0.7f, 1e-20f, 5.0f};
    for (float x : xs) {
        float l = x, r = -x;
        p.process(l, r);
        EXPECT_EQ(l, x);
        EXPECT_EQ(r, -x);
    }
}

TEST(InputProcessor, GainGlidesWithAn8msTimeConstant)
{
    for (int rate : {44100, 48000, 96000}) {
        InputProcessor p(rate);
        ASSERT_TRUE(p.configure(input(true, false, -20.0f)));
        // rate / 125 is 8 ms in whole frames: 384 at 48 kHz, but 352 instead of 352.8 at 44.1 kHz.
        // The expected value therefore divides by the exact 0.008 * rate.
        const int tau = rate / 125;
        run(p, tau);
        // After one time constant, e^-1 of the step is left.
        float l = 1.0f, r = 1.0f;
        p.process(l, r);
        // The gain starts at 1 and heads for 0.1 (-20 dB). The measured sample is itself one more
        // step, hence tau + 1: at 48 kHz, 0.1 + 0.9 * exp(-385/384) is about 0.430.
        const double expected = 0.1 + 0.9 * std::exp(-(tau + 1.0) / (0.008 * rate));
        EXPECT_NEAR(l, expected, 1e-5) << rate;
        p.reset();
        l = r = 1.0f;
        p.process(l, r);
        EXPECT_NEAR(l, 0.1, 1e-7) << "a reset lets the gain jump";
        EXPECT_NEAR(p.responseMagnitude(1000), 0.1, 1e-7);
    }
}

TEST(InputProcessor, HighpassFadesInAndASlopeChangeFadesToTheLongerCascade)
{
    InputProcessor p(48000);
    ASSERT_TRUE(p.configure(input(true, true, 0.0f, 200.0f, 12)));
    EXPECT_EQ(p.responseMagnitude(100), 1.0) << "the flat bank is heard while the high-pass fades in";
    // 384 frames are 8 ms at 48 kHz, the whole fade.
    run(p, 384);
    EXPECT_NEAR(p.responseMagnitude(100), butterworthHighpass(100, 200, 2, 48000), 1e-9);
    EXPECT_NEAR(20 * std::log10(p.responseMagnitude(200)), -3.0103, 1e-3);

    // A slope of 12 dB per octave is order 2 and 48 is order 8. Until the last fade frame has run,
    // responseMagnitude still reports the old order.
    ASSERT_TRUE(p.configure(input(true, true, 0.0f, 200.0f, 48)));
    run(p, 383);
    EXPECT_NEAR(p.responseMagnitude(100), butterworthHighpass(100, 200, 2, 48000), 1e-9) << "one frame left";
    run(p, 1);
    EXPECT_NEAR(p.responseMagnitude(100), butterworthHighpass(100, 200, 8, 48000), 1e-9);

    // Measured: a 60 Hz sine through the four-section cascade.
    p.reset();
    // The first second is left out of the peak so that the filter's start-up transient has died
    // away. The expected level is about 84 dB down, far below that transient.
    double peak = 0.0;
    for (int n = 0; n < 96000; ++n) {
        float l = static_cast<float>(std::sin(2 * kPi * 60 * n / 48000)), r = l;
        p.process(l, r);
        if (n > 48000)
            peak = std::max(peak, double(std::abs(l)));
    }
    EXPECT_NEAR(20 * std::log10(peak), 20 * std::log10(butterworthHighpass(60, 200, 8, 48000)), 0.1);
}

TEST(InputProcessor, RefusesFieldsOutOfRangeAndKeepsItsSettings)
{
    // Each row breaks a single field. The last has both switches off and is still refused for its
    // slope of 0.
    const InputSettings bad[] = {
        input(true, true, 24.5f), input(true, true, -60.5f), input(true, true, kNaN),
        input(true, true, 0, 19.9f), input(true, true, 0, 300.5f), input(true, true, 0, kNaN),
        input(true, true, 0, 80, 18), input(false, false, 0, 80, 0),
    };
    InputProcessor p(44100);
    ASSERT_TRUE(p.configure(input(true, false, -6.0f)));
    p.reset();
    for (const InputSettings &s : bad) {
        EXPECT_FALSE(p.configure(s)) << s.gainDb << " " << s.cutoffHz << " " << s.slope;
        EXPECT_EQ(p.settings().gainDb, -6.0f);
    }
    // Checks the gain in use as well as the stored settings: a refused call must not have reached
    // either.
    EXPECT_NEAR(p.responseMagnitude(1000), std::pow(10.0, -6.0 / 20), 1e-9);
}

TEST(StereoTools, PanAndBalanceGainsAfterTheUtility)
{
    struct Case {
        const char *name;
        StereoToolsSettings s;
        float l, r, outL, outR;
    };
    const float h = 0.70710677f;
    // Mode 1 sums to mono before panning, (0.4 + 0.2) / 2 = 0.3. Mode 0 keeps the channels apart
    // and turns down the side moved away from: at 0.25 the left gain is 0.75, so 0.4 becomes 0.3.
    const Case cases[] = {
        {"equal-power centre", pan(1, 0.0f), 0.4f, 0.2f, h * 0.3f, h * 0.3f},
        {"equal-power right", pan(1, 1.0f), 0.4f, 0.2f, 0.0f, 0.3f},
        {"equal-power left", pan(1, -1.0f), 0.4f, 0.2f, 0.3f, 0.0f},
        {"balance -0.5", pan(0, -0.5f), 0.4f, 0.2f, 0.4f, 0.1f},
        {"balance 0.25", pan(0, 0.25f), 0.4f, 0.2f, 0.3f, 0.2f},
        {"off: no sum, unity", pan(1, 1.0f, false), 0.4f, 0.2f, 0.4f, 0.2f},
    };
    for (const Case &c : cases) {
        StereoTools t(48000);
        ASSERT_TRUE(t.configure(c.s)) << c.name;
        // Lands the gains on their targets, so that a single frame shows the final values.
        t.reset();
        float l = c.l, r = c.r;
        t.process(l, r);
        EXPECT_NEAR(l, c.outL, 1e-6) << c.name;
        EXPECT_NEAR(r, c.outR, 1e-6) << c.name;
    }
}

TEST(StereoTools, GainsGlideAndDisablingReturnsToUnity)
{
    StereoTools t(96000);
    ASSERT_TRUE(t.configure(pan(0, -1.0f)));
    t.reset();
    float l = 0.5f, r = 0.5f;
    t.process(l, r);
    EXPECT_EQ(r, 0.0f);
    ASSERT_TRUE(t.configure(pan(0, -1.0f, false)));
    // These 767 frames and the measured one make 768, which is 8 ms at 96 kHz. The right gain has
    // then climbed from 0 to 1 - 1/e, about 0.632.
    run(t, 768 - 1);
    l = r = 0.5f;
    t.process(l, r);
    EXPECT_NEAR(r, 0.5 * (1.0 - std::exp(-1.0)), 1e-5) << "one 8 ms time constant";
    EXPECT_EQ(l, 0.5f);
}

TEST(StereoTools, RefusesOutOfRangeAndCleansInput)
{
    StereoTools t(44100);
    ASSERT_TRUE(t.configure(pan(0, 0.5f)));
    StereoToolsSettings wide = pan(0, 0.0f);
    // Mode and position are fine here, so the refusal shows that configure checks the nested
    // utility settings too.
    wide.stereo.width = 3.0f;
    const StereoToolsSettings bad[] = {pan(0, 1.5f), pan(0, kNaN), pan(2, 0.0f), pan(-1, 0.0f), wide};
    for (const auto &s : bad)
        EXPECT_FALSE(t.configure(s));
    EXPECT_EQ(t.settings().position, 0.5f);

    t.reset();
    float l = kNaN, r = std::numeric_limits<float>::infinity();
    t.process(l, r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
}

TEST(FreeProcessors, UnsupportedRatesThrowTheirText)
{
    for (int rate : {32000, 88200}) {
        // EXPECT_THROW can't compare the message, so the text is checked by hand; ADD_FAILURE
        // covers a constructor that returns normally.
        try {
            InputProcessor p(rate);
            ADD_FAILURE() << rate;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "free effects require 44.1/48/96 kHz");
        }
        EXPECT_THROW(StereoTools t(rate), std::invalid_argument);
    }
}

TEST(FreeProcessors, InputAndStereoToolsAreRealtimeSafe)
{
    InputProcessor in(48000);
    StereoTools st(48000);
    // Starts after both constructors, which may allocate.
    parv::testing::RealtimeGuard guard;
    for (int n = 0; n < 4000; ++n) {
        // Eight settings changes, 500 frames apart, so an 8 ms fade (384 frames) can end before
        // the next one starts.
        if (n % 500 == 0) {
            in.configure(input(true, (n / 500) % 2 == 0, -3.0f * (n / 500), 100.0f, 12 * (1 + (n / 500) % 4)));
            st.configure(pan((n / 500) % 2, 0.1f * (n / 500 - 4)));
        }
        float l = 0.2f, r = -0.1f;
        in.process(l, r);
        st.process(l, r);
    }
    in.reset();
    st.reset();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}
