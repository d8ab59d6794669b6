// The FFT plans against a direct DFT computed in long double, their inverses by round trip, the
// packing of DC and Nyquist, refused sizes, and the real-time rule of the transforms.

#include "parv/dsp/ComplexFft.h"
#include "parv/dsp/RealFft.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

using parv::dsp::ComplexFft;
using parv::dsp::RealFft;
using LongComplex = std::complex<long double>;

std::vector<LongComplex> directDft(const std::vector<LongComplex>& x, int sign)
{
    const std::size_t n = x.size();
    std::vector<LongComplex> roots(n), out(n);
    for (std::size_t j = 0; j < n; ++j) {
        const long double phase = sign * 2.0L * std::numbers::pi_v<long double> * j / n;
        roots[j] = {std::cos(phase), std::sin(phase)};
    }
    for (std::size_t k = 0; k < n; ++k) {
        LongComplex sum = 0;
        for (std::size_t t = 0; t < n; ++t)
            sum += x[t] * roots[(k * t) % n];
        out[k] = sum;
    }
    return out;
}

std::vector<double> noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x)
        v = value(random);
    return x;
}

// Worst error relative to the input's scale: n·max|x| bounds every bin.
template <typename Sample>
double tolerance(std::size_t n)
{
    const double eps = std::is_same_v<Sample, float> ? 1e-6 : 1e-14;
    return eps * std::log2(double(n)) * 4.0;
}

template <typename Sample>
class RealFftTest : public ::testing::Test {};
using Samples = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RealFftTest, Samples);

TYPED_TEST(RealFftTest, ForwardMatchesDirectDftAndInverseRestoresScaledInput)
{
    using Sample = TypeParam;
    using Complex = std::complex<Sample>;
    for (std::size_t n : {4u, 8u, 16u, 32u, 64u, 128u, 256u, 1024u, 2048u}) {
        SCOPED_TRACE(n);
        const auto source = noise(n, unsigned(n));
        std::vector<Sample> x(source.begin(), source.end());
        std::vector<LongComplex> wide(x.begin(), x.end());
        const auto expected = directDft(wide, -1);

        RealFft<Sample> fft;
        ASSERT_TRUE(fft.configure(n));
        EXPECT_EQ(fft.size(), n);
        EXPECT_EQ(fft.bins(), n / 2);
        std::vector<Complex> spectrum(n / 2);
        fft.forward(x.data(), spectrum.data());

        const double scale = double(n);
        double worst = std::abs(double(spectrum[0].real()) - double(expected[0].real()));
        worst = std::max(worst, std::abs(double(spectrum[0].imag()) - double(expected[n / 2].real())));
        for (std::size_t k = 1; k < n / 2; ++k)
            worst = std::max(worst, double(std::abs(LongComplex(spectrum[k]) - expected[k])));
        EXPECT_LT(worst / scale, tolerance<Sample>(n));

        std::vector<Sample> back(n);
        fft.inverse(spectrum.data(), back.data());
        double worstBack = 0;
        for (std::size_t t = 0; t < n; ++t)
            worstBack = std::max(worstBack, std::abs(double(back[t]) / scale - double(x[t])));
        EXPECT_LT(worstBack, tolerance<Sample>(n));
    }
}

TYPED_TEST(RealFftTest, BinZeroPacksDcAndNyquist)
{
    using Sample = TypeParam;
    constexpr std::size_t n = 16;
    std::vector<Sample> x(n);
    for (std::size_t t = 0; t < n; ++t)
        x[t] = Sample(0.25) + (t % 2 ? Sample(-0.5) : Sample(0.5)); // DC 0.25, Nyquist 0.5
    RealFft<Sample> fft;
    ASSERT_TRUE(fft.configure(n));
    std::vector<std::complex<Sample>> spectrum(n / 2);
    fft.forward(x.data(), spectrum.data());
    EXPECT_NEAR(spectrum[0].real(), 0.25 * n, 1e-5);
    EXPECT_NEAR(spectrum[0].imag(), 0.5 * n, 1e-5);
    for (std::size_t k = 1; k < n / 2; ++k)
        EXPECT_NEAR(std::abs(spectrum[k]), 0.0, 1e-5) << k;

    // The inverse reads them back from the same place.
    std::vector<Sample> back(n);
    fft.inverse(spectrum.data(), back.data());
    for (std::size_t t = 0; t < n; ++t)
        EXPECT_NEAR(back[t], x[t] * Sample(n), 1e-4) << t;
}

// The transform of an impulse at sample 1 is the plan's roots e^(-2πik/n) themselves (bins up to n/4, the
// rest mirror them): each must be the long double cos and sin of its angle, folded into the first octant,
// rounded once to the sample type, however the plan computed them.
TYPED_TEST(RealFftTest, RootsAreTheLongDoubleSinesRoundedOnce)
{
    using Sample = TypeParam;
    const auto rounded = [](std::size_t k, std::size_t n) {
        const long double turn = 2.0L * std::numbers::pi_v<long double> / (long double)n;
        const bool mirrored = k > n / 8; // the second octant is the first one's mirror
        const long double angle = turn * (long double)(mirrored ? n / 4 - k : k);
        const Sample c = Sample(std::cos(angle)), s = Sample(std::sin(angle));
        return std::complex<Sample>(mirrored ? s : c, -(mirrored ? c : s));
    };
    RealFft<Sample> half;
    for (std::size_t n = 16; n <= (std::size_t{1} << 20); n *= 2) {
        SCOPED_TRACE(n);
        std::vector<Sample> impulse(n);
        impulse[1] = 1;
        std::vector<std::complex<Sample>> spectrum(n / 2);
        for (bool lent : {false, true}) {
            RealFft<Sample> fft;
            ASSERT_TRUE(lent ? fft.configure(n, half) : fft.configure(n));
            fft.forward(impulse.data(), spectrum.data());
            std::size_t wrong = 0;
            for (std::size_t k = 1; k <= n / 4; ++k)
                wrong += spectrum[k] != rounded(k, n);
            EXPECT_EQ(wrong, 0u) << "lent " << lent;
            if (lent)
                half = std::move(fft);
        }
    }
}

// A plan lent its half's twiddles transforms bit for bit like one planned alone, both ways; a plan of
// another size lends nothing.
TYPED_TEST(RealFftTest, PlanFromItsHalfGivesTheSameBits)
{
    using Sample = TypeParam;
    using Complex = std::complex<Sample>;
    RealFft<Sample> half;
    for (std::size_t n = 4; n <= (std::size_t{1} << 17); n *= 2) {
        SCOPED_TRACE(n);
        const auto source = noise(n, unsigned(n) + 1);
        const std::vector<Sample> x(source.begin(), source.end());
        RealFft<Sample> alone, lent, unrelated;
        ASSERT_TRUE(alone.configure(n));
        ASSERT_TRUE(lent.configure(n, half));
        ASSERT_TRUE(unrelated.configure(n, alone));
        std::vector<Complex> a(n / 2), b(n / 2), c(n / 2);
        alone.forward(x.data(), a.data());
        lent.forward(x.data(), b.data());
        unrelated.forward(x.data(), c.data());
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), n / 2 * sizeof(Complex)));
        EXPECT_EQ(0, std::memcmp(a.data(), c.data(), n / 2 * sizeof(Complex)));
        std::vector<Sample> backA(n), backB(n);
        alone.inverse(a.data(), backA.data());
        lent.inverse(a.data(), backB.data());
        EXPECT_EQ(0, std::memcmp(backA.data(), backB.data(), n * sizeof(Sample)));
        half = std::move(lent);
    }
}

TYPED_TEST(RealFftTest, RefusesSizesItCannotPlanWithoutScratch)
{
    RealFft<TypeParam> fft;
    ASSERT_TRUE(fft.configure(64));
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{6},
             std::size_t{12}, std::size_t{1000}, RealFft<TypeParam>::kMaxSize * 2}) {
        EXPECT_FALSE(fft.configure(n)) << n;
        EXPECT_EQ(fft.size(), 0u);
    }
    // An empty plan leaves its output alone.
    std::vector<TypeParam> x(8, TypeParam(1));
    std::vector<std::complex<TypeParam>> spectrum(4, {7, 7});
    fft.forward(x.data(), spectrum.data());
    EXPECT_EQ(spectrum[1], std::complex<TypeParam>(7, 7));
}

TEST(ComplexFftTest, MatchesDirectDftBothWaysAndRoundTrips)
{
    for (std::size_t n : {2u, 4u, 8u, 32u, 512u, 2048u}) {
        SCOPED_TRACE(n);
        const auto re = noise(n, 1);
        const auto im = noise(n, 2);
        std::vector<std::complex<double>> x(n);
        std::vector<LongComplex> wide(n);
        for (std::size_t t = 0; t < n; ++t) {
            x[t] = {re[t], im[t]};
            wide[t] = x[t];
        }
        ComplexFft fft;
        ASSERT_TRUE(fft.configure(n));
        for (int sign : {-1, +1}) {
            const auto expected = directDft(wide, sign);
            std::vector<std::complex<double>> out(n);
            sign < 0 ? fft.forward(x.data(), out.data()) : fft.inverse(x.data(), out.data());
            double worst = 0;
            for (std::size_t k = 0; k < n; ++k)
                worst = std::max(worst, double(std::abs(LongComplex(out[k]) - expected[k])));
            EXPECT_LT(worst / double(n), 1e-13) << "sign " << sign;
        }
        std::vector<std::complex<double>> spectrum(n), back(n);
        fft.forward(x.data(), spectrum.data());
        fft.inverse(spectrum.data(), back.data());
        for (std::size_t t = 0; t < n; ++t)
            EXPECT_LT(std::abs(back[t] / double(n) - x[t]), 1e-13);
    }
    ComplexFft fft;
    EXPECT_FALSE(fft.configure(1));
    EXPECT_FALSE(fft.configure(48));
}

// The float plan on every path against the double plan of the same size, both ways, within float's share of
// the transform's error, and its round trip; its transforms allocate nothing.
TEST(ComplexFftTest, FloatPlansFollowTheDoublePlanOnEveryPath)
{
    for (std::size_t n : {2u, 8u, 64u, 1024u, 4096u, 32768u}) {
        SCOPED_TRACE(n);
        const auto re = noise(n, 4);
        const auto im = noise(n, 5);
        std::vector<std::complex<double>> x(n), expected(n);
        std::vector<std::complex<float>> xf(n), out(n), back(n);
        for (std::size_t t = 0; t < n; ++t) {
            xf[t] = {float(re[t]), float(im[t])};
            x[t] = std::complex<double>(xf[t]);
        }
        ComplexFft twice;
        ASSERT_TRUE(twice.configure(n));
        for (parv::dsp::FftPath path : {parv::dsp::FftPath::Plain, parv::dsp::FftPath::Sse2, parv::dsp::FftPath::Avx}) {
            parv::dsp::FloatComplexFft single;
            if (!single.configure(n, path))
                continue;
            for (int sign : {-1, +1}) {
                sign < 0 ? twice.forward(x.data(), expected.data()) : twice.inverse(x.data(), expected.data());
                parv::testing::RealtimeGuard guard;
                sign < 0 ? single.forward(xf.data(), out.data()) : single.inverse(xf.data(), out.data());
                EXPECT_TRUE(guard.clean());
                double worst = 0;
                for (std::size_t k = 0; k < n; ++k)
                    worst = std::max(worst, std::abs(std::complex<double>(out[k]) - expected[k]));
                EXPECT_LT(worst / std::sqrt(double(n)), 4e-6) << "path " << int(path) << " sign " << sign;
            }
            single.forward(xf.data(), out.data());
            single.inverse(out.data(), back.data());
            double worst = 0;
            for (std::size_t t = 0; t < n; ++t)
                worst = std::max(worst, double(std::abs(back[t] / float(n) - xf[t])));
            EXPECT_LT(worst, 2e-6) << "path " << int(path);
        }
    }
}

TEST(FftRealtimeTest, TransformsNeitherAllocateNorLock)
{
    constexpr std::size_t n = 8192;
    RealFft<float> single;
    RealFft<double> twice;
    ComplexFft complex;
    ASSERT_TRUE(single.configure(n));
    ASSERT_TRUE(twice.configure(n));
    ASSERT_TRUE(complex.configure(n));
    const auto source = noise(n, 3);
    std::vector<float> xf(source.begin(), source.end()), yf(n);
    std::vector<double> yd(n);
    std::vector<std::complex<float>> sf(n / 2);
    std::vector<std::complex<double>> sd(n / 2), cx(n), cy(n);

    parv::testing::RealtimeGuard guard;
    single.forward(xf.data(), sf.data());
    single.inverse(sf.data(), yf.data());
    twice.forward(source.data(), sd.data());
    twice.inverse(sd.data(), yd.data());
    complex.forward(cx.data(), cy.data());
    complex.inverse(cy.data(), cx.data());
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}

} // namespace
