#pragma once

// The engine's stereo polyphase sample-rate converter: a windowed-sinc table of PHASES + 1 rows of TAPS
// floats, a history of the last TAPS input frames and a fractional read position. configure builds the
// table off the audio thread; read pulls input frames from a callable and never allocates, locks or
// waits. The output lags the input by TAPS / 2 input frames.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace parv {

// The filter's cutoff factor; band 0, the only one used, cuts at 94 % of the lower Nyquist frequency.
enum class RateConverterBand : int { Standard = 0 };

template <int TAPS, int PHASES, RateConverterBand BAND = RateConverterBand::Standard>
struct StereoRateConverterT {
    static constexpr int kSums = 4;
    static_assert(TAPS % kSums == 0, "the taps split evenly over the running sums");

    float table[PHASES + 1][TAPS] = {};
    // Each side's last TAPS input frames, written twice (at i and i + TAPS) so that the window ending at the
    // newest frame is always one contiguous run, oldest first.
    float historyLeft[2 * TAPS] = {};
    float historyRight[2 * TAPS] = {};
    std::uint64_t historyIndex = 0;
    double phase = 1.0;
    double step = 1.0;

    void configure(int inputRate, int outputRate)
    {
        step = double(inputRate) / double(outputRate);
        const double c = 0.94 * std::fmin(1.0, double(outputRate) / double(inputRate));
        for (int i = 0; i <= PHASES; ++i) {
            double sum = 0;
            for (int j = 0; j < TAPS; ++j) {
                const double x = double(j) + double(i) / PHASES - TAPS / 2;
                const double t = M_PI * x;
                const double s = std::fabs(c * t) < 1e-12 ? 1.0 : std::sin(c * t) / (c * t);
                const double w = 0.5 + 0.5 * std::cos(t / (TAPS / 2));
                table[i][j] = float(s * c * w);
                sum += table[i][j];
            }
            for (int j = 0; j < TAPS; ++j)
                table[i][j] = float(double(table[i][j]) / sum);
        }
        reset();
    }

    // Clears the history; the next output frame first pulls a new input frame. The table stays.
    void reset()
    {
        for (int i = 0; i < 2 * TAPS; ++i)
            historyLeft[i] = historyRight[i] = 0.0f;
        historyIndex = 0;
        phase = 1.0;
    }

    // pull(float &left, float &right) -> bool yields one input frame or reports none. Returns the frames
    // written; fewer than asked only when the source ran dry (the phase stays, so the pull is retried).
    template <class Pull>
    std::size_t read(Pull &&pull, float *out, std::size_t frames, double speed)
    {
        for (std::size_t i = 0; i < frames; ++i) {
            while (phase >= 0.999999999999) {
                float left, right;
                if (!pull(left, right))
                    return i;
                historyIndex = (historyIndex + 1) % TAPS;
                historyLeft[historyIndex] = historyLeft[historyIndex + TAPS] = left;
                historyRight[historyIndex] = historyRight[historyIndex + TAPS] = right;
                phase = std::fmax(phase - 1.0, 0.0);
            }
            const double position = phase * PHASES;
            const int k = int(position);
            const float f = float(position - k);
            // Tap j weighs the frame j steps before the newest; the window runs oldest first, so the
            // coefficients are laid out the same way once per frame and the sums run over two plain arrays,
            // several at a time (each input lane of the host runs this for every frame).
            const float *lower = table[k];
            const float *upper = table[k + 1];
            float coefficients[TAPS];
            for (int m = 0; m < TAPS; ++m) {
                const int j = TAPS - 1 - m;
                coefficients[m] = lower[j] + (upper[j] - lower[j]) * f;
            }
            const float *windowLeft = historyLeft + historyIndex + 1;
            const float *windowRight = historyRight + historyIndex + 1;
            float sumLeft[kSums] = {}, sumRight[kSums] = {};
            for (int m = 0; m < TAPS; m += kSums) {
                for (int u = 0; u < kSums; ++u) {
                    sumLeft[u] += coefficients[m + u] * windowLeft[m + u];
                    sumRight[u] += coefficients[m + u] * windowRight[m + u];
                }
            }
            out[2 * i] = (sumLeft[0] + sumLeft[1]) + (sumLeft[2] + sumLeft[3]);
            out[2 * i + 1] = (sumRight[0] + sumRight[1]) + (sumRight[2] + sumRight[3]);
            phase += step * speed;
        }
        return frames;
    }
};

using StereoRateConverter = StereoRateConverterT<64, 256>;

} // namespace parv
