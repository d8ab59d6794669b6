// A voice module run a block at a time against the same module run frame by frame: the same bits in every
// output sample and meter field, for every kind, over settings, glides, odd run lengths and unsafe input;
// and the block form keeps the real-time rule.

#include "effects/VoiceModule.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using parv::VoiceModule;
using parv::VoiceSettings;
using Kind = parv::VoiceModule::Kind;

namespace {

// A voice-like signal whose level sweeps from near silence to beyond full scale, with silent stretches and
// a few samples no stage may pass on (not a number, infinite, far too loud).
std::vector<float> sweptSignal(std::size_t frames)
{
    // Left and right are interleaved: frame i sits at 2i and 2i + 1.
    std::vector<float> x(2 * frames);
    unsigned seed = 11;
    for (std::size_t i = 0; i < frames; ++i) {
        // Unsigned overflow wraps by definition and the seed is fixed, so every call yields the
        // same noise.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly; divided by 2^23 and lowered by 1 they span -1 up
        // to just below 1.
        const float noise = float(seed >> 8) / float(1u << 23) - 1.0f;
        const double t = double(i) / 48000.0;
        // Runs between 0.0005 and 1.8005, one sweep taking about 10050 frames, so 12000 frames
        // hold a full one.
        const float level = float(0.0005 + 1.8 * std::pow(0.5 + 0.5 * std::sin(30.0 * t), 3.0));
        // True for frames 9000 to 11999, the last quarter of a 12000-frame signal; a 4800-frame
        // one has no silent stretch.
        const bool silent = (i / 3000) % 5 == 3;
        x[2 * i] = silent ? 0.0f : level * (0.7f * float(std::sin(0.061 * double(i))) + 0.2f * noise);
        x[2 * i + 1] = silent ? 0.0f : level * (0.5f * float(std::sin(0.023 * double(i))) + 0.3f * noise);
    }
    // These fixed positions need a signal of at least 3457 frames; the tests here ask for 12000
    // and 4800.
    x[2 * 1234] = std::numeric_limits<float>::quiet_NaN();
    x[2 * 2345 + 1] = std::numeric_limits<float>::infinity();
    x[2 * 3456] = 300.0f;
    return x;
}

// Comparing the bit patterns lets equal NaNs match and keeps -0 apart from +0, which a float
// comparison would not.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

struct Case {
    const char *name;
    void (*settings)(VoiceSettings &v, VoiceModule::Options &o);
};

// Each entry edits freshly made settings and options, so no case inherits anything from the one
// before.
const Case kCases[] = {
    {"defaults", [](VoiceSettings &, VoiceModule::Options &) {}},
    {"rms detector, hard knee, high-passed key",
     [](VoiceSettings &v, VoiceModule::Options &) {
         v.compressorDetector = 1;
         v.kneeDb = 0.0f;
         v.compressorSidechainHPHz = 90.0f;
         v.ratio = 12.0f;
         v.thresholdDb = -30.0f;
     }},
    {"wide knee, half mix, automatic makeup, fast",
     [](VoiceSettings &v, VoiceModule::Options &o) {
         v.kneeDb = 12.0f;
         v.compressorMix = 0.5f;
         v.attackMs = 0.5f;
         v.releaseMs = 20.0f;
         o.compressorAutoMakeup = true;
     }},
    {"stage switched off", [](VoiceSettings &v, VoiceModule::Options &) { v.compressor = false; }},
    {"chain off", [](VoiceSettings &v, VoiceModule::Options &) { v.enabled = false; }},
};

} // namespace

TEST(VoiceModuleBlock, BlockGivesTheBitsOfFrameByFrame)
{
    const std::vector<float> signal = sweptSignal(12000);
    const std::size_t frames = signal.size() / 2;
    for (int kind = 0; kind < 5; ++kind) {
        for (const Case &c : kCases) {
            // Lengths on both sides of 64, and single frames. Most do not divide 12000, so the run
            // ends in a short block: 63 leaves 30 frames, 65 leaves 40.
            for (std::size_t length : {1, 63, 64, 65, 240, 256}) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << c.name << ", blocks of " << length);
                VoiceSettings v;
                VoiceModule::Options o;
                c.settings(v, o);
                VoiceModule byFrame(Kind(kind), v, 48000, o), byBlock(Kind(kind), v, 48000, o);
                std::vector<float> x = signal, y = signal;
                std::size_t mismatches = 0, meterMismatches = 0;
                for (std::size_t at = 0; at < frames; at += length) {
                    const std::size_t n = std::min(length, frames - at);
                    // True for one block only, the first to start at or after frame 6000: exactly
                    // there for blocks of 240, at 6045 for blocks of 65. The subtraction cannot
                    // wrap, because at is already far larger than length when it is reached.
                    if (at >= frames / 2 && at - length < frames / 2) {
                        // A change part way: makeup, mix and the stage switch glide from here.
                        VoiceSettings w = v;
                        w.makeupGain = 2.5f;
                        w.compressorMix = 0.8f;
                        // Flipped rather than cleared, so the case that starts with the stage off
                        // covers switching it on.
                        w.compressor = !v.compressor;
                        byFrame.configure(w, o);
                        byBlock.configure(w, o);
                    }
                    // Both meters must start their block at the same frame, or the readings
                    // compared below would cover different spans.
                    byFrame.beginBlock();
                    byBlock.beginBlock();
                    for (std::size_t f = at; f < at + n; ++f)
                        byFrame.process(x[2 * f], x[2 * f + 1]);
                    byBlock.processBlock(y.data() + 2 * at, n);
                    // Mismatches are counted over the whole run and checked once, so a broken case
                    // reports a total instead of one failure per sample.
                    for (std::size_t i = 2 * at; i < 2 * (at + n); ++i)
                        mismatches += bits(x[i]) != bits(y[i]);
                    const parv::ModuleMeter &a = byFrame.meter(), &b = byBlock.meter();
                    meterMismatches += bits(a.gainReductionDb) != bits(b.gainReductionDb);
                    for (int ch = 0; ch < 2; ++ch)
                        meterMismatches += (bits(a.input.peak[ch]) != bits(b.input.peak[ch])) +
                                           (bits(a.input.rms[ch]) != bits(b.input.rms[ch])) +
                                           (bits(a.output.peak[ch]) != bits(b.output.peak[ch])) +
                                           (bits(a.output.rms[ch]) != bits(b.output.rms[ch]));
                }
                EXPECT_EQ(mismatches, 0u);
                EXPECT_EQ(meterMismatches, 0u);
            }
        }
    }
}

TEST(VoiceModuleBlock, BlockFormIsRealtimeSafe)
{
    std::vector<float> x = sweptSignal(4800);
    for (int kind = 0; kind < 5; ++kind) {
        VoiceModule m(Kind(kind), VoiceSettings{}, 48000);
        // Made after the signal and the module, so their set-up lies outside its scope and only
        // the block calls and the meter reading run under it.
        parv::testing::RealtimeGuard guard;
        for (std::size_t at = 0; at < 4800; at += 240) {
            m.beginBlock();
            m.processBlock(x.data() + 2 * at, 240);
            m.meter();
        }
        EXPECT_TRUE(guard.clean()) << "kind " << kind;
    }
}
