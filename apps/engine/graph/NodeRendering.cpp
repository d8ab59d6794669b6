// Producer thread: renders one channel, send or mix node in place: input levels, the effect chain with its
// dry alignment, wet and engage levels, plug-in and native module stages, audition and inspection capture,
// the smoothed output gain, safe output and output levels. Allocates, locks and waits for nothing.

#include "graph/SessionGraphImpl.h"

#include "graph/AnalysisBlock.h"
#include "graph/BlockLevels.h"
#include "graph/EffectInspection.h"
#include "plugins/IsolatedPlugin.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <utility>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;
using Stage = Impl::Stage;
using Retiring = Impl::Retiring;

constexpr float kIdleLevel = 0.000001f;
constexpr float kNodeLimit = 64.0f;
// A muted node's fading gain below this (-100 dB) rests at exactly 0: the last step is far below hearing.
constexpr float kMutedRest = 0.00001f;

// A stereo ring of the stage (its dry delay or its sidechain line): hands back the frame written a ring's
// length ago and keeps this one. An empty ring delays nothing.
void delayThrough(std::vector<float> &ring, std::uint64_t &position, float &left, float &right)
{
    const std::size_t size = ring.size();
    if (size == 0)
        return;
    float *slot = ring.data() + position;
    std::swap(slot[0], left);
    std::swap(slot[1], right);
    position = position + 2 == size ? 0 : position + 2;
}

void delayDry(Stage &stage, float &left, float &right)
{
    delayThrough(stage.dryDelay, stage.dryDelayPosition, left, right);
}

// One frame of a bypass fade (the send tap fade's state machine): the level to use for this frame.
float stepFade(Impl::BypassFade &fade, std::int32_t length, std::int32_t &hold)
{
    if (hold > 0) {
        --hold;
        return fade.level;
    }
    if (!fade.running)
        return fade.level = fade.to ? 1.0f : 0.0f;
    if (fade.counter == 0) {
        fade.counter = 1;
        return fade.level = fade.from ? 1.0f : 0.0f;
    }
    if (fade.counter < length)
        return fade.level = fadeLevel(fade.from, fade.to, std::uint64_t(fade.counter++), std::uint64_t(length));
    fade.level = fade.to ? 1.0f : 0.0f;
    fade.running = false;
    if (fade.target != fade.to) {
        fade.from = fade.to;
        fade.to = fade.target;
        fade.counter = 1;
        fade.running = true;
    }
    return fade.level;
}

// What the audition takes from the stage that feeds it, frame by frame, with the level matching of the
// matched modes computed once the stage has run.
struct AuditionTap {
    float *out = nullptr; // null: this stage does not feed the audition
    AuditionMode mode = AuditionMode::Off;
    double dryEnergy = 0.0;
    double outputEnergy = 0.0;

    bool wants(AuditionMode m) const { return out != nullptr && mode == m; }

    // dry: the stage's latency-aligned input; output: its result; special: the removed or detector signal.
    void frame(std::uint64_t f, float dryLeft, float dryRight, float outLeft, float outRight, float specialLeft,
               float specialRight)
    {
        if (out == nullptr)
            return;
        dryEnergy += double(dryLeft) * dryLeft + double(dryRight) * dryRight;
        outputEnergy += double(outLeft) * outLeft + double(outRight) * outRight;
        float left = specialLeft, right = specialRight;
        if (mode == AuditionMode::Dry || mode == AuditionMode::DryMatched) {
            left = dryLeft;
            right = dryRight;
        } else if (mode == AuditionMode::WetMatched) {
            left = outLeft;
            right = outRight;
        }
        out[2 * f] = safeSample(left, kNodeLimit);
        out[2 * f + 1] = safeSample(right, kNodeLimit);
    }
};

bool auditionSignalAt(const Stage &stage, AuditionMode mode)
{
    switch (mode) {
    case AuditionMode::Off:
        return false;
    case AuditionMode::Removed:
        return stage.denoise != nullptr || stage.resonance != nullptr;
    case AuditionMode::Detector:
        return stage.effect.type == EffectType::Deesser && stage.module != nullptr;
    default:
        return stage.effect.type != EffectType::Voice && stage.effect.type != EffectType::Gain;
    }
}

// Levels of one stage family's mix: d + (processed - d) * m, exact at both ends so a bypassed stage
// passes its reference untouched and an engaged one its processed frame.
inline float blend(float dry, float processed, float m)
{
    if (m == 0.0f)
        return dry;
    if (m == 1.0f)
        return processed;
    return dry + (processed - dry) * m;
}

struct NodeRun {
    Impl &graph;
    Impl::Node &node;
    std::uint64_t frames;
    std::array<float, 2> detectorPeak{}; // a de-esser's detector over the block, for the inspection
    bool stageUsable = false;            // the last stage run played its own output (a plug-in: its answer)

    float *buffer() { return node.buffer.data(); }

    // The key frame a stage listens to: its sidechain channel's raw input, else its own input.
    const float *sidechainTap(const Stage &stage) const
    {
        if (stage.sidechainIndex >= graph.channels.size())
            return nullptr;
        const std::vector<float> &tap = graph.channels[stage.sidechainIndex].sidechainTap;
        return tap.empty() ? nullptr : tap.data();
    }

    void gainStage(Stage &stage)
    {
        if (stage.effectivelyBypassed())
            return;
        float *x = buffer();
        for (std::uint64_t f = 0; f < frames; ++f) {
            stage.smoothedGain += (stage.gain - stage.smoothedGain) * graph.gainSmoothing;
            x[2 * f] *= stage.smoothedGain;
            x[2 * f + 1] *= stage.smoothedGain;
        }
    }

    void voiceStage(Stage &stage)
    {
        if (stage.effectivelyBypassed() || !stage.voice)
            return;
        Impl::Voice &voice = *stage.voice;
        const VoiceSettings &settings = stage.effect.voice;
        voice.state.beginMeters();
        float *x = buffer();
        const bool probability = voice.denoiseActive && !node.speechProbability.empty();
        // Noise suppression keeps a state of its own: it runs over the block, then the chain does.
        for (std::uint64_t f = 0; f < frames; ++f) {
            Mixer::denoiseDSP(voice.state, settings, x[2 * f], x[2 * f + 1], graph.gainSmoothing);
            if (probability)
                node.speechProbability[f] = voice.state.speechProbability;
        }
        Mixer::voiceBlock(voice.state, settings, x, frames, graph.sampleRate, graph.gainSmoothing);
        voice.state.finishMeters(frames);
    }

    void builtinStage(Stage &stage, AuditionTap &tap, bool inspected)
    {
        const bool bypassed = stage.effectivelyBypassed();
        const bool denoiseStage = stage.denoise != nullptr;
        const bool changerStage = stage.effect.type == EffectType::VoiceChanger;
        const bool undelayedReference = denoiseStage || changerStage;
        float *x = buffer();

        if (!denoiseStage && !changerStage && stage.intrinsicLatency() == 0 && bypassed && tap.out == nullptr &&
            stage.wet <= kIdleLevel) {
            stage.wet = 0.0f;
            stage.passThrough = true;
            return;
        }
        stage.passThrough = false;

        if (stage.module)
            stage.module->beginBlock();
        if (stage.linearPhaseEq)
            stage.linearPhaseEq->beginBlock();
        if (stage.denoise)
            stage.denoise->beginBlock();
        if (stage.postDenoiseExpander)
            stage.postDenoiseExpander->beginBlock();

        // A denoiser engaged again restarts its own fade, held until its latency has passed.
        if (denoiseStage && !bypassed && stage.denoiseDry) {
            stage.denoiseDry = false;
            stage.denoiseFadeHold = stage.intrinsicLatency();
            stage.denoiseFadeLevel = 0.0f;
        }
        if (changerStage && !bypassed)
            stage.voiceChangerDry = false;

        const float *key = sidechainTap(stage);
        const float target = bypassed ? 0.0f : 1.0f;
        const std::int32_t denoiseFadeFrames = (3 * graph.sampleRate + 499) / 500;
        const bool probability = denoiseStage && !node.speechProbability.empty();
        const bool detector = stage.module != nullptr && stage.effect.type == EffectType::Deesser &&
                              (inspected || tap.wants(AuditionMode::Detector));
        detectorPeak = {};
        // A voice module renders the whole block first (the compressor's curve pipelines over it), unless
        // the de-esser's detector is read frame by frame; so does the adaptive equalizer (its sections
        // overlap from frame to frame).
        const float *rendered = nullptr;
        if ((stage.module != nullptr && !detector) || stage.adaptiveEq) {
            float *block = graph.stageScratch.data();
            std::copy_n(x, 2 * frames, block);
            if (stage.adaptiveEq)
                stage.adaptiveEq->processBlock(block, frames);
            else
                stage.module->processBlock(block, frames);
            rendered = block;
        }
        for (std::uint64_t f = 0; f < frames; ++f) {
            const float inLeft = x[2 * f], inRight = x[2 * f + 1];
            float dryLeft = inLeft, dryRight = inRight;
            delayDry(stage, dryLeft, dryRight);
            float left = inLeft, right = inRight;
            float specialLeft = 0.0f, specialRight = 0.0f;
            // A denoiser taken over already bypassed but still audible keeps working until its level is out.
            const bool dormant = (denoiseStage && stage.denoiseDry && stage.wet <= kIdleLevel)
                || (changerStage && stage.voiceChangerDry);
            if (rendered != nullptr) {
                left = rendered[2 * f];
                right = rendered[2 * f + 1];
            } else if (!dormant) {
                stage.process(left, right, key ? key[2 * f] : inLeft, key ? key[2 * f + 1] : inRight);
                if (denoiseStage) {
                    if (probability)
                        node.speechProbability[f] = stage.denoise->speechProbabilityAvailable()
                                                        ? stage.denoise->speechProbability()
                                                        : -1.0f;
                    float level = stage.denoiseFadeLevel;
                    if (stage.denoiseFadeHold > 0)
                        --stage.denoiseFadeHold;
                    else if (!bypassed)
                        stage.denoiseFadeLevel = glide(stage.denoiseFadeLevel, 1.0f, graph.gainSmoothing);
                    left = blend(dryLeft, left, level);
                    right = blend(dryRight, right, level);
                    if (tap.wants(AuditionMode::Removed)) {
                        const std::array<float, 2> removed = stage.denoise->removed();
                        specialLeft = removed[0] * level;
                        specialRight = removed[1] * level;
                    }
                } else if (stage.resonance && tap.wants(AuditionMode::Removed)) {
                    stage.resonance->removed(specialLeft, specialRight);
                } else if (detector) {
                    const std::pair<float, float> signal = stage.module->detectorOutput();
                    specialLeft = signal.first;
                    specialRight = signal.second;
                    detectorPeak[0] = std::fmax(detectorPeak[0], std::fabs(specialLeft));
                    detectorPeak[1] = std::fmax(detectorPeak[1], std::fabs(specialRight));
                }
            }

            stage.wet = glide(stage.wet, target, graph.gainSmoothing);
            float m = stage.wet;
            std::int32_t noHold = 0;
            if (changerStage && stage.voiceChangerBypassFade.present) {
                // An engaged processor that restarted holds its fade until its output is real; the send
                // tap fades that follow this fade hold for the same count.
                if (stage.bypassCounter > 0) {
                    --stage.bypassCounter;
                    stage.wet = m = stage.voiceChangerBypassFade.level;
                } else {
                    stage.wet = m = stepFade(stage.voiceChangerBypassFade, stage.fadeFrames, noHold);
                }
            }
            if (denoiseStage && stage.bypassFade.present)
                m = stepFade(stage.bypassFade, denoiseFadeFrames, noHold);
            const float refLeft = undelayedReference ? inLeft : dryLeft;
            const float refRight = undelayedReference ? inRight : dryRight;
            x[2 * f] = dormant ? inLeft : blend(refLeft, left, m);
            x[2 * f + 1] = dormant ? inRight : blend(refRight, right, m);
            tap.frame(f, dryLeft, dryRight, x[2 * f], x[2 * f + 1], specialLeft, specialRight);
        }

        // A bypassed denoiser or voice changer whose level has reached 0 stops working until engaged again.
        if (denoiseStage && bypassed && stage.wet <= kIdleLevel && !stage.bypassFade.present) {
            stage.wet = 0.0f;
            stage.denoiseDry = true;
        }
        if (changerStage && bypassed && stage.wet <= kIdleLevel && !stage.voiceChangerDry) {
            stage.wet = 0.0f;
            stage.voiceChangerDry = true;
            if (stage.voiceChanger)
                stage.voiceChanger->reset();
        }
    }

    // Undelayed input, latency-aligned dry and delayed key of a plug-in or native module stage.
    void prepareExternalInputs(Stage &stage)
    {
        const float *x = buffer();
        const float *key = sidechainTap(stage);
        const bool sidechain = key != nullptr && !stage.sidechainInput.empty();
        for (std::uint64_t f = 0; f < frames; ++f) {
            float left = x[2 * f], right = x[2 * f + 1];
            stage.inputCopy[2 * f] = left;
            stage.inputCopy[2 * f + 1] = right;
            delayDry(stage, left, right);
            stage.alignedDry[2 * f] = left;
            stage.alignedDry[2 * f + 1] = right;
            if (sidechain) {
                float keyLeft = key[2 * f], keyRight = key[2 * f + 1];
                delayThrough(stage.sidechainDelay, stage.sidechainDelayWrite, keyLeft, keyRight);
                stage.sidechainInput[2 * f] = keyLeft;
                stage.sidechainInput[2 * f + 1] = keyRight;
            }
        }
    }

    void rearmPlugin(Stage &stage, std::uint64_t generation)
    {
        stage.wet = 0.0f;
        stage.pluginLatencyFrames = stage.effect.latencyFrames;
        std::fill(stage.sidechainDelay.begin(), stage.sidechainDelay.end(), 0.0f);
        stage.sidechainDelayWrite = 0;
        stage.streamGeneration = generation;
    }

    // Output = input + engage * (d + wet * a * (rendered - d) - input), levels moving frame by frame; a is the
    // frame's share of the answer in `rendered` (1 without `answered`).
    void engageMix(Stage &stage, const float *rendered, const float *answered, bool usable, bool bypassed,
                   bool moveEngage)
    {
        float *x = buffer();
        const float wetTarget = usable && !bypassed ? 1.0f : 0.0f;
        const float engageTarget = bypassed ? 0.0f : 1.0f;
        const std::uint64_t dryLength = stage.dryDelay.size() / 2;
        for (std::uint64_t f = 0; f < frames; ++f) {
            stage.wet = glide(stage.wet, wetTarget, graph.gainSmoothing);
            const bool waiting = stage.engagePending && !bypassed && stage.dryPrimed + f < dryLength;
            if (moveEngage && !waiting)
                stage.engage = glide(stage.engage, engageTarget, graph.gainSmoothing);
            if (stage.engage == 1.0f || bypassed)
                stage.engagePending = false;
            const float e = moveEngage ? stage.engage : 1.0f;
            const float m = answered == nullptr ? stage.wet : stage.wet * answered[f];
            for (int side = 0; side < 2; ++side) {
                const std::uint64_t i = 2 * f + side;
                const float input = stage.inputCopy[i], d = stage.alignedDry[i];
                const float inner = blend(d, rendered[i], m);
                x[i] = e == 1.0f ? inner : input + e * (inner - input);
            }
        }
    }

    // False when the stage's output is unusable and nothing may stand in for it. With `unheard`, a stage whose
    // output is not usable yet leaves its levels where they are: the instance it replaces plays meanwhile.
    bool pluginStage(Stage &stage, bool unheard = false)
    {
        const bool bypassed = stage.effectivelyBypassed();
        plugins::IsolatedPlugin *plugin = stage.effect.plugin.get();
        if (plugin != nullptr && plugin->streamGeneration() != stage.streamGeneration)
            rearmPlugin(stage, plugin->streamGeneration());
        prepareExternalInputs(stage);

        plugins::RenderResult r = plugins::kRenderFailed;
        bool dryAllowed = true; // without a handle the dry path stands in
        if (plugin != nullptr) {
            r = plugin->renderState(stage.effect.latencyFrames);
            if (r == plugins::kRenderOk && frames > 0) {
                const float *key = stage.sidechainInput.empty() || sidechainTap(stage) == nullptr
                                       ? nullptr
                                       : stage.sidechainInput.data();
                r = plugin->renderAnswered(buffer(), key, buffer(), stage.pluginAnswered.data(), std::uint32_t(frames),
                                           stage.streamGeneration);
            }
            dryAllowed = plugin->dryFallbackAllowed();
        }
        // A late block plays what was answered; the answer's own fade hands the rest to the dry signal.
        const bool answered = r == plugins::kRenderOk || r == plugins::kRenderLate;
        const bool usable = answered && stage.pluginLatencyFrames == 0 && dryAllowed;
        stageUsable = usable;
        if (answered)
            stage.pluginLatencyFrames = std::max<std::int64_t>(0, stage.pluginLatencyFrames - std::int64_t(frames));
        if (!usable && unheard && (dryAllowed || bypassed))
            return true;
        if (!usable)
            stage.wet = 0.0f;
        if (plugin != nullptr && plugin->streamGeneration() != stage.streamGeneration)
            rearmPlugin(stage, plugin->streamGeneration());

        if (!usable && !dryAllowed) {
            if (!bypassed)
                return false;
            stage.engage = 0.0f;
            std::copy_n(stage.inputCopy.begin(), 2 * frames, stage.alignedDry.begin());
        }
        engageMix(stage, buffer(), usable ? stage.pluginAnswered.data() : nullptr, usable, bypassed, true);
        return true;
    }

    // Any stage, in place on the buffer: false when its output is unusable and nothing may stand in for it.
    // With `unheard`, a plug-in whose answer is not usable yet leaves its levels where they are (see
    // pluginStage); stageUsable then says whether it played its own output, as every other kind does.
    bool playStage(Stage &stage, AuditionTap &tap, bool inspected, bool unheard = false)
    {
        stageUsable = true;
        switch (stage.effect.type) {
        case EffectType::Gain:
            gainStage(stage);
            return true;
        case EffectType::Voice:
            voiceStage(stage);
            return true;
        case EffectType::Vst3:
            return pluginStage(stage, unheard);
        case EffectType::NativeModule:
            return nativeStage(stage, tap);
        default:
            builtinStage(stage, tap, inspected);
            return true;
        }
    }

    // The stage the rebuild took out of the chain (Node::retiring), with the stage it hands over to:
    // `replacement`, run on the same input, once its output is usable, else (removed) the input itself. Both
    // play, crossfaded over the stage's fade length. False when the replacement faults the node.
    bool retiringStage(Stage *replacement, AuditionTap &tap, bool inspected)
    {
        Stage &old = node.retiringStage;
        float *x = buffer();
        float *held = graph.retiringScratch.data();
        std::copy_n(x, 2 * frames, held);
        AuditionTap unheard;
        if (!playStage(old, unheard, false)) { // it can no longer play: what follows it takes over at once
            std::copy_n(held, 2 * frames, x);
            node.retiring = Impl::Retiring::None;
            return replacement == nullptr || playStage(*replacement, tap, inspected);
        }
        std::swap_ranges(x, x + 2 * frames, held); // x: the input again; held: the old stage's output
        bool ok = true;
        bool follows = replacement == nullptr || node.retiringPosition > 0;
        if (replacement != nullptr) {
            // A built-in replacement with latency is heard once it has been fed that long.
            const bool primed = replacement->dryPrimed >= std::uint64_t(replacement->intrinsicLatency());
            ok = playStage(*replacement, tap, inspected, node.retiringPosition == 0);
            follows = follows || (stageUsable && primed);
        }
        if (!ok)
            return false;
        const std::int32_t length = std::max(1, old.fadeFrames);
        for (std::uint64_t f = 0; f < frames; ++f) {
            float level = 0.0f;
            if (follows && node.retiringPosition < length)
                level = fadeLevel(false, true, std::uint64_t(++node.retiringPosition), std::uint64_t(length));
            else if (follows)
                level = 1.0f;
            for (int side = 0; side < 2; ++side) {
                const std::uint64_t i = 2 * f + side;
                x[i] = held[i] + level * (x[i] - held[i]);
            }
        }
        // Handed over: the old stage stays in the node, silent, until the graph is freed on the main thread.
        if (node.retiringPosition >= length)
            node.retiring = Impl::Retiring::None;
        return true;
    }

    static bool timingChanged(const NativeModuleInstance &instance)
    {
        const modules::Snapshot now = instance.processor->snapshot();
        return now.latencyFrames != instance.prepared.latencyFrames ||
               now.tailFrames != instance.prepared.tailFrames || now.tailInfinite != instance.prepared.tailInfinite;
    }

    // False when the module failed in this block or its timing has left what it was prepared with.
    bool nativeStage(Stage &stage, const AuditionTap &tap)
    {
        NativeModuleInstance *instance = stage.effect.native.get();
        if (stage.nativeFaulted)
            return false;
        const bool bypassed = stage.effectivelyBypassed();
        const std::int32_t intrinsic = stage.intrinsicLatency();
        const bool eventsPending = !stage.eventsDelivered && !stage.effect.parameterEvents.empty();
        if (instance == nullptr ||
            (bypassed && intrinsic == 0 && tap.out == nullptr && !eventsPending && stage.wet <= kIdleLevel &&
             !stage.nativeFaultPending)) {
            stage.wet = 0.0f;
            return true;
        }
        prepareExternalInputs(stage);
        if (timingChanged(*instance)) {
            stage.nativeFaulted = true;
            return false;
        }
        if (frames > 0) {
            const bool keyed = !stage.sidechainInput.empty() && sidechainTap(stage) != nullptr;
            modules::Block block;
            block.input = buffer();
            block.sidechain = keyed ? stage.sidechainInput.data() : nullptr;
            block.output = stage.nativeOutput.data();
            block.frames = frames;
            block.capacity = graph.maxFrames;
            block.position = stage.nativePosition;
            modules::Events events;
            if (!stage.eventsDelivered) {
                events.data = stage.effect.parameterEvents.data();
                events.count = stage.effect.parameterEvents.size();
            }
            const bool ok = modules::processChecked(*instance->processor, instance->format, block, events);
            if (timingChanged(*instance)) {
                stage.nativeFaulted = true;
                return false;
            }
            if (!ok || instance->processor->snapshot().status != 0) {
                stage.nativeFaultPending = true;
                return false;
            }
            stage.eventsDelivered = true;
            stage.nativeFaultPending = false;
            stage.nativePosition += frames;
        }
        if (bypassed)
            std::copy_n(stage.inputCopy.begin(), 2 * frames, stage.alignedDry.begin());
        engageMix(stage, stage.nativeOutput.data(), nullptr, true, bypassed, intrinsic > 0);
        return true;
    }

    // The external stages' audition: their aligned dry and output are whole blocks once they have run.
    void externalAudition(const Stage &stage, AuditionTap &tap)
    {
        if (tap.out == nullptr)
            return;
        const bool undelayed = stage.effect.type == EffectType::Vst3 && stage.effectivelyBypassed();
        const float *dry = undelayed ? stage.inputCopy.data() : stage.alignedDry.data();
        const float *x = node.buffer.data();
        for (std::uint64_t f = 0; f < frames; ++f)
            tap.frame(f, dry[2 * f], dry[2 * f + 1], x[2 * f], x[2 * f + 1], 0.0f, 0.0f);
    }

    // Matched modes play both sides at the level of the quieter one (400 ms smoothed block energies).
    void finishAudition(Stage &stage, AuditionTap &tap, std::int32_t latencyBefore, std::int32_t stageLatency)
    {
        if (tap.out == nullptr)
            return;
        if (tap.mode == AuditionMode::DryMatched || tap.mode == AuditionMode::WetMatched) {
            const double k = 1.0 - std::exp(-double(frames) / (0.4 * graph.sampleRate));
            stage.inputPower += k * (tap.dryEnergy - stage.inputPower);
            stage.outputPower += k * (tap.outputEnergy - stage.outputPower);
            const double reference = tap.mode == AuditionMode::DryMatched ? stage.inputPower : stage.outputPower;
            const double quieter = std::max(0.0, std::min(stage.inputPower, stage.outputPower));
            const float target = reference <= 1e-12 ? 1.0f : float(std::sqrt(quieter / reference));
            for (std::uint64_t f = 0; f < frames; ++f) {
                graph.auditionScale = glide(graph.auditionScale, target, graph.gainSmoothing);
                tap.out[2 * f] = safeSample(tap.out[2 * f] * graph.auditionScale, kNodeLimit);
                tap.out[2 * f + 1] = safeSample(tap.out[2 * f + 1] * graph.auditionScale, kNodeLimit);
            }
        }
        graph.auditionActive = true;
        graph.auditionLatency = std::uint32_t(std::max(0, latencyBefore + stageLatency));
    }

    void resetStage(Stage &stage)
    {
        if (stage.voice)
            Impl::resetVoice(*stage.voice, stage.effect.voice, graph.sampleRate);
        stage.reset();
    }
};

} // namespace

bool SessionGraph::Impl::muteRenders(Node &node, bool muted, bool skipped, std::int64_t staleFrames)
{
    if (skipped) {
        if (muted) {
            node.gain = 0.0f;
            node.muteHold = 0;
            node.muteSilent = true;
        }
        return false;
    }
    if (node.muteSilent) {
        node.muteSilent = false;
        node.muteHold = std::uint64_t(std::max<std::int64_t>(0, staleFrames));
    }
    return true;
}

void SessionGraph::Impl::silenceMutedNodes()
{
    auto silence = [](Node &node, bool muted) {
        if (muted)
            muteRenders(node, true, true, 0);
    };
    for (std::size_t c = 0; c < channels.size(); ++c)
        silence(channels[c], config.channels[c].muted);
    for (std::size_t s = 0; s < sends.size(); ++s)
        silence(sends[s], config.sends[s].muted);
    for (std::size_t m = 0; m < mixes.size(); ++m)
        silence(mixes[m], config.mixes[m].muted);
}

void SessionGraph::Impl::runNode(Node &node, std::uint64_t frames, float gain, bool muted, NodeMeter &meter,
                                 AnalysisBlock *analysis, const NodeMeter *source)
{
    node.faulted = false;
    node.faultStarted = false;
    if (source != nullptr) {
        meter.inputPeak = source->outputPeak;
        meter.inputRms = source->outputRms;
    } else {
        measureLevels(node.buffer.data(), frames, meter.inputPeak, meter.inputRms);
    }
    // A safe node output times exactly 1 is itself, sample for sample.
    if (source != nullptr && node.stages.empty() && node.gain == gain && gain == 1.0f && !muted
        && node.muteHold == 0 && node.retiring == Retiring::None) {
        node.faultLatched = false;
        meter.outputPeak = meter.inputPeak;
        meter.outputRms = meter.inputRms;
        meter.framesProcessed += frames;
        return;
    }

    NodeRun run{*this, node, frames};
    AuditionTap unheard; // a removed stage handing over feeds no audition
    std::int32_t latency = node.inputLatency;
    std::size_t failed = node.stages.size();
    for (std::size_t s = 0; s < node.stages.size(); ++s) {
        Stage &stage = node.stages[s];
        if (node.retiring == Retiring::Removed && node.retiringIndex == s)
            run.retiringStage(nullptr, unheard, false);
        const std::int32_t stageLatency = stage.latency();
        const std::uint64_t id = stage.effect.id;
        const bool auditioned = auditionMode != AuditionMode::Off && auditionEffectId != 0 &&
                                (id == auditionEffectId || stage.partnerEffectId == auditionEffectId);
        const bool inspected = inspectionMatches(*this, stage);
        if (inspected) {
            captureInspectionInput(*this, stage, node.buffer.data(), frames, meter.framesProcessed + frames);
            if (analysis != nullptr)
                std::copy_n(node.buffer.begin(), 2 * frames, analysis->input.begin());
        }
        const std::int32_t latencyBefore = latency;
        latency += stageLatency;

        AuditionTap tap;
        if (auditioned && auditionSignalAt(stage, auditionMode)) {
            tap.out = auditionBuffer.data();
            tap.mode = auditionMode;
        }
        const bool handing = node.retiring == Retiring::Replaced && node.retiringIndex == s;
        const bool usable = handing ? run.retiringStage(&stage, tap, inspected) : run.playStage(stage, tap, inspected);
        if (usable && (stage.effect.type == EffectType::Vst3 || stage.effect.type == EffectType::NativeModule))
            run.externalAudition(stage, tap);
        stage.dryPrimed = std::min<std::uint64_t>(stage.dryPrimed + frames, std::uint64_t(stage.intrinsicLatency()));
        if (!usable) {
            failed = s;
            break;
        }
        const bool intrinsicTiming = stage.denoise != nullptr || stage.effect.type == EffectType::NativeModule;
        run.finishAudition(stage, tap, latencyBefore, intrinsicTiming ? stage.intrinsicLatency() : stageLatency);
        if (inspected) {
            const bool deesser = stage.module != nullptr && stage.effect.type == EffectType::Deesser;
            captureInspectionOutput(*this, stage, node.buffer.data(), frames, deesser ? &run.detectorPeak : nullptr);
            if (analysis != nullptr) {
                std::copy_n(node.buffer.begin(), 2 * frames, analysis->output.begin());
                analysis->frames = frames;
            }
        }
    }

    if (failed == node.stages.size() && node.retiring == Retiring::Removed && node.retiringIndex >= failed)
        run.retiringStage(nullptr, unheard, false);
    if (failed < node.stages.size()) {
        node.retiring = Retiring::None;
        node.faultStarted = !node.faultLatched;
        node.faulted = true;
        node.faultLatched = true;
        std::fill_n(node.buffer.begin(), 2 * frames, 0.0f);
        if (node.faultStarted) {
            Stage &failing = node.stages[failed];
            if (failing.effect.type != EffectType::Vst3)
                run.resetStage(failing);
            for (std::size_t s = failed + 1; s < node.stages.size(); ++s)
                run.resetStage(node.stages[s]);
        }
    } else {
        node.faultLatched = false;
    }

    // A mute glides to 0 as a gain change does; a gain of exactly 0 silences at once.
    float *x = node.buffer.data();
    const float target = muted ? 0.0f : gain;
    if (node.gain == target && node.muteHold == 0) { // settled: one factor for the whole block, a loop that vectorises
        for (std::uint64_t i = 0; i < 2 * frames; ++i)
            x[i] = safeSample(x[i] * target, kNodeLimit);
    } else {
        for (std::uint64_t f = 0; f < frames; ++f) {
            float applied = 0.0f;
            if (node.muteHold > 0)
                --node.muteHold;
            else {
                node.gain += (target - node.gain) * gainSmoothing;
                applied = gain == 0.0f ? 0.0f : node.gain;
            }
            x[2 * f] = safeSample(x[2 * f] * applied, kNodeLimit);
            x[2 * f + 1] = safeSample(x[2 * f + 1] * applied, kNodeLimit);
        }
        if (muted && node.gain < kMutedRest)
            node.gain = 0.0f;
    }
    measureLevels(x, frames, meter.outputPeak, meter.outputRms);
    meter.framesProcessed += frames;
}

} // namespace parv::session
