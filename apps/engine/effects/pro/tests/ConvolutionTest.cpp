// The partitioned convolution against direct convolution in the time domain, its exact one-block
// latency, the memory it reports, refusals that keep the engine as it was, history handling and the real-time rule.

#include "effects/pro/Convolution.h"

#include "effects/dsp/PartitionedConvolution.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using parv::pro::Convolution;

namespace {

// The fixed seed makes each run draw the same samples, so a failing frame can be reproduced.
// Values lie within plus or minus amplitude.
std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float &x : v)
        x = u(rng);
    return v;
}

// A decaying noise tail, the shape of a room's response.
std::vector<float> room(std::size_t n, std::uint32_t seed)
{
    std::vector<float> v = noise(n, seed);
    // The envelope falls from 1 to about exp(-3), or 0.05, at the last tap whatever n is. A
    // one-tap response has only i = 0 and stays unscaled.
    for (std::size_t i = 0; i < n; ++i)
        v[i] *= float(std::exp(-3.0 * double(i) / double(n)));
    return v;
}

// Sums in double so that the reference's own rounding stays far below the 1e-5 the tests allow.
// With x = {1, 2} and h = {3, 4}, y[0] = 3 and y[1] = 3*2 + 4*1 = 10. The result is cut to the
// input's length, so the tail past the end is not computed.
std::vector<double> direct(const std::vector<float> &x, const std::vector<float> &h)
{
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n)
        for (std::size_t k = 0; k < h.size() && k <= n; ++k)
            y[n] += double(h[k]) * double(x[n - k]);
    return y;
}

struct Stereo {
    std::vector<float> left, right;
};

// Feeds one frame at a time, as process works in place on the copies. The right input must be at
// least as long as the left. The convolver's history carries over from one call to the next unless
// reset comes between.
Stereo run(Convolution &c, const std::vector<float> &left, const std::vector<float> &right)
{
    Stereo out{left, right};
    for (std::size_t n = 0; n < left.size(); ++n)
        c.process(out.left[n], out.right[n]);
    return out;
}

// Largest difference between out (shifted back by the latency) and the reference, relative to the
// reference's peak.
double relativeError(const std::vector<float> &out, const std::vector<double> &reference, std::size_t latency)
{
    double peak = 0.0, worst = 0.0;
    // The last latency frames of the reference have no output to meet, so they are left out: 12000
    // frames at a block of 1024 compare 10976.
    for (std::size_t n = 0; n + latency < out.size(); ++n) {
        peak = std::max(peak, std::fabs(reference[n]));
        worst = std::max(worst, std::fabs(double(out[n + latency]) - reference[n]));
    }
    // The reference must not be silent, or this divides by a zero peak.
    return worst / peak;
}

} // namespace

TEST(Convolution, MatchesDirectConvolutionOneBlockLater)
{
    // Response lengths around the partition edges, the two channels of different lengths (the shorter
    // is padded), and one long response over many partitions.
    struct Case {
        std::uint32_t block;
        std::size_t leftLength, rightLength;
    };
    const Case cases[] = {{128, 1, 1},     {128, 128, 128}, {128, 129, 1},   {128, 127, 300},
                          {128, 4800, 2000}, {32, 1000, 33}, {1024, 3000, 1025}, {64, 64, 65}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " lengths " << c.leftLength << "/" << c.rightLength);
        // Different seeds give the channels different responses, so swapped channels would fail.
        const std::vector<float> hl = room(c.leftLength, 1), hr = room(c.rightLength, 2);
        Convolution conv(48000, c.block);
        ASSERT_TRUE(conv.prepare(hl, hr, 48000));
        ASSERT_TRUE(conv.ready());
        ASSERT_EQ(conv.latencyFrames(), c.block);
        // The longer channel sets the tail: lengths 4800 and 2000 give 4799 frames.
        EXPECT_EQ(conv.tailFrames(), std::max(c.leftLength, c.rightLength) - 1);

        // Right channel far louder than the left: the shared transform must keep them apart.
        const std::size_t frames = 12000;
        // The right is 80 times the left and each error is taken against its own channel's peak.
        // With similar responses, a leak of one millionth of the right would already be about 8e-5
        // of the left, above the 1e-5 limit.
        const std::vector<float> xl = noise(frames, 3, 0.5f), xr = noise(frames, 4, 40.0f);
        const Stereo out = run(conv, xl, xr);
        // relativeError starts reading at out[latency], so the first block has to be checked here.
        // It must be exactly zero, not merely small.
        for (std::size_t n = 0; n < c.block; ++n) {
            ASSERT_EQ(out.left[n], 0.0f);
            ASSERT_EQ(out.right[n], 0.0f);
        }
        EXPECT_LT(relativeError(out.left, direct(xl, hl), c.block), 1e-5);
        EXPECT_LT(relativeError(out.right, direct(xr, hr), c.block), 1e-5);
    }
}

TEST(Convolution, UnitResponseGivesTheInputBackExactlyOneBlockLater)
{
    for (std::uint32_t block : {32u, 128u, 1024u}) {
        Convolution conv(44100, block);
        ASSERT_TRUE(conv.prepare(std::vector<float>{1.0f}, std::vector<float>{1.0f}, 44100));
        EXPECT_EQ(conv.tailFrames(), 0u);
        const std::vector<float> xl = noise(5000, 5), xr = noise(5000, 6);
        const Stereo out = run(conv, xl, xr);
        for (std::size_t n = 0; n < xl.size(); ++n) {
            // The test n < block also keeps the unsigned n - block from wrapping round. For a
            // block of 32, frame 31 is still silent and frame 32 carries input frame 0.
            const float wantLeft = n < block ? 0.0f : xl[n - block], wantRight = n < block ? 0.0f : xr[n - block];
            ASSERT_NEAR(out.left[n], wantLeft, 1e-6f) << block << " " << n;
            ASSERT_NEAR(out.right[n], wantRight, 1e-6f) << block << " " << n;
        }
    }
}

TEST(Convolution, SilentAndNotReadyUntilPrepared)
{
    Convolution conv(48000, 128);
    EXPECT_FALSE(conv.ready());
    // The latency is known from construction, before any response is there, while the tail stays
    // 0.
    EXPECT_EQ(conv.latencyFrames(), 128u);
    EXPECT_EQ(conv.tailFrames(), 0u);
    // An engine without a response writes zeros over the input instead of passing it through. 1000
    // frames cross seven block boundaries at 128, so the silence is not just the first block's
    // latency.
    for (int n = 0; n < 1000; ++n) {
        float l = 0.5f, r = -0.25f;
        conv.process(l, r);
        ASSERT_EQ(l, 0.0f);
        ASSERT_EQ(r, 0.0f);
    }
}

TEST(Convolution, StateBytesCountSpectraRingsAndBuffers)
{
    // Per channel and segment: filter and input spectra of its covered taps, an accumulator and a transform
    // buffer; per channel an input ring (mirrored) and an output ring of twice the largest block, all doubles;
    // and each segment's transform plan, about 32 bytes a point.
    struct Case {
        std::uint32_t block;
        std::size_t leftLength, rightLength;
    };
    const Case cases[] = {{128, 1, 1}, {128, 129, 1}, {128, 1, 256}, {32, 48000, 7}, {128, 96000, 96000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leftLength);
        Convolution conv(48000, c.block);
        // Nothing is counted until prepare has sized the buffers by the response.
        EXPECT_EQ(conv.stateBytes(), 0u);
        ASSERT_TRUE(conv.prepare(room(c.leftLength, 7), room(c.rightLength, 8), 48000));
        // The layout follows the longer response, because both channels share it and the shorter
        // one is padded.
        const auto layout = parv::partitionLayout({2, c.block, 0, std::max(c.leftLength, c.rightLength), 8192});
        // Six blocks of 8-byte doubles: four for the mirrored input ring and two for the output
        // ring. The last segment is taken as the one with the largest block.
        std::size_t perChannel = 6 * layout.back().block * 8, plans = 0;
        for (const parv::PartitionSegment &s : layout) {
            // The terms are two spectra per partition, the accumulator and the transform buffer,
            // at 16 bytes a complex bin. One segment with one partition of 128 gives 4096 + 2048 +
            // 2048, and 6144 for the rings, so 14336 a channel.
            perChannel += 2 * s.partitions * s.block * 16 + s.block * 16 + 2 * s.block * 8;
            // A transform spans two blocks, and its plan is counted once for both channels. For a
            // single segment of 128 that is 8192 bytes, and the total becomes 2 * 14336 + 8192 =
            // 36864.
            plans += 32 * 2 * s.block;
        }
        EXPECT_EQ(conv.stateBytes(), 2 * perChannel + plans);
    }
}

TEST(Convolution, RefusedResponsesKeepThePreparedEngine)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> unit{1.0f};
    struct Case {
        const char *what;
        std::vector<float> left, right;
        int rate;
        bool accepted;
    };
    // Each refused row breaks one rule and keeps the rest valid. The length limit is 10 * 48000 =
    // 480000 frames, and the overlong response stays at 0.1 so that its amplitude cannot be the
    // cause.
    const Case cases[] = {
        {"other rate", unit, unit, 44100, false},
        {"empty left", {}, unit, 48000, false},
        {"empty right", unit, {}, 48000, false},
        {"ten seconds and one frame", std::vector<float>(480001, 0.1f), unit, 48000, false},
        {"ten seconds", unit, std::vector<float>(480000, 0.0f), 48000, true},
        {"above 8", {0.0f, 8.5f}, unit, 48000, false},
        {"minus 8.5", unit, {-8.5f}, 48000, false},
        {"exactly 8", {8.0f}, {-8.0f}, 48000, true},
        {"infinite", unit, {0.5f, inf}, 48000, false},
        {"NaN", {nan}, unit, 48000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Convolution conv(48000, 128);
        // A half-gain response prepared first; a refusal must leave it, and its history, in place.
        ASSERT_TRUE(conv.prepare(std::vector<float>{0.5f}, std::vector<float>{0.5f}, 48000));
        // Stops 100 frames into a block of 128, so there is collected input that a refused prepare
        // could lose.
        for (int n = 0; n < 100; ++n) {
            float l = 1.0f, r = 1.0f;
            conv.process(l, r);
        }
        EXPECT_EQ(conv.prepare(c.left, c.right, c.rate), c.accepted);
        // An accepted response replaces the half gain, so the checks below no longer apply.
        if (c.accepted)
            continue;
        EXPECT_EQ(conv.tailFrames(), 0u);
        for (int n = 100; n < 300; ++n) {
            float l = 1.0f, r = 1.0f;
            conv.process(l, r);
            // The count goes on from 100, so the half gain must appear at frame 128. Had the
            // refusal restarted the block, it could not come before frame 228.
            ASSERT_EQ(l, n < 128 ? 0.0f : 0.5f) << n;
        }
    }
}

TEST(Convolution, RejectsConstructionOutsideRatesAndBlockSizes)
{
    // The rates sit one step outside 8000 to 192000, and 16 and 2048 are the powers of two next to
    // the limits. 96 lies within the range but is no power of two.
    const std::pair<int, std::uint32_t> bad[] = {{7999, 128}, {192001, 128}, {48000, 16}, {48000, 2048},
                                                 {48000, 96}, {48000, 0}};
    for (auto [rate, block] : bad) {
        try {
            Convolution conv(rate, block);
            // Reached only when the constructor returns. An exception of another type passes the
            // catch and fails the test as well.
            ADD_FAILURE() << rate << " " << block;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "convolution configuration");
        }
    }
    EXPECT_NO_THROW(Convolution(8000, 32));
    EXPECT_NO_THROW(Convolution(192000, 1024));
}

TEST(Convolution, NonFiniteInputCountsAsSilence)
{
    const std::vector<float> h = room(700, 9);
    Convolution conv(48000, 128);
    ASSERT_TRUE(conv.prepare(h, h, 48000));
    std::vector<float> xl = noise(6000, 10), xr = noise(6000, 11);
    std::vector<float> cleanLeft = xl, cleanRight = xr;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    xl[1000] = nan, xr[1000] = -inf, xl[2500] = inf, xr[4000] = nan;
    // Only the bad channel's sample becomes zero. At frame 2500 the right keeps its value and at
    // 4000 the left does, so silencing the whole frame would fail.
    cleanLeft[1000] = cleanRight[1000] = cleanLeft[2500] = cleanRight[4000] = 0.0f;
    const Stereo out = run(conv, xl, xr);
    // Finiteness needs its own check: in relativeError, std::max(worst, NaN) keeps worst, so a NaN
    // would not show there.
    for (float v : out.left)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_LT(relativeError(out.left, direct(cleanLeft, h), 128), 1e-5);
    EXPECT_LT(relativeError(out.right, direct(cleanRight, h), 128), 1e-5);
}

TEST(Convolution, ResetForgetsTheHistoryAndKeepsTheResponse)
{
    const std::vector<float> hl = room(1500, 12), hr = room(900, 13);
    Convolution conv(48000, 128);
    ASSERT_TRUE(conv.prepare(hl, hr, 48000));
    // Stop mid-block and mid-delay-line, so a reset must clear the position and the head too.
    run(conv, noise(3333, 14), noise(3333, 15));
    // 3333 frames are 26 blocks of 128 and 5 frames more. The reference below starts from an empty
    // history, so anything left of the first noise would count as error.
    conv.reset();
    const std::vector<float> xl = noise(5000, 16), xr = noise(5000, 17);
    const Stereo out = run(conv, xl, xr);
    EXPECT_LT(relativeError(out.left, direct(xl, hl), 128), 1e-5);
    EXPECT_LT(relativeError(out.right, direct(xr, hr), 128), 1e-5);
}

TEST(Convolution, ProcessAndResetStayRealtimeSafe)
{
    // The engine, its response and the sample buffers are made before the guard exists, because
    // building them allocates.
    Convolution conv(48000, 128);
    ASSERT_TRUE(conv.prepare(room(24000, 18), room(20000, 19), 48000));
    const std::vector<float> x = noise(48000, 20);
    std::vector<float> l = x, r = x;
    {
        parv::testing::RealtimeGuard guard;
        for (std::size_t n = 0; n < x.size(); ++n)
            conv.process(l[n], r[n]);
        conv.reset();
        // 500 frames complete three blocks after the reset, so block processing is covered from a
        // cleared state too. The buffers hold the first pass's output by now, but the values do
        // not matter here.
        for (std::size_t n = 0; n < 500; ++n)
            conv.process(l[n], r[n]);
        EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    }
}
