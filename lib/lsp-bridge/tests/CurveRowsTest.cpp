// The matcher's curve rows, in every form the build and the processor have, against the maths library: the
// powers of two bit for bit over the whole range of arguments a curve can reach (and the special values), the
// logarithms within 1e-15 of the library's and the same bits in every form; the quicker rows the curve now takes
// (float powers of two, the logarithms of power ratios) within their stated bounds, the same bits in every form.

#include "dsp/CurveRows.h"
#include "dsp/DspMath.h"
#include "dsp/SpectralPasses.h"
#include "SpectralPassForms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

using namespace parv::lsp::dsp;

namespace {

using parv::lsp::test::spectralForms;

std::vector<const SpectralPasses*> forms() { return spectralForms(); }

// Every step-th float from -200 to 200 dB (far past any curve's limits), both signs, then the given values.
std::vector<float> decibelArguments(uint32_t step, std::initializer_list<float> special)
{
    std::vector<float> x;
    for (uint32_t sign : {0u, 0x80000000u})
        for (uint32_t bits = 0; bits <= 0x43480000u; bits += step)
            x.push_back(std::bit_cast<float>(sign | bits));
    x.insert(x.end(), special);
    return x;
}

} // namespace

TEST(CurveRows, PowersOfTwoGiveTheLibrarysBits)
{
    // Every 257th float from -200 to 200 dB (far past any curve's limits), both signs, and the special values.
    const std::vector<float> x = decibelArguments(257, {0.0f, -0.0f, FLT_MIN, -FLT_MIN, 1e-40f, 1000.0f, -1000.0f,
                                                        FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN});
    std::vector<float> out(x.size());
    for (const SpectralPasses* passes : forms()) {
        passes->exp2Row(x.data(), out.data(), uint32_t(x.size()), kDbToLog2);
        size_t wrong = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const float expected = dbToGain(x[i]);
            if (std::bit_cast<uint32_t>(out[i]) != std::bit_cast<uint32_t>(expected) && ++wrong <= 10)
                ADD_FAILURE() << x[i] << " dB: " << out[i] << ", the library " << expected;
        }
        EXPECT_EQ(wrong, 0u) << "of " << x.size();
    }
}

TEST(CurveRows, LogarithmsAreWithinTheLibrarysLastBits)
{
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x;
    for (int i = 0; i < 200000; ++i) {
        switch (i % 3) {
        case 0: x.push_back(std::exp2(-200.0 + 400.0 * unit(random))); break;         // ratios of powers
        case 1: x.push_back(1.0 + std::ldexp(unit(random) - 0.5, -(i % 50))); break; // next to 1
        default: x.push_back(std::bit_cast<double>(random() >> 1)); break;          // any positive double
        }
    }
    for (double v : {1.0, 2.0, 0.5, DBL_MIN, DBL_MAX, 1e-310, 0.0, -1.0, double(INFINITY), double(NAN)})
        x.push_back(v);
    constexpr double kScale = 3.0102999566;
    std::vector<double> out(x.size()), other(x.size());
    quadSpectralPasses().scaledLog2Row(x.data(), out.data(), uint32_t(x.size()), kScale);
    for (const SpectralPasses* passes : forms()) {
        passes->scaledLog2Row(x.data(), other.data(), uint32_t(x.size()), kScale);
        EXPECT_EQ(std::memcmp(out.data(), other.data(), out.size() * sizeof(double)), 0);
    }
    for (size_t i = 0; i < x.size(); ++i) {
        const double expected = kScale * std::log2(x[i]);
        if (!std::isfinite(expected)) {
            EXPECT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(expected)) << x[i];
            continue;
        }
        ASSERT_NEAR(out[i], expected, 1e-15 * std::fabs(expected) + 1e-300) << x[i];
    }
}

namespace {

// Units in the last place between two positive floats.
int64_t ulpsApart(float a, float b)
{
    return std::abs(int64_t(std::bit_cast<uint32_t>(a)) - int64_t(std::bit_cast<uint32_t>(b)));
}

} // namespace

TEST(CurveRows, QuickPowersOfTwoAreWithinOneUnitAndExactAtZero)
{
    // Every 61st float from -200 to 200 dB, both signs, and the special values; a row long enough for every
    // form's full steps and a tail.
    const std::vector<float> x =
        decibelArguments(61, {0.0f, -0.0f, 1000.0f, -1000.0f, FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN});
    std::vector<float> out(x.size()), first(x.size());
    quadSpectralPasses().quickExp2Row(x.data(), first.data(), uint32_t(x.size()), kDbToLog2);
    for (const SpectralPasses* passes : forms()) {
        passes->quickExp2Row(x.data(), out.data(), uint32_t(x.size()), kDbToLog2);
        EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0) << "forms differ";
        int64_t worst = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const float expected = dbToGain(x[i]);
            if (std::isnan(expected) || std::isinf(expected) || expected == 0.0f) {
                EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(expected)) << x[i] << " dB";
                continue;
            }
            worst = std::max(worst, ulpsApart(out[i], expected));
        }
        EXPECT_LE(worst, 1);
        const float zero[9] = {};
        float gains[9];
        passes->quickExp2Row(zero, gains, 9, kDbToLog2);
        for (float g : gains)
            EXPECT_EQ(g, 1.0f);
    }
}

TEST(CurveRows, DecibelRatiosFollowTheExactFormulaForOneAndTwoChannels)
{
    // Powers over 12 decades with empty bins among them; sums of the rows as the curve forms them.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> decades(-12.0f, 0.0f);
    const uint32_t count = 1027;
    std::vector<float> rows[4];
    for (auto& row : rows) {
        row.resize(count);
        for (uint32_t i = 0; i < count; ++i)
            row[i] = i % 97 == 5 ? 0.0f : std::pow(10.0f, decades(random));
    }
    const float* refA = rows[0].data();
    const float* refB = rows[1].data();
    const float* inA = rows[2].data();
    const float* inB = rows[3].data();
    constexpr double kScale = 3.0102999566;
    for (bool both : {false, true}) {
        double sumRef = 0.0, sumIn = 0.0;
        for (uint32_t i = 0; i < count; ++i) {
            sumRef += double(refA[i]) + (both ? double(refB[i]) : 0.0);
            sumIn += double(inA[i]) + (both ? double(inB[i]) : 0.0);
        }
        // A sum beyond float's range takes the exact form throughout.
        for (double sumScale : {1.0, 1e300}) {
            std::vector<double> out(count), first(count);
            const float* rb = both ? refB : nullptr;
            const float* ib = both ? inB : nullptr;
            quadSpectralPasses().decibelRatioRow(refA, rb, inA, ib, sumRef * sumScale, sumIn, first.data(), count, kScale);
            for (const SpectralPasses* passes : forms()) {
                passes->decibelRatioRow(refA, rb, inA, ib, sumRef * sumScale, sumIn, out.data(), count, kScale);
                EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(double)), 0) << "forms differ";
                for (uint32_t i = 0; i < count; ++i) {
                    const double ref = both ? double(refA[i]) + double(refB[i]) : double(refA[i]);
                    const double in = both ? double(inA[i]) + double(inB[i]) : double(inA[i]);
                    const double exact = kScale * std::log2((ref / (sumRef * sumScale) + 1e-30) / (in / sumIn + 1e-30));
                    ASSERT_NEAR(out[i], exact, 1e-6 * kScale) << i << (both ? " both" : " one") << " scale " << sumScale;
                }
            }
        }
    }
}

// The curve's running sums: within rounding of a plain serial sum, and the same bits in every form, over lengths
// whose quarters end inside and on a vector and rows with infinities and not-a-number in them.
TEST(CurveRows, PrefixSumsAreTheSameInEveryForm)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> db(-60.0, 30.0);
    for (uint32_t count : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 35u, 100u, 2049u, 4097u, 32769u}) {
        SCOPED_TRACE(count);
        std::vector<double> x(count);
        for (double& v : x)
            v = db(random);
        for (bool awkward : {false, true}) {
            if (awkward && count > 20) {
                x[count / 2] = INFINITY;
                x[count - 3] = NAN;
            }
            std::vector<double> first(count + 1);
            quadSpectralPasses().prefixSumRow(x.data(), first.data(), count);
            if (!awkward) {
                double serial = 0.0;
                EXPECT_EQ(first[0], 0.0);
                for (uint32_t k = 0; k < count; ++k) {
                    serial += x[k];
                    ASSERT_NEAR(first[k + 1], serial, 1e-9 * (1.0 + double(k))) << k;
                }
            }
            for (const SpectralPasses* passes : forms()) {
                std::vector<double> p(count + 1, -1.0);
                passes->prefixSumRow(x.data(), p.data(), count);
                EXPECT_EQ(std::memcmp(p.data(), first.data(), p.size() * sizeof(double)), 0) << "forms differ";
            }
        }
    }
}

// The powers' sums: within rounding of a serial sum in double, one channel or two, and the same bits in every
// form, over lengths around the sixteen running sums; a not-a-number reaches the sum.
TEST(CurveRows, PowerSumsAreTheSameInEveryForm)
{
    std::mt19937 random(13);
    std::uniform_real_distribution<float> decades(-12.0f, 2.0f);
    for (uint32_t count : {0u, 1u, 15u, 16u, 17u, 33u, 2049u}) {
        SCOPED_TRACE(count);
        std::vector<float> a(count), b(count);
        for (uint32_t i = 0; i < count; ++i) {
            a[i] = std::pow(10.0f, decades(random));
            b[i] = std::pow(10.0f, decades(random));
        }
        for (bool both : {false, true}) {
            const float* second = both ? b.data() : nullptr;
            double serial = 0.0;
            for (uint32_t i = 0; i < count; ++i)
                serial += double(a[i]) + (both ? double(b[i]) : 0.0);
            const double first = quadSpectralPasses().powerSumRow(a.data(), second, count);
            EXPECT_NEAR(first, serial, 1e-14 * serial);
            for (const SpectralPasses* passes : forms()) {
                const double sum = passes->powerSumRow(a.data(), second, count);
                EXPECT_EQ(std::memcmp(&sum, &first, sizeof sum), 0) << "forms differ, both " << both;
            }
        }
        if (count > 20) {
            a[count - 2] = NAN;
            for (const SpectralPasses* passes : forms())
                EXPECT_TRUE(std::isnan(passes->powerSumRow(a.data(), b.data(), count)));
        }
    }
}

// Powers the fast form cannot take (not finite, negative, past float's range once shared) anywhere in a row, inside
// a full vector step or after it: the library's exact answer at each, the fast one around them, in every form.
TEST(CurveRows, DecibelRatiosOfPowersOutOfRangeComeFromTheLibrary)
{
    const uint32_t count = 45;
    std::vector<float> ref(count, 0.5f), in(count, 0.25f);
    const std::pair<uint32_t, float> awkward[] = {{0, INFINITY}, {3, NAN}, {9, -1.0f}, {16, FLT_MAX}, {44, NAN}};
    for (const auto& [at, value] : awkward)
        (at % 2 ? in : ref)[at] = value;
    constexpr double kScale = 3.0102999566;
    const double sumRef = 1e-3, sumIn = 2.0;
    std::vector<double> first(count), out(count);
    quadSpectralPasses().decibelRatioRow(ref.data(), nullptr, in.data(), nullptr, sumRef, sumIn, first.data(), count,
                                         kScale);
    for (const SpectralPasses* passes : forms()) {
        passes->decibelRatioRow(ref.data(), nullptr, in.data(), nullptr, sumRef, sumIn, out.data(), count, kScale);
        EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(double)), 0) << "forms differ";
    }
    for (uint32_t i = 0; i < count; ++i) {
        const double exact = kScale * std::log2((double(ref[i]) / sumRef + 1e-30) / (double(in[i]) / sumIn + 1e-30));
        const bool library = std::find_if(std::begin(awkward), std::end(awkward),
                                          [&](const auto& a) { return a.first == i; }) != std::end(awkward);
        if (library)
            EXPECT_TRUE(std::memcmp(&first[i], &exact, sizeof exact) == 0 || (std::isnan(first[i]) && std::isnan(exact))) << i;
        else
            EXPECT_NEAR(first[i], exact, 1e-6 * kScale) << i;
    }
}

// The profile display's levels: within 2e-5 dB of the exact level over 200 dB around the mean, minus infinity for
// an empty bin, the library's answer for a power past float's range once shared, and the exact form throughout
// when the mean's inverse leaves float's range.
TEST(CurveRows, LevelsAreCloseToTheExactLevelAndEmptyBinsReadMinusInfinity)
{
    std::mt19937 random(17);
    std::uniform_real_distribution<float> decades(-10.0f, 10.0f);
    const uint32_t count = 203;
    std::vector<float> a(count), b(count), out(count);
    std::vector<uint32_t> bins(count);
    for (uint32_t j = 0; j < count; ++j) {
        a[j] = std::pow(10.0f, decades(random));
        b[j] = j % 3 ? a[j] * 0.5f : 0.0f;
        bins[j] = count - 1 - j; // read in any order
    }
    a[7] = b[7] = 0.0f;
    a[11] = FLT_MAX;
    b[11] = FLT_MAX;
    for (double mean : {1.0, 3e-3, 1e-300}) {
        SCOPED_TRACE(mean);
        levelRow(a.data(), b.data(), bins.data(), mean, out.data(), count);
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t k = bins[j];
            const double power = double(a[k]) + double(b[k]);
            if (power == 0.0) {
                EXPECT_EQ(out[j], -INFINITY) << k;
                continue;
            }
            const double exact = 10.0 * (std::log10(power) - std::log10(mean));
            EXPECT_NEAR(out[j], exact, std::max(2e-5, 1e-7 * std::fabs(exact))) << k;
        }
    }
}

// Each bin's mean over its span in every form: the scalar loop's bits, for spans from a single bin to wide ones
// and counts that end inside a vector step.
TEST(CurveRows, SpanMeansAreTheScalarRowInEveryForm)
{
    std::mt19937 random(31);
    std::uniform_real_distribution<double> level(-40.0, 12.0);
    const uint32_t bins = 517;
    std::vector<double> x(bins), p(bins + 1), share(bins);
    std::vector<uint64_t> span(bins);
    for (double& v : x)
        v = level(random);
    prefixSumRow(x.data(), p.data(), bins);
    for (double halfSpan : {1.0, 1.19, 2.0}) {
        for (uint32_t k = 0; k < bins; ++k) {
            const uint32_t first = std::min<uint32_t>(uint32_t(double(k) / halfSpan), k);
            const uint32_t last = std::clamp<uint32_t>(uint32_t(std::ceil(double(k) * halfSpan)), k, bins - 1);
            span[k] = uint64_t(first) | uint64_t(last + 1) << 32;
            share[k] = 1.0 / double(last - first + 1);
        }
        for (uint32_t count : {3u, 4u, 9u, bins}) {
            SCOPED_TRACE(testing::Message() << "half span " << halfSpan << " count " << count);
            std::vector<double> expected(count);
            for (uint32_t k = 0; k < count; ++k) {
                const uint32_t first = uint32_t(span[k]), end = uint32_t(span[k] >> 32);
                expected[k] = (p[end] - p[first]) * share[k];
            }
            for (const SpectralPasses* form : forms()) {
                std::vector<double> mean(count + 1, 7.0);
                form->spanMeanRow(p.data(), span.data(), share.data(), mean.data(), count);
                EXPECT_EQ(std::memcmp(mean.data(), expected.data(), count * sizeof(double)), 0);
                EXPECT_EQ(mean[count], 7.0); // nothing past the row
            }
        }
    }
}

// The levels in every form: the plain row's bits, over counts that end inside a vector step, with empty bins, powers
// past float's range and a mean whose inverse leaves it.
TEST(CurveRows, LevelsAreThePlainRowInEveryForm)
{
    std::mt19937 random(29);
    std::uniform_real_distribution<float> decades(-30.0f, 30.0f);
    const uint32_t bins = 300;
    std::vector<float> a(bins), b(bins);
    for (uint32_t k = 0; k < bins; ++k) {
        a[k] = std::pow(10.0f, decades(random));
        b[k] = k % 5 ? a[k] * 0.25f : 0.0f;
    }
    a[3] = b[3] = 0.0f;
    a[40] = b[40] = FLT_MAX;
    std::vector<uint32_t> points;
    for (uint32_t j = 0; j < 203; ++j)
        points.push_back(std::min<uint32_t>(j * j / 120, bins - 1)); // low points share bins, as on the display
    for (const SpectralPasses* form : forms())
        for (double mean : {1.0, 2.5e-4, 1e-300})
            for (uint32_t count : {1u, 7u, 8u, 9u, 203u}) {
                SCOPED_TRACE(testing::Message() << "mean " << mean << " count " << count);
                std::vector<float> expected(count), out(count);
                levelRow(a.data(), b.data(), points.data(), mean, expected.data(), count);
                form->levelRow(a.data(), b.data(), points.data(), mean, out.data(), count);
                EXPECT_EQ(std::memcmp(out.data(), expected.data(), count * sizeof(float)), 0);
            }
}

// A band of the curve in every form: the scalar loop's bits, each value clamped to the band's and the curve's limits
// (open limits at the infinities), NaN kept, over ranges that start and end inside a vector step.
TEST(CurveRows, BandDecibelsAreTheScalarRowInEveryForm)
{
    std::mt19937 random(29);
    std::uniform_real_distribution<double> db(-40.0, 40.0);
    const uint32_t count = 67;
    std::vector<double> mean(count), tilted(count);
    for (uint32_t k = 0; k < count; ++k) {
        mean[k] = db(random);
        tilted[k] = 0.1 * db(random);
    }
    mean[9] = NAN;
    mean[20] = INFINITY;
    mean[31] = -INFINITY;
    for (const BandCurve& band : {BandCurve{1.5, -12.0, 6.0, -24.0, 24.0, 0.5}, BandCurve{-3.0, -INFINITY, INFINITY, -20.0, 30.0, 1.0}}) {
        std::vector<float> expected(count, 7.0f);
        for (uint32_t k = 3; k < count - 2; ++k)
            expected[k] = float(std::clamp(std::clamp(mean[k] + tilted[k] + band.trim, band.red, band.amp), band.lowest,
                                           band.highest) * band.blend);
        for (const SpectralPasses* passes : forms()) {
            std::vector<float> out(count, 7.0f);
            passes->bandDecibelsRow(mean.data(), tilted.data(), 3, count - 2, band, out.data());
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), count * sizeof(float)), 0) << "red " << band.red;
        }
        EXPECT_TRUE(std::isnan(expected[9]));
        EXPECT_EQ(expected[20], float(std::min(band.amp, band.highest) * band.blend));
    }
}
