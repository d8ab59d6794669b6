// The stereo utility's frame work, run on the audio thread: fixed-size state, constant work per frame.

#include "effects/StereoProcessor.h"

#include "effects/EffectFrame.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace parv::effects {

namespace {

using Matrix = std::array<float, 4>; // left-from-left, left-from-right, right-from-left, right-from-right

// Each mode's output as coefficients of (L', R'), the swapped and inverted input.
Matrix modeMatrix(std::uint32_t mode, float width)
{
    switch (StereoMode(mode)) {
    case StereoMode::Stereo: {
        // The two coefficients sum to 1, so the mid passes unchanged while the side is scaled by
        // width: 0 gives 0.5 and 0.5 (mono), 1 gives 1 and 0 (untouched), 2 gives 1.5 and -0.5.
        const float a = 0.5f + 0.5f * width, b = 0.5f - 0.5f * width;
        return {a, b, b, a};
    }
    case StereoMode::Mono:
    case StereoMode::Mid: return {0.5f, 0.5f, 0.5f, 0.5f};
    case StereoMode::Left: return {1, 0, 1, 0};
    case StereoMode::Right: return {0, 1, 0, 1};
    case StereoMode::Side: return {0.5f, -0.5f, 0.5f, -0.5f};
    }
    return {1, 0, 0, 1};
}

// The mode's matrix composed with the swap and inversions, in coefficients of the raw L and R.
Matrix targetMatrix(const StereoSettings &s)
{
    const Matrix m = modeMatrix(s.mode, s.width);
    const float sL = s.invertLeft ? -1.0f : 1.0f, sR = s.invertRight ? -1.0f : 1.0f;
    // L' = pre[0]·L + pre[1]·R, R' = pre[2]·L + pre[3]·R.
    const Matrix pre = s.swap ? Matrix{0, sL, sR, 0} : Matrix{sL, 0, 0, sR};
    // Matrix product, mode after swap and inversion. With swap and invertLeft, pre is {0, -1, 1,
    // 0}; in Left mode that gives {0, -1, 0, -1}, the inverted right input on both sides.
    return {m[0] * pre[0] + m[1] * pre[2], m[0] * pre[1] + m[1] * pre[3],
            m[2] * pre[0] + m[3] * pre[2], m[2] * pre[1] + m[3] * pre[3]};
}

struct Products {
    double ll = 0, rr = 0, lr = 0;
};

} // namespace

struct StereoProcessor::Impl {
    // The ring holds a twentieth of a second, 2400 frames at 48000, and keeps that length.
    explicit Impl(int rate)
        : smoothing(glideCoefficient(rate))
        , ring(std::size_t(rate / 20))
    {
    }

    StereoSettings settings;
    Matrix matrix{1, 0, 0, 1};
    Matrix target{1, 0, 0, 1};
    float gain = 1.0f;
    float targetGain = 1.0f;
    float smoothing;
    std::vector<Products> ring;
    double sumLL = 0, sumRR = 0, sumLR = 0;
    std::uint64_t write = 0;
    std::uint64_t fill = 0;
    float correlation = 0.0f;
    bool correlationValid = false;

    void measure(float left, float right)
    {
        Products &slot = ring[write];
        const Products now{double(left) * left, double(right) * right, double(left) * right};
        // Replacing the oldest frame's products keeps each sum equal to the ring's total, up to
        // rounding, at constant cost. Slots not yet filled are zero, so nothing is subtracted
        // during the first lap.
        sumLL += now.ll - slot.ll;
        sumRR += now.rr - slot.rr;
        sumLR += now.lr - slot.lr;
        slot = now;
        write = write + 1 == ring.size() ? 0 : write + 1;
        fill = std::min<std::uint64_t>(fill + 1, ring.size());
        const double n = double(fill);
        // The floor is a mean square of 1e-12 (-120 dB) per side, scaled by the frames held, so
        // the division below never meets a near-zero sum.
        if (fill >= 32 && sumLL > n * 1e-12) {
            correlationValid = sumRR > n * 1e-12;
            correlation = correlationValid ? float(std::clamp(sumLR / std::sqrt(sumLL * sumRR), -1.0, 1.0)) : 0.0f;
        } else {
            correlationValid = false;
            correlation = 0.0f;
        }
    }
};

StereoProcessor::StereoProcessor(int sampleRate)
{
    requireEffectRate(sampleRate);
    impl_ = std::make_unique<Impl>(sampleRate);
}

StereoProcessor::~StereoProcessor() = default;

bool StereoProcessor::configure(const StereoSettings &s)
{
    // Every check comes before the first write, so a refused call leaves settings and targets as
    // they were.
    if (!withinZeroTo(s.width, 2.0f) || !finiteWithin(s.outputDb, -24.0f, 12.0f) || s.mode > 5)
        return false;
    Impl &d = *impl_;
    d.settings = s;
    d.targetGain = std::pow(10.0f, s.outputDb / 20.0f);
    d.target = targetMatrix(s);
    return true;
}

void StereoProcessor::reset()
{
    Impl &d = *impl_;
    d.correlation = 0.0f;
    d.correlationValid = false;
    // The ring, sums and both positions must be cleared together: a stale slot would later be
    // subtracted from sums that never included it.
    std::fill(d.ring.begin(), d.ring.end(), Products{});
    d.sumLL = d.sumRR = d.sumLR = 0;
    d.write = d.fill = 0;
    d.matrix = d.target;
    d.gain = d.targetGain;
}

void StereoProcessor::process(float &left, float &right)
{
    Impl &d = *impl_;
    const float l = safeSample(left), r = safeSample(right);
    left = l;
    right = r;
    // Glides advance even while disabled, so matrix and gain are already at or near their targets
    // when processing is enabled again.
    for (int i = 0; i < 4; ++i)
        d.matrix[i] += d.smoothing * (d.target[i] - d.matrix[i]);
    d.gain += d.smoothing * (d.targetGain - d.gain);
    if (d.settings.enabled) {
        const Matrix &m = d.matrix;
        left = safeSample(d.gain * (m[0] * l + m[1] * r));
        right = safeSample(d.gain * (m[2] * l + m[3] * r));
    }
    // Runs in both cases, so while disabled the correlation is that of the input.
    d.measure(left, right);
}

const StereoSettings &StereoProcessor::settings() const
{
    return impl_->settings;
}

float StereoProcessor::correlation() const
{
    return impl_->correlation;
}

bool StereoProcessor::correlationValid() const
{
    return impl_->correlationValid;
}

} // namespace parv::effects
