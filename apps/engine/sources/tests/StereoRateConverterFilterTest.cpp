// The rate converter's filter: the form configure chooses for this processor gives the narrow form's bits,
// for every history position and read position, on values whose sum depends on its order; and a full read
// through the chosen form is the same block as one through the narrow form.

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
