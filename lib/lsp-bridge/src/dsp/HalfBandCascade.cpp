#include "dsp/HalfBandCascade.h"

#include "dsp/DspMath.h"
#include "dsp/HalfBandConvolve.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace parv::lsp::dsp {

void HalfBandCascade::Stage::design(uint32_t taps, double beta)
{
    halfTaps = taps;
    // Windowed sinc with its cut-off at a quarter of the stage's output rate: the taps at odd
    // distances d = 2i + 1 from the centre, sin(pi d / 2) / (pi d), each side; the window spans
    // the filter's 4 x halfTaps - 1 taps.
    const double half = double(2 * taps); // distance from the centre to the window's end
    const double norm = besselI0(beta);
    double g[kMaxHalfTaps];
    double sum = 0.0;
    for (uint32_t i = 0; i < taps; ++i) {
        const double d = double(2 * i + 1);
        const double r = d / half;
        const double w = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        g[i] = std::sin(M_PI * d * 0.5) / (M_PI * d) * w;
        sum += 2.0 * g[i];
    }
    // Both sides together carry one half at DC.
    for (uint32_t i = 0; i < taps; ++i) {
        const float v = float(g[i] * 0.5 / sum);
        kernel[taps + i] = v;
        kernel[taps - 1 - i] = v;
    }
    convolve = halfband::chooseConvolve();
    pairPeaks = halfband::choosePairPeaks();
    clear();
}

void HalfBandCascade::Stage::clear()
{
    std::fill(std::begin(up), std::end(up), 0.0f);
    std::fill(std::begin(odd), std::end(odd), 0.0f);
    std::fill(std::begin(even), std::end(even), 0.0f);
}

void HalfBandCascade::Stage::interpolate(const float* in, uint32_t n, float* out)
{
    // Window of input j, oldest first: up[j .. j + 2 x halfTaps); the point between its two
    // middle samples is interpolated, the earlier of them passes as it is.
    const uint32_t taps = 2 * halfTaps, history = taps - 1;
    if (in != up + history)
        std::copy_n(in, n, up + history);
    float points[4 * kChunk];
    convolve(kernel, taps, up, n, points);
    halfband::interleave(up + halfTaps - 1, points, n, out);
    std::copy_n(up + n, history, up);
}

void HalfBandCascade::Stage::interpolatePeaks(const float* in, uint32_t n, uint32_t group, float* peaks)
{
    const uint32_t taps = 2 * halfTaps, history = taps - 1;
    if (in != up + history)
        std::copy_n(in, n, up + history);
    float points[4 * kChunk];
    convolve(kernel, taps, up, n, points);
    pairPeaks(up + halfTaps - 1, points, group, n / group, peaks);
    std::copy_n(up + n, history, up);
}

void HalfBandCascade::Stage::decimate(const float* in, uint32_t n, float* out)
{
    // Output j: the even input of halfTaps - 1 pairs before pair j on the centre, and the odd
    // inputs around it.
    const uint32_t taps = 2 * halfTaps, history = taps - 1, delay = halfTaps - 1;
    for (uint32_t j = 0; j < n; ++j) {
        even[delay + j] = in[2 * j];
        odd[history + j] = in[2 * j + 1];
    }
    convolve(kernel, taps, odd, n, out);
    for (uint32_t j = 0; j < n; ++j)
        out[j] += 0.5f * even[j];
    std::copy_n(odd + n, history, odd);
    std::copy_n(even + n, delay, even);
}

float HalfBandCascade::Pad::process(float x)
{
    if (length == 0)
        return x;
    const float y = ring[pos];
    ring[pos] = x;
    pos = pos + 1 == length ? 0 : pos + 1;
    return y;
}

const float* HalfBandCascade::Pad::run(const float* in, float* out, uint32_t n)
{
    if (length == 0)
        return in;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = process(in[i]);
    return out;
}

bool HalfBandCascade::configure(uint32_t factor, const Design& design, uint32_t delay)
{
    const int stages = factor == 2 ? 1 : factor == 4 ? 2 : factor == 8 ? 3 : 0;
    if (stages == 0)
        return false;
    // Delays, in high-rate samples: stage s (rate 2^(s+1) x base) delays halfTaps of its input
    // samples going up and halfTaps - 1 of its output samples going down.
    uint32_t up = 0, down = 0;
    for (int s = 0; s < stages; ++s) {
        const uint32_t m = design.halfTaps[s];
        const uint32_t unit = factor >> s; // high-rate samples per sample at the stage's low side
        if (m == 0 || m > kMaxHalfTaps || m % 2 != 0)
            return false;
        up += m * unit;
        down += (m - 1) * unit;
    }
    if (up % factor != 0 || up / factor > delay || factor * delay - down > Pad::kMax)
        return false;
    factor_ = factor;
    stages_ = stages;
    for (int s = 0; s < stages; ++s)
        stage_[s].design(design.halfTaps[s], design.beta);
    upPad_.length = delay - up / factor;
    downPad_.length = factor * delay - down;
    reset();
    return true;
}

void HalfBandCascade::reset()
{
    for (Stage& s : stage_)
        s.clear();
    for (Pad* p : {&upPad_, &downPad_}) {
        std::fill(std::begin(p->ring), std::end(p->ring), 0.0f);
        p->pos = 0;
    }
}

void HalfBandCascade::upsample(const float* in, float* out, uint32_t frames)
{
    // Breadth first through the stages, a chunk at a time.
    float a[kChunk];
    for (uint32_t done = 0; done < frames;) {
        uint32_t n = std::min(kChunk, frames - done);
        const float* from = upPad_.run(in + done, a, n);
        // Each stage writes into the next one's line, the last one straight into out.
        for (int s = 0; s < stages_; ++s) {
            float* to = s + 1 == stages_ ? out + size_t(done) * factor_ : stage_[s + 1].line();
            stage_[s].interpolate(from, n, to);
            n *= 2;
            from = to;
        }
        done += n / factor_;
    }
}

void HalfBandCascade::upsamplePeaks(const float* in, float* peaks, uint32_t frames)
{
    float a[kChunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t chunk = std::min(kChunk, frames - done);
        uint32_t n = chunk;
        const float* from = upPad_.run(in + done, a, n);
        for (int s = 0; s + 1 < stages_; ++s) {
            float* to = stage_[s + 1].line();
            stage_[s].interpolate(from, n, to);
            n *= 2;
            from = to;
        }
        stage_[stages_ - 1].interpolatePeaks(from, n, factor_ / 2, peaks + done);
        done += chunk;
    }
}

void HalfBandCascade::downsample(const float* in, float* out, uint32_t frames)
{
    float a[8 * kChunk], b[8 * kChunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t chunk = std::min(kChunk, frames - done);
        uint32_t n = chunk * factor_;
        const float* x = in + size_t(done) * factor_;
        for (uint32_t i = 0; i < n; ++i)
            a[i] = downPad_.process(x[i]);
        float* from = a;
        float* to = b;
        for (int s = stages_; s-- > 0;) {
            n /= 2;
            stage_[s].decimate(from, n, to);
            std::swap(from, to);
        }
        std::copy_n(from, chunk, out + done);
        done += chunk;
    }
}

} // namespace parv::lsp::dsp
