// The rate converter's filter: the form configure chooses for this processor gives the narrow form's bits,
// for every history position and read position, on values whose sum depends on its order; and a full read
// through the chosen form is the same block as one through the narrow form; so are the interpolated
// coefficients.

#include "sources/StereoRateConverter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace parv {
namespace {

TEST(StereoRateConverterFilter, ChosenFormGivesTheNarrowBits)
{
    auto converter = std::make_unique<StereoRateConverter>();
    converter->configure(44100, 48000);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (__builtin_cpu_supports("avx")) {
        EXPECT_TRUE(converter->wide); // the wide form is the one checked here
    }
#endif
    std::mt19937 random(19);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_int_distribution<int> scale(-20, 20);
    std::uniform_real_distribution<double> at(0.0, 0.999);
    alignas(16) float coefficients[64];
    bool orderShows = false;
    // 200 pushes wrap the history index round its 64 places three times over.
    for (int push = 0; push < 200; ++push) {
        converter->push(std::ldexp(value(random), scale(random)), value(random));
        converter->coefficientsAt(at(random), coefficients);
        float wideLeft = 1, wideRight = 1, narrowLeft = 0, narrowRight = 0;
        converter->filter(coefficients, wideLeft, wideRight);
        converter->filterNarrow(coefficients, narrowLeft, narrowRight);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(wideLeft), std::bit_cast<std::uint32_t>(narrowLeft)) << push;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(wideRight), std::bit_cast<std::uint32_t>(narrowRight)) << push;
        float running = 0.0f;
        for (int j = 0; j < 64; ++j)
            running += coefficients[j] * converter->historyLeft[converter->historyIndex + std::uint64_t(j)];
        orderShows = orderShows || running != narrowLeft;
    }
    EXPECT_TRUE(orderShows) << "the values should sum differently in another order";
}

// The interpolated coefficients of the chosen form are the narrow form's bits at every read position the
// reads meet: random ones, each table row exactly, just past a row, and the last before a frame is taken.
TEST(StereoRateConverterFilter, ChosenCoefficientsAreTheNarrowOnes)
{
    auto converter = std::make_unique<StereoRateConverter>();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> at(0.0, 0.999999999999);
    std::vector<double> positions = {0.0, 0.999999999998, std::nextafter(0.999999999999, 0.0), 1e-300};
    for (int row = 0; row < 256; ++row) {
        positions.push_back(row / 256.0);
        positions.push_back(std::nextafter(row / 256.0, 1.0));
        positions.push_back((row + 0.5) / 256.0);
    }
    for (int i = 0; i < 5000; ++i)
        positions.push_back(at(random));
    for (const int rate : {8000, 44100, 48000, 96000, 384000}) {
        SCOPED_TRACE(rate);
        converter->configure(rate, 48000);
        alignas(16) float chosen[64], narrow[64];
        for (const double position : positions) {
            converter->coefficientsAt(position, chosen);
            converter->coefficientsAtNarrow(position, narrow);
            for (int j = 0; j < 64; ++j)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(chosen[j]), std::bit_cast<std::uint32_t>(narrow[j]))
                    << position << " tap " << j;
        }
    }
}

TEST(StereoRateConverterFilter, ReadsTheSameBlockEitherWay)
{
    for (const int rate : {44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        auto chosen = std::make_unique<StereoRateConverter>(), narrow = std::make_unique<StereoRateConverter>();
        chosen->configure(rate, 48000);
        narrow->configure(rate, 48000);
        narrow->wide = false;
        std::mt19937 random{std::uint32_t(rate)};
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<float> input(4096);
        for (float &sample : input)
            sample = value(random);
        auto pullFrom = [&](std::size_t &next) {
            return [&](float &left, float &right) {
                if (next + 1 >= input.size())
                    return false;
                left = input[next++];
                right = input[next++];
                return true;
            };
        };
        std::size_t nextChosen = 0, nextNarrow = 0;
        std::vector<float> a(960), b(960);
        const std::size_t madeChosen = chosen->read(pullFrom(nextChosen), a.data(), 480, 1.0013);
        const std::size_t madeNarrow = narrow->read(pullFrom(nextNarrow), b.data(), 480, 1.0013);
        ASSERT_EQ(madeChosen, madeNarrow);
        ASSERT_EQ(nextChosen, nextNarrow);
        for (std::size_t i = 0; i < 2 * madeChosen; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << i;
    }
}

} // namespace
} // namespace parv
