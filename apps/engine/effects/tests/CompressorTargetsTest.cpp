// The compressor's curve over runs of frames against compressorTarget frame by frame: the same gains, bit for
// bit, in every form, for levels across the detector's range, around the knee, and outside the fast ranges
// (silence, not-a-number, infinity, powers past 10^-37), and for runs of any length.

#include "effects/CompressorTargets.h"
#include "effects/VoiceDynamics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace parv::voice;
using parv::VoiceSettings;

TEST(CompressorTargets, EveryFormGivesTheFrameByFrameGains)
{
    struct Form {
        const char *name;
        CompressorTargets run;
    };
    std::vector<Form> forms{{"baseline", compressorTargetsBaseline}, {"chosen", compressorTargets}};
    if (compressorTargetsWideAvailable())
        forms.push_back({"wide", compressorTargetsWide});

    struct Curve {
        float thresholdDb, ratio, kneeDb;
    };
    const Curve curves[] = {{-18.0f, 3.0f, 6.0f}, {-40.0f, 20.0f, 0.0f}, {0.0f, 1.5f, 24.0f}, {-60.0f, 1000.0f, 12.0f}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 random(19);
    std::uniform_real_distribution<float> decades(-12.0f, 1.5f);
    std::vector<float> level(4096);
    for (std::size_t i = 0; i < level.size(); ++i)
        level[i] = std::pow(10.0f, decades(random));
    // Specials one by one in otherwise ordinary groups: each sends its group frame by frame.
    const float specials[] = {0.0f, -0.0f, 1e-9f, 1e-10f, nan, inf, 1e30f, 3.4e38f};
    for (std::size_t i = 0; i < std::size(specials); ++i)
        level[101 + 37 * i] = specials[i];

    for (const Curve &c : curves) {
        VoiceSettings v;
        v.thresholdDb = c.thresholdDb;
        v.ratio = c.ratio;
        v.kneeDb = c.kneeDb;
        std::vector<double> want(level.size());
        for (std::size_t i = 0; i < level.size(); ++i)
            want[i] = compressorTarget(v, level[i]);
        for (const Form &form : forms)
            for (std::size_t run : {1u, 3u, 4u, 7u, 64u}) {
                std::vector<double> got(level.size(), -1.0);
                for (std::size_t at = 0; at < level.size(); at += run)
                    form.run(v, level.data() + at, got.data() + at, std::min(run, level.size() - at));
                for (std::size_t i = 0; i < level.size(); ++i)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
                        << form.name << " run " << run << " threshold " << c.thresholdDb << " level " << level[i]
                        << ": " << got[i] << " vs " << want[i];
            }
        int reduced = 0;
        for (double g : want)
            reduced += g < 1.0;
        EXPECT_GT(reduced, 100) << "the curve hardly ever reduced";
    }
}
