#include "dsp/AveragingCascade.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using parv::lsp::dsp::AveragingCascade;

namespace {

// One channel's cascade written out directly: a double running sum per stage over a ring.
struct DirectCascade {
    std::vector<std::vector<float>> rings;
    std::vector<double> sums;
    size_t pos = 0;

    DirectCascade(int stages, uint32_t length, float start)
        : rings(size_t(stages), std::vector<float>(length, start)), sums(size_t(stages), double(start) * double(length))
    {
    }

    float next(float x)
    {
        for (size_t s = 0; s < rings.size(); ++s) {
            float& slot = rings[s][pos];
            sums[s] += double(x) - double(slot);
            slot = x;
            x = float(sums[s] * (1.0 / double(rings[s].size())));
        }
        pos = (pos + 1) % rings[0].size();
        return x;
    }
};

} // namespace

// Every shape, in blocks that straddle the rings' end, equals the direct form bit for bit, each
// channel from its own starting value.
TEST(AveragingCascadeTest, MatchesTheDirectFormForEveryShapeAndBlock)
{
    const uint32_t lengths[] = {1, 2, 37, 121};
    const uint32_t blocks[] = {1, 7, 240, 256};
    const std::vector<float> l = parv::lsp::test::noise(2000, 1.0f, 3), r = parv::lsp::test::noise(2000, 1.0f, 9);
    for (int stages = 1; stages <= AveragingCascade::kMaxStages; ++stages)
        for (uint32_t length : lengths)
            for (uint32_t block : blocks) {
                AveragingCascade cascade;
                ASSERT_TRUE(cascade.prepare(130));
                cascade.setShape(stages, length, 0.25f, 0.75f);
                DirectCascade left(stages, length, 0.25f), right(stages, length, 0.75f);
                std::vector<float> a(block), b(block);
                for (size_t at = 0; at + block <= l.size(); at += block) {
                    std::copy_n(l.begin() + long(at), block, a.begin());
                    std::copy_n(r.begin() + long(at), block, b.begin());
                    cascade.process(a.data(), b.data(), block);
                    for (uint32_t i = 0; i < block; ++i) {
                        ASSERT_EQ(a[i], left.next(l[at + i])) << stages << " stages of " << length << " at " << at + i;
                        ASSERT_EQ(b[i], right.next(r[at + i])) << stages << " stages of " << length << " at " << at + i;
                    }
                }
            }
}

// A constant stays exactly constant, and a step settles after the cascade's support.
TEST(AveragingCascadeTest, StepSettlesAfterTheSupport)
{
    AveragingCascade cascade;
    ASSERT_TRUE(cascade.prepare(64));
    cascade.setShape(3, 10, 1.0f, 1.0f);
    std::vector<float> a(40, 0.5f), b(40, 1.0f);
    cascade.process(a.data(), b.data(), 40);
    for (uint32_t i = 0; i < 40; ++i)
        EXPECT_EQ(b[i], 1.0f) << i;
    EXPECT_LT(a[0], 1.0f);
    for (uint32_t i = 27; i < 40; ++i) // three stages of ten reach the new value after 28 samples
        EXPECT_FLOAT_EQ(a[i], 0.5f) << i;
}
