// Blocks on both sides of the size that gets its own mapping: each holds all it asked for, large ones start
// on a large page's boundary, and vectors grow and move across that size with their values intact.

#include "parv/dsp/LargeAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/mman.h>

namespace {

using parv::dsp::LargeAllocator;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(LargeAllocator, BlocksHoldWhatTheyAskAndLargeOnesStartOnALargePage)
{
    // Sizes below, at and past the mapped size, one not a multiple of a small page.
    for (const std::size_t bytes : {std::size_t{1}, 4 * kMiB - 1, 4 * kMiB, 6 * kMiB + 123, 33 * kMiB}) {
        SCOPED_TRACE(bytes);
        void *block = parv::dsp::allocateLarge(bytes);
        ASSERT_NE(block, nullptr);
        auto *bytesOf = static_cast<unsigned char *>(block);
        std::memset(bytesOf, 0x5a, bytes);
        EXPECT_EQ(bytesOf[0], 0x5a);
        EXPECT_EQ(bytesOf[bytes - 1], 0x5a);
#ifdef MADV_HUGEPAGE
        if (bytes >= 4 * kMiB)
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * kMiB), 0u);
#endif
        parv::dsp::releaseLarge(block, bytes);
    }
}

TEST(LargeAllocator, VectorsGrowAcrossTheMappedSizeKeepingTheirValues)
{
    std::vector<std::uint32_t, LargeAllocator<std::uint32_t>> values;
    for (std::uint32_t i = 0; i < 3 * kMiB; ++i) // 12 MiB at the end, from the heap at first
        values.push_back(i * 2654435761u);
    std::vector<std::uint32_t, LargeAllocator<std::uint32_t>> moved = std::move(values);
    bool same = true;
    for (std::uint32_t i = 0; i < 3 * kMiB; ++i)
        same = same && moved[i] == i * 2654435761u;
    EXPECT_TRUE(same);
    moved.shrink_to_fit();
    moved.resize(10);
    moved.shrink_to_fit(); // back to the heap
    EXPECT_EQ(moved[9], 9u * 2654435761u);
}

} // namespace
