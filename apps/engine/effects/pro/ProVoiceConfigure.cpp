// Control side, and the audio thread once processing has started: configure allocates only when it
// creates the voice transform, which the structural lock forbids after the first frame.
#include "effects/pro/ProVoiceProcessor.h"

#include "effects/ResonanceSuppressor.h"
#include "effects/VoiceModule.h"
#include "effects/VoiceTransformProcessor.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace parv::pro {

namespace {

// Passed to VoiceModule::coefficients as the filter type, so it must match the numbering there.
// The Q is the Butterworth value, which gives the damping low-pass no peak at its corner.
constexpr int kDesignerLowPass = 4;
constexpr double kDampingQ = 0.70710678;

// Switches that shape the chain; fixed from the first frame on.
bool sameStructure(const Settings &a, const Settings &b)
{
    // Band count and crossovers are not compared here; the live multiband_ refuses those changes
    // itself. Switches left out, such as resonanceEnabled, may change while audio runs.
    return a.enabled == b.enabled && a.denoiseEnabled == b.denoiseEnabled
        && a.convolutionEnabled == b.convolutionEnabled && a.pitch.enabled == b.pitch.enabled
        && a.morph.enabled == b.morph.enabled && a.multibandEnabled == b.multibandEnabled;
}

// Checks the raw values, because the clamps in deriveUnitSettings would otherwise hide an
// equaliser gain that is out of range. The 250 ms pre-delay limit also matches the length of
// preDelayLine_; raise both together.
bool reverbAndToneInRange(const Settings &s)
{
    for (float db : s.eqDb)
        if (!within(db, -6.0f, 6.0f))
            return false;
    return within(s.resonanceStrength, 0.0f, 10.0f) && within(s.deessStrength, 0.0f, 1.0f)
        && within(s.compressionRatio, 1.0f, 20.0f) && within(s.reverbPreDelayMs, 0.0f, 250.0f)
        && within(s.reverbDampingHz, 1000.0f, 24000.0f) && within(s.reverbWidth, 0.0f, 2.0f)
        && within(s.reverbOutputDb, -12.0f, 12.0f);
}

bool macrosInRange(const Settings &s)
{
    return within(s.intensity, 0.0f, 1.0f) && within(s.tone, -1.0f, 1.0f) && within(s.stability, 0.0f, 1.0f)
        && within(s.space, 0.0f, 1.0f) && within(s.maxHighReductionDb, 0.0f, 6.0f)
        && within(s.saturation, 0.0f, 0.2f) && effects::VoiceTransformProcessor::valid(s.morph, s.pitch);
}

} // namespace

// Depends on its argument alone, so check and the constructor get the same unit settings from the
// same input.
UnitSettings deriveUnitSettings(const Settings &s)
{
    UnitSettings u;
    const float i = s.intensity;
    const float t = s.tone;
    // Positive tone tilts the balance upward. With intensity 0.5, tone 0.5 and 4 dB asked of both
    // shelves, low becomes 2 - 1 = 1 dB and high 2 + 1 = 3 dB.
    u.eq.lowDb = std::clamp(i * s.eqDb[0] - 2.0f * t, -6.0f, 6.0f);
    u.eq.midDb = std::clamp(i * s.eqDb[1], -6.0f, 6.0f);
    u.eq.highDb = std::clamp(i * s.eqDb[2] + 2.0f * t, -6.0f, 6.0f);
    u.eq.slewDbPerSecond = s.eqSlewDbPerSecond;

    // This and the next line fill their structs by position, so reordering fields in those types
    // would shift the values without an error here.
    u.autoLevel = {s.autoLevelEnabled, s.targetVoiceDb, 6.0f, 12.0f, 2.0f * s.stability + 0.5f};
    u.deesser = {s.deesserEnabled, 6000.0f, 3.0f, s.maxHighReductionDb, std::min(2.0f * s.deessStrength * i, 1.0f)};

    u.multiband.enabled = s.compressionEnabled;
    u.multiband.bandCount = s.multibandEnabled ? s.multibandCount : 1;
    u.multiband.crossovers = s.crossovers;
    for (std::size_t b = 0; b < u.multiband.bands.size(); ++b) {
        const Settings::Band &from = s.bands[b];
        u.multiband.bands[b] = {from.thresholdDb, from.ratio, from.kneeDb, from.attackMs,
                                from.releaseMs, from.rangeDb, from.outputDb};
        // Single-band mode replaces only threshold and ratio; knee, times, range and output gain
        // still come from the band entry. Stability 0.5 gives the ratio as set, while a ratio of 4
        // becomes 2.5 at stability 0 and 5.5 at stability 1.
        if (!s.multibandEnabled) {
            u.multiband.bands[b].thresholdDb = s.compressionThresholdDb;
            u.multiband.bands[b].ratio = (s.stability + 0.5f) * (s.compressionRatio - 1.0f) + 1.0f;
        }
    }

    // The de-esser and the suppressor share one high-frequency budget with the equaliser's cut.
    effects::ResonanceSettings &r = u.resonance;
    r.mode = 0;
    // Only a high-shelf cut uses up budget; a boost adds none. With a 3 dB limit and a -1.2 dB
    // shelf, 1.8 / 1.2 = 1.5 is the ceiling, which wins over 2 * 0.5 * 2 = 2 from intensity 0.5
    // and strength 2.
    r.strength = std::min(std::max(s.maxHighReductionDb - std::max(-u.eq.highDb, 0.0f), 0.0f) / 1.2f,
                          2.0f * i * s.resonanceStrength);
    r.attackMs = 2.0f;
    r.releaseMs = 100.0f;
    r.sharpness = 4.5f;
    r.selectivity = 3.8f;
    r.nodes = effects::ResonanceSettings{}.nodes;
    r.nodeCount = 6;
    r.wet = s.resonanceEnabled ? 1.0f : 0.0f;
    r.outputDb = 0.0f;
    r.balance = 0.0f;
    r.stereo = 0;
    r.quality = effects::ResonanceQuality::Low;
    r.sidechain = false;
    return u;
}

// The first failing test decides the code returned. Units are written only once the ranges have
// passed, so a caller must not use them after an early refusal.
std::int32_t ProVoiceProcessor::check(const Settings &s, UnitSettings &units) const
{
    if (started_ && !sameStructure(s, settings_))
        return kInvalidSettings;
    if (!reverbAndToneInRange(s))
        return kInvalidSettings;
    // The pre-delay sets the read position in a running delay line, so a new value would make the
    // wet signal jump.
    if (started_ && s.reverbPreDelayMs != settings_.reverbPreDelayMs)
        return kInvalidSettings;
    if (s.denoiseEnabled && !denoise_)
        return kDenoiseNotPrepared;
    if (s.convolutionEnabled && !convolution_.ready())
        return kImpulseResponseMissing;
    if (!macrosInRange(s))
        return kInvalidSettings;
    units = deriveUnitSettings(s);
    // Dry run on scratch units, so that a refusal leaves the live ones untouched.
    ProEq eq(sampleRate_);
    // Values in range can still derive a unit setting that is not: ratio 20 with stability 1 gives
    // 1.5 * 19 + 1 = 29.5, above a band's limit of 20. The scratch compressor has never run, so
    // the layout lock is left to the live one.
    AutoLevel level(sampleRate_);
    MultibandCompressor multiband(sampleRate_);
    if (!eq.configure(units.eq) || !level.configure(units.autoLevel)
        || !AdvancedDeesser::valid(units.deesser, sampleRate_) || !multiband.configure(units.multiband)
        || !effects::ResonanceSuppressor::valid(units.resonance, sampleRate_))
        return kInvalidSettings;
    return kNoFault;
}

// Steps that can refuse come first and the rest commits afterwards, so a refusal leaves the
// running settings in force.
bool ProVoiceProcessor::configure(const Settings &s)
{
    UnitSettings units;
    if (const std::int32_t code = check(s, units); code != kNoFault) {
        faultCode_ = code;
        return false;
    }
    // Created once and then kept, even if a later configure before the first frame turns morph and
    // pitch off again.
    if ((s.morph.enabled || s.pitch.enabled) && !transform_) {
        try {
            transform_ = std::make_unique<effects::VoiceTransformProcessor>(sampleRate_);
        } catch (const std::exception &) {
            faultCode_ = kRuntimeFault;
            return false;
        }
    }
    // The live compressor may still refuse a new band count or crossover after it has run, so it
    // goes before the other live units change.
    if (!multiband_.configure(units.multiband)) {
        faultCode_ = kInvalidSettings;
        return false;
    }
    // 20 ms at 48 kHz gives 960 frames.
    preDelayFrames_ = std::lround(s.reverbPreDelayMs * sampleRate_ * 0.001);
    reverbGain_ = std::pow(10.0f, s.reverbOutputDb / 20.0f);
    // A corner this close to half the sample rate is bypassed instead of designed: at 48 kHz that
    // means from 21600 Hz up.
    if (s.reverbDampingHz >= 0.45f * static_cast<float>(sampleRate_))
        dampingFilter_.setIdentity();
    else
        dampingFilter_.setCoefficients(
            VoiceModule::coefficients(kDesignerLowPass, s.reverbDampingHz, kDampingQ, 0.0, sampleRate_));
    // Must stay the same expression as k in ProVoiceProcessor::process, which multiplies by this
    // factor. It is at least 1, so the division holds at zero saturation.
    const float k = 4.0f * s.saturation + 1.0f;
    saturationNorm_ = std::tanh(k) / k;

    // These results can be ignored because check has already passed the same values.
    eq_.configure(units.eq);
    autoLevel_.configure(units.autoLevel);
    deesser_.configure(units.deesser);
    resonance_->configure(units.resonance);
    if (transform_)
        transform_->configure(s.morph, s.pitch);
    // Stored last, since check compares a new request with the settings in force.
    settings_ = s;
    faultCode_ = kNoFault;
    return true;
}

} // namespace parv::pro
