// The rate converter's table and its read: adjacent phase rows are the same filter a tap apart, every row
// passes DC at exactly 1, a constant comes through every rate pair the captures meet, and a source that
// runs dry resumes where it stopped, giving the same bits as a read that never paused.

#include "sources/StereoRateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace parv {
namespace {

TEST(StereoRateConverter, RowsAreOneFilterShiftedAndPassDcExactly)
{
    auto converter = std::make_unique<StereoRateConverter>();
    converter->configure(44100, 48000);
    for (int k = 0; k + 1 < 64; ++k)
        EXPECT_FLOAT_EQ(converter->table[256][k], converter->table[0][k + 1]) << k;
    EXPECT_EQ(converter->table[0][0], 0.0f);
    EXPECT_EQ(converter->table[256][63], 0.0f);
    for (int row = 0; row <= 256; ++row) {
        double sum = 0;
        for (float c : converter->table[row])
            sum += c;
        EXPECT_NEAR(sum, 1.0, 1e-6) << row;
    }
}

TEST(StereoRateConverter, ConstantPassesEveryRatePair)
{
    const struct {
        int input, output;
        double ratio;
    } pairs[] = {{44100, 48000, 1.0}, {48000, 48000, 1.0}, {96000, 48000, 1.0}, {48000, 48000, 1.002},
                 {48000, 48000, 0.998}, {48000, 44100, 1.0}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(testing::Message() << p.input << " -> " << p.output << " at " << p.ratio);
        auto converter = std::make_unique<StereoRateConverter>();
        converter->configure(p.input, p.output);
        const auto pull = [](float &left, float &right) {
            left = 0.5f;
            right = -0.25f;
            return true;
        };
        std::vector<float> out(2 * 512);
        ASSERT_EQ(converter->read(pull, out.data(), 512, p.ratio), 512u);
        // Past the filter's 64-frame history the output is the constant, at any rate.
        for (std::size_t i = 200; i < 512; ++i) {
            ASSERT_NEAR(out[2 * i], 0.5f, 2e-6f) << i;
            ASSERT_NEAR(out[2 * i + 1], -0.25f, 2e-6f) << i;
        }
    }
}

TEST(StereoRateConverter, DrySourceResumesExactly)
{
    const auto signal = [](std::size_t n) { return float(std::sin(0.05 * double(n))); };
    auto whole = std::make_unique<StereoRateConverter>();
    auto paused = std::make_unique<StereoRateConverter>();
    whole->configure(44100, 48000);
    paused->configure(44100, 48000);
    std::size_t wholeNext = 0, pausedNext = 0, available = 100;
    const auto wholePull = [&](float &l, float &r) {
        l = r = signal(wholeNext++);
        return true;
    };
    const auto pausedPull = [&](float &l, float &r) {
        if (pausedNext >= available)
            return false;
        l = r = signal(pausedNext++);
        return true;
    };
    std::vector<float> expected(2 * 400), got(2 * 400);
    ASSERT_EQ(whole->read(wholePull, expected.data(), 400, 1.0), 400u);
    std::size_t produced = paused->read(pausedPull, got.data(), 400, 1.0);
    EXPECT_LT(produced, 400u);
    EXPECT_GT(produced, 90u);
    available = 1000;
    EXPECT_EQ(paused->read(pausedPull, got.data() + 2 * produced, 400 - produced, 1.0), 400 - produced);
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << i;
}

} // namespace
} // namespace parv
