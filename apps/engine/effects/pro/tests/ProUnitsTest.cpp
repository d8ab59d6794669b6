// The pro chain's units: the compressor's static curve, its flat band split and its layout lock, the
// equaliser's glide and measured response, the auto level's steering and hold, the background
// balance's rules, and the real-time rule for all of them.

#include "effects/pro/AutoLevel.h"
#include "effects/pro/BackgroundBalance.h"
#include "effects/pro/MultibandCompressor.h"
#include "effects/pro/ProEq.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

using namespace parv::pro;

namespace {

constexpr double kPi = std::numbers::pi;

// Sets the ratio in all band slots, also those past bandCount. Threshold, knee and crossovers keep
// the defaults of MultibandSettings, and the expected values in the curve test depend on them.
MultibandSettings compressor(int bands, float ratio = 2.0f)
{
    MultibandSettings s;
    s.enabled = true;
    s.bandCount = bands;
    for (auto &band : s.bands)
        band.ratio = ratio;
    return s;
}

// Takes an amplitude ratio, which must be above zero: 0.5 gives about -6.02 dB and 0 gives minus
// infinity.
double db(double x)
{
    return 20.0 * std::log10(x);
}

// Gain in dB of a steady sine through `p` (anything with process(l, r)), after `settle` frames,
// measured by correlation over whole periods of the right channel and the left.
template <class P> double sineGainDb(P &p, double f, int rate, int settle, double amplitude = 0.1)
{
    // Aims at about a tenth of a second: 60 Hz gives 6 periods, which are 4800 frames at 48000.
    // Below 20 Hz a single period is used.
    const int periods = std::max(1, int(f / 10.0));
    const int span = int(std::lround(periods * rate / f));
    std::complex<double> acc[2]{};
    for (int n = 0; n < settle + span; ++n) {
        const float x = float(amplitude * std::sin(2 * kPi * f * n / rate));
        float l = x, r = x;
        p.process(l, r);
        if (n >= settle) {
            // Correlating with a complex wave finds the sine whatever phase shift the processor
            // adds. Over whole periods the double-frequency part cancels; a broken period would
            // leave some of it in the result.
            const std::complex<double> e = std::polar(1.0, -2 * kPi * f * n / rate);
            acc[0] += double(l) * e;
            acc[1] += double(r) * e;
        }
    }
    // A sine of amplitude A sums to A * span / 2 in magnitude, hence the factor 2 and the
    // divisions by span and amplitude.
    const double gl = 2.0 * std::abs(acc[0]) / span / amplitude;
    const double gr = 2.0 * std::abs(acc[1]) / span / amplitude;
    // Both channels got the same samples, so differing gains would mean that they are not treated
    // alike.
    EXPECT_NEAR(gl, gr, 1e-6 * gl) << f;
    return db(gl);
}

} // namespace

TEST(MultibandCompressor, OneBandFollowsTheKneeCurveWithoutSplittingOrDelaying)
{
    // Threshold -18 dB, ratio 2, knee 6: a steady -12 dB level is outside the knee, -18 dB inside it.
    struct Case {
        float levelDb;
        // Above the knee the reduction is the excess times 1 - 1/ratio: -12 dB is 6 over, which
        // gives 3, and -6 dB is 12 over, which gives 6. At the threshold the quadratic knee gives
        // 0.5 * 3 * 3 / (2 * 6) = 0.375. -30 dB lies below the knee.
        float reductionDb;
    } const cases[] = {{-12.0f, 3.0f}, {-18.0f, 0.375f}, {-30.0f, 0.0f}, {-6.0f, 6.0f}};
    for (auto c : cases) {
        MultibandCompressor m(48000);
        ASSERT_TRUE(m.configure(compressor(1)));
        const float x = std::pow(10.0f, c.levelDb / 20.0f);
        float l = 0, r = 0;
        for (int n = 0; n < 48000; ++n) {
            // process overwrites both values, so they are set again each frame. A constant has
            // equal peak and RMS level, and the opposite signs would cancel in a detector that
            // summed the channels.
            l = x;
            r = -x;
            m.process(l, r);
        }
        EXPECT_NEAR(m.reductionDb(0), c.reductionDb, 1e-3) << c.levelDb;
        EXPECT_NEAR(db(l / x), -c.reductionDb, 1e-3) << c.levelDb;
        EXPECT_FLOAT_EQ(r, -l);
    }
    // No split: the first frame of an impulse comes straight out.
    MultibandCompressor m(48000);
    // Ratio 1 asks for no reduction, so the single band must return the frame bit for bit.
    ASSERT_TRUE(m.configure(compressor(1, 1.0f)));
    float l = 0.5f, r = 0.25f;
    m.process(l, r);
    EXPECT_EQ(l, 0.5f);
    EXPECT_EQ(r, 0.25f);
}

TEST(MultibandCompressor, WithRatioOneTheBandsSumFlat)
{
    constexpr int kRate = 48000;
    // 32768 frames are about 0.68 s. The impulse response has to die away within them, because a
    // cut tail would appear as ripple in the sum.
    constexpr int kLength = 1 << 15;
    for (int bands : {2, 3, 4}) {
        MultibandCompressor m(kRate);
        // With ratio 1 no band changes its gain, so what remains to measure is the split and the
        // summing.
        ASSERT_TRUE(m.configure(compressor(bands, 1.0f)));
        std::vector<double> h(kLength);
        for (int n = 0; n < kLength; ++n) {
            float l = n == 0 ? 1.0f : 0.0f, r = l;
            m.process(l, r);
            h[n] = l;
        }
        // Evaluates the spectrum of the impulse response directly, in steps of 10 percent from 20
        // Hz to below 20 kHz. Only the magnitude counts, so the bands together may still shift the
        // phase.
        for (double f = 20.0; f < 20000.0; f *= 1.1) {
            std::complex<double> sum{};
            for (int n = 0; n < kLength; ++n)
                sum += h[n] * std::polar(1.0, -2 * kPi * f * n / kRate);
            EXPECT_NEAR(db(std::abs(sum)), 0.0, 0.01) << bands << " bands at " << f << " Hz";
        }
    }
}

TEST(MultibandCompressor, RefusesBadRecordsWhole)
{
    auto crossovers = [](float a, float b) {
        MultibandSettings s = compressor(3);
        s.crossovers = {a, b, 6000.0f};
        return s;
    };
    MultibandSettings unusedRange = compressor(2);
    // Two bands are in use, yet a bad range in the fourth slot must still refuse the record.
    unusedRange.bands[3].rangeDb = 30.0f;
    MultibandSettings nan = compressor(2);
    // A NaN is refused even in a crossover that two bands do not use, unlike the merely
    // out-of-range values further down.
    nan.crossovers[2] = std::numeric_limits<float>::quiet_NaN();
    MultibandSettings five = compressor(4);
    five.bandCount = 5;
    MultibandSettings tooHigh = compressor(2);
    tooHigh.crossovers[0] = 19300.0f; // above 0.4 × 48000
    for (const MultibandSettings &bad : {crossovers(250.0f, 320.0f), unusedRange, nan, five, tooHigh}) {
        MultibandCompressor m(48000);
        // Saved before the attempt, to show that a refused record changes neither the band count
        // nor the crossovers.
        const MultibandSettings before = m.settings();
        EXPECT_FALSE(m.configure(bad));
        EXPECT_EQ(m.settings().bandCount, before.bandCount);
        EXPECT_EQ(m.settings().crossovers, before.crossovers);
    }
    MultibandCompressor m(48000);
    // 330 Hz above 250 Hz is accepted where 320 Hz was refused as too close, so the least spacing
    // lies between the two.
    EXPECT_TRUE(m.configure(crossovers(250.0f, 330.0f)));
    // Only the crossovers in use are checked against the limits.
    MultibandSettings oneBand = compressor(1);
    oneBand.crossovers = {5.0f, 5.0f, 5.0f};
    EXPECT_TRUE(m.configure(oneBand));
}

TEST(MultibandCompressor, LayoutLocksOnceRunningUntilReset)
{
    MultibandCompressor m(48000);
    ASSERT_TRUE(m.configure(compressor(3)));
    MultibandSettings other = compressor(3);
    other.crossovers[1] = 3000.0f;
    float l = 0.1f, r = 0.1f;
    // One processed frame is enough to lock the band count and the crossovers.
    m.process(l, r);
    EXPECT_FALSE(m.configure(other));
    EXPECT_FALSE(m.configure(compressor(2)));
    MultibandSettings sameLayout = compressor(3, 4.0f);
    EXPECT_TRUE(m.configure(sameLayout)); // band dynamics may still change
    m.reset();
    // The same record was refused before the reset, so it is the reset that lifts the lock.
    EXPECT_TRUE(m.configure(other));

    // A disabled compressor passes frames untouched and does not lock.
    MultibandCompressor off(48000);
    l = 0.3f, r = -0.2f;
    off.process(l, r);
    EXPECT_EQ(l, 0.3f);
    EXPECT_EQ(r, -0.2f);
    EXPECT_FALSE(off.started());
}

TEST(ProEq, GainsGlideAtTheSlewAndTheHeardResponseMatchesTheSections)
{
    constexpr int kRate = 48000;
    ProEq eq(kRate);
    ASSERT_TRUE(eq.configure({0.0f, 0.0f, 6.0f, 1.0f}));
    float l = 0, r = 0;
    // Updates come every 48000 / 200 = 240 frames. This loop runs 239, and the single call after
    // it triggers the first step: 1 dB per second over 5 ms is 0.005 dB.
    for (int n = 0; n < kRate / 200 - 1; ++n)
        eq.process(l, r);
    EXPECT_EQ(eq.currentHighDb(), 0.0f); // the first update comes after rate/200 - 1 frames
    eq.process(l, r);
    EXPECT_NEAR(eq.currentHighDb(), 0.005f, 1e-6f);
    // Together with the 240 frames already run this makes 144000, exactly 3 s and so 3 dB at this
    // slew.
    for (int n = 0; n < 3 * kRate - kRate / 200; ++n)
        eq.process(l, r);
    EXPECT_NEAR(eq.currentHighDb(), 3.0f, 0.01f);
    for (int n = 0; n < 3 * kRate; ++n)
        eq.process(l, r);
    EXPECT_FLOAT_EQ(eq.currentHighDb(), 6.0f);

    struct Case {
        EqSettings settings;
        double f;
    } const cases[] = {{{-6.0f, 0.0f, 0.0f, 1.0f}, 60.0},
                       {{0.0f, 4.0f, 0.0f, 1.0f}, 1500.0},
                       {{0.0f, 0.0f, 6.0f, 1.0f}, 10000.0},
                       {{3.0f, -5.0f, 2.0f, 1.0f}, 700.0},
                       {{3.0f, -5.0f, 2.0f, 1.0f}, 4000.0}};
    for (const auto &c : cases) {
        ProEq p(kRate);
        ASSERT_TRUE(p.configure(c.settings));
        // The largest glide here, 6 dB at 1 dB per second, takes 6 s. Settling for 7 s leaves the
        // filters a second at their final gains, so the measurement can be held against
        // responseDb.
        const double measured = sineGainDb(p, c.f, kRate, 7 * kRate);
        EXPECT_NEAR(measured, p.responseDb(c.f), 0.01) << c.f;
        // Exact equality: the glide has to land on the target, not stop just short of it or swing
        // around it.
        EXPECT_EQ(p.currentLowDb(), c.settings.lowDb);
        EXPECT_EQ(p.currentMidDb(), c.settings.midDb);
        EXPECT_EQ(p.currentHighDb(), c.settings.highDb);
    }
    // The shelves reach their gains far from their corners.
    ProEq p(kRate);
    ASSERT_TRUE(p.configure({-6.0f, 0.0f, 6.0f, 1.0f}));
    // Called only to run the glide to its end; the measured gain is not used.
    sineGainDb(p, 1000.0, kRate, 7 * kRate);
    EXPECT_NEAR(p.responseDb(20.0), -6.0, 0.1);
    EXPECT_NEAR(p.responseDb(20000.0), 6.0, 0.3);
}

TEST(ProEq, RefusesOutOfRangeAndResetsToIdentity)
{
    ProEq eq(48000);
    // Each record has one bad field: a gain beyond 6 dB either way, a NaN, or a slew that is too
    // slow or too fast.
    for (EqSettings bad : {EqSettings{6.5f, 0, 0, 1}, EqSettings{0, -7, 0, 1}, EqSettings{0, 0, NAN, 1},
                           EqSettings{0, 0, 0, 0.001f}, EqSettings{0, 0, 0, 2}})
        EXPECT_FALSE(eq.configure(bad));
    // Still 1, so neither of the refused slews, 0.001 and 2, was stored.
    EXPECT_EQ(eq.settings().slewDbPerSecond, 1.0f);
    ASSERT_TRUE(eq.configure({6, 6, 6, 1}));
    float l = 0.1f, r = 0.1f;
    for (int n = 0; n < 48000; ++n)
        eq.process(l, r);
    // One second at 1 dB per second brings the gain close to 1 dB, which gives the reset something
    // to clear.
    EXPECT_GT(eq.currentMidDb(), 0.9f);
    eq.reset();
    // The reset drops the gain at once instead of gliding back, and the response is flat with it.
    // That is why the guarded samples below can be compared exactly.
    EXPECT_EQ(eq.currentMidDb(), 0.0f);
    EXPECT_EQ(eq.responseDb(1500.0), 0.0);
    // Non-finite and oversized input is guarded, not propagated.
    l = std::numeric_limits<float>::infinity();
    r = -1000.0f;
    eq.process(l, r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, -64.0f);
}

TEST(AutoLevel, SteersTowardTheTargetWithinItsLimitsAndHoldsWithoutVoice)
{
    constexpr int kRate = 48000;
    struct Case {
        float levelDb;
        // The wanted gain is -18 minus the level, held between 6 dB up and 12 dB down: -30 wants
        // 12 and gets 6, -20 gets 2, -10 gets -8, and 0 wants -18 and gets -12.
        float expectedDb;
    } const cases[] = {{-30.0f, 6.0f}, {-20.0f, 2.0f}, {-10.0f, -8.0f}, {0.0f, -12.0f}};
    for (auto c : cases) {
        AutoLevel a(kRate);
        ASSERT_TRUE(a.configure({true, -18.0f, 6.0f, 12.0f, 3.0f}));
        const float x = std::pow(10.0f, c.levelDb / 20.0f);
        float gain = 1.0f;
        // Alternating signs keep the magnitude constant and the mean at zero, so peak and RMS
        // level agree with levelDb.
        for (int n = 0; n < kRate; ++n)
            gain = a.process(n % 2 ? x : -x, true);
        EXPECT_LE(std::fabs(a.gainDb()), 3.0f + 1e-3f) << "speed bounds the first second";
        // The longest way, 12 dB at 3 dB per second, takes 4 s, so 7 s in all are enough to
        // arrive.
        for (int n = 0; n < 6 * kRate; ++n)
            gain = a.process(n % 2 ? x : -x, true);
        EXPECT_NEAR(a.gainDb(), c.expectedDb, 0.02f) << c.levelDb;
        EXPECT_FLOAT_EQ(gain, std::pow(10.0f, a.gainDb() / 20.0f));
        // Without a voice the gain holds, whatever comes in.
        const float held = a.gainDb();
        // Zeros with a full-scale sample every seventh frame would move the gain if the level were
        // still followed.
        for (int n = 0; n < kRate; ++n)
            EXPECT_EQ(a.process(n % 7 ? 0.0f : 1.0f, false), gain);
        EXPECT_EQ(a.gainDb(), held);
        a.reset();
        EXPECT_EQ(a.process(0.0f, false), 1.0f);
    }
    AutoLevel off(kRate);
    ASSERT_TRUE(off.configure({false, -18.0f, 6.0f, 12.0f, 1.0f}));
    // At -60 dB with a voice present an enabled unit would start to boost; a disabled one returns
    // exactly 1.
    EXPECT_EQ(off.process(0.001f, true), 1.0f);
    for (AutoLevelSettings bad : {AutoLevelSettings{true, -8, 6, 12, 1}, AutoLevelSettings{true, -18, 7, 12, 1},
                                  AutoLevelSettings{true, -18, 6, 13, 1}, AutoLevelSettings{true, -18, 6, 12, 0.05f},
                                  AutoLevelSettings{true, NAN, 6, 12, 1}})
        EXPECT_FALSE(off.configure(bad));
}

TEST(BackgroundBalance, FollowsTheVoiceWithinItsCutAndKeepsItForTheSameSource)
{
    BackgroundBalance b;
    EXPECT_FALSE(b.configure({true, 0, 7, -12, 1, 8}));   // enabled needs mode 1
    EXPECT_FALSE(b.configure({true, 1, 0, -12, 1, 8}));   // and a source
    EXPECT_FALSE(b.configure({false, 0, 0, 1, 1, 8}));    // ratio above 0
    ASSERT_TRUE(b.configure({true, 1, 7, -12, 2, 8}));
    // These four updates must leave the gain alone as well as report nothing applied. The -2 dB
    // after the first good update shows that it still started from 0.
    EXPECT_FALSE(b.update(8, true, -20, -10, 1).applied); // another source
    EXPECT_FALSE(b.update(7, false, -20, -10, 1).applied);
    EXPECT_FALSE(b.update(7, true, -130, -10, 1).applied);
    EXPECT_FALSE(b.update(7, true, -20, -10, 1.5f).applied);
    // Voice -20, background -10: wants -22, limited to the 8 dB cut, reached 2 dB per unit of time.
    auto u = b.update(7, true, -20, -10, 1);
    EXPECT_TRUE(u.applied);
    EXPECT_EQ(u.sourceId, 7u);
    EXPECT_FLOAT_EQ(u.gainDb, -2.0f);
    // Four updates of 2 dB reach -8, and the others must not pass the limit.
    for (int i = 0; i < 10; ++i)
        u = b.update(7, true, -20, -10, 1);
    EXPECT_FLOAT_EQ(u.gainDb, -8.0f);
    // The levels now call for less cut, but with no time elapsed the gain cannot move. The update
    // still counts as applied.
    u = b.update(7, true, 0, -40, 0);
    EXPECT_TRUE(u.applied);
    EXPECT_FLOAT_EQ(u.gainDb, -8.0f);
    ASSERT_TRUE(b.configure({true, 1, 7, -12, 2, 5}));
    // For the same source the held gain is kept but fitted to the new 5 dB cut at once, from -8 to
    // -5. A change of source, as below, starts again from 0.
    EXPECT_FLOAT_EQ(b.gainDb(), -5.0f);
    ASSERT_TRUE(b.configure({true, 1, 9, -12, 2, 5}));
    EXPECT_FLOAT_EQ(b.gainDb(), 0.0f);
}

TEST(ProUnits, ProcessConfigureAndResetStayRealtimeSafe)
{
    ProEq eq(48000);
    AutoLevel level(48000);
    MultibandCompressor multiband(48000);
    MultibandSettings four = compressor(4);
    four.crossovers = {200.0f, 1000.0f, 5000.0f};
    // The units and the four-band record are built before the guard starts. The configure calls
    // come after it, so they fall under the real-time rule too.
    parv::testing::RealtimeGuard guard;
    ASSERT_TRUE(eq.configure({3, -2, 4, 1}));
    ASSERT_TRUE(level.configure({true, -20, 6, 12, 2}));
    ASSERT_TRUE(multiband.configure(four));
    // 4800 frames contain 20 of the equaliser's 240-frame updates, so its coefficient changes are
    // covered as well as plain filtering.
    for (int n = 0; n < 4800; ++n) {
        float l = 0.3f * std::sin(n * 0.05f), r = 0.2f * std::sin(n * 0.07f);
        eq.process(l, r);
        // The louder channel steers the level and both get the same gain, which keeps their
        // balance.
        const float g = level.process(std::fabs(l) > std::fabs(r) ? l : r, true);
        l *= g;
        r *= g;
        multiband.process(l, r);
    }
    eq.reset();
    level.reset();
    multiband.reset();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}
