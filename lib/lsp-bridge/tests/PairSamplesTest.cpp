// The host's eight-frame split and join of a stereo pair: each sample as the host's rule has it (limited on the
// way in; denormals, infinities and NaN made zero of their sign on the way out), in every lane.

#include "host/PairSamples.h"

#include <parv/CpuFeatures.h>

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

using namespace parv::lsp;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The small values lie below FLT_MIN, the least normal float, and so are denormal. There are 17
// entries, and since 17 shares no factor with the 16 values of an eight-frame step, a value
// changes lane from step to step.
const float kSamples[] = {0.5f, -0.25f, kNaN, -kNaN, kInf, -kInf, 1e-40f, -1e-40f, 0.0f, -0.0f, FLT_MIN, -FLT_MAX,
                          3.0e9f, -7.0f, 1.0f, FLT_MAX, 2.5e-39f};
constexpr uint32_t kCount = sizeof kSamples / sizeof kSamples[0];

// Frames whose samples run through the table from `shift` on, so that every value meets every lane.
std::vector<float> interleaved(uint32_t frames, uint32_t shift)
{
    std::vector<float> v(2 * frames);
    for (uint32_t i = 0; i < v.size(); ++i)
        v[i] = kSamples[(i + shift) % kCount];
    return v;
}

// Works on the bits, so the result does not depend on the floating-point mode. An exponent of all
// zeros means zero or denormal, all ones means infinity or NaN; both keep only the sign, so -1e-40
// and -inf become -0.0.
float cleaned(float v)
{
    const uint32_t b = std::bit_cast<uint32_t>(v), e = b & 0x7f800000u;
    return e == 0 || e == 0x7f800000u ? std::bit_cast<float>(b & 0x80000000u) : v;
}

} // namespace

TEST(PairSamples, EightFrameStepsFollowTheHostsRuleInEveryLane)
{
    if (!parv::cpuHasAvx2())
        GTEST_SKIP() << "no AVX2";
    const float limit = 4.0f;
    // 7 frames allow no step, 8 exactly one, 21 two with 5 frames over, and 24 three with none
    // over.
    for (uint32_t frames : {7u, 8u, 21u, 24u})
        for (uint32_t shift = 0; shift < kCount; ++shift) {
            SCOPED_TRACE(testing::Message() << frames << " frames, shift " << shift);
            const std::vector<float> pair = interleaved(frames, shift);
            // 9 marks untouched frames: it is above the limit of 4 and absent from the table, so
            // neither split nor join can produce it.
            std::vector<float> a(frames, 9.0f), b(frames, 9.0f);
            const uint32_t split = splitLimitedAvx2(pair.data(), a.data(), b.data(), frames, limit);
            ASSERT_EQ(split, frames / 8 * 8);
            for (uint32_t i = 0; i < split; ++i)
                for (auto [got, v] : {std::pair{a[i], pair[2 * i]}, std::pair{b[i], pair[2 * i + 1]}}) {
                    // NaN of either sign becomes -4, while the infinities go to the limit on their
                    // own side.
                    const float expected = std::isnan(v) ? -limit : std::fmin(std::fmax(v, -limit), limit);
                    // Compared as bits because 0.0 == -0.0 would hide a lost sign. Denormals pass
                    // through the split unchanged.
                    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected)) << i << " " << v;
                }
            EXPECT_EQ(a[frames - 1] == 9.0f, split < frames); // the frames after the last step untouched

            std::vector<float> left(frames), right(frames), out(2 * frames, 9.0f);
            bool anySpecial = false;
            for (uint32_t i = 0; i < frames; ++i) {
                left[i] = pair[2 * i];
                right[i] = pair[2 * i + 1];
                // Only frames inside whole steps may raise the flag; with 21 frames, an infinity
                // in frame 16 or later must not.
                if (i < frames / 8 * 8)
                    anySpecial = anySpecial || !std::isfinite(left[i]) || !std::isfinite(right[i]);
            }
            bool nonFinite = false;
            ASSERT_EQ(mergeCleanAvx2(left.data(), right.data(), out.data(), frames, nonFinite), frames / 8 * 8);
            EXPECT_EQ(nonFinite, anySpecial);
            for (uint32_t i = 0; i < 2 * split; ++i)
                EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(cleaned(pair[i]))) << i;
            EXPECT_EQ(out[2 * frames - 1] == 9.0f, split < frames);
        }
}

TEST(PairSamples, AFiniteJoinLeavesTheFlagAsItWas)
{
    if (!parv::cpuHasAvx2())
        GTEST_SKIP() << "no AVX2";
    std::vector<float> a(16, 0.5f), b(16, -0.5f), out(32);
    for (bool before : {false, true}) {
        // The join may raise the flag but not clear it, so one flag can gather the result of
        // several calls.
        bool nonFinite = before;
        mergeCleanAvx2(a.data(), b.data(), out.data(), 16, nonFinite);
        EXPECT_EQ(nonFinite, before);
        // The last frame, which belongs to the second eight-frame step.
        EXPECT_EQ(out[30], 0.5f);
        EXPECT_EQ(out[31], -0.5f);
    }
}
