// The pro voice processor: pass-through and latency at defaults, the ±64 fault latch, the structural
// lock after the first frame, configure's fault codes and derivations, the single-band compressor, the
// reverb path's alignment and timing, the voice decision, and the real-time rule with every stage on.

#include "effects/pro/ProVoiceProcessor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using parv::pro::ProVoiceProcessor;
using parv::pro::Settings;

namespace {

// Pins down the behaviour of the pro voice processor by feeding it stereo frames one at a time and
// comparing samples, fault codes and reported timing with values worked out by hand. The usual
// path is construct, prepare a response or denoiser where a stage needs one, configure, then
// process. That order matters: the first processed frame closes preparation and fixes the
// structural settings. Helpers build settings with the processor enabled, or with the reacting
// stages off so that one stage can be measured alone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Settings enabled()
{
    Settings s;
    s.enabled = true;
    return s;
}

// Only the stages a test names; everything that listens or reacts switched off.
Settings bare()
{
    Settings s = enabled();
    s.resonanceEnabled = s.deesserEnabled = s.autoLevelEnabled = s.compressionEnabled = false;
    return s;
}

// The processor rewrites both samples in place. Taking x and y by value keeps the caller's input
// intact; the left result is returned and the right one is written out if a pointer is given.
float frame(ProVoiceProcessor &p, float x, float y, float *right = nullptr)
{
    p.process(x, y);
    if (right)
        *right = y;
    return x;
}

} // namespace

TEST(ProVoiceProcessor, DefaultsPassAudioBitExactWithNoLatency)
{
    for (int rate : {44100, 48000, 96000}) {
        ProVoiceProcessor p(rate);
        EXPECT_EQ(p.latencyFrames(), 0u);
        // Includes the limit itself (-64) and tiny magnitudes such as -1e-30, which stray
        // arithmetic could round away. The comparisons below are exact for that reason.
        const float xs[] = {0.5f, -1e-30f, 63.9f, -64.0f, 3.0e-8f, 1.0f};
        for (float x : xs) {
            float l = x, r = -x / 3.0f;
            p.process(l, r);
            EXPECT_EQ(l, x);
            EXPECT_EQ(r, -x / 3.0f);
        }
        EXPECT_EQ(p.faultCode(), 0);
    }
    EXPECT_THROW(ProVoiceProcessor(32000), std::invalid_argument);
}

TEST(ProVoiceProcessor, SixtyFourPassesAndBeyondLatchesSilence)
{
    // The bound is inclusive: 64.0 on either side passes, 64.5 does not. NaN and infinity fault as
    // well, and one bad channel is enough to silence both.
    struct Case {
        float left, right;
        bool faults;
    } const cases[] = {{64.0f, -64.0f, false}, {64.5f, 0.0f, true}, {0.0f, -64.5f, true}, {kNaN, 0.0f, true},
                       {0.0f, std::numeric_limits<float>::infinity(), true}};
    for (auto c : cases) {
        ProVoiceProcessor p(48000);
        ASSERT_TRUE(p.configure(bare()));
        float r = 0;
        const float l = frame(p, c.left, c.right, &r);
        EXPECT_EQ(p.faulted(), c.faults) << c.left << " " << c.right;
        if (!c.faults)
            continue;
        EXPECT_EQ(p.faultCode(), ProVoiceProcessor::kRuntimeFault);
        EXPECT_EQ(l, 0.0f);
        EXPECT_EQ(r, 0.0f);
        // Whatever configure accepts afterwards, the processor stays silent.
        Settings calmer = bare();
        calmer.intensity = 0.2f;
        EXPECT_TRUE(p.configure(calmer));
        // An accepted configure sets the code back to 0 although the latch still holds, so a zero
        // code does not mean that audio flows. The frames below check the silence itself, before
        // and after reset.
        EXPECT_EQ(p.faultCode(), 0);
        for (int n = 0; n < 100; ++n)
            ASSERT_EQ(frame(p, 0.25f, 0.25f), 0.0f);
        p.reset();
        EXPECT_EQ(frame(p, 0.25f, 0.25f), 0.0f);
    }
}

TEST(ProVoiceProcessor, StructureAndPreDelayLockAtTheFirstFrame)
{
    // Each variant starts from the same base with a 20 ms pre-delay, so it differs from the
    // running settings in one field and a refusal can be traced to that field.
    auto change = [](auto edit) {
        Settings s = enabled();
        s.reverbPreDelayMs = 20.0f;
        edit(s);
        return s;
    };
    const std::vector<Settings> locked = {
        change([](Settings &s) { s.enabled = false; }),
        change([](Settings &s) { s.multibandEnabled = true; }),
        change([](Settings &s) { s.morph.enabled = true; }),
        change([](Settings &s) { s.pitch.enabled = true; }),
        change([](Settings &s) { s.reverbPreDelayMs = 30.0f; }),
    };
    for (const Settings &s : locked) {
        ProVoiceProcessor p(48000);
        ASSERT_TRUE(p.configure(change([](Settings &) {})));
        EXPECT_TRUE(p.configure(s)) << "before the first frame everything may change";
        // Puts the base back before starting; otherwise the variant would already be in force and
        // configuring it again would be no change.
        ASSERT_TRUE(p.configure(change([](Settings &) {})));
        frame(p, 0.1f, 0.1f);
        EXPECT_FALSE(p.configure(s));
        EXPECT_EQ(p.faultCode(), ProVoiceProcessor::kInvalidSettings);
        // The refused variant must leave no trace: the three reads together cover the edits to the
        // enabled flag, the multiband flag and the pre-delay, which still holds 20 and not 30.
        EXPECT_TRUE(p.settings().enabled);
        EXPECT_FALSE(p.settings().multibandEnabled);
        EXPECT_EQ(p.settings().reverbPreDelayMs, 20.0f);
        // Other fields still move.
        EXPECT_TRUE(p.configure(change([](Settings &x) { x.tone = 0.5f; })));
    }
}

TEST(ProVoiceProcessor, ConfigureRefusesWithTheMatchingCodeAndKeepsTheOldSettings)
{
    // The edits are plain function pointers, so the lambdas cannot capture anything. Code 1 stands
    // for values that are refused, 2 for denoise without its worker and 3 for convolution without
    // a response.
    struct Case {
        const char *name;
        void (*edit)(Settings &);
        std::int32_t code;
    } const cases[] = {
        {"eq above 6", [](Settings &s) { s.eqDb[1] = 6.5f; }, 1},
        {"ratio above 20", [](Settings &s) { s.compressionRatio = 21.0f; }, 1},
        {"damping below 1000", [](Settings &s) { s.reverbDampingHz = 900.0f; }, 1},
        {"nan intensity", [](Settings &s) { s.intensity = kNaN; }, 1},
        {"saturation above 0.2", [](Settings &s) { s.saturation = 0.25f; }, 1},
        {"bad morph", [](Settings &s) { s.morph.semitones = 13.0f; }, 1},
        {"single band ratio beyond the compressor", [](Settings &s) {
             // A ratio of 20 is not over the limit tested above, but stability scales the part
             // above 1. The refusal therefore comes from the derived ratio, not from the field as
             // entered.
             s.compressionRatio = 20.0f;
             s.stability = 1.0f; // 1.5 × 19 + 1 = 29.5
         }, 1},
        {"target outside auto level", [](Settings &s) { s.targetVoiceDb = -40.0f; }, 1},
        {"crossovers too close", [](Settings &s) {
             s.multibandEnabled = true;
             s.crossovers = {250.0f, 320.0f, 6000.0f};
         }, 1},
        {"denoise without a worker", [](Settings &s) { s.denoiseEnabled = true; }, 2},
        {"reverb without a response", [](Settings &s) { s.convolutionEnabled = true; }, 3},
        {"range checked before resources", [](Settings &s) {
             // Both a missing response and a bad width are present. Code 1 instead of 3 shows
             // which check comes first.
             s.convolutionEnabled = true;
             s.reverbWidth = 3.0f;
         }, 1},
    };
    for (auto c : cases) {
        ProVoiceProcessor p(48000);
        Settings s = enabled();
        c.edit(s);
        EXPECT_FALSE(p.configure(s)) << c.name;
        EXPECT_EQ(p.faultCode(), c.code) << c.name;
        // A new processor starts disabled while the refused settings were enabled, so a false here
        // proves they were not stored. The valid configure that follows shows that a refusal
        // before the first frame does no lasting harm.
        EXPECT_FALSE(p.settings().enabled) << c.name;
        EXPECT_EQ(p.latencyFrames(), 0u) << c.name;
        EXPECT_TRUE(p.configure(enabled())) << c.name;
        EXPECT_EQ(p.faultCode(), 0) << c.name;
    }
}

// The rows fit a ratio of 1 + (ratio - 1) × (0.5 + stability). With a configured ratio of 2,
// stability 0, 0.5 and 1 give 1.5, 2 and 2.5. Tone lowers the low band and raises the high band by
// 2 dB per unit, so a 6 dB high band at tone 1 would reach 8 and is held at 6.
TEST(ProVoiceProcessor, DerivedUnitsFollowIntensityToneAndStability)
{
    struct Case {
        float intensity, tone, stability, high;
        float lowDb, highDb, ratio;
    } const cases[] = {
        {0.5f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 2.0f},  // defaults: one band at ratio 2
        {0.5f, 1.0f, 0.5f, 0.0f, -2.0f, 2.0f, 2.0f}, // tone tilts by 2 dB per unit
        {1.0f, 1.0f, 1.0f, 6.0f, -2.0f, 6.0f, 2.5f}, // the high band clamps at +6
        {1.0f, -1.0f, 0.0f, -6.0f, 2.0f, -6.0f, 1.5f},
    };
    for (auto c : cases) {
        Settings s = enabled();
        s.intensity = c.intensity;
        s.tone = c.tone;
        s.stability = c.stability;
        s.eqDb[2] = c.high;
        const auto u = parv::pro::deriveUnitSettings(s);
        EXPECT_FLOAT_EQ(u.eq.lowDb, c.lowDb);
        EXPECT_FLOAT_EQ(u.eq.highDb, c.highDb);
        EXPECT_EQ(u.multiband.bandCount, 1);
        // Walks through everything in bands, not just the first bandCount entries, so unused bands
        // must carry the same ratio and threshold.
        for (const auto &band : u.multiband.bands) {
            EXPECT_FLOAT_EQ(band.ratio, c.ratio);
            EXPECT_EQ(band.thresholdDb, -18.0f);
        }
        // A -6 dB high band takes all of the 6 dB high-frequency budget from the suppressor.
        if (c.highDb == -6.0f)
            EXPECT_EQ(u.resonance.strength, 0.0f);
    }
}

TEST(ProVoiceProcessor, SingleBandCompressesAtRatioTwo)
{
    // A steady level 12 dB over the -18 dB threshold comes out 6 dB over it.
    ProVoiceProcessor p(48000);
    // Stability stays at its default, where the derived ratio equals the configured 2. With the
    // other reacting stages off, the level change can be put down to the compressor.
    Settings s = bare();
    s.compressionEnabled = true;
    ASSERT_TRUE(p.configure(s));
    const float x = std::pow(10.0f, -6.0f / 20.0f);
    float l = 0, r = 0;
    // One second at a constant level lets the gain settle; only the last frame is measured.
    for (int n = 0; n < 48000; ++n)
        l = frame(p, x, x, &r);
    EXPECT_NEAR(20.0f * std::log10(l), -12.0f, 0.01f);
    EXPECT_NEAR(p.measurements().bandReductionDb[0], 6.0f, 0.01f);
    EXPECT_FLOAT_EQ(l, r);
}

TEST(ProVoiceProcessor, ReverbLinesTheDryUpWithTheConvolutionAndHonoursPreDelay)
{
    struct Case {
        float preDelayMs, space, width;
    } const cases[] = {{0.0f, 0.5f, 1.0f}, {10.0f, 1.0f, 1.0f}, {10.0f, 0.25f, 0.0f}};
    for (auto c : cases) {
        ProVoiceProcessor p(48000);
        // A response of a single sample turns the convolution into a plain gain, 1 on the left and
        // 0.5 on the right, so the wet signal is one impulse whose position and height can be
        // predicted.
        const std::vector<float> left{1.0f}, right{0.5f};
        EXPECT_FALSE(p.configure([&] {
            Settings s = bare();
            s.convolutionEnabled = true;
            return s;
        }()));
        ASSERT_TRUE(p.prepareIr(left, right, 48000));
        Settings s = bare();
        s.convolutionEnabled = true;
        s.reverbPreDelayMs = c.preDelayMs;
        s.space = c.space;
        s.reverbWidth = c.width;
        s.reverbOutputDb = 6.0f;
        ASSERT_TRUE(p.configure(s));
        // 10 ms at 48 frames per millisecond is 480 frames, which puts the wet impulse at 128 +
        // 480 = 608. Pre-delay lengthens the tail but not the latency, which stays at 128.
        const int preDelay = int(std::lround(c.preDelayMs * 48.0));
        EXPECT_EQ(p.latencyFrames(), 128u);
        EXPECT_EQ(p.tailFrames(), 0u + preDelay + 128 + 2400);
        const float g = std::pow(10.0f, 6.0f / 20.0f);
        for (int n = 0; n < 2000; ++n) {
            float r = 0;
            const float l = frame(p, n == 0 ? 0.5f : 0.0f, n == 0 ? 0.5f : 0.0f, &r);
            // Wet L is 0.5, wet R 0.25; the width spreads the side around their mid.
            const float mid = 0.375f, side = 0.125f * c.width;
            float expectL = 0, expectR = 0;
            if (n == 128) {
                expectL += 0.5f * (1 - c.space);
                expectR += 0.5f * (1 - c.space);
            }
            // A separate test rather than an else, because without pre-delay dry and wet land on
            // the same frame and add up. In the first case the left is 0.25 + 0.5 × 1.995 × 0.5,
            // about 0.749. In the last, width 0 leaves only the mid, so both sides get the same
            // wet value.
            if (n == 128 + preDelay) {
                expectL += (mid + side) * g * c.space;
                expectR += (mid - side) * g * c.space;
            }
            ASSERT_NEAR(l, expectL, 1e-5f) << n;
            ASSERT_NEAR(r, expectR, 1e-5f) << n;
        }
        EXPECT_FALSE(p.prepareIr(left, right, 48000)) << "too late once started";
    }
}

TEST(ProVoiceProcessor, VoiceDecisionOpensAboveMinus50HoldsAndResets)
{
    ProVoiceProcessor p(48000);
    ASSERT_TRUE(p.configure(bare()));
    auto run = [&](float dbfs, int frames) {
        // Alternating between +a and -a keeps the magnitude constant, so peak and RMS level both
        // equal dbfs.
        const float a = std::pow(10.0f, dbfs / 20.0f);
        for (int n = 0; n < frames; ++n)
            frame(p, n % 2 ? a : -a, n % 2 ? a : -a);
        return p.voiceActive();
    };
    // The runs share one processor and each starts from the decision the last one left, so their
    // order matters. The same -53 dB leaves a closed decision closed here and an open one open
    // further down.
    EXPECT_FALSE(run(-53.0f, 4800)) << "inside the hysteresis a closed decision stays closed";
    EXPECT_TRUE(run(-45.0f, 4800));
    EXPECT_TRUE(run(-53.0f, 48000)) << "and an open one stays open";
    // 48 × 150 frames are 150 ms, still within the hold. The second run brings the silence to 300
    // ms and the decision closes.
    EXPECT_TRUE(run(-80.0f, 48 * 150)) << "held for 200 ms";
    EXPECT_FALSE(run(-80.0f, 48 * 150));
    // Opened again so that reset has an open decision to clear.
    EXPECT_TRUE(run(-45.0f, 4800));
    p.reset();
    EXPECT_FALSE(p.voiceActive());
}

TEST(ProVoiceProcessor, EveryStageStaysRealtimeSafeIncludingInBlockConfigure)
{
    ProVoiceProcessor p(48000);
    std::vector<float> ir(4800);
    // A decaying response with a fixed sign pattern: it looks like noise but is the same on each
    // run.
    for (std::size_t n = 0; n < ir.size(); ++n)
        ir[n] = std::exp(-float(n) / 600.0f) * ((n * 7919) % 13 < 6 ? 0.3f : -0.3f);
    ASSERT_TRUE(p.prepareIr(ir, ir, 48000));
    Settings s = enabled();
    s.multibandEnabled = true;
    s.multibandCount = 4;
    s.convolutionEnabled = true;
    s.morph.enabled = true;
    s.morph.semitones = 2.0f;
    s.saturation = 0.1f;
    s.space = 0.3f;
    s.reverbDampingHz = 8000.0f;
    ASSERT_TRUE(p.configure(s));
    // Created after the response and the first configure, so what those allocate is not counted.
    // Denoise is not among the stages here, as it needs a library prepared first.
    parv::testing::RealtimeGuard guard;
    for (int n = 0; n < 9600; ++n) {
        float l = 0.3f * std::sin(n * 0.031f), r = 0.25f * std::sin(n * 0.047f);
        p.process(l, r);
        // Changes values but no structural switch, so configure is accepted while running. It
        // happens under the guard and must neither allocate nor lock.
        if (n == 4800) {
            s.tone = -0.5f;
            s.intensity = 0.9f;
            s.morph.semitones = -3.0f;
            ASSERT_TRUE(p.configure(s));
        }
    }
    p.reset();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    // A latched processor puts out silence, which would make a clean guard say little about the
    // stages.
    EXPECT_FALSE(p.faulted());
}

#ifdef PARV_TEST_DENOISER_IDENTITY
TEST(ProVoiceProcessor, DenoiseIsPreparedOnlyBeforeStartAt48kHzAndCannotBeReset)
{
    // A private copy with the owner-only write bit the loader demands, whatever the build's umask was.
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("parv-pro-denoise-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string library = (dir / "identity.so").string();
    fs::copy_file(PARV_TEST_DENOISER_IDENTITY, library, fs::copy_options::overwrite_existing);
    fs::permissions(library, fs::perms(0755));
    // Declared before the processors, so it is destroyed after them and the directory outlives
    // whatever they loaded from it. It also runs when an ASSERT leaves the test early.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    ProVoiceProcessor at44(44100);
    EXPECT_FALSE(at44.prepareDenoise(library, library));

    ProVoiceProcessor p(48000);
    ASSERT_TRUE(p.prepareDenoise(library, library));
    Settings s = bare();
    s.denoiseEnabled = true;
    ASSERT_TRUE(p.configure(s));
    EXPECT_EQ(p.latencyFrames(), ProVoiceProcessor::kDenoiseLatencyFrames);
    // The identity denoiser hands every frame back four blocks later. Paced like a device, so the
    // worker finishes each block in time.
    for (int n = 0; n < 1920 + 10; ++n) {
        // A block of 480 frames lasts 10 ms at this rate, so a 25 ms pause before each gives the
        // worker ample time. Four blocks are 1920 frames, which moves the impulse from frame 5 to
        // 1925.
        if (n % 480 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const float l = frame(p, n == 5 ? 0.5f : 0.0f, 0.0f);
        ASSERT_NEAR(l, n == 1925 ? 0.5f : 0.0f, 1e-6f) << n;
    }
    EXPECT_FALSE(p.prepareDenoise(library, library)) << "too late once started";
    // With denoise running, reset is itself a runtime fault and latches the processor, unlike the
    // resets in the tests above.
    p.reset();
    EXPECT_TRUE(p.faulted());
    EXPECT_EQ(p.faultCode(), ProVoiceProcessor::kRuntimeFault);
}
#endif
