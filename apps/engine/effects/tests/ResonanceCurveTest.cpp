// The resonance suppressor's display curve: for the bands' combined response and for a notch's response,
// the four-point form gives the plain form's bits, and both equal the same written out with std::complex.

#include "effects/ResonanceCurve.h"

#include <parv/CpuFeatures.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

using namespace parv::effects;

// Bands at rest, crossfading and at depth 0.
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

// A notch's response at the display points, both forms bit for bit, against H(z) = (b0 + b1·z + b2·z²) /
// (1 + a1·z + a2·z²) with std::complex.
TEST(ResonanceCurve, NotchResponseFormsAgreeWithTheTransferFunction)
{
    const NotchResponse plain = notchResponse(false), wide = notchResponse(true);
    AxisResponse z1, z2;
    for (std::size_t k = 0; k < 128; ++k) {
        const double w = 2.0 * 3.141592653589793 * 20.0 * std::pow(1000.0, double(k) / 127.0) / 48000.0;
        z1[k] = std::polar(1.0, -w);
        z2[k] = std::polar(1.0, -2.0 * w);
    }
    for (double f : {25.0, 1000.0, 17000.0}) {
        for (double q : {0.3, 4.0, 18.0}) {
            // The notch of the audio EQ cookbook, normalised.
            const double w0 = 2.0 * 3.141592653589793 * f / 48000.0, alpha = std::sin(w0) / (2.0 * q);
            const double a0 = 1.0 + alpha;
            const std::array<double, 5> c{1.0 / a0, -2.0 * std::cos(w0) / a0, 1.0 / a0, -2.0 * std::cos(w0) / a0,
                                          (1.0 - alpha) / a0};
            AxisResponse a, b;
            plain(c, z1, z2, a);
            wide(c, z1, z2, b);
            for (std::size_t k = 0; k < 128; ++k) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(a[k].real()), std::bit_cast<std::uint64_t>(b[k].real())) << k;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(a[k].imag()), std::bit_cast<std::uint64_t>(b[k].imag())) << k;
                const std::complex<double> h = (c[0] + c[1] * z1[k] + c[2] * z2[k]) / (1.0 + c[3] * z1[k] + c[4] * z2[k]);
                EXPECT_LT(std::abs(a[k] - h), 1e-9) << f << " " << q << " " << k;
            }
        }
    }
}
