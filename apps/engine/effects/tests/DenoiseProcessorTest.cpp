// The "denoise" effect processor: preparation, timing, its output against rnnoise run directly, the wet share
// of each mode, the gate between words, reset, and the real-time rule.

#include "effects/DenoiseProcessor.h"
#include "effects/Mixer.h"
#include "effects/RnnoiseState.h"
#include "effects/tests/NoisySpeech.h"

#include <parv/testing/RealtimeGuard.h>
#include <parv/testing/Speech.h>

#include <gtest/gtest.h>

#include <rnnoise.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

using parv::DenoiseProcessor;
using Error = DenoiseProcessor::Error;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Noisy tones, different on the two channels; well inside full scale so the model's 16-bit scale is exact.
std::vector<float> stereoSignal(std::size_t frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> x(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        x[2 * i] = 0.2f * std::sin(0.031f * float(i)) + noise(random);
        x[2 * i + 1] = 0.15f * std::sin(0.047f * float(i) + 1.0f) + noise(random);
    }
    return x;
}

std::unique_ptr<DenoiseProcessor> make(const DenoiseProcessor::Settings &s, int rate)
{
    Error error = Error::OutOfMemory;
    auto p = DenoiseProcessor::prepare(s, rate, &error);
    EXPECT_EQ(error, Error::None);
    return p;
}

std::vector<float> run(DenoiseProcessor &p, const std::vector<float> &in)
{
    std::vector<float> out = in;
    for (std::size_t i = 0; i + 1 < out.size(); i += 2)
        p.process(out[i], out[i + 1]);
    return out;
}

} // namespace

TEST(DenoiseProcessor, PreparationRefusesRatesAndSettingsOutsideTheirRanges)
{
    struct Case
    {
        int rate;
        float strength;
        float residualDb;
        std::uint32_t mode;
        Error expected;
    };
    const Case cases[] = {
        {48000, 1.0f, 0.0f, 0, Error::None},         {44100, 0.0f, 12.0f, 1, Error::None},
        {96000, 0.5f, 6.0f, 0, Error::None},          {32000, 1.0f, 0.0f, 0, Error::SampleRate},
        {192000, 1.0f, 0.0f, 0, Error::SampleRate},   {48000, kNaN, 0.0f, 0, Error::InvalidSettings},
        {48000, 1.01f, 0.0f, 0, Error::InvalidSettings}, {48000, 1.0f, 12.5f, 0, Error::InvalidSettings},
        {48000, 1.0f, -0.1f, 0, Error::InvalidSettings}, {48000, 1.0f, 0.0f, 2, Error::InvalidSettings},
    };
    for (const Case &c : cases) {
        DenoiseProcessor::Settings s;
        s.strength = c.strength;
        s.residualAttenuationDb = c.residualDb;
        s.mode = c.mode;
        Error error = Error::OutOfMemory;
        const auto p = DenoiseProcessor::prepare(s, c.rate, &error);
        EXPECT_EQ(error, c.expected) << c.rate << " " << c.strength << " " << c.residualDb << " " << c.mode;
        EXPECT_EQ(p != nullptr, c.expected == Error::None);
    }
    EXPECT_NE(DenoiseProcessor::prepare({}, 48000, nullptr), nullptr); // the error pointer is optional
}

TEST(DenoiseProcessor, TimingAndReadinessFollowTheRate)
{
    struct Case
    {
        int rate;
        std::uint32_t latency;
        std::uint32_t tail;
        std::size_t readyAt; // outer frames until the speech probability is available
    };
    for (const Case c : {Case{48000, 960, 9152, 960}, Case{44100, 1005, 8655, 946}, Case{96000, 2112, 18688, 1984}}) {
        auto p = make({}, c.rate);
        EXPECT_EQ(p->latencyFrames(), c.latency) << c.rate;
        EXPECT_EQ(p->tailFrames(), c.tail) << c.rate;
        EXPECT_EQ(p->analysisWindowFrames(), std::uint32_t(c.rate / 50));
        EXPECT_EQ(p->decisionHopFrames(), std::uint32_t(c.rate / 100));
        EXPECT_GT(p->stateBytes(), std::size_t(2 * parv_rnnoise_state_bytes()));
        // Readiness needs 960 model frames and, with a converter, rate / 50 + 64 outer frames.
        std::size_t frames = 0;
        while (!p->speechProbabilityAvailable() && frames < 10000) {
            float l = 0.0f, r = 0.0f;
            p->process(l, r);
            ++frames;
        }
        EXPECT_EQ(frames, c.readyAt) << c.rate;
    }
}

TEST(DenoiseProcessor, FullStrengthAt48kHzIsRnnoiseRunDirectlyPlayedOneBlockLater)
{
    constexpr std::size_t frames = 48000;
    // Kept quiet: the smoothed wet share settles a hair below 1 (about 1.2e-5 in single precision).
    std::vector<float> in = stereoSignal(frames, 7);
    for (float &x : in)
        x *= 0.25f;
    auto p = make({}, 48000);
    const std::vector<float> out = run(*p, in);

    // The same input through two fresh model states, block by block.
    std::vector<float> direct(2 * frames);
    for (int c = 0; c < 2; ++c)
        ASSERT_TRUE(parv::testing::rnnoiseDirect(in.data() + c, direct.data() + c, 2, frames));
    // The wet share has settled after 0.2 s; rnnoise itself is 480 frames late, the collection 480 more.
    double worst = 0.0;
    for (std::size_t i = 9600; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            worst = std::max(worst, double(std::fabs(out[2 * i + c] - direct[2 * (i - 480) + c])));
    EXPECT_LE(worst, 1e-6);
}

TEST(DenoiseProcessor, TheWetShareFollowsModeStrengthAndEnabled)
{
    // The model sees the same input whatever the share, so each output is dry + share * (wet - dry), the
    // dry and wet of full strength and of strength 0 (both delayed 960 frames).
    constexpr std::size_t frames = 24000;
    const std::vector<float> in = stereoSignal(frames, 11);
    DenoiseProcessor::Settings dry;
    dry.strength = 0.0f;
    const std::vector<float> dryOut = run(*make(dry, 48000), in);
    const std::vector<float> wetOut = run(*make({}, 48000), in);
    // Strength 0 is the input 960 frames late, bit for bit, after 960 frames of silence.
    for (std::size_t j = 0; j < 2 * frames; ++j)
        ASSERT_EQ(dryOut[j], j < 2 * 960 ? 0.0f : in[j - 2 * 960]) << j;

    struct Case
    {
        std::uint32_t mode;
        float strength;
        bool enabled;
        float share;
    };
    for (const Case c : {Case{1, 1.0f, true, 0.7f}, Case{0, 0.5f, true, 0.5f}, Case{1, 0.5f, true, 0.35f},
                         Case{0, 1.0f, false, 0.0f}}) {
        DenoiseProcessor::Settings s;
        s.mode = c.mode;
        s.strength = c.strength;
        s.enabled = c.enabled;
        const std::vector<float> out = run(*make(s, 48000), in);
        double worst = 0.0;
        for (std::size_t i = 9600; i < frames; ++i)
            for (int k = 0; k < 2; ++k) {
                const std::size_t j = 2 * i + k;
                worst = std::max(worst, double(std::fabs(out[j] - (dryOut[j] + c.share * (wetOut[j] - dryOut[j])))));
            }
        EXPECT_LE(worst, 2e-6) << c.mode << " " << c.strength << " " << c.enabled;
    }
}

TEST(DenoiseProcessor, WhenNothingIsRemovedTheConverterReturnsTheInputDelayedExactly)
{
    DenoiseProcessor::Settings s;
    s.strength = 0.0f;
    for (const int rate : {44100, 96000}) {
        auto p = make(s, rate);
        const std::size_t delay = p->latencyFrames();
        const std::vector<float> in = stereoSignal(3 * delay, 3);
        const std::vector<float> out = run(*p, in);
        for (std::size_t j = 0; j < out.size(); ++j)
            ASSERT_EQ(out[j], j < 2 * delay ? 0.0f : in[j - 2 * delay]) << rate << " sample " << j;
    }
}

TEST(DenoiseProcessor, ResetReturnsToTheStateAfterConstruction)
{
    DenoiseProcessor::Settings s;
    s.mode = 1;
    s.preserveNatural = true;
    s.preserveHigh = true;
    s.residualAttenuationDb = 9.0f;
    for (const int rate : {44100, 48000}) {
        auto used = make(s, rate);
        run(*used, stereoSignal(30000, 5));
        used->reset();
        EXPECT_EQ(used->meter().dryPeak[0], 0.0f);
        EXPECT_FALSE(used->speechProbabilityAvailable());
        const std::vector<float> next = stereoSignal(20000, 6);
        EXPECT_EQ(run(*used, next), run(*make(s, rate), next)) << rate;
    }
}

TEST(DenoiseProcessor, TheGateClosesOnlyAfter300msWithoutSpeechAndOpensHeldWhenSwitchedOn)
{
    // Hum and faint hiss, which the model hears as speech only at the very start: the gated output is the
    // ungated one times the gate's gain.
    constexpr std::size_t frames = 160000;
    constexpr std::size_t switchedOn = 40000;
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    DenoiseProcessor::Settings gated;
    gated.residualAttenuationDb = 12.0f;
    auto open = make({}, 48000);
    auto gate = make(gated, 48000);
    auto late = make({}, 48000);
    std::vector<double> ratio(frames, 1.0), lateRatio(frames, 1.0);
    std::size_t lastSpeech = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        if (i == switchedOn)
            late->configure(gated);
        float l = 0.01f * std::sin(0.00654498f * float(i)) + noise(random), r = l;
        float gl = l, gr = r, ll = l, lr = r;
        open->process(l, r);
        gate->process(gl, gr);
        late->process(ll, lr);
        if (gate->speechProbability() >= 0.1f)
            lastSpeech = i;
        if (std::fabs(l) > 1e-9f) { // the model removes most of it
            ratio[i] = gl / l;
            lateRatio[i] = ll / l;
        }
    }
    ASSERT_LT(lastSpeech, 10000u) << "the premise: no speech after the start";
    // Each frame heard as speech holds the gate open for 14400 more frames.
    for (std::size_t i = 0; i < lastSpeech + 14400; ++i)
        ASSERT_EQ(ratio[i], 1.0) << i;
    EXPECT_LT(ratio[lastSpeech + 14500], 0.999);
    EXPECT_NEAR(ratio[lastSpeech + 14400 + 9 * 9600], 0.2512, 0.002); // 10^(-12/20), 9 time constants on
    // A gate switched on by configure starts held open.
    for (std::size_t i = 0; i < switchedOn + 14399; ++i)
        ASSERT_EQ(lateRatio[i], 1.0) << i;
    EXPECT_NEAR(lateRatio[frames - 1], 0.2512, 0.003);
}

TEST(DenoiseProcessor, NonFiniteAndHugeInputNeverReachesTheOutput)
{
    for (const int rate : {44100, 48000}) {
        auto p = make({}, rate);
        const float bad[] = {kNaN, std::numeric_limits<float>::infinity(), -1e30f, 1e9f};
        for (std::size_t i = 0; i < 20000; ++i) {
            float l = bad[i % 4], r = 0.1f * std::sin(float(i));
            p->process(l, r);
            ASSERT_TRUE(std::isfinite(l) && std::isfinite(r)) << i;
            ASSERT_LE(std::fabs(l), 64.0f);
            ASSERT_LE(std::fabs(r), 64.0f);
        }
        EXPECT_TRUE(std::isfinite(p->meter().reductionDb));
    }
}

TEST(DenoiseProcessor, ProcessConfigureResetAndReadingsAreRealtimeSafe)
{
    for (const int rate : {44100, 48000, 96000}) {
        DenoiseProcessor::Settings s;
        auto p = make(s, rate);
        const std::vector<float> in = stereoSignal(12000, 9);
        parv::testing::RealtimeGuard guard;
        for (int round = 0; round < 2; ++round) {
            p->beginBlock();
            // Identical channels first (one model), then diverging ones (the right model is cloned).
            for (std::size_t i = 0; i < 12000; ++i) {
                float l = in[2 * i], r = i < 3000 ? l : in[2 * i + 1];
                p->process(l, r);
            }
            s.residualAttenuationDb = round == 0 ? 12.0f : 0.0f;
            s.preserveHigh = !s.preserveHigh;
            p->configure(s);
            (void)p->meter();
            (void)p->speechProbability();
            p->reset();
        }
        EXPECT_TRUE(guard.clean()) << rate << ": allocations " << guard.allocations() << ", locks " << guard.locks();
    }
}

// The speech denoise stage at full strength with natural preservation on (the gaming scene runs it at half
// strength: GamingChainSpeech) beside rnnoise run directly on the same noisy speech: the same removal of the
// room noise between words and the same speech level.
// What natural preservation gives away by design lies only where the model hears speech: a quarter of the
// dry signal, noise included, mixed back under the words.
TEST(DenoiseProcessor, AtFullStrengthTheSpeechStageRemovesWhatRnnoiseRemovesBetweenWordsAndKeepsTheSpeech)
{
    using parv::testing::levelDb;
    const parv::testing::NoisySpeech s = parv::testing::noisySpeech();
    ASSERT_FALSE(s.speech.empty()) << "espeak-ng and sox are needed";
    const std::size_t frames = s.speech.size();
    std::vector<float> noisy(frames);
    for (std::size_t i = 0; i < frames; ++i)
        noisy[i] = s.speech[i] + s.noise[i];

    std::vector<float> direct(frames);
    ASSERT_TRUE(parv::testing::rnnoiseDirect(noisy.data(), direct.data(), 1, frames));

    const auto stage = [&](bool preserveNatural) {
        DenoiseProcessor::Settings settings; // mode 0, strength 1, no high restore, no residual gate
        settings.mode = 0;
        settings.strength = 1.0f;
        settings.preserveNatural = preserveNatural;
        auto p = make(settings, 48000);
        std::vector<float> out(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            float l = noisy[i], r = noisy[i];
            p->process(l, r);
            out[i] = l;
        }
        return out;
    };
    const std::vector<float> plain = stage(false), scene = stage(true);
    const std::size_t from = 25; // past the first half second: the model and the wet share have settled
    const double directNoise = levelDb(direct, 480, s.noise, s.pause, from);
    const double directSpeech = levelDb(direct, 480, s.speech, s.spoken, from);
    const double plainNoise = levelDb(plain, 960, s.noise, s.pause, from);
    const double sceneNoise = levelDb(scene, 960, s.noise, s.pause, from);
    const double sceneSpeech = levelDb(scene, 960, s.speech, s.spoken, from);
    std::printf("noise in pauses: rnnoise %.1f dB, stage %.1f dB, scene %.1f dB; speech: rnnoise %.2f dB, "
                "scene %.2f dB\n", directNoise, plainNoise, sceneNoise, directSpeech, sceneSpeech);
    EXPECT_LE(directNoise, -20.0) << "rnnoise removes the room noise";
    EXPECT_NEAR(plainNoise, directNoise, 0.1) << "at full strength the stage is rnnoise";
    EXPECT_NEAR(sceneNoise, directNoise, 1.0) << "natural preservation gives nothing away between words";
    EXPECT_NEAR(sceneSpeech, directSpeech, 0.2) << "nor of the speech";
}
