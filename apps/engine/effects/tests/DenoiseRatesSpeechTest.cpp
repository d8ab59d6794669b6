// The noise suppressor at 44.1 and 96 kHz removes as much noise below 20 kHz as at 48 kHz: espeak-ng
// sentences (resampled by sox) in pink noise, the noise between the words measured before and after.

#include "effects/DenoiseProcessor.h"

#include <gtest/gtest.h>

#include <parv/testing/Speech.h>


#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {


// Sentences spoken by espeak-ng at rate, mono, peaking at -6 dBFS, after one second of silence and each
// followed by one; empty when the tools fail.
std::vector<float> sentences(int rate)
{
    std::vector<float> speech(std::size_t(rate), 0.0f);
    parv::testing::Voice voice;
    voice.rate = rate;
    for (const char *text : {"Every live voice deserves a clean and steady signal.",
                             "Noise between the words should fall away."}) {
        const std::vector<float> s = parv::testing::speak(text, voice);
        if (s.empty())
            return {};
        speech.insert(speech.end(), s.begin(), s.end());
        speech.insert(speech.end(), std::size_t(rate), 0.0f);
    }
    return speech;
}

// Pink noise (Paul Kellet's filter on white noise) at -30 dBFS RMS.
std::vector<float> pinkNoise(std::size_t frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> y(frames);
    double b[7] = {};
    double sum = 0.0;
    for (double &v : y) {
        const double w = white(random);
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        v = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        b[6] = w * 0.115926;
        sum += v * v;
    }
    const double scale = 0.0316228 / std::sqrt(sum / double(frames));
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = float(y[i] * scale);
    return out;
}

// x low-passed at 20 kHz by a 255-tap Blackman-windowed sinc (zero phase).
std::vector<double> below20kHz(const std::vector<float> &x, int rate)
{
    constexpr int half = 127;
    const double cut = 2.0 * 20000.0 / rate;
    std::vector<double> h(2 * half + 1);
    for (int k = -half; k <= half; ++k) {
        const double t = std::numbers::pi * k;
        const double sinc = k == 0 ? cut : std::sin(t * cut) / t;
        const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * k / half) + 0.08 * std::cos(2 * std::numbers::pi * k / half);
        h[std::size_t(k + half)] = sinc * w;
    }
    std::vector<double> y(x.size());
    for (std::size_t i = half; i + half < x.size(); ++i) {
        double s = 0.0;
        for (int k = -half; k <= half; ++k)
            s += h[std::size_t(k + half)] * x[i - std::size_t(k)];
        y[i] = s;
    }
    return y;
}

// Noise between the words, in and out, in dB; 0 when the tools are missing.
double gapReductionDb(int rate)
{
    const std::vector<float> clean = sentences(rate);
    if (clean.empty())
        return 0.0;
    const std::vector<float> noise = pinkNoise(clean.size(), 41);
    auto p = parv::DenoiseProcessor::prepare({}, rate, nullptr);
    const std::size_t latency = p->latencyFrames();
    std::vector<float> noisy(clean.size()), out(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        noisy[i] = clean[i] + noise[i];
        float l = noisy[i], r = l;
        p->process(l, r);
        out[i] = l;
    }
    const std::vector<double> in20 = below20kHz(noisy, rate);
    const std::vector<double> out20 = below20kHz(out, rate);
    const std::size_t hop = std::size_t(rate / 100);
    double before = 0.0, after = 0.0;
    for (std::size_t w = std::size_t(rate); w + hop + latency + 128 <= clean.size(); w += hop) {
        double speech = 0.0, in = 0.0, o = 0.0;
        for (std::size_t i = w; i < w + hop; ++i) {
            speech += double(clean[i]) * clean[i];
            in += in20[i] * in20[i];
            o += out20[i + latency] * out20[i + latency];
        }
        if (speech < 1e-12) {
            before += in;
            after += o;
        }
    }
    return 10.0 * std::log10(before / after);
}

} // namespace

TEST(DenoiseRatesSpeech, NoiseBelow20kHzFallsAsFarAt441And96kHzAsAt48kHz)
{
    std::map<int, double> reduction;
    for (const int rate : {48000, 44100, 96000}) {
        reduction[rate] = gapReductionDb(rate);
        ASSERT_NE(reduction[rate], 0.0) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
        RecordProperty("gapReductionDb" + std::to_string(rate), std::to_string(reduction[rate]));
    }
    EXPECT_GE(reduction[48000], 10.0);
    EXPECT_NEAR(reduction[44100], reduction[48000], 3.0);
    EXPECT_NEAR(reduction[96000], reduction[48000], 3.0);
}
