#pragma once

// Noisy speech as a room gives it, for measuring what a voice chain keeps of the words and of the noise:
// espeak-ng speech with pauses and a steady, slightly dark noise under it, the two parts kept apart.

#include "effects/Mixer.h"
#include "effects/RnnoiseState.h"

#include <parv/testing/Speech.h>

#include <rnnoise.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace parv::testing {

struct NoisySpeech {
    std::vector<float> speech, noise;
    std::vector<bool> pause, spoken; // per 20 ms window: noise only; speech well above the noise
};

// Three sentences peaking at peakDb with gapSeconds between them, and noise snrDb under the speech's mean
// energy; a pause window lies 200 ms before the next word and settleMs after the last. Empty when espeak-ng
// or sox fail.
inline NoisySpeech noisySpeech(double peakDb = -12, double snrDb = 25, double gapSeconds = 0.5, int settleMs = 200)
{
    const auto gap = std::size_t(gapSeconds * 48000);
    NoisySpeech s;
    Voice voice;
    voice.peakDb = peakDb;
    const std::vector<float> words = speak("Every word of this sentence should reach the other side clearly.", voice);
    if (words.empty())
        return s;
    for (int loop = 0; loop < 3; ++loop) {
        s.speech.insert(s.speech.end(), gap, 0.0f);
        s.speech.insert(s.speech.end(), words.begin(), words.end());
    }
    s.speech.insert(s.speech.end(), gap, 0.0f);
    std::mt19937 random(11);
    std::normal_distribution<float> white(0.0f, 1.0f);
    float low = 0.0f;
    double speechEnergy = 0, noiseEnergy = 0;
    for (float x : s.speech) {
        low += 0.5f * (white(random) - low);
        s.noise.push_back(low);
        speechEnergy += double(x) * x;
        noiseEnergy += double(low) * low;
    }
    const double gain = std::sqrt(speechEnergy / noiseEnergy / std::pow(10.0, snrDb / 10));
    for (float &n : s.noise)
        n = float(n * gain);
    const double speechPeak = std::pow(10.0, peakDb / 20);
    for (std::size_t w = 0; (w + 1) * 960 <= s.speech.size(); ++w) {
        double e = 0;
        for (std::size_t i = w * 960; i < (w + 1) * 960; ++i)
            e += double(s.speech[i]) * s.speech[i];
        const double db = 10 * std::log10(e / 960 / (speechPeak * speechPeak) + 1e-30);
        s.pause.push_back(db < -78);
        s.spoken.push_back(db > -28);
    }
    // A processor's own decay after a word is not the noise.
    const std::size_t settle = std::size_t(settleMs / 20);
    std::vector<bool> silent = s.pause;
    for (std::size_t w = 0; w < silent.size(); ++w)
        for (std::size_t k = w >= settle ? w - settle : 0; k < std::min(silent.size(), w + 11); ++k)
            s.pause[w] = s.pause[w] && silent[k];
    return s;
}

// Level of x against reference over the windows marked, in dB, x read lag frames later.
inline double levelDb(const std::vector<float> &x, std::size_t lag, const std::vector<float> &reference,
    const std::vector<bool> &marked, std::size_t fromWindow)
{
    double ex = 0, er = 0;
    for (std::size_t w = fromWindow; w < marked.size(); ++w) {
        if (!marked[w])
            continue;
        for (std::size_t i = w * 960; i < (w + 1) * 960 && i + lag < x.size(); ++i) {
            ex += double(x[i + lag]) * x[i + lag];
            er += double(reference[i]) * reference[i];
        }
    }
    return 10 * std::log10(ex / er);
}

// rnnoise run directly: one channel (every stride-th sample) through a fresh, warmed model state, 480 frames
// a time (480 frames late); false without a model.
inline bool rnnoiseDirect(const float *in, float *out, std::size_t stride, std::size_t frames)
{
    DenoiseState *model = parv_rnnoise_create();
    if (!model)
        return false;
    Mixer::warmDenoiseModel(model);
    parv_rnnoise_reset(model);
    std::vector<float> block(480), result(480);
    for (std::size_t b = 0; b + 480 <= frames; b += 480) {
        for (std::size_t i = 0; i < 480; ++i)
            block[i] = in[stride * (b + i)] * 32768.0f;
        rnnoise_process_frame(model, result.data(), block.data());
        for (std::size_t i = 0; i < 480; ++i)
            out[stride * (b + i)] = result[i] / 32768.0f;
    }
    rnnoise_destroy(model);
    return true;
}

} // namespace parv::testing
