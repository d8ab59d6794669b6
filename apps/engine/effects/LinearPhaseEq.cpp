// The linear-phase equaliser: preparation (preparing thread) and the audio-thread calls, which only
// forward to the convolution and keep the block's level statistics.

#include "effects/LinearPhaseEq.h"

#include "effects/dsp/ByteBudget.h"
#include "effects/dsp/LinearPhaseConvolution.h"
#include "effects/dsp/LinearPhaseDesign.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace parv {

// Turns equaliser settings into a fixed set of filter taps and runs audio through them, one stereo
// frame at a time. Preparation designs the taps, reserves their memory in a shared budget and
// builds the convolution from them. Each processed frame is metered before and after the
// convolution, and the level readings cover the frames since the last beginBlock. Latency, tail
// and response queries are all worked out from the stored taps.
struct LinearPhaseEq::Impl {
    VoiceSettings settings;
    int rate = 0;
    float verifiedErrorDb = 0.0f;
    std::vector<double> coefficients;
    std::size_t stateBytes = 0;
    ByteBudget::Reservation reservation;
    LinearPhaseConvolution convolution;

    struct Levels {
        std::array<float, 2> peak{};
        std::array<double, 2> sumSquares{};
    };
    Levels input, output;
    std::uint64_t frames = 0;

    // Members initialise in declaration order, so coefficients must stay declared before
    // convolution, which is built from that member and not from the moved-from design.
    Impl(const VoiceSettings &s, int r, linearphase::Design &&design, std::size_t bytes,
         ByteBudget::Reservation &&held)
        : settings(s), rate(r), verifiedErrorDb(float(design.errorDb)), coefficients(std::move(design.taps)),
          stateBytes(bytes), reservation(std::move(held)), convolution(coefficients, r)
    {
    }
};

namespace {

void accumulate(LinearPhaseEq::Impl::Levels &levels, float left, float right)
{
    const float v[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        // Without this substitution a single NaN would stay in the running sum and spoil the RMS
        // for the rest of the block.
        const float s = std::isfinite(v[c]) ? v[c] : 0.0f;
        levels.peak[c] = std::max(levels.peak[c], std::fabs(s));
        levels.sumSquares[c] += double(s) * s;
    }
}

StereoMeter reading(const LinearPhaseEq::Impl::Levels &levels, std::uint64_t frames)
{
    StereoMeter m;
    for (int c = 0; c < 2; ++c) {
        m.peak[c] = levels.peak[c];
        // Four frames of 0.5 sum to 1.0, and sqrt(1.0 / 4) gives 0.5; the zero-frame case avoids
        // 0/0 right after beginBlock.
        m.rms[c] = frames ? float(std::sqrt(levels.sumSquares[c] / double(frames))) : 0.0f;
    }
    return m;
}

} // namespace

std::unique_ptr<LinearPhaseEq> LinearPhaseEq::prepare(const VoiceSettings &settings, int sampleRate, Error *error)
{
    if (error)
        *error = None;
    ByteBudget &budget = linearPhaseBudget();
    linearphase::Design design =
        linearphase::design(settings, sampleRate, linearphase::kMaxTaps, budget, linearphase::kDesignTimeLimit);
    if (design.error) {
        // The design's error number is cast straight across, so its codes must keep the same
        // values as Error.
        if (error)
            *error = Error(design.error);
        return nullptr;
    }
    // Counts capacity, not size, because that is what the vector really occupies; it must be read
    // before the design is moved away below.
    const std::size_t bytes = design.taps.capacity() * sizeof(double)
                              + LinearPhaseConvolution::stateBytes(design.taps.size());
    ByteBudget::Reservation held = budget.reserve(bytes);
    auto impl = std::make_unique<Impl>(settings, sampleRate, std::move(design), bytes, std::move(held));
    return std::unique_ptr<LinearPhaseEq>(new LinearPhaseEq(std::move(impl)));
}

LinearPhaseEq::LinearPhaseEq(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinearPhaseEq::~LinearPhaseEq() = default;
LinearPhaseEq::LinearPhaseEq(LinearPhaseEq &&) noexcept = default;
LinearPhaseEq &LinearPhaseEq::operator=(LinearPhaseEq &&) noexcept = default;

void LinearPhaseEq::process(float &left, float &right)
{
    accumulate(impl_->input, left, right);
    impl_->convolution.process(left, right);
    accumulate(impl_->output, left, right);
    ++impl_->frames;
}

void LinearPhaseEq::reset()
{
    impl_->convolution.reset();
    beginBlock();
}

void LinearPhaseEq::beginBlock()
{
    impl_->input = {};
    impl_->output = {};
    impl_->frames = 0;
}

bool LinearPhaseEq::adoptHistory(LinearPhaseEq &previous)
{
    // The self check comes first, so the convolution is not asked to adopt its own history.
    return &previous != this && impl_->convolution.adoptHistory(previous.impl_->convolution);
}

ModuleMeter LinearPhaseEq::meter() const
{
    ModuleMeter m;
    m.input = reading(impl_->input, impl_->frames);
    m.output = reading(impl_->output, impl_->frames);
    return m;
}

int LinearPhaseEq::latencyFrames() const
{
    // The delay of the middle tap plus a fixed 256 frames: 1023 taps give 511 + 256 = 767.
    return int((impl_->coefficients.size() - 1) / 2 + 256);
}

int LinearPhaseEq::tailFrames() const
{
    return int(impl_->coefficients.size() + 255);
}

std::size_t LinearPhaseEq::taps() const
{
    return impl_->coefficients.size();
}

float LinearPhaseEq::verifiedErrorDb() const
{
    return impl_->verifiedErrorDb;
}

double LinearPhaseEq::responseDb(double hz) const
{
    if (!std::isfinite(hz) || hz < 0.0 || hz > impl_->rate / 2.0)
        return std::numeric_limits<double>::quiet_NaN();
    // Radians per sample: 1000 Hz at a rate of 48000 becomes about 0.1309.
    const double w = 2.0 * std::numbers::pi * hz / impl_->rate;
    double amplitude = 0.0;
    linearphase::zeroPhaseAmplitudes(impl_->coefficients, &w, 1, &amplitude);
    // The zero-phase amplitude can be negative, hence fabs; the floor keeps log10 away from zero
    // and limits the result to -240 dB.
    return 20.0 * std::log10(std::max(std::fabs(amplitude), 1e-12));
}

const std::vector<double> &LinearPhaseEq::coefficients() const
{
    return impl_->coefficients;
}

const VoiceSettings &LinearPhaseEq::settings() const
{
    return impl_->settings;
}

std::size_t LinearPhaseEq::stateBytes() const
{
    return impl_->stateBytes;
}

} // namespace parv
