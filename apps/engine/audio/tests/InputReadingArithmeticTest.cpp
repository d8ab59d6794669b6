#include "audio/realtime/InputReading.h"

#include <gtest/gtest.h>

using namespace parv::engine::private_audio;

// The buffering target from the device facts: narrow when the IO buffer is small against the rate, wide
// after a short block or with a large buffer, limited by the device ring, and 0 for facts out of range.
TEST(InputReadingArithmetic, TargetFollowsTheDeviceFacts)
{
    struct Case {
        const char *name;
        std::uint32_t rate, channels, buffer;
        std::size_t frames;
        bool wide;
        std::uint64_t target, need;
        std::uint32_t divisor;
        bool limited;
    } cases[] = {
        // 256 + 241 + 2 + max(384, 120)
        {"48 kHz, 512, narrow", 48000, 2, 512, 240, false, 883, 241, 2, false},
        // 256 + 241 + 2 + max(512, 240)
        {"48 kHz, 512, wide", 48000, 2, 512, 240, true, 1011, 241, 10, false},
        // 0.012 × 44100 = 529.2 < 1024: wide sizing though narrow was asked; 512 + 221 + 2 + 1024
        {"44.1 kHz, 1024 buffer", 44100, 2, 1024, 240, false, 1759, 221, 10, false},
        // need = ceil(1024 × 2 × 1.002) = 2053; 32 + 2053 + 2 + max(48, 240)
        {"96 kHz, 64, 1024 frames", 96000, 2, 64, 1024, false, 2327, 2053, 2, false},
        // capacity 4194304 / 256 = 16384 frames; 4096 + 8209 + 2 + 8192 limited to 16384 − 8192
        {"64 channels at 384 kHz", 384000, 64, 8192, 1024, true, 8192, 8209, 10, true},
        {"rate below range", 7999, 2, 512, 240, false, 0, 0, 10, false},
        {"no channels", 48000, 0, 512, 240, false, 0, 0, 10, false},
        {"buffer above range", 48000, 2, 8193, 240, false, 0, 0, 10, false},
        {"block above range", 48000, 2, 512, 1025, false, 0, 0, 10, false},
        {"empty block", 48000, 2, 512, 0, false, 0, 0, 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const InputTarget t = inputTarget(c.rate, c.channels, c.buffer, c.frames, c.wide);
        EXPECT_EQ(t.target, c.target);
        EXPECT_EQ(t.need, c.need);
        EXPECT_EQ(t.divisor, c.divisor);
        EXPECT_EQ(t.capacityLimited, c.limited);
    }
}

// The drift ratio heads for 1 + surplus / (divisor × R) within ±0.2 %, by frames / 4800 of the way.
TEST(InputReadingArithmetic, DriftRatioCorrectsTowardsTheTarget)
{
    struct Case {
        const char *name;
        double ratio;
        std::uint64_t available, target;
        std::uint32_t divisor;
        std::size_t frames;
        double expected;
    } cases[] = {
        {"10 ms above, wide", 1.0, 1480, 1000, 10, 4800, 1.001},
        {"10 ms above, narrow, limited", 1.0, 1480, 1000, 2, 4800, 1.002},
        {"far below, limited", 1.0, 0, 100000, 10, 4800, 0.998},
        {"on target", 1.0015, 1000, 1000, 10, 9600, 1.0},
        {"a 240-frame block moves a twentieth", 1.0, 1480, 1000, 10, 240, 1.0 + 0.001 / 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(nextDriftRatio(c.ratio, c.available, c.target, c.divisor, 48000, c.frames), c.expected, 1e-12);
    }
}

// Leaving wide mode needs a small buffer against the rate, room in the ring and B ≤ 3 ms of audio.
TEST(InputReadingArithmetic, NarrowModeIsPossibleOnlyForSmallBuffers)
{
    struct Case {
        std::uint32_t rate, channels, buffer;
        bool possible;
        std::uint64_t target;
    } const cases[] = {
        {48000, 2, 144, true, 72 + 241 + 2 + 120}, // allowance max(108, 120)
        {48000, 2, 512, false, 883},              // 512 × 1000 > 3 × 48000
        {44100, 2, 1024, false, 1759},
        {7000, 2, 144, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate * 10000 + c.buffer);
        std::uint64_t target = 99;
        EXPECT_EQ(narrowPossible(c.rate, c.channels, c.buffer, 240, target), c.possible);
        EXPECT_EQ(target, c.target);
    }
}
