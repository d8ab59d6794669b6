// The step detector the sound tests judge live changes with: it finds a planted hole (a cut also where its
// edges ring quietly), a 0.4 dB step and a 3 degree phase jump in a 997 Hz sine at -12 dBFS where each is, and
// passes a clean sine, one drifting by 1 %, one gliding to half its gain as the graph's gains glide, and a gap
// faded out and in. Speech over a -50 dBFS noise floor is judged by its zero runs: a cut is hard-edged, a faded
// gap is not.

#include "HostSound.h"
#include "StepDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace {

using namespace parv::testing::hostsound;

constexpr double kHz = 997.0;
const double kAmplitude = std::pow(10.0, -12.0 / 20.0);
constexpr std::size_t kLength = kRate; // one second
const double kW = 2.0 * M_PI * kHz / kRate;

// The sine with its gain and phase at each frame.
std::vector<float> sine(const std::function<double(std::size_t)> &gain, const std::function<double(std::size_t)> &phase,
    double hz = kHz)
{
    std::vector<float> x(kLength);
    for (std::size_t n = 0; n < kLength; ++n)
        x[n] = float(kAmplitude * gain(n) * std::sin(2.0 * M_PI * hz * double(n) / kRate + phase(n)));
    return x;
}

double one(std::size_t) { return 1.0; }
double none(std::size_t) { return 0.0; }

// The first frame from `from` on where the clean sine stands in the given share of its peak.
std::size_t whereSineStands(std::size_t from, double atLeast, double below)
{
    for (std::size_t n = from;; ++n) {
        const double s = std::fabs(std::sin(kW * double(n)));
        if (s >= atLeast && s < below)
            return n;
    }
}

// The graph's 8 ms one-pole glide, one step per frame.
double glide(std::size_t n, std::size_t from, double to)
{
    if (n < from)
        return 1.0;
    const double coefficient = 1.0 - std::exp(-1.0 / (0.008 * kRate));
    return to + (1.0 - to) * std::pow(1.0 - coefficient, double(n - from));
}

// A fade of `length` frames with the graph's fade curve (6t^5 - 15t^4 + 10t^3).
double fade(std::size_t n, std::size_t start, std::size_t length)
{
    if (n <= start)
        return 0.0;
    const double t = std::min(1.0, double(n - start) / double(length));
    return t * t * t * (t * (6.0 * t - 15.0) + 10.0);
}

// Out over 10 ms from `at`, silent for `gap` frames, in over 10 ms.
double fadedGap(std::size_t n, std::size_t at, std::size_t gap)
{
    const std::size_t ramp = kRate / 100;
    if (n < at)
        return 1.0;
    if (n < at + ramp)
        return 1.0 - fade(n, at, ramp);
    if (n < at + ramp + gap)
        return 0.0;
    return fade(n, at + ramp + gap, ramp);
}

// A 640-frame hole from `at` whose first and last 32 frames ring at -100 dBFS, as an output resampler rings into
// a cut: the 16 frames beside its exact zeros are far quieter than the sine.
std::vector<float> ringingHole(std::size_t at)
{
    std::vector<float> x = sine([&](std::size_t n) { return n >= at && n < at + 640 ? 0.0 : 1.0; }, none);
    for (std::size_t k = 0; k < 32; ++k) {
        const float ring = float(1e-5 * std::cos(0.9 * double(k)) * std::exp(-0.1 * double(k)));
        x[at + k] = ring;
        x[at + 639 - k] = ring;
    }
    return x;
}

TEST(StepDetector, FindsHolesStepsAndPhaseJumpsAndPassesRampsFadesAndDrift)
{
    const std::size_t hole = 20011, step = whereSineStands(30000, 0.5, 0.6),
                      jump = whereSineStands(40000, 0.0, 0.85), gapAt = 25000;
    const double stepGain = std::pow(10.0, 0.4 / 20.0), jumpRadians = 3.0 * M_PI / 180.0;
    struct Row {
        const char *name;
        std::vector<float> x;
        std::size_t steps;     // events above the threshold
        std::size_t at;        // where the first is, if any
        std::size_t zeroRuns;
        bool hardEdged;
    } rows[] = {
        {"clean", sine(one, none), 0, 0, 0, false},
        {"drifting by 1 %", sine(one, none, kHz * 1.01), 0, 0, 0, false},
        {"gliding to half its gain", sine([](std::size_t n) { return glide(n, 12345, 0.5); }, none), 0, 0, 0, false},
        {"gliding to silence and back",
         sine([](std::size_t n) { return n < 30000 ? glide(n, 12345, 0.0) : 1.0 - glide(n, 30000, 0.0); }, none),
         0, 0, 0, false},
        {"a faded gap", sine([&](std::size_t n) { return fadedGap(n, gapAt, 2400); }, none), 0, 0, 1, false},
        {"a 640-frame hole", sine([&](std::size_t n) { return n >= hole && n < hole + 640 ? 0.0 : 1.0; }, none),
         2, hole - 1, 1, true},
        {"a 640-frame hole whose edges ring at -100 dBFS", ringingHole(hole), 2, hole - 1, 1, true},
        {"a 0.4 dB step", sine([&](std::size_t n) { return n >= step ? stepGain : 1.0; }, none), 1, step - 1, 0, false},
        {"a 3 degree phase jump", sine(one, [&](std::size_t n) { return n >= jump ? jumpRadians : 0.0; }), 1, jump - 1,
         0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const SineJudgement j = judgeSine(row.x, kHz);
        SCOPED_TRACE(describe(j));
        EXPECT_NEAR(j.amplitude, kAmplitude * (row.name == std::string("a 0.4 dB step") ? stepGain : 1.0),
                    0.02 * kAmplitude);
        ASSERT_EQ(j.steps.size(), row.steps);
        if (row.steps > 0) {
            EXPECT_NEAR(double(j.steps.front().at), double(row.at), 1.0);
            EXPECT_GT(j.steps.front().size, kStepThreshold);
        } else {
            EXPECT_LT(j.worst, kStepThreshold / 5) << "far below the threshold";
        }
        ASSERT_EQ(j.zeroRuns.size(), row.zeroRuns);
        if (row.zeroRuns > 0) {
            EXPECT_EQ(j.zeroRuns.front().hardStart, row.hardEdged);
            EXPECT_EQ(j.zeroRuns.front().hardEnd, row.hardEdged);
        }
    }
    // The hole is found where it is, at its length.
    const SineJudgement holed = judgeSine(rows[5].x, kHz);
    ASSERT_EQ(holed.zeroRuns.size(), 1u);
    EXPECT_EQ(holed.zeroRuns.front().at, hole);
    EXPECT_EQ(holed.zeroRuns.front().length, 640u);
    EXPECT_NEAR(double(holed.steps.back().at), double(hole + 639), 1.0);
}

// Speech over a -50 dBFS noise floor has no exact zeros; a hole cut into it has hard edges, a gap faded out and
// in over 10 ms has none, and a run of a single zero is no hole.
TEST(StepDetector, SpeechIsJudgedByItsZeroRunsAndTheirEdges)
{
    std::vector<float> voice = speech("Every live voice deserves a clean and steady signal.");
    ASSERT_FALSE(voice.empty()) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, float(std::pow(10.0, -50.0 / 20.0)));
    for (float &v : voice)
        v += noise(random);
    ASSERT_GT(voice.size(), 3u * kRate / 2);
    std::vector<float> cut = voice, faded = voice, single = voice;
    std::fill(cut.begin() + 30000, cut.begin() + 30300, 0.0f);
    std::fill(cut.begin() + 60000, cut.begin() + 60200, 0.0f);
    const std::size_t ramp = kRate / 100;
    for (std::size_t n = 40000; n < 40000 + 2 * ramp + 4800; ++n)
        faded[n] *= float(fadedGap(n - 40000, 0, 4800));
    single[50000] = 0.0f;

    EXPECT_TRUE(judgeSpeech(voice).clean());
    EXPECT_TRUE(judgeSpeech(single).clean());
    const SpeechJudgement holes = judgeSpeech(cut);
    ASSERT_EQ(holes.zeroRuns.size(), 2u);
    EXPECT_EQ(holes.hardEdgedGaps(), 2u);
    EXPECT_EQ(holes.zeroRuns[0].at, 30000u);
    EXPECT_EQ(holes.zeroRuns[0].length, 300u);
    EXPECT_TRUE(holes.zeroRuns[1].hardStart && holes.zeroRuns[1].hardEnd);
    const SpeechJudgement gap = judgeSpeech(faded);
    ASSERT_EQ(gap.zeroRuns.size(), 1u);
    EXPECT_EQ(gap.hardEdgedGaps(), 0u);
    EXPECT_GE(gap.zeroRuns[0].length, 4800u);
}

} // namespace
