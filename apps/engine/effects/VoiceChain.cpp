// The driver of the built-in voice chain: configure, clear and one frame through noise suppression, input gain,
// expander, equaliser, compressor, de-esser and reverb. voiceDSP and denoiseDSP run on the owner's audio
// thread; configure and clear run between blocks on the same thread. None of them allocates.

#include "effects/StereoFold.h"
#include "effects/VoiceState.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>

namespace parv {

using voice::VoiceState;

voice::VoiceState::~VoiceState()
{
    if (denoiseLeft)
        rnnoise_destroy(denoiseLeft);
    if (denoiseRight)
        rnnoise_destroy(denoiseRight);
}

void voice::VoiceState::beginMeters()
{
    moduleMeters = {};
    moduleSums = {};
    lowestBlendedGain.fill(1.0f);
}

void voice::VoiceState::finishMeters(std::size_t frames)
{
    for (std::size_t i = 0; i < 6; ++i) {
        moduleMeters[i].gainReductionDb =
            std::max(moduleMeters[i].gainReductionDb, blendedReductionDb(lowestBlendedGain[i]));
        for (int c = 0; c < 2; ++c) {
            moduleMeters[i].input.rms[c] = frames ? float(std::sqrt(moduleSums[i].inputSumSquares[c] / double(frames))) : 0.0f;
            moduleMeters[i].output.rms[c] = frames ? float(std::sqrt(moduleSums[i].outputSumSquares[c] / double(frames))) : 0.0f;
        }
    }
}

void voice::snapVoice(VoiceState &s, const VoiceSettings &v)
{
    s.smoothedGain = v.gain;
    s.compressor.makeup = v.makeupGain;
    s.smoothedReverbMix = v.reverbMix;
    s.compressor.mix = v.compressorMix;
    s.enabledMix = v.enabled ? 1.0f : 0.0f;
    s.gateMix = v.gate ? 1.0f : 0.0f;
    s.equalizerMix = v.eq ? 1.0f : 0.0f;
    s.compressorOnMix = v.compressor ? 1.0f : 0.0f;
    s.deesserMix = v.deesser ? 1.0f : 0.0f;
    s.reverbOnMix = v.reverb ? 1.0f : 0.0f;
    snapEqualizer(s.equalizer, v);
    s.deesser.bandFilter.snap();
}

void Mixer::initializeDenoise(VoiceState &s)
{
    DenoiseState *left = s.denoiseLeft ? s.denoiseLeft : parv_rnnoise_create();
    DenoiseState *right = s.denoiseRight ? s.denoiseRight : parv_rnnoise_create();
    if (!left || !right) {
        if (left)
            rnnoise_destroy(left);
        if (right)
            rnnoise_destroy(right);
        s.denoiseLeft = s.denoiseRight = nullptr;
        throw std::bad_alloc();
    }
    s.denoiseLeft = left;
    s.denoiseRight = right;
    warmDenoiseModel(left);
    parv_rnnoise_reset(left); // the warm-up's frame must not colour the first block
}

void Mixer::configureVoiceDSP(VoiceState &s, const VoiceSettings &v, int rate)
{
    if ((v.reverb && !s.reverbWas) || (v.enabled && !s.enabledWas)) {
        // A reverb switched on, or a chain enabled, starts from silence rather than an old tail.
        voice::clearReverbMemory(s.reverb, s.reverbMemory.buffers());
        s.reverb.lineFade = 0;
        s.reverb.preDelayFade = 0;
    }
    s.reverbWas = v.reverb;
    s.enabledWas = v.enabled;
    // Latched only with both model states: a chain without them never runs the model, so it reports no delay.
    if (v.enabled && v.denoise && s.denoiseLeft && s.denoiseRight)
        s.denoiseEngaged = true;
    configureCompressorDSP(s, v, rate);
    configureExpanderDSP(s, v, rate);
    configureDeesserDSP(s, v, rate);
    configureReverbDSP(s, v, rate);
    configureEqualizerDSP(s, v, rate);
}

void Mixer::clearVoiceDSP(VoiceState &s, const VoiceSettings &v, int rate)
{
    if (s.denoiseLeft)
        parv_rnnoise_reset(s.denoiseLeft);
    if (s.denoiseRight)
        parv_rnnoise_reset(s.denoiseRight);
    s.clearAdapter();

    for (voice::EqualizerBand &band : s.equalizer.bands) {
        for (voice::Filter &f : band.stages)
            f.clearHistory();
        for (voice::Filter &f : band.previousStages)
            f.clearHistory();
        band.detector.clearHistory();
        band.dynamicGainDb = 0.0f;
        band.detectorPower = 0.0f;
        band.crossfade = 0;
        band.runStages = 4;
    }
    s.equalizer.frameCounter = 0;
    s.equalizer.input = s.equalizer.output = {};
    voice::clearReverbMemory(s.reverb, s.reverbMemory.buffers());
    s.reverb.initialised = false; // configure then snaps lengths, taps, gains and glides
    s.reverb.lineFade = 0;
    s.reverb.preDelayFade = 0;
    s.expander = {};
    s.compressor.highPassState = {};
    s.compressor.sidechain = {};
    s.compressor.meanSquare = {};
    s.compressor.peakMeanSquare = 0.0f;
    s.compressor.gain = 1.0;
    s.deesser.bandFilter.clearHistory();
    s.deesser.band = {};
    s.deesser.envelope = 0.0f;
    s.deesser.gain = 1.0;
    s.speechProbability = 0.0f;
    s.detectorTaps = {};
    s.moduleMeters = {};
    s.moduleSums = {};

    configureVoiceDSP(s, v, rate);

    for (voice::EqualizerBand &band : s.equalizer.bands) {
        for (voice::Filter &f : band.stages)
            f.snap();
        band.detector.snap();
        band.previousStages = band.stages;
    }
    s.deesser.bandFilter.snap();
}

void Mixer::denoiseDSP(VoiceState &s, const VoiceSettings &v, float &left, float &right, float k)
{
    denoiseAdapterDSP(s, v, left, right, k);
}

namespace {

void fold(VoiceState &s, std::size_t index, const float *in, const float *out, float reductionDb)
{
    ModuleMeter &m = s.moduleMeters[index];
    voice::ModuleSums &sums = s.moduleSums[index];
    m.gainReductionDb = std::max(m.gainReductionDb, reductionDb);
    foldStereo(m.input.peak.data(), sums.inputSumSquares.data(), in);
    foldStereo(m.output.peak.data(), sums.outputSumSquares.data(), out);
}

// fold for a stage with a gain: its reduction counts through the block's lowest blended gain.
void foldGain(VoiceState &s, std::size_t index, const float *in, const float *out, float gain, float position)
{
    s.lowestBlendedGain[index] = std::min(s.lowestBlendedGain[index], voice::blendedGain(gain, position));
    fold(s, index, in, out, 0.0f);
}

void advance(float &position, float target, float k)
{
    position += (target - position) * k;
}

float onOff(bool on)
{
    return on ? 1.0f : 0.0f;
}

// Each of the chain's ten glides with its target, in the order they step: one list for stepping them and for
// telling whether a step would change any.
template <class State, class Visit>
void forEachGlide(State &s, const VoiceSettings &v, Visit visit)
{
    visit(s.smoothedGain, v.gain);
    visit(s.compressor.makeup, v.makeupGain);
    visit(s.smoothedReverbMix, v.reverbMix);
    visit(s.compressor.mix, v.compressorMix);
    visit(s.enabledMix, onOff(v.enabled));
    visit(s.gateMix, onOff(v.gate));
    visit(s.equalizerMix, onOff(v.eq));
    visit(s.compressorOnMix, onOff(v.compressor));
    visit(s.deesserMix, onOff(v.deesser));
    visit(s.reverbOnMix, onOff(v.reverb));
}

} // namespace

void Mixer::moduleMeter(VoiceState &s, std::size_t index, float inLeft, float inRight, float outLeft,
                        float outRight, float gainReductionDb)
{
    if (index >= s.moduleMeters.size())
        return;
    const float in[2] = {inLeft, inRight};
    const float out[2] = {outLeft, outRight};
    fold(s, index, in, out, gainReductionDb);
}

bool Mixer::glidesSettled(const VoiceState &s, const VoiceSettings &v, float k)
{
    // A glide whose step leaves its bits as they are (at its target, or so near that the step rounds away) takes
    // the same step, to the same bits, every frame after while its target and k hold.
    bool settled = true;
    forEachGlide(s, v, [k, &settled](float position, float target) {
        float stepped = position;
        advance(stepped, target, k);
        settled = settled && std::bit_cast<std::uint32_t>(stepped) == std::bit_cast<std::uint32_t>(position);
    });
    return settled;
}

bool Mixer::voiceBeforeReverb(VoiceState &s, const VoiceSettings &v, float inLeft, float inRight, float *dry,
                              float *frame, float *before, int rate, float k, int force, bool glide)
{
    if (glide)
        forEachGlide(s, v, [k](float &position, float target) { advance(position, target, k); });

    dry[0] = inLeft * s.smoothedGain;
    dry[1] = inRight * s.smoothedGain;
    if (!v.enabled && force == 0 && s.enabledMix < 0.00001f) {
        for (std::size_t record = 1; record <= 5; ++record)
            fold(s, record, dry, dry, 0.0f);
        s.detectorTaps[voice::ExpanderTap] = {};
        s.detectorTaps[voice::CompressorTap] = {};
        s.detectorTaps[voice::DeesserTap] = {};
        s.detectorTaps[voice::EqualizerInputTap] = {dry[0], dry[1]};
        s.detectorTaps[voice::EqualizerOutputTap] = {dry[0], dry[1]};
        return false;
    }
    frame[0] = dry[0];
    frame[1] = dry[1];
    expanderDSP(s, v, frame, rate);
    foldGain(s, voice::ExpanderMeter, dry, frame, s.expander.gain, s.gateMix * s.enabledMix);
    equalizerDSP(s, v, frame, rate, k);
    fold(s, voice::EqualizerMeter, s.equalizer.input.data(), frame, 0.0f);
    before[0] = frame[0], before[1] = frame[1];
    compressorDSP(s, v, frame);
    foldGain(s, voice::CompressorMeter, before, frame, float(s.compressor.gain),
             s.compressorOnMix * s.compressor.mix * s.enabledMix);
    before[0] = frame[0], before[1] = frame[1];
    deesserDSP(s, v, frame, k, 0.0f);
    foldGain(s, voice::DeesserMeter, before, frame, float(s.deesser.gain), s.deesserMix * s.enabledMix);
    before[0] = frame[0], before[1] = frame[1];
    // The reverb reads none of these: they are its neighbours' states after this frame.
    s.detectorTaps[voice::ExpanderTap] = s.expander.sidechain;
    s.detectorTaps[voice::CompressorTap] = s.compressor.sidechain;
    s.detectorTaps[voice::DeesserTap] = s.deesser.band;
    s.detectorTaps[voice::EqualizerInputTap] = s.equalizer.input;
    s.detectorTaps[voice::EqualizerOutputTap] = s.equalizer.output;
    return true;
}

void Mixer::voiceAfterReverb(VoiceState &s, const float *dry, const float *frame, const float *before,
                             float enabledMix, float &outLeft, float &outRight)
{
    fold(s, voice::ReverbMeter, before, frame, 0.0f);
    float out[2];
    for (int c = 0; c < 2; ++c)
        out[c] = dry[c] + enabledMix * (frame[c] - dry[c]);
    // Both paths leave the chain within +-64 and free of NaN and infinity.
    outLeft = voice::sanitise(out[0], 64.0f);
    outRight = voice::sanitise(out[1], 64.0f);
}

void Mixer::voiceDSP(VoiceState &s, const VoiceSettings &v, float inLeft, float inRight, float &outLeft,
                     float &outRight, int rate, float k, int force)
{
    float dry[2], frame[2], before[2];
    if (!voiceBeforeReverb(s, v, inLeft, inRight, dry, frame, before, rate, k, force, true)) {
        outLeft = voice::sanitise(dry[0], 64.0f);
        outRight = voice::sanitise(dry[1], 64.0f);
        return;
    }
    reverbDSP(s, v, frame, rate);
    voiceAfterReverb(s, dry, frame, before, s.enabledMix, outLeft, outRight);
}

void Mixer::voiceBlock(VoiceState &s, const VoiceSettings &v, float *frames, std::size_t count, int rate, float k)
{
    if (!v.enabled) { // frames may take the disabled path: frame by frame
        for (std::size_t f = 0; f < count; ++f)
            voiceDSP(s, v, frames[2 * f], frames[2 * f + 1], frames[2 * f], frames[2 * f + 1], rate, k, 0);
        return;
    }
    // An enabled chain runs every frame through its stages. The reverb keeps a state of its own and reads only
    // its frame, so it can run after the stages before it have run the whole stretch.
    constexpr std::size_t kStretch = 64;
    float dry[2 * kStretch], before[2 * kStretch], position[kStretch], mix[kStretch], enabled[kStretch];
    for (std::size_t start = 0; start < count; start += kStretch) {
        const std::size_t n = std::min(kStretch, count - start);
        float *x = frames + 2 * start;
        // Settled glides stay so through the stretch: their targets hold for the block.
        const bool glide = !glidesSettled(s, v, k);
        for (std::size_t f = 0; f < n; ++f) {
            voiceBeforeReverb(s, v, x[2 * f], x[2 * f + 1], dry + 2 * f, x + 2 * f, before + 2 * f, rate, k, 0,
                              glide);
            position[f] = s.reverbOnMix;
            mix[f] = s.smoothedReverbMix;
            enabled[f] = s.enabledMix;
        }
        voice::reverbChainFrames(s.reverb, s.reverbMemory.buffers(), v, x, rate, position, mix, n);
        for (std::size_t f = 0; f < n; ++f)
            voiceAfterReverb(s, dry + 2 * f, x + 2 * f, before + 2 * f, enabled[f], x[2 * f], x[2 * f + 1]);
    }
}

} // namespace parv
