// The non-uniformly partitioned convolution against direct sums: every layout (one to five partition
// sizes) gives each tap exactly one base block late, channels keep their own filters, long partitions'
// transforms are spread over several block ends, a reset forgets the history, and the audio-thread calls
// neither allocate nor lock.

#include "effects/dsp/PartitionedConvolution.h"

#include "UniformNoise.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using parv::PartitionedConvolution;

namespace {

using parv::effects::testing::uniform;

struct Layout {
    std::size_t base, largest, taps, segments, start = 0;
};

// Tap counts that end in the first, second, ... segment, and right at a segment's edge.
constexpr Layout kLayouts[] = {
    {32, 32, 1, 1},       {32, 32, 1000, 1},     {32, 128, 192, 1},   {32, 128, 193, 2},
    {32, 512, 4000, 3},   {64, 4096, 20000, 4},  {16, 4096, 30000, 5}, {128, 8192, 96000, 4},
    // From a later tap on: the first block is the largest that start allows.
    {256, 1024, 14337, 1, 2048}, {64, 4096, 20000, 4, 300}, {256, 16384, 522241, 3, 2048},
};

parv::PartitionShape shape(const Layout &l, std::size_t channels)
{
    return {channels, l.base, l.start, l.taps, l.largest};
}

template <typename Sample>
class PartitionedConvolutionTest : public ::testing::Test {};
using Samples = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PartitionedConvolutionTest, Samples);

// Segments are contiguous from tap 0, cover every tap, and grow fourfold up to the largest block.
TEST(PartitionLayout, SegmentsCoverTheTapsInGrowingBlocks)
{
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(l.taps);
        const auto segments = parv::partitionLayout(shape(l, 1));
        ASSERT_EQ(segments.size(), l.segments);
        std::size_t next = l.start;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].offset, next);
            if (i > 0)
                EXPECT_EQ(segments[i].block, 4 * segments[i - 1].block);
            else if (l.start == 0)
                EXPECT_EQ(segments[i].block, l.base);
            EXPECT_LE(segments[i].block, l.largest);
            EXPECT_GE(segments[i].partitions, 1u);
            // Early enough to be ready in time: a block of M needs M - base frames to compute.
            EXPECT_GE(segments[i].offset + 2 * l.base, 2 * segments[i].block);
            next += segments[i].partitions * segments[i].block;
        }
        EXPECT_GE(next, l.start + l.taps);
        EXPECT_LT(next - l.start - l.taps, segments.back().block);
    }
}

// An impulse on each channel, landing mid-block, comes out as that channel's taps exactly base frames
// late, through every layout.
TYPED_TEST(PartitionedConvolutionTest, ImpulseComesOutAsTheTapsOneBaseBlockLate)
{
    using Sample = TypeParam;
    const double tolerance = std::is_same_v<Sample, float> ? 2e-6 : 1e-12;
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(::testing::Message() << "base " << l.base << " largest " << l.largest << " taps " << l.taps);
        const auto left = uniform<Sample>(l.taps, unsigned(l.taps)), right = uniform<Sample>(l.taps, 7);
        PartitionedConvolution<Sample> c(shape(l, 2));
        c.loadFilter(0, left.data(), left.size());
        c.loadFilter(1, right.data(), right.size());
        const std::size_t offset = l.base / 2 + 3, frames = offset + l.base + l.start + l.taps + 2 * l.largest;
        for (std::size_t n = 0; n < frames; ++n) {
            const Sample in[2] = {Sample(n == offset ? 1 : 0), Sample(n == offset ? -2 : 0)};
            Sample out[2];
            c.process(in, out);
            const std::ptrdiff_t k = std::ptrdiff_t(n) - std::ptrdiff_t(offset + l.base + l.start);
            const bool inside = k >= 0 && std::size_t(k) < l.taps;
            ASSERT_NEAR(out[0], inside ? double(left[std::size_t(k)]) : 0.0, tolerance) << "frame " << n;
            ASSERT_NEAR(out[1], inside ? -2.0 * double(right[std::size_t(k)]) : 0.0, 2 * tolerance) << "frame " << n;
        }
    }
}

// Noise through the longest layouts against the direct sum, then again after a reset mid-block.
TYPED_TEST(PartitionedConvolutionTest, NoiseMatchesTheDirectSumAndResetForgetsTheHistory)
{
    using Sample = TypeParam;
    const double tolerance = std::is_same_v<Sample, float> ? 1e-5 : 1e-11;
    for (const Layout &l : {kLayouts[5], kLayouts[6], kLayouts[9]}) {
        SCOPED_TRACE(l.taps);
        const auto taps = uniform<Sample>(l.taps, 3);
        const auto x = uniform<Sample>(l.taps + 5000, 4);
        PartitionedConvolution<Sample> c(shape(l, 1));
        c.loadFilter(0, taps.data(), taps.size());
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                for (std::size_t n = 0; n < 777; ++n) {
                    Sample out;
                    c.process(&x[n], &out);
                }
                c.reset();
            }
            double worst = 0.0, peak = 0.0;
            for (std::size_t n = 0; n < x.size(); ++n) {
                Sample out;
                c.process(&x[n], &out);
                if (n < l.base)
                    ASSERT_EQ(out, Sample(0));
                if (n < l.start + l.taps + l.base || n % 97 != 0)
                    continue; // spot checks once the whole filter is in play
                double want = 0.0;
                for (std::size_t k = 0; k < l.taps && k + l.start + l.base <= n; ++k)
                    want += double(taps[k]) * double(x[n - l.base - l.start - k]);
                worst = std::max(worst, std::fabs(double(out) - want));
                peak = std::max(peak, std::fabs(want));
            }
            EXPECT_LT(worst / peak, tolerance) << "pass " << pass;
        }
    }
}

// Base-block partitions are transformed whole at each block end; longer ones never are.
TEST(PartitionedConvolution, LongPartitionsSpreadTheirTransformsOverBlockEnds)
{
    const Layout l = kLayouts[7];
    const auto taps = uniform<float>(l.taps, 5);
    PartitionedConvolution<float> c(shape(l, 2));
    c.loadFilter(0, taps.data(), taps.size());
    c.loadFilter(1, taps.data(), taps.size());
    for (std::size_t n = 0; n < 4 * l.largest; ++n) {
        const float in[2] = {0.1f, -0.1f};
        float out[2];
        c.process(in, out);
    }
    ASSERT_EQ(c.layout().size(), 4u);
    EXPECT_EQ(c.mostTransformStepsAtOneBlockEnd(0), c.transformSteps(0));
    for (std::size_t s = 1; s < c.layout().size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_GE(c.mostTransformStepsAtOneBlockEnd(s), 1u);
        EXPECT_LE(c.mostTransformStepsAtOneBlockEnd(s) * 2, c.transformSteps(s));
    }
}

// A hand-over mid-block: the outgoing output goes on as the old filter alone would give it, and the new
// filter's is the new filter alone's from the frame handOverPending() reaches 0 on, which comes within
// two of the largest blocks; adopting during a transition is refused.
TEST(PartitionedConvolution, HandOverRunsTheOutgoingFilterUntilTheNewOneIsWhole)
{
    for (const Layout &l : {kLayouts[2], kLayouts[5], kLayouts[8], kLayouts[9]}) {
        SCOPED_TRACE(l.taps);
        parv::PartitionShape s = shape(l, 2);
        s.oneFilter = s.handOver = true;
        const auto a = uniform<double>(l.taps, 1), b = uniform<double>(l.taps, 2);
        const std::size_t at = 5 * l.largest + l.base / 3, frames = at + 4 * l.largest + l.start + 2 * l.base;
        const auto x = uniform<double>(frames, 3);
        auto alone = [&](const std::vector<double> &taps) {
            PartitionedConvolution<double> c(s);
            c.loadFilter(0, taps.data(), taps.size());
            std::vector<double> out(frames);
            for (std::size_t n = 0; n < frames; ++n) {
                const double in[2] = {x[n], -x[n]};
                double o[2];
                c.process(in, o);
                out[n] = o[0];
            }
            return out;
        };
        const std::vector<double> refA = alone(a), refB = alone(b);
        PartitionedConvolution<double> running(s), replacement(s), third(s);
        running.loadFilter(0, a.data(), a.size());
        replacement.loadFilter(0, b.data(), b.size());
        std::size_t n = 0;
        for (; n < at; ++n) {
            const double in[2] = {x[n], -x[n]};
            double o[2];
            running.process(in, o);
        }
        parv::testing::RealtimeGuard guard;
        ASSERT_TRUE(replacement.adopt(running));
        EXPECT_FALSE(replacement.adopt(third));
        EXPECT_TRUE(replacement.inTransition());
        EXPECT_LE(replacement.handOverPending(), 2 * l.largest + l.start + l.base);
        std::size_t whole = 0;
        for (; n < frames; ++n) {
            const double in[2] = {x[n], -x[n]};
            double o[2], outgoing[2];
            const bool complete = replacement.handOverPending() == 0;
            replacement.process(in, o, outgoing);
            ASSERT_NEAR(outgoing[0], refA[n], 1e-11) << "frame " << n;
            ASSERT_NEAR(outgoing[1], -refA[n], 1e-11) << "frame " << n;
            if (complete) {
                ++whole;
                ASSERT_NEAR(o[0], refB[n], 1e-11) << "frame " << n;
            }
        }
        replacement.endTransition();
        EXPECT_FALSE(replacement.inTransition());
        EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
        EXPECT_GT(whole, 2 * l.largest);
    }
}

TYPED_TEST(PartitionedConvolutionTest, ProcessAndResetNeitherAllocateNorLock)
{
    using Sample = TypeParam;
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(l.taps);
        const auto taps = uniform<Sample>(l.taps, 9);
        PartitionedConvolution<Sample> c(shape(l, 2));
        c.loadFilter(0, taps.data(), taps.size());
        c.loadFilter(1, taps.data(), taps.size());
        parv::testing::RealtimeGuard guard;
        Sample sum = 0;
        for (std::size_t n = 0; n < 3 * l.largest + 1000; ++n) {
            const Sample in[2] = {Sample(n % 5), Sample(-1)};
            Sample out[2];
            c.process(in, out);
            if (n == 2 * l.largest)
                c.reset();
            sum += out[0];
        }
        EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
        EXPECT_TRUE(std::isfinite(sum));
    }
}

} // namespace
