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
    float table[PHASES + 1][TAPS] = {};
    float history[TAPS][2] = {};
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
        for (auto &frame : history)
            frame[0] = frame[1] = 0.0f;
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
                history[historyIndex][0] = left;
                history[historyIndex][1] = right;
                phase = std::fmax(phase - 1.0, 0.0);
            }
            const double position = phase * PHASES;
            const int k = int(position);
            const float f = float(position - k);
            float sumLeft = 0.0f, sumRight = 0.0f;
            for (int j = 0; j < TAPS; ++j) {
                const float c = table[k][j] + (table[k + 1][j] - table[k][j]) * f;
                const float *h = history[(historyIndex + TAPS - std::uint64_t(j)) % TAPS];
                sumLeft += c * h[0];
                sumRight += c * h[1];
            }
            out[2 * i] = sumLeft;
            out[2 * i + 1] = sumRight;
            phase += step * speed;
        }
        return frames;
    }
};

using StereoRateConverter = StereoRateConverterT<64, 256>;

} // namespace parv
