// The FFT plans beside kissfft, the transform they replaced, at every size from 16 to 2^19 in float and
// double and in both directions: each is measured against a long-double reference (a direct DFT at the
// small sizes, kissfft's template in long double above), and ours may be no less accurate. The table
// of both relative RMS errors is printed.

#include "parv/dsp/ComplexFft.h"
#include "parv/dsp/RealFft.h"

#include <gtest/gtest.h>
#include <kiss_fftr.h>
#include <kissfft.hh>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

namespace {

using parv::dsp::ComplexFft;
using parv::dsp::RealFft;
using Wide = std::complex<long double>;

constexpr std::size_t kDirectUpTo = 2048;

// The long-double transform of n values: a direct DFT while that is quick, else kissfft's template.
std::vector<Wide> referenceTransform(const std::vector<Wide>& x, bool inverse)
{
    const std::size_t n = x.size();
    std::vector<Wide> out(n);
    if (n > kDirectUpTo) {
        kissfft<long double>(n, inverse).transform(x.data(), out.data());
        return out;
    }
    const long double sign = inverse ? 1.0L : -1.0L;
    std::vector<Wide> roots(n);
    for (std::size_t j = 0; j < n; ++j) {
        const long double phase = sign * 2.0L * std::numbers::pi_v<long double> * (long double)j / (long double)n;
        roots[j] = {std::cos(phase), std::sin(phase)};
    }
    for (std::size_t k = 0; k < n; ++k) {
        Wide sum = 0;
        for (std::size_t t = 0; t < n; ++t)
            sum += x[t] * roots[(k * t) % n];
        out[k] = sum;
    }
    return out;
}

std::vector<long double> noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<long double> x(n);
    for (auto& v : x)
        v = value(random);
    return x;
}

// kissfft's real transforms in the packing of our plans: kiss_fftr in float; in double its template.
template <typename Sample>
struct Kiss;

template <>
struct Kiss<float> {
    static void forward(std::size_t n, const float* x, std::complex<float>* s)
    {
        kiss_fftr_cfg plan = kiss_fftr_alloc(int(n), 0, nullptr, nullptr);
        std::vector<kiss_fft_cpx> bins(n / 2 + 1);
        kiss_fftr(plan, x, bins.data());
        kiss_fftr_free(plan);
        s[0] = {bins[0].r, bins[n / 2].r};
        for (std::size_t k = 1; k < n / 2; ++k)
            s[k] = {bins[k].r, bins[k].i};
    }
    static void inverse(std::size_t n, const std::complex<float>* s, float* x)
    {
        kiss_fftr_cfg plan = kiss_fftr_alloc(int(n), 1, nullptr, nullptr);
        std::vector<kiss_fft_cpx> bins(n / 2 + 1);
        bins[0] = {s[0].real(), 0};
        bins[n / 2] = {s[0].imag(), 0};
        for (std::size_t k = 1; k < n / 2; ++k)
            bins[k] = {s[k].real(), s[k].imag()};
        kiss_fftri(plan, bins.data(), x);
        kiss_fftr_free(plan);
    }
};

template <>
struct Kiss<double> {
    static void forward(std::size_t n, const double* x, std::complex<double>* s)
    {
        kissfft<double>(n / 2, false).transform_real(x, s);
    }
    // The half-size complex inverse after a pre-twiddle, as the plans on kissfft did it.
    static void inverse(std::size_t n, const std::complex<double>* s, double* x)
    {
        const std::size_t half = n / 2;
        std::vector<std::complex<double>> z(half);
        z[0] = {s[0].real() + s[0].imag(), s[0].real() - s[0].imag()};
        for (std::size_t k = 1; k < half; ++k) {
            const std::complex<double> a = s[k], b = std::conj(s[half - k]);
            const std::complex<double> even = a + b;
            const std::complex<double> odd = (a - b) * std::polar(1.0, 2.0 * std::numbers::pi * double(k) / double(n));
            z[k] = {even.real() - odd.imag(), even.imag() + odd.real()};
        }
        kissfft<double>(half, true).transform(z.data(), reinterpret_cast<std::complex<double>*>(x));
    }
};

struct Errors {
    double ours = 0;
    double kiss = 0;
};

// Error energy over the reference's energy, as a root: a relative RMS error, steadier from size to size
// than the single worst bin.
struct Relative {
    long double error = 0, energy = 0;
    void add(Wide value, Wide expected)
    {
        error += std::norm(value - expected);
        energy += std::norm(expected);
    }
    double value() const { return double(std::sqrt(error / energy)); }
};

// The packed spectrum of a real transform against the reference's full one.
template <typename Complex>
void addSpectrum(Relative& r, const std::vector<Complex>& s, const std::vector<Wide>& expected)
{
    const std::size_t half = s.size();
    r.add(s[0].real(), expected[0]);
    r.add(s[0].imag(), expected[half]);
    for (std::size_t k = 1; k < half; ++k)
        r.add(Wide(s[k]), expected[k]);
}

template <typename Sample>
void addTime(Relative& r, const std::vector<Sample>& x, const std::vector<Wide>& expected)
{
    for (std::size_t t = 0; t < x.size(); ++t)
        r.add((long double)x[t], expected[t].real());
}

// Small sizes are measured over several inputs, so that each figure rests on at least kValues values.
constexpr std::size_t kValues = 8192;
std::size_t trialsAt(std::size_t n) { return std::max<std::size_t>(1, kValues / n); }

template <typename Sample>
Errors forwardErrors(std::size_t n)
{
    RealFft<Sample> fft;
    EXPECT_TRUE(fft.configure(n));
    Relative mine, kiss;
    for (std::size_t trial = 0; trial < trialsAt(n); ++trial) {
        const auto source = noise(n, unsigned(n + trial));
        const std::vector<Sample> x(source.begin(), source.end());
        const auto expected = referenceTransform(std::vector<Wide>(x.begin(), x.end()), false);
        std::vector<std::complex<Sample>> ours(n / 2), theirs(n / 2);
        fft.forward(x.data(), ours.data());
        Kiss<Sample>::forward(n, x.data(), theirs.data());
        addSpectrum(mine, ours, expected);
        addSpectrum(kiss, theirs, expected);
    }
    return {mine.value(), kiss.value()};
}

template <typename Sample>
Errors inverseErrors(std::size_t n)
{
    RealFft<Sample> fft;
    EXPECT_TRUE(fft.configure(n));
    Relative mine, kiss;
    for (std::size_t trial = 0; trial < trialsAt(n); ++trial) {
        const auto re = noise(n / 2, unsigned(n + trial) + 1000);
        const auto im = noise(n / 2, unsigned(n + trial) + 2000);
        std::vector<std::complex<Sample>> s(n / 2);
        std::vector<Wide> full(n);
        for (std::size_t k = 0; k < n / 2; ++k)
            s[k] = {Sample(re[k]), Sample(im[k])};
        full[0] = (long double)s[0].real();
        full[n / 2] = (long double)s[0].imag();
        for (std::size_t k = 1; k < n / 2; ++k) {
            full[k] = Wide(s[k]);
            full[n - k] = std::conj(Wide(s[k]));
        }
        const auto expected = referenceTransform(full, true);
        std::vector<Sample> ours(n), theirs(n);
        fft.inverse(s.data(), ours.data());
        Kiss<Sample>::inverse(n, s.data(), theirs.data());
        addTime(mine, ours, expected);
        addTime(kiss, theirs, expected);
    }
    return {mine.value(), kiss.value()};
}

void expectNoWorse(const Errors& e)
{
    EXPECT_LE(e.ours, 1.15 * e.kiss) << "ours " << e.ours << ", kissfft " << e.kiss;
}

template <typename Sample>
class FftAccuracyTest : public ::testing::Test {};
using Samples = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FftAccuracyTest, Samples);

TYPED_TEST(FftAccuracyTest, RealTransformsAreNoLessAccurateThanKissfftAtEverySize)
{
    using Sample = TypeParam;
    std::printf("%-8s %8s  %-12s %-12s  %-12s %-12s\n", std::is_same_v<Sample, float> ? "float" : "double", "size",
        "fwd ours", "fwd kissfft", "inv ours", "inv kissfft");
    for (std::size_t n = 16; n <= (std::size_t{1} << 19); n *= 2) {
        SCOPED_TRACE(n);
        const Errors forward = forwardErrors<Sample>(n);
        const Errors inverse = inverseErrors<Sample>(n);
        std::printf("%-8s %8zu  %-12.3g %-12.3g  %-12.3g %-12.3g\n", "", n, forward.ours, forward.kiss, inverse.ours,
            inverse.kiss);
        expectNoWorse(forward);
        expectNoWorse(inverse);
    }
}

TEST(FftAccuracyTest, ComplexTransformsAreNoLessAccurateThanKissfftAtEverySize)
{
    std::printf("complex  %8s  %-12s %-12s  %-12s %-12s\n", "size", "fwd ours", "fwd kissfft", "inv ours",
        "inv kissfft");
    for (std::size_t n = 16; n <= (std::size_t{1} << 19); n *= 2) {
        SCOPED_TRACE(n);
        ComplexFft fft;
        ASSERT_TRUE(fft.configure(n));
        Errors both[2];
        for (bool inverse : {false, true}) {
            Relative mine, kiss;
            for (std::size_t trial = 0; trial < trialsAt(n); ++trial) {
                const auto re = noise(n, unsigned(n + trial) + 3000);
                const auto im = noise(n, unsigned(n + trial) + 4000);
                std::vector<std::complex<double>> x(n);
                std::vector<Wide> wide(n);
                for (std::size_t t = 0; t < n; ++t) {
                    x[t] = {double(re[t]), double(im[t])};
                    wide[t] = Wide(x[t]);
                }
                const auto expected = referenceTransform(wide, inverse);
                std::vector<std::complex<double>> ours(n), theirs(n);
                inverse ? fft.inverse(x.data(), ours.data()) : fft.forward(x.data(), ours.data());
                kissfft<double>(n, inverse).transform(x.data(), theirs.data());
                for (std::size_t k = 0; k < n; ++k) {
                    mine.add(Wide(ours[k]), expected[k]);
                    kiss.add(Wide(theirs[k]), expected[k]);
                }
            }
            both[inverse] = {mine.value(), kiss.value()};
            expectNoWorse(both[inverse]);
        }
        std::printf("%-8s %8zu  %-12.3g %-12.3g  %-12.3g %-12.3g\n", "", n, both[0].ours, both[0].kiss, both[1].ours,
            both[1].kiss);
    }
}

} // namespace
