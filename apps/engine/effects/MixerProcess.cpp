// One block of the fixed mixer, frame by frame: sources, each bus's voice chain, ducking, levels, routing,
// limiters, outputs, meters and captures. Runs on the caller's audio thread (the audio host's producer
// thread): everything it touches was allocated at construction; no lock, no allocation.

#include "effects/Mixer.h"
#include "effects/MixerBusState.h"
#include "effects/RoutingGraph.h"

#include <algorithm>
#include <cmath>

namespace parv {

namespace {

using Pair = std::array<float, 2>;

// Captures hold at most the first 1024 frames of a block. A longer block is still mixed and
// metered to its end, so this limit guards writes into the capture buffers and nothing else.
constexpr std::size_t kCaptureFrames = 1024;

// Running totals of one bus over one block, turned into meter values after the last frame. The
// minimum gains start at 1, so a bus whose compressor or limiter did not run ends the block at
// unity gain.
struct BlockSums
{
    // Squares add up in double, because a block adds many small terms to a growing total.
    std::array<std::array<double, 2>, 5> squares{}; // mic, music, system, effects, output
    float minimumCompressorGain = 1.0f;
    float minimumLimiterGain = 1.0f;
};

// The values index the first dimension of BlockSums::squares, and process casts 0 to 4 back to
// Meter when it computes the rms. Order and count must change together with that array and
// meterOf.
enum Meter : std::size_t { MicMeter = 0, MusicMeter, SystemMeter, EffectsMeter, OutputMeter };

Pair scaled(Pair x, float g)
{
    return {x[0] * g, x[1] * g};
}

Pair plus(Pair a, Pair b)
{
    return {a[0] + b[0], a[1] + b[1]};
}

// Last step before a bus output: the same clean-up as for sources, but limited to full scale, +-1.
Pair clipped(Pair x)
{
    return {voice::sanitise(x[0], 1.0f), voice::sanitise(x[1], 1.0f)};
}

// OutputMeter leaves the switch and shares the final return, so a value outside the enum also
// yields a valid reference.
StereoMeter &meterOf(Mixer::BusMeters &m, Meter which)
{
    switch (which) {
    case MicMeter: return m.mic;
    case MusicMeter: return m.music;
    case SystemMeter: return m.system;
    case EffectsMeter: return m.effects;
    case OutputMeter: break;
    }
    return m.output;
}

// Adds one frame to a meter's peak and square sum. A non-finite sample counts as 0, since a single
// NaN would otherwise stay in the sum for the rest of the block. A sample of -0.5 gives a peak of
// 0.5 and adds 0.25.
void fold(Mixer::BusMeters &meters, BlockSums &sums, Meter which, Pair x)
{
    StereoMeter &m = meterOf(meters, which);
    for (int c = 0; c < 2; ++c) {
        const float a = std::isfinite(x[c]) ? std::fabs(x[c]) : 0.0f;
        m.peak[c] = std::max(m.peak[c], a);
        sums.squares[which][c] += double(a) * a;
    }
}

// Source sample pairs: non-finite samples become 0, then each is limited to +-8.
Pair sourceAt(const float *source, std::size_t i)
{
    // A source pointer may be null, which reads as silence, so callers need no check of their own.
    if (!source)
        return {0.0f, 0.0f};
    return {voice::sanitise(source[2 * i], 8.0f), voice::sanitise(source[2 * i + 1], 8.0f)};
}

void store(float *out, std::size_t i, Pair x)
{
    out[2 * i] = x[0];
    out[2 * i + 1] = x[1];
}

// A lower ceiling applies at once, so the limiters never work above the new target; a higher one
// is approached by the share k per frame. With k = 0.01, going from 0.95 to 0.5 takes one frame,
// while the way back starts with 0.5045.
void followCeiling(Mixer::BusState &bus, float k)
{
    if (bus.ceilingTarget < bus.ceiling)
        bus.ceiling = bus.ceilingTarget;
    else
        bus.ceiling += (bus.ceilingTarget - bus.ceiling) * k;
}

} // namespace

// The gain comes in apart from the bus because bus 1 can limit two mixes, its own and the derived
// bus 2 mix. Both share its ceiling and release but need a gain each.
void Mixer::limit(float &left, float &right, float &gain, const BusState &bus) const
{
    limitDSP(left, right, gain, bus.ceiling, bus.limiterRelease);
}

void Mixer::truePeakLimit(float &left, float &right, TruePeakState &state, const BusState &bus, bool enabled) const
{
    truePeakLimitDSP(left, right, state, bus.ceiling, bus.limiterRelease, enabled, *phases_, *decimator_);
}

void Mixer::process(const Inputs &inputs, float *monitor, float *live, float *bus2, float *bus3, std::size_t frames,
                    float *fifth)
{
    // Reset comes before the early returns, so a block that ends there leaves cleared meters and
    // empty captures, not those of the block before.
    for (std::size_t b = 0; b < 4; ++b) {
        meters[b] = BusMeters{};
        captures[b].frameCount = 0;
        buses_[b].voiceState.beginMeters();
    }
    // The first four buffers are required; fifth may be null and is checked wherever it is used.
    if (!monitor || !live || !bus2 || !bus3)
        return;
    float *const outputs[5] = {monitor, live, bus2, bus3, fifth};
    // Emergency writes silence and leaves before any frame is processed, so levels, duck gain and
    // output history stay where they were and go on from there later.
    if (settings.emergency) {
        for (float *out : outputs)
            if (out)
                std::fill(out, out + 2 * frames, 0.0f);
        return;
    }
    // Past this point frames is at least 1, which the rms division at the end relies on.
    if (frames == 0)
        return;
    for (Capture &c : captures)
        c.frameCount = std::min(frames, kCaptureFrames);
    std::array<BlockSums, 4> sums{};

    const auto &src = inputs.source;
    const float k = smoothing_;
    const int audition = settings.sidechainAudition;
    // Odd audition values listen to bus 0, even ones to bus 1; the pairs 1-2, 3-4 and 5 upwards
    // choose the tap further down. Audition 4 gives (4 - 1) % 2 = 1, so bus 1, with the compressor
    // tap.
    const std::size_t listened = audition > 0 ? std::size_t((audition - 1) % 2) : 0;
    const std::size_t rawDriver = settings.bus3Separate ? 3 : 1;
    const bool routed = routing_->installed().enabled;

    for (std::size_t i = 0; i < frames; ++i) {
        const Pair mic = settings.micMuted ? Pair{0.0f, 0.0f} : sourceAt(src[Inputs::Microphone], i);
        // The bus3 buffer carries the raw microphone, not the mix of bus 3. This value stands when
        // the raw driver's voice chain is skipped for the frame; otherwise the chain's delayed dry
        // signal replaces it below.
        store(bus3, i, parameters(3).micMuted ? Pair{0.0f, 0.0f} : mic);

        std::array<Pair, 4> busOut{};
        for (std::size_t b = 0; b < 4; ++b) {
            // A bus that is not separate runs no chain of its own: bus 2 is derived inside the
            // pass of bus 1, and bus 3 copies the output of bus 1 after this loop.
            if ((b == 2 && !settings.bus2Separate) || (b == 3 && !settings.bus3Separate))
                continue;
            const BusSettings &p = parameters(b);
            BusState &st = buses_[b];
            voice::VoiceState &vs = st.voiceState;
            // Same order as BusState::levels. The aux level exists on bus 0 alone, and bus 2 gets
            // no system audio.
            const float targets[6] = {p.mic, p.music, b == 0 ? p.aux : 0.0f, b == 2 ? 0.0f : p.system, p.effects,
                                      p.master};
            // Moves each level by the share k of its remaining distance per frame, so a changed
            // setting causes no step. With k = 0.01, going from 0 to 1 gives 0.01, then 0.0199.
            for (std::size_t j = 0; j < 6; ++j)
                st.levels[j] += (targets[j] - st.levels[j]) * k;

            Pair voiceFrame{0.0f, 0.0f};
            // With the microphone or the bus muted the whole chain is skipped, and voiceFrame
            // stays silent.
            if (!settings.micMuted && !p.micMuted && !p.muted) {
                Pair d = mic;
                denoiseAdapterDSP(vs, p.voice, d[0], d[1], k);
                moduleMeter(vs, voice::DenoiseMeter, vs.denoiseDry[0], vs.denoiseDry[1], d[0], d[1], 0.0f);
                if (b == rawDriver) // the raw microphone stays time-aligned with the processed voice
                    store(bus3, i, vs.denoiseDry);
                voiceDSP(vs, p.voice, d[0], d[1], voiceFrame[0], voiceFrame[1], sampleRate_, k, audition);
                // The compressor's effective gain, with its reduction weighted by the on, enable
                // and wet mixes. A gain of 0.5 at full mix stays 0.5; with one of the mixes at 0.5
                // it becomes (0.5 - 1) * 0.5 + 1 = 0.75.
                const float gain = (float(vs.compressor.gain) - 1.0f)
                                       * (vs.compressorOnMix * vs.enabledMix * vs.compressor.mix)
                                   + 1.0f;
                sums[b].minimumCompressorGain = std::min(sums[b].minimumCompressorGain, gain);
            }
            // The detector hears the microphone before the voice chain and runs outside the mute
            // check above, so it goes on during a mute and is told of it by the flag.
            duckDSP(st.duckState, p.duck, p.duckDetector, p.duckHysteresisDb, mic[0], mic[1],
                    settings.micMuted || p.micMuted, nullptr);
            followCeiling(st, k);

            // Ducking can lower music and system audio; effects and monitor music are mixed
            // without it.
            const float duckGain = float(st.duckState.gain);
            const Pair voice = scaled(voiceFrame, st.levels[0]);
            const Pair music = p.musicMuted
                                   ? Pair{}
                                   : scaled(sourceAt(src[Inputs::Music], i), st.levels[1] * (p.duckMusic ? duckGain : 1.0f));
            const Pair monitorMusic =
                p.musicMuted || b != 0 ? Pair{} : scaled(sourceAt(src[Inputs::MonitorMusic], i), st.levels[2]);
            const Pair system = b == 2 || p.systemMuted ? Pair{}
                                                        : scaled(sourceAt(src[Inputs::System], i),
                                                                 st.levels[3] * (p.duckSystem ? duckGain : 1.0f));
            // A bus's own effects source wins; without one the bus takes the shared effects.
            const float *effectsSource =
                src[Inputs::BusEffects + b] ? src[Inputs::BusEffects + b] : src[Inputs::Effects];
            const Pair effects = p.effectsMuted ? Pair{} : scaled(sourceAt(effectsSource, i), st.levels[4]);
            Pair mix = scaled(plus(plus(plus(plus(voice, music), effects), monitorMusic), system), st.levels[5]);
            // Source meters are taken before the master level and before routing, so neither
            // changes them.
            fold(meters[b], sums[b], MicMeter, voice);
            fold(meters[b], sums[b], MusicMeter, plus(music, monitorMusic));
            fold(meters[b], sums[b], SystemMeter, system);
            fold(meters[b], sums[b], EffectsMeter, effects);
            // The routing graph's result replaces the plain sum instead of adding to it, so the
            // master level still counts once.
            if (routed)
                mix = scaled(routing_->process(b, {voice, music, monitorMusic, system, effects}, settings.micMuted, false),
                             st.levels[5]);

            const bool listenedMuted = settings.micMuted || parameters(listened).micMuted;
            if (b == 0 && audition > 0) {
                const voice::VoiceState &heard = buses_[listened].voiceState;
                // Buses run in ascending order, so when bus 0 listens to bus 1 it reads the tap
                // left by the previous frame; its own tap is from the current one.
                const std::size_t tap = audition <= 2 ? voice::ExpanderTap : audition <= 4 ? voice::CompressorTap
                                                                                           : voice::DeesserTap;
                mix = listenedMuted || p.muted ? Pair{} : scaled(heard.detectorTaps[tap], st.levels[5]);
            }
            if (p.muted)
                mix = {};
            const bool limiter = p.voice.limiter;
            const bool truePeak = limiter && p.voice.limiterTruePeak;
            // The plain limiter and the true-peak limiter exclude each other. The true-peak call
            // below is made in either case and learns from its flag whether it is on.
            if (limiter && !p.voice.limiterTruePeak) {
                limit(mix[0], mix[1], st.limiterGain, st);
                sums[b].minimumLimiterGain = std::min(sums[b].minimumLimiterGain, st.limiterGain);
            }
            truePeakLimit(mix[0], mix[1], st.truePeakState, st, truePeak);
            if (truePeak)
                sums[b].minimumLimiterGain = std::min(sums[b].minimumLimiterGain, float(st.truePeakState.gain));
            // Muted once more behind the limiters, so that whatever they return, a muted
            // microphone is not heard through the audition.
            if (b == 0 && audition > 0 && listenedMuted)
                mix = {};

            if (b == 1 && !settings.bus2Separate) {
                // Bus 2 from the live bus: its voice and music, bus 2's own effects, never system audio.
                const float *fx = src[Inputs::BusEffects + 2] ? src[Inputs::BusEffects + 2] : src[Inputs::Effects];
                // The derived mix uses the settings and smoothed levels of bus 1 throughout; only
                // the effects source belongs to bus 2.
                const Pair derivedEffects = p.effectsMuted ? Pair{} : scaled(sourceAt(fx, i), st.levels[4]);
                Pair derived = scaled(plus(plus(voice, music), derivedEffects), st.levels[5]);
                fold(meters[2], sums[2], MicMeter, voice);
                fold(meters[2], sums[2], MusicMeter, music);
                fold(meters[2], sums[2], EffectsMeter, derivedEffects);
                if (routed)
                    derived = scaled(routing_->process(2, {voice, music, Pair{}, Pair{}, derivedEffects},
                                                       settings.micMuted, false),
                                     st.levels[5]);
                if (p.muted)
                    derived = {};
                // The derived mix has its own limiter states, because the live mix may contain
                // system audio and would otherwise pull down the gain of bus 2.
                if (limiter && !p.voice.limiterTruePeak) {
                    limit(derived[0], derived[1], st.derivedLimiterGain, st);
                    sums[2].minimumLimiterGain = std::min(sums[2].minimumLimiterGain, st.derivedLimiterGain);
                }
                truePeakLimit(derived[0], derived[1], st.derivedTruePeakState, st, truePeak);
                if (truePeak)
                    sums[2].minimumLimiterGain =
                        std::min(sums[2].minimumLimiterGain, float(st.derivedTruePeakState.gain));
                busOut[2] = p.muted ? Pair{} : clipped(derived);
            }
            busOut[b] = p.muted ? Pair{} : clipped(mix);
            if (i < kCaptureFrames) {
                store(captures[b].eqInput.data(), i, vs.detectorTaps[voice::EqualizerInputTap]);
                store(captures[b].eqOutput.data(), i, vs.detectorTaps[voice::EqualizerOutputTap]);
                store(captures[b].deesserDetector.data(), i, vs.detectorTaps[voice::DeesserTap]);
            }
        }
        if (!settings.bus3Separate)
            busOut[3] = busOut[1];
        // Preview replaces the monitor's output after bus 0 has been processed, so the state of
        // bus 0 keeps moving meanwhile. Audition takes precedence over it.
        if (settings.previewLive && audition == 0)
            busOut[0] = parameters(0).muted ? Pair{} : busOut[1];

        store(monitor, i, busOut[0]);
        store(live, i, busOut[1]);
        store(bus2, i, busOut[2]);
        // The mix of bus 3 leaves through fifth, as the bus3 buffer already holds the raw
        // microphone.
        if (fifth)
            store(fifth, i, busOut[3]);
        for (std::size_t d = 0; d < 4; ++d) {
            // Without a fifth buffer, bus 3 counts as silence: its history still advances, but
            // nothing is folded into its output meter.
            const Pair out = d == 3 && !fifth ? Pair{} : busOut[d];
            if (d < 3 || fifth)
                fold(meters[d], sums[d], OutputMeter, out);
            BusState &st = buses_[d];
            const std::uint64_t h = st.outputHistoryPosition;
            st.outputHistoryLeft[h] = out[0];
            st.outputHistoryRight[h] = out[1];
            // The history is a ring of 33 samples, so the position runs from 0 to 32 and then
            // wraps.
            st.outputHistoryPosition = h == 32 ? 0 : h + 1;
            if (i < kCaptureFrames)
                store(captures[d].output.data(), i, out);
            // Estimates peaks between samples: each phase is a 33-tap filter whose first
            // coefficient meets the newest sample, then steps back through the ring. From h = 1
            // the order is 1, 0, 32, 31 and so on. The new sample must already be stored.
            for (const auto &phase : *phases_) {
                double y[2] = {0.0, 0.0};
                std::uint64_t at = h;
                for (int j = 0; j < 33; ++j) {
                    y[0] += double(phase[j] * st.outputHistoryLeft[at]);
                    y[1] += double(phase[j] * st.outputHistoryRight[at]);
                    at = at == 0 ? 32 : at - 1;
                }
                for (int c = 0; c < 2; ++c)
                    meters[d].truePeak[c] = std::max(meters[d].truePeak[c], float(std::fabs(y[c])));
            }
        }
    }

    // The derived bus 2 carries the voice of bus 1, so it reports that bus's compression. This
    // must come before the loop that turns gains into dB.
    if (!settings.bus2Separate)
        sums[2].minimumCompressorGain = sums[1].minimumCompressorGain;
    for (std::size_t b = 0; b < 4; ++b) {
        BusMeters &m = meters[b];
        for (std::size_t which = 0; which < 5; ++which)
            for (int c = 0; c < 2; ++c)
                meterOf(m, Meter(which)).rms[c] = float(std::sqrt(sums[b].squares[which][c] / double(frames)));
        m.compressorReductionDb = voice::reductionDb(sums[b].minimumCompressorGain, 1.0f);
        m.limiterReductionDb = voice::reductionDb(sums[b].minimumLimiterGain, 1.0f);
        // Unlike the two reductions above, this is the duck gain at the end of the block, not its
        // minimum. A gain of 0.5 gives about 6 dB; the floor of 1e-9 caps the result at 180 dB and
        // avoids the logarithm of 0.
        m.duckReductionDb = float(-20.0 * std::log10(std::max(1e-9, buses_[b].duckState.gain)));
        voice::VoiceState &vs = buses_[b].voiceState;
        vs.finishMeters(frames);
        m.modules = vs.moduleMeters;
        for (std::size_t band = 0; band < 6; ++band)
            m.eqDynamicDb[band] = vs.equalizer.bands[band].dynamicGainDb;
        m.gateReductionDb = vs.moduleMeters[voice::ExpanderMeter].gainReductionDb;
        m.deessReductionDb = vs.moduleMeters[voice::DeesserMeter].gainReductionDb;
        m.denoiseSpeechProbability = vs.speechProbability;
    }
    // The output mute comes last, so meters and captures still show the mix that would have been
    // sent. The raw microphone buffer is silenced too.
    if (settings.outputMuted)
        for (float *out : outputs)
            if (out)
                std::fill(out, out + 2 * frames, 0.0f);
    // Must follow the loop above, which has just filled these fields from the idle voice chain of
    // bus 2.
    if (!settings.bus2Separate) {
        meters[2].modules = meters[1].modules;
        meters[2].eqDynamicDb = meters[1].eqDynamicDb;
        meters[2].gateReductionDb = meters[1].gateReductionDb;
        meters[2].deessReductionDb = meters[1].deessReductionDb;
    }
    // Bus 3 was skipped in the mixing loop, so its source meters are empty and take the values of
    // bus 1. Its output meter was folded separately and is left alone.
    if (!settings.bus3Separate) {
        meters[3].mic = meters[1].mic;
        meters[3].music = meters[1].music;
        meters[3].system = meters[1].system;
        meters[3].effects = meters[1].effects;
        meters[3].compressorReductionDb = meters[1].compressorReductionDb;
        meters[3].limiterReductionDb = meters[1].limiterReductionDb;
    }
}

} // namespace parv
