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

// Power of the left channel in [lowHz, highHz) over frames [from, to), Hann-windowed 4096-point blocks.
inline double bandPower(const std::vector<float> &x, std::size_t from, std::size_t to, double lowHz, double highHz)
{
    constexpr std::size_t n = 4096;
    parv::dsp::ComplexFft fft;
    fft.configure(n);
    std::vector<std::complex<double>> in(n), out(n);
    double sum = 0.0;
    for (std::size_t at = from; at + n <= to; at += n / 2) {
        for (std::size_t i = 0; i < n; ++i)
            in[i] = double(x[2 * (at + i)]) * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / n));
        fft.forward(in.data(), out.data());
        for (std::size_t k = 1; k < n / 2; ++k) {
            const double hz = double(k) * 48000.0 / n;
            if (hz >= lowHz && hz < highHz)
                sum += std::norm(out[k]);
        }
    }
    return sum;
}

} // namespace parv::tuningtest
