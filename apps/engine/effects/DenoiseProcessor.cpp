// The "denoise" effect processor. prepare and the constructor run on the preparing thread (they allocate);
// configure, reset, beginBlock, process and the readings run on the audio producer thread and allocate,
// lock and wait for nothing.

#include "effects/DenoiseProcessor.h"

#include "effects/DenoiseAdapter.h"
#include "effects/DenoiseRateState.h"
#include "effects/RnnoiseState.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace parv {

namespace {

constexpr std::int32_t kGateHoldFrames = 14400; // 300 ms at 48 kHz without speech before the gate closes
// Has to equal the adapter's ring length, since this is the delay reported at 48 kHz.
constexpr std::int32_t kModelLatency = 960;

bool standardRate(int rate)
{
    return rate == 44100 || rate == 48000 || rate == 96000;
}

bool within(float x, float low, float high)
{
    return std::isfinite(x) && x >= low && x <= high;
}

// Clamps where prepare refuses, because configure has no way to report an error. A non-finite
// strength becomes 1, a non-finite attenuation 0 and an unknown mode 0.
DenoiseProcessor::Settings normalized(DenoiseProcessor::Settings s)
{
    s.strength = std::isfinite(s.strength) ? std::clamp(s.strength, 0.0f, 1.0f) : 1.0f;
    s.residualAttenuationDb = std::isfinite(s.residualAttenuationDb) ? std::clamp(s.residualAttenuationDb, 0.0f, 12.0f)
                                                                     : 0.0f;
    if (s.mode > 1)
        s.mode = 0;
    return s;
}

bool gated(const DenoiseProcessor::Settings &s)
{
    return s.enabled && s.residualAttenuationDb > 0.0f;
}

} // namespace

struct DenoiseProcessor::Impl
{
    // The adapter's state plus one speech value and one smoothed wet share per channel.
    struct State : voice::DenoiseAdapterState
    {
        // The adapter finds these members by name at compile time. It writes both channels'
        // probabilities to speech after each model block, and moves wet towards wetTarget on each
        // frame.
        std::array<float, 2> speech{};
        std::array<float, 2> wet{};
        std::array<float, 2> wetTarget{};
    };
    using RateState = DenoiseRateState;

    Impl() = default;
    // Either model may be null when prepare gives up halfway.
    ~Impl()
    {
        if (state.denoiseLeft)
            rnnoise_destroy(state.denoiseLeft);
        if (state.denoiseRight)
            rnnoise_destroy(state.denoiseRight);
    }
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    void processAt48(float &left, float &right);
    // The gate's gain step for one channel; returns the factor for this frame.
    float gate(int channel);

    State state;
    Settings settings;
    int sampleRate = 48000;
    // Null at 48 kHz, which is how process and the latency readings choose the direct path.
    std::unique_ptr<RateState> rateState;
    std::array<float, 2> alignedDry{};
    // Carries only the on switch and the strength to the adapter.
    VoiceSettings voice;
    float smoothing = 0.00260078907f;  // 8 ms one-pole at 48 kHz
    float highCut = 0.407615185f;      // one-pole low-pass near 4 kHz at 48 kHz
    float highRestore = 0.0f;
    std::array<float, 2> highLow{};
    std::array<float, 2> removed{};
    std::array<float, 2> gateGain{1.0f, 1.0f};
    std::array<std::int32_t, 2> gateHold{};
    float floorGain = 1.0f;
    float gateRise = 0.0206178427f;    // about 1 ms at 48 kHz
    float gateFall = 0.000104188919f;  // about 200 ms at 48 kHz
    // Mutable because meter() fills in the RMS and reduction values when asked.
    mutable Meter meter;
    std::array<double, 2> dryEnergy{};
    std::array<double, 2> outputEnergy{};
    std::uint64_t meterFrames = 0;
    std::int32_t framesAt48 = 0;
};

// Speech of at least 0.1 opens the gate and refills the hold; once the hold runs out, the gain
// falls towards the floor. A NaN probability counts as no speech.
float DenoiseProcessor::Impl::gate(int c)
{
    float &g = gateGain[c];
    std::int32_t &hold = gateHold[c];
    float target = 1.0f;
    if (gated(settings)) {
        // Strength scales the depth of the gate: 12 dB gives a floorGain of 0.251, and at strength
        // 0.5 the target is 0.626.
        const float floorTarget = 1.0f + (floorGain - 1.0f) * settings.strength;
        if (state.speech[c] >= 0.1f) {
            hold = kGateHoldFrames;
        } else if (hold > 0) {
            --hold;
            // The frame that brings the hold to 0 already closes, so the gate stays open for 14399
            // frames after the last speech frame.
            target = hold > 0 ? 1.0f : floorTarget;
        } else {
            target = floorTarget;
        }
    } else {
        // A gate switched off while closed glides back up to 1 first; only then is this shortcut
        // taken.
        if (g == 1.0f)
            return 1.0f;
        if (hold > 0)
            --hold;
    }
    g += (target - g) * (target > g ? gateRise : gateFall);
    // Lands exactly on the target, which the comparison with 1.0f above relies on.
    if (std::fabs(target - g) < 0.000002f)
        g = target;
    return g;
}

// One frame at 48 kHz: the adapter delays and denoises, part of the removed treble is put back,
// then the gate is applied. The wet targets must be set before the adapter runs, so they use the
// speech values of the last finished model block.
void DenoiseProcessor::Impl::processAt48(float &left, float &right)
{
    float x[2] = {DenoiseRateState::sanitize(left), DenoiseRateState::sanitize(right)};
    // When disabled, the wet share glides to 0 but the frame still goes through the ring, so the
    // latency does not change.
    voice.enabled = settings.enabled;
    const float base = settings.strength * (settings.mode == 1 ? 0.7f : 1.0f);
    voice.denoiseStrength = base;
    for (int c = 0; c < 2; ++c) {
        float factor = 1.0f;
        if (settings.preserveNatural) {
            const float p = std::isfinite(state.speech[c]) ? state.speech[c] : 0.0f;
            // Certain speech lowers the wet share by a quarter: strength 0.8 in mode 1 gives 0.56,
            // and 0.42 at probability 1.
            factor = p < 0.0f ? 1.0f : 1.0f - 0.25f * std::min(p, 1.0f);
        }
        state.wetTarget[c] = base * factor;
    }
    Mixer::denoiseAdapterDSP(state, voice, x[0], x[1], smoothing);
    if (framesAt48 < kModelLatency)
        ++framesAt48;

    highRestore += ((settings.enabled && settings.preserveHigh ? 0.5f : 0.0f) - highRestore) * smoothing;
    for (int c = 0; c < 2; ++c) {
        // Both signals are equally delayed here, so the difference is what the model took out.
        const float residue = state.denoiseDry[c] - x[c];
        highLow[c] += (residue - highLow[c]) * highCut;
        // Residue minus its low-passed part leaves the treble, of which up to half returns.
        x[c] += (residue - highLow[c]) * highRestore;
        x[c] *= gate(c);
        // Taken after the gate, so output plus removed gives the aligned dry signal.
        removed[c] = state.denoiseDry[c] - x[c];
    }
    left = x[0];
    right = x[1];
}

std::unique_ptr<DenoiseProcessor> DenoiseProcessor::prepare(const Settings &settings, int sampleRate, Error *error)
{
    auto fail = [error](Error e) {
        if (error)
            *error = e;
        return nullptr;
    };
    if (error)
        *error = Error::None;
    if (!standardRate(sampleRate))
        return fail(Error::SampleRate);
    // Out-of-range settings are refused here, before anything is allocated.
    if (!within(settings.strength, 0.0f, 1.0f) || !within(settings.residualAttenuationDb, 0.0f, 12.0f)
        || settings.mode > 1)
        return fail(Error::InvalidSettings);
    try {
        auto impl = std::make_unique<Impl>();
        impl->sampleRate = sampleRate;
        impl->settings = settings;
        if (sampleRate != 48000)
            impl->rateState = std::make_unique<Impl::RateState>(sampleRate);
        Impl::State &s = impl->state;
        s.denoiseLeft = parv_rnnoise_create();
        s.denoiseRight = parv_rnnoise_create();
        // Returning destroys impl, whose destructor frees the model that was created, if there is
        // one.
        if (!s.denoiseLeft || !s.denoiseRight)
            return fail(Error::OutOfMemory);
        // Warming happens here because the audio thread may not allocate. The resets follow it, so
        // both models start alike, as the adapter assumes while denoiseFresh is set.
        Mixer::warmDenoiseModel(s.denoiseLeft);
        parv_rnnoise_reset(s.denoiseLeft);
        parv_rnnoise_reset(s.denoiseRight);
        s.denoiseEngaged = true;
        // Skips the adapter's fade: at 1200 its fade factor is already 1, and the first 960 frames
        // play the empty ring as silence.
        s.denoiseEngagedFrames = voice::kDenoiseSettled;
        impl->voice.denoise = true;
        return std::make_unique<DenoiseProcessor>(std::move(impl));
    } catch (const std::bad_alloc &) {
        return fail(Error::OutOfMemory);
    }
}

// Computes the floor gain once, so that no frame needs a pow, and starts an active gate held open
// for 300 ms.
DenoiseProcessor::DenoiseProcessor(std::unique_ptr<Impl> impl) : d(std::move(impl))
{
    d->settings = normalized(d->settings);
    d->floorGain = std::pow(10.0f, -d->settings.residualAttenuationDb / 20.0f);
    d->gateHold.fill(gated(d->settings) ? kGateHoldFrames : 0);
}

DenoiseProcessor::~DenoiseProcessor() = default;

void DenoiseProcessor::configure(const Settings &next)
{
    // Read before the settings are replaced. A gate that stays on keeps its current hold, and
    // gateGain is left alone so that changes glide.
    const bool wasGated = gated(d->settings);
    d->settings = normalized(next);
    d->floorGain = std::pow(10.0f, -d->settings.residualAttenuationDb / 20.0f);
    if (!gated(d->settings))
        d->gateHold.fill(0);
    else if (!wasGated)
        d->gateHold.fill(kGateHoldFrames); // a gate switched on starts held open
}

void DenoiseProcessor::reset()
{
    Impl::State &s = d->state;
    parv_rnnoise_reset(s.denoiseLeft);
    parv_rnnoise_reset(s.denoiseRight);
    // Marks the channels as identical again, which holds only because both models were reset just
    // before. It also zeroes the engaged counter, so the next line must come after it.
    s.clearAdapter();
    s.denoiseEngagedFrames = voice::kDenoiseSettled; // the delayed path at once, no fade
    s.speech = {};
    s.wet = {};
    s.wetTarget = {};
    d->gateGain = {1.0f, 1.0f};
    // With no gate on this count goes unused, since gate() returns at gain 1 before reading it.
    d->gateHold.fill(kGateHoldFrames);
    d->alignedDry = {};
    d->framesAt48 = 0;
    d->highRestore = 0.0f;
    d->highLow = {};
    d->removed = {};
    if (d->rateState)
        d->rateState->reset();
    beginBlock();
}

// Starts a new metering span: peaks and energies cover the frames processed since this call.
void DenoiseProcessor::beginBlock()
{
    d->meter = {};
    d->dryEnergy = {};
    d->outputEnergy = {};
    d->meterFrames = 0;
}

void DenoiseProcessor::process(float &left, float &right)
{
    Impl &m = *d;
    std::array<float, 2> out;
    if (!m.rateState) {
        out = {left, right};
        m.processAt48(out[0], out[1]);
        m.alignedDry = m.state.denoiseDry;
    } else {
        auto step = [&m](float l, float r) {
            m.processAt48(l, r);
            // Returns the removed part and drops the processed l and r, so the output at other
            // rates is whatever processFrame returns.
            return m.removed;
        };
        out = m.rateState->processFrame(left, right, step, m.alignedDry, m.removed);
    }
    for (int c = 0; c < 2; ++c) {
        m.meter.dryPeak[c] = std::max(m.meter.dryPeak[c], std::fabs(m.alignedDry[c]));
        m.meter.outputPeak[c] = std::max(m.meter.outputPeak[c], std::fabs(out[c]));
        m.dryEnergy[c] += double(m.alignedDry[c]) * m.alignedDry[c];
        m.outputEnergy[c] += double(out[c]) * out[c];
    }
    ++m.meterFrames;
    left = out[0];
    right = out[1];
}

// Works out RMS and reduction from the running sums; with no frames yet they read 0.
const DenoiseProcessor::Meter &DenoiseProcessor::meter() const
{
    Meter &meter = d->meter;
    for (int c = 0; c < 2; ++c) {
        meter.dryRms[c] = d->meterFrames ? float(std::sqrt(d->dryEnergy[c] / double(d->meterFrames))) : 0.0f;
        meter.outputRms[c] = d->meterFrames ? float(std::sqrt(d->outputEnergy[c] / double(d->meterFrames))) : 0.0f;
    }
    const double dry = d->dryEnergy[0] + d->dryEnergy[1];
    const double output = d->outputEnergy[0] + d->outputEnergy[1];
    // Energy 1.0 in and 0.25 out reads 6.02 dB. Near-silent input and output louder than the input
    // both read 0.
    meter.reductionDb = dry > 1e-18 ? float(std::max(10.0 * std::log10(dry / std::max(1e-18, output)), 0.0)) : 0.0f;
    return meter;
}

const DenoiseProcessor::Settings &DenoiseProcessor::settings() const
{
    return d->settings;
}

std::array<float, 2> DenoiseProcessor::alignedDry() const
{
    return d->alignedDry;
}

std::array<float, 2> DenoiseProcessor::removed() const
{
    return d->removed;
}

// The higher of the two channels, skipping non-finite values and kept within 0 to 1.
float DenoiseProcessor::speechProbability() const
{
    float p = 0.0f;
    for (float s : d->state.speech)
        if (std::isfinite(s))
            p = std::max(p, s);
    return std::min(p, 1.0f);
}

bool DenoiseProcessor::speechProbabilityAvailable() const
{
    if (d->framesAt48 < kModelLatency)
        return false;
    // With a converter, 20 ms plus 64 outer frames must also have gone in: 946 at 44.1 kHz.
    return !d->rateState || d->rateState->framesIn >= std::uint64_t(d->sampleRate / 50 + 64);
}

std::uint32_t DenoiseProcessor::analysisWindowFrames() const
{
    return std::uint32_t(d->sampleRate / 50);
}

// One 480-frame model block, 10 ms, counted at the outer rate: 441 frames at 44.1 kHz.
std::uint32_t DenoiseProcessor::decisionHopFrames() const
{
    return std::uint32_t(d->sampleRate / 100);
}

std::uint32_t DenoiseProcessor::latencyFrames() const
{
    return d->rateState ? std::uint32_t(d->rateState->delayFrames) : std::uint32_t(kModelLatency);
}

// The reach is rounded up to whole outer frames: 7586 at 44.1 kHz.
std::uint32_t DenoiseProcessor::tailFrames() const
{
    if (!d->rateState)
        return 9152;
    // The model's reach (8256 frames at 48 kHz) at the outer rate, plus the converters' delay.
    const auto reach = std::uint32_t((std::int64_t(d->sampleRate) * 8256 + 47999) / 48000);
    return reach + std::uint32_t(d->rateState->delayFrames) + 64;
}

// Impl holds its State by value, so only the two models, the converter and its dry line are added.
std::size_t DenoiseProcessor::stateBytes() const
{
    std::size_t bytes = sizeof(Impl) + 2 * std::size_t(parv_rnnoise_state_bytes());
    if (d->rateState)
        bytes += sizeof(Impl::RateState) + d->rateState->dryLine.capacity() * sizeof(DenoiseRateState::Frame);
    return bytes;
}

} // namespace parv
