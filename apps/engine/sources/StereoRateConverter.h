#pragma once

// The engine's stereo polyphase sample-rate converter: a windowed-sinc table of PHASES + 1 rows of TAPS
// floats, a history of the last TAPS input frames and a fractional read position. configure builds the
// table off the audio thread; read pulls input frames from a callable and never allocates, locks or
// waits. The output lags the input by TAPS / 2 input frames.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace parv {

// The filter's cutoff factor; band 0, the only one used, cuts at 94 % of the lower Nyquist frequency.
enum class RateConverterBand : int { Standard = 0 };

template <int TAPS, int PHASES, RateConverterBand BAND = RateConverterBand::Standard>
struct StereoRateConverterT {
    // Four floats: SSE on x86-64, NEON on arm64, both baseline.
    using Lanes = float __attribute__((vector_size(16)));
    static constexpr int kWidth = 4;
    static_assert(TAPS % (4 * kWidth) == 0, "the taps split evenly over the running sums");

    float table[PHASES + 1][TAPS] = {};
    // Each side's last TAPS input frames, newest first, written twice (at i and i + TAPS) so that the
    // window starting at the newest frame is always one contiguous run in the table's tap order.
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

    // Whether the next output frame needs another input frame first.
    static bool wantsInput(double at) { return at >= 0.999999999999; }

    // One input frame becomes the newest of the history.
    void push(float left, float right)
    {
        historyIndex = (historyIndex + TAPS - 1) % TAPS;
        historyLeft[historyIndex] = historyLeft[historyIndex + TAPS] = left;
        historyRight[historyIndex] = historyRight[historyIndex + TAPS] = right;
    }

    // The filter at read position at (0 ≤ at < 1), interpolated between its two nearest table rows: tap j
    // weighs the input frame j steps before the newest.
    void coefficientsAt(double at, float *coefficients) const
    {
        const double position = at * PHASES;
        const int k = int(position);
        const float f = float(position - k);
        const float *lower = table[k];
        const float *upper = table[k + 1];
        for (int j = 0; j < TAPS; ++j)
            coefficients[j] = lower[j] + (upper[j] - lower[j]) * f;
    }

    // Both sides' output at the current history for the given coefficients: per side, four running vector
    // sums of four taps each, held in registers so the additions overlap; each coefficient load serves both.
    void filter(const float *coefficients, float &left, float &right) const
    {
        const float *l = historyLeft + historyIndex, *r = historyRight + historyIndex;
        Lanes l0{}, l1{}, l2{}, l3{}, r0{}, r1{}, r2{}, r3{};
        for (int j = 0; j < TAPS; j += 4 * kWidth) {
            const Lanes c0 = load(coefficients + j), c1 = load(coefficients + j + kWidth);
            const Lanes c2 = load(coefficients + j + 2 * kWidth), c3 = load(coefficients + j + 3 * kWidth);
            l0 += c0 * load(l + j);
            l1 += c1 * load(l + j + kWidth);
            l2 += c2 * load(l + j + 2 * kWidth);
            l3 += c3 * load(l + j + 3 * kWidth);
            r0 += c0 * load(r + j);
            r1 += c1 * load(r + j + kWidth);
            r2 += c2 * load(r + j + 2 * kWidth);
            r3 += c3 * load(r + j + 3 * kWidth);
        }
        left = total((l0 + l1) + (l2 + l3));
        right = total((r0 + r1) + (r2 + r3));
    }

    // pull(float &left, float &right) -> bool yields one input frame or reports none. Returns the frames
    // written; fewer than asked only when the source ran dry (the phase stays, so the pull is retried).
    template <class Pull>
    std::size_t read(Pull &&pull, float *out, std::size_t frames, double speed)
    {
        alignas(16) float coefficients[TAPS];
        for (std::size_t i = 0; i < frames; ++i) {
            while (wantsInput(phase)) {
                float left, right;
                if (!pull(left, right))
                    return i;
                push(left, right);
                phase = std::fmax(phase - 1.0, 0.0);
            }
            coefficientsAt(phase, coefficients);
            filter(coefficients, out[2 * i], out[2 * i + 1]);
            phase += step * speed;
        }
        return frames;
    }

private:
    static Lanes load(const float *p)
    {
        Lanes v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    static float total(Lanes v) { return (v[0] + v[1]) + (v[2] + v[3]); }
};

using StereoRateConverter = StereoRateConverterT<64, 256>;

} // namespace parv
