// The voice chain over a block (its reverb run after the stages before it) against the chain frame by frame:
// the same output bits, meters, sums and detector taps after every block, through the edits a user makes
// between blocks and frames that are not finite.

#include "effects/VoiceState.h"
#include "effects/tests/VoiceChainFixture.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using parv::Mixer;
using parv::VoiceSettings;
using parv::voice::VoiceState;

namespace {

using parv::voicetest::chain;
using parv::voicetest::kSmoothing;

// Compares object bytes, so a NaN matches itself when its bits are the same and 0.0 differs from
// -0.0; operator== would decide both the other way.
template <class T>
bool sameBits(const T &a, const T &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Returns the name of the first group of state that differs, or an empty string when the compared
// groups match. Of the reverb it looks at just lowCutState and lineWrite; a difference elsewhere
// in it has to show in the output samples.
std::string differing(const VoiceState &a, const VoiceState &b)
{
    if (!sameBits(a.moduleMeters, b.moduleMeters))
        return "meters";
    if (!sameBits(a.moduleSums, b.moduleSums))
        return "sums";
    if (!sameBits(a.lowestBlendedGain, b.lowestBlendedGain))
        return "lowest gains";
    if (!sameBits(a.detectorTaps, b.detectorTaps))
        return "detector taps";
    if (!sameBits(a.reverb.lowCutState, b.reverb.lowCutState) || !sameBits(a.reverb.lineWrite, b.reverb.lineWrite))
        return "reverb";
    return {};
}

// The envelope falls from 0.5 to 0.02 for the last 4000 of each 12000 frames, so the level-driven
// stages meet both loud and quiet input: frame 7999 is loud, 8000 quiet, 12000 loud again. Adding
// c to the phase makes the two channels differ.
float speech(int f, int c)
{
    const float envelope = (f / 4000) % 3 == 2 ? 0.02f : 0.5f;
    return envelope * float(std::sin(0.043 * f + c) + 0.3 * std::sin(0.61 * f));
}

struct Edit {
    int block;
    const char *what;
    std::function<void(VoiceSettings &)> change;
};

} // namespace

TEST(VoiceChainBlock, BlockGivesTheFrameByFrameBits)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Each edit is applied before its block and stays in force, since they all change the same
    // settings. The chain is off for blocks 110 to 149, which hold 4497 frames: just longer than
    // the roughly 4400 its fade-out takes, so the bypass is reached before the chain comes back.
    const Edit edits[] = {
        {10, "a wetter mix, every other glide settled", [](VoiceSettings &v) { v.reverbMix = 0.4f; }},
        {20, "a louder input", [](VoiceSettings &v) { v.gain = 1.5f; }},
        {30, "reverb off", [](VoiceSettings &v) { v.reverb = false; }},
        {60, "reverb on", [](VoiceSettings &v) { v.reverb = true; }},
        {75, "a larger room and longer pre-delay", [](VoiceSettings &v) {
             v.reverbRoomSize = 0.85f;
             v.preDelayMs = 35.0f;
         }},
        {76, "and another while it fades", [](VoiceSettings &v) { v.reverbRoomSize = 0.2f; }},
        {90, "a wetter mix and a boosted band", [](VoiceSettings &v) {
             v.reverbMix = 0.6f;
             v.eqDb[2] = 5.0f;
         }},
        {100, "the room alone", [](VoiceSettings &v) { v.reverbRoomSize = 0.6f; }},
        {110, "chain disabled", [](VoiceSettings &v) { v.enabled = false; }},
        {150, "chain enabled", [](VoiceSettings &v) { v.enabled = true; }},
    };
    const std::size_t lengths[] = {240, 256, 17, 64, 65, 1, 128};
    VoiceSettings v;
    v.eqDynamic[4] = true;
    auto frameByFrame = chain(v);
    auto block = chain(v);
    int frame = 0;
    std::vector<float> a, b;
    for (int n = 0; n < 200; ++n) {
        for (const Edit &edit : edits)
            if (edit.block == n) {
                edit.change(v);
                // Both chains are configured from the same settings before either runs the block,
                // so a later difference comes from the processing alone.
                Mixer::configureVoiceDSP(*frameByFrame, v, 48000);
                Mixer::configureVoiceDSP(*block, v, 48000);
            }
        SCOPED_TRACE("block " + std::to_string(n));
        const std::size_t count = lengths[std::size_t(n) % std::size(lengths)];
        a.resize(2 * count);
        // The frame counter runs on across blocks, which keeps the signal free of jumps at block
        // edges.
        for (std::size_t f = 0; f < count; ++f, ++frame)
            for (int c = 0; c < 2; ++c)
                a[2 * f + c] = n == 195 && f == 3 && c == 1 ? nan : speech(frame, c); // last: it poisons the chain
        b = a;
        frameByFrame->beginMeters();
        block->beginMeters();
        // Writes each frame's output over its input, as voiceBlock does in b, so that afterwards
        // the two buffers can be compared whole.
        for (std::size_t f = 0; f < count; ++f)
            Mixer::voiceDSP(*frameByFrame, v, a[2 * f], a[2 * f + 1], a[2 * f], a[2 * f + 1], 48000, kSmoothing, 0);
        Mixer::voiceBlock(*block, v, b.data(), count, 48000, kSmoothing);
        frameByFrame->finishMeters(count);
        block->finishMeters(count);
        // Compares bytes because the NaN fed in at block 195 may reach the output, and a NaN is
        // unequal to itself as a float.
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        // From block 195 on the output may be NaN, for which the greater-than test is false, so
        // the check for silence stops before it.
        if (n < 195)
            ASSERT_TRUE(std::any_of(a.begin(), a.end(), [](float x) { return std::fabs(x) > 1e-4f; }))
                << "the chain went silent: the comparison would prove nothing";
        const std::string field = differing(*frameByFrame, *block);
        ASSERT_TRUE(field.empty()) << field;
    }
}

TEST(VoiceChainBlock, BlockIsRealtimeSafe)
{
    VoiceSettings v;
    v.eqDynamic = {true, false, false, false, true, false};
    auto s = chain(v);
    std::vector<float> x(2 * 256);
    // The chain and the buffer allocate, so they are built before the guard starts watching.
    parv::testing::RealtimeGuard guard;
    for (int n = 0; n < 100; ++n) {
        // The block is processed in place, so x is refilled each time. It holds 512 interleaved
        // samples; odd blocks use the first 480.
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = 0.3f * float(std::sin(0.05 * double(i + 256 * n)));
        // Changes the room size inside the guarded stretch, so the reconfiguration and the blocks
        // that follow it are held to the same rule.
        if (n == 50) {
            v.reverbRoomSize = 0.9f;
            Mixer::configureVoiceDSP(*s, v, 48000);
        }
        Mixer::voiceBlock(*s, v, x.data(), n % 2 ? 240 : 256, 48000, kSmoothing);
    }
    EXPECT_TRUE(guard.clean());
}
