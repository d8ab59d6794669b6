// The measure the host's sound tests rely on: the cross-correlation finds a copy of the speech wherever it
// sits and whatever its level, refuses what is not the speech, and the offline render of the default
// workspace carries the speech to both mixes the host binds.

#include "HostSound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace parv::testing::hostsound;

TEST(HostSound, CorrelationFindsTheSpeechAndRefusesWhatIsNotIt)
{
    const std::vector<float> voice = speech("Every live voice deserves a clean and steady signal.");
    ASSERT_FALSE(voice.empty()) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    auto delayed = [&](std::size_t delay, float gain, float noiseLevel) {
        std::vector<float> x(delay + voice.size() + 4800);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = noiseLevel * noise(random) + (i >= delay && i - delay < voice.size() ? gain * voice[i - delay] : 0.0f);
        return x;
    };
    std::vector<float> reversed(voice.rbegin(), voice.rend());
    std::vector<float> white(voice.size() * 2);
    for (float &v : white)
        v = 0.1f * noise(random);
    struct Row {
        const char *name;
        std::vector<float> whole;
        double atLeast, below;
        long lag; // -1: any
    } rows[] = {
        {"a delayed copy", delayed(1234, 1.0f, 0.0f), 0.999, 1.01, 1234},
        {"quieter and noisy", delayed(20000, 0.3f, 0.003f), 0.95, 1.01, 20000},
        {"the speech backwards", reversed, -1.0, 0.5, -1},
        {"white noise", white, -1.0, 0.1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Match m = bestMatch(voice, row.whole);
        EXPECT_GE(m.correlation, row.atLeast);
        EXPECT_LT(m.correlation, row.below);
        if (row.lag >= 0)
            EXPECT_EQ(long(m.lag), row.lag);
    }
}

// The likeness of a real-time recording follows a delay that wanders or runs as the drift corrections move
// it, where one alignment over the whole recording loses the speech; it still refuses gaps and other speech.
TEST(HostSound, TrackedLikenessFollowsAMovingDelayAndRefusesGapsAndOtherSpeech)
{
    const std::vector<float> voice = speech("Every live voice deserves a clean and steady signal, all day long.");
    ASSERT_FALSE(voice.empty());
    std::vector<float> looped;
    for (int k = 0; k < 3; ++k)
        looped.insert(looped.end(), voice.begin(), voice.end());
    const std::size_t start = voice.size() + 12345, length = 2 * 48000;
    // Two seconds of the reference, read at a position that the function moves.
    auto read = [&](auto position) {
        std::vector<float> x(length);
        for (std::size_t i = 0; i < length; ++i) {
            const double at = position(i);
            const std::size_t whole = std::size_t(at);
            const double f = at - double(whole);
            x[i] = float((1.0 - f) * looped[whole] + f * looped[whole + 1]);
        }
        return x;
    };
    const std::vector<float> wandering =
        read([&](std::size_t i) { return double(start + i) + 24.0 * std::sin(2 * M_PI * double(i) / 72000.0); });
    std::vector<float> gaps = read([&](std::size_t i) { return double(start + i); });
    for (std::size_t i = 0; i < length; ++i)
        if (i % 2400 < 720)
            gaps[i] = 0.0f; // 15 ms missing in every 50 ms
    // An output draining a backlog: 1 % fast, with a 20 ms gap where it ran dry before.
    std::vector<float> draining = read([&](std::size_t i) { return double(start + 4000) + 1.01 * double(i); });
    std::fill(draining.begin() + 30000, draining.begin() + 30960, 0.0f);
    const std::vector<float> other = speech("A different sentence, spoken slowly by somebody else entirely.");
    ASSERT_GT(other.size(), length);
    struct Row {
        const char *name;
        std::vector<float> recorded;
        double atLeast, below;
    } rows[] = {
        {"a delay wandering by 24 frames", wandering, 0.98, 1.01},
        {"gaps", gaps, 0.0, 0.9},
        {"draining 1 % fast after a gap", draining, 0.95, 1.01},
        {"other speech", std::vector<float>(other.begin(), other.begin() + std::ptrdiff_t(length / 4)), 0.0, 0.7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const double likeness = trackedLikeness(row.recorded, looped);
        EXPECT_GE(likeness, row.atLeast);
        EXPECT_LT(likeness, row.below);
    }
    EXPECT_LT(bestMatch(wandering, looped).correlation, 0.9) << "one alignment loses a wandering delay";
}

TEST(HostSound, TheDefaultWorkspaceCarriesTheMicrophoneToTheMonitorAndLiveMixes)
{
    const std::vector<float> voice = speech("Every live voice deserves a clean and steady signal.");
    ASSERT_FALSE(voice.empty());
    parv::session::Config config;
    QString error;
    ASSERT_TRUE(defaultWorkspace(config, error)) << error.toStdString();
    std::vector<float> looped;
    for (int k = 0; k < 3; ++k)
        looped.insert(looped.end(), voice.begin(), voice.end());
    const std::uint64_t monitor = graphId("mix-monitor"), live = graphId("mix-live");
    const auto mixes = renderOffline(config, graphId("source-mic"), looped, {monitor, live});
    for (std::uint64_t mix : {monitor, live}) {
        SCOPED_TRACE(mix == monitor ? "monitor" : "live");
        ASSERT_EQ(mixes.count(mix), 1u);
        const std::vector<float> left = channel(mixes.at(mix), 2, 0);
        ASSERT_EQ(left.size(), looped.size() / 240 * 240);
        // The last loop, after the chain settled, against the dry speech.
        const std::vector<float> tail(left.end() - std::ptrdiff_t(voice.size()), left.end());
        const Match wet = bestMatch(std::vector<float>(tail.begin() + 4800, tail.end() - 4800), looped);
        EXPECT_GE(wet.correlation, 0.9) << "the voice chain keeps the speech recognisable";
        EXPECT_GT(energy(tail.data(), tail.size()), 1e-3 * energy(voice.data(), voice.size()));
    }
}

} // namespace
