// The bus limiters: filter tables, the sample-peak limiter, and the true-peak limiter measured by libebur128.

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"
#include "effects/TruePeakBlockForms.h"
#include "effects/tests/MeasuredTruePeak.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

using parv::Mixer;
using parv::voice::TruePeakState;

namespace {

// The constructor has the mixer fill both tables in place. The `{}` initialisers run before the
// constructor body, so the arrays are zeroed by the time limiterFilters receives them.
struct Tables
{
    Tables() { Mixer::limiterFilters(phases, decimator); }
    Mixer::Phases phases{};
    Mixer::Decimator decimator{};
};

const Tables &tables()
{
    // Built on the first call and then shared by the tests that follow. The const reference keeps
    // a test from altering coefficients another one reads.
    static const Tables t;
    return t;
}

// Arms at a fixed 48 kHz, so a test that needs another rate has to call armTruePeak again with its
// own. The state lives on the heap and the caller owns it.
std::unique_ptr<TruePeakState> armed(float ms = 2.0f)
{
    auto s = std::make_unique<TruePeakState>();
    parv::voice::armTruePeak(*s, ms, 48000);
    return s;
}

using parv::testing::measuredTruePeak;

} // namespace

TEST(BusLimiters, FilterTablesHaveUnityGainAndSymmetry)
{
    const Tables &t = tables();
    // A phase whose coefficients sum to one passes a constant input at its own level. The sum is
    // kept in double so that adding up the floats does not use up the tolerance.
    for (const auto &phase : t.phases) {
        double sum = 0;
        for (float c : phase)
            sum += c;
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    // Coefficient 16 of phase 0 carries the whole unit gain, so the rest of that phase must sum to
    // about zero.
    EXPECT_NEAR(t.phases[0][16], 1.0f, 1e-6f);
    double sum = 0;
    // The mirror of coefficient i is 128 - i, with 64 as the centre. The match is exact, not
    // approximate: a symmetric filter delays all frequencies alike, here by 64 of its own steps.
    for (int i = 0; i < 129; ++i) {
        EXPECT_EQ(t.decimator[i], t.decimator[128 - i]);
        sum += t.decimator[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(BusLimiters, SamplePeakLimiterJumpsDownAndReleases)
{
    // The louder channel peaks at 1.0 against a ceiling of 0.5, so the gain falls to 0.5 within
    // this one frame. Both channels take that gain, which turns -0.25 into -0.125 although the
    // right channel was below the ceiling.
    float gain = 1.0f, l = 1.0f, r = -0.25f;
    Mixer::limitDSP(l, r, gain, 0.5f, 0.1f);
    EXPECT_FLOAT_EQ(gain, 0.5f);
    EXPECT_FLOAT_EQ(l, 0.5f);
    EXPECT_FLOAT_EQ(r, -0.125f);
    // A silent frame needs no reduction, so the gain moves a tenth of the way back to one: 0.5 +
    // 0.1 * (1 - 0.5) = 0.55.
    l = r = 0.0f;
    Mixer::limitDSP(l, r, gain, 0.5f, 0.1f);
    EXPECT_FLOAT_EQ(gain, 0.55f);
}

TEST(BusLimiters, UnarmedPassesArmedDelaysExactlyAndArmingBoundsTheLookahead)
{
    TruePeakState idle;
    float l = 0.7f, r = -0.2f;
    Mixer::truePeakLimitDSP(l, r, idle, 1.0f, 0.01f, true, tables().phases, tables().decimator);
    EXPECT_EQ(l, 0.7f);
    EXPECT_EQ(idle.minimumGain, 1.0f);

    auto s = armed(2.0f);
    // The look-ahead counts steps at four times the sample rate: 2 ms at 48 kHz is 96 frames, or
    // 384 steps. The latency counts frames: those 96 plus 32 more, which matches 16 for the
    // interpolation phases and 64 / 4 for the decimator.
    EXPECT_EQ(s->lookahead, 384);
    EXPECT_EQ(parv::voice::truePeakLatency(*s), 128);
    std::vector<float> in;
    for (int i = 0; i < 2000; ++i) {
        float a = 0.5f * std::sin(0.01f * i), b = 0.3f * std::cos(0.02f * i);
        // Saved before the call, which overwrites a and b with the output.
        in.push_back(a);
        Mixer::truePeakLimitDSP(a, b, *s, 0.95f, 0.01f, false, tables().phases, tables().decimator);
        // With limiting switched off the output must be the input itself, 128 frames late and bit
        // exact. The first 128 frames give the zeros the delay line started with.
        ASSERT_EQ(a, i >= 128 ? in[std::size_t(i - 128)] : 0.0f) << i;
    }
    // A look-ahead beyond the fixed delay line is clamped when arming: 12 ms at 96 kHz would be 4608.
    TruePeakState big;
    parv::voice::armTruePeak(big, 12.0f, 96000);
    EXPECT_EQ(big.lookahead, TruePeakState::kMaxLookahead);
    // Arming a state that is already armed replaces its look-ahead: 5 ms at 96 kHz is 480 frames,
    // or 1920 steps.
    parv::voice::armTruePeak(big, 5.0f, 96000);
    EXPECT_EQ(big.lookahead, 1920);
    // Isolated peaks of three times the ceiling, seven frames apart. The bound is checked from the
    // first frame after arming, so there is no settling time to rely on.
    for (int i = 0; i < 5000; ++i) {
        float a = i % 7 == 0 ? 3.0f : 0.1f, b = a;
        Mixer::truePeakLimitDSP(a, b, big, 1.0f, 0.01f, true, tables().phases, tables().decimator);
        ASSERT_LE(std::fabs(a), 1.0f) << i;
    }
}

TEST(BusLimiters, TruePeakNeverExceedsTheCeiling)
{
    const double pi = std::numbers::pi;
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.8f);
    struct Case
    {
        const char *name;
        std::function<float(int)> signal;
    };
    // The first signal shows why sample peaks are not enough: its samples all have magnitude 1.5 *
    // 0.707 = 1.06, while the waveform between them reaches 1.5. The noise case captures the
    // generator by reference, so its sequence moves on with each call.
    const Case cases[] = {
        {"fs/4 sine at 45 degrees", [&](int n) { return 1.5f * float(std::sin(pi / 2 * n + pi / 4)); }},
        {"997 Hz square", [&](int n) { return std::sin(2 * pi * 997 * n / 48000) >= 0 ? 1.2f : -1.2f; }},
        {"clipped noise", [&](int) { return std::clamp(noise(random), -1.0f, 1.0f); }},
        {"11 kHz sine", [&](int n) { return 1.4f * float(std::sin(2 * pi * 11000 * n / 48000)); }},
        {"bursts", [&](int n) { return (n / 2400) % 2 ? 0.01f : 1.8f * float(std::sin(2 * pi * 3000 * n / 48000)); }},
        {"constant 2", [&](int) { return 2.0f; }},
    };
    // One decibel below full scale, about 0.891.
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    for (const Case &c : cases) {
        auto s = armed(2.0f);
        std::vector<float> out;
        for (int n = 0; n < 48000; ++n) {
            // The right channel is the left inverted at 0.8 of its level, so the left one decides
            // how much reduction is needed.
            float l = c.signal(n), r = -l * 0.8f;
            Mixer::truePeakLimitDSP(l, r, *s, ceiling, 1.0f - std::exp(-1.0f / 3840.0f), true, tables().phases,
                                    tables().decimator);
            out.push_back(l);
            out.push_back(r);
        }
        // Compared without any tolerance, so the limiter has to keep enough margin of its own to
        // cover differences between its filters and the meter's.
        EXPECT_LE(measuredTruePeak(out, 4800), ceiling) << c.name;
    }
    auto s = armed(2.0f);
    float l = 0, r = 0;
    for (int n = 0; n < 20000; ++n) {
        // The call writes its output into l and r, so the input must be set again for each frame.
        l = r = 2.0f;
        Mixer::truePeakLimitDSP(l, r, *s, 1.0f, 0.01f, true, tables().phases, tables().decimator);
    }
    // On a constant input the limiter settles below the ceiling, at 0.9440609 of it, which is half
    // a decibel. An input of 2 therefore needs a gain of about 0.472 and comes out near 0.944.
    EXPECT_NEAR(s->gain, 0.9440609 / 2, 1e-6);
    EXPECT_NEAR(l, 0.944f, 0.002f);
}

TEST(BusLimiters, TruePeakLimiterIsRealtimeSafe)
{
    auto s = armed(5.0f);
    // Created after armed(), whose heap allocation must stay outside the guarded stretch.
    parv::testing::RealtimeGuard guard;
    for (int n = 0; n < 4800; ++n) {
        float l = std::sin(0.3f * n) * 1.5f, r = l;
        // Switching the release every hundredth frame brings the handling of a changed release
        // under the guard too.
        Mixer::truePeakLimitDSP(l, r, *s, 0.9f, n % 100 == 0 ? 0.02f : 0.01f, true, tables().phases,
                                tables().decimator);
    }
    // A reset leaves the state armed with its look-ahead intact: 5 ms at 48 kHz is 240 frames, or
    // 960 steps.
    parv::voice::resetTruePeak(*s);
    EXPECT_TRUE(guard.clean());
    EXPECT_TRUE(s->active);
    EXPECT_EQ(s->lookahead, 960);
}

namespace {

// Compares bytes, so a NaN equals an identical NaN while +0 and -0 differ. T must have no padding,
// whose bytes could differ between equal values.
template <class T>
bool sameBits(const T &a, const T &b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every field of two limiter states, bit for bit (NaN included).
::testing::AssertionResult sameState(const TruePeakState &a, const TruePeakState &b)
{
    // A field added to TruePeakState has to be added here as well, or a difference in it goes
    // unnoticed. The first mismatch in this order is the one reported.
    const struct {
        const char *name;
        bool same;
    } fields[] = {
        {"inputHistoryLeft", sameBits(a.inputHistoryLeft, b.inputHistoryLeft)},
        {"inputHistoryRight", sameBits(a.inputHistoryRight, b.inputHistoryRight)},
        {"oversampledRing", sameBits(a.oversampledRing, b.oversampledRing)},
        {"delayLeft", sameBits(a.delayLeft, b.delayLeft)},
        {"delayRight", sameBits(a.delayRight, b.delayRight)},
        {"bypassLeft", sameBits(a.bypassLeft, b.bypassLeft)},
        {"bypassRight", sameBits(a.bypassRight, b.bypassRight)},
        {"queueValues", sameBits(a.queueValues, b.queueValues)},
        {"queueTimes", sameBits(a.queueTimes, b.queueTimes)},
        {"historyPosition", a.historyPosition == b.historyPosition},
        {"ringPosition", a.ringPosition == b.ringPosition},
        {"sampleCounter", a.sampleCounter == b.sampleCounter},
        {"bypassPosition", a.bypassPosition == b.bypassPosition},
        {"queueHead", a.queueHead == b.queueHead},
        {"queueTail", a.queueTail == b.queueTail},
        {"lookahead", a.lookahead == b.lookahead},
        {"gain", sameBits(a.gain, b.gain)},
        {"lastRelease", sameBits(a.lastRelease, b.lastRelease)},
        {"oversampledRelease", sameBits(a.oversampledRelease, b.oversampledRelease)},
        {"minimumGain", sameBits(a.minimumGain, b.minimumGain)},
        {"active", a.active == b.active},
    };
    for (const auto &f : fields)
        if (!f.same)
            return ::testing::AssertionFailure() << f.name << " differs";
    return ::testing::AssertionSuccess();
}

} // namespace

// The block form against the per-frame form: the same output bits, the same state after every block and the
// smallest per-frame minimum gain, across block lengths on both sides of the form's inner chunk and of its
// four- and eight-frame groups, look-aheads, bypass, release changes (NaN too), overload, silence and
// non-finite input; in each register width the processor runs.
TEST(BusLimiters, BlockFormMatchesThePerFrameFormBitForBit)
{
    using Form = float (*)(float *, std::size_t, TruePeakState &, float, float, bool, const Mixer::Phases &,
                           const Mixer::Decimator &);
    const struct {
        const char *name;
        Form run;
    } forms[] = {
        {"chosen", Mixer::truePeakLimitBlock},
        {"baseline registers", parv::limiter::truePeakBlockBaseline},
        {"wide registers", parv::limiter::truePeakBlockWide},
    };
    struct Case
    {
        const char *name;
        float lookaheadMs;
        int rate;
        bool enabled;
        float ceiling;
        float level;     // peak of the noise-and-sine programme
        bool nonFinite;  // an infinity and a NaN in the programme now and then
    };
    const Case cases[] = {
        {"2 ms, loud", 2.0f, 48000, true, 0.95f, 3.0f, false},
        {"no look-ahead", 0.0f, 48000, true, 0.5f, 1.5f, false},
        {"longest look-ahead", 40.0f, 48000, true, 0.9f, 8.0f, false},
        {"bypassed", 5.0f, 48000, false, 0.95f, 2.0f, false},
        {"quiet, never limited", 2.0f, 96000, true, 1.0f, 0.2f, false},
        {"silence", 1.0f, 48000, true, 0.9f, 0.0f, false},
        {"loud, then non-finite", 3.0f, 48000, true, 0.8f, 4.0f, true},
        {"bypassed, non-finite", 1.0f, 48000, false, 0.8f, 4.0f, true},
    };
    // The lengths add up to 3216 frames, so three rounds give 9648. Their mixed order makes blocks
    // start at varied ring and queue positions.
    const std::size_t lengths[] = {1, 3, 4, 5, 127, 128, 129, 240, 257, 1024, 2, 7, 8, 9, 15, 16, 17, 32, 33, 136, 1023};
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            auto perFrame = armed(c.lookaheadMs);
            // armed() used 48 kHz, so arming again applies the rate of the case. The block state
            // is then copied from this one, and both forms start from the same bits.
            parv::voice::armTruePeak(*perFrame, c.lookaheadMs, c.rate);
            auto block = std::make_unique<TruePeakState>(*perFrame);
            // Seeded afresh for each form and case, so the forms are compared on the same
            // programme.
            std::mt19937 random(11);
            std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
            std::uint64_t n = 0;
            float leastGain = 1.0f;
            for (int round = 0; round < 3; ++round) {
                for (std::size_t li = 0; li < std::size(lengths); ++li) {
                    const std::size_t frames = lengths[li];
                    // A release that changes now and then, NaN once.
                    const float release = li == 6 && round == 1 ? std::nanf("") : (li % 3 == 0 ? 0.02f : 0.001f);
                    std::vector<float> in(2 * frames);
                    for (std::size_t i = 0; i < frames; ++i, ++n) {
                        // 700 frames at full level, then 1400 at 0.3 of it, so the gain has to
                        // both fall and recover.
                        const float burst = (n / 700) % 3 == 0 ? c.level : 0.3f * c.level;
                        in[2 * i] = burst * (0.6f * std::sin(0.05f * float(n)) + 0.4f * noise(random));
                        in[2 * i + 1] = burst * noise(random);
                        // Late in the programme, once the limiter has worked on finite samples.
                        if (c.nonFinite && n == 9001)
                            in[2 * i] = INFINITY;
                        if (c.nonFinite && n == 9333)
                            in[2 * i + 1] = std::nanf("");
                    }
                    std::vector<float> expected = in;
                    float smallest = 1.0f;
                    for (std::size_t i = 0; i < frames; ++i) {
                        Mixer::truePeakLimitDSP(expected[2 * i], expected[2 * i + 1], *perFrame, c.ceiling, release,
                                                c.enabled, tables().phases, tables().decimator);
                        // The state's minimumGain belongs to the latest frame, so the minimum over
                        // the block is gathered here. The block form must return that minimum and
                        // still leave the last frame's value in the state.
                        smallest = std::min(smallest, perFrame->minimumGain);
                    }
                    std::vector<float> got = in;
                    const float answered = form.run(got.data(), frames, *block, c.ceiling, release, c.enabled,
                                                    tables().phases, tables().decimator);
                    ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
                        << "round " << round << ", " << frames << " frames";
                    ASSERT_TRUE(sameState(*block, *perFrame)) << "round " << round << ", " << frames << " frames";
                    ASSERT_TRUE(sameBits(answered, smallest)) << frames << " frames";
                    // n has already moved past this block, so a block that reaches frame 9001 is
                    // left out and a NaN or infinity cannot influence leastGain.
                    if (!c.nonFinite || n < 9001)
                        leastGain = std::min(leastGain, answered);
                }
            }
            // Proves that the programme ran past both non-finite samples, at frames 9001 and 9333.
            ASSERT_GT(n, 9333u);
            // Loud programmes are limited (in bypass too: only the output skips the limiter).
            if (c.level > 1.0f)
                EXPECT_LT(leastGain, 0.9f) << "the programme never reached the limiter";
            else
                EXPECT_EQ(leastGain, 1.0f);
        }
    }

    // Unarmed: nothing changes, the answer is 1; no frames: not even the minimum gain is touched.
    TruePeakState idle;
    // The left sample exceeds the ceiling of 0.5, so leaving it unchanged shows that no limiting
    // took place.
    float frame[2] = {0.7f, -0.2f};
    EXPECT_EQ(Mixer::truePeakLimitBlock(frame, 1, idle, 0.5f, 0.01f, true, tables().phases, tables().decimator), 1.0f);
    EXPECT_EQ(frame[0], 0.7f);
    EXPECT_EQ(frame[1], -0.2f);
    auto s = armed(2.0f);
    // A planted value that differs from one exposes both a write to the field and an answer read
    // from it.
    s->minimumGain = 0.25f;
    EXPECT_EQ(Mixer::truePeakLimitBlock(frame, 0, *s, 0.5f, 0.01f, true, tables().phases, tables().decimator), 1.0f);
    EXPECT_EQ(s->minimumGain, 0.25f);
}

TEST(BusLimiters, BlockFormIsRealtimeSafe)
{
    auto s = armed(5.0f);
    std::vector<float> block(2 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 1.5f * std::sin(0.3f * float(i));
    parv::testing::RealtimeGuard guard;
    // The calls share one state and work in place on the start of the same buffer, which is sized
    // for the longest run of 1024 stereo frames. Alternating two forms on one state is possible
    // because they leave identical state behind.
    for (std::size_t frames : {240u, 1024u, 1u, 129u}) {
        Mixer::truePeakLimitBlock(block.data(), frames, *s, 0.9f, 0.01f, true, tables().phases, tables().decimator);
        parv::limiter::truePeakBlockBaseline(block.data(), frames, *s, 0.9f, 0.01f, true, tables().phases,
                                             tables().decimator);
    }
    EXPECT_TRUE(guard.clean());
}
