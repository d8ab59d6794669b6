/*
 * Checks the validity test of the resonance suppressor's settings: each case edits settings that
 * pass unedited at 48000 Hz, or picks another rate, so a refusal can only come from that edit or
 * that rate.
 */
#include "effects/ResonanceSuppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace parv::effects;

namespace {

TEST(ResonanceSuppressorValid, ChecksRateRangesAndNodesInUse)
{
    struct Case {
        std::function<void(ResonanceSettings &)> edit;
        int rate;
        bool valid;
    };
    // With nodeCount 5 the settings pass at 32000 Hz, whose limit is 0.45 * 32000 = 14400 Hz, so
    // the 16000 Hz node is the sixth. The seventh node's q of 99 is ignored because the default
    // count does not reach it, while a disabled node within the count is still checked.
    const Case cases[] = {
        {[](ResonanceSettings &) {}, 48000, true},
        {[](ResonanceSettings &) {}, 7999, false},
        {[](ResonanceSettings &) {}, 96001, false},
        {[](ResonanceSettings &s) { s.mode = 2; }, 48000, false},
        {[](ResonanceSettings &s) { s.stereo = 4; }, 48000, false},
        {[](ResonanceSettings &s) { s.quality = ResonanceQuality(3); }, 48000, false},
        {[](ResonanceSettings &s) { s.nodeCount = 9; }, 48000, false},
        {[](ResonanceSettings &s) { s.strength = -0.0001f; }, 48000, false},
        {[](ResonanceSettings &s) { s.wet = NAN; }, 48000, false},
        {[](ResonanceSettings &s) { s.attackMs = 0.05f; }, 48000, false},
        {[](ResonanceSettings &s) { s.balance = 1.0f; }, 48000, true},
        // 16000 Hz lies above 0.45 of 32000 Hz, but only for nodes in use.
        {[](ResonanceSettings &) {}, 32000, false},
        {[](ResonanceSettings &s) { s.nodeCount = 5; }, 32000, true},
        {[](ResonanceSettings &s) { s.nodes[6].q = 99.0f; }, 48000, true},
        {[](ResonanceSettings &s) { s.nodes[0].sensitivityDb = 12.5f; }, 48000, false},
        {[](ResonanceSettings &s) { s.nodes[0].enabled = false, s.nodes[0].q = 0.2f; }, 48000, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ResonanceSettings settings;
        cases[i].edit(settings);
        EXPECT_EQ(ResonanceSuppressor::valid(settings, cases[i].rate), cases[i].valid) << "case " << i;
    }
}

} // namespace
