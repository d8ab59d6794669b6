// A settled send delay line against the plain definition: every frame leaves exactly d frames late, times
// the send's gain (the duck's for that frame on a duck target, 0 when silenced), and is added into the mix.
// Delays that trail the write, meet it within a run, lead it by one frame (the longest the line holds) or
// by more than a run is read in at a time, and block lengths that wrap the line at every offset.

#include "graph/SendDelay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace parv::session {
namespace {

using SendState = SessionGraph::Impl::SendState;
using MixState = SessionGraph::Impl::MixState;

TEST(SendDelayRun, SettledLineDelaysEveryFrameExactly)
{
    struct Case {
        std::uint64_t lineFrames;
        std::int64_t delay;
        bool ducked = false;
        bool silent = false;
    };
    const Case cases[] = {
            {300, 299},        {300, 299, true}, {300, 200},       {300, 150, true}, {300, 100},
            {300, 0},          {1000, 900},      {1000, 999, true}, {257, 256, false, true},
            {64, 63},          {64, 1},          {0, 0},           {0, 0, true},     {0, 0, false, true},
    };
    const std::uint64_t blocks[] = {240, 1, 7, 256, 240, 13, 100, 240, 255, 2, 240, 240, 64, 240};
    constexpr std::uint64_t kMaxBlock = 256;
    for (const Case &c : cases) {
        SendState send;
        send.delayLine.assign(2 * c.lineFrames, 0.0f);
        send.targetDelay = send.currentDelay = send.previousDelay = c.delay;
        send.buffer.assign(2 * kMaxBlock, 0.0f);
        MixState mix;
        mix.buffer.assign(2 * kMaxBlock, 0.0f);
        mix.duckGain.assign(kMaxBlock, 1.0f);
        Send config;
        config.duckTarget = c.ducked;
        config.linearGain = c.silent ? 0.0f : 0.5f; // the gain itself was applied upstream

        std::vector<float> played; // every input frame so far, interleaved
        std::uint64_t at = 0;
        for (const std::uint64_t frames : blocks) {
            for (std::uint64_t f = 0; f < frames; ++f) {
                const float left = 0.001f * float(at + f + 1), right = -0.003f * float(at + f + 1);
                send.buffer[2 * f] = left;
                send.buffer[2 * f + 1] = right;
                played.push_back(left);
                played.push_back(right);
                mix.buffer[2 * f] = 0.25f;
                mix.buffer[2 * f + 1] = -0.5f;
                mix.duckGain[f] = 0.5f + 0.001f * float(f);
            }
            runSendDelay(send, mix, config, frames, 48000);
            for (std::uint64_t f = 0; f < frames; ++f) {
                const std::uint64_t t = at + f;
                const float g = c.silent ? 0.0f : c.ducked ? mix.duckGain[f] : 1.0f;
                for (int side = 0; side < 2; ++side) {
                    const float delayed = t >= std::uint64_t(c.delay) ? played[2 * (t - c.delay) + side] : 0.0f;
                    const float expected = delayed * g;
                    ASSERT_EQ(send.buffer[2 * f + side], expected)
                            << "line " << c.lineFrames << " delay " << c.delay << " frame " << t << " side " << side;
                    ASSERT_EQ(mix.buffer[2 * f + side], (side == 0 ? 0.25f : -0.5f) + expected)
                            << "line " << c.lineFrames << " delay " << c.delay << " frame " << t;
                }
            }
            at += frames;
        }
    }
}

} // namespace
} // namespace parv::session
