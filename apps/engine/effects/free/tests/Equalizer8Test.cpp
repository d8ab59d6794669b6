// The eight-band equaliser: measured sine responses against its analytic bank response and against the
// Butterworth formula, the linear cross-fade and its length at each rate, when a change fades and when
// it does not, sections that keep their history, clicks, refusals, migration and the real-time rule.

#include "effects/free/Equalizer8.h"

#include "effects/VoiceModule.h"
#include "effects/free/FreeEffectMath.h"
#include "effects/VoiceSettings.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using parv::freefx::EqBand;
using parv::freefx::EqSettings;
using parv::freefx::Equalizer8;

namespace {

// Drives the equaliser one frame at a time and compares it with something computed separately: a
// sine fit against responseMagnitude, the Butterworth formula, twin equalisers fed the same noise,
// or a bank ticked by hand. A test that wants a settled filter calls configure and then reset,
// which puts the new bank in force with empty states; a later configure without reset starts the
// cross-fade under test. fadeRemaining, pending and settings show what a configure did before
// frames run. oneBand builds the settings, while measuredGain and maxSecondDifference turn output
// into numbers.
constexpr double kPi = std::numbers::pi;

EqSettings oneBand(int type, double hz, double db = 0.0, double q = 0.7071067811865476, int slope = 12, int index = 0)
{
    // The other seven bands stay at their defaults, which are off; tests also lift bands[0] out of
    // the result to build up a larger set.
    EqSettings s;
    EqBand &b = s.bands[index];
    b.enabled = true;
    b.type = type;
    b.frequencyHz = hz;
    b.gainDb = db;
    b.q = q;
    b.slope = slope;
    return s;
}

double dB(double linear)
{
    return 20.0 * std::log10(linear);
}

// Amplitude of a sine of frequency f through the equaliser, fitted over whole periods after it settles.
double measuredGain(Equalizer8 &eq, double f)
{
    const int rate = eq.sampleRate();
    // Clears the states and ends any fade, so one probe leaves nothing behind for the next.
    eq.reset();
    const int settle = rate;       // 1 s: every section here has decayed far below the tolerance
    const int window = rate / 10;  // 100 ms: whole periods for every f that is a multiple of 10 Hz
    double sc = 0.0, ss = 0.0;
    for (int n = 0; n < settle + window; ++n) {
        const double phase = 2.0 * kPi * f * n / rate;
        float l = static_cast<float>(0.5 * std::sin(phase));
        float r = l;
        eq.process(l, r);
        if (n >= settle) {
            // Sums the output against the cosine and sine of the input; over whole periods this
            // isolates f whatever phase the filter adds.
            sc += l * std::cos(phase);
            ss += l * std::sin(phase);
        }
    }
    // A sine of amplitude A at any phase gives a hypot of A · window / 2; the factors undo that
    // and the input's 0.5.
    return 2.0 * std::hypot(sc, ss) / window / 0.5;
}

// The largest second difference of a signal, the measure of a click.
double maxSecondDifference(const std::vector<float> &y, std::size_t from, std::size_t to)
{
    double m = 0.0;
    for (std::size_t n = std::max<std::size_t>(from, 2); n < to; ++n)
        m = std::max(m, std::abs(double(y[n]) - 2.0 * y[n - 1] + y[n - 2]));
    return m;
}

} // namespace

TEST(Equalizer8, MeasuredSinesMatchTheBankResponseForEveryTypeAndSlope)
{
    struct Case {
        int type;
        double hz, db, q;
        int slope;
    };
    const Case cases[] = {
        {0, 1000, 9, 2.0, 12},   {0, 200, -12, 0.5, 12}, {1, 300, 6, 0.7071, 12}, {2, 4000, -8, 1.0, 12},
        {3, 500, 0, 5.0, 12},    {3, 500, 0, 5.0, 24},   {3, 500, 0, 5.0, 36},    {3, 500, 0, 5.0, 48},
        {4, 2000, 0, 0.3, 12},   {4, 2000, 0, 0.3, 24},  {4, 2000, 0, 0.3, 36},   {4, 2000, 0, 0.3, 48},
        {5, 1000, 0, 4.0, 12},
    };
    // Multiples of 10 Hz, as the fit needs: 1990 makes 199 whole periods in the 100 ms window.
    const double probes[] = {60, 250, 500, 1000, 1990, 3000, 8000};
    for (const Case &c : cases) {
        Equalizer8 eq(48000);
        ASSERT_TRUE(eq.configure(oneBand(c.type, c.hz, c.db, c.q, c.slope)));
        eq.reset();
        for (double f : probes) {
            const double expected = eq.responseMagnitude(f);
            if (dB(expected) < -60.0)
                continue; // deep stop band: float output rounding, not the filter, would decide
            EXPECT_NEAR(dB(measuredGain(eq, f)), dB(expected), 0.05)
                << "type " << c.type << " slope " << c.slope << " at " << f << " Hz";
        }
    }
}

TEST(Equalizer8, PassFiltersAreButterworthCascadesWhateverTheirQ)
{
    // Bilinear Butterworth of order 2S: |H|^2 = 1 / (1 + (t / tc)^(±2·2S)), t = tan(pi f / rate).
    for (int type : {3, 4}) {
        for (int slope : {12, 24, 36, 48}) {
            // Both ends of the accepted q range must give the same curve, as pass filters ignore
            // the band's q.
            for (double q : {0.1, 18.0}) {
                Equalizer8 eq(44100);
                const double fc = 700.0;
                ASSERT_TRUE(eq.configure(oneBand(type, fc, 0.0, q, slope)));
                eq.reset();
                // Each 12 dB step is one second-order section: 48 makes four sections and order 8.
                const int order = 2 * (slope / 12);
                for (double f : {100.0, 350.0, 700.0, 1400.0, 5000.0}) {
                    const double ratio = std::tan(kPi * f / 44100) / std::tan(kPi * fc / 44100);
                    // The high-pass is the low-pass mirrored about fc, so inverting the ratio lets
                    // one formula serve both.
                    const double x = type == 3 ? 1.0 / ratio : ratio;
                    // At fc x is 1 and the result is -10·log10(2) = -3.0103 dB at each order, the
                    // value measured at the end of the test.
                    const double expected = -10.0 * std::log10(1.0 + std::pow(x, 2 * order));
                    EXPECT_NEAR(dB(eq.responseMagnitude(f)), expected, 0.01)
                        << "type " << type << " slope " << slope << " q " << q << " at " << f;
                }
            }
        }
    }
    Equalizer8 eq(48000);
    ASSERT_TRUE(eq.configure(oneBand(3, 1000, 0, 3.0, 48)));
    eq.reset();
    EXPECT_NEAR(dB(measuredGain(eq, 1000)), -3.0103, 0.05);
}

TEST(Equalizer8, CrossFadesLinearlyOverRateOver125Frames)
{
    struct Case {
        int rate, frames;
    };
    // Rate / 125 is 8 ms, with the fraction dropped: 44100 / 125 = 352.8 gives 352.
    for (const Case c : {Case{44100, 352}, Case{48000, 384}, Case{96000, 768}}) {
        const EqSettings a = oneBand(0, 1000, 12, 1.0);
        const EqSettings b = oneBand(4, 3000, 0, 1.0, 24);
        // onlyA and onlyB play the two sides of the fade on their own; they match because eq's old
        // and new banks also start with empty states at frame 0.
        Equalizer8 eq(c.rate), onlyA(c.rate), onlyB(c.rate);
        ASSERT_TRUE(eq.configure(a));
        ASSERT_TRUE(onlyA.configure(a));
        ASSERT_TRUE(onlyB.configure(b));
        eq.reset(), onlyA.reset(), onlyB.reset();
        ASSERT_TRUE(eq.configure(b));
        EXPECT_EQ(eq.fadeLength(), c.frames);
        EXPECT_EQ(eq.fadeRemaining(), c.frames);

        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (int n = 0; n < c.frames + 50; ++n) {
            const float x = noise(rng);
            float l = x, r = -x, al = x, ar = -x, bl = x, br = -x;
            eq.process(l, r);
            onlyA.process(al, ar);
            onlyB.process(bl, br);
            // The first faded frame is still pure a; past the fade w stays at 1, so the last 50
            // frames must be b alone.
            const double w = std::min(1.0, double(n) / c.frames);
            EXPECT_NEAR(l, al + (bl - al) * w, 2e-6) << c.rate << " frame " << n;
            EXPECT_NEAR(r, ar + (br - ar) * w, 2e-6) << c.rate << " frame " << n;
        }
        EXPECT_EQ(eq.fadeRemaining(), 0);
        EXPECT_DOUBLE_EQ(eq.responseMagnitude(3000), onlyB.responseMagnitude(3000));
    }
}

TEST(Equalizer8, EqualSettingsOrCoefficientsStartNoFade)
{
    const EqSettings base = oneBand(3, 120, 0, 0.7071067811865476, 24);
    struct Case {
        const char *name;
        EqSettings next;
    };
    std::vector<Case> cases;
    cases.push_back({"same settings", base});
    EqSettings disabledBand = base;
    disabledBand.bands[5].gainDb = 12.0; // band 5 is off
    disabledBand.bands[5].type = 2;
    cases.push_back({"a disabled band", disabledBand});
    EqSettings unusedGain = base;
    unusedGain.bands[0].gainDb = -9.0; // a high-pass ignores gain and q
    unusedGain.bands[0].q = 4.0;
    cases.push_back({"unused gain and q", unusedGain});

    for (const Case &c : cases) {
        Equalizer8 eq(48000);
        ASSERT_TRUE(eq.configure(base));
        eq.reset();
        ASSERT_TRUE(eq.configure(c.next)) << c.name;
        EXPECT_EQ(eq.fadeRemaining(), 0) << c.name;
        // Neither faded nor queued: the change is only stored.
        EXPECT_FALSE(eq.pending()) << c.name;
        EXPECT_TRUE(Equalizer8::same(eq.settings(), c.next)) << c.name << ": the settings are stored";
    }

    // While the whole equaliser is off, any band change leaves it flat.
    EqSettings off = base;
    off.enabled = false;
    Equalizer8 eq(48000);
    ASSERT_TRUE(eq.configure(off));
    eq.reset();
    // The band itself is on; only the master switch keeps it out of the sound.
    off.bands[2] = oneBand(0, 500, 12).bands[0];
    ASSERT_TRUE(eq.configure(off));
    EXPECT_EQ(eq.fadeRemaining(), 0);
    for (double f : {20.0, 1000.0, 24000.0})
        EXPECT_EQ(eq.responseMagnitude(f), 1.0);
}

TEST(Equalizer8, AChangeDuringAFadeWaitsForItAndOnlyTheLatestIsFadedTo)
{
    Equalizer8 eq(48000);
    const EqSettings b = oneBand(0, 1000, 6);
    const EqSettings c = oneBand(0, 1000, -6);
    // Without a reset the first configure on a flat equaliser starts a fade itself, which the 48
    // frames below leave with 336 to go.
    ASSERT_TRUE(eq.configure(b));
    for (int n = 0; n < 48; ++n) { // 1 ms
        float l = 0.1f, r = 0.1f;
        eq.process(l, r);
    }
    ASSERT_TRUE(eq.configure(oneBand(0, 1000, 18)));
    ASSERT_TRUE(eq.configure(c)); // replaces the queued one
    EXPECT_EQ(eq.fadeRemaining(), 384 - 48) << "the running fade goes on";
    EXPECT_TRUE(eq.pending());
    for (int n = 48; n < 384; ++n) {
        float l = 0.1f, r = 0.1f;
        eq.process(l, r);
    }
    // The process call that ends the first fade also starts the queued one, so the response is
    // already b's 6 dB while a new count of 384 stands.
    EXPECT_NEAR(dB(eq.responseMagnitude(1000)), 6.0, 1e-9) << "the first fade ended on its own settings";
    EXPECT_EQ(eq.fadeRemaining(), 384) << "a full second fade starts at once";
    for (int n = 0; n < 384; ++n) {
        float l = 0.1f, r = 0.1f;
        eq.process(l, r);
    }
    // One more fade lands on c; the 18 dB setting was overwritten while it waited and is never
    // reached.
    EXPECT_NEAR(dB(eq.responseMagnitude(1000)), -6.0, 1e-9);
    EXPECT_EQ(eq.fadeRemaining(), 0);
}

TEST(Equalizer8, UnchangedSectionsKeepTheirHistoryAcrossAFade)
{
    // A slow ringing high-pass first, a fast bell last: change only the bell. Once the bell's short
    // restart has died away, the output equals an equaliser that had the new bell all along, which holds
    // only if the high-pass sections carried their states over.
    EqSettings before = oneBand(3, 25, 0, 0.7071067811865476, 48);
    before.bands[7] = oneBand(0, 3000, 6, 0.7).bands[0];
    EqSettings after = before;
    after.bands[7].gainDb = -6.0;

    Equalizer8 eq(48000), reference(48000);
    ASSERT_TRUE(eq.configure(before));
    // The reference has the new bell from the start and hears the same noise, so a difference can
    // only come from the change.
    ASSERT_TRUE(reference.configure(after));
    eq.reset(), reference.reset();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    const int change = 9600, check = change + 384 + 2400; // 50 ms after the fade
    double worst = 0.0;
    // The comparison runs over the 4800 frames from check on. One period at 25 Hz lasts 1920
    // frames, so a high-pass restarted at the change would still be ringing at check.
    for (int n = 0; n < check + 4800; ++n) {
        if (n == change) {
            ASSERT_TRUE(eq.configure(after));
        }
        const float x = noise(rng);
        float l = x, r = x, rl = x, rr = x;
        eq.process(l, r);
        reference.process(rl, rr);
        if (n >= check)
            worst = std::max(worst, double(std::abs(l - rl)));
    }
    EXPECT_LT(worst, 1e-5);
}

TEST(Equalizer8, GainAndSlopeChangesOnASineLeaveNoClick)
{
    struct Case {
        const char *name;
        EqSettings from, to;
    };
    const Case cases[] = {
        {"bell gain", oneBand(0, 1000, 9, 1.0), oneBand(0, 1000, -9, 1.0)},
        {"high-pass slope", oneBand(3, 400, 0, 0.7071, 12), oneBand(3, 400, 0, 0.7071, 48)},
        {"switched off", oneBand(2, 800, 12, 0.7), [] {
             EqSettings s = oneBand(2, 800, 12, 0.7);
             s.enabled = false;
             return s;
         }()},
    };
    for (const Case &c : cases) {
        Equalizer8 eq(48000);
        ASSERT_TRUE(eq.configure(c.from));
        eq.reset();
        // The fade ends 384 frames after the change, long before the last 2400 frames that stand
        // for the new steady state.
        const int change = 4800, total = 14400;
        std::vector<float> y(total);
        for (int n = 0; n < total; ++n) {
            if (n == change) {
                ASSERT_TRUE(eq.configure(c.to));
            }
            float l = static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * n / 48000)), r = l;
            eq.process(l, r);
            y[n] = l;
        }
        // The level may rise or fall with the change, so the larger steady value on either side is
        // the measure, and a quarter above it is allowed.
        const double steady = std::max(maxSecondDifference(y, 2400, change), maxSecondDifference(y, total - 2400, total));
        EXPECT_LE(maxSecondDifference(y, change, total), steady * 1.25) << c.name;
    }
}

TEST(Equalizer8, RefusesBadBandsWhetherEnabledOrNotAndChangesNothing)
{
    struct Case {
        const char *name;
        int rate;
        EqBand band;
    };
    auto band = [](int type, double hz, double db, double q, int slope) {
        // Disabled by its first field, so each refusal comes from a band that would not be heard.
        return EqBand{false, type, hz, db, q, slope};
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cap is the lower of 0.45 of the rate and 20000 Hz: 20000 fails at 44100, where it is
    // 19845, and 20000.5 fails at 96000, where the rate alone would allow 43200.
    const Case cases[] = {
        {"type 6", 48000, band(6, 1000, 0, 1, 12)},
        {"19.9 Hz", 48000, band(0, 19.9, 0, 1, 12)},
        {"above 0.45 rate", 44100, band(0, 20000, 0, 1, 12)},
        {"above 20 kHz", 96000, band(0, 20000.5, 0, 1, 12)},
        {"NaN frequency", 48000, band(0, nan, 0, 1, 12)},
        {"18.5 dB", 48000, band(0, 1000, 18.5, 1, 12)},
        {"q 0.05", 48000, band(0, 1000, 0, 0.05, 12)},
        {"q 19", 48000, band(0, 1000, 0, 19, 12)},
        {"slope 30", 48000, band(3, 1000, 0, 1, 30)},
    };
    for (const Case &c : cases) {
        Equalizer8 eq(c.rate);
        const EqSettings accepted = oneBand(0, 1000, 6);
        ASSERT_TRUE(eq.configure(accepted));
        eq.reset();
        EqSettings bad = accepted;
        bad.bands[4] = c.band; // disabled, still checked
        EXPECT_FALSE(eq.configure(bad)) << c.name;
        bad.enabled = false;
        // Turning the whole equaliser off does not waive the band checks either.
        EXPECT_FALSE(eq.configure(bad)) << c.name;
        EXPECT_TRUE(Equalizer8::same(eq.settings(), accepted)) << c.name;
        EXPECT_EQ(eq.fadeRemaining(), 0) << c.name;
    }
    EXPECT_TRUE(Equalizer8(96000).configure(oneBand(0, 20000, 0)));
}

TEST(Equalizer8, ResponseQueriesAndRates)
{
    Equalizer8 flat(48000);
    for (double f : {0.0, 20.0, 1000.0, 24000.0})
        EXPECT_EQ(flat.responseMagnitude(f), 1.0);
    // 0 marks a frequency with no answer: negative, above half the rate or not finite. 24000
    // itself, half of 48000, still answers.
    for (double f : {-1.0, 24000.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(flat.responseMagnitude(f), 0.0) << f;

    for (int rate : {32000, 22050, 0, 192000}) {
        try {
            Equalizer8 eq(rate);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << rate << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "free effects require 44.1/48/96 kHz");
        }
    }
}

TEST(Equalizer8, NonFiniteInputAndOverflowStayFinite)
{
    Equalizer8 eq(48000);
    ASSERT_TRUE(eq.configure(oneBand(0, 1000, 18, 18)));
    eq.reset();
    const float big = std::numeric_limits<float>::max();
    // One equaliser takes them in turn, so the closing 0.25 also shows that the earlier values
    // left no NaN or infinity in the states.
    const float inputs[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), big, -big,
                            big, 0.25f};
    for (float x : inputs) {
        float l = x, r = -x;
        eq.process(l, r);
        EXPECT_TRUE(std::isfinite(l) && std::isfinite(r)) << x;
    }
    // Full-scale input on a ringing +18 dB bell: the output is clamped into float's range, never infinite.
    for (int n = 0; n < 4800; ++n) {
        float l = n % 24 < 12 ? big : -big, r = l;
        eq.process(l, r);
        ASSERT_TRUE(std::isfinite(l) && std::isfinite(r)) << n;
    }
}

TEST(Equalizer8, EachChannelRunsTheSectionTickExactlyAndOnItsOwn)
{
    // The frame path runs both channels at once; each must still be exactly a bank tick of its own
    // channel: through full-scale bursts on the right only, and through the silence in which the left
    // channel's states decay and are flushed to 0.
    EqSettings s = oneBand(0, 1000, 18, 18);
    s.bands[2] = oneBand(1, 200, -6, 0.9).bands[0];
    s.bands[5] = oneBand(3, 40, 0, 0.7071067811865476, 24).bands[0];
    Equalizer8 eq(48000);
    ASSERT_TRUE(eq.configure(s));
    eq.reset();

    auto set = [](Equalizer8::Biquad &b, const std::array<double, 5> &c) {
        b.b0 = c[0], b.b1 = c[1], b.b2 = c[2], b.a1 = c[3], b.a2 = c[4];
    };
    Equalizer8::Bank bank;
    // Section counts follow the settings above: one each for bands 0 and 2, two for the 24 dB
    // high-pass in band 5. coefficients takes q before gain, the reverse of oneBand.
    bank.sectionCount[0] = 1, bank.sectionCount[2] = 1, bank.sectionCount[5] = 2;
    set(bank.sections[0][0], parv::VoiceModule::coefficients(0, 1000, 18, 18, 48000));
    set(bank.sections[2][0], parv::VoiceModule::coefficients(1, 200, 0.9, -6, 48000));
    // The two section q values of a fourth-order Butterworth: 1 / (2·cos(22.5°)) = 0.5412 and 1 /
    // (2·cos(67.5°)) = 1.3066.
    for (int k = 1; k <= 2; ++k)
        set(bank.sections[5][k - 1],
            parv::VoiceModule::coefficients(3, 40, 1.0 / (2.0 * std::cos((2 * k - 1) * kPi / 8.0)), 0, 48000));

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    const float big = std::numeric_limits<float>::max();
    int mismatches = 0, flushedToZero = 0;
    for (int n = 0; n < 96000; ++n) {
        // 0.1 s of noise, then 1.9 s of silence for the left states to decay in.
        const float left = n < 4800 ? noise(rng) : 0.0f;
        // Once per 0.1 s, 24 frames of the largest float with alternating sign; leakage into the
        // left channel would break its exact match.
        const float right = n % 4800 < 24 ? (n % 2 ? big : -big) : noise(rng);
        float l = left, r = right;
        eq.process(l, r);
        const float wantL = parv::freefx::toSample(Equalizer8::tick(bank, left, 0));
        const float wantR = parv::freefx::toSample(Equalizer8::tick(bank, right, 1));
        mismatches += l != wantL || r != wantR;
        flushedToZero += n > 4800 && wantL == 0.0f;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(flushedToZero, 0); // the left channel did decay far enough to be flushed
}

TEST(Equalizer8, MigratesTheSixBandVoiceEqualizer)
{
    parv::VoiceSettings v;
    v.eqType[0] = 3;
    v.eqDb[2] = -4.5f;
    v.eqBandEnabled[4] = false;
    EqSettings e;
    ASSERT_TRUE(Equalizer8::migrateSix(v, e));
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.bands[0].type, 3);
    EXPECT_EQ(e.bands[2].gainDb, -4.5);
    EXPECT_DOUBLE_EQ(e.bands[1].frequencyHz, 200.0);
    EXPECT_FALSE(e.bands[4].enabled);
    // The six-band source has nothing for bands 6 and 7; they come out off.
    EXPECT_FALSE(e.bands[6].enabled);
    EXPECT_EQ(e.bands[7].frequencyHz, 1000.0);
    v.eq = false;
    ASSERT_TRUE(Equalizer8::migrateSix(v, e));
    EXPECT_FALSE(e.enabled);

    // Snapshot of a valid result: a refusal must leave the target record as it was.
    const EqSettings untouched = e;
    struct Case {
        const char *name;
        void (*edit)(parv::VoiceSettings &);
    };
    // Settings the eight bands cannot express: their pass filters ignore q, for example, so a q of
    // 0.8 would be lost.
    const Case refused[] = {
        {"dynamic band", [](parv::VoiceSettings &s) { s.eqDynamic[3] = true; }},
        {"high-pass with q 0.8", [](parv::VoiceSettings &s) { s.eqType[1] = 3, s.eqQ[1] = 0.8f; }},
        {"type 6", [](parv::VoiceSettings &s) { s.eqType[5] = 6; }},
        {"slope 6", [](parv::VoiceSettings &s) { s.eqSlope[2] = 6; }},
    };
    for (const Case &c : refused) {
        parv::VoiceSettings bad;
        c.edit(bad);
        EXPECT_FALSE(Equalizer8::migrateSix(bad, e)) << c.name;
        EXPECT_TRUE(Equalizer8::same(e, untouched)) << c.name;
    }

    parv::VoiceSettings high;
    // migrateSix takes no sample rate, so 20000 Hz passes there and configure decides: 19845 is
    // the limit at 44100, 20000 at 48000.
    high.eqHz[5] = 20000.0f;
    ASSERT_TRUE(Equalizer8::migrateSix(high, e));
    EXPECT_FALSE(Equalizer8(44100).configure(e));
    EXPECT_TRUE(Equalizer8(48000).configure(e));
}

TEST(Equalizer8, ProcessConfigureAndResetAreRealtimeSafe)
{
    Equalizer8 eq(48000);
    EqSettings s = oneBand(3, 80, 0, 0.7071, 48);
    for (int b = 1; b < 8; ++b)
        s.bands[b] = oneBand(0, 200.0 * b, 3.0, 1.0).bands[0];
    // Declared after construction, so only the calls below are counted.
    parv::testing::RealtimeGuard guard;
    for (int n = 0; n < 2000; ++n) {
        if (n % 100 == 0) {
            // At n = 100 band 4 goes from 3 to 2 dB while the fade from n = 0 has 284 frames left,
            // so the queueing path runs under the guard as well.
            s.bands[n % 8].gainDb = (n / 100) % 2 ? 2.0 : -2.0;
            eq.configure(s);
        }
        float l = 0.1f, r = -0.1f;
        eq.process(l, r);
    }
    eq.reset();
    (void)eq.responseMagnitude(1000);
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}
