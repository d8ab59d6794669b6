// The matcher's passes in every form the build and the processor have, against their scalar loops bit for
// bit: random bins and samples with signed zeros, denormals, infinities and not-a-number mixed in, over the
// frame sizes the matcher uses and ranges whose ends are not multiples of the lane count.

#include "SpectralPassForms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using parv::lsp::dsp::SpectralPasses;

namespace {

std::vector<float> awkward(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-40f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 3e38f};
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = i % 37 == 5 ? specials[(i / 37) % 7] : u(random);
    return v;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    // An empty row has no data to compare (and may have no buffer at all).
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

std::vector<const SpectralPasses*> forms() { return parv::lsp::test::spectralForms(); }

TEST(SpectralPasses, EveryFormIsTheScalarLoopBitForBit)
{
    for (const SpectralPasses* passes : forms())
        for (uint32_t n : {256u, 1024u, 4096u, 16384u})
            for (const auto& [from, to] : {std::pair{1u, n / 2}, std::pair{3u, n / 2 - 5}, std::pair{0u, 7u}}) {
                const std::vector<float> bins = awkward(n, n + from), live0 = awkward(n / 2 + 1, 2 * n + to);
                std::vector<float> live = live0, expected = live0;
                passes->accumulatePower(bins.data(), live.data(), from, to, 0.3f);
                for (uint32_t k = from; k < to; ++k) {
                    const float re = bins[2 * k], im = bins[2 * k + 1];
                    expected[k] += ((re * re + im * im) - expected[k]) * 0.3f;
                }
                EXPECT_TRUE(sameBits(live, expected)) << "power, n " << n << " from " << from;

                const std::vector<float> gains = awkward(n / 2 + 1, 3 * n);
                std::vector<float> scaled = bins, scaledExpected = bins;
                passes->applyGains(scaled.data(), gains.data(), from, to);
                for (uint32_t k = from; k < to; ++k) {
                    scaledExpected[2 * k] *= gains[k];
                    scaledExpected[2 * k + 1] *= gains[k];
                }
                EXPECT_TRUE(sameBits(scaled, scaledExpected)) << "gains, n " << n << " from " << from;
            }
}

TEST(SpectralPasses, OverlapAddShiftsOneHopAndAddsTheWindowedFrame)
{
    for (const SpectralPasses* passes : forms())
        for (uint32_t n : {256u, 4096u})
            for (uint32_t hop : {n / 4, n / 2}) {
                const std::vector<float> frame = awkward(n, n), window = awkward(n, n + 1), acc0 = awkward(n, n + 2);
                const float norm = 1.0f / (1.5f * float(n));
                std::vector<float> acc = acc0, expected(n);
                passes->overlapAdd(acc.data(), frame.data(), window.data(), norm, n, hop);
                for (uint32_t k = 0; k < n; ++k)
                    expected[k] = (k + hop < n ? acc0[k + hop] : 0.0f) + frame[k] * window[k] * norm;
                EXPECT_TRUE(sameBits(acc, expected)) << "n " << n << " hop " << hop;
            }
}

} // namespace

// The runs of samples: each form's samples and peak are the scalar loop's, with and without the dry path, over
// run lengths around the lane counts; the peak is the largest magnitude wherever in the run it falls.
TEST(SpectralPasses, SampleRunsGiveTheScalarSamplesAndPeak)
{
    std::mt19937 random(21);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint32_t count : {0u, 3u, 8u, 13u, 240u, 256u}) {
        std::vector<float> a(count), g(count), d(count), m(count);
        for (uint32_t k = 0; k < count; ++k) {
            a[k] = u(random);
            g[k] = 1.5f + u(random);
            d[k] = u(random);
            m[k] = 0.5f + 0.5f * u(random);
        }
        if (count > 0)
            a[count - 1] = -8.0f; // the loudest sample in the scalar tail or the last vector step
        for (bool dry : {false, true}) {
            std::vector<float> expected(count), expectedMix(count);
            const float peak = parv::lsp::dsp::gainRunScalar(a.data(), g.data(), expected.data(), 0, count, 0.0f);
            const float mixPeak = parv::lsp::dsp::mixRunScalar(a.data(), g.data(), dry ? d.data() : nullptr, m.data(),
                                                               expectedMix.data(), 0, count, 0.0f);
            for (const SpectralPasses* passes : forms()) {
                std::vector<float> out(count), mixed(count);
                EXPECT_EQ(passes->gainRun(a.data(), g.data(), out.data(), count), peak) << count;
                EXPECT_EQ(passes->mixRun(a.data(), g.data(), dry ? d.data() : nullptr, m.data(), mixed.data(), count),
                          mixPeak) << count;
                EXPECT_TRUE(sameBits(out, expected)) << count;
                EXPECT_TRUE(sameBits(mixed, expectedMix)) << count << " dry " << dry;
            }
            if (count > 0)
                EXPECT_EQ(peak, std::fabs(expected[count - 1]));
        }
    }
}

// A glide step in every form: the scalar loop's gains bit for bit, and "moved" exactly when a gain changed, over
// ranges around the lane counts with gains on, next to and far from their targets.
TEST(SpectralPasses, GlideStepsAreTheScalarStepsAndSayWhetherAGainMoved)
{
    std::mt19937 random(23);
    std::uniform_real_distribution<float> u(0.25f, 4.0f);
    for (const auto& [from, to] : {std::pair{0u, 0u}, std::pair{3u, 11u}, std::pair{0u, 16u}, std::pair{5u, 300u}}) {
        std::vector<float> g(to + 1), t(to + 1);
        for (uint32_t k = 0; k <= to; ++k) {
            t[k] = u(random);
            g[k] = k % 3 == 0 ? t[k] : k % 3 == 1 ? t[k] + 5e-7f : u(random);
        }
        std::vector<float> settled = t;
        for (const SpectralPasses* passes : forms()) {
            std::vector<float> expected = g, got = g;
            const bool expectedMoved = parv::lsp::dsp::glideScalar(expected.data(), t.data(), from, to, 0.3f, false);
            EXPECT_EQ(passes->glideRow(got.data(), t.data(), from, to, 0.3f), expectedMoved) << from << " " << to;
            EXPECT_TRUE(sameBits(got, expected)) << from << " " << to;
            EXPECT_EQ(expectedMoved, to > from) << "a gain off its target moves";
            // On their targets, or one gain off in the last place anywhere: moved only for the latter.
            std::vector<float> on = settled;
            EXPECT_FALSE(passes->glideRow(on.data(), t.data(), from, to, 0.3f));
            if (to > from) {
                on[to - 1] = std::nextafter(t[to - 1], 10.0f);
                EXPECT_TRUE(passes->glideRow(on.data(), t.data(), from, to, 0.3f)) << "lands on its target";
                EXPECT_TRUE(sameBits(on, settled));
            }
        }
    }
}
