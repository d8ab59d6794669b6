// Audio thread for process and reset: no allocation, no lock, no throw. Construction and the two
// prepare calls belong to the control side.
#include "effects/pro/ProVoiceProcessor.h"

#include "effects/ResonanceSuppressor.h"
#include "effects/VoiceTransformProcessor.h"
#include "effects/pro/DenoiseWorker.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace parv::pro {

namespace {

// Called from the initialiser list, so an unsupported rate ends construction with an exception.
int supportedRate(int sampleRate)
{
    if (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000)
        throw std::invalid_argument("supported sample rate");
    return sampleRate;
}

// Reports a bad sample instead of repairing it as guardSample does; exactly ±64 still passes.
bool inBounds(float x)
{
    return std::isfinite(x) && std::fabs(x) <= kSampleLimit;
}

} // namespace

// Both delay lines hold interleaved stereo, hence the factor 2. The pre-delay line has one frame
// more than its 250 ms maximum (12001 at 48 kHz), so the longest delay never lands on the frame
// just written.
ProVoiceProcessor::ProVoiceProcessor(int sampleRate)
    : sampleRate_(supportedRate(sampleRate))
    , eq_(sampleRate)
    , autoLevel_(sampleRate)
    , deesser_(sampleRate)
    , multiband_(sampleRate)
    , resonance_(std::make_unique<effects::ResonanceSuppressor>(sampleRate, effects::ResonanceQuality::Low))
    , convolution_(sampleRate, kConvolutionBlock)
    , voiceActivity_(sampleRate)
    , dryDelay_(2 * kConvolutionBlock, 0.0f)
    , preDelayLine_(2 * static_cast<std::size_t>(sampleRate / 4 + 1), 0.0f)
{
    // Brings the units in line with the default settings_, so process can run before the first
    // configure.
    const UnitSettings units = deriveUnitSettings(settings_);
    eq_.configure(units.eq);
    autoLevel_.configure(units.autoLevel);
    deesser_.configure(units.deesser);
    multiband_.configure(units.multiband);
    resonance_->configure(units.resonance);
}

ProVoiceProcessor::~ProVoiceProcessor() = default;

// The flag latches: neither process nor reset clears it, and process outputs silence while it is
// set.
void ProVoiceProcessor::fault()
{
    faulted_ = true;
    faultCode_ = kRuntimeFault;
}

// Refused from the first process call on, even if the chain was disabled during that call.
bool ProVoiceProcessor::prepareIr(std::span<const float> left, std::span<const float> right, int sampleRate)
{
    if (started_)
        return false;
    return convolution_.prepare(left, right, sampleRate);
}

bool ProVoiceProcessor::prepareDenoise(const std::string &libraryPath, const std::string &modelPath)
{
    if (sampleRate_ != 48000 || started_)
        return false;
    // Replaces any earlier worker even when preparation fails; configure then refuses
    // denoiseEnabled with kDenoiseNotPrepared.
    denoise_ = DenoiseWorker::prepare(libraryPath, modelPath);
    return denoise_ != nullptr;
}

void ProVoiceProcessor::reverb(float &left, float &right)
{
    // Reading a slot before overwriting it delays the dry signal by exactly kConvolutionBlock
    // frames. This must happen before convolution_.process, which puts the wet signal into left
    // and right.
    const std::size_t dry = 2 * dryIndex_;
    const float dryLeft = dryDelay_[dry];
    const float dryRight = dryDelay_[dry + 1];
    dryDelay_[dry] = left;
    dryDelay_[dry + 1] = right;
    dryIndex_ = (dryIndex_ + 1) % kConvolutionBlock;

    convolution_.process(left, right);

    const std::uint64_t size = preDelayLine_.size() / 2;
    preDelayLine_[2 * preDelayIndex_] = left;
    preDelayLine_[2 * preDelayIndex_ + 1] = right;
    // The current frame is written first, so a pre-delay of 0 reads it straight back. Adding size
    // before subtracting keeps the unsigned sum from wrapping: index 5, size 12001 and delay 960
    // read frame 11046.
    const std::uint64_t read = (preDelayIndex_ + size - static_cast<std::uint64_t>(preDelayFrames_)) % size;
    float wetLeft = preDelayLine_[2 * read];
    float wetRight = preDelayLine_[2 * read + 1];
    preDelayIndex_ = (preDelayIndex_ + 1) % size;

    wetLeft = dampingFilter_.tick(wetLeft, 0);
    wetRight = dampingFilter_.tick(wetRight, 1);
    // Width scales only the side signal: 0 makes the wet part mono, 1 leaves it as it is and 2
    // doubles the difference.
    const float mid = (wetLeft + wetRight) * 0.5f;
    const float side = (wetLeft - wetRight) * 0.5f * settings_.reverbWidth;
    // A linear crossfade in which the output gain touches the wet part alone. At space 0 only the
    // dry signal is heard, still delayed by the block.
    const float wet = reverbGain_ * settings_.space;
    const float keep = 1.0f - settings_.space;
    left = (mid + side) * wet + dryLeft * keep;
    right = (mid - side) * wet + dryRight * keep;
}

void ProVoiceProcessor::process(float &left, float &right)
{
    // Set before any early return, so a disabled or faulted chain also locks its structure.
    started_ = true;
    if (faulted_) {
        left = right = 0.0f;
        return;
    }
    if (!settings_.enabled)
        return;
    // Tested before any unit runs, so a bad input sample cannot enter filter or envelope state.
    if (!inBounds(left) || !inBounds(right)) {
        fault();
        left = right = 0.0f;
        return;
    }
    measurements_.inputPeak = std::max({measurements_.inputPeak, std::fabs(left), std::fabs(right)});

    if (settings_.denoiseEnabled && !denoise_->process(left, right)) {
        fault();
        left = right = 0.0f;
        return;
    }

    eq_.process(left, right);
    // The voice decision hears the equalised signal, before anything that reacts to it.
    voiceActive_ = voiceActivity_.update(left, right);

    if (settings_.resonanceEnabled) {
        resonance_->process(left, right);
        // The suppressor reports a reduction as a negative number; it is kept here as positive dB,
        // which the budget below subtracts.
        measurements_.resonanceReductionDb = std::max(0.0f, -resonance_->telemetry().reductionDb);
    } else {
        measurements_.resonanceReductionDb = 0.0f;
    }

    // Takes the equaliser's gliding gain, not its target, so the budget follows the cut really in
    // force. A 4 dB limit less 1.5 dB of suppression and a 1 dB shelf cut leaves 1.5 dB.
    const float budget = std::max(0.0f, settings_.maxHighReductionDb - measurements_.resonanceReductionDb
                                             - std::max(0.0f, -eq_.currentHighDb()));
    deesser_.process(left, right, voiceActive_, budget);

    // The louder channel, right on a tie, drives one gain for both, which keeps the stereo
    // balance.
    const float gain = autoLevel_.process(std::fabs(right) >= std::fabs(left) ? right : left, voiceActive_);
    left *= gain;
    right *= gain;

    multiband_.process(left, right);

    if (transformOn())
        transform_->process(left, right);

    // Blends the clean signal with a tanh curve. k must match the one configure used for
    // saturationNorm_.
    if (const float s = settings_.saturation; s > 0.0f) {
        const float k = 4.0f * s + 1.0f;
        left = (1.0f - s) * left + s * std::tanh(k * left) * saturationNorm_;
        right = (1.0f - s) * right + s * std::tanh(k * right) * saturationNorm_;
    }

    if (settings_.convolutionEnabled)
        reverb(left, right);

    // Catches what the units themselves produced. A rejected frame is silenced and left out of the
    // output peak.
    if (!inBounds(left) || !inBounds(right)) {
        fault();
        left = right = 0.0f;
        return;
    }
    measurements_.outputPeak = std::max({measurements_.outputPeak, std::fabs(left), std::fabs(right)});
    measurements_.deesserReductionDb = deesser_.reductionDb();
    for (int b = 0; b < MultibandCompressor::kMaxBands; ++b)
        measurements_.bandReductionDb[b] = multiband_.reductionDb(b);
}

// Clears signal history but keeps settings_, the damping coefficients and started_. The structural
// switches therefore stay locked, while multiband_.reset() frees the band count and crossovers for
// a new configure.
void ProVoiceProcessor::reset()
{
    eq_.reset();
    autoLevel_.reset();
    deesser_.reset();
    multiband_.reset();
    resonance_->reset();
    if (transform_)
        transform_->reset();
    convolution_.reset();
    dampingFilter_.clear();
    std::fill(dryDelay_.begin(), dryDelay_.end(), 0.0f);
    std::fill(preDelayLine_.begin(), preDelayLine_.end(), 0.0f);
    dryIndex_ = preDelayIndex_ = 0;
    voiceActivity_.reset();
    voiceActive_ = false;
    // The denoise hand-off counts blocks since its start and cannot begin again.
    if (started_ && settings_.denoiseEnabled)
        fault();
}

std::uint32_t ProVoiceProcessor::latencyFrames() const
{
    // A disabled chain returns its input at once, so it adds no delay.
    if (!settings_.enabled)
        return 0;
    std::uint32_t frames = 0;
    if (settings_.denoiseEnabled)
        frames += kDenoiseLatencyFrames;
    if (transformOn() && transform_)
        frames += static_cast<std::uint32_t>(transform_->latencyFrames());
    if (settings_.convolutionEnabled)
        frames += convolution_.latencyFrames();
    return frames;
}

std::uint32_t ProVoiceProcessor::tailFrames() const
{
    // The stages run in series, so their tails add up. The reverb part also counts the pre-delay,
    // the convolution's latency and a further 50 ms (2400 frames at 48 kHz).
    std::uint32_t frames = 0;
    if (settings_.convolutionEnabled)
        frames += convolution_.tailFrames() + static_cast<std::uint32_t>(preDelayFrames_) + convolution_.latencyFrames()
            + static_cast<std::uint32_t>(sampleRate_ / 20);
    if (settings_.resonanceEnabled)
        frames += static_cast<std::uint32_t>(resonance_->tailFrames());
    if (transformOn() && transform_)
        frames += static_cast<std::uint32_t>(transform_->tailFrames());
    return frames;
}

} // namespace parv::pro
