// libraryDecibels, in each of its forms, against the library's own float(scale * log10(x)), bit for bit:
// decades of values, values next to 1 (where the logarithm nears 0), raw bit patterns over the whole double
// range and the special values.

#include <parv/dsp/LibraryDecibels.h>

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace parv::dsp;

TEST(LibraryDecibels, GivesTheLibrarysBitsForEveryKindOfValue)
{
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::vector<double> special{0.0, -0.0, -1.0, 1.0, 10.0, 0.1, 1e-12, 1e-24, DBL_MIN, DBL_MAX, 1e-310,
                                      INFINITY, -INFINITY, NAN, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0)};
    constexpr int kRow = 128;
    std::vector<double> x(kRow);
    std::vector<float> out(kRow);
    for (int row = 0; row < 40000; ++row) {
        for (int i = 0; i < kRow; ++i) {
            switch ((row + i) % 4) {
            case 0: x[std::size_t(i)] = std::exp(-60.0 + 72.0 * unit(random)); break;  // 1e-26 to 1.6e5
            case 1: x[std::size_t(i)] = 1.0 + std::ldexp(unit(random) - 0.5, -int(random() % 50)); break;
            case 2: x[std::size_t(i)] = std::bit_cast<double>(random() >> 1); break; // any positive double
            default: x[std::size_t(i)] = special[random() % special.size()]; break;
            }
        }
        for (int form = 0; form < 4; ++form) {
            const double scale = form % 2 == 0 ? 10.0 : 20.0;
            libraryDecibelRow(form >= 2)(x.data(), out.data(), kRow, scale);
            for (int i = 0; i < kRow; ++i) {
                const float expected = float(scale * std::log10(x[std::size_t(i)]));
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[std::size_t(i)]), std::bit_cast<std::uint32_t>(expected))
                    << x[std::size_t(i)] << " in form " << form;
            }
        }
    }
}

// Rows of every short length, at every start within a vector, with values the library must settle among them:
// each form writes the library's bits into the row and nothing past its end.
TEST(LibraryDecibels, ShortRowsGiveTheLibrarysBitsAndStopAtTheirEnd)
{
    const std::vector<double> values{0.5, 3.0, -2.0, 1.0, 1e-300, 7.25, NAN, 0.0, 12345.0, INFINITY, 0.1, 1e-310, 2.0};
    for (int form = 0; form < 2; ++form) {
        for (std::size_t start = 0; start < values.size(); ++start) {
            for (int count = 0; count <= 9 && start + std::size_t(count) <= values.size(); ++count) {
                std::vector<float> out(12, -7.0f);
                libraryDecibelRow(form == 1)(values.data() + start, out.data(), count, 20.0);
                for (int i = 0; i < 12; ++i) {
                    const float expected = i < count ? float(20.0 * std::log10(values[start + std::size_t(i)])) : -7.0f;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[std::size_t(i)]), std::bit_cast<std::uint32_t>(expected))
                        << count << " values from " << start << ", at " << i << " in form " << form;
                }
            }
        }
    }
}

// Values whose decibels lie a hair from the midpoint between two floats, with their mantissas at the ends of the
// split's range, where its series is weakest: a form that trusts its own answer too close to a rounding edge
// gives the other float there.
TEST(LibraryDecibels, ValuesAtRoundingEdgesWhereTheSeriesIsWeakestGiveTheLibrarysBits)
{
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> near(0.0, 0.002);
    std::vector<double> x;
    for (int i = 0; i < 20000; ++i) {
        const int e = int(random() % 60) - 30;
        const double m = i % 2 == 0 ? std::sqrt(2.0) * (1.0 - near(random)) : std::sqrt(0.5) * (1.0 + near(random));
        for (const double scale : {10.0, 20.0}) {
            const float db = float(scale * std::log10(std::ldexp(m, e)));
            const double edge = 0.5 * (double(db) + double(std::nextafter(db, INFINITY)));
            const double value = std::pow(10.0, edge / scale);
            x.insert(x.end(), {std::nextafter(value, 0.0), value, std::nextafter(value, INFINITY)});
        }
    }
    std::vector<float> out(x.size());
    for (int form = 0; form < 4; ++form) {
        const double scale = form % 2 == 0 ? 10.0 : 20.0;
        libraryDecibelRow(form >= 2)(x.data(), out.data(), int(x.size()), scale);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(float(scale * std::log10(x[i]))))
                << x[i] << " in form " << form;
    }
}
