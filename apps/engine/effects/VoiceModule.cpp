// A single voice stage as an effect. The constructor allocates (the private record, the reverb's buffers);
// configure, reset, beginBlock, process and meter run on the owner's audio thread without allocating.

#include "effects/VoiceModuleImpl.h"

#include "effects/Mixer.h"
#include "effects/StereoFold.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace parv {

namespace {

using Kind = VoiceModule::Kind;

using voice::clampSetting;

// Limits modulation depth to 0 to 2 ms and rate to 0.05 to 2 Hz; the on/off options pass through
// unchanged.
VoiceModule::Options sanitised(VoiceModule::Options o)
{
    o.reverbModDepthMs = clampSetting(o.reverbModDepthMs, 0.0f, 0.0f, 2.0f);
    o.reverbModRateHz = clampSetting(o.reverbModRateHz, 0.3f, 0.05f, 2.0f);
    return o;
}

bool stageSwitch(Kind kind, const VoiceSettings &v)
{
    // Indexed by the number of the kind, so the entries must keep the order of the enum. The
    // master switch turns every stage off.
    static constexpr bool VoiceSettings::*kSwitch[] = {&VoiceSettings::gate, &VoiceSettings::eq,
                                                       &VoiceSettings::compressor, &VoiceSettings::deesser,
                                                       &VoiceSettings::reverb};
    return v.enabled && v.*kSwitch[int(kind)];
}

// The compressor curve's reduction in dB at a level `over` dB above the threshold.
float compressorReduction(const VoiceSettings &v, float over)
{
    // Same curve as voice::compressorTarget but in dB, so a change to one needs the other. With
    // ratio 4 and no knee, 20 dB over gives 15 dB of reduction.
    const float slope = 1.0f - 1.0f / v.ratio;
    const float knee = v.kneeDb;
    if (knee > 0.0f && over > -knee / 2 && over < knee / 2)
        return slope * (over + knee / 2) * (over + knee / 2) / (2.0f * knee);
    return over > 0.0f ? slope * over : 0.0f;
}

// Picks the variant's alternative from the kind. Nothing later changes that alternative, and every
// std::get in this file relies on the two agreeing.
std::variant<voice::ExpanderState, voice::EqualizerState, voice::CompressorState, voice::DeesserState,
             voice::ReverbState>
makeState(Kind kind, int rate)
{
    switch (kind) {
    case Kind::Expander: return voice::ExpanderState{};
    case Kind::Equalizer: return voice::EqualizerState{};
    case Kind::Compressor: return voice::CompressorState{};
    case Kind::Deesser: return voice::DeesserState{};
    case Kind::Reverb: break;
    }
    return voice::ReverbState(rate);
}

} // namespace

// The smoothing step gives the glides an 8 ms time constant: at 48000 Hz that is 384 frames, a
// step of about 0.0026 per frame.
VoiceModule::Impl::Impl(Kind kind, int sampleRate)
    : kind(kind)
    , sampleRate(sampleRate)
    , smoothing(1.0f - std::exp(-1.0f / (float(sampleRate) * 0.008f)))
    , state(makeState(kind, sampleRate))
{
}

VoiceSettings VoiceModule::Impl::normalized(const VoiceSettings &given, int rate)
{
    VoiceSettings v = given;
    // The shared normalisation runs first, and the fields below are then taken again from given,
    // not from v. The module's own ranges therefore win even where the mixer's are narrower.
    Mixer::normalizeVoice(v, rate);
    v.gateThresholdDb = clampSetting(given.gateThresholdDb, -55, -80, 0);
    v.gateRatio = clampSetting(given.gateRatio, 4, 1, 10);
    v.gateRangeDb = clampSetting(given.gateRangeDb, 60, 0, 60);
    v.gateAttackMs = clampSetting(given.gateAttackMs, 5, 0.1f, 100);
    v.gateHoldMs = clampSetting(given.gateHoldMs, 120, 0, 500);
    v.gateReleaseMs = clampSetting(given.gateReleaseMs, 150, 10, 2000);
    v.makeupGain = clampSetting(given.makeupGain, 1, 0.0630957261f, 15.8489332f);
    v.reverbSeconds = clampSetting(given.reverbSeconds, 1.2f, 0.1f, 10);
    v.preDelayMs = clampSetting(given.preDelayMs, 12, 0, 200);
    for (std::size_t b = 0; b < 6; ++b)
        v.eqQ[b] = clampSetting(given.eqQ[b], 0.707f, 0.1f, 18);
    return v;
}

double VoiceModule::Impl::eqResponse(const EqualizerState &state, double f, int rate)
{
    return voice::equalizerResponse(state, f, rate, state.stageMix);
}

namespace {

// Works out coefficients and targets from the stored settings and options, which must be in place
// already. Running state is kept, so the audible change comes through the glides in process.
void configureStep(VoiceModule::Impl &m)
{
    const VoiceSettings &v = m.settings;
    const int rate = m.sampleRate;
    switch (m.kind) {
    case Kind::Expander: Mixer::configureExpanderDSP(std::get<voice::ExpanderState>(m.state), v, rate); break;
    case Kind::Equalizer: Mixer::configureEqualizerDSP(std::get<voice::EqualizerState>(m.state), v, rate); break;
    case Kind::Compressor: {
        Mixer::configureCompressorDSP(std::get<voice::CompressorState>(m.state), v, rate);
        // Automatic makeup gives back half the reduction a full-scale signal gets.
        const float a = m.options.compressorAutoMakeup
                            ? std::pow(10.0f, 0.5f * compressorReduction(v, -v.thresholdDb) / 20.0f)
                            : 1.0f;
        // With a threshold of -20 dB, ratio 4 and no knee, a full-scale signal is reduced by 15
        // dB, so a is 7.5 dB, a factor of about 2.37. The manual makeup multiplies on top.
        m.makeupTarget = v.makeupGain * a;
        break;
    }
    case Kind::Deesser: {
        auto &d = std::get<voice::DeesserState>(m.state);
        Mixer::configureDeesserDSP(d, v, rate);
        // The gate needs the relative option too, because it judges the band against the input
        // level. Unchanged modes leave the detector running.
        d.setActivityMode(m.options.deessRelative && m.options.deessActivityGate);
        break;
    }
    case Kind::Reverb: Mixer::configureReverbDSP(std::get<voice::ReverbState>(m.state), v, rate); break;
    }
}

// Starts the stage afresh and places every glide at its destination, so the first frame after a
// reset does not fade in from default positions.
void resetStep(VoiceModule::Impl &m)
{
    const VoiceSettings &v = m.settings;
    const float s = stageSwitch(m.kind, v) ? 1.0f : 0.0f;
    switch (m.kind) {
    case Kind::Expander: {
        auto &e = std::get<voice::ExpanderState>(m.state);
        e = voice::ExpanderState{}; // starts closed and opens with the attack
        Mixer::configureExpanderDSP(e, v, m.sampleRate);
        e.stageMix = s;
        break;
    }
    case Kind::Equalizer: {
        auto &e = std::get<voice::EqualizerState>(m.state);
        e = voice::EqualizerState{};
        Mixer::configureEqualizerDSP(e, v, m.sampleRate);
        // Without the snap the bands would glide from their default filters and cross-fade against
        // them.
        voice::snapEqualizer(e, v);
        e.stageMix = s;
        break;
    }
    case Kind::Compressor: {
        auto &c = std::get<voice::CompressorState>(m.state);
        c = voice::CompressorState{};
        Mixer::configureCompressorDSP(c, v, m.sampleRate);
        c.mix = v.compressorMix;
        // makeupTarget is written by configureStep, not here, so that must have run first for the
        // current settings.
        c.makeup = m.makeupTarget;
        c.stageMix = s;
        break;
    }
    case Kind::Deesser: {
        auto &d = std::get<voice::DeesserState>(m.state);
        d = voice::DeesserState{};
        Mixer::configureDeesserDSP(d, v, m.sampleRate);
        // A fresh state has the gate off, so this starts the detector whenever the options ask for
        // it.
        d.setActivityMode(m.options.deessRelative && m.options.deessActivityGate);
        d.stageMix = s;
        // Must follow the configure call, which sets the targets that the filter jumps to.
        d.bandFilter.snap();
        d.relativeWeight = m.options.deessRelative ? 1.0f : 0.0f;
        break;
    }
    case Kind::Reverb: {
        auto &r = std::get<voice::ReverbState>(m.state);
        // The other kinds are replaced by a new object, but the reverb owns buffers. Its memory is
        // cleared in place so that a reset allocates nothing.
        voice::clearReverbMemory(r, r.buffers());
        r.lineFade = 0;
        r.tailCountdown = 0;
        r.previousLineLength = r.lineLength;
        r.initialised = false;
        Mixer::configureReverbDSP(r, v, m.sampleRate);
        r.reverbMix = v.reverbMix;
        r.stageMix = s;
        r.modDepth = m.options.reverbModDepthMs;
        r.modRate = m.options.reverbModRateHz;
        break;
    }
    }
}

// Touches only the metering, never the sound. A lowest gain of 1 stands for no reduction.
void clearMeters(VoiceModule::Impl &m)
{
    m.meter = ModuleMeter{};
    m.sums = {};
    m.frameCount = 0;
    m.lowestGain = 1.0f;
}

} // namespace

VoiceModule::VoiceModule(Kind kind, const VoiceSettings &settings, int sampleRate)
    : VoiceModule(kind, settings, sampleRate, Options{})
{
}

VoiceModule::VoiceModule(Kind kind, const VoiceSettings &settings, int sampleRate, const Options &options)
{
    // Both checks come before anything is built, as the kind later indexes the switch table and
    // selects the state.
    if (sampleRate < 8000 || sampleRate > 96000)
        throw std::invalid_argument("voice module sample rate");
    if (int(kind) < 0 || int(kind) > 4)
        throw std::invalid_argument("unsupported voice module");
    impl_ = std::make_unique<Impl>(kind, sampleRate);
    impl_->settings = Impl::normalized(settings, sampleRate);
    impl_->options = sanitised(options);
    // The order matters: configureStep computes the makeup target that resetStep copies into the
    // compressor.
    configureStep(*impl_);
    resetStep(*impl_);
    clearMeters(*impl_);
}

VoiceModule::~VoiceModule() = default;

void VoiceModule::configure(const VoiceSettings &settings)
{
    // Passes the stored options to a function that overwrites them; this works because sanitised
    // takes its argument by value.
    configure(settings, impl_->options);
}

// Does not reset: the stage keeps its history and moves to the new settings over the following
// frames.
void VoiceModule::configure(const VoiceSettings &settings, const Options &options)
{
    impl_->settings = Impl::normalized(settings, impl_->sampleRate);
    impl_->options = sanitised(options);
    configureStep(*impl_);
}

void VoiceModule::reset()
{
    resetStep(*impl_);
    clearMeters(*impl_);
}

// Peaks, RMS values and deepest reduction cover the frames processed since this call, so call it
// once before each block.
void VoiceModule::beginBlock()
{
    clearMeters(*impl_);
}

// Processes one stereo frame in place. The stage runs even when switched off, because its stageMix
// glides to 0 and back; its detectors and filters are then already current when it is switched on
// again.
void VoiceModule::process(float &left, float &right)
{
    Impl &m = *impl_;
    const VoiceSettings &v = m.settings;
    const float k = m.smoothing;
    const float s = stageSwitch(m.kind, v) ? 1.0f : 0.0f;
    const float in[2] = {voice::sanitise(left, 64.0f), voice::sanitise(right, 64.0f)};
    float frame[2] = {in[0], in[1]};
    float blended = 1.0f;
    switch (m.kind) {
    case Kind::Expander: {
        auto &e = std::get<voice::ExpanderState>(m.state);
        e.stageMix += (s - e.stageMix) * k;
        Mixer::expanderDSP(e, v, frame, m.sampleRate);
        blended = voice::blendedGain(e.gain, e.stageMix);
        break;
    }
    case Kind::Equalizer: {
        auto &e = std::get<voice::EqualizerState>(m.state);
        e.stageMix += (s - e.stageMix) * k;
        Mixer::equalizerDSP(e, v, frame, m.sampleRate, k);
        break;
    }
    case Kind::Compressor: {
        auto &c = std::get<voice::CompressorState>(m.state);
        c.stageMix += (s - c.stageMix) * k;
        c.mix += (v.compressorMix - c.mix) * k;
        c.makeup += (m.makeupTarget - c.makeup) * k;
        Mixer::compressorDSP(c, v, frame);
        // Uses the same blend factor as compressorFrame but leaves makeup out, so the meter shows
        // the reduction alone.
        blended = voice::blendedGain(float(c.gain), c.stageMix * c.mix);
        break;
    }
    case Kind::Deesser: {
        auto &d = std::get<voice::DeesserState>(m.state);
        d.stageMix += (s - d.stageMix) * k;
        d.relativeWeight += ((m.options.deessRelative ? 1.0f : 0.0f) - d.relativeWeight) * k;
        const float p = std::max(std::fabs(frame[0]), std::fabs(frame[1]));
        // The input follower must move before the offset is taken from it. It shares the
        // de-esser's attack and release, so input and band levels rise and fall alike.
        d.inputEnvelope = voice::follow(d.inputEnvelope, p, p > d.inputEnvelope ? d.attackCoefficient : d.releaseCoefficient);
        // At full weight the offset cancels the input level: a band at -30 dB within an input at
        // -20 dB counts as -10 dB. Near silence the offset is 0, as the logarithm would otherwise
        // give a huge boost.
        const float offsetDb = d.inputEnvelope > 1e-8f ? d.relativeWeight * -voice::levelDb(d.inputEnvelope) : 0.0f;
        Mixer::deesserDSP(d, v, frame, k, offsetDb);
        blended = voice::blendedGain(float(d.gain), d.stageMix);
        break;
    }
    case Kind::Reverb: {
        auto &r = std::get<voice::ReverbState>(m.state);
        voice::modulateReverb(r, v, m.options.reverbModDepthMs, m.options.reverbModRateHz, k, m.sampleRate);
        Mixer::reverbDSP(r, v, frame, m.sampleRate);
        break;
    }
    }
    const float out[2] = {voice::sanitise(frame[0], 64.0f), voice::sanitise(frame[1], 64.0f)};
    left = out[0];
    right = out[1];
    // The smallest gain of the block is kept for the meter. The equaliser and reverb leave blended
    // at 1 and so report no reduction.
    m.lowestGain = std::min(m.lowestGain, blended);
    ++m.frameCount;
    // The first two sums belong to the input and the next two to the output, the layout that
    // meter() reads back.
    foldStereo(m.meter.input.peak.data(), m.sums.data(), in);
    foldStereo(m.meter.output.peak.data(), m.sums.data() + 2, out);
}

// Gives the de-esser's band-passed signal for the last processed frame, and silence for the other
// kinds.
std::pair<float, float> VoiceModule::detectorOutput() const
{
    if (impl_->kind != Kind::Deesser)
        return {0.0f, 0.0f};
    const auto &d = std::get<voice::DeesserState>(impl_->state);
    return {d.band[0], d.band[1]};
}

// Completes the RMS and reduction values on request, so process does no square root or logarithm
// for them. The returned reference is to the module's own record, which later calls change.
const ModuleMeter &VoiceModule::meter() const
{
    const Impl &m = *impl_;
    m.meter.gainReductionDb = voice::deepestReductionDb(m.lowestGain);
    for (int c = 0; c < 2; ++c) {
        // Before the first frame of a block the count is 0, and the meter reads 0 instead of
        // dividing by it.
        m.meter.input.rms[c] = m.frameCount ? float(std::sqrt(m.sums[c] / double(m.frameCount))) : 0.0f;
        m.meter.output.rms[c] = m.frameCount ? float(std::sqrt(m.sums[2 + c] / double(m.frameCount))) : 0.0f;
    }
    return m.meter;
}

int VoiceModule::tailFrames() const
{
    const VoiceSettings &v = impl_->settings;
    const double fs = impl_->sampleRate;
    switch (impl_->kind) {
    case Kind::Equalizer: {
        // A resonance decays as exp(-pi * f * t / Q), so 14 * Q / (pi * f) seconds bring it down
        // by about 122 dB. Q 0.707 at 100 Hz and 48000 Hz gives 1513 frames. The slowest band
        // decides, whether or not it is switched on.
        double longest = 0.0;
        for (std::size_t b = 0; b < 6; ++b)
            longest = std::max(longest, double(14.0f * v.eqQ[b]) / (std::numbers::pi * double(v.eqHz[b])));
        return int(std::ceil(fs * longest));
    }
    case Kind::Deesser: {
        // The same decay, with Q derived from the bandwidth as in configureDeesser.
        const double c = std::pow(2.0, double(v.deessBandwidthOct));
        return int(std::ceil(fs * 14.0 * (std::sqrt(c) / (c - 1.0)) / (std::numbers::pi * double(v.deessHz))));
    }
    case Kind::Reverb:
        // Pre-delay, three times the reverb time and a 0.1 s margin: 12 ms and 1.2 s make about
        // 3.71 s.
        return int(std::ceil(fs * (double(v.preDelayMs) * 0.001 + double(v.reverbSeconds * 3.0f) + 0.1)));
    default:
        // The expander and compressor only scale the current frame, so nothing rings on after the
        // input ends.
        return 0;
    }
}

const VoiceSettings &VoiceModule::settings() const
{
    return impl_->settings;
}

const VoiceModule::Options &VoiceModule::options() const
{
    return impl_->options;
}

std::size_t VoiceModule::stateBytes() const
{
    // Impl already contains the variant at the size of its largest alternative; only the reverb
    // adds buffers held outside it.
    std::size_t bytes = sizeof(VoiceModule) + sizeof(Impl);
    if (impl_->kind == Kind::Reverb)
        bytes += std::get<voice::ReverbState>(impl_->state).bufferBytes();
    return bytes;
}

// Reads the filters where they currently are, so during a glide the answer lies between the old
// and new curves. Other kinds and non-finite frequencies give unity.
double VoiceModule::responseMagnitude(double f) const
{
    if (!std::isfinite(f) || impl_->kind != Kind::Equalizer)
        return 1.0;
    return Impl::eqResponse(std::get<voice::EqualizerState>(impl_->state), f, impl_->sampleRate);
}

// Works on a temporary state, so no module is needed and none is disturbed. Its dynamic gain
// starts at 0, which makes the result the static curve.
float VoiceModule::responseDb(const VoiceSettings &settings, int rate, float f)
{
    if (rate < 8000 || rate > 96000 || !std::isfinite(f))
        return 0.0f;
    const VoiceSettings s = Impl::normalized(settings, rate);
    voice::EqualizerState state;
    Mixer::configureEqualizerDSP(state, s, rate);
    state.stageMix = s.enabled && s.eq ? 1.0f : 0.0f;
    // Snapping puts the filters at their targets, as no frames run here to glide them.
    voice::snapEqualizer(state, s);
    // The floor turns a magnitude of 0 into -240 dB instead of minus infinity.
    return float(20.0 * std::log10(std::max(Impl::eqResponse(state, f, rate), 1e-12)));
}

} // namespace parv
