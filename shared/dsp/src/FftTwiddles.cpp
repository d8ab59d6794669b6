// Tables of the FFT plans, built on the configuring thread.

#include "FftTwiddles.h"

#include <cmath>
#include <numbers>

namespace parv::dsp {

template <typename T>
std::vector<T> unitRoots(std::size_t n, std::size_t count)
{
    std::vector<T> out(2 * count);
    const long double turn = 2.0L * std::numbers::pi_v<long double> / (long double)n;
    if (n < 8) {
        for (std::size_t k = 0; k < count; ++k) {
            out[2 * k] = T(std::cos(turn * (long double)k));
            out[2 * k + 1] = T(-std::sin(turn * (long double)k));
        }
        return out;
    }
    const std::size_t quarter = n / 4;
    const std::size_t eighth = n / 8;
    std::vector<long double> cosines(eighth + 1), sines(eighth + 1);
    for (std::size_t r = 0; r <= eighth; ++r) {
        cosines[r] = std::cos(turn * (long double)r);
        sines[r] = std::sin(turn * (long double)r);
    }
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t r = k % quarter;
        // cos and sin of 2πr/n, the second octant mirrored from the first.
        long double c = r <= eighth ? cosines[r] : sines[quarter - r];
        long double s = r <= eighth ? sines[r] : cosines[quarter - r];
        for (std::size_t q = k / quarter; q > 0; --q) { // each quarter turn: (c, s) -> (-s, c)
            const long double t = c;
            c = -s;
            s = t;
        }
        out[2 * k] = T(c);
        out[2 * k + 1] = T(-s);
    }
    return out;
}

template <typename T>
void FftTwiddles<T>::build(std::size_t n)
{
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n)
        ++bits;
    reversed.assign(n, 0);
    for (std::size_t i = 1; i < n; ++i)
        reversed[i] = (reversed[i >> 1] >> 1) | std::uint32_t((i & 1u) << (bits - 1));

    const std::size_t first = bits % 2 ? 2 : 4;
    std::size_t total = 0;
    for (std::size_t m = first; m < n; m *= 4)
        total += 6 * m;
    passes.assign(total, T(0));
    if (total == 0)
        return;
    const std::vector<T> roots = unitRoots<T>(n, n);
    T* out = passes.data();
    for (std::size_t m = first; m < n; m *= 4) {
        const std::size_t step = n / (4 * m); // w = e^(-2πi/4m) is roots[step]
        for (std::size_t power = 1; power <= 3; ++power) {
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t k = power * j * step;
                out[2 * j] = roots[2 * k];
                out[2 * j + 1] = roots[2 * k + 1];
            }
            out += 2 * m;
        }
    }
}

template std::vector<float> unitRoots<float>(std::size_t, std::size_t);
template std::vector<double> unitRoots<double>(std::size_t, std::size_t);
template struct FftTwiddles<float>;
template struct FftTwiddles<double>;

} // namespace parv::dsp
