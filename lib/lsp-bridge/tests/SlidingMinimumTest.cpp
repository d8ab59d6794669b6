#include "dsp/SlidingMinimum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using parv::lsp::dsp::SlidingMinimum;

namespace {

// Minimum over the last `window` values of history (the reset value stands in before the start).
float bruteMinimum(const std::vector<float>& history, size_t end, uint32_t window, float before)
{
    float m = end + 1 < window ? before : history[end];
    for (size_t k = 0; k < window && k <= end; ++k)
        m = std::min(m, history[end - k]);
    return m;
}

std::vector<float> randomSignal(size_t n, uint32_t seed)
{
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = float(seed >> 8) / float(1u << 24);
    }
    return v;
}

} // namespace

// Every window, against a direct minimum, in blocks of sizes that straddle segment ends.
TEST(SlidingMinimumTest, MatchesTheDirectMinimumForAnyWindowAndBlock)
{
    const uint32_t windows[] = {1, 2, 3, 17, 64, 241};
    const uint32_t blocks[] = {1, 7, 240, 256};
    const std::vector<float> x = randomSignal(3000, 11);
    for (uint32_t w : windows)
        for (uint32_t b : blocks) {
            SlidingMinimum m;
            ASSERT_TRUE(m.prepare(300));
            m.setWindow(w);
            m.reset(1.0f);
            std::vector<float> out(b);
            for (size_t at = 0; at + b <= x.size(); at += b) {
                m.process(x.data() + at, out.data(), b);
                for (uint32_t i = 0; i < b; ++i)
                    ASSERT_EQ(out[i], bruteMinimum(x, at + i, w, 1.0f)) << "window " << w << " block " << b
                                                                        << " at " << at + i;
            }
        }
}

// A new window at once covers the values kept under the old one: a shorter window forgets the
// older ones, a longer one holds what was kept and then grows into its full length.
TEST(SlidingMinimumTest, WindowChangeKeepsTheRecentHistory)
{
    const std::vector<float> x = randomSignal(2000, 5);
    const struct {
        uint32_t from, to;
    } changes[] = {{50, 20}, {20, 50}, {64, 64}, {1, 30}, {100, 1}};
    for (const auto& c : changes)
        for (size_t changeAt : {size_t(333), size_t(400), size_t(1000)}) {
            SlidingMinimum m;
            ASSERT_TRUE(m.prepare(128));
            m.setWindow(c.from);
            m.reset(1.0f);
            std::vector<float> out(x.size());
            m.process(x.data(), out.data(), uint32_t(changeAt));
            m.setWindow(c.to);
            m.process(x.data() + changeAt, out.data() + changeAt, uint32_t(x.size() - changeAt));
            for (size_t i = changeAt; i < x.size(); ++i) {
                // Values older than the old window were already forgotten.
                const size_t since = i - changeAt + 1;
                const uint32_t reach = uint32_t(std::min<size_t>(c.to, since + c.from));
                ASSERT_EQ(out[i], bruteMinimum(x, i, reach, 1.0f))
                    << c.from << " -> " << c.to << " at " << i;
            }
        }
}

// Two streams in one pass give what each gives on its own, through window changes, and also when
// their windows differ.
TEST(SlidingMinimumTest, PairMatchesEachOnItsOwn)
{
    const std::vector<float> a = randomSignal(3000, 21), b = randomSignal(3000, 23);
    struct Case {
        uint32_t windowA, windowB, later, block;
    } const cases[] = {{1, 1, 5, 240}, {17, 17, 64, 7}, {241, 241, 3, 256}, {64, 65, 64, 240}};
    for (const Case& c : cases) {
        SlidingMinimum pairA, pairB, soloA, soloB;
        for (SlidingMinimum* m : {&pairA, &pairB, &soloA, &soloB}) {
            ASSERT_TRUE(m->prepare(300));
            m->reset(1.0f);
        }
        pairA.setWindow(c.windowA);
        soloA.setWindow(c.windowA);
        pairB.setWindow(c.windowB);
        soloB.setWindow(c.windowB);
        std::vector<float> pa(c.block), pb(c.block), sa(c.block), sb(c.block);
        for (size_t at = 0; at + c.block <= a.size(); at += c.block) {
            if (at >= 1500 && at < 1500 + c.block)
                for (SlidingMinimum* m : {&pairA, &pairB, &soloA, &soloB})
                    m->setWindow(c.later);
            SlidingMinimum::processPair(pairA, pairB, a.data() + at, b.data() + at, pa.data(), pb.data(), c.block);
            soloA.process(a.data() + at, sa.data(), c.block);
            soloB.process(b.data() + at, sb.data(), c.block);
            for (uint32_t i = 0; i < c.block; ++i) {
                ASSERT_EQ(pa[i], sa[i]) << "window " << c.windowA << " at " << at + i;
                ASSERT_EQ(pb[i], sb[i]) << "window " << c.windowB << " at " << at + i;
            }
        }
    }
}
