// The voice chain's log10 and 10^x against the exact values (computed in double): within 0.6 float ulp over
// their whole fast range, and the library's answers for the special values.

#include "effects/DecibelMath.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

using parv::voice::exp10Fast;
using parv::voice::log10Fast;

namespace {

// Distance of a float result from the exact value, in units of the float spacing at that value.
double ulpsFrom(float result, double exact)
{
    const float nearest = float(std::fabs(exact));
    const double spacing = double(std::nextafter(nearest, std::numeric_limits<float>::infinity())) - nearest;
    return std::fabs(double(result) - exact) / spacing;
}

constexpr double kBound = 0.6;

} // namespace

TEST(DecibelMath, Log10WithinBoundOfTheExactValue)
{
    // Edges of the mantissa reduction (sqrt(1/2), sqrt(2)), powers of ten and two, the chain's floors and
    // the ends of the normal range.
    const float table[] = {1e-9f, 1e-18f, 0.70710677f, 0.70710683f, 1.4142135f, 1.4142137f, 0.5f, 2.0f, 0.1f,
                           10.0f, 1e-3f, 0.316228f, 1.0000001f, 0.99999994f, 64.0f, 1e30f,
                           std::numeric_limits<float>::min(), std::numeric_limits<float>::max()};
    for (float x : table)
        EXPECT_LE(ulpsFrom(log10Fast(x), std::log10(double(x))), kBound) << x;
    EXPECT_EQ(log10Fast(1.0f), 0.0f);
    double worst = 0.0;
    for (float x = 1.2e-38f; x < 3e38f; x *= 1.0001f) {
        const double exact = std::log10(double(x));
        if (exact != 0.0)
            worst = std::max(worst, ulpsFrom(log10Fast(x), exact));
    }
    EXPECT_LE(worst, kBound);
}

TEST(DecibelMath, Log10NeverDecreases)
{
    // A block's deepest reduction is read from its lowest gain, which holds only while log10Fast keeps
    // order: every float near each edge of the mantissa reduction and of each power of two, and a sweep.
    std::uint64_t checked = 0;
    auto ordered = [&](float from, int count) {
        float x = from, y = log10Fast(x);
        for (int i = 0; i < count; ++i) {
            const float next = std::nextafter(x, 1e30f), ny = log10Fast(next);
            if (ny < y)
                return ::testing::AssertionFailure() << "log10Fast(" << next << ") < log10Fast(" << x << ")";
            x = next;
            y = ny;
            ++checked;
        }
        return ::testing::AssertionSuccess();
    };
    for (int e = -31; e <= 31; ++e) {
        EXPECT_TRUE(ordered(std::ldexp(0.70710677f, e) * 0.99999f, 400));
        EXPECT_TRUE(ordered(std::ldexp(1.0f, e) * 0.99999f, 400));
    }
    for (float x = 1e-9f; x < 1e9f; x *= 1.001f)
        EXPECT_TRUE(ordered(x, 8));
    EXPECT_GT(checked, 100000u);
}

TEST(DecibelMath, Exp10WithinBoundOfTheExactValue)
{
    // Whole and half steps of the table, the gain computers' usual range (0 to -3, i.e. 0..60 dB of
    // reduction), and the ends of the fast range.
    const float table[] = {0.0f, -0.05f, -0.3f, -1.0f, -3.0f, -0.0625f, -0.1875f, 0.5f, 1.0f, -36.99f, 36.99f,
                           -37.0f, 37.0f, 1e-8f, -1e-8f};
    for (float x : table)
        EXPECT_LE(ulpsFrom(exp10Fast(x), std::pow(10.0, double(x))), kBound) << x;
    EXPECT_EQ(exp10Fast(0.0f), 1.0f);
    double worst = 0.0;
    for (float x = -37.0f; x <= 37.0f; x += 0.0001f)
        worst = std::max(worst, ulpsFrom(exp10Fast(x), std::pow(10.0, double(x))));
    EXPECT_LE(worst, kBound);
}

TEST(DecibelMath, SpecialValuesFollowTheLibrary)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denormal = std::numeric_limits<float>::denorm_min() * 5;
    EXPECT_EQ(log10Fast(0.0f), -inf);
    EXPECT_EQ(log10Fast(inf), inf);
    EXPECT_TRUE(std::isnan(log10Fast(-1.0f)));
    EXPECT_TRUE(std::isnan(log10Fast(nan)));
    EXPECT_EQ(log10Fast(denormal), std::log10(denormal));
    EXPECT_EQ(exp10Fast(-inf), 0.0f);
    EXPECT_EQ(exp10Fast(inf), inf);
    EXPECT_EQ(exp10Fast(40.0f), inf);
    EXPECT_EQ(exp10Fast(-50.0f), std::pow(10.0f, -50.0f));
    EXPECT_TRUE(std::isnan(exp10Fast(nan)));
}

namespace {

// The two functions as they were written before their arithmetic was shared with the compressor's four-lane
// curve: the shared form must keep every bit.
float log10AsWritten(float x)
{
    if (!(x >= 1.17549435e-38f && x <= 3.40282347e+38f))
        return std::log10(x);
    constexpr std::uint32_t kHalfRoot = 0x3f3504f3;
    const std::uint32_t offset = std::bit_cast<std::uint32_t>(x) - kHalfRoot;
    const int e = std::int32_t(offset) >> 23;
    const double m = std::bit_cast<float>((offset & 0x007fffffu) + kHalfRoot);
    const double t = (m - 1.0) / (m + 1.0);
    const double t2 = t * t;
    const double t4 = t2 * t2;
    const double series = (1.0 + t2 * (1.0 / 3)) + t4 * ((1.0 / 5 + t2 * (1.0 / 7)) + t4 * (1.0 / 9));
    constexpr double kLog10Of2 = 0.30102999566398120;
    constexpr double kTwoLog10OfE = 0.86858896380650366;
    return float(double(e) * kLog10Of2 + t * kTwoLog10OfE * series);
}

float exp10AsWritten(float x)
{
    if (!(x >= -37.0f && x <= 37.0f))
        return std::pow(10.0f, x);
    constexpr double kEightLog2Of10 = 26.575424759098898;
    constexpr double kRound = 6755399441055744.0;
    const double z = double(x) * kEightLog2Of10;
    const double n = (z + kRound) - kRound;
    const std::int64_t whole = std::int64_t(n);
    const double y = (z - n) * (0.69314718055994531 / 8);
    const double y2 = y * y;
    const double p = (1.0 + y) + y2 * ((0.5 + y * (1.0 / 6)) + y2 * (1.0 / 24));
    const double scale = std::bit_cast<double>(std::uint64_t((whole >> 3) + 1023) << 52);
    return float(p * parv::voice::kExp10EighthPowers[std::size_t(whole & 7)] * scale);
}

} // namespace

// Every 509th float pattern (both signs, zeros, denormals, infinities, NaNs among them) and the last 4096
// patterns around each power of two in the exponent's fast range.
TEST(DecibelMath, SharedArithmeticKeepsTheWrittenFormsBits)
{
    const auto check = [](std::uint32_t bits) {
        const float x = std::bit_cast<float>(bits);
        const std::uint32_t l = std::bit_cast<std::uint32_t>(log10Fast(x));
        const std::uint32_t lw = std::bit_cast<std::uint32_t>(log10AsWritten(x));
        const std::uint32_t p = std::bit_cast<std::uint32_t>(exp10Fast(x));
        const std::uint32_t pw = std::bit_cast<std::uint32_t>(exp10AsWritten(x));
        return (l == lw || (std::isnan(log10Fast(x)) && std::isnan(log10AsWritten(x)))) && p == pw;
    };
    std::uint64_t checked = 0;
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 509, ++checked)
        ASSERT_TRUE(check(std::uint32_t(bits))) << std::hex << bits;
    for (std::uint32_t exponent = 1; exponent < 255; ++exponent)
        for (std::uint32_t near = 0; near < 4096; ++near, ++checked)
            ASSERT_TRUE(check((exponent << 23) - 2048 + near)) << std::hex << ((exponent << 23) - 2048 + near);
    EXPECT_GT(checked, 9000000u);
}
