#pragma once

// The engine's stereo polyphase sample-rate converter: a windowed-sinc table of PHASES + 1 rows of TAPS
// floats, a history of the last TAPS input frames and a fractional read position. configure builds the
// table off the audio thread; read pulls input frames from a callable and never allocates, locks or
// waits. The output lags the input by TAPS / 2 input frames.

#include <parv/CpuFeatures.h>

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
    bool wide = false; // filter in eight-float registers: chosen by configure where the processor has AVX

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
        wide = wideFilterAvailable();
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
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        if (wide) {
            coefficientsAtWide(at, coefficients);
            return;
        }
#endif
        coefficientsAtNarrow(at, coefficients);
    }

    void coefficientsAtNarrow(double at, float *coefficients) const
    {
        const double position = at * PHASES;
        const int k = int(position);
        const float f = float(position - k);
        const float *lower = table[k];
        const float *upper = table[k + 1];
        for (int j = 0; j < TAPS; ++j)
            coefficients[j] = lower[j] + (upper[j] - lower[j]) * f;
    }

    // Both sides' output at the current history for the given coefficients.
    void filter(const float *coefficients, float &left, float &right) const
    {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        if (wide) {
            filterWide(coefficients, left, right);
            return;
        }
#endif
        filterNarrow(coefficients, left, right);
    }

    // Per side, four running vector sums of four taps each (tap j in partial sum j % 16), held in registers
    // so the additions overlap; each coefficient load serves both sides.
    void filterNarrow(const float *coefficients, float &left, float &right) const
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    using WideLanes = float __attribute__((vector_size(32)));

    // filterNarrow in eight-float registers: the same sixteen partial sums (taps j % 16 in 0..7 and 8..15),
    // each added in the same order, and the same final additions, so the bits are the same with half the
    // instructions. No FMA: a fused multiply-add would round differently.
    __attribute__((target("avx"))) void filterWide(const float *coefficients, float &left, float &right) const
    {
        const float *l = historyLeft + historyIndex, *r = historyRight + historyIndex;
        WideLanes l0{}, l1{}, r0{}, r1{};
        for (int j = 0; j < TAPS; j += 4 * kWidth) {
            WideLanes c0, c1, x0, x1, y0, y1;
            std::memcpy(&c0, coefficients + j, sizeof c0);
            std::memcpy(&c1, coefficients + j + 2 * kWidth, sizeof c1);
            std::memcpy(&x0, l + j, sizeof x0);
            std::memcpy(&x1, l + j + 2 * kWidth, sizeof x1);
            std::memcpy(&y0, r + j, sizeof y0);
            std::memcpy(&y1, r + j + 2 * kWidth, sizeof y1);
            l0 += c0 * x0;
            l1 += c1 * x1;
            r0 += c0 * y0;
            r1 += c1 * y1;
        }
        left = total(halves(l0) + halves(l1));
        right = total(halves(r0) + halves(r1));
    }

    // coefficientsAtNarrow eight taps at a time: each tap the same subtraction, product and sum, so the
    // same bits (no FMA here either).
    __attribute__((target("avx"))) void coefficientsAtWide(double at, float *coefficients) const
    {
        const double position = at * PHASES;
        const int k = int(position);
        const float f = float(position - k);
        const float *lower = table[k];
        const float *upper = table[k + 1];
        const WideLanes fraction = {f, f, f, f, f, f, f, f};
        for (int j = 0; j < TAPS; j += 2 * kWidth) {
            WideLanes a, b;
            std::memcpy(&a, lower + j, sizeof a);
            std::memcpy(&b, upper + j, sizeof b);
            const WideLanes c = a + (b - a) * fraction;
            std::memcpy(coefficients + j, &c, sizeof c);
        }
    }
#endif

    // Whether filter takes the wide form on this processor.
    static bool wideFilterAvailable()
    {
        return cpuHasAvx();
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The low four floats plus the high four: the narrow form's (l0 + l1) or (l2 + l3).
    __attribute__((target("avx"))) static Lanes halves(WideLanes v)
    {
        Lanes low, high;
        std::memcpy(&low, &v, sizeof low);
        std::memcpy(&high, reinterpret_cast<const char *>(&v) + sizeof low, sizeof high);
        return low + high;
    }
#endif
};

using StereoRateConverter = StereoRateConverterT<64, 256>;

} // namespace parv
