// The resonance suppressor's combined band response: the four-point form gives the plain form's bits, and
// both equal the product written out with std::complex, for bands at rest, crossfading and at depth 0.

#include "effects/ResonanceCurve.h"

#include <parv/CpuFeatures.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

using namespace parv::effects;

TEST(ResonanceCurve, WideFormGivesThePlainFormsBitsAndTheDirectProduct)
{
    const ResonanceCurve plain = resonanceCurve(false), wide = resonanceCurve(true);
    if (parv::cpuHasAvx())
        EXPECT_NE(plain, wide);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::array<AxisResponse, 8> now, before;
    for (int round = 0; round < 50; ++round) {
        for (auto *responses : {&now, &before})
            for (AxisResponse &response : *responses)
                for (std::complex<double> &h : response)
                    h = std::polar(unit(random), 6.283 * unit(random));
        std::array<float, 8> depth, crossfade;
        for (std::size_t b = 0; b < 8; ++b) {
            depth[b] = b % 3 == 0 ? 0.0f : float(unit(random));
            crossfade[b] = b % 2 == 0 ? 1.0f : float(unit(random));
        }
        const ResonanceCurveBands bands{&now, &before, &depth, &crossfade};
        std::array<double, 128> a, b;
        plain(bands, a.data());
        wide(bands, b.data());
        for (std::size_t k = 0; k < 128; ++k) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(a[k]), std::bit_cast<std::uint64_t>(b[k])) << k;
            std::complex<double> product = 1.0;
            for (std::size_t j = 0; j < 8; ++j) {
                if (depth[j] <= 0.0f)
                    continue;
                const double fade = crossfade[j];
                const std::complex<double> h = fade * now[j][k] + (1.0 - fade) * before[j][k];
                product *= 1.0 + double(depth[j]) * (h - 1.0);
            }
            EXPECT_NEAR(a[k], std::norm(product), 1e-12) << k;
        }
    }
}
