#pragma once

// How the proposal tests listen: a document rendered from a fresh graph over the take (the chain's output,
// or the reduction of one of its effects), loudness and true peak by libebur128, band levels by FFT.

#include "tuning/OfflineChain.h"
#include "tuning/tests/TuningTakes.h"

#include "graph/SessionGraph.h"

#include <parv/dsp/ComplexFft.h>

#include <ebur128.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace parv::tuningtest {

// The channel's whole chain over the take: its last effect's output, interleaved stereo.
inline std::vector<float> chainOutput(const QJsonObject &doc, const SmartTuning::Capture &take)
{
    using namespace parv::engine::tuning;
    session::Effect last;
    QString error;
    auto graph = preparePrefix(doc, "channel-mic", "source-mic", "\x01", last, error);
    if (!graph)
        return {};
    std::vector<float> out(2 * take.frames);
    AnalysisScratch scratch;
    for (std::uint64_t s = 0; s < take.frames; s += kBlockFrames) {
        const std::uint64_t f = std::min(kBlockFrames, take.frames - s);
        const session::SourceBlock block{engine::SessionModel::graphId("source-mic"), take.samples.data() + 2 * s, true};
        if (!graph->process(&block, 1, f, session::SafetyState{}, &scratch.block) || scratch.block.frames != f)
            return {};
        std::copy_n(scratch.block.output.data(), 2 * f, out.data() + 2 * s);
    }
    return out;
}

// The reduction of the effect `effectId` measured through a fresh graph of the document.
inline bool reductionOf(const QJsonObject &doc, const QString &effectId, const SmartTuning::Capture &take,
                        engine::tuning::Reduction &r)
{
    session::Effect target;
    QString error;
    auto graph = engine::tuning::preparePrefix(doc, "channel-mic", "source-mic", effectId, target, error);
    return graph && engine::tuning::render(*graph, "source-mic", take, nullptr, r, nullptr, error);
}

struct Loudness {
    double integrated = -HUGE_VAL;
    double truePeakDb = -HUGE_VAL;
};

inline Loudness loudness(const float *x, std::size_t frames)
{
    Loudness out;
    ebur128_state *st = ebur128_init(2, 48000, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, x, frames);
    ebur128_loudness_global(st, &out.integrated);
    double a = 0.0, b = 0.0;
    ebur128_true_peak(st, 0, &a);
    ebur128_true_peak(st, 1, &b);
    out.truePeakDb = 20.0 * std::log10(std::max({a, b, 1e-12}));
    ebur128_destroy(&st);
    return out;
}

constexpr std::size_t kFftFrames = 4096;
constexpr double kBinHz = 48000.0 / double(kFftFrames);

// Power per FFT bin (0 to 2047, 11.72 Hz apart) of the left channel over frames [from, to), summed over
// Hann-windowed 4096-point blocks half a block apart.
inline std::vector<double> powerSpectrum(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    constexpr std::size_t n = kFftFrames;
    parv::dsp::ComplexFft fft;
    fft.configure(n);
    std::vector<std::complex<double>> in(n), out(n);
    std::vector<double> power(n / 2, 0.0);
    for (std::size_t at = from; at + n <= to; at += n / 2) {
        for (std::size_t i = 0; i < n; ++i)
            in[i] = double(x[2 * (at + i)]) * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / n));
        fft.forward(in.data(), out.data());
        for (std::size_t k = 1; k < n / 2; ++k)
            power[k] += std::norm(out[k]);
    }
    return power;
}

// The spectrum's power in [lowHz, highHz).
inline double bandPower(const std::vector<double> &spectrum, double lowHz, double highHz)
{
    double sum = 0.0;
    for (std::size_t k = 1; k < spectrum.size(); ++k) {
        const double hz = double(k) * kBinHz;
        if (hz >= lowHz && hz < highHz)
            sum += spectrum[k];
    }
    return sum;
}

// Power of the left channel in [lowHz, highHz) over frames [from, to).
inline double bandPower(const std::vector<float> &x, std::size_t from, std::size_t to, double lowHz, double highHz)
{
    return bandPower(powerSpectrum(x, from, to), lowHz, highHz);
}

// A band's level over the voice part relative to 700..1500 Hz, dB: the long-term spectrum's tilt.
inline double tiltDb(const std::vector<float> &y, double lowHz, double highHz)
{
    const std::vector<double> p = powerSpectrum(y, kRoom, kTake);
    return 10.0 * std::log10(bandPower(p, lowHz, highHz) / bandPower(p, 700.0, 1500.0));
}

// The same tilt taken in each 4096-frame window of the voice part where the take speaks (above -50 dBFS)
// and averaged in dB: the spectrum's shape, whatever level each window has.
inline double windowedTiltDb(const std::vector<float> &y, const SmartTuning::Capture &take, double lowHz, double highHz)
{
    double sum = 0.0;
    int windows = 0;
    for (std::size_t at = kRoom; at + kFftFrames <= kTake; at += kFftFrames) {
        double energy = 0.0;
        for (std::size_t i = at; i < at + kFftFrames; ++i)
            energy += double(take.samples[2 * i]) * take.samples[2 * i];
        if (energy / double(kFftFrames) < 1e-5)
            continue;
        const std::vector<double> p = powerSpectrum(y, at, at + kFftFrames);
        sum += 10.0 * std::log10(bandPower(p, lowHz, highHz) / bandPower(p, 700.0, 1500.0));
        ++windows;
    }
    return windows ? sum / windows : 0.0;
}

} // namespace parv::tuningtest
