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
