// Preparing thread: builds the effect stages of one channel, send or mix node, each with the processor
// of its kind configured once, its dry delay charged against the graph's delay budget.

#include "graph/SessionGraphImpl.h"
#include "plugins/IsolatedPlugin.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

namespace parv::session {

namespace {

using Stage = SessionGraph::Impl::Stage;

// Turns a list of effect settings into the running stages of a node. prepareNode walks the effects
// in chain order, lets a build helper or the switch itself create the processor, then adds the
// stage's delay to the node's latency figures and allocates its dry delay. Two neighbouring
// transform and pitch effects become one stage, so a node can hold fewer stages than effects.
// Failures leave as exceptions, with the node only partly built. The carry-over code later
// compares the buffer lengths chosen here.
bool isTransform(EffectType type)
{
    return type == EffectType::Transform || type == EffectType::Pitch;
}

// The settings a pair takes from its effect of one kind, switched off when that effect is bypassed or absent.
template <class Settings>
Settings pairSettings(EffectType type, Settings Effect::*field, const Effect &first, const Effect *partner)
{
    for (const Effect *e : {&first, partner})
        if (e && e->type == type) {
            // The flag is changed on a copy, so the effect stored in the stage keeps its own
            // enabled value next to its bypass.
            Settings settings = e->*field;
            settings.enabled = settings.enabled && !e->bypass;
            return settings;
        }
    Settings none;
    none.enabled = false;
    return none;
}

// A transform and a pitch correction next to each other share one processor: the first effect of the pair
// gives the stage, the second becomes its partner.
void buildTransform(Stage &stage, const Effect *partner, int rate)
{
    const Effect &first = stage.effect;
    const effects::MorphSettings morph = pairSettings(EffectType::Transform, &Effect::morph, first, partner);
    const effects::CorrectionSettings correction =
        pairSettings(EffectType::Pitch, &Effect::correction, first, partner);
    stage.transform = std::make_unique<effects::VoiceTransformProcessor>(rate);
    if (!stage.transform->configure(morph, correction))
        throw Error::InvalidParameter;
    stage.transformMorph = morph;
    stage.transformCorrection = correction;
    if (partner) {
        stage.partnerEffectId = partner->id;
        stage.partnerBypassed = partner->bypass;
    }
    // Replaces the level prepareNode derived from the first effect's bypass alone. It has to
    // follow the partner fields, which belong to the bypass state of the shared stage.
    stage.wet = stage.effectivelyBypassed() ? 0.0f : 1.0f;
    stage.engage = stage.wet;
}

void buildVoice(Stage &stage, SessionGraph::Impl &graph)
{
    // A bypassed voice effect gets no processor, so stage.voice stays null and users of the stage
    // have to test for that.
    if (stage.effect.bypass)
        return;
    VoiceSettings &settings = stage.effect.voice;
    // Normalises the stage's own settings in place through the reference, so the denoise test and
    // resetVoice below work on the corrected values.
    Mixer::normalizeVoice(settings, graph.sampleRate);
    stage.voice = std::make_unique<SessionGraph::Impl::Voice>();
    if (settings.enabled && settings.denoise)
        Mixer::initializeDenoise(stage.voice->state);
    SessionGraph::Impl::resetVoice(*stage.voice, settings, graph.sampleRate);
    ++graph.allocatedVoiceProcessors;
}

void buildModule(Stage &stage, int rate)
{
    const Effect &e = stage.effect;
    if (e.type == EffectType::Equalizer && e.linearPhase) {
        LinearPhaseEq::Error error = LinearPhaseEq::None;
        stage.linearPhaseEq = LinearPhaseEq::prepare(e.voice, rate, &error);
        // A null result is the failure signal; the error value only decides which exception the
        // caller sees.
        if (!stage.linearPhaseEq)
            throw error == LinearPhaseEq::NoDesign ? Error::LinearPhaseAccuracy : Error::InvalidParameter;
        return;
    }
    // Maps by offset: Expander gives 0, the type after it 1, and so on. The module types must
    // therefore follow Expander in the same order, without gaps, as the values of
    // VoiceModule::Kind.
    const auto kind = VoiceModule::Kind(std::int32_t(e.type) - std::int32_t(EffectType::Expander));
    stage.module = std::make_unique<VoiceModule>(kind, e.voice, rate, e.voiceOptions);
}

void buildDenoise(Stage &stage, int rate)
{
    const Effect &e = stage.effect;
    DenoiseProcessor::Error error = DenoiseProcessor::Error::None;
    stage.denoise = DenoiseProcessor::prepare(e.denoise, rate, &error);
    if (!stage.denoise)
        throw Error::PreparationResources;
    if (e.gateEnabled)
        stage.postDenoiseExpander = std::make_unique<VoiceModule>(VoiceModule::Kind::Expander, e.voice, rate);
}

void buildVoiceChanger(Stage &stage, int rate)
{
    try {
        stage.voiceChanger = std::make_unique<effects::VoiceChangerProcessor>(rate, stage.effect.voiceChanger);
    } catch (const std::bad_alloc &) {
        // Memory exhaustion passes through unchanged. This handler must stand first, since
        // bad_alloc is itself a std::exception and would otherwise be turned into a voice changer
        // error.
        throw;
    } catch (const std::exception &) {
        throw Error::VoiceChangerPreparation;
    }
    stage.voiceChangerLatency = stage.voiceChanger->latencyFrames();
}

} // namespace

void SessionGraph::Impl::prepareNode(Node &node, const std::vector<Effect> &effects, float gain)
{
    // Two floats per frame, for stereo: a block limit of 512 frames gives 1024 floats.
    node.buffer.assign(2 * maxFrames, 0.0f);
    node.gain = gain;
    node.stages.reserve(effects.size());
    for (std::size_t i = 0; i < effects.size(); ++i) {
        Stage stage;
        stage.effect = effects[i];
        const EffectType type = stage.effect.type;
        stage.gain = stage.effect.gain;
        stage.wet = stage.engage = stage.effect.bypass ? 0.0f : 1.0f;
        // A fade lasts 8 ms: 48000 / 125 gives 384 frames. The lower bound keeps it at one frame
        // or more for rates below 125.
        stage.fadeFrames = std::max(1, sampleRate / 125);
        // An index equal to the channel count is one past the end and means that the stage has no
        // key channel.
        stage.sidechainIndex = channels.size();

        switch (type) {
        case EffectType::Voice:
            buildVoice(stage, *this);
            break;
        case EffectType::Gain:
        case EffectType::Vst3:
        case EffectType::NativeModule:
            break;
        case EffectType::Expander:
        case EffectType::Equalizer:
        case EffectType::Compressor:
        case EffectType::Deesser:
        case EffectType::Reverb:
            buildModule(stage, sampleRate);
            break;
        case EffectType::Stereo:
            stage.stereo = std::make_unique<effects::StereoProcessor>(sampleRate);
            stage.stereo->configure(stage.effect.stereo);
            break;
        case EffectType::SoftClip:
            stage.softClip = std::make_unique<effects::SoftClipProcessor>(sampleRate);
            stage.softClip->configure(stage.effect.softClip);
            break;
        case EffectType::AdaptiveEq:
            stage.adaptiveEq = std::make_unique<effects::AdaptiveEqProcessor>(sampleRate);
            stage.adaptiveEq->configure(stage.effect.adaptiveEq);
            break;
        case EffectType::Transform:
        case EffectType::Pitch: {
            // Pairs are formed greedily from the front: of three such effects in a row, the first
            // two share a stage and the third gets its own. The extra increment below keeps the
            // partner from being built twice.
            const bool paired = i + 1 < effects.size() && isTransform(effects[i + 1].type);
            buildTransform(stage, paired ? &effects[i + 1] : nullptr, sampleRate);
            if (paired)
                ++i;
            break;
        }
        case EffectType::Denoise:
            buildDenoise(stage, sampleRate);
            break;
        case EffectType::Resonance:
            stage.resonance = std::make_unique<effects::ResonanceSuppressor>(sampleRate, stage.effect.resonance.quality);
            if (!stage.resonance->configure(stage.effect.resonance))
                throw Error::InvalidParameter;
            break;
        case EffectType::VoiceChanger:
            buildVoiceChanger(stage, sampleRate);
            break;
        }
        if (type == EffectType::Resonance || type == EffectType::Vst3 || type == EffectType::NativeModule)
            if (stage.effect.sidechainChannel != 0)
                stage.sidechainIndex = channelIndex(stage.effect.sidechainChannel);

        const std::int32_t intrinsic = stage.intrinsicLatency();
        if (type == EffectType::Vst3 || type == EffectType::NativeModule) {
            stage.inputCopy.assign(2 * maxFrames, 0.0f);
            stage.alignedDry.assign(2 * maxFrames, 0.0f);
            stage.streamGeneration = stage.effect.plugin ? stage.effect.plugin->streamGeneration() : 0;
            if (type == EffectType::NativeModule)
                stage.nativeOutput.assign(2 * maxFrames, 0.0f);
            else {
                stage.pluginAnswered.assign(maxFrames, 0.0f);
                // A plug-in starts fully dry, overriding the level set from its bypass flag. Its
                // reported latency must be stored before latency() is read further down.
                stage.wet = 0.0f;
                stage.pluginLatencyFrames = stage.effect.latencyFrames;
            }
            chargeDelay(std::uint64_t(intrinsic));
            stage.dryDelay.assign(2 * std::size_t(intrinsic), 0.0f);
        }

        // latency() is what the stage adds as it stands, while intrinsicLatency() sizes its dry
        // delay. Both are kept because they can differ.
        const std::int32_t current = stage.latency();
        node.latency += current;
        switch (type) {
        case EffectType::Denoise:
        case EffectType::Vst3:
        case EffectType::NativeModule:
            node.maxLatency += intrinsic;
            break;
        case EffectType::VoiceChanger:
            // Reserves at least 32 ms, which is 1536 frames at 48000 Hz, so the upper bound also
            // covers a changer whose present delay is shorter.
            node.maxLatency += std::max(intrinsic, std::int32_t(std::lround(double(sampleRate) * 0.032)));
            break;
        default:
            node.maxLatency += current;
            break;
        }
        const bool switchable = type == EffectType::Denoise || type == EffectType::Vst3
            || type == EffectType::NativeModule || type == EffectType::VoiceChanger;
        // These four types count as zero in the lower bound, whatever they add now, while any
        // other stage adds its present latency to both bounds.
        node.minLatency += switchable ? 0 : current;

        const bool frameProcessor = stage.module || stage.stereo || stage.softClip || stage.adaptiveEq
            || stage.linearPhaseEq || stage.transform || stage.denoise || stage.resonance;
        // Plug-ins and native modules were charged above and are not matched here, so no stage is
        // charged twice. The reset comes last, once the dry delay has its final length.
        if (frameProcessor || type == EffectType::VoiceChanger) {
            chargeDelay(std::uint64_t(intrinsic));
            stage.dryDelay.assign(2 * std::size_t(intrinsic), 0.0f);
            stage.reset();
        }
        node.stages.push_back(std::move(stage));
    }
}

} // namespace parv::session
