// The pitch and formant shifter: measured transpositions, formant moves, latency and the real-time rule.

#include "effects/dsp/PitchShifter.h"
#include "SpectralMeasures.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

using parv::effects::PitchShifter;
using namespace parv::effects::testing;

namespace {

constexpr int kRate = 48000;

// Runs a mono signal through both channels; returns the left output.
std::vector<float> shift(PitchShifter& shifter, const std::vector<float>& x)
{
    std::vector<float> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        float frame[2] = {x[n], x[n]};
        shifter.process(frame, frame);
        y[n] = frame[0];
    }
    return y;
}

// A 150 Hz pulse train through two resonances (600 Hz and 1600 Hz): a vowel with known formants.
std::vector<float> vowel(double f0 = 150.0, int frames = 2 * kRate)
{
    struct Resonance {
        double hz, bandwidth;
        double y1 = 0.0, y2 = 0.0;
    } resonances[] = {{600.0, 250.0}, {1600.0, 300.0}};
    std::vector<float> x(frames);
    double phase = 0.0;
    for (int n = 0; n < frames; ++n) {
        phase += f0 / kRate;
        double v = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            v = 1.0;
        }
        for (Resonance& r : resonances) {
            const double radius = std::exp(-std::numbers::pi * r.bandwidth / kRate);
            const double y = v + 2.0 * radius * std::cos(2.0 * std::numbers::pi * r.hz / kRate) * r.y1
                - radius * radius * r.y2;
            r.y2 = r.y1;
            r.y1 = y;
            v = y * (1.0 - radius);
        }
        x[n] = float(v);
    }
    return x;
}

struct Shape {
    int block, interval;
};
// The voice transform's and the voice changer's shapes at 48 kHz.
constexpr Shape kShapes[] = {{1344, 48}, {1536, 48}};

} // namespace

TEST(PitchShifter, TransposesATone)
{
    struct Case {
        double semitones, expectedHz;
    } const cases[] = {{4.0, 554.37}, {-12.0, 220.0}, {7.0, 659.26}};
    for (const Shape shape : kShapes)
        for (const Case c : cases) {
            SCOPED_TRACE(testing::Message() << "block " << shape.block << ", " << c.semitones << " st");
            PitchShifter shifter;
            ASSERT_TRUE(shifter.configure(2, shape.block, shape.interval));
            shifter.setTransposeFactor(std::exp2(c.semitones / 12.0));
            const std::vector<float> y = shift(shifter, tone(440.0, kRate, kRate));
            EXPECT_NEAR(zeroCrossingHz(y, kRate, kRate / 4, kRate), c.expectedHz, 1.0);
            // The level survives: a shifted tone is not a quieter one.
            EXPECT_NEAR(levelAt(y, c.expectedHz, kRate, kRate / 4, kRate), 0.5, 0.1);
        }
}

TEST(PitchShifter, TonalityLimitOffsetsPartialsAboveIt)
{
    // An octave up with the limit at 1 kHz: below it frequencies double, above it they move by 1 kHz.
    struct Case {
        double inHz, outHz;
    } const cases[] = {{400.0, 800.0}, {3000.0, 4000.0}};
    for (const Case c : cases) {
        SCOPED_TRACE(c.inHz);
        PitchShifter shifter;
        ASSERT_TRUE(shifter.configure(2, 1536, 48));
        shifter.setTransposeFactor(2.0, 1000.0 / kRate);
        const std::vector<float> y = shift(shifter, tone(c.inHz, kRate, kRate));
        EXPECT_NEAR(zeroCrossingHz(y, kRate, kRate / 4, kRate), c.outHz, 1.0);
    }
}

TEST(PitchShifter, GlidesWithoutClicks)
{
    // The factor moves every interval, as the effects drive it; the output of a steady tone must stay a
    // tone: no step larger than a sine of its level and highest frequency can make, and no dropout.
    PitchShifter shifter;
    ASSERT_TRUE(shifter.configure(2, 1344, 48));
    const std::vector<float> x = tone(300.0, kRate, 2 * kRate);
    std::vector<float> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        if (n % 48 == 0)
            shifter.setTransposeFactor(std::exp2(3.0 * std::sin(2.0 * std::numbers::pi * n / kRate) / 12.0));
        float frame[2] = {x[n], x[n]};
        shifter.process(frame, frame);
        y[n] = frame[0];
    }
    const double maxStep = 1.3 * 0.5 * 2.0 * std::numbers::pi * 300.0 * std::exp2(3.0 / 12.0) / kRate;
    double peak = 0.0, lowest = 1.0;
    for (std::size_t n = kRate / 4; n < y.size(); ++n) {
        ASSERT_LT(std::fabs(y[n] - y[n - 1]), maxStep) << n;
        peak = std::max(peak, double(std::fabs(y[n])));
        if (n % 480 == 0) { // the level over each 10 ms
            double top = 0.0;
            for (std::size_t k = n - 480; k < n; ++k)
                top = std::max(top, double(std::fabs(y[k])));
            lowest = std::min(lowest, top);
        }
    }
    EXPECT_LT(peak, 0.6);
    EXPECT_GT(lowest, 0.4);
}

TEST(PitchShifter, MovesFormantsWithoutTheFundamental)
{
    const std::vector<float> x = vowel();
    const int from = kRate / 2, to = 2 * kRate;
    const double inLow = formantPeakHz(x, 150.0, 400.0, 900.0, kRate, from, to);
    const double inHigh = formantPeakHz(x, 150.0, 1200.0, 2100.0, kRate, from, to);
    for (const double base : {0.0, 150.0 / kRate}) {
        SCOPED_TRACE(testing::Message() << "formant base " << base);
        PitchShifter shifter;
        ASSERT_TRUE(shifter.configure(2, 1344, 48));
        shifter.setFormantFactor(std::exp2(4.0 / 12.0));
        shifter.setFormantBase(base);
        const std::vector<float> y = shift(shifter, x);
        // The fundamental: the harmonics still sit on 150 Hz.
        EXPECT_GT(levelAt(y, 150.0, kRate, from, to), 10.0 * levelAt(y, 175.0, kRate, from, to));
        EXPECT_NEAR(formantPeakHz(y, 150.0, 500.0, 1100.0, kRate, from, to) / inLow, 1.26, 0.05);
        EXPECT_NEAR(formantPeakHz(y, 150.0, 1500.0, 2700.0, kRate, from, to) / inHigh, 1.26, 0.05);
    }
}

TEST(PitchShifter, CompensationKeepsFormantsWhileThePitchMoves)
{
    const std::vector<float> x = vowel();
    const int from = kRate / 2, to = 2 * kRate;
    const double ratio = std::exp2(4.0 / 12.0);
    PitchShifter shifter;
    ASSERT_TRUE(shifter.configure(2, 1344, 48));
    shifter.setTransposeFactor(ratio);
    shifter.setFormantFactor(1.0, true);
    const std::vector<float> y = shift(shifter, x);
    const double f0 = 150.0 * ratio;
    EXPECT_GT(levelAt(y, f0, kRate, from, to), 10.0 * levelAt(y, 150.0, kRate, from, to));
    const double low = formantPeakHz(y, f0, 400.0, 900.0, kRate, from, to);
    const double high = formantPeakHz(y, f0, 1200.0, 2100.0, kRate, from, to);
    EXPECT_NEAR(low / formantPeakHz(x, 150.0, 400.0, 900.0, kRate, from, to), 1.0, 0.05);
    EXPECT_NEAR(high / formantPeakHz(x, 150.0, 1200.0, 2100.0, kRate, from, to), 1.0, 0.05);

    // Without compensation the same shift carries them along.
    PitchShifter plain;
    ASSERT_TRUE(plain.configure(2, 1344, 48));
    plain.setTransposeFactor(ratio);
    const std::vector<float> z = shift(plain, x);
    EXPECT_NEAR(formantPeakHz(z, f0, 500.0, 1100.0, kRate, from, to) / low, ratio, 0.08);
}

TEST(PitchShifter, ReportedLatencyIsTheMeasuredLag)
{
    for (const Shape shape : {Shape{1344, 48}, Shape{1536, 48}, Shape{1235, 44}, Shape{224, 8}}) {
        SCOPED_TRACE(shape.block);
        PitchShifter shifter;
        ASSERT_TRUE(shifter.configure(2, shape.block, shape.interval));
        const std::vector<float> x = noise(1, 4 * shape.block + 4000);
        const std::vector<float> y = shift(shifter, x);
        EXPECT_EQ(lagOf(x, y, 2 * shape.block), shifter.inputLatency() + shifter.outputLatency());
    }
}

TEST(PitchShifter, RefusesShapesItCannotRun)
{
    PitchShifter shifter;
    EXPECT_FALSE(shifter.configure(3, 1344, 48));
    EXPECT_FALSE(shifter.configure(2, 1344, 0));
    EXPECT_FALSE(shifter.configure(2, 1344, 2000));
    EXPECT_FALSE(shifter.configure(2, 1344, 48, true));
    float frame[2] = {1.0f, 1.0f};
    shifter.process(frame, frame); // unusable, but harmless
    EXPECT_TRUE(shifter.configure(1, 1344, 48));
}

TEST(PitchShifter, ProcessesAndResetsWithoutAllocating)
{
    // Every FFT size the effects use, each through its first analysis steps with the envelope on.
    for (const Shape shape : {Shape{224, 8}, Shape{1235, 44}, Shape{1344, 48}, Shape{1536, 48}, Shape{2688, 96},
                              Shape{3072, 96}}) {
        SCOPED_TRACE(shape.block);
        PitchShifter shifter;
        ASSERT_TRUE(shifter.configure(2, shape.block, shape.interval));
        const std::vector<float> x = vowel(150.0, 3 * shape.block);
        parv::testing::RealtimeGuard guard;
        shifter.setTransposeFactor(1.3, 0.1);
        shifter.setFormantFactor(0.9, true);
        shifter.setFormantBase(0.0);
        for (const float v : x) {
            float frame[2] = {v, -v};
            shifter.process(frame, frame);
        }
        shifter.reset();
        EXPECT_TRUE(guard.clean());
    }
}
