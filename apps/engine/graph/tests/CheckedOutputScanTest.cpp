// The checked call's scan of a module's output finds one bad sample wherever it sits: in the
// unrolled body or the remainder, for every block length up to a few lanes.

#include "effects/NativeModuleInstance.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using namespace parv;

// A module that fills the whole block with -0.5 and then overwrites one sample, so processChecked
// meets exactly one bad value at an index the test knows.
class OneBadSample final : public modules::Processor {
public:
    // Index into the output, below block.frames; -1 leaves the block clean.
    std::int64_t at = -1;
    float bad = 0.0f;
    bool prepare(modules::Format const &, std::string &) override { return true; }
    bool process(modules::Block const &block, modules::Events) override
    {
        for (std::uint64_t i = 0; i < block.frames; ++i)
            block.output[i] = -0.5f;
        if (at >= 0)
            block.output[at] = bad;
        return true;
    }
    void reset() override {}
    modules::Snapshot snapshot() const override { return {}; }
    std::vector<std::uint8_t> serialize() const override { return {}; }
    bool restore(std::vector<std::uint8_t> const &, std::string &) override { return true; }
};

TEST(CheckedOutputScanTest, OneNonFiniteSampleAnywhereFailsTheBlock)
{
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The block is mono, so a sample index is also a frame index, and no length goes past the 40
    // floats in each buffer.
    const modules::Format format{48000, 1, 40};
    std::vector<float> input(40, 0.0f), output(40);
    OneBadSample module;
    for (std::uint64_t frames = 1; frames <= 40; ++frames) {
        const modules::Block block{input.data(), nullptr, output.data(), frames, frames, 0};
        // The clean pass comes first at every length, so a later failure can only come from the
        // planted sample.
        module.at = -1;
        ASSERT_TRUE(modules::processChecked(module, format, block, {})) << frames;
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf}) {
            for (std::int64_t at = 0; at < std::int64_t(frames); ++at) {
                module.at = at;
                module.bad = bad;
                ASSERT_FALSE(modules::processChecked(module, format, block, {})) << frames << " " << at << " " << bad;
                // A refused block must not leave the bad value behind: the planted sample has to
                // read as zero afterwards.
                ASSERT_EQ(output[std::size_t(at)], 0.0f);
            }
        }
        module.at = 0;
        module.bad = std::numeric_limits<float>::max();
        EXPECT_TRUE(modules::processChecked(module, format, block, {})) << "the largest finite float is finite";
    }
}

} // namespace
