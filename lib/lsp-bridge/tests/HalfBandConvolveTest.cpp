#include "dsp/BlockOps.h"
#include "dsp/HalfBandConvolve.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace parv::lsp::dsp::halfband;
using namespace parv::lsp::test;

// The register forms give the plain form's bits for every kernel length the stages use (and odd ones)
// and every output count up to a full chunk, remainders of each width included; the signal spans many
// magnitudes so that a reordered sum would round differently.
TEST(HalfBandConvolveTest, EveryFormGivesThePlainFormsBits)
{
    struct Form {
        const char* name;
        Convolve run;
    };
    std::vector<Form> forms{{"baseline", convolveBaseline}};
    if (wideAvailable())
        forms.push_back({"wide", convolveWide});
    else
        GTEST_LOG_(INFO) << "no AVX here: only the baseline form is compared";
    EXPECT_EQ(chooseConvolve(), wideAvailable() ? convolveWide : convolveBaseline);

    const std::vector<float> kernelNoise = noise(72, 0.3f, 5);
    std::vector<float> line = noise(72 + 128, 1.0f, 9);
    for (size_t i = 0; i < line.size(); ++i)
        line[i] *= float(1 << (i % 23)) / 4096.0f;
    for (uint32_t taps : {1u, 3u, 8u, 12u, 16u, 36u, 72u})
        for (uint32_t n : {1u, 3u, 4u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 60u, 64u, 100u, 128u}) {
            std::vector<float> plain(n), other(n);
            convolvePlain(kernelNoise.data(), taps, line.data(), n, plain.data());
            for (const Form& form : forms) {
                std::fill(other.begin(), other.end(), -1.0f);
                form.run(kernelNoise.data(), taps, line.data(), n, other.data());
                for (uint32_t j = 0; j < n; ++j)
                    ASSERT_EQ(std::bit_cast<uint32_t>(other[j]), std::bit_cast<uint32_t>(plain[j]))
                        << form.name << " taps " << taps << " n " << n << " output " << j;
            }
        }
}

// The stage's outputs interleave the passed samples with twice the interpolated points, for every count up to
// a full chunk (the four-pair steps and the remainders), not-a-number and signed zeros kept as they are.
TEST(HalfBandConvolveTest, InterleaveGivesThePlainLoopsBits)
{
    std::vector<float> even = noise(130, 1.0f, 3), odd = noise(130, 1e30f, 4);
    even[5] = -0.0f;
    odd[6] = std::numeric_limits<float>::quiet_NaN();
    odd[9] = std::numeric_limits<float>::max();
    for (uint32_t n = 0; n <= 128; ++n) {
        std::vector<float> got(2 * n + 2, -1.0f), want(2 * n + 2, -1.0f);
        interleave(even.data() + 1, odd.data() + 2, n, got.data());
        for (uint32_t j = 0; j < n; ++j) {
            want[2 * j] = even[1 + j];
            want[2 * j + 1] = 2.0f * odd[2 + j];
        }
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "n " << n << " at " << i;
    }
}

// The last stage's per-sample peak, every form against the frame-by-frame loop: the same bits for every
// group and frame count (the register steps and the remainders), signed zeros and huge odd values included.
TEST(HalfBandConvolveTest, PairPeaksGiveEachGroupsLargestMagnitude)
{
    struct Form {
        const char* name;
        PairPeaks run;
    };
    std::vector<Form> forms{{"plain", pairPeaksPlain}, {"baseline", pairPeaks}};
    if (wideAvailable())
        forms.push_back({"wide", pairPeaksWide});
    EXPECT_EQ(choosePairPeaks(), wideAvailable() ? pairPeaksWide : pairPeaks);
    std::vector<float> even = noise(4 * 70, 1.0f, 3), odd = noise(4 * 70, 0.6f, 4);
    even[7] = -0.0f;
    odd[7] = -0.0f;
    odd[21] = std::numeric_limits<float>::max() / 4.0f;
    even[40] = -3.0f;
    for (uint32_t group : {1u, 2u, 4u})
        for (uint32_t frames : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 16u, 17u, 64u}) {
            std::vector<float> want(frames + 1, -1.0f);
            for (uint32_t i = 0; i < frames; ++i) {
                float m = 0.0f;
                for (uint32_t k = 0; k < group; ++k) {
                    const size_t j = size_t(i) * group + k;
                    m = std::max({m, std::fabs(even[j]), std::fabs(2.0f * odd[j])});
                }
                want[i] = m;
            }
            for (const Form& form : forms) {
                std::vector<float> got(frames + 1, -1.0f);
                form.run(even.data(), odd.data(), group, frames, got.data());
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                        << form.name << " group " << group << " frames " << frames << " at " << i;
            }
        }
}

// The limiter's per-frame sidechain level, four frames side by side at 4x, against the frame-by-frame loop:
// the same bits for every factor and frame count, not-a-number samples and points included.
TEST(HalfBandConvolveTest, FramePeaksGiveTheFrameByFrameLevels)
{
    std::vector<float> sample = noise(64, 1.0f, 5), points = noise(8 * 64, 1.2f, 6);
    sample[3] = std::numeric_limits<float>::quiet_NaN();
    points[4 * 9 + 2] = std::numeric_limits<float>::quiet_NaN();
    points[4 * 10] = -0.0f;
    sample[10] = 0.0f;
    for (uint32_t factor : {2u, 3u, 4u, 8u})
        for (uint32_t frames : {0u, 1u, 4u, 7u, 13u, 64u})
            for (float gain : {1.0f, 0.5f, 3.0f}) {
                std::vector<float> got(frames + 1, -1.0f), want(frames + 1, -1.0f);
                parv::lsp::dsp::framePeaks(sample.data(), gain, points.data(), factor, got.data(), frames);
                for (uint32_t i = 0; i < frames; ++i) {
                    float m = std::fabs(sample[i]) * gain;
                    for (uint32_t k = 0; k < factor; ++k)
                        m = std::max(m, std::fabs(points[size_t(i) * factor + k]));
                    want[i] = m;
                }
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                        << "factor " << factor << " frames " << frames << " at " << i;
            }
}
