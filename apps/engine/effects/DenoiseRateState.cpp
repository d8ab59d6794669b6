// The noise suppressor's rate converter: kernel design (preparing thread) and the allocation-free reset and
// filtering the audio thread uses.

#include "effects/DenoiseRateState.h"

#include <numbers>

namespace parv {

namespace {

// A Blackman-windowed sinc bank from a stream at rate `from`, cut halfway between the pass edge and the lower
// Nyquist frequency; every row normalised to unity gain.
void designKernel(DenoiseRateState::Kernel &kernel, int rate, double from)
{
    constexpr double pi = std::numbers::pi;
    const double nyquist = std::min(rate, 48000) / 2.0;
    const double pass = std::min(0.95 * nyquist, 20000.0);
    const double cut = (nyquist + pass) / from;
    constexpr int taps = DenoiseRateState::kTaps;
    for (int i = 0; i <= DenoiseRateState::kPhases; ++i) {
        std::array<float, taps> row{};
        double sum = 0.0;
        for (int j = 0; j < taps; ++j) {
            const double t = j + i / double(DenoiseRateState::kPhases) - taps / 2;
            const double x = pi * t * cut;
            const double s = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
            const double w = 0.42 + 0.5 * std::cos(pi * t / 64.0) + 0.08 * std::cos(2.0 * pi * t / 64.0);
            row[j] = float(s * cut * w);
            sum += row[j];
        }
        // Stored reversed (oldest tap first), as filter reads the history oldest first.
        for (int j = 0; j < taps; ++j)
            kernel[i][taps - 1 - j] = float(row[j] / sum);
    }
}

} // namespace

DenoiseRateState::DenoiseRateState(int rate)
{
    designKernel(downKernel, rate, double(rate));
    designKernel(upKernel, rate, 48000.0);
    downStep = rate / 48000.0;
    upStep = 48000.0 / rate;
    // The down bank's 64 outer frames, the 48 kHz step's 960 and the up bank's 64 at 48 kHz.
    const double exact = 1024.0 * rate / 48000.0 + 64.0;
    delayFrames = std::int32_t(std::ceil(exact));
    upPhaseStart = 1.0 - (delayFrames - exact) * 48000.0 / rate;
    dryLine.assign(std::size_t(delayFrames), Frame{});
    reset();
}

void DenoiseRateState::reset()
{
    downHistory = {};
    downWrite = 0;
    downPhase = 1.0;
    upHistory = {};
    upWrite = 0;
    upPhase = upPhaseStart;
    inputQueue = {};
    queueRead = queueWrite = 0;
    std::fill(dryLine.begin(), dryLine.end(), Frame{});
    dryPosition = 0;
    framesIn = 0;
}

void DenoiseRateState::push(History &history, std::uint32_t &write, Frame frame)
{
    write = (write + 1) % kTaps;
    for (int c = 0; c < 2; ++c)
        history[c][write] = history[c][write + kTaps] = frame[c];
}

DenoiseRateState::Frame DenoiseRateState::filter(const Kernel &kernel, const History &history, std::uint32_t write,
                                                 double phase)
{
    const float position = float(phase) * float(kPhases);
    // A phase a hair below 1 can round to the last row: interpolate up to it rather than past it.
    const int row = std::min(int(position), kPhases - 1);
    const float f = position - float(row);
    const float *a = kernel[row].data();
    const float *b = kernel[row + 1].data();
    const float *left = history[0].data() + write + 1; // oldest first
    const float *right = history[1].data() + write + 1;
    // Eight partial sums per channel so the loop vectorises without reordering a single chain.
    constexpr int lanes = 8;
    std::array<float, lanes> sumLeft{};
    std::array<float, lanes> sumRight{};
    for (int k = 0; k < kTaps; k += lanes) {
        for (int l = 0; l < lanes; ++l) {
            const float tap = a[k + l] + (b[k + l] - a[k + l]) * f;
            sumLeft[l] += tap * left[k + l];
            sumRight[l] += tap * right[k + l];
        }
    }
    Frame out{};
    for (int l = 0; l < lanes; ++l) {
        out[0] += sumLeft[l];
        out[1] += sumRight[l];
    }
    return out;
}

} // namespace parv
