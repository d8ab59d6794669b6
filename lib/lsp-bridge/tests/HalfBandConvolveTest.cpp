#include "dsp/HalfBandConvolve.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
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
