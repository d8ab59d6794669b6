// The monitor stage measured as a listener hears it: latency, limiting, release, resets and hand-over.

#include "audio/realtime/MonitorStage.h"
#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using parv::engine::private_audio::MonitorStage;
using parv::session::Mix;
using parv::session::SafetyState;

namespace {

// Non-zero on purpose: the retarget tests show that 0 is not accepted as an identity to move to.
// Those tests use 12 and 13 as the other mixes, so they must stay different from this value.
constexpr std::uint64_t kMix = 11;
constexpr double kPi = 3.14159265358979323846;

// The result of one feed: out holds two samples per input frame, and ok turns false at the first
// refused block and stays false.
struct StageRun
{
    std::vector<float> out;
    bool ok = true;
};

// Feeds frames of interleaved stereo in blocks of 240 through stage.
StageRun feed(MonitorStage &stage, const std::vector<float> &direct, const std::vector<float> &delayed,
         std::int32_t delay, std::uint64_t identity = kMix, const Mix *mix = nullptr, SafetyState safety = {})
{
    // The longer input sets the length. An empty vector stands for a missing input and is passed
    // as null, but a non-empty one must be as long as the other, since both are read at the same
    // offset up to the last frame.
    const std::size_t frames = std::max(direct.size(), delayed.size()) / 2;
    StageRun run;
    run.out.assign(2 * frames, 0.0f);
    // The stage keeps its state from block to block and from one feed to the next, so two feeds in
    // a row act as one stream. A length that is no multiple of 240 ends in a shorter block: 1024
    // frames run as four blocks of 240 and one of 64.
    for (std::size_t at = 0; at < frames; at += 240) {
        const std::size_t n = std::min<std::size_t>(240, frames - at);
        run.ok &= stage.process(direct.empty() ? nullptr : direct.data() + 2 * at,
                                delayed.empty() ? nullptr : delayed.data() + 2 * at, run.out.data() + 2 * at, n,
                                identity, delay, safety, mix);
    }
    return run;
}

std::vector<float> constant(std::size_t frames, float value)
{
    return std::vector<float>(2 * frames, value);
}

// Both channels carry the same tone, and each call starts at phase 0. 997 shares no factor with
// 48000, so the samples of one second fall on 48000 different phases and their largest value comes
// very close to the amplitude.
std::vector<float> sine(std::size_t frames, double amplitude, double hz = 997.0)
{
    std::vector<float> s(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = float(amplitude * std::sin(2.0 * kPi * hz * double(i) / 48000.0));
    return s;
}

// Bounds are in frames, end exclusive, and both channels count. The default end wraps when
// doubled, to SIZE_MAX - 1, which is still larger than the vector, so the minimum picks the
// vector's size. An empty range gives 0.
float peak(const std::vector<float> &s, std::size_t fromFrame = 0, std::size_t toFrame = SIZE_MAX)
{
    float p = 0.0f;
    for (std::size_t i = 2 * fromFrame; i < std::min(s.size(), 2 * toFrame); ++i)
        p = std::max(p, std::fabs(s[i]));
    return p;
}

// Looks at the left channel alone. The comparison is strict, so the first of several equal peaks
// wins and complete silence gives frame 0.
std::size_t loudestFrame(const std::vector<float> &s)
{
    std::size_t best = 0;
    for (std::size_t i = 0; i < s.size() / 2; ++i)
        if (std::fabs(s[2 * i]) > std::fabs(s[2 * best]))
            best = i;
    return best;
}

} // namespace

TEST(MonitorStage, RefusesWhatItCannotHoldAndWritesNothing)
{
    struct Case
    {
        const char *name;
        std::size_t capacity;
        std::uint64_t frames;
        std::int32_t delay;
        bool nullOutput;
        bool accepted;
    };
    // The rows sit in pairs on either side of a limit: with a capacity of 480 a delay of 480 is
    // held and 481 is not, and a block may have 1024 frames but not 1025. A capacity of 0 still
    // takes a delay of 0, because nothing has to be stored.
    const Case cases[] = {
        {"capacity 0, delay 0", 0, 240, 0, false, true},
        {"capacity 0, delay 1", 0, 240, 1, false, false},
        {"delay at capacity", 480, 240, 480, false, true},
        {"delay beyond capacity", 480, 240, 481, false, false},
        {"negative delay", 480, 240, -1, false, false},
        {"1024 frames", 0, 1024, 0, false, true},
        {"1025 frames", 0, 1025, 0, false, false},
        {"null output", 0, 240, 0, true, false},
    };
    for (const Case &c : cases) {
        MonitorStage stage(c.capacity);
        std::vector<float> in = constant(c.frames, 0.25f);
        // 7.0 marks untouched samples. The input is a steady 0.25, so a refused call that wrote
        // silence or the input before giving up would lower the count checked below.
        std::vector<float> out(2 * c.frames, 7.0f);
        const bool ok = stage.process(in.data(), nullptr, c.nullOutput ? nullptr : out.data(), c.frames, kMix,
                                      c.delay, {}, nullptr);
        EXPECT_EQ(ok, c.accepted) << c.name;
        if (!c.accepted && !c.nullOutput) {
            EXPECT_EQ(std::count(out.begin(), out.end(), 7.0f), std::ptrdiff_t(out.size())) << c.name;
        }
    }
}

TEST(MonitorStage, MeasuredLatencyIsTheStageLatencyPlusThePreviewDelay)
{
    // An impulse on the preview input leaves the stage delay + look-ahead + 32 frames later.
    struct Case
    {
        float lookaheadMs;
        std::int32_t delay;
    };
    for (const Case c : {Case{2.0f, 0}, Case{2.0f, 3}, Case{5.0f, 0}, Case{5.0f, 1000}}) {
        Mix mix;
        mix.lookaheadMs = c.lookaheadMs;
        MonitorStage stage(2048);
        // 2400 frames leave room for the latest arrival: a delay of 1000 plus a look-ahead of 240
        // and the 32 fixed frames puts the impulse at frame 1272.
        std::vector<float> preview = constant(2400, 0.0f);
        preview[0] = preview[1] = 0.5f;
        const StageRun run = feed(stage, {}, preview, c.delay, kMix, &mix);
        ASSERT_TRUE(run.ok);
        // 48 frames make a millisecond, so 2 ms are 96 frames and a latency of 128, while 5 ms are
        // 240 frames and a latency of 272. latencyFrames leaves out the preview delay, which is
        // why the delay is added separately below.
        const std::int32_t lookahead = std::int32_t(std::lround(c.lookaheadMs * 48.0));
        EXPECT_EQ(stage.latencyFrames(), lookahead + 32);
        // The impulse enters at frame 0, so the index of the loudest output frame is itself the
        // measured latency.
        EXPECT_EQ(loudestFrame(run.out), std::size_t(c.delay + stage.latencyFrames()))
            << "look-ahead " << c.lookaheadMs << " ms, delay " << c.delay;
        // Below the threshold the impulse passes at its level.
        EXPECT_NEAR(run.out[2 * loudestFrame(run.out)], 0.5f, 0.02f);
    }
}

TEST(MonitorStage, LimitsTheSumToTheMixCeilingAndPassesQuietSignalUnchanged)
{
    // Sample peaks after the limiter, measured on a steady 997 Hz tone past the first block.
    struct Case
    {
        const char *name;
        double amplitude;
        bool withMix;
        float ceilingDb;
        double expectPeak; // 0: the input's own amplitude
        double tolerance;
    };
    // 0.9440609 is -0.5 dB as a factor, which puts the expected peak at about 0.897 for a ceiling
    // of 0.95.
    const double fixedCeiling = 0.95 * 0.9440609; // the limiter keeps half a decibel for reconstruction
    // The ceilings convert as 10^(dB / 20): -0.4455279 dB is 0.95, and -6 dB is 0.5011872, which
    // less the half decibel gives a peak of about 0.473. +3 dB would be 1.41, but the stage does
    // not go above 0.95, so that row expects the same peak as the fixed limiter.
    const Case cases[] = {
        {"quiet, fixed limiter", 0.25, false, 0.0f, 0.0, 0.002},
        {"quiet, mix", 0.25, true, -0.4455279f, 0.0, 0.002},
        {"loud, fixed limiter", 4.0, false, 0.0f, fixedCeiling, 0.01},
        {"loud, mix at -6 dB", 4.0, true, -6.0f, 0.5011872 * 0.9440609, 0.01},
        {"mix above 0.95 keeps 0.95", 4.0, true, 3.0f, fixedCeiling, 0.01},
    };
    for (const Case &c : cases) {
        Mix mix;
        mix.ceilingDb = c.ceilingDb;
        MonitorStage stage(0);
        const StageRun run = feed(stage, sine(48000, c.amplitude), {}, 0, kMix, c.withMix ? &mix : nullptr);
        ASSERT_TRUE(run.ok) << c.name;
        const double expect = c.expectPeak > 0.0 ? c.expectPeak : c.amplitude;
        // Measuring from frame 24000, half a second in, leaves out the onset of the tone, so the
        // tolerance applies to the settled level.
        EXPECT_NEAR(peak(run.out, 24000), expect, c.tolerance) << c.name;
        // This bound covers the whole run with the onset. It never drops below the fixed ceiling,
        // so the -6 dB row may briefly reach about 0.917 while the gain is still coming down to
        // its settled value.
        EXPECT_LE(peak(run.out), std::max(expect, fixedCeiling) + 0.02) << c.name << ": overshoot";
    }
}

TEST(MonitorStage, SumIsHeldWithinEightOnlyWithoutAMix)
{
    // A direct level of 20 meets the limiter as 8 without a mix and as 20 with one: the gain it needs differs by
    // 20 / 8.
    double gain[2] = {};
    // The flag doubles as the index: gain[0] is the run without a mix and gain[1] the one with it.
    for (bool withMix : {false, true}) {
        Mix mix;
        MonitorStage stage(0);
        ASSERT_TRUE(feed(stage, constant(960, 20.0f), {}, 0, kMix, withMix ? &mix : nullptr).ok);
        // Read while the level is still applied, so the gain is the one the limiter holds for it.
        // That gain is the ceiling divided by the incoming level; with equal ceilings the ratio of
        // the two runs is (1 / 8) / (1 / 20) = 2.5, whatever the ceiling is.
        gain[withMix] = stage.limiterState().gain;
    }
    EXPECT_NEAR(gain[0] / gain[1], 20.0 / 8.0, 0.01);
}

TEST(MonitorStage, NonFiniteAndOutOfRangeInputCountAsZeroOrSixtyFour)
{
    std::vector<float> direct = sine(960, 0.3), preview = sine(960, 0.2, 440.0);
    std::vector<float> cleanDirect = direct, cleanPreview = preview;
    // Each odd value is paired with the value it must count as. An infinity counts as 0 and not as
    // the nearest bound of 64, while a finite value that is too large is held at 64. The samples
    // are spread over both channels and both inputs.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    direct[2 * 100] = nan;
    cleanDirect[2 * 100] = 0.0f;
    preview[2 * 101 + 1] = nan;
    cleanPreview[2 * 101 + 1] = 0.0f;
    direct[2 * 300 + 1] = -inf;
    cleanDirect[2 * 300 + 1] = 0.0f;
    direct[2 * 500] = 1e30f;
    cleanDirect[2 * 500] = 64.0f;
    // The mix raises the limit on the sum from 8 to 64, so the limit on a single sample can be
    // seen. At delay 0 the preview at frame 500 is 0.2 * sin(210°) = -0.1: holding the direct
    // sample at 64 first gives a sum of 63.9, while holding only the sum would give 64.
    Mix mix;
    // A delay of 7 sends the preview's NaN through the delay line as well, so the cleaning has to
    // work on that path too.
    for (std::int32_t delay : {0, 7}) {
        MonitorStage dirty(64), clean(64);
        const StageRun a = feed(dirty, direct, preview, delay, kMix, &mix);
        const StageRun b = feed(clean, cleanDirect, cleanPreview, delay, kMix, &mix);
        ASSERT_TRUE(a.ok && b.ok);
        // Needed besides the comparison below, because equal infinities in both outputs would
        // compare as equal.
        EXPECT_TRUE(std::all_of(a.out.begin(), a.out.end(), [](float x) { return std::isfinite(x); }));
        EXPECT_EQ(a.out, b.out) << "delay " << delay;
    }
}

TEST(MonitorStage, LimiterStateLastsWhileIdentityAndSettingsStay)
{
    // A burst of 4.0 leaves its limited tail in the limiter's delay; the next block starts with that tail when the
    // state was kept, and with silence when it was reset.
    struct Case
    {
        const char *name;
        bool firstHasMix;
        std::uint64_t nextIdentity;
        float releaseMs, ceilingDb, lookaheadMs;
        SafetyState firstSafety, nextSafety;
        bool kept;
    };
    // The rows take the default mix and change one thing at a time, so a reset can be traced to
    // that change.
    const Mix base;
    // The state goes when the identity, the release, the ceiling or the effective look-ahead
    // changes, or when the microphone becomes muted. Staying muted and unmuting both keep it. No
    // mix at all counts as the same settings as the default mix.
    const Case cases[] = {
        {"same mix", true, kMix, 80.0f, base.ceilingDb, 2.0f, {}, {}, true},
        {"fixed limiter then default mix", false, kMix, 80.0f, base.ceilingDb, 2.0f, {}, {}, true},
        {"look-ahead below 2 ms counts as 2", true, kMix, 80.0f, base.ceilingDb, 1.0f, {}, {}, true},
        {"other identity", true, kMix + 1, 80.0f, base.ceilingDb, 2.0f, {}, {}, false},
        {"release 1 ms longer", true, kMix, 81.0f, base.ceilingDb, 2.0f, {}, {}, false},
        {"other ceiling", true, kMix, 80.0f, -1.0f, 2.0f, {}, {}, false},
        {"other look-ahead", true, kMix, 80.0f, base.ceilingDb, 3.0f, {}, {}, false},
        {"microphone muted", true, kMix, 80.0f, base.ceilingDb, 2.0f, {}, {true, false}, false},
        {"microphone stays muted", true, kMix, 80.0f, base.ceilingDb, 2.0f, {true, false}, {true, false}, true},
        {"microphone unmuted", true, kMix, 80.0f, base.ceilingDb, 2.0f, {true, false}, {}, true},
    };
    for (const Case &c : cases) {
        MonitorStage stage(0);
        ASSERT_TRUE(feed(stage, constant(480, 4.0f), {}, 0, kMix, c.firstHasMix ? &base : nullptr, c.firstSafety).ok);
        Mix next = base;
        next.releaseMs = c.releaseMs;
        next.ceilingDb = c.ceilingDb;
        next.lookaheadMs = c.lookaheadMs;
        // The second run gets silence, so sound at its start can come only from what the stage
        // still held from the burst.
        const StageRun run = feed(stage, constant(240, 0.0f), {}, 0, c.nextIdentity, &next, c.nextSafety);
        ASSERT_TRUE(run.ok) << c.name;
        // With the 128 frames of latency at a 2 ms look-ahead, the first 64 output frames lie
        // wholly inside the burst's limited tail, near 0.9 if it was kept. After a reset they must
        // be exactly 0, hence the equality.
        const float head = peak(run.out, 0, 64);
        if (c.kept)
            EXPECT_GT(head, 0.8f) << c.name;
        else
            EXPECT_EQ(head, 0.0f) << c.name;
    }
}

TEST(MonitorStage, ReleaseFollowsTheMixReleaseTime)
{
    // After a burst the gain rises toward 1 with the mix's release time constant: measured on a quiet DC level,
    // 63 % of the lost gain is back after releaseMs.
    for (float releaseMs : {80.0f, 300.0f}) {
        Mix mix;
        mix.releaseMs = releaseMs;
        MonitorStage stage(0);
        std::vector<float> in = constant(48000, 0.1f);
        // The burst fills the first 480 frames, 10 ms, on both channels; the 0.1 level after it
        // needs no limiting and so shows the gain directly.
        std::fill(in.begin(), in.begin() + 2 * 480, 4.0f);
        const StageRun run = feed(stage, in, {}, 0, kMix, &mix);
        ASSERT_TRUE(run.ok);
        const std::size_t latency = std::size_t(stage.latencyFrames());
        const std::size_t burstEnd = 480 + latency + 64; // past the filters' ring-out
        // Output divided by the known input level is the gain. Pulling 4.0 down to about 0.897
        // takes a gain near 0.22, and the assertion below makes sure that the burst really lowered
        // it before the recovery is timed.
        const double floorGain = run.out[2 * burstEnd] / 0.1;
        ASSERT_LT(floorGain, 0.3);
        std::size_t recovered = burstEnd;
        // After one time constant 1 / e of the lost gain is still missing: from a floor of 0.22
        // the target is 1 - 0.78 / e, about 0.71. An exponential covers the same share from any
        // starting point, so starting 64 frames late does not distort the time. If the target is
        // never met, the loop stops at the last frame and the time comes out near 986 ms, which
        // fails.
        while (recovered < 48000 && run.out[2 * recovered] / 0.1 < 1.0 - (1.0 - floorGain) / std::exp(1.0))
            ++recovered;
        const double ms = double(recovered - burstEnd) / 48.0;
        EXPECT_NEAR(ms, releaseMs, releaseMs * 0.05) << "release " << releaseMs;
    }
}

TEST(MonitorStage, MutedBlocksAreSilentAndTheNextStartsFresh)
{
    MonitorStage stage(64);
    Mix mix;
    ASSERT_TRUE(feed(stage, sine(480, 0.5), sine(480, 0.5, 440.0), 16, kMix, &mix).ok);
    // The inputs stay loud during the mute, so the silence is the mute's doing. The second safety
    // flag is the output mute.
    const StageRun muted = feed(stage, sine(480, 0.5), sine(480, 0.5), 16, kMix, &mix, {false, true});
    ASSERT_TRUE(muted.ok);
    EXPECT_EQ(peak(muted.out), 0.0f);
    EXPECT_TRUE(stage.muted());
    // Unmuted: neither the limiter's delay nor the preview line holds anything from before the mute.
    std::vector<float> impulse = constant(480, 0.0f);
    impulse[0] = impulse[1] = 0.5f;
    const StageRun after = feed(stage, {}, impulse, 16, kMix, &mix);
    ASSERT_TRUE(after.ok);
    EXPECT_FALSE(stage.muted());
    // The impulse is due at frame 16 + 128 = 144. Anything left in the 16-frame line or the
    // limiter's delay would sound earlier, so the first 80 frames must be exactly 0; stopping
    // there leaves room before the impulse itself.
    EXPECT_EQ(peak(after.out, 0, 16 + 64), 0.0f);
    EXPECT_EQ(loudestFrame(after.out), std::size_t(16 + stage.latencyFrames()));
}

TEST(MonitorStage, ChangingTheDelayEmptiesThePreviewLineOnly)
{
    // The line is full of a 0.5 level when the delay changes from 200 to 100 frames: the limiter's own 128 frames
    // of it still play, the line's would follow at frames 128 to 227 if it were not emptied.
    MonitorStage stage(256);
    Mix mix;
    // 480 frames are more than the delay of 200, so the whole line and the limiter's delay hold
    // the 0.5 level by the end.
    ASSERT_TRUE(feed(stage, {}, constant(480, 0.5f), 200, kMix, &mix).ok);
    const StageRun run = feed(stage, {}, constant(480, 0.0f), 100, kMix, &mix);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(stage.delayFrames(), 100);
    EXPECT_NEAR(peak(run.out, 0, 100), 0.5f, 0.01f);
    // Starts at 160, 32 frames after the limiter's 128 have played out, and still lies well inside
    // the range where an unemptied line would sound.
    EXPECT_EQ(peak(run.out, 160), 0.0f);
}

TEST(MonitorStage, RetargetAcceptsOnlyAStateThatCanContinue)
{
    // from is the identity the caller believes to be current and to is the new one. latency is the
    // value reported back, 0 for a refused call.
    struct Case
    {
        const char *name;
        std::uint64_t from, to;
        std::int32_t delay;
        SafetyState safety;
        float lookaheadMs, releaseMs;
        bool accepted;
        std::int32_t latency;
    };
    const std::int32_t delay = 3696; // with the default look-ahead of 96 frames: 3696 + 96 + 304 = 4096
    // Each refused row breaks one condition of the accepted one. In the last row the look-ahead is
    // 2 / 96 * 97 ms, or 97 frames, and 3696 + 97 + 304 = 4097 is one more than the accepted
    // total.
    const Case cases[] = {
        {"continues", kMix, 12, delay, {}, 2.0f, 80.0f, true, 4096},
        {"same identity", kMix, kMix, delay, {}, 2.0f, 80.0f, false, 0},
        {"to no identity", kMix, 0, delay, {}, 2.0f, 80.0f, false, 0},
        {"from another identity", 12, 13, delay, {}, 2.0f, 80.0f, false, 0},
        {"privacy differs", kMix, 12, delay, {true, false}, 2.0f, 80.0f, false, 0},
        {"output muted", kMix, 12, delay, {false, true}, 2.0f, 80.0f, false, 0},
        {"other delay", kMix, 12, delay - 1, {}, 2.0f, 80.0f, false, 0},
        {"other release", kMix, 12, delay, {}, 2.0f, 81.0f, false, 0},
        {"latency 4097", kMix, 12, delay, {}, 2.0f / 96.0f * 97.0f, 80.0f, false, 0},
    };
    for (const Case &c : cases) {
        Mix mix;
        MonitorStage stage(4096);
        // "latency 4097" needs a stage already at look-ahead 97.
        Mix first = mix;
        first.lookaheadMs = c.lookaheadMs;
        // One block has to run first, because it gives the stage the identity, delay and settings
        // that the retarget is compared with.
        ASSERT_TRUE(feed(stage, sine(240, 0.1), {}, delay, kMix, &first).ok);
        Mix next = first;
        next.releaseMs = c.releaseMs;
        std::int32_t latency = 0;
        EXPECT_EQ(stage.retargetMix(c.from, c.to, c.delay, c.safety, next, latency), c.accepted) << c.name;
        EXPECT_EQ(latency, c.latency) << c.name;
        // A refused retarget must leave the old identity in force, so the running mix is not
        // disturbed.
        EXPECT_EQ(stage.mixIdentity(), c.accepted ? c.to : kMix) << c.name;
    }
    // No delay and the default look-ahead: 0 + 96 + 304.
    MonitorStage stage(0);
    Mix mix;
    ASSERT_TRUE(feed(stage, sine(240, 0.1), {}, 0, kMix, &mix).ok);
    std::int32_t latency = 0;
    EXPECT_TRUE(stage.retargetMix(kMix, 12, 0, {}, mix, latency));
    EXPECT_EQ(latency, 400);
    // A muted stage cannot be retargeted.
    ASSERT_TRUE(feed(stage, sine(240, 0.1), {}, 0, 12, &mix, {false, true}).ok);
    EXPECT_FALSE(stage.retargetMix(12, 13, 0, {}, mix, latency));
}

TEST(MonitorStage, RetargetedAndCarriedStateContinuesWithoutAGap)
{
    // One stage runs a tone straight through; the others change hands halfway (retarget to another mix, or
    // carry into a new stage of the same or another capacity). Their outputs must equal the straight one's.
    const std::vector<float> tone = sine(2400, 0.8), preview = sine(2400, 0.3, 440.0);
    // The cut at frame 1200 falls after five full blocks of 240, so the halves go through in the
    // same blocks as the uninterrupted run and the outputs can be compared for exact equality.
    const std::vector<float> firstTone(tone.begin(), tone.begin() + 2 * 1200), secondTone(tone.begin() + 2 * 1200, tone.end());
    const std::vector<float> firstPreview(preview.begin(), preview.begin() + 2 * 1200),
        secondPreview(preview.begin() + 2 * 1200, preview.end());
    Mix mix;
    MonitorStage straight(256);
    const StageRun whole = feed(straight, tone, preview, 100, kMix, &mix);
    ASSERT_TRUE(whole.ok);
    const std::vector<float> secondHalf(whole.out.begin() + 2 * 1200, whole.out.end());

    {
        MonitorStage stage(256);
        ASSERT_TRUE(feed(stage, firstTone, firstPreview, 100, kMix, &mix).ok);
        std::int32_t latency = 0;
        ASSERT_TRUE(stage.retargetMix(kMix, 12, 100, {}, mix, latency));
        EXPECT_EQ(feed(stage, secondTone, secondPreview, 100, 12, &mix).out, secondHalf) << "retargeted";
    }
    {
        auto old = std::make_unique<MonitorStage>(256);
        auto next = std::make_unique<MonitorStage>(256);
        ASSERT_TRUE(feed(*old, firstTone, firstPreview, 100, kMix, &mix).ok);
        // Called before the new stage has processed anything, so its latency and delay can only
        // have come from the old one.
        next->continueFrom(*old);
        EXPECT_EQ(next->latencyFrames(), 128);
        EXPECT_EQ(next->delayFrames(), 100);
        EXPECT_EQ(feed(*next, secondTone, secondPreview, 100, kMix, &mix).out, secondHalf) << "carried";
    }
    {
        // Another capacity: the limiter continues, the preview line starts empty.
        auto old = std::make_unique<MonitorStage>(256);
        auto next = std::make_unique<MonitorStage>(512);
        ASSERT_TRUE(feed(*old, firstTone, firstPreview, 100, kMix, &mix).ok);
        next->continueFrom(*old);
        // -1 means that no delay has been taken over; the next block sets it to 100 with an empty
        // line.
        EXPECT_EQ(next->delayFrames(), -1);
        const StageRun run = feed(*next, secondTone, {}, 100, kMix, &mix);
        // The reference reaches the same state by another route: going from delay 100 to 0 empties
        // the line and keeps the limiter. With a silent preview from there on, both runs feed the
        // second half of the tone alone into a limiter that remembers the first half.
        const StageRun reference = [&] {
            MonitorStage ref(256);
            feed(ref, firstTone, firstPreview, 100, kMix, &mix);
            return feed(ref, secondTone, constant(1200, 0.0f), 0, kMix, &mix); // delay change empties the line
        }();
        EXPECT_EQ(run.out, reference.out) << "carried into another capacity";
    }
}

TEST(MonitorStage, RealtimeCallsAllocateNothingAndTakeNoLock)
{
    // The remainder modulo 46592 used for the delays below stays under this capacity, so every
    // delay in the loop can be held.
    auto stage = std::make_unique<MonitorStage>(46592);
    auto next = std::make_unique<MonitorStage>(46592);
    Mix mix, other;
    other.releaseMs = 120.0f;
    const std::vector<float> tone = sine(1024, 0.9);
    std::vector<float> out(2 * 1024);
    std::int32_t latency = 0;
    // Comes after the stages and buffers, whose construction allocates; from here on such an
    // allocation would be counted.
    parv::testing::RealtimeGuard guard;
    // The steps of the loop have different periods, so settings, identity, delay and mutes change
    // in many combinations. The mix changes every 25 blocks or more often, the identity every 40,
    // and the delay moves on by 997 frames with each block.
    for (int block = 0; block < 200; ++block) {
        const Mix *m = block % 50 < 25 ? &mix : (block % 7 ? &other : nullptr);
        stage->process(tone.data(), tone.data(), out.data(), 1024, kMix + block / 40, (block * 997) % 46592,
                       {block % 13 == 0, block % 17 == 0}, m);
        if (block % 30 == 0)
            stage->retargetMix(kMix + block / 40, 99, (block * 997) % 46592, {}, mix, latency);
        if (block % 45 == 0)
            stage->reset();
        if (block == 150) {
            // The hand-over runs under the guard too. Swapping the two pointers frees nothing, and
            // the remaining blocks run on the stage that took over.
            next->continueFrom(*stage);
            std::swap(stage, next);
        }
    }
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}

namespace {

// The stage's block written plainly, frame by frame: each sample sanitized (a non-finite one is 0, any
// other held within ±64), the delayed one exchanged through a line of delay frames whose index steps on
// modulo the delay, added to the direct one and held within the sum limit; then the limiter and the same
// sanitizing. Fixed identity, settings and delay, so the stage never resets.
struct PlainStage
{
    parv::Mixer::TruePeakState limiter;
    parv::Mixer::Phases phases{};
    parv::Mixer::Decimator decimator{};
    MonitorStage::Limits limits;
    // Two samples per frame of delay, with writeIndex counting frames. With a delay of 0 it is
    // empty and must not be indexed.
    std::vector<float> line;
    std::uint64_t writeIndex = 0;

    PlainStage(const Mix *mix, std::int32_t delay) : limits(MonitorStage::limitsOf(mix)), line(2 * std::size_t(delay))
    {
        parv::Mixer::limiterFilters(phases, decimator);
        // The limiter takes its look-ahead in quarters of a frame: 96 frames become 384.
        limiter.lookahead = 4 * limits.lookaheadFrames;
        limiter.active = true;
        parv::voice::resetTruePeak(limiter);
    }

    // The finite test has to come first: clamp would turn an infinity into 64 instead of 0, and a
    // NaN compares false with both bounds and would pass through.
    static float sanitize(float x) { return std::isfinite(x) ? std::clamp(x, -64.0f, 64.0f) : 0.0f; }

    void process(const float *direct, const float *delayed, float *output, std::size_t frames, std::int32_t delay,
                 float sumLimit)
    {
        for (std::size_t i = 0; i < frames; ++i) {
            float frame[2];
            for (int c = 0; c < 2; ++c) {
                float d = delayed ? sanitize(delayed[2 * i + c]) : 0.0f;
                // The swap stores the new sample and takes out the one written delay frames
                // earlier, so one slot per frame is enough. With a delay of 1 the index stays at 0
                // and each frame gets the one before it. The first delay frames come out as zeros.
                if (delay > 0)
                    std::swap(d, line[2 * writeIndex + c]);
                // A missing direct input still adds 0.0, which turns a negative zero into a
                // positive one. The outputs are compared as bits, so leaving out the addition
                // would show.
                const float s = d + (direct ? sanitize(direct[2 * i + c]) : 0.0f);
                frame[c] = std::clamp(s, -sumLimit, sumLimit);
            }
            // Moves on once per frame, after both channels have used the same slot. The condition
            // also avoids a remainder by zero.
            if (delay > 0)
                writeIndex = (writeIndex + 1) % std::uint64_t(delay);
            output[2 * i] = frame[0];
            output[2 * i + 1] = frame[1];
        }
        parv::Mixer::truePeakLimitBlock(output, frames, limiter, limits.threshold, limits.release, true, phases,
                                        decimator);
        for (std::size_t i = 0; i < 2 * frames; ++i)
            output[i] = sanitize(output[i]);
    }
};

} // namespace

// The stage's output is the plain frame-by-frame definition's, bit for bit: delays of none, one frame, an
// odd number, a block and more than a block; blocks of 1 to 1024 frames that wrap the line anywhere; loud
// sums held at the limit with and without a mix; NaNs, infinities, huge values and negative zeros; either
// input missing; and the output written over the direct input, as the host calls it.
TEST(MonitorStage, OutputIsThePlainFrameByFrameSumBitForBit)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // One pass is 2447 frames and three are 7341, all in one stream. A line of 1000 frames wraps
    // seven times and ends at index 341, at block edges that do not line up with it.
    const std::size_t blockSizes[] = {1, 7, 240, 333, 2, 1024, 3, 240, 97, 500};
    struct Row {
        const char *name;
        std::int32_t delay;
        bool withMix, direct, delayed, inPlace;
    } rows[] = {
        {"no delay", 0, false, true, true, false},         {"one frame", 1, true, true, true, false},
        {"odd delay", 7, false, true, true, true},         {"a block", 240, true, true, true, true},
        {"beyond a block", 1000, false, true, true, false}, {"direct only", 333, true, true, false, true},
        {"delayed only", 61, false, false, true, false},    {"neither", 5, true, false, false, false},
    };
    Mix mix;
    mix.ceilingDb = -3.0f;
    // The seed is fixed, so a failing row can be run again with the same samples.
    std::mt19937 random(2024);
    std::uniform_real_distribution<float> sample(-3.0f, 3.0f);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Mix *m = row.withMix ? &mix : nullptr;
        MonitorStage stage(2048);
        PlainStage plain(m, row.delay);
        bool clean = true;
        // The first and last passes draw samples within ±3, whose sums stay under both limits. The
        // middle pass scales them to ±60, where sums can reach 120 and are held at 64 or 8. The
        // last pass then shows that the stage still agrees after the loud one.
        for (int pass = 0; pass < 3; ++pass) {
            for (const std::size_t frames : blockSizes) {
                std::vector<float> direct(2 * frames), delayed(2 * frames);
                for (std::size_t k = 0; k < 2 * frames; ++k) {
                    direct[k] = sample(random) * (pass == 1 ? 20.0f : 1.0f);
                    delayed[k] = sample(random) * (pass == 1 ? 20.0f : 1.0f);
                }
                const float odd[] = {nan, inf, -inf, 1e30f, -1e30f, -0.0f, 70.0f, -64.0f};
                // The steps of 7 and 5 are odd, so the values alternate between the channels. The
                // test on 7 * k also keeps the backward index in range, since 5 * k is no larger.
                // A one-frame block takes just the first value; 25 frames take all eight.
                for (std::size_t k = 0; k < std::size(odd) && 7 * k < 2 * frames; ++k) {
                    direct[7 * k] = odd[k];
                    delayed[2 * frames - 1 - 5 * k] = odd[k];
                }
                std::vector<float> out(2 * frames, -1.0f), expected(2 * frames, -1.0f);
                // Copied before the stage runs, because an in-place row overwrites direct and the
                // plain version still needs the original samples.
                std::vector<float> directCopy = direct;
                float *output = row.inPlace ? direct.data() : out.data();
                parv::testing::RealtimeGuard guard;
                ASSERT_TRUE(stage.process(row.direct ? direct.data() : nullptr, row.delayed ? delayed.data() : nullptr,
                                          output, frames, kMix, row.delay, SafetyState{}, m));
                // Read before the plain version runs, so that only the stage's own call is judged.
                clean = clean && guard.clean();
                plain.process(row.direct ? directCopy.data() : nullptr, row.delayed ? delayed.data() : nullptr,
                              expected.data(), frames, row.delay, m ? 64.0f : 8.0f);
                // Comparing bytes also tells -0.0 from 0.0, which a comparison of floats would
                // treat as equal.
                ASSERT_EQ(std::memcmp(output, expected.data(), expected.size() * sizeof(float)), 0) << frames;
                // Equal positions show that both lines wrapped at the same frame, even where the
                // samples alone would not give a slip away.
                ASSERT_EQ(stage.writeIndex(), plain.writeIndex) << frames;
            }
        }
        EXPECT_TRUE(clean);
    }
}
