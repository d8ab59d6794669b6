#include "audio/realtime/StereoPeaks.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace parv::engine::private_audio;

namespace {

// The plain definition: each frame's sum in order, then the larger of the peak and its magnitude.
void plainPeaks(const float *base, const std::vector<const float *> &added, std::size_t frames, float &left,
    float &right)
{
    left = right = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        float l = base[2 * i], r = base[2 * i + 1];
        for (const float *block : added) {
            l += block[2 * i];
            r += block[2 * i + 1];
        }
        left = std::max(left, std::fabs(l));
        right = std::max(right, std::fabs(r));
    }
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

// The meter peaks of one block or of a sum of blocks are bit for bit the plain frame-by-frame ones: odd
// and even lengths, silence, negative zeros, NaNs and infinities anywhere (a NaN sum is passed over),
// sums that round, and blocks whose loudest frame is the first, the last or in the odd tail.
TEST(StereoPeaks, SummedPeaksAreThePlainFrameByFramePeaks)
{
    constexpr std::size_t MaxFrames = 1024;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char *name;
        std::size_t frames, addedBlocks;
        int fill; // 0 noise, 1 silence, 2 negative zeros, 3 NaNs, 4 infinities, 5 loudest last, 6 loudest first
    } rows[] = {
        {"no frames", 0, 8, 0},       {"one frame", 1, 0, 0},          {"one frame summed", 1, 8, 0},
        {"odd block", 7, 3, 0},       {"block", 240, 8, 0},            {"largest block", 1024, 8, 0},
        {"odd, alone", 333, 0, 0},    {"silence", 240, 8, 1},          {"negative zeros", 239, 2, 2},
        {"NaNs", 240, 8, 3},          {"NaNs alone", 241, 0, 3},       {"infinities", 240, 1, 4},
        {"loudest last, odd", 241, 8, 5}, {"loudest first", 240, 8, 6},
    };
    std::mt19937 random(19);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::vector<float>> blocks(row.addedBlocks + 1, std::vector<float>(2 * MaxFrames));
        for (auto &block : blocks) {
            for (float &v : block)
                v = row.fill == 1 ? 0.0f : row.fill == 2 ? -0.0f : sample(random) * 0.3f;
            if (row.fill == 3)
                for (std::size_t i = 0; i < block.size(); i += 37)
                    block[i] = nan;
            if (row.fill == 4)
                block[2 * (row.frames / 2) + 1] = -inf;
        }
        if (row.fill == 5) {
            blocks[0][2 * (row.frames - 1)] = 3.0f; // the scalar tail
            blocks[0][2 * (row.frames - 1) + 1] = -3.5f;
        }
        if (row.fill == 6) {
            blocks[0][0] = -2.0f;
            blocks[0][1] = 2.5f;
        }
        std::vector<const float *> added;
        for (std::size_t b = 1; b < blocks.size(); ++b)
            added.push_back(blocks[b].data());
        float left = -1.0f, right = -1.0f, plainLeft = -1.0f, plainRight = -1.0f;
        parv::testing::RealtimeGuard guard;
        summedStereoPeaks(blocks[0].data(), added.data(), added.size(), row.frames, left, right);
        EXPECT_TRUE(guard.clean());
        plainPeaks(blocks[0].data(), added, row.frames, plainLeft, plainRight);
        EXPECT_TRUE(sameBits(left, plainLeft)) << left << " against " << plainLeft;
        EXPECT_TRUE(sameBits(right, plainRight)) << right << " against " << plainRight;
    }
}
