// The mix output's true peak, measured by libebur128, on signals whose peaks fall between samples: the
// built-in look-ahead true-peak limiter and the LSP limiter in its true-peak mode both hold the ceiling.

#include "effects/tests/MeasuredTruePeak.h"
#include "graph/tests/MixGraphFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace parv::session {
namespace {

using namespace mixtest;

// Three seconds: a quarter-rate sine sampled 45 degrees off its crests (true peak 3 dB over the samples),
// a square wave (overshoot between samples) and clipped noise, all well over the ceiling.
std::vector<float> truePeakHeavy()
{
    constexpr std::size_t second = 48000;
    std::vector<float> x(2 * 3 * second);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.8f);
    for (std::size_t f = 0; f < 3 * second; ++f) {
        float l, r;
        if (f < second) {
            l = r = 1.6f * float(std::sin(std::numbers::pi / 2.0 * double(f) + std::numbers::pi / 4.0));
        } else if (f < 2 * second) {
            l = (f / 24) % 2 ? 1.4f : -1.4f;
            r = -l;
        } else {
            l = std::clamp(noise(random), -1.5f, 1.5f);
            r = std::clamp(noise(random), -1.5f, 1.5f);
        }
        x[2 * f] = l;
        x[2 * f + 1] = r;
    }
    return x;
}

double truePeakDb(const std::vector<float> &interleaved, std::size_t skipFrames)
{
    return 20.0 * std::log10(testing::measuredTruePeak(interleaved, skipFrames));
}

TEST(MixTruePeak, OutputStaysWithinHalfADecibelOfTheCeiling)
{
    const std::vector<float> input = truePeakHeavy();
    ASSERT_GT(truePeakDb(input, 0), 3.0) << "the test signal must peak well over the ceiling";
    for (bool lsp : {false, true}) {
        SCOPED_TRACE(lsp ? "LSP limiter" : "built-in limiter");
        Mix mix;
        mix.openSourceDynamics = lsp;
        mix.truePeak = true;
        mix.protectionEnabled = true;
        mix.ceilingDb = -1.0f;
        mix.lookaheadMs = 2.0f;
        auto graph = build(mixConfig(mix));
        ASSERT_TRUE(graph);
        const MixRun r = run(*graph, input, {});
        ASSERT_TRUE(r.accepted);
        const double measured = truePeakDb(r.output, 4800);
        RecordProperty(lsp ? "lspTruePeakDb" : "builtinTruePeakDb", std::to_string(measured));
        EXPECT_LE(measured, -1.0 + 0.5);
        if (!lsp) // the LSP unit's level regulation may sit lower; the look-ahead limiter alone should not
            EXPECT_GT(measured, -2.0) << "the limiter should not pull far below the ceiling";
    }
}

} // namespace
} // namespace parv::session
