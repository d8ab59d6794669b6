#include "dsp/Oversampler.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

using parv::lsp::dsp::Oversampler;
using namespace parv::lsp::test;

namespace {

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

} // namespace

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
            for (float v : response)
                dc += v;
            EXPECT_NEAR(dc, 1.0f, 1e-3f);

            os.reset();
            const std::vector<float> s = sine(1000.0, 48000.0, 9600, 0.5f);
            const std::vector<float> back = roundTrip(os, s);
            const size_t lag = 2 * os.halfLength();
            float err = 0.0f;
            for (size_t i = 4800; i < s.size(); ++i)
                err = std::max(err, std::fabs(back[i] - s[i - lag]));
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
    const std::vector<float> s = sine(12000.0, 48000.0, 4800, 1.0f, M_PI / 4);
    float samplePeak = 0.0f, truePeak = 0.0f;
    float high[4];
    for (size_t i = 0; i < s.size(); ++i) {
        os.upsample(s[i], high);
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
    EXPECT_FALSE(os.configure(4, Oversampler::Quality::Low));
    EXPECT_FALSE(os.configure(2, Oversampler::Quality::High));
    ASSERT_TRUE(os.configure(1, Oversampler::Quality::Low));
    EXPECT_EQ(os.halfLength(), 0u);
    float high[1];
    os.upsample(0.25f, high);
    EXPECT_EQ(high[0], 0.25f);
    EXPECT_EQ(os.downsample(high), 0.25f);
}
