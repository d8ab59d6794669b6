// Which outputs a new settings record makes stale: mutes heard on each output and latencies that move.

#include "effects/Mixer.h"
#include "effects/Settings.h"
#include "runtime/SettingsFlush.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parv;
using namespace parv::engine;

// A row builds a current and a next record and asks which outputs the step between them makes
// stale. Monitor and live are judged separately, since a change may reach one, both or neither.
TEST(SettingsFlush, MutesAndLatenciesDecideWhichOutputsFlush)
{
    struct Row {
        const char *name;
        std::function<void(Settings &)> before; // the current record (from the defaults)
        std::function<void(Settings &)> change; // the new record (from the current one)
        // The first flag is the monitor output, the second the live output.
        SettingsFlush expected;
    };
    // As the first step this keeps the defaults; as the second it makes the next record equal to
    // the current one.
    const auto none = [](Settings &) {};
    // The preview copy widens the effect of a live change: muting the live music gives {false,
    // true}, but {true, true} once previewLive is on. The last row turns the true-peak limiter on
    // beforehand, so just the length of its look-ahead differs.
    const Row rows[] = {
        {"an equal copy", none, none, {false, false}},
        {"the live bus's music muted", none, [](Settings &s) { s.live.musicMuted = true; }, {false, true}},
        {"the live bus muted", none, [](Settings &s) { s.live.muted = true; }, {false, true}},
        {"the monitor bus's microphone muted", none, [](Settings &s) { s.monitor.micMuted = true; }, {true, false}},
        {"the preview copy turned on", none, [](Settings &s) { s.previewLive = true; }, {true, false}},
        {"a live mute heard through the preview copy", [](Settings &s) { s.previewLive = true; },
         [](Settings &s) { s.live.musicMuted = true; }, {true, true}},
        {"only the side-chain audition", none, [](Settings &s) { s.sidechainAudition = 2; }, {true, false}},
        {"only the outputs muted", none, [](Settings &s) { s.outputMuted = true; }, {false, false}},
        {"only the microphone unmuted", none, [](Settings &s) { s.micMuted = false; }, {false, false}},
        {"only a level", none, [](Settings &s) { s.live.music = 0.1f; }, {false, false}},
        {"the live limiter looks ahead", none, [](Settings &s) { s.live.voice.limiterTruePeak = true; }, {false, true}},
        {"the monitor limiter looks ahead", none, [](Settings &s) { s.monitor.voice.limiterTruePeak = true; },
         {true, false}},
        {"the live look-ahead heard through the preview copy", [](Settings &s) { s.previewLive = true; },
         [](Settings &s) { s.live.voice.limiterTruePeak = true; }, {true, true}},
        {"a longer live look-ahead", [](Settings &s) { s.live.voice.limiterTruePeak = true; },
         [](Settings &s) { s.live.voice.limiterLookaheadMs = 5.0f; }, {false, true}},
    };
    for (const Row &row : rows) {
        Settings current;
        row.before(current);
        // A new mixer for each row keeps one row's settings out of the next.
        Mixer mixer(48000);
        mixer.configure(current);
        // The record is read back after configuring, so whatever the mixer holds is in both
        // records and the row's change is their one difference. The mixer itself stays on the
        // current record during the comparison.
        current = mixer.settings;
        Settings next = current;
        row.change(next);
        const SettingsFlush flush = staleOutputs(mixer, current, next);
        EXPECT_EQ(flush.monitor, row.expected.monitor) << row.name;
        EXPECT_EQ(flush.live, row.expected.live) << row.name;
    }
}
