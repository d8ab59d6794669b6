// An input lane's block peaks: each channel's largest magnitude and whether every sample is finite, for
// even and odd lengths, with a NaN or an infinity in either channel, in the vector part or the last frame.

#include "audio/realtime/InputReading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace parv::engine::private_audio {
namespace {

TEST(InputLanePeaks, PeaksAndFinitenessOfEachChannel)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float largest = std::numeric_limits<float>::max();
    struct Row {
        std::vector<float> block; // interleaved stereo
        float left, right;
        bool finite;
    };
    const Row rows[] = {
        {{}, 0.0f, 0.0f, true},
        {{-0.5f, 0.25f}, 0.5f, 0.25f, true},                               // one frame: the scalar tail only
        {{0.1f, -0.2f, -0.7f, 0.3f, 0.2f, -0.9f}, 0.7f, 0.9f, true},        // a vector pair and a tail frame
        {{-0.0f, 0.0f, -0.0f, 0.0f}, 0.0f, 0.0f, true},                     // negative zeros
        {{largest, -largest, 0.0f, 0.0f}, largest, largest, true},          // the largest finite values
        {{0.5f, 0.1f, nan, 0.2f, 0.3f, 0.4f, 0.1f, 0.1f}, 0.5f, 0.4f, false}, // NaN in a vector: peak unchanged
        {{0.5f, 0.1f, 0.3f, -inf}, 0.5f, inf, false},                       // infinity in a vector
        {{0.5f, 0.1f, 0.3f, 0.2f, 0.2f, nan}, 0.5f, 0.2f, false},           // NaN in the tail frame
        {{0.5f, 0.1f, 0.3f, 0.2f, -inf, 0.6f}, inf, 0.6f, false},           // infinity in the tail frame
    };
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(r);
        const Row &row = rows[r];
        float left = -1.0f, right = -1.0f;
        EXPECT_EQ(lanePeaks(row.block.data(), row.block.size() / 2, left, right), row.finite);
        EXPECT_EQ(left, row.left);
        EXPECT_EQ(right, row.right);
    }
}

} // namespace
} // namespace parv::engine::private_audio
