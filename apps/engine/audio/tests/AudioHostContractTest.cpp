// The audio host's built-in contract tests, as the engine's command-line self tests run them: each passes,
// prints exactly its progress lines on stdout and nothing on stderr.

#include "audio/WasapiAudio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using parv::engine::WasapiAudio;

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

struct Output {
    bool passed = false;
    std::string out, err;
};

Output capture(bool (*contract)())
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Output o;
    o.passed = contract();
    std::fflush(stdout);
    std::fflush(stderr);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

const char *const kPlayLine = "PASS native Play owner replaces all normal cues at one command boundary; first next-block "
                              "PCM L=-0.375000 R=0.500000, independent preview=0.062500";
const char *const kStreamLine = "PASS native streamed cue preview and legacy PCM stay outside formal source buffers; "
                                "routed source uses actual cue gain";

struct Row {
    const char *name;
    bool (*contract)();
    std::vector<std::string> expected; // a line starting with '^' is a pattern
    const char *pending;               // why the row is not judged yet; null once what it drives has landed
};

// The ownership contract runs the effect playback contract first; the analysis thread's timing decides how
// many blocks it dropped.
const Row kRows[] = {
    {"EffectPlayback", &WasapiAudio::effectPlaybackSelfTest, {kPlayLine, kStreamLine},
     nullptr},
    {"Calibration", &WasapiAudio::calibrationSelfTest,
     {"Calibration queue: block=8208 bytes, slots=128, queue=1050640 bytes; coverage=256ms exclusive/640ms shared; "
      "8s at 100/150/200ms polls passed"},
     nullptr},
    {"Ownership", &WasapiAudio::selfTest,
     {kPlayLine, kStreamLine, "^HAL_CADENCE_FFT frames=240 available=1 dropped=[0-9]+$",
      "INPUT_GROUP_PRIVACY_RESET actual production reset erases old FIR/sample history and resets "
      "priming/correction at the native epoch"},
     nullptr},
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class AudioHostContracts : public ::testing::TestWithParam<Row> {};

TEST_P(AudioHostContracts, PassWithTheirExactLines)
{
    const Row &row = GetParam();
    if (row.pending && !std::getenv("PARV_HOST_PENDING_ROWS"))
        GTEST_SKIP() << "waits for " << row.pending;
    const Output o = capture(row.contract);
    EXPECT_TRUE(o.passed) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), row.expected.size()) << o.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (row.expected[i].front() == '^')
            EXPECT_TRUE(std::regex_match(got[i], std::regex(row.expected[i]))) << got[i];
        else
            EXPECT_EQ(got[i], row.expected[i]);
    }
    EXPECT_EQ(o.out.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Host, AudioHostContracts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
