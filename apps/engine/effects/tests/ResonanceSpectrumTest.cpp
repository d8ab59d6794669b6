// The resonance suppressor's analysis rows: the AVX form gives the plain form's bits (frame, energy and
// magnitudes) at every ring position and channel, both equal the rows written out directly, and the test
// for one mono source on both channels accepts exactly the pairs whose spectra are the same, adding the
// energy the window would.

#include "effects/ResonanceSpectrum.h"

#include <parv/dsp/ComplexFft.h>
#include <parv/dsp/RealFft.h>

#include <parv/CpuFeatures.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

using namespace parv::effects;

namespace {

bool same(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A spectrum of normal values, with bin 1 a zero of both signs (a magnitude of exactly 0).
template <typename T>
std::vector<std::complex<T>> randomSpectrum(int bins, std::mt19937_64 &random)
{
    std::normal_distribution<T> normal;
    std::vector<std::complex<T>> spectrum(static_cast<std::size_t>(bins));
    for (auto &x : spectrum)
        x = {normal(random), normal(random)};
    spectrum[1] = {T(0), -T(0)};
    return spectrum;
}

// Two rings of random float samples, drawn alternately, and the Hann window of their size, in double and
// rounded to float.
struct Rings {
    std::vector<float> left, right;
    std::vector<double> window;
    std::vector<float> floatWindow;
};

Rings randomRings(int size, std::mt19937 &random, std::normal_distribution<double> &normal)
{
    const auto n = static_cast<std::size_t>(size);
    Rings rings{std::vector<float>(n), std::vector<float>(n), std::vector<double>(n), std::vector<float>(n)};
    for (int i = 0; i < size; ++i) {
        rings.left[std::size_t(i)] = float(normal(random));
        rings.right[std::size_t(i)] = float(normal(random));
        rings.window[std::size_t(i)] = 0.5 - 0.5 * std::cos(6.283185307179586 * i / size);
        rings.floatWindow[std::size_t(i)] = float(rings.window[std::size_t(i)]);
    }
    return rings;
}

} // namespace

TEST(ResonanceSpectrum, WideRowsGiveThePlainRowsBitsAndTheDirectSums)
{
    const ResonanceSpectrumRows plain = resonanceSpectrumRows(false), wide = resonanceSpectrumRows(true);
    if (parv::cpuHasAvx())
        EXPECT_NE(plain.window, wide.window);
    std::mt19937 random(3);
    std::normal_distribution<double> normal(0.0, 0.3);
    for (int size : {128, 512, 2048}) {
        const auto n = static_cast<std::size_t>(size);
        const auto [left, right, window, floatWindow] = randomRings(size, random, normal);
        for (int writeIndex : {0, 1, 2, 7, size / 2, size - 1}) {
            for (RingChannel channel : {RingChannel::Left, RingChannel::Right, RingChannel::Mid}) {
                SCOPED_TRACE(testing::Message() << size << " at " << writeIndex << ", channel " << int(channel));
                std::vector<double> a(n), b(n);
                RingEnergy ea{0.25, 0.5, 0.125}, eb = ea; // as after a first channel
                plain.window(left.data(), right.data(), channel, writeIndex, size, window.data(), a.data(), ea);
                wide.window(left.data(), right.data(), channel, writeIndex, size, window.data(), b.data(), eb);
                EXPECT_TRUE(same(ea.total(), eb.total()) && same(ea.even, eb.even) && same(ea.rest, eb.rest));
                double direct = 0.0;
                for (int k = 0; k < size; ++k) {
                    const std::size_t at = std::size_t((writeIndex + k) % size);
                    const double v = channel == RingChannel::Mid ? 0.5 * (double(left[at]) + double(right[at]))
                        : channel == RingChannel::Right          ? right[at]
                                                                 : left[at];
                    direct += v * v;
                    ASSERT_TRUE(same(a[std::size_t(k)], v * window[std::size_t(k)])) << k;
                    ASSERT_TRUE(same(a[std::size_t(k)], b[std::size_t(k)])) << k;
                }
                EXPECT_NEAR(ea.total() - 0.875, direct, 1e-12 * direct);
                if (channel == RingChannel::Right) {
                    // A right ring that is the left's source adds the same energy without a frame.
                    for (bool wideForm : {false, true}) {
                        RingEnergy ec{0.25, 0.5, 0.125};
                        EXPECT_TRUE(resonanceSpectrumRows(wideForm).sameSource(right.data(), right.data(), writeIndex,
                                                                               size, ec));
                        EXPECT_TRUE(same(ec.total(), ea.total()) && same(ec.odd, ea.odd) && same(ec.rest, ea.rest));
                    }
                }
            }
        }

        // Magnitudes: the larger of what is held and |X|·scale, from bin 1; bin 0 untouched.
        std::vector<std::complex<double>> spectrum(n / 2);
        for (auto &x : spectrum)
            x = {normal(random), normal(random)};
        spectrum[3] = {0.0, -0.0};
        std::vector<double> held(n / 2);
        for (auto &m : held)
            m = std::fabs(normal(random)) * 0.2;
        held[0] = 7.0;
        std::vector<double> a = held, b = held;
        plain.magnitudes(spectrum.data(), a.data(), size / 2, 4.0 / size);
        wide.magnitudes(spectrum.data(), b.data(), size / 2, 4.0 / size);
        EXPECT_EQ(a[0], 7.0);
        for (std::size_t k = 1; k < held.size(); ++k) {
            const double re = spectrum[k].real(), im = spectrum[k].imag();
            const double m = std::sqrt(re * re + im * im) * (4.0 / size);
            ASSERT_TRUE(same(a[k], std::max(held[k], m))) << size << " bin " << k;
            ASSERT_TRUE(same(a[k], b[k])) << size << " bin " << k;
        }
    }
}

TEST(ResonanceSpectrum, OneSourceOnBothChannelsIsFoundExactly)
{
    std::vector<float> a(512);
    std::mt19937 random(9);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (float &v : a)
        v = unit(random);
    a[100] = 0.0f;
    const std::vector<double> window(a.begin(), a.end()); // any window: only the energy is compared
    struct Case {
        const char *name;
        std::function<void(std::vector<float> &)> edit; // applied to a copy of a
        int count;
        bool expected;
    };
    const auto negate = [](std::vector<float> &b) {
        for (float &v : b)
            v = -v;
    };
    const Case cases[] = {
        {"the same", [](std::vector<float> &) {}, 512, true},
        {"negated", negate, 512, true},
        {"negated, zeros of either sign", [&](std::vector<float> &b) { negate(b), b[100] = 0.0f; }, 512, true},
        {"first sample differs", [](std::vector<float> &b) { b[0] = std::nextafter(b[0], 2.0f); }, 512, false},
        {"last sample differs", [](std::vector<float> &b) { b[511] = std::nextafter(b[511], -2.0f); }, 512, false},
        {"in a short tail", [](std::vector<float> &b) { b[20] *= 0.5f; }, 21, false},
        {"negated but one", [&](std::vector<float> &b) { negate(b), b[300] = a[300]; }, 512, false},
        {"half the same, half negated", [](std::vector<float> &b) {
             for (std::size_t i = 256; i < b.size(); ++i)
                 b[i] = -b[i];
         }, 512, false},
        {"nothing to compare", [](std::vector<float> &b) { b[0] = 5.0f; }, 0, true},
    };
    for (const Case &c : cases) {
        std::vector<float> b = a;
        c.edit(b);
        for (int writeIndex : {0, 5}) {
            if (writeIndex > c.count)
                continue;
            RingEnergy expected{1.0, 2.0, 3.0}, unchanged = expected;
            std::vector<double> frame(512);
            resonanceSpectrumRows(false).window(a.data(), b.data(), RingChannel::Right, writeIndex, c.count,
                                                window.data(), frame.data(), expected);
            for (bool wide : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << " at " << writeIndex << (wide ? ", wide" : ""));
                const SameSource sameSource = resonanceSpectrumRows(wide).sameSource;
                RingEnergy energy = unchanged;
                EXPECT_EQ(sameSource(a.data(), b.data(), writeIndex, c.count, energy), c.expected);
                const RingEnergy &should = c.expected ? expected : unchanged;
                EXPECT_TRUE(same(energy.even, should.even) && same(energy.odd, should.odd)
                            && same(energy.rest, should.rest));
                energy = unchanged;
                EXPECT_EQ(sameSource(b.data(), a.data(), writeIndex, c.count, energy), c.expected);
            }
        }
    }
}

// The natural logarithms of magnitudes, from the floor 1e-12 to far above any spectrum, and the powers of two
// and their neighbours where the split into exponent and mantissa turns: the AVX form gives the plain form's
// bits at every length (its vector body and the rest), both within 1e-15 of the library's logarithm.
TEST(ResonanceSpectrum, NaturalLogRowsAgreeAndFollowTheLibrary)
{
    std::vector<double> x;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-12.0, 4.0);
    for (int i = 0; i < 997; ++i)
        x.push_back(std::pow(10.0, exponent(random)));
    for (const double edge : {1e-12, 0.5, 1.0, 2.0, 0.70710678118654752, 1.4142135623730951, 1024.0})
        for (const double d : {-1.0, 0.0, 1.0})
            x.push_back(std::nextafter(edge, d < 0 ? 0.0 : d > 0 ? INFINITY : edge));
    const ResonanceSpectrumRows plain = resonanceSpectrumRows(false), wide = resonanceSpectrumRows(true);
    std::vector<double> a(x.size()), b(x.size());
    for (const int count : {1, 3, 4, 7, 8, 9, int(x.size())}) {
        std::fill(b.begin(), b.end(), -1.0);
        plain.naturalLogs(x.data(), a.data(), count);
        wide.naturalLogs(x.data(), b.data(), count);
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(same(a[std::size_t(i)], b[std::size_t(i)])) << count << " values, at " << x[std::size_t(i)];
            const double exact = std::log(x[std::size_t(i)]);
            EXPECT_NEAR(a[std::size_t(i)], exact, 1e-15 * std::max(1.0, std::fabs(exact))) << x[std::size_t(i)];
        }
        EXPECT_EQ(b[std::size_t(count < int(x.size()) ? count : 0)], count < int(x.size()) ? -1.0 : b[0]);
    }
}

// The display row over an axis whose low points share bins: the AVX form gives the plain form's bits hop
// after hop (spectrum, running average, peak hold), the spectrum within 1e-4 dB of 20·log10 inside its
// -120..12 dB range.
TEST(ResonanceSpectrum, DisplayRowsAgreeAndReadTheDecibels)
{
    std::array<int, 128> axisBins{};
    std::array<std::uint8_t, 128> axisBinOf{};
    int axisBinCount = 0;
    for (int k = 0; k < 128; ++k) {
        const int bin = std::max(1, int(std::lround(2.0 * std::pow(510.0 / 2.0, k / 127.0))));
        if (axisBinCount == 0 || axisBins[std::size_t(axisBinCount - 1)] != bin)
            axisBins[std::size_t(axisBinCount++)] = bin;
        axisBinOf[std::size_t(k)] = std::uint8_t(axisBinCount - 1);
    }
    ASSERT_LT(axisBinCount, 128);
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> exponent(-14.0, 1.5);
    std::vector<double> magnitude(512);
    std::array<std::array<float, 128>, 2> spectrum{}, average{}, peak{};
    for (auto *rows : {&average, &peak})
        for (auto &row : *rows)
            row.fill(-120.0f);
    const ResonanceSpectrumRows forms[2] = {resonanceSpectrumRows(false), resonanceSpectrumRows(true)};
    for (int hop = 0; hop < 20; ++hop) {
        for (double &m : magnitude)
            m = hop == 3 ? 0.0 : std::pow(10.0, exponent(random));
        for (int f = 0; f < 2; ++f)
            forms[f].display(magnitude.data(), axisBins.data(), axisBinCount, axisBinOf.data(), 0.12f, 0.25f,
                             spectrum[std::size_t(f)].data(), average[std::size_t(f)].data(),
                             peak[std::size_t(f)].data());
        for (std::size_t k = 0; k < 128; ++k) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(spectrum[0][k]), std::bit_cast<std::uint32_t>(spectrum[1][k]));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(average[0][k]), std::bit_cast<std::uint32_t>(average[1][k]));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(peak[0][k]), std::bit_cast<std::uint32_t>(peak[1][k]));
            const double m = std::max(1e-12, magnitude[std::size_t(axisBins[axisBinOf[k]])]);
            EXPECT_NEAR(spectrum[0][k], std::clamp(20.0 * std::log10(double(float(m))), -120.0, 12.0), 1e-4);
        }
    }
}

// Points that read the bins' row in any order, far apart or back again, and rows of every length near the
// vectors' steps: the AVX form still gives the plain form's bits and each point its own bin's decibels.
TEST(ResonanceSpectrum, DisplayRowsAgreeWhereThePointsReadAnyBins)
{
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> exponent(-14.0, 1.5);
    std::vector<double> magnitude(512);
    for (double &m : magnitude)
        m = std::pow(10.0, exponent(random));
    const ResonanceSpectrumRows forms[2] = {resonanceSpectrumRows(false), resonanceSpectrumRows(true)};
    for (const int axisBinCount : {1, 3, 4, 5, 8, 9, 13, 64, 125, 128}) {
        std::array<int, 128> axisBins{};
        for (int d = 0; d < axisBinCount; ++d)
            axisBins[std::size_t(d)] = 1 + int(random() % 511);
        std::array<std::uint8_t, 128> axisBinOf{};
        for (std::size_t k = 0; k < 128; ++k)
            axisBinOf[k] = std::uint8_t(k < 64 ? random() % unsigned(axisBinCount) : (127 - k) % unsigned(axisBinCount));
        std::array<std::array<float, 128>, 2> spectrum{}, average{}, peak{};
        for (int f = 0; f < 2; ++f) {
            average[std::size_t(f)].fill(-30.0f);
            peak[std::size_t(f)].fill(-20.0f);
            forms[f].display(magnitude.data(), axisBins.data(), axisBinCount, axisBinOf.data(), 0.12f, 0.25f,
                             spectrum[std::size_t(f)].data(), average[std::size_t(f)].data(),
                             peak[std::size_t(f)].data());
        }
        for (std::size_t k = 0; k < 128; ++k) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(spectrum[0][k]), std::bit_cast<std::uint32_t>(spectrum[1][k]))
                << axisBinCount << " bins, point " << k;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(average[0][k]), std::bit_cast<std::uint32_t>(average[1][k]));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(peak[0][k]), std::bit_cast<std::uint32_t>(peak[1][k]));
            const double m = magnitude[std::size_t(axisBins[axisBinOf[k]])];
            EXPECT_NEAR(spectrum[1][k], std::clamp(20.0 * std::log10(double(float(m))), -120.0, 12.0), 1e-4);
        }
    }
}

// The first row of an analysis writes over whatever the magnitudes held what the larger-keeping row gives over
// zeros, bin 0 untouched, in both forms alike, at sizes that leave the vector body a rest.
TEST(ResonanceSpectrum, FirstMagnitudesAreTheLargerWithZero)
{
    std::mt19937_64 random(5);
    for (const int bins : {2, 5, 64, 131, 1024}) {
        const std::vector<std::complex<double>> spectrum = randomSpectrum<double>(bins, random);
        for (bool wideForm : {false, true}) {
            const ResonanceSpectrumRows rows = resonanceSpectrumRows(wideForm);
            std::vector<double> held(std::size_t(bins), 0.0), written(std::size_t(bins), 9.0);
            written[0] = 7.0;
            rows.magnitudes(spectrum.data(), held.data(), bins, 0.01);
            rows.firstMagnitudes(spectrum.data(), written.data(), bins, 0.01);
            EXPECT_EQ(written[0], 7.0);
            for (std::size_t k = 1; k < std::size_t(bins); ++k)
                ASSERT_TRUE(same(written[k], held[k])) << bins << " bins, bin " << k << (wideForm ? " wide" : "");
        }
    }
}

// A float spectrum's rows take its magnitudes in float, both forms alike: each bin's power, root and product with
// the scale rounded to float, held and first alike, at sizes that leave the vector body a rest; within 3e-7 of
// the double rows on its values widened.
TEST(ResonanceSpectrum, FloatMagnitudesAreTakenInFloatCloseToTheDoubleRows)
{
    std::mt19937_64 random(11);
    std::normal_distribution<float> normal;
    for (const int bins : {2, 5, 64, 131, 1024}) {
        const std::vector<std::complex<float>> spectrum = randomSpectrum<float>(bins, random);
        const std::vector<std::complex<double>> widened(spectrum.begin(), spectrum.end());
        std::vector<double> held(static_cast<std::size_t>(bins));
        for (double &m : held)
            m = std::fabs(normal(random)) * 0.02;
        held[0] = 7.0;
        for (bool wideForm : {false, true}) {
            const ResonanceSpectrumRows rows = resonanceSpectrumRows(wideForm);
            std::vector<double> precise = held, got = held;
            rows.magnitudes(widened.data(), precise.data(), bins, 0.01);
            rows.floatMagnitudes(spectrum.data(), got.data(), bins, 0.01);
            std::vector<double> preciseFirst(std::size_t(bins), 9.0), gotFirst = preciseFirst;
            rows.firstMagnitudes(widened.data(), preciseFirst.data(), bins, 0.01);
            rows.firstFloatMagnitudes(spectrum.data(), gotFirst.data(), bins, 0.01);
            EXPECT_EQ(got[0], 7.0);
            EXPECT_EQ(gotFirst[0], 9.0);
            for (std::size_t k = 1; k < std::size_t(bins); ++k) {
                SCOPED_TRACE(testing::Message() << bins << " bins, bin " << k << (wideForm ? " wide" : ""));
                const float re = spectrum[k].real(), im = spectrum[k].imag();
                const double value = std::sqrt(re * re + im * im) * 0.01f;
                ASSERT_TRUE(same(gotFirst[k], value));
                ASSERT_TRUE(same(got[k], held[k] < value ? value : held[k]));
                ASSERT_NEAR(gotFirst[k], preciseFirst[k], 3e-7 * preciseFirst[k]);
                ASSERT_NEAR(got[k], precise[k], 3e-7 * precise[k]);
            }
        }
    }
}

// The first row that also writes the float copy gives the first row's magnitudes, from double and float spectra,
// and the two channels' powers then larger magnitudes give the larger-keeping row's bits after the first, in both
// forms; each written bin's float is its magnitude rounded, bin 0 of every row untouched.
TEST(ResonanceSpectrum, CopiedAndPowerRowsGiveTheMagnitudeRowsBits)
{
    std::mt19937_64 random(13);
    for (const int bins : {2, 5, 64, 131, 1024}) {
        const std::vector<std::complex<double>> first = randomSpectrum<double>(bins, random),
                                                second = randomSpectrum<double>(bins, random);
        const std::vector<std::complex<float>> firstFloat = randomSpectrum<float>(bins, random);
        // Equal magnitudes in both channels at some bins, one channel's zero at another.
        std::vector<std::complex<double>> secondSame = second;
        for (int k = 2; k < bins; k += 3)
            secondSame[std::size_t(k)] = {first[std::size_t(k)].imag(), -first[std::size_t(k)].real()};
        for (bool wideForm : {false, true}) {
            const ResonanceSpectrumRows rows = resonanceSpectrumRows(wideForm);
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE(testing::Message() << bins << " bins, row " << kind << (wideForm ? " wide" : ""));
                std::vector<double> expected(std::size_t(bins), 9.0), got = expected, power = expected;
                std::vector<float> floats(std::size_t(bins), 5.0f);
                expected[0] = got[0] = power[0] = 7.0;
                switch (kind) {
                case 0:
                    rows.firstMagnitudes(first.data(), expected.data(), bins, 0.01);
                    rows.firstMagnitudesCopied(first.data(), got.data(), floats.data(), bins, 0.01);
                    break;
                case 1:
                    rows.firstFloatMagnitudes(firstFloat.data(), expected.data(), bins, 0.01);
                    rows.firstFloatMagnitudesCopied(firstFloat.data(), got.data(), floats.data(), bins, 0.01);
                    break;
                default:
                    rows.firstMagnitudes(first.data(), expected.data(), bins, 0.01);
                    rows.magnitudes(secondSame.data(), expected.data(), bins, 0.01);
                    rows.powers(first.data(), power.data(), bins);
                    rows.largerMagnitudes(secondSame.data(), power.data(), got.data(), floats.data(), bins, 0.01);
                    break;
                }
                EXPECT_EQ(got[0], 7.0);
                EXPECT_EQ(power[0], 7.0);
                EXPECT_EQ(floats[0], 5.0f);
                for (std::size_t k = 1; k < std::size_t(bins); ++k) {
                    ASSERT_TRUE(same(got[k], expected[k])) << k;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(floats[k]), std::bit_cast<std::uint32_t>(float(got[k]))) << k;
                }
            }
        }
    }
}

// The float window takes each sample (the mid's half sum in float) times the float window in float, and sums the
// squares of those samples as the double window does: for the left or the right its energy is the double window's,
// bit for bit. Both forms give the same bits at every channel and at ring positions that leave each run a rest.
TEST(ResonanceSpectrum, FloatWindowTakesItsProductsInFloat)
{
    std::mt19937 random(17);
    std::normal_distribution<double> normal(0.0, 0.3);
    const ResonanceSpectrumRows forms[2] = {resonanceSpectrumRows(false), resonanceSpectrumRows(true)};
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (int size : {128, 1024}) {
        const auto n = static_cast<std::size_t>(size);
        const auto [left, right, window, floatWindow] = randomRings(size, random, normal);
        for (int writeIndex : {0, 1, 3, 9, size / 2, size - 1}) {
            for (RingChannel channel : {RingChannel::Left, RingChannel::Right, RingChannel::Mid}) {
                SCOPED_TRACE(testing::Message() << size << " at " << writeIndex << ", channel " << int(channel));
                const RingEnergy before{0.25, 0.5, 0.125};
                std::vector<float> frames[2] = {std::vector<float>(n), std::vector<float>(n)};
                RingEnergy energies[2] = {before, before};
                for (int form = 0; form < 2; ++form)
                    forms[form].floatWindow(left.data(), right.data(), channel, writeIndex, size, floatWindow.data(),
                                            frames[form].data(), energies[form]);
                EXPECT_TRUE(same(energies[0].even, energies[1].even) && same(energies[0].odd, energies[1].odd)
                            && same(energies[0].rest, energies[1].rest));
                double direct = 0.0;
                for (int k = 0; k < size; ++k) {
                    const std::size_t at = std::size_t((writeIndex + k) % size);
                    const float v = channel == RingChannel::Mid ? 0.5f * (left[at] + right[at])
                        : channel == RingChannel::Right         ? right[at]
                                                                : left[at];
                    direct += double(v) * double(v);
                    ASSERT_EQ(bits(frames[0][std::size_t(k)]), bits(v * floatWindow[std::size_t(k)])) << k;
                    ASSERT_EQ(bits(frames[0][std::size_t(k)]), bits(frames[1][std::size_t(k)])) << k;
                }
                EXPECT_NEAR(energies[0].total() - 0.875, direct, 1e-12 * direct);
                if (channel != RingChannel::Mid) {
                    RingEnergy expected = before;
                    std::vector<double> frame(n);
                    forms[0].window(left.data(), right.data(), channel, writeIndex, size, window.data(), frame.data(),
                                    expected);
                    EXPECT_TRUE(same(energies[0].even, expected.even) && same(energies[0].odd, expected.odd)
                                && same(energies[0].rest, expected.rest));
                }
            }
        }
    }
}

// Two channels through one complex transform: the pair window puts the left's float frame and the right's in the
// real and imaginary parts, its energy the left's summed on from the energy given plus the right's; the larger magnitudes taken
// from that transform are the same bits in both forms, within the float transform's error of the larger of the
// two channels' magnitudes from double transforms, and bin 0 and the bins past the row stay untouched.
TEST(ResonanceSpectrum, PairRowsTakeTheLargerOfBothChannelsFromOneComplexTransform)
{
    std::mt19937 random(19);
    std::normal_distribution<double> normal(0.0, 0.3);
    const ResonanceSpectrumRows forms[2] = {resonanceSpectrumRows(false), resonanceSpectrumRows(true)};
    for (const int size : {16, 64, 512, 2048}) {
        const auto n = static_cast<std::size_t>(size);
        auto [left, right, window, floatWindow] = randomRings(size, random, normal);
        if (size == 64)
            std::fill(right.begin(), right.end(), 0.0f); // a silent right channel: the left's magnitudes
        parv::dsp::FloatComplexFft pairFft;
        ASSERT_TRUE(pairFft.configure(n));
        parv::dsp::RealFft<double> fft;
        ASSERT_TRUE(fft.configure(n));
        for (int writeIndex : {0, 3, 9, size / 2 + 1, size - 1}) {
            SCOPED_TRACE(testing::Message() << size << " at " << writeIndex);
            std::vector<float> leftFrame(n), rightFrame(n);
            const RingEnergy before{0.25, 0.5, 0.125};
            RingEnergy leftEnergy = before, rightEnergy;
            forms[0].floatWindow(left.data(), right.data(), RingChannel::Left, writeIndex, size, floatWindow.data(),
                                 leftFrame.data(), leftEnergy);
            forms[0].floatWindow(left.data(), right.data(), RingChannel::Right, writeIndex, size, floatWindow.data(),
                                 rightFrame.data(), rightEnergy);
            const RingEnergy expected{leftEnergy.even + rightEnergy.even, leftEnergy.odd + rightEnergy.odd,
                                      leftEnergy.rest + rightEnergy.rest};
            std::vector<std::complex<float>> pair(n);
            for (const ResonanceSpectrumRows &rows : forms) {
                RingEnergy energy = before;
                rows.floatPairWindow(left.data(), right.data(), writeIndex, size, floatWindow.data(), pair.data(),
                                     energy);
                EXPECT_TRUE(same(energy.even, expected.even) && same(energy.odd, expected.odd)
                            && same(energy.rest, expected.rest));
                for (std::size_t k = 0; k < n; ++k) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(pair[k].real()), std::bit_cast<std::uint32_t>(leftFrame[k]));
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(pair[k].imag()), std::bit_cast<std::uint32_t>(rightFrame[k]));
                }
            }

            // The reference: each channel's frame in a double transform.
            std::vector<std::complex<float>> transform(n);
            pairFft.forward(pair.data(), transform.data());
            std::vector<std::complex<double>> spectra[2];
            double energy = 0.0;
            for (int c = 0; c < 2; ++c) {
                const std::vector<float> &channel = c == 0 ? leftFrame : rightFrame;
                const std::vector<double> frame(channel.begin(), channel.end());
                spectra[c].resize(n / 2);
                fft.forward(frame.data(), spectra[c].data());
                for (const auto &x : spectra[c])
                    energy += std::norm(x);
            }
            const double scale = 4.0 / size, rms = std::sqrt(energy / double(n)) * scale;
            for (const int bins : {2, 5, size / 2 - 3, size / 2}) {
                std::vector<double> magnitudes[2];
                for (int form = 0; form < 2; ++form) {
                    std::vector<double> &magnitude = magnitudes[form];
                    magnitude.assign(n / 2 + 1, 9.0);
                    std::vector<float> floats(n / 2 + 1, 5.0f);
                    forms[form].floatPairMagnitudes(transform.data(), size, magnitude.data(), floats.data(), bins,
                                                    scale);
                    for (std::size_t k = 0; k <= n / 2; ++k) {
                        if (k == 0 || k >= std::size_t(bins)) {
                            ASSERT_TRUE(magnitude[k] == 9.0 && floats[k] == 5.0f) << "untouched bin " << k;
                            continue;
                        }
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(floats[k]), std::bit_cast<std::uint32_t>(float(magnitude[k])));
                        const double larger = std::max(std::abs(spectra[0][k]), std::abs(spectra[1][k])) * scale;
                        ASSERT_NEAR(magnitude[k], larger, 2e-6 * rms) << bins << " bins, bin " << k;
                    }
                }
                for (std::size_t k = 0; k <= n / 2; ++k)
                    ASSERT_TRUE(same(magnitudes[0][k], magnitudes[1][k])) << bins << " bins: the plain form's bits, bin " << k;
            }
        }
    }
}
