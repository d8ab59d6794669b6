// The measure the host's sound tests rely on: the cross-correlation finds a copy of the speech wherever it
// sits and whatever its level, refuses what is not the speech, and the offline render of the default
// workspace carries the speech to both mixes the host binds.

#include "HostSound.h"

#include <gtest/gtest.h>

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
