// The sibilance candidate analysis: its band, the classes of its windows, its runs and events, its misuse,
// and that it leaves no voice behind in its memory.

#include "tuning/SibilanceCandidates.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

using parv::effects_session::SibilanceCandidates;

namespace {

// Every length below is built from this window. Two windows are expected to span 1920 samples, so
// one is 960, or 20 ms at 48 kHz.
constexpr std::uint32_t kW = SibilanceCandidates::kWindow;

// Pushes made-up frames into one analysis, as input left and right, then band left and right, then
// the environment flag. The band signal is supplied directly rather than filtered from the input,
// so a test can set the two apart. The fixed seed repeats the same noise on every run.
struct Feeder {
    SibilanceCandidates &s;
    std::mt19937 random{5};
    std::normal_distribution<float> white{0.0f, 1.0f};
    // Sample position of the tone, kept across calls so that a second tone continues in phase. The
    // noise methods leave it alone.
    std::uint64_t n = 0;

    // Takes frames, whereas the other methods take windows; that lets a test stop in the middle of
    // a window.
    void quiet(std::uint32_t frames, bool environment)
    {
        for (std::uint32_t i = 0; i < frames; ++i)
            s.push(0.001f * white(random), 0.001f * white(random), 0.0001f * white(random), 0.0001f * white(random),
                   environment);
    }
    // Loud white noise in the input and its band alike: flat, broadband, all of the input.
    void hiss(std::uint32_t windows)
    {
        for (std::uint32_t i = 0; i < windows * kW; ++i) {
            const float l = 0.2f * white(random), r = 0.2f * white(random);
            s.push(l, r, l, r, false);
        }
    }
    // At 6000 Hz one period is 8 samples. The tone is as loud in the band as in the input, so only
    // its lack of flatness sets it apart from hiss.
    void tone(std::uint32_t windows, double hz)
    {
        for (std::uint32_t i = 0; i < windows * kW; ++i, ++n) {
            const float x = float(0.3 * std::sin(2.0 * std::numbers::pi * hz * double(n) / 48000.0));
            s.push(x, x, x, x, false);
        }
    }
    void lowBand(std::uint32_t windows)
    {
        for (std::uint32_t i = 0; i < windows * kW; ++i) {
            // The band carries 0.02 of the amplitude, or 0.0004 of the energy, so the window is
            // loud without being sibilant.
            const float l = 0.2f * white(random);
            s.push(l, l, 0.02f * l, 0.02f * l, false);
        }
    }
};

TEST(SibilanceCandidates, BandBins)
{
    // The rows fit band edges at centre * 2^(±width/2) and bins 46.875 Hz apart. For 6000 Hz and
    // one octave the edges are 4243 and 8485 Hz, or 90.5 and 181.02 bins, which gives 91 to 181.
    // The other rows show the clamps: a band below the first bin becomes bin 1 alone, and an upper
    // edge of 46000 Hz stops at 511.
    struct Row {
        float centre, width;
        std::uint32_t first, last;
    } rows[] = {{6000.0f, 1.0f, 91, 181}, {10.0f, 0.1f, 1, 1}, {23000.0f, 2.0f, 246, 511}};
    for (const Row &row : rows) {
        SibilanceCandidates s(row.centre, row.width);
        EXPECT_EQ(s.firstBin(), row.first) << row.centre;
        EXPECT_EQ(s.lastBin(), row.last) << row.centre;
    }
    // The first pair is spelled out because the element type is deduced from it; the bare braces
    // after it could not supply one.
    for (auto [centre, width] : {std::pair{0.0f, 1.0f}, {-5.0f, 1.0f}, {6000.0f, 0.0f}, {std::nanf(""), 1.0f},
                                 {6000.0f, std::numeric_limits<float>::infinity()}}) {
        try {
            SibilanceCandidates s(centre, width);
            ADD_FAILURE() << centre << " " << width << " accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "invalid sibilance analysis band");
        }
    }
}

TEST(SibilanceCandidates, RunsBecomeEventsWithinTheirLengths)
{
    SibilanceCandidates s(6000.0f, 1.0f);
    Feeder feed{s};
    // Thirty environment windows are the least that let later windows qualify; with 29 the same
    // hiss is counted under noiseFloorWindows, as WindowClasses shows.
    feed.quiet(30 * kW, true);
    feed.hiss(1);          // short run
    // Each quiet window ends the run before it. Without it two neighbours would join: the runs of
    // 1 and 2 windows would count as a single run of 3.
    feed.quiet(kW, false);
    feed.hiss(2);          // event of 40 ms
    feed.quiet(kW, false);
    feed.hiss(25);         // event of 500 ms
    feed.quiet(kW, false);
    feed.hiss(26);         // long run
    feed.quiet(kW, false);
    feed.hiss(3);          // open at finish
    const auto &r = s.finish();
    EXPECT_EQ(r.environmentWindows, 30u);
    // 1 + 2 + 25 + 26 + 3 = 57: windows of rejected runs still count as qualified. The four quiet
    // windows between the runs are the ones counted under noiseFloorWindows.
    EXPECT_EQ(r.qualifiedWindows, 57u);
    EXPECT_EQ(r.noiseFloorWindows, 4u);
    EXPECT_EQ(r.rejectedShortRuns, 1u);
    EXPECT_EQ(r.rejectedLongRuns, 1u);
    ASSERT_EQ(r.events.size(), 3u);
    // Positions count from the first voice sample, leaving out the 30 environment windows. One
    // window of hiss and one of quiet come before this event, hence two.
    EXPECT_EQ(r.events[0].firstSample, 2 * kW);
    EXPECT_EQ(r.events[0].endSample - r.events[0].firstSample, 1920u);
    EXPECT_EQ(r.events[1].endSample - r.events[1].firstSample, 24000u);
    // The run still open at finish is closed there and kept, since 3 windows lie within the
    // accepted 2 to 25.
    EXPECT_EQ(r.events[2].endSample - r.events[2].firstSample, 3 * kW);
    for (const auto &e : r.events) {
        EXPECT_GT(e.maximumBandFraction, 0.99);
        EXPECT_GE(e.minimumFlatness, 0.2);
    }
    // A second finish must return the same events and not close the last run again.
    const auto again = s.finish();
    EXPECT_EQ(again.events.size(), 3u);
    try {
        s.push(0, 0, 0, 0, false);
        ADD_FAILURE() << "push after finish";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "analysis already finished");
    }
}

TEST(SibilanceCandidates, WindowClasses)
{
    struct Row {
        const char *name;
        std::uint32_t environment;
        std::function<void(Feeder &)> voice;
        // A pointer to member lets each row name the counter that its three voice windows must
        // land in.
        std::uint32_t SibilanceCandidates::Result::*counter;
    } rows[] = {
        {"before the 30th environment window", 29 * kW, [](Feeder &f) { f.hiss(3); },
         &SibilanceCandidates::Result::noiseFloorWindows},
        {"a tone in the band", 30 * kW, [](Feeder &f) { f.tone(3, 6000.0); }, &SibilanceCandidates::Result::tonalWindows},
        {"a loud input, a quiet band", 30 * kW, [](Feeder &f) { f.lowBand(3); },
         &SibilanceCandidates::Result::lowBandWindows},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SibilanceCandidates s(6000.0f, 1.0f);
        Feeder feed{s};
        feed.quiet(row.environment, true);
        row.voice(feed);
        const auto &r = s.finish();
        EXPECT_EQ(r.*row.counter, 3u);
        EXPECT_EQ(r.voiceWindows, 3u);
        EXPECT_TRUE(r.events.empty());
    }
    // A band of one bin never has a shape.
    SibilanceCandidates narrow(10.0f, 0.1f);
    // The same feed qualifies in the band around 6000 Hz, so only the band's width is at work
    // here.
    Feeder feed{narrow};
    feed.quiet(30 * kW, true);
    feed.hiss(3);
    EXPECT_EQ(narrow.finish().qualifiedWindows, 0u);
}

TEST(SibilanceCandidates, PartialWindowsAndMisuse)
{
    SibilanceCandidates s(6000.0f, 1.0f);
    Feeder feed{s};
    // One sample short of a window, so no environment window completes. These samples are not
    // joined to the voice that follows; they end up among the partial samples.
    feed.quiet(kW - 1, true);
    feed.quiet(kW + 10, false);
    try {
        // The two refused pushes must leave no trace: the totals below count only what the feeder
        // sent.
        s.push(std::numeric_limits<float>::infinity(), 0, 0, 0, false);
        ADD_FAILURE() << "an infinite sample";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "nonfinite analysis input");
    }
    try {
        s.push(0, 0, 0, 0, true);
        ADD_FAILURE() << "environment after voice";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "environment cannot follow voice");
    }
    const auto &r = s.finish();
    EXPECT_EQ(r.environmentWindows, 0u);
    EXPECT_EQ(r.voiceWindows, 1u);
    // 959 environment samples and the 10 left over after one full voice window make 969.
    EXPECT_EQ(r.partialSamples, kW - 1 + 10);
}

TEST(SibilanceCandidates, PushWithoutEventsIsRealtimeSafe)
{
    SibilanceCandidates s(6000.0f, 1.0f);
    Feeder feed{s};
    feed.quiet(30 * kW, true);
    std::size_t counted = 0;
    {
        parv::testing::RealtimeGuard guard;
        // One window of hiss is too short a run to become an event, so the event list never has to
        // grow under the guard. The environment was fed before it.
        feed.hiss(1);
        feed.quiet(4 * kW, false);
        feed.tone(2, 6000.0);
        counted = guard.allocations() + guard.frees() + guard.locks() + guard.waits();
    }
    EXPECT_EQ(counted, 0u);
}

TEST(SibilanceCandidates, NoVoiceIsLeftInItsMemory)
{
    // Raw storage keeps the object's bytes readable once it has been destroyed. It also means that
    // no destructor runs by itself, so the explicit call below is needed, exactly once.
    alignas(SibilanceCandidates) unsigned char storage[sizeof(SibilanceCandidates)];
    auto *s = new (storage) SibilanceCandidates(6000.0f, 1.0f);
    Feeder feed{*s};
    feed.quiet(30 * kW, true);
    feed.hiss(2);
    feed.quiet(500, false); // half a window waiting
    auto nonzeroWords = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0; at + 8 <= sizeof storage; at += 8) {
            std::uint64_t w;
            std::memcpy(&w, storage + at, 8);
            n += w != 0;
        }
        return n;
    };
    // Shows first that the object itself holds a lot of data, over 32000 bytes in nonzero words.
    // Otherwise the small count after destruction would prove nothing.
    EXPECT_GT(nonzeroWords(), 4000u);
    // There was no finish, so the destructor has to clear a partly filled window too. Reading the
    // bytes afterwards would also reveal a wipe that was optimised away as a dead store.
    s->~SibilanceCandidates();
    // What stays is bookkeeping: bins, counters, sums, the plan's and the event list's pointers.
    EXPECT_LT(nonzeroWords(), 64u);
}

} // namespace
