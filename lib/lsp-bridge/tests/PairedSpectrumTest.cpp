// Two channels in one complex transform, in every form the build and the processor have: each channel's power
// taken out of the shared spectrum against its own real transform, one curve on both against the real transform's
// filtering, the packing and unpacking of the frames; every form the same bits.

#include "SignalHelpers.h"
#include "SpectralPassForms.h"
#include "dsp/SpectralPasses.h"

#include <parv/dsp/ComplexFft.h>
#include <parv/dsp/RealFft.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

using namespace parv::lsp::dsp;

namespace {

using parv::lsp::test::spectralForms;

std::vector<float> noise(uint32_t n, uint32_t seed) { return parv::lsp::test::noise(n, 1.0f, seed); }

template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    // An empty row has no data to compare (and may have no buffer at all).
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

} // namespace

TEST(PairedSpectrum, ChannelsComeApartAndTogetherAsTheirOwnTransformsGive)
{
    for (uint32_t n : {64u, 4096u}) {
        SCOPED_TRACE(n);
        const std::vector<float> x = noise(n, 1), y = noise(n, 2), w = noise(n, 3);
        parv::dsp::FloatComplexFft pair;
        parv::dsp::RealFft<float> real;
        ASSERT_TRUE(pair.configure(n));
        ASSERT_TRUE(real.configure(n));
        // The real transforms' powers and filtered frames, channel by channel, with one even curve.
        const std::vector<float> gains = [&] {
            std::vector<float> g = noise(n / 2 + 1, 4);
            for (float& v : g)
                v = 1.0f + 0.5f * v;
            return g;
        }();
        std::vector<float> power[2], filtered[2];
        for (int c = 0; c < 2; ++c) {
            std::vector<float> frame(n);
            for (uint32_t i = 0; i < n; ++i)
                frame[i] = (c == 0 ? x : y)[i] * w[i];
            std::vector<std::complex<float>> s(n / 2);
            real.forward(frame.data(), s.data());
            power[c].resize(n / 2 + 1);
            power[c][0] = s[0].real() * s[0].real();
            power[c][n / 2] = s[0].imag() * s[0].imag();
            for (uint32_t k = 1; k < n / 2; ++k)
                power[c][k] = std::norm(s[k]);
            s[0] = {s[0].real() * gains[0], s[0].imag() * gains[n / 2]};
            for (uint32_t k = 1; k < n / 2; ++k)
                s[k] *= gains[k];
            filtered[c].resize(n);
            real.inverse(s.data(), filtered[c].data());
        }
        const float loudest = *std::max_element(power[0].begin(), power[0].end());
        const float tolerance = 1e-4f * std::sqrt(float(n)); // float transforms' error, relative to the peak

        std::vector<float> firstFrame, firstPower[2], firstAcc[2];
        for (const SpectralPasses* passes : spectralForms()) {
            std::vector<float> frame(2 * n);
            passes->windowPairRow(x.data(), y.data(), w.data(), frame.data(), n);
            for (uint32_t i = 0; i < n; ++i)
                ASSERT_TRUE(frame[2 * i] == x[i] * w[i] && frame[2 * i + 1] == y[i] * w[i]) << i;
            std::vector<std::complex<float>> z(n);
            pair.forward(reinterpret_cast<const std::complex<float>*>(frame.data()), z.data());
            std::vector<float> live[2];
            for (uint32_t c = 0; c < 2; ++c) {
                live[c].assign(n / 2 + 1, 0.0f);
                passes->pairPowerRow(reinterpret_cast<const float*>(z.data()), live[c].data(), n, 1.0f, c);
                for (uint32_t k = 0; k <= n / 2; ++k)
                    ASSERT_NEAR(live[c][k], power[c][k], tolerance * loudest) << "channel " << c << " bin " << k;
            }
            passes->mirroredGainsRow(reinterpret_cast<float*>(z.data()), gains.data(), n);
            std::vector<std::complex<float>> back(n);
            pair.inverse(z.data(), back.data());
            // Overlap-add with a hop of a quarter: the top quarter starts from zero, the rest moves down a hop.
            const uint32_t hop = n / 4;
            std::vector<float> acc[2] = {noise(n, 5), noise(n, 6)};
            const std::vector<float> before[2] = {acc[0], acc[1]};
            const float norm = 1.0f / float(n);
            passes->overlapAddPairRow(acc[0].data(), acc[1].data(), reinterpret_cast<const float*>(back.data()), w.data(),
                                      norm, n, hop);
            for (uint32_t c = 0; c < 2; ++c)
                for (uint32_t i = 0; i < n; ++i) {
                    const float carried = i + hop < n ? before[c][i + hop] : 0.0f;
                    ASSERT_NEAR(acc[c][i], carried + filtered[c][i] * w[i] * norm, 1e-5f) << "channel " << c << " at " << i;
                }
            if (passes == spectralForms().front()) {
                firstFrame = frame;
                firstPower[0] = live[0], firstPower[1] = live[1];
                firstAcc[0] = acc[0], firstAcc[1] = acc[1];
                continue;
            }
            EXPECT_TRUE(sameBits(frame, firstFrame) && sameBits(live[0], firstPower[0]) && sameBits(live[1], firstPower[1])
                        && sameBits(acc[0], firstAcc[0]) && sameBits(acc[1], firstAcc[1]))
                << "forms differ";
        }
    }
}

// Both powers from one read, the second blended in afterwards, are each channel's own row to the bit, in every form:
// noise bins with zeros, infinities and not-a-number mixed in, over sizes whose halves end inside a vector.
TEST(PairedSpectrum, BothPowersAtOnceAreEachChannelsOwnRow)
{
    for (uint32_t n : {16u, 64u, 4096u}) {
        SCOPED_TRACE(n);
        std::vector<float> z = noise(2 * n, 7);
        for (uint32_t i = 3; i < 2 * n; i += 29)
            z[i] = (i / 29) % 3 == 0 ? 0.0f : (i / 29) % 3 == 1 ? INFINITY : NAN;
        const std::vector<float> start[2] = {noise(n / 2 + 1, 8), noise(n / 2 + 1, 9)};
        for (const SpectralPasses* passes : spectralForms()) {
            std::vector<float> own[2] = {start[0], start[1]};
            for (uint32_t c = 0; c < 2; ++c)
                passes->pairPowerRow(z.data(), own[c].data(), n, 0.3f, c);
            std::vector<float> both[2] = {start[0], start[1]}, power(n / 2 + 1);
            passes->bothPowersRow(z.data(), both[0].data(), power.data(), n, 0.3f);
            EXPECT_TRUE(sameBits(both[1], start[1])) << "the second row waits";
            passes->blendPowerRow(both[1].data(), power.data(), n / 2 + 1, 0.3f);
            EXPECT_TRUE(sameBits(both[0], own[0]) && sameBits(both[1], own[1]));
        }
    }
}
