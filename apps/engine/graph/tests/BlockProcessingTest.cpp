// Block processing of the session graph: refusals, source intake, node limits, gain glides, the output
// mute latch, send alignment and fault propagation between nodes.

#include "BlockTestGraphs.h"

#include "parv/testing/ScriptedPlugin.h"
#include "parv/testing/ScriptedProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace parv::session {
namespace {

using namespace blocktest;

// Looks at the first values samples only, both sides of a frame counted, and stops at the end of
// the buffer. Callers can therefore pass 512, two sides of 256 frames, to mean the whole buffer.
// An empty buffer passes, and a value that is not a number fails.
bool allZero(const std::vector<float> &x, std::size_t values)
{
    return std::all_of(x.begin(), x.begin() + std::ptrdiff_t(std::min(values, x.size())),
                       [](float v) { return v == 0.0f; });
}

// The levels are compared with != so that a level that is not a number also counts as not silent.
bool levelsZero(const std::vector<NodeMeter> &meters)
{
    for (const NodeMeter &m : meters)
        for (int side = 0; side < 2; ++side)
            if (m.inputPeak[side] != 0.0f || m.inputRms[side] != 0.0f || m.outputPeak[side] != 0.0f ||
                m.outputRms[side] != 0.0f)
                return false;
    return true;
}

// Two routes into one mix; the soft clipper (64 frames late) on channel 101 delays the plain route of 102
// by 64 frames, so an impulse fed to source 2 sits in a send delay line for a while.
Config delayedRoutes()
{
    Config config = routes(2);
    config.channels[0].effects.push_back(effectOf(EffectType::SoftClip, 1001));
    return config;
}

// Each case gets a fresh graph with an impulse waiting in a delay line, then the block under test,
// then one silent block. That last block tells a real reset from a block that merely wrote
// silence.
TEST(BlockProcessing, RefusedBlocksResetTheGraphAndLeaveEverythingSilent)
{
    struct Case {
        const char *name;
        std::size_t frames;
        std::vector<SourceBlock> blocks;
        bool nullBlocks;
        bool accepted;
    };
    // 300 frames cover the 257 of the oversized case, so its pointer is good for the length it
    // claims.
    const std::vector<float> quiet(2 * 300, 0.0f);
    const float *q = quiet.data();
    const std::vector<Case> cases = {
        {"accepted silent block", 32, {{1, q, false}, {2, q, false}}, false, true},
        {"one frame over capacity", 257, {{1, q, false}}, false, false},
        {"more blocks than sources", 32, {{1, q, false}, {2, q, false}, {1, q, false}}, false, false},
        {"null blocks", 32, {}, true, false},
        {"unknown source", 32, {{1, q, true}, {99, q, false}}, false, false},
        {"same source twice, no frames", 0, {{2, q, false}, {2, q, false}}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SessionGraph> graph = build(delayedRoutes());
        ASSERT_TRUE(graph);
        const std::vector<float> click = impulse(32, 0, 0.5f);
        const SourceBlock first[] = {{1, nullptr, false}, {2, click.data(), false}};
        ASSERT_TRUE(graph->process(first, 2, 32, {}, nullptr));
        ASSERT_TRUE(allZero(mixBuffer(*graph), 64)) << "the impulse is still in the send's delay line";

        // The null pointer goes with a count of 1, so this case claims a block it does not have
        // instead of passing an empty list.
        const bool result = graph->process(c.nullBlocks ? nullptr : c.blocks.data(),
                                           c.nullBlocks ? 1 : c.blocks.size(), c.frames, {}, nullptr);
        EXPECT_EQ(result, c.accepted);
        if (!c.accepted) {
            // 512 values are the full capacity of 256 frames, not just the 32 of most cases, so
            // stale samples behind the requested length would show too.
            EXPECT_TRUE(allZero(mixBuffer(*graph), 512));
            EXPECT_TRUE(allZero(graph->impl().mixes[0].monitorInput, 512));
            EXPECT_TRUE(levelsZero(graph->channelMeters()));
            EXPECT_TRUE(levelsZero(graph->sendMeters()));
            EXPECT_TRUE(levelsZero(graph->mixMeters()));
        }
        // The next block shows whether the delayed impulse survived: only an accepted block keeps it.
        const SourceBlock next[] = {{1, q, false}, {2, q, false}};
        ASSERT_TRUE(graph->process(next, 2, 64, {}, nullptr));
        // The impulse entered at frame 0 and comes out 64 frames later. After an accepted block of
        // 32 frames that is frame 64 - 32 - 32 = 0 of this block. A refused block takes no time,
        // so an impulse that outlived it would sit at frame 64 - 32 = 32, where silence is
        // expected.
        const float late = mixBuffer(*graph)[2 * (64 - 32 - c.frames * c.accepted)];
        EXPECT_EQ(late, c.accepted ? 0.5f : 0.0f);
    }
}

// Privacy must not be lost with the refused block: the flag of source 2 is read before the unknown
// id 77 makes the whole call fail. The entry has null samples, which do not keep the flag from
// counting.
TEST(BlockProcessing, RefusalKeepsSourcesThatTurnedPrivateBeforeIt)
{
    std::unique_ptr<SessionGraph> graph = build(routes(2));
    ASSERT_TRUE(graph);
    const SourceBlock blocks[] = {{2, nullptr, true}, {77, nullptr, false}};
    EXPECT_FALSE(graph->process(blocks, 2, 16, {}, nullptr));
    EXPECT_TRUE(graph->impl().privateSources[1]);
    EXPECT_FALSE(graph->impl().privateSources[0]);
}

TEST(BlockProcessing, IntakeCountsNonFiniteAsSilenceAndLimitsToEight)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float sample;
        float peak;
    };
    const Case cases[] = {{std::nanf(""), 0.0f}, {inf, 0.0f}, {-inf, 0.0f}, {100.0f, 8.0f}, {-100.0f, 8.0f},
                          {8.0f, 8.0f},          {0.25f, 0.25f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sample);
        std::unique_ptr<SessionGraph> graph = build(routes(1));
        ASSERT_TRUE(graph);
        std::vector<float> x = constant(16, 0.0f);
        // Values 10 and 11 are the two sides of frame 5; everything around them is silent, so the
        // peak is this one sample.
        x[10] = c.sample;
        x[11] = c.sample;
        ASSERT_TRUE(runBlock(*graph, x.data(), 16));
        // The input peak is taken after intake: 100 shows as 8, an infinity as 0, and exactly 8
        // passes unchanged.
        EXPECT_EQ(graph->channelMeters()[0].inputPeak[0], c.peak);
        EXPECT_EQ(graph->channelMeters()[0].inputPeak[1], c.peak);
        // The magnitude is compared, so -100 passes as 8; the sign is not checked here.
        EXPECT_EQ(std::fabs(mixBuffer(*graph)[10]), c.peak);
    }
}

TEST(BlockProcessing, ChannelSumsEachSourceLimitedAndHonoursTheMicrophoneMute)
{
    Config config = routes(1);
    config.sources.push_back({2, false});
    // Both sources feed channel 101 and channel 102 has no part in this test, which leaves one
    // input peak to show the sum.
    config.channels[0].sourceIds = {1, 2};
    std::unique_ptr<SessionGraph> graph = build(config);
    ASSERT_TRUE(graph);
    const std::vector<float> loud = constant(8, 100.0f), quiet = constant(8, 0.5f);

    SourceBlock blocks[] = {{1, loud.data(), false}, {2, loud.data(), false}};
    ASSERT_TRUE(graph->process(blocks, 2, 8, {}, nullptr));
    EXPECT_FALSE(graph->impl().channels[0].privacyDependent);
    // Two sources of 100 become 8 + 8 = 16. A limit applied after the sum would give 8, and no
    // limit at all 200.
    EXPECT_EQ(graph->channelMeters()[0].inputPeak[0], 16.0f) << "each source is limited before the sum";

    // Source 1 turns private; with the microphone muted the channel carries only source 2.
    blocks[0] = {1, loud.data(), true};
    // Source 2 drops to 0.5 while source 1 stays at 100, so any leak of the muted source would
    // stand out in the peak.
    blocks[1] = {2, quiet.data(), false};
    ASSERT_TRUE(graph->process(blocks, 2, 8, {true, false}, nullptr));
    EXPECT_EQ(graph->channelMeters()[0].inputPeak[0], 0.5f);
    EXPECT_EQ(mixBuffer(*graph)[6], 0.5f);
    // The flag has to travel from channel to send to mix within one call. A block later would
    // leave one block of private sound in a mix not yet marked.
    EXPECT_TRUE(graph->impl().channels[0].privacyDependent) << "in the same block";
    EXPECT_TRUE(graph->impl().sends[0].privacyDependent);
    EXPECT_TRUE(graph->impl().mixes[0].privacyDependent);

    // A source without a block, or with null samples, is silent for that block only.
    const SourceBlock onlyNull[] = {{2, nullptr, false}};
    // Source 1 has no entry here and source 2 has null samples, covering both ways to be silent.
    // The microphone mute is off again, so the silence does not come from it.
    ASSERT_TRUE(graph->process(onlyNull, 1, 8, {}, nullptr));
    EXPECT_EQ(graph->channelMeters()[0].inputPeak[0], 0.0f);
    EXPECT_TRUE(graph->impl().privateSources[0]) << "a source stays private without the flag";
}

// Both channels are driven at 0.25 and differ in the microphone setting of their source. The mix
// must then hold 0.25, one route, and not 0.5.
TEST(BlockProcessing, MutedMicrophoneSilencesChannelsOfPrivateSourcesOnly)
{
    Config config = routes(2);
    config.sources[0].microphone = true;
    std::unique_ptr<SessionGraph> graph = build(config);
    ASSERT_TRUE(graph);
    const std::vector<float> x = constant(8, 0.25f);
    ASSERT_TRUE(runBlock(*graph, x.data(), 8, {true, false}));
    EXPECT_EQ(graph->channelMeters()[0].inputPeak[0], 0.0f);
    EXPECT_EQ(graph->sendMeters()[0].outputPeak[0], 0.0f);
    EXPECT_EQ(graph->channelMeters()[1].inputPeak[0], 0.25f);
    EXPECT_EQ(mixBuffer(*graph)[0], 0.25f);
}

TEST(BlockProcessing, NodeOutputsAreLimitedToSixtyFour)
{
    // The input of 8 times the effect's gain of 8 is already 64, and the channel's gain of 8 would
    // make it 512. A peak of 64 therefore shows the limit at work on the channel, and the send
    // passes the same value on.
    Config config = routes(1);
    Effect boost = effectOf(EffectType::Gain, 1001);
    boost.gain = 8.0f;
    config.channels[0].effects.push_back(boost);
    config.channels[0].linearGain = 8.0f;
    std::unique_ptr<SessionGraph> graph = build(config);
    ASSERT_TRUE(graph);
    graph->impl().channels[0].stages[0].smoothedGain = 8.0f; // skip the gain stage's glide from unity
    const std::vector<float> x = constant(64, 8.0f);
    ASSERT_TRUE(runBlock(*graph, x.data(), 64));
    EXPECT_EQ(graph->channelMeters()[0].outputPeak[0], 64.0f);
    EXPECT_EQ(graph->sendMeters()[0].outputPeak[1], 64.0f);
}

TEST(BlockProcessing, ChannelGainGlidesOverEightMillisecondsAndZeroSilencesAtOnce)
{
    std::unique_ptr<SessionGraph> graph = build(routes(1));
    ASSERT_TRUE(graph);
    const std::vector<float> one = constant(240, 1.0f);
    // A first block at unity gain gives the glide a settled start; value 479 is the right side of
    // its last frame.
    ASSERT_TRUE(runBlock(*graph, one.data(), 240));
    EXPECT_EQ(mixBuffer(*graph)[479], 1.0f);

    // The gain is changed in the running configuration without a rebuild, so the channel keeps its
    // smoothed gain and has to glide from 1 to 0.5.
    graph->impl().config.channels[0].linearGain = 0.5f;
    std::vector<float> out;
    for (int block = 0; block < 20; ++block) { // 100 ms
        ASSERT_TRUE(runBlock(*graph, one.data(), 240));
        out.insert(out.end(), mixBuffer(*graph).begin(), mixBuffer(*graph).begin() + 480);
    }
    // The one-pole step for a time constant of 384 frames is about 0.0026. The distance of 0.5
    // makes the first step the largest, about 0.0013, and a jump at a block border would exceed
    // it.
    const float coefficient = float(1.0 - std::exp(-1.0 / (0.008 * 48000.0)));
    float previous = 1.0f, largestStep = 0.0f;
    // Steps through the left side over all 20 blocks joined together, so the borders between
    // blocks are checked like any other frame.
    for (std::size_t i = 0; i < out.size(); i += 2) {
        EXPECT_LE(out[i], previous + 1e-7f);
        largestStep = std::max(largestStep, previous - out[i]);
        previous = out[i];
    }
    EXPECT_LE(largestStep, 0.5f * coefficient * 1.01f) << "no step beyond the one-pole's first";
    EXPECT_NEAR(out[2 * 48 * 8], 0.5f + 0.5f * std::exp(-1.0f), 0.002f) << "one time constant: 8 ms";
    // 4800 frames are 12.5 time constants, which leaves about 0.000002 of the distance.
    EXPECT_NEAR(out.back(), 0.5f, 1e-4f);

    graph->impl().config.channels[0].linearGain = 0.0f;
    ASSERT_TRUE(runBlock(*graph, one.data(), 240));
    EXPECT_TRUE(allZero(mixBuffer(*graph), 480)) << "a gain of exactly 0 silences at once";
    // The output is cut at once, yet the smoothed gain only moves on towards 0: one block of 240
    // frames takes it from 0.5 to about 0.27. Setting it to 0 or holding it at 0.5 would fail the
    // two checks below.
    const float smoothed = graph->impl().channels[0].gain;
    EXPECT_GT(smoothed, 0.0f);
    EXPECT_LT(smoothed, 0.5f);

    graph->impl().config.channels[0].linearGain = 1.0f;
    ASSERT_TRUE(runBlock(*graph, one.data(), 240));
    // A first sample near 0.27 shows that the return neither jumps to the new gain of 1 nor
    // restarts from the old 0.5.
    EXPECT_LT(mixBuffer(*graph)[0], 0.5f) << "fades in from the smoothed value";
    EXPECT_GT(mixBuffer(*graph)[0], smoothed);
}

TEST(BlockProcessing, OutputMuteResetsOnceAndResumesFromClearedState)
{
    std::unique_ptr<SessionGraph> graph = build(delayedRoutes());
    ASSERT_TRUE(graph);
    const std::vector<float> click = impulse(32, 0, 0.5f), quiet = constant(64, 0.0f);
    const SourceBlock first[] = {{2, click.data(), false}};
    ASSERT_TRUE(graph->process(first, 1, 32, {}, nullptr));

    const std::vector<float> loud = constant(32, 0.5f);
    // A muted block is still a successful call, unlike a refused one. Three in a row check that
    // the latch holds and that loud input during the mute leaves no level behind.
    for (int block = 0; block < 3; ++block) {
        EXPECT_TRUE(runBlock(*graph, loud.data(), 32, {false, true}));
        EXPECT_TRUE(allZero(mixBuffer(*graph), 512));
        EXPECT_TRUE(levelsZero(graph->channelMeters()));
        EXPECT_TRUE(levelsZero(graph->mixMeters()));
        EXPECT_TRUE(graph->impl().outputMuteLatched);
    }
    // 64 frames are long enough to catch leftovers. The impulse would appear at frame 32 if the
    // delay line had stood still during the mute, and loud samples would appear if it had kept
    // running.
    ASSERT_TRUE(runBlock(*graph, quiet.data(), 64));
    EXPECT_FALSE(graph->impl().outputMuteLatched);
    EXPECT_TRUE(allZero(mixBuffer(*graph), 128)) << "the delayed impulse went with the reset";
}

TEST(BlockProcessing, SendsAlignEveryRouteToTheSlowestOne)
{
    std::unique_ptr<SessionGraph> graph = build(delayedRoutes());
    ASSERT_TRUE(graph);
    // Send 202 waits the 64 frames that the soft clipper costs the other route; the slowest route
    // itself waits for nothing.
    EXPECT_EQ(graph->impl().sends[1].targetDelay, 64);
    EXPECT_EQ(graph->impl().sends[0].targetDelay, 0);
    const std::vector<float> click = impulse(128, 0, 0.5f);
    const SourceBlock blocks[] = {{2, click.data(), false}};
    ASSERT_TRUE(graph->process(blocks, 1, 128, {}, nullptr));
    const std::vector<float> &out = mixBuffer(*graph);
    // Every frame is compared exactly, so the delay must move the impulse whole, without spreading
    // it over neighbouring frames.
    for (std::size_t f = 0; f < 128; ++f)
        EXPECT_EQ(out[2 * f], f == 64 ? 0.5f : 0.0f) << f;
    EXPECT_EQ(graph->sendMeters()[1].outputPeak[0], 0.5f) << "the send meter shows what reaches the mix";
}

TEST(BlockProcessing, ChangedSendDelayCrossfadesLinearlyOverEightMilliseconds)
{
    std::unique_ptr<SessionGraph> graph = build(delayedRoutes());
    ASSERT_TRUE(graph);
    // A ramp shows the tap weight: y = x[n - 64] + (x[n - 32] - x[n - 64]) * w.
    const float slope = 0.001f;
    // Runs 128 frames of the ramp from the given frame number and returns the mix. Calls must
    // follow on without gaps, or the older taps would read a broken ramp. EXPECT is used because
    // ASSERT cannot return from a lambda that yields a value.
    auto block = [&](std::size_t start) {
        std::vector<float> x(256);
        for (std::size_t f = 0; f < 128; ++f)
            x[2 * f] = x[2 * f + 1] = slope * float(start + f);
        const SourceBlock blocks[] = {{2, x.data(), false}};
        EXPECT_TRUE(graph->process(blocks, 1, 128, {}, nullptr));
        return std::vector<float>(mixBuffer(*graph).begin(), mixBuffer(*graph).begin() + 256);
    };
    // Fills the line with 128 frames, more than the longest delay of 64, so that both taps read
    // the ramp and not the silence before it.
    block(0);
    graph->impl().sends[1].targetDelay = 32; // as a rebuild that shortens the route would leave it
    std::vector<float> weights;
    for (std::size_t start = 128; start < 640; start += 128) {
        const std::vector<float> y = block(start);
        // Solves the formula above for w: subtract the old tap and divide by the distance between
        // the taps, 32 * 0.001 = 0.032. At frame 128 the old tap gives 0.064 and the new one
        // 0.096.
        for (std::size_t f = 0; f < 128; ++f)
            weights.push_back((y[2 * f] - slope * float(start + f - 64)) / (32.0f * slope));
    }
    // 8 ms at 48 kHz. The four blocks give 512 weights, so the last 128 check that the new tap
    // stays at full weight.
    const std::size_t fade = 384;
    // The fade starts with its first step, 1/384 at index 0, and reaches 1 at index 383. The
    // tolerance is smaller than one step, so a fade that is off by one frame fails.
    for (std::size_t i = 0; i < weights.size(); ++i)
        EXPECT_NEAR(weights[i], i < fade ? float(i + 1) / float(fade) : 1.0f, 2e-3f) << i;
    // Once the fade is over both delays must agree, which marks the send as settled.
    EXPECT_EQ(graph->impl().sends[1].currentDelay, 32);
    EXPECT_EQ(graph->impl().sends[1].previousDelay, 32);
}

TEST(BlockProcessing, GroupMeterShowsTheSummedBlockNotTheLargerPeak)
{
    // Channel 102 joins channel 101's meter; so does send 202 join send 201's.
    Config config = routes(2);
    // The origin id makes node 102 a member of 101's meter while its audio still takes its own
    // route.
    config.channels[1].originId = 101;
    config.sends[1].originId = 201;
    std::unique_ptr<SessionGraph> graph = build(config);
    ASSERT_TRUE(graph);
    const std::vector<float> a = constant(16, 0.25f), b = constant(16, 0.5f);
    const SourceBlock blocks[] = {{1, a.data(), false}, {2, b.data(), false}};
    ASSERT_TRUE(graph->process(blocks, 2, 16, {}, nullptr));
    // 0.25 + 0.5 = 0.75 comes from adding the samples; taking the larger peak would give 0.5. The
    // signal is constant, so its root mean square is the same 0.75.
    EXPECT_FLOAT_EQ(graph->channelMeters()[0].outputPeak[0], 0.75f);
    EXPECT_FLOAT_EQ(graph->channelMeters()[0].outputRms[1], 0.75f);
    EXPECT_FLOAT_EQ(graph->channelMeters()[1].outputPeak[0], 0.5f) << "members keep their own meters";
    EXPECT_FLOAT_EQ(graph->sendMeters()[0].outputPeak[1], 0.75f);
    // The input level is not summed over the group: channel 101 still shows its own 0.25.
    EXPECT_FLOAT_EQ(graph->channelMeters()[0].inputPeak[0], 0.25f);
}

TEST(BlockProcessing, SendLevelsAreTheirOwnChannelsOutputOfThisBlock)
{
    // Sends cross over (send 201 from channel 102 and back), at a settled 1, at 0.5 and while gliding; a
    // gain effect on a send makes it work its samples again. Levels change every block.
    struct Case {
        const char *name;
        float sendGain;
        bool glide;
        bool effect;
        float outputScale; // of the channel's level, once settled
    };
    const Case cases[] = {
        {"settled at 1", 1.0f, false, false, 1.0f},
        {"settled at 0.5", 0.5f, false, false, 0.5f},
        {"gliding from 1 to 0.25", 0.25f, true, false, 0.25f},
        {"with a gain effect", 1.0f, false, true, 1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config config = routes(2);
        // Crossing the channels puts send and channel at different indexes, so a send that took
        // its levels by position would show the wrong channel.
        config.sends[0].channelId = 102;
        config.sends[1].channelId = 101;
        for (Send &send : config.sends) {
            // The gliding case is built at 1 and gets its target only after the build, so there is
            // a distance to glide.
            send.linearGain = c.glide ? 1.0f : c.sendGain;
            if (c.effect)
                send.effects.push_back(effectOf(EffectType::Gain, 2001 + send.nodeId));
        }
        std::unique_ptr<SessionGraph> graph = build(config);
        ASSERT_TRUE(graph);
        if (c.glide) {
            graph->impl().config.sends[0].linearGain = c.sendGain;
            graph->impl().config.sends[1].linearGain = c.sendGain;
        }
        for (int block = 0; block < 200; ++block) {
            // The amplitudes cycle with periods of 7 and 5, so neither channel repeats its level
            // from one block to the next and a level left from the last block fails the exact
            // comparison.
            const std::vector<float> a = constant(64, 0.01f * float(block % 7 + 1));
            const std::vector<float> b = constant(64, -0.03f * float(block % 5 + 1));
            const SourceBlock blocks[] = {{1, a.data(), false}, {2, b.data(), false}};
            ASSERT_TRUE(graph->process(blocks, 2, 64, {}, nullptr));
            for (std::size_t s = 0; s < 2; ++s) {
                const NodeMeter &send = graph->sendMeters()[s];
                // Send 0 listens to the channel at index 1 and the other way round.
                const NodeMeter &channel = graph->channelMeters()[1 - s];
                // Exact equality is meant: the send's input levels are those of the channel's
                // output, without even a rounding difference.
                EXPECT_EQ(send.inputPeak, channel.outputPeak) << block;
                EXPECT_EQ(send.inputRms, channel.outputRms) << block;
                EXPECT_EQ(send.framesProcessed, 64u * std::uint64_t(block + 1));
                const float settled = channel.outputPeak[0] * c.outputScale;
                // While gliding, the peak lies between the old and the new gain, so the output is
                // compared only after block 150, and with a wider tolerance.
                if (!c.glide || block > 150)
                    EXPECT_NEAR(send.outputPeak[0], settled, settled * (c.glide ? 1e-3f : 1e-6f)) << block;
            }
        }
    }
}

} // namespace
} // namespace parv::session
