/*
 * Measures the oversampler's two directions with tones, impulses and noise. An object is first
 * prepared for a largest factor and quality, then configured within those limits, and it keeps
 * filter history from one call to the next. Up-sampling turns one base-rate sample into `factor`
 * consecutive points, and down-sampling turns such a group back into one sample. Each direction
 * delays by halfLength() base-rate samples, so a round trip lags by twice that. Results are judged
 * by spectrum, by peak position or by exact equality.
 */
#include "dsp/Oversampler.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

using parv::lsp::dsp::Oversampler;
using namespace parv::lsp::test;

namespace {

// Output i belongs to input i - 2 * halfLength(). The history is not cleared here, so a caller
// that sends a second signal through the same object resets it first.
std::vector<float> roundTrip(Oversampler& os, const std::vector<float>& in)
{
    std::vector<float> out(in.size());
    float high[Oversampler::kMaxFactor];
    for (size_t i = 0; i < in.size(); ++i) {
        os.upsample(in[i], high);
        out[i] = os.downsample(high);
    }
    return out;
}

// Magnitude of y at f cycles per sample, Blackman-Harris windowed (sidelobes below -92 dB, and
// far lower a few bins away).
double magnitudeAt(const std::vector<double>& y, double f)
{
    const size_t n = y.size();
    double re = 0.0, im = 0.0, sum = 0.0;
    // The window's and the probe's phasors advance by rotation.
    const double wa = 2.0 * M_PI / double(n - 1), pf = -2.0 * M_PI * f;
    // Rotating unit phasors replace a sine and cosine call per point. The window phasor makes one
    // full turn over the signal, and its square and cube supply the second and third cosine terms.
    const std::complex<double> stepW(std::cos(wa), std::sin(wa)), stepP(std::cos(pf), std::sin(pf));
    std::complex<double> w1(1.0, 0.0), p(1.0, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const std::complex<double> w2 = w1 * w1, w3 = w2 * w1;
        // At the middle w1 is -1 and the terms add up to 1; at both ends w1 is 1 and they nearly
        // cancel, leaving 0.00006.
        const double w = 0.35875 - 0.48829 * w1.real() + 0.14128 * w2.real() - 0.01168 * w3.real();
        re += w * y[i] * p.real();
        im += w * y[i] * p.imag();
        sum += w;
        w1 *= stepW;
        p *= stepP;
    }
    // Dividing by the window's sum removes its gain, and the 2 restores the half of a real tone's
    // amplitude that sits at the negative frequency. A sine of amplitude 0.5 thus reads 0.5.
    return 2.0 * std::hypot(re, im) / sum;
}

} // namespace

// Up-sampling a tone: its gain stays flat and every image (k x rate +- f) stays below the
// rejection of each quality, for tones up to 0.396 of the base rate (factors 2, 4 and 8).
TEST(OversamplerTest, UpsampledTonesStayFlatAndTheirImagesRejected)
{
    struct Case {
        Oversampler::Quality quality;
        double imageDb; // worst image, relative to the tone
    } const cases[] = {{Oversampler::Quality::Low, -105.0}, {Oversampler::Quality::High, -138.0}};
    for (const Case& c : cases)
        for (uint32_t factor : {2u, 4u, 8u})
            for (double f : {0.01, 0.1, 0.2, 0.3, 0.35, 0.38, 0.396}) {
                Oversampler os;
                // Prepared for the largest case of the sweep; configure then picks any smaller
                // factor or the lower quality.
                ASSERT_TRUE(os.prepare(8, Oversampler::Quality::High));
                ASSERT_TRUE(os.configure(factor, c.quality));
                std::vector<double> y;
                float high[Oversampler::kMaxFactor];
                for (size_t n = 0; n < 4096 + 200; ++n) {
                    os.upsample(0.5f * float(std::sin(2.0 * M_PI * f * double(n))), high);
                    // The first 200 base-rate samples are dropped while the filters fill, since
                    // the onset is broadband and would hide the images. That leaves 4096 * factor
                    // points to measure.
                    if (n >= 200)
                        y.insert(y.end(), high, high + factor);
                }
                // Frequencies are now per high-rate sample: a tone at 0.3 sits at 0.075 after x4.
                const double tone = magnitudeAt(y, f / factor);
                EXPECT_NEAR(20.0 * std::log10(tone / 0.5), 0.0, 2e-4) << "x" << factor << " at " << f;
                for (uint32_t k = 1; k < factor; ++k)
                    for (double image : {(k - f) / factor, (k + f) / factor}) {
                        // Images above half the high rate fold back onto ones already in the list.
                        // For x4 and a tone at 0.1, k = 2 gives 0.475 and 0.525, and the latter is
                        // the mirror of the former.
                        if (image < 0.5) {
                            EXPECT_LT(20.0 * std::log10(magnitudeAt(y, image) / tone), c.imageDb)
                                << "x" << factor << " tone " << f << " image " << image * factor;
                        }
                    }
            }
}

// The up-sampled points of a base-rate sample start at that sample's time, halfLength() later (the
// detection path pairs them with the audio delayed by as much); through half-band stages the
// first point is the sample itself.
TEST(OversamplerTest, FirstUpsampledPointIsTheDelayedSample)
{
    for (auto quality : {Oversampler::Quality::Low, Oversampler::Quality::High})
        for (uint32_t factor : {2u, 3u, 4u, 6u, 8u}) {
            Oversampler os;
            ASSERT_TRUE(os.prepare(8, Oversampler::Quality::High));
            ASSERT_TRUE(os.configure(factor, quality));
            float high[Oversampler::kMaxFactor];
            std::vector<float> points;
            for (size_t n = 0; n < 200; ++n) {
                // A unit impulse at sample 10, so the position of the peak gives the delay
                // directly.
                os.upsample(n == 10 ? 1.0f : 0.0f, high);
                points.insert(points.end(), high, high + factor);
            }
            EXPECT_EQ(argPeak(points), factor * (10 + os.halfLength())) << "x" << factor;
            // 3 and 6 cannot be reached by doubling alone, so for them only the peak's position is
            // checked, not its exact value.
            if (factor != 3 && factor != 6) {
                EXPECT_EQ(points[factor * (10 + os.halfLength())], 1.0f) << "x" << factor;
            }
        }
}

// Blocks of any length give what sample after sample gives, both ways, bit for bit.
TEST(OversamplerTest, BlockFormMatchesTheSampleForm)
{
    const std::vector<float> x = noise(2000, 0.5f, 17);
    for (auto quality : {Oversampler::Quality::Low, Oversampler::Quality::High})
        for (uint32_t factor : {2u, 3u, 4u, 6u, 8u})
            for (uint32_t block : {1u, 7u, 33u, 240u}) {
                // Two objects with separate histories get the same input, so a state error at a
                // block's edge shows up in the blocks that follow.
                Oversampler sample, blockwise;
                ASSERT_TRUE(sample.prepare(8, Oversampler::Quality::High));
                ASSERT_TRUE(blockwise.prepare(8, Oversampler::Quality::High));
                ASSERT_TRUE(sample.configure(factor, quality));
                ASSERT_TRUE(blockwise.configure(factor, quality));
                std::vector<float> high(size_t(block) * factor), back(block);
                float point[Oversampler::kMaxFactor];
                // Only whole blocks are run: with 33 the loop covers 1980 of the 2000 samples.
                for (size_t at = 0; at + block <= x.size(); at += block) {
                    blockwise.upsample(x.data() + at, high.data(), block);
                    blockwise.downsample(high.data(), back.data(), block);
                    for (uint32_t i = 0; i < block; ++i) {
                        sample.upsample(x[at + i], point);
                        // Block output is grouped by input sample: point k of sample i lies at i *
                        // factor + k.
                        for (uint32_t k = 0; k < factor; ++k)
                            ASSERT_EQ(high[size_t(i) * factor + k], point[k]) << "x" << factor << " at " << at + i;
                        // Equality is exact, so a block form that sums in another order and rounds
                        // differently fails here.
                        ASSERT_EQ(back[i], sample.downsample(point)) << "x" << factor << " at " << at + i;
                    }
                }
            }
}

// The reported delay is the measured one, and a band-limited signal survives the round trip.
TEST(OversamplerTest, RoundTripDelayIsReportedAndPassbandIsFlat)
{
    for (auto quality : {Oversampler::Quality::Low, Oversampler::Quality::High}) {
        for (uint32_t factor : {2u, 3u, 4u, 6u, 8u}) {
            Oversampler os;
            ASSERT_TRUE(os.prepare(8, Oversampler::Quality::High));
            ASSERT_TRUE(os.configure(factor, quality));
            std::vector<float> impulse(512, 0.0f);
            impulse[10] = 1.0f;
            const std::vector<float> response = roundTrip(os, impulse);
            EXPECT_EQ(argPeak(response), 10 + 2 * os.halfLength()) << factor;
            float dc = 0.0f;
            // The sum of an impulse response is the gain at zero frequency.
            for (float v : response)
                dc += v;
            EXPECT_NEAR(dc, 1.0f, 1e-3f);

            // Clears the impulse's history but must keep factor and quality, as the lag below
            // depends on them.
            os.reset();
            const std::vector<float> s = sine(1000.0, 48000.0, 9600, 0.5f);
            const std::vector<float> back = roundTrip(os, s);
            const size_t lag = 2 * os.halfLength();
            float err = 0.0f;
            // Starting at 4800 skips the onset and also keeps i - lag from wrapping below zero,
            // both being unsigned.
            for (size_t i = 4800; i < s.size(); ++i)
                err = std::max(err, std::fabs(back[i] - s[i - lag]));
            // The tone's amplitude is 0.5, so this allows an error of one percent.
            EXPECT_LT(err, 0.005f) << "factor " << factor;
        }
    }
}

// Up-sampling reveals the peak between samples: a quarter-rate sine sampled at +-45 degrees.
TEST(OversamplerTest, UpsamplingFindsInterSamplePeaks)
{
    Oversampler os;
    ASSERT_TRUE(os.prepare(4, Oversampler::Quality::High));
    ASSERT_TRUE(os.configure(4, Oversampler::Quality::High));
    // Four samples per cycle starting at 45 degrees read +0.707, +0.707, -0.707, -0.707. The true
    // peak of 1 lies halfway between two samples, where the third of four up-sampled points falls.
    const std::vector<float> s = sine(12000.0, 48000.0, 4800, 1.0f, M_PI / 4);
    float samplePeak = 0.0f, truePeak = 0.0f;
    float high[4];
    for (size_t i = 0; i < s.size(); ++i) {
        os.upsample(s[i], high);
        // Leaves out the onset, where the filters are still filling and could give peaks the
        // steady sine lacks.
        if (i > 200) {
            samplePeak = std::max(samplePeak, std::fabs(s[i]));
            for (float h : high)
                truePeak = std::max(truePeak, std::fabs(h));
        }
    }
    EXPECT_NEAR(samplePeak, float(M_SQRT1_2), 1e-3f);
    EXPECT_NEAR(truePeak, 1.0f, 0.02f);
}

TEST(OversamplerTest, RefusesWhatWasNotPreparedAndFactorOnePassesThrough)
{
    Oversampler os;
    ASSERT_TRUE(os.prepare(2, Oversampler::Quality::Low));
    // Both a larger factor and a higher quality than prepared must be refused, and the object must
    // still accept a valid configuration afterwards.
    EXPECT_FALSE(os.configure(4, Oversampler::Quality::Low));
    EXPECT_FALSE(os.configure(2, Oversampler::Quality::High));
    ASSERT_TRUE(os.configure(1, Oversampler::Quality::Low));
    EXPECT_EQ(os.halfLength(), 0u);
    // Factor 1 yields one point per sample, and with no delay the value comes straight back in the
    // same call.
    float high[1];
    os.upsample(0.25f, high);
    EXPECT_EQ(high[0], 0.25f);
    EXPECT_EQ(os.downsample(high), 0.25f);
}
