/*
 * Checks how queued meter frames are folded into the single frame a reader sees. Each test builds
 * frames with frameAt, queues them in a Ring, and lets drainMeterFrames pop them into a result
 * frame with the help of a scratch frame. Frames that share an identity are merged: frame counts
 * add up, peaks keep the maximum and RMS values are averaged by power. A change of identity
 * discards what was gathered so far, and node meters are paired by graph id instead of by index.
 */
#include "audio/realtime/MeterFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using parv::engine::MeterFrame;
using parv::engine::private_audio::drainMeterFrames;

// Stands in for the meter ring: pops in push order.
struct Ring {
    std::vector<MeterFrame> frames;
    // Index of the next frame to pop. Popped frames stay in the vector, so the ring is empty once
    // this reaches its size.
    std::size_t next = 0;
    bool pop(MeterFrame &out)
    {
        // An empty ring returns false and leaves out untouched; this is what lets a drain come to
        // an end.
        if (next == frames.size())
            return false;
        out = frames[next++];
        return true;
    }
};

struct Level {
    // Zero is allowed here and is used by the merge test as an empty block.
    std::uint32_t frames;
    float peak;
    float rms;
};

// A frame of identity (graph 3, sequence `sequence`) whose every meter reads `level`; node meters carry
// the given graph ids in order.
MeterFrame frameAt(Level level, std::uint64_t sequence = 9, std::vector<std::uint64_t> channelIds = {11, 12})
{
    MeterFrame f;
    f.graphSerial = 3;
    f.appliedSequence = sequence;
    f.frames = level.frames;
    // Position gets the same number as the frame count, so a merge tells them apart: counts are
    // summed, while position must come from the newest frame.
    f.position = level.frames;
    for (auto *bus : {&f.monitor, &f.live}) {
        bus->output.peak = {level.peak, level.peak};
        bus->output.rms = {level.rms, level.rms};
    }
    f.sourcePeaks.fill(level.peak);
    f.busPeaks.fill(level.peak);
    f.sourceStereoPeaks.fill(level.peak);
    // Only entries below this count are valid. The loop below does no bounds check, so the id list
    // must fit the frame's channel storage.
    f.channelCount = channelIds.size();
    for (std::size_t i = 0; i < channelIds.size(); ++i) {
        auto &node = f.channels[i];
        node.id = channelIds[i];
        node.inputPeak = node.outputPeak = {level.peak, level.peak};
        node.inputRms = node.outputRms = {level.rms, level.rms};
    }
    return f;
}

// Drains into a fresh frame, so nothing a test put in an earlier result can leak in. The frame is
// returned even when nothing was popped; pass arrived to tell the two apart.
std::unique_ptr<MeterFrame> drain(Ring &ring, bool *arrived = nullptr)
{
    auto frame = std::make_unique<MeterFrame>();
    auto scratch = std::make_unique<MeterFrame>();
    const bool got = drainMeterFrames(ring, *frame, *scratch);
    if (arrived)
        *arrived = got;
    return frame;
}

TEST(MeterFrameMerge, FramesOfOneIdentityFoldToTheirWeightedRmsAndLargestPeak)
{
    struct Row {
        const char *name;
        std::vector<Level> levels;
        std::uint32_t frames;
    };
    const Row rows[] = {
        {"240 + 0 + 240: the empty frame weighs one", {{240, 0.5f, 0.4f}, {0, 0.9f, 0.8f}, {240, 0.1f, 0.05f}}, 481},
        {"one frame is left as it came", {{120, 0.3f, 0.2f}}, 120},
        {"unequal blocks", {{96, 0.7f, 0.6f}, {1024, 0.2f, 0.1f}}, 1120},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Ring ring;
        double squares = 0.0, weight = 0.0;
        float peak = 0.0f;
        for (const Level &level : row.levels) {
            ring.frames.push_back(frameAt(level));
            // A block of zero frames still weighs one, so its levels count. In the first row the
            // weights are 240 + 1 + 240 = 481 and the squares sum to 38.4 + 0.64 + 0.6 = 39.64,
            // giving an RMS of about 0.287, while the peak of 0.9 comes from the empty block.
            const double w = level.frames == 0 ? 1.0 : level.frames;
            squares += double(level.rms) * level.rms * w;
            weight += w;
            peak = std::max(peak, level.peak);
        }
        const float rms = static_cast<float>(std::sqrt(squares / weight));
        const auto merged = drain(ring);
        EXPECT_EQ(merged->frames, row.frames);
        EXPECT_EQ(merged->position, row.levels.back().frames); // not a meter: the newest value
        for (const auto *bus : {&merged->monitor, &merged->live}) {
            EXPECT_FLOAT_EQ(bus->output.rms[0], rms);
            EXPECT_FLOAT_EQ(bus->output.rms[1], rms);
            // Peaks are compared exactly because a maximum is picked, not computed; the RMS goes
            // through a square root and gets a rounding tolerance.
            EXPECT_EQ(bus->output.peak[1], peak);
        }
        for (float p : merged->sourcePeaks)
            EXPECT_EQ(p, peak);
        for (float p : merged->busPeaks)
            EXPECT_EQ(p, peak);
        for (float p : merged->sourceStereoPeaks)
            EXPECT_EQ(p, peak);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_FLOAT_EQ(merged->channels[i].outputRms[0], rms);
            EXPECT_FLOAT_EQ(merged->channels[i].inputRms[1], rms);
            EXPECT_EQ(merged->channels[i].inputPeak[0], peak);
            EXPECT_EQ(merged->channels[i].outputPeak[1], peak);
        }
    }
}

TEST(MeterFrameMerge, AFrameOfAnotherIdentityReplacesTheAccumulatedOne)
{
    struct Row {
        const char *name;
        // Each row changes one identity field only, so every field is shown to be enough on its
        // own to stop a merge.
        void (*change)(MeterFrame &);
    };
    const Row rows[] = {
        {"applied sequence", [](MeterFrame &f) { f.appliedSequence += 1; }},
        {"graph serial", [](MeterFrame &f) { f.graphSerial = 0; }},
        {"microphone mute", [](MeterFrame &f) { f.micMuted = true; }},
        {"emergency", [](MeterFrame &f) { f.emergency = true; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Ring ring;
        ring.frames.push_back(frameAt({240, 0.9f, 0.8f}));
        // Two loud frames are gathered first. If the last one were merged as well, the result
        // would show 720 frames and a peak of 0.9 instead of 240 and 0.1.
        ring.frames.push_back(frameAt({240, 0.9f, 0.8f}));
        MeterFrame last = frameAt({240, 0.1f, 0.05f});
        row.change(last);
        ring.frames.push_back(last);
        const auto merged = drain(ring);
        EXPECT_EQ(merged->frames, 240u);
        EXPECT_EQ(merged->monitor.output.peak[0], 0.1f);
        EXPECT_EQ(merged->monitor.output.rms[0], 0.05f);
        EXPECT_EQ(merged->channels[0].outputPeak[0], 0.1f);
    }
}

TEST(MeterFrameMerge, NodeMetersAreMatchedByGraphIdWhereverTheyMoved)
{
    Ring ring;
    // Equal block lengths give equal weights, so the expected RMS is the root of (0.36 + 0.04) /
    // 2, about 0.447.
    MeterFrame older = frameAt({240, 0.9f, 0.6f}, 9, {11, 12, 13});
    older.channels[2].outputPeak = {0.5f, 0.5f}; // node 13, which the newer frame moves to index 0
    ring.frames.push_back(older);
    ring.frames.push_back(frameAt({240, 0.1f, 0.2f}, 9, {13, 12, 14}));
    const auto merged = drain(ring);
    const float rms = static_cast<float>(std::sqrt((0.36 + 0.04) / 2.0));
    // 13 moved from index 2 to 0, 12 stayed.
    EXPECT_EQ(merged->channels[0].id, 13u);
    // Pairing by index would take 0.9 from node 11, which held index 0 in the older frame; 0.5
    // proves that node 13 was found by its id.
    EXPECT_EQ(merged->channels[0].outputPeak[0], 0.5f);
    EXPECT_FLOAT_EQ(merged->channels[0].outputRms[0], rms);
    EXPECT_EQ(merged->channels[1].outputPeak[0], 0.9f);
    EXPECT_FLOAT_EQ(merged->channels[1].inputRms[0], rms);
    // 14 is new: its own values.
    EXPECT_EQ(merged->channels[2].outputPeak[0], 0.1f);
    EXPECT_EQ(merged->channels[2].outputRms[0], 0.2f);
}

TEST(MeterFrameMerge, OnlyValidOlderEntriesAreMatched)
{
    Ring ring;
    MeterFrame older = frameAt({240, 0.9f, 0.6f}, 9, {11});
    // The id equals one in the newer frame, so only the older frame's channel count of 1 keeps
    // this entry out. Were it matched, node 12 would report a peak of 1.0 instead of 0.1.
    older.channels[1].id = 12; // stale entry beyond the count
    older.channels[1].outputPeak = {1.0f, 1.0f};
    ring.frames.push_back(older);
    ring.frames.push_back(frameAt({240, 0.1f, 0.2f}, 9, {11, 12}));
    const auto merged = drain(ring);
    EXPECT_EQ(merged->channels[0].outputPeak[0], 0.9f);
    EXPECT_EQ(merged->channels[1].outputPeak[0], 0.1f);
}

TEST(MeterFrameMerge, AnEmptyRingLeavesTheCallersFrameUnchanged)
{
    Ring ring;
    auto frame = std::make_unique<MeterFrame>(frameAt({240, 0.3f, 0.2f}));
    auto scratch = std::make_unique<MeterFrame>();
    // Calls the function directly, since the drain helper starts from a new frame and could not
    // show that earlier contents survive.
    EXPECT_FALSE(drainMeterFrames(ring, *frame, *scratch));
    EXPECT_EQ(frame->frames, 240u);
    EXPECT_EQ(frame->monitor.output.peak[0], 0.3f);
}

} // namespace
