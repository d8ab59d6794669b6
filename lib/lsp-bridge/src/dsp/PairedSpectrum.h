#pragma once

// Two real channels carried as one complex signal, z = left + i·right, so that one complex transform does the
// work of two real ones: the rows that pack the channels, take each channel's power out of the shared spectrum,
// apply one real curve to both and unpack them again (audio thread; pure, no allocation). Always inlined, so
// that each instruction set's unit (dsp/SpectralPasses*.cpp) has its own form. The spectrum holds n complex
// bins; bin n - k of a channel is the conjugate of its bin k.

#include <cstdint>

namespace parv::lsp::dsp {

// out[2i] = a[i] · w[i] and out[2i + 1] = b[i] · w[i] for i in [0, count).
[[gnu::always_inline]] inline void windowPairRow(const float* a, const float* b, const float* w, float* out,
                                                 uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        out[2 * i] = a[i] * w[i];
        out[2 * i + 1] = b[i] * w[i];
    }
}

// live[k] += (|X[k]|² - live[k]) · alpha for k in [from, to) within [0, n/2], X the channel's spectrum (0 the real
// part of z, 1 its imaginary part): X[k] = (Z[k] + conj Z[n-k]) / 2 for the first, (Z[k] - conj Z[n-k]) / 2i for the
// second.
template <uint32_t kChannel>
[[gnu::always_inline]] inline void pairPowers(const float* z, float* live, uint32_t n, float alpha, uint32_t from,
                                              uint32_t to)
{
    for (uint32_t k = from; k < to; ++k) {
        const uint32_t m = (n - k) & (n - 1);
        const float a = z[2 * k], b = z[2 * k + 1], c = z[2 * m], d = z[2 * m + 1];
        // ((a + c) + (b - d) i) / 2, or ((b + d) - (a - c) i) / 2.
        const float re = 0.5f * (kChannel == 0 ? a + c : b + d);
        const float im = 0.5f * (kChannel == 0 ? b - d : a - c);
        live[k] += ((re * re + im * im) - live[k]) * alpha;
    }
}
[[gnu::always_inline]] inline void pairPowerRow(const float* z, float* live, uint32_t n, float alpha, uint32_t channel,
                                                uint32_t from, uint32_t to)
{
    channel == 0 ? pairPowers<0>(z, live, n, alpha, from, to) : pairPowers<1>(z, live, n, alpha, from, to);
}

// Both channels from one read of z: the first's power blended into live as pairPowers<0> does, the second's
// |X[k]|² written to power, for blendPowerRow to blend in later (the curve reads the second channel's row
// before this hop's power reaches it).
[[gnu::always_inline]] inline void bothPairPowers(const float* z, float* live, float* power, uint32_t n, float alpha,
                                                  uint32_t from, uint32_t to)
{
    for (uint32_t k = from; k < to; ++k) {
        const uint32_t m = (n - k) & (n - 1);
        const float a = z[2 * k], b = z[2 * k + 1], c = z[2 * m], d = z[2 * m + 1];
        const float re0 = 0.5f * (a + c), im0 = 0.5f * (b - d);
        const float re1 = 0.5f * (b + d), im1 = 0.5f * (a - c);
        live[k] += ((re0 * re0 + im0 * im0) - live[k]) * alpha;
        power[k] = re1 * re1 + im1 * im1;
    }
}
// live[k] += (power[k] - live[k]) · alpha for k in [from, to).
[[gnu::always_inline]] inline void blendPowers(float* live, const float* power, float alpha, uint32_t from, uint32_t to)
{
    for (uint32_t k = from; k < to; ++k)
        live[k] += (power[k] - live[k]) * alpha;
}

// Bin k and bin n - k of z times g[k] (k in [0, n/2]): one real, even curve on both channels.
[[gnu::always_inline]] inline void mirroredGainsRow(float* z, const float* g, uint32_t n)
{
    for (uint32_t k = 0; k <= n / 2; ++k) {
        z[2 * k] *= g[k];
        z[2 * k + 1] *= g[k];
    }
    for (uint32_t k = n / 2 + 1; k < n; ++k) {
        z[2 * k] *= g[n - k];
        z[2 * k + 1] *= g[n - k];
    }
}

// Each channel's accumulator shifted one hop down, plus its samples of the pair (pair[2k] for the first,
// pair[2k + 1] for the second) · window · norm.
[[gnu::always_inline]] inline void overlapAddPairRow(float* first, float* second, const float* pair,
                                                     const float* window, float norm, uint32_t from, uint32_t n,
                                                     uint32_t hop)
{
    for (uint32_t k = from; k < n; ++k) {
        const bool shifted = k < n - hop;
        first[k] = (shifted ? first[k + hop] : 0.0f) + pair[2 * k] * window[k] * norm;
        second[k] = (shifted ? second[k + hop] : 0.0f) + pair[2 * k + 1] * window[k] * norm;
    }
}

} // namespace parv::lsp::dsp
