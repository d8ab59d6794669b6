// Noise suppression measured on speech: espeak-ng sentences (resampled to 48 kHz by sox) with white noise at
// -30 dBFS RMS, run through the adapter against the clean speech.

#include "effects/DenoiseAdapter.h"
#include "effects/tests/DenoiseTestState.h"

#include <gtest/gtest.h>

#include <parv/testing/Speech.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using parv::Mixer;

namespace {

struct AdapterState : DenoiseTestState
{
    AdapterState() { denoiseEngagedFrames = parv::voice::kDenoiseSettled; } // measure the settled path only
};

struct Measurement
{
    double gapReductionDb = 0;   // noise in the speech gaps, input against output
    double speechLevelDb = 0;    // output against clean speech where speech is active
    double sdrGainDb = 0;        // SDR against the clean speech, output minus input
};

class DenoiseSpeech : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const char *sentences[] = {"The quick brown fox jumps over the lazy dog.",
                                   "Every live voice deserves a clean and steady signal.",
                                   "Noise between the words should fall away."};
        clean_.assign(48000, 0.0f); // one second of silence first: the model settles on noise
        for (const char *text : sentences) {
            const auto s = parv::testing::speak(text);
            if (s.empty()) {
                clean_.clear();
                break;
            }
            clean_.insert(clean_.end(), s.begin(), s.end());
            clean_.insert(clean_.end(), 48000, 0.0f); // a one-second gap
        }
        std::mt19937 random(2024);
        std::normal_distribution<float> noise(0.0f, 0.0316228f); // -30 dBFS RMS
        noisy_ = clean_;
        for (float &x : noisy_)
            x += noise(random);
    }

    static Measurement measure(float strength)
    {
        AdapterState state;
        parv::VoiceSettings v;
        v.denoise = true;
        v.denoiseStrength = strength;
        state.denoiseStrength = strength;
        std::vector<float> out(noisy_.size());
        for (std::size_t i = 0; i < noisy_.size(); ++i) {
            float l = noisy_[i], r = l;
            Mixer::denoiseAdapterDSP(state, v, l, r, 0.0026008f);
            out[i] = l;
        }
        // Windows of 10 ms after the first second, output aligned 960 frames back.
        Measurement m;
        double gapIn = 0, gapOut = 0, speechClean = 0, speechOut = 0, signal = 0, errorIn = 0, errorOut = 0;
        for (std::size_t w = 48000; w + 480 + 960 <= noisy_.size(); w += 480) {
            double c = 0, n = 0, o = 0, ei = 0, eo = 0;
            for (std::size_t i = w; i < w + 480; ++i) {
                const double y = out[i + 960];
                c += double(clean_[i]) * clean_[i];
                n += double(noisy_[i]) * noisy_[i];
                o += y * y;
                ei += (double(noisy_[i]) - clean_[i]) * (double(noisy_[i]) - clean_[i]);
                eo += (y - clean_[i]) * (y - clean_[i]);
            }
            signal += c;
            errorIn += ei;
            errorOut += eo;
            if (c == 0.0) {
                gapIn += n;
                gapOut += o;
            } else if (c / 480 > 0.01) { // speech active: above -20 dBFS RMS
                speechClean += c;
                speechOut += o;
            }
        }
        m.gapReductionDb = 10 * std::log10(gapIn / gapOut);
        m.speechLevelDb = 10 * std::log10(speechOut / speechClean);
        m.sdrGainDb = 10 * std::log10(signal / errorOut) - 10 * std::log10(signal / errorIn);
        return m;
    }

    static std::vector<float> clean_;
    static std::vector<float> noisy_;
};

std::vector<float> DenoiseSpeech::clean_;
std::vector<float> DenoiseSpeech::noisy_;

} // namespace

TEST_F(DenoiseSpeech, FullStrengthRemovesTheNoiseAndKeepsTheSpeech)
{
    ASSERT_FALSE(clean_.empty()) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
    const Measurement m = measure(1.0f);
    EXPECT_GE(m.gapReductionDb, 20.0);
    EXPECT_NEAR(m.speechLevelDb, 0.0, 1.0);
    EXPECT_GE(m.sdrGainDb, 3.0);
    RecordProperty("gapReductionDb", std::to_string(m.gapReductionDb));
    RecordProperty("sdrGainDb", std::to_string(m.sdrGainDb));
}

TEST_F(DenoiseSpeech, HalfStrengthRemovesAboutSixDecibels)
{
    ASSERT_FALSE(clean_.empty()) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
    const Measurement m = measure(0.5f);
    EXPECT_GE(m.gapReductionDb, 5.5);
    EXPECT_LE(m.gapReductionDb, 6.1);
}
