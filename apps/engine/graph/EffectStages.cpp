// Producer thread: one effect stage's latency, tail, reset and per-frame processing. Nothing here allocates,
// frees or locks; the dispatch is a fixed sequence of pointer tests.

#include "effects/NativeModuleInstance.h"
#include "graph/SessionGraphImpl.h"
#include "plugins/IsolatedPlugin.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace parv::session {

namespace {

using Stage = SessionGraph::Impl::Stage;

// Runs one effect stage a frame at a time and answers for its delay and ring-out. A stage holds
// its processors behind pointers, and latency, tail, reset and processing each test these in a
// fixed order where the first match decides. Reset puts the processors, the delay lines and the
// fade state back together, so that the next frame starts from rest at the end the bypass state
// calls for. Voice changers are the special case: during a transition up to three instances run on
// the same input and are blended.
constexpr std::int64_t kMaxFrames32 = std::numeric_limits<std::int32_t>::max();

// (3 - 2x) x^2
float smoothstep(std::uint64_t count, std::int32_t length)
{
    // Half way gives 0.5, a quarter of the way 0.156. The length must not be 0, and count must not
    // exceed it or the curve turns back down.
    const float x = float(count) / float(length);
    return (3.0f - 2.0f * x) * x * x;
}

// Leaves present untouched, so callers test it first; all three ends, the counter and the level
// must agree or the fade would start moving again.
void settle(SessionGraph::Impl::BypassFade &fade, bool engaged)
{
    fade.running = false;
    fade.from = fade.to = fade.target = engaged;
    fade.counter = 0;
    fade.level = engaged ? 1.0f : 0.0f;
}

} // namespace

// The stage's delay regardless of bypass. Plugins and native modules are decided by type before
// any pointer is tested, so a native module without an instance gives 0. Adaptive EQ and resonance
// have no entry and fall through to 0.
std::int32_t Stage::intrinsicLatency() const
{
    if (effect.type == EffectType::Vst3)
        return effect.latencyFrames;
    if (effect.type == EffectType::NativeModule)
        return effect.native ? std::int32_t(std::min<std::int64_t>(effect.native->prepared.latencyFrames, kMaxFrames32)) : 0;
    if (module)
        return module->latencyFrames();
    if (softClip)
        return softClip->latencyFrames();
    if (linearPhaseEq)
        return linearPhaseEq->latencyFrames();
    if (transform)
        return transform->latencyFrames();
    if (effect.type == EffectType::VoiceChanger)
        return voiceChangerLatency;
    if (denoise)
        return std::int32_t(denoise->latencyFrames());
    if (voice)
        return voice->denoiseActive ? 960 : 0;
    return 0;
}

std::int32_t Stage::latency() const
{
    // Denoise, native modules and voice changers give up their delay when effectively bypassed;
    // kinds in the default branch keep reporting it, so bypassing them does not shift the timing.
    // Vst3 looks at the plain bypass flag instead.
    switch (effect.type) {
    case EffectType::Denoise:
    case EffectType::NativeModule:
    case EffectType::VoiceChanger:
        return effectivelyBypassed() ? 0 : intrinsicLatency();
    case EffectType::Vst3:
        return effect.bypass ? 0 : effect.latencyFrames;
    default:
        return intrinsicLatency();
    }
}

std::int32_t Stage::tail() const
{
    if (effect.type == EffectType::Vst3)
        return effect.plugin ? std::int32_t(std::min<std::int64_t>(effect.plugin->tailFrames(), kMaxFrames32))
                             : effect.tailFrames;
    if (effect.type == EffectType::NativeModule) {
        // An infinite tail has no frame count and is returned as 0; callers must read
        // prepared.tailInfinite to tell it from no tail.
        if (!effect.native || effect.native->prepared.tailInfinite)
            return 0;
        return std::int32_t(std::min<std::int64_t>(effect.native->prepared.tailFrames, kMaxFrames32));
    }
    if (module)
        return module->tailFrames();
    if (softClip)
        return softClip->tailFrames();
    if (adaptiveEq)
        return adaptiveEq->tailFrames();
    if (linearPhaseEq)
        return linearPhaseEq->tailFrames();
    if (transform)
        return transform->tailFrames();
    if (voiceChanger)
        return voiceChanger->tailFrames();
    if (denoise)
        return std::int32_t(denoise->tailFrames());
    if (resonance)
        return resonance->tailFrames();
    return 0;
}

void Stage::reset()
{
    // Read once, so every fade and dry flag below settles on the same end.
    const bool bypassed = effectivelyBypassed();
    if (bypassFade.present)
        settle(bypassFade, !bypassed);
    if (effect.type == EffectType::Vst3) {
        // A plugin stage restarts fully dry whether or not it is bypassed.
        wet = 0.0f;
        pluginLatencyFrames = effect.latencyFrames;
        std::fill(sidechainDelay.begin(), sidechainDelay.end(), 0.0f);
        sidechainDelayWrite = 0;
    }
    smoothedGain = 1.0f;
    inputPower = outputPower = 0.0;
    if (effect.plugin)
        effect.plugin->invalidateHistory();
    if (effect.native) {
        effect.native->processor->reset();
        nativePosition = 0;
        nativeKeepRunning = false;
        // Only a module without latency may go dry; one with latency still has a delay that the
        // dry signal has to match.
        nativeDry = bypassed && intrinsicLatency() == 0;
        if (nativeDry)
            wet = 0.0f;
    }
    if (module)
        module->reset();
    if (stereo)
        stereo->reset();
    if (softClip)
        softClip->reset();
    if (adaptiveEq)
        adaptiveEq->reset();
    if (linearPhaseEq)
        linearPhaseEq->reset();
    if (transform)
        transform->reset();
    if (voiceChanger)
        voiceChanger->reset();
    if (previousVoiceChanger)
        previousVoiceChanger->reset();
    if (olderVoiceChanger)
        olderVoiceChanger->reset();
    // Clearing the transition flags makes processVoiceChanger() run the current instance alone
    // from the next frame. The earlier instances are reset but kept, as nothing may be freed here.
    nestedFadeActive = false;
    nestedFadeCount = 0;
    if (voiceChangerBypassFade.present)
        settle(voiceChangerBypassFade, !bypassed);
    bypassCounter = 0;
    transitionActive = modeChange = transitionPrimed = transitionCrossfade = false;
    primeCount = fadeCount = 0;
    voiceChangerDry = effect.type == EffectType::VoiceChanger && bypassed;
    if (voiceChangerDry)
        wet = 0.0f;
    if (denoise)
        denoise->reset();
    if (postDenoiseExpander)
        postDenoiseExpander->reset();
    if (resonance)
        resonance->reset();
    denoiseDry = denoise && bypassed;
    denoiseFadeHold = 0;
    // The fade level has to match the dry flag, otherwise the first frames after a reset would be
    // blended towards the wrong end.
    denoiseFadeLevel = denoiseDry ? 0.0f : 1.0f;
    if (denoiseDry)
        wet = 0.0f;
    const bool frameProcessor = module || stereo || softClip || adaptiveEq || linearPhaseEq || transform || resonance;
    // Skipping the processor is allowed only at zero latency: a bypassed linear-phase EQ still
    // reports its delay through latency(), so its signal must stay delayed.
    passThrough = frameProcessor && !denoise && !voiceChanger && intrinsicLatency() == 0 && bypassed;
    if (passThrough)
        wet = 0.0f;
    if (engagePending)
        engage = 0.0f;
    // The contents and their positions go back together; stale frames would otherwise come out as
    // a burst of old signal.
    std::fill(dryDelay.begin(), dryDelay.end(), 0.0f);
    dryDelayPosition = 0;
    dryPrimed = 0;
    std::fill(sidechainDelay.begin(), sidechainDelay.end(), 0.0f);
    sidechainDelayWrite = 0;
}

void Stage::process(float &left, float &right, float keyLeft, float keyRight)
{
    // Works in place, and at most one branch runs. Stages with none of these processors, such as
    // plugins and native modules, leave the frame unchanged here. The key signal reaches only the
    // resonance processor.
    if (module)
        module->process(left, right);
    else if (stereo)
        stereo->process(left, right);
    else if (softClip)
        softClip->process(left, right);
    else if (adaptiveEq)
        adaptiveEq->process(left, right);
    else if (linearPhaseEq)
        linearPhaseEq->process(left, right);
    else if (transform)
        transform->process(left, right);
    else if (voiceChanger)
        processVoiceChanger(left, right);
    else if (denoise) {
        denoise->process(left, right);
        if (postDenoiseExpander)
            postDenoiseExpander->process(left, right);
    } else if (resonance)
        resonance->process(left, right, keyLeft, keyRight);
}

// While a transition runs, the earlier processor stays audible until the new one has run for its latency
// plus one fade, then an 8 ms smoothstep hands over; a transition begun during another fades the oldest
// processor into the previous one at the same time.
void Stage::processVoiceChanger(float &left, float &right)
{
    if (!transitionActive || !previousVoiceChanger) {
        voiceChanger->process(left, right);
        return;
    }
    // Copies are taken before anything runs because the processors overwrite their arguments, and
    // all instances need the same unprocessed input.
    float previousLeft = left, previousRight = right;
    float olderLeft = left, olderRight = right;
    previousVoiceChanger->process(previousLeft, previousRight);
    voiceChanger->process(left, right);
    // Without a crossfade the new instance's output is already in left and right and is used at
    // once.
    if (!transitionCrossfade)
        return;
    if (nestedFadeActive && olderVoiceChanger) {
        olderVoiceChanger->process(olderLeft, olderRight);
        const float g = smoothstep(nestedFadeCount, fadeFrames);
        // The blend is written back into previousLeft and previousRight, so the steps below treat
        // it as the earlier signal and both fades can overlap.
        previousLeft = olderLeft + (previousLeft - olderLeft) * g;
        previousRight = olderRight + (previousRight - olderRight) * g;
        if (++nestedFadeCount > std::uint64_t(fadeFrames))
            nestedFadeActive = false;
    }
    if (!transitionPrimed) {
        // With a latency of 1000 and a fade of 384 frames, the first 1384 frames return the
        // earlier signal and frame 1385 begins the handover. Its weight there is 0, so the switch
        // itself makes no step.
        if (++primeCount > std::uint64_t(voiceChangerLatency) + std::uint64_t(fadeFrames)) {
            transitionPrimed = true;
        } else {
            left = previousLeft;
            right = previousRight;
            return;
        }
    }
    const float f = smoothstep(fadeCount, fadeFrames);
    left = previousLeft + (left - previousLeft) * f;
    right = previousRight + (right - previousRight) * f;
    // The counter is tested after use, so fadeCount runs from 0 to fadeFrames inclusive. The last
    // blended frame has weight 1 and equals the new instance alone, which then carries on without
    // a jump.
    if (++fadeCount > std::uint64_t(fadeFrames))
        transitionActive = false;
}

void SessionGraph::Impl::resetVoice(Voice &v, const VoiceSettings &settings, int rate)
{
    // Clearing comes before snapping, so the snapped values are the ones that remain. Gains and
    // mixes are copied straight from the settings, so nothing glides in after a reset.
    Mixer::clearVoiceDSP(v.state, settings, rate);
    voice::snapVoice(v.state, settings);
    v.gain = settings.gain;
    v.makeupGain = settings.makeupGain;
    v.reverbMix = settings.reverbMix;
    v.compressorMix = settings.compressorMix;
    // Both switches are needed; this flag alone decides whether intrinsicLatency() reports 960
    // frames for a voice.
    v.denoiseActive = settings.enabled && settings.denoise;
    const bool switches[6] = {settings.enabled, settings.gate, settings.eq, settings.compressor, settings.deesser,
                              settings.reverb};
    // One index serves two unrelated arrays of six: entry 2 is the EQ stage's gain in stageGains
    // but the third band in eqBandGains. The order of switches fixes the meaning of stageGains.
    for (std::size_t i = 0; i < 6; ++i) {
        v.stageGains[i] = switches[i] ? 1.0f : 0.0f;
        v.eqBandGains[i] = settings.eqBandEnabled[i] ? 1.0f : 0.0f;
    }
}

} // namespace parv::session
