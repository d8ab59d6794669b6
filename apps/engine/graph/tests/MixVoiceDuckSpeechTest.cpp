// Voice-only ducking on real speech (espeak-ng, resampled by sox): the music under it falls while the
// trigger speaks, whether the trigger's own noise suppressor runs or is bypassed (the channel's speech
// analyzer then listens instead), and comes back after it.

#include "graph/tests/MixGraphFixture.h"

#include <gtest/gtest.h>

#include <parv/testing/Speech.h>

#include <cmath>
#include <numbers>
#include <string>

namespace parv::session {
namespace {

using namespace mixtest;

// Interleaved stereo at 48 kHz: one second of silence, then the sentence peaking at -6 dBFS, then one more
// second of silence; empty when the tools fail.
std::vector<float> speech()
{
    const std::vector<float> mono = parv::testing::speak("Every live voice deserves a clean and steady signal, all day long.");
    if (mono.empty())
        return {};
    std::vector<float> x(2 * 48000, 0.0f);
    for (float v : mono) {
        x.push_back(v);
        x.push_back(v);
    }
    x.resize(x.size() + 2 * 48000, 0.0f);
    return x;
}

// Windows of 100 ms: the output's level against the music's own, in dB.
std::vector<double> reductionDb(const std::vector<float> &output, float musicRms)
{
    std::vector<double> windows;
    for (std::size_t at = 0; 2 * (at + 4800) <= output.size(); at += 4800) {
        double sum = 0.0;
        for (std::size_t i = 2 * at; i < 2 * (at + 4800); ++i)
            sum += double(output[i]) * output[i];
        windows.push_back(20.0 * std::log10(std::sqrt(sum / 9600.0) / musicRms + 1e-12));
    }
    return windows;
}

TEST(MixVoiceDuckSpeech, DucksOnSpeechWithTheTriggerDenoiserOnOrBypassed)
{
    const std::vector<float> voice = speech();
    ASSERT_FALSE(voice.empty()) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
    const std::size_t frames = voice.size() / 2;
    const float musicLevel = 0.1f;
    const std::vector<float> music
        = signal(frames, [&](std::size_t f) { return musicLevel * std::sin(2.0 * std::numbers::pi * 220.0 * double(f) / 48000.0); });

    struct Row {
        const char *name;
        bool denoiseBypassed;
        bool lsp;
    } rows[] = {
        {"speech, denoiser running", false, true},
        {"speech, denoiser bypassed", true, true},
        {"speech, denoiser bypassed, own detector", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Mix mix;
        mix.openSourceDynamics = row.lsp;
        mix.duckSettings.enabled = true;
        mix.duckSettings.onlyVoice = true;
        mix.duckSettings.triggerChannelId = kVoiceChannel;
        mix.duckSettings.attenuationDb = -12.0f;
        Config config = mixConfig(mix);
        Effect denoise;
        denoise.id = 901;
        denoise.type = EffectType::Denoise;
        denoise.bypass = row.denoiseBypassed;
        config.channels[0].effects = {denoise};
        // Only the music reaches the output with the LSP form; the own detector needs the trigger heard, so
        // the trigger is sent at a level far under the music.
        config.sends[0].muted = row.lsp;
        config.sends[0].linearGain = 0.001f;
        auto graph = build(config);
        ASSERT_TRUE(graph);

        const MixRun r = run(*graph, voice, music);
        ASSERT_TRUE(r.accepted);
        const std::vector<double> windows = reductionDb(r.output, musicLevel / std::sqrt(2.0f));
        // Before the trigger starts the music plays at its own level.
        for (std::size_t w = 2; w < 9; ++w)
            EXPECT_NEAR(windows[w], 0.0, 0.5) << "window " << w;
        double deepest = 0.0;
        for (std::size_t w = 10; w < windows.size(); ++w)
            deepest = std::min(deepest, windows[w]);
        RecordProperty(std::string("deepestDb"), std::to_string(deepest));
        EXPECT_LT(deepest, -9.0);
        // Hold and release are over well within the trailing second of silence.
        EXPECT_NEAR(windows.back(), 0.0, 0.5);
    }
}

} // namespace
} // namespace parv::session
