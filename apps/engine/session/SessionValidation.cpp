/*
 * Decides whether a session configuration can be turned into an audio graph at a given sample rate
 * and block size, and names the first rule it breaks. The public entry point builds a single-use
 * Validator on the stack, whose run method checks scalar limits and list sizes first, then walks
 * sources, channels, mixes, sends and sink bindings in that order. Channels, mixes and sends pass
 * their effect lists through one shared chain check. One id registry and two handle sets
 * accumulate across the whole walk, so uniqueness holds for the configuration rather than per
 * list. The early size checks bound those fixed arrays, and later steps rely on references that
 * earlier steps have already proved to exist.
 */
#include "session/SessionValidation.h"

#include "effects/ResonanceSuppressor.h"
#include "effects/VoiceChangerProcessor.h"
#include "effects/VoiceTransformProcessor.h"
#include "effects/NativeModuleInstance.h"
#include "plugins/IsolatedPlugin.h"
#include "session/SessionConfig.h"

#include <array>
#include <cmath>
#include <type_traits>

namespace parv::session {

namespace {

// Must not exceed 64, because run() tracks the sources reaching a mix as one bit per source index
// in a 64-bit word.
constexpr std::size_t kMaxSources = 64;
constexpr std::size_t kMaxChannels = 32;
constexpr std::size_t kMaxMixes = 5;
constexpr std::size_t kMaxSends = 160;
constexpr std::size_t kMaxSinkBindings = 32;
constexpr std::size_t kMaxChainEffects = 16;
constexpr std::size_t kMaxChannelSources = 64;
constexpr std::size_t kMaxEvents = 64;
constexpr std::uint32_t kMaxLatencyFrames = 192000;
constexpr std::uint32_t kMaxNativeTailFrames = 44547221;
// Channels, mixes and sends own one effect chain apiece: 32 + 5 + 160 = 197 chains.
constexpr std::size_t kMaxChains = kMaxChannels + kMaxMixes + kMaxSends;
// Worst case of ids.add calls in one run: 64 + 32 + 160 + 5 + 32 = 293 objects plus 16 * 197 =
// 3152 effects, 3445 in total. A new kind of object with an id has to be added here, since this
// sum sizes the registry and the handle sets.
constexpr std::size_t kMaxIds = kMaxSources + kMaxChannels + kMaxSends + kMaxMixes + kMaxSinkBindings
    + kMaxChainEffects * kMaxChains;

// Both bounds are inclusive. NaN and infinities fail, so callers need no separate finiteness test.
bool within(float value, float minimum, float maximum)
{
    return std::isfinite(value) && value >= minimum && value <= maximum;
}

bool standardRate(int rate)
{
    return rate == 44100 || rate == 48000 || rate == 96000;
}

// Open-addressing set of non-zero ids, sized for every object a configuration can hold. Lives
// on the stack: validation must not allocate.
class IdRegistry {
public:
    // Stores id, or reports it as zero or as already present. Linear probing ends because run()
    // and chain() check list sizes before adding, which keeps the table at 3445 of 8192 slots at
    // most, so a free slot is always met.
    Error add(std::uint64_t id)
    {
        // Zero marks an empty slot, so it has to be refused before probing.
        if (id == 0)
            return Error::ZeroId;
        // Folds higher bits into the low 13 that pick the slot. Ids 5 and 8197 both start at slot
        // 5; the second finds it taken by a different id and moves on to slot 6.
        std::size_t slot = std::size_t(id ^ (id >> 29)) & (kSlots - 1);
        while (slots_[slot] != 0) {
            if (slots_[slot] == id)
                return Error::DuplicateId;
            slot = (slot + 1) & (kSlots - 1);
        }
        slots_[slot] = id;
        return Error::Ok;
    }

private:
    static constexpr std::size_t kSlots = 8192; // a power of two above twice kMaxIds
    static_assert(kSlots > 2 * kMaxIds);
    std::array<std::uint64_t, kSlots> slots_{};
};

// Handles attached to effects; one worker or native instance may serve one effect only.
template <typename T, std::size_t N>
struct HandleSet {
    std::array<const T *, N> items{};
    std::size_t count = 0;
    // Returns false when the handle is already held. There is no capacity test: callers insert at
    // most once per effect, and N is kMaxIds, which exceeds the largest possible number of
    // effects. They also return early on an empty handle, so null is not inserted.
    bool insert(const T *item)
    {
        for (std::size_t i = 0; i < count; ++i)
            if (items[i] == item)
                return false;
        items[count++] = item;
        return true;
    }
};

// Linear searches over the caller's configuration, independent of the id registry. A reference may
// therefore point to an object later in its list, one the walk has not reached yet; a duplicate or
// zero id there is still reported once the walk arrives.
struct Lookup {
    const Config &config;
    bool hasChannel(std::uint64_t id) const
    {
        for (const Channel &c : config.channels)
            if (c.nodeId == id)
                return true;
        return false;
    }
    const Channel *channel(std::uint64_t id) const
    {
        for (const Channel &c : config.channels)
            if (c.nodeId == id)
                return &c;
        return nullptr;
    }
    std::ptrdiff_t mix(std::uint64_t id) const
    {
        for (std::size_t i = 0; i < config.mixes.size(); ++i)
            if (config.mixes[i].nodeId == id)
                return std::ptrdiff_t(i);
        return -1;
    }
    // The index doubles as the bit position in the per-mix source masks of run(). A result of -1
    // must be ruled out before it is used as a shift count.
    std::ptrdiff_t source(std::uint64_t id) const
    {
        for (std::size_t i = 0; i < config.sources.size(); ++i)
            if (config.sources[i].nodeId == id)
                return std::ptrdiff_t(i);
        return -1;
    }
};

// State of one validation pass. The registries are filled as run() proceeds and are not cleared,
// so a Validator serves a single run; a second one would report the first id as a duplicate. It
// keeps a reference to the configuration, which has to outlive it.
struct Validator {
    Validator(const Config &c, int r, std::size_t frames)
        : config(c), rate(r), maxFrames(frames)
    {
    }

    const Config &config;
    int rate;
    std::size_t maxFrames;
    // Initialised from the member config, so it must stay declared after it.
    Lookup lookup{config};
    IdRegistry ids;
    HandleSet<plugins::IsolatedPlugin, kMaxIds> plugins;
    HandleSet<NativeModuleInstance, kMaxIds> natives;

    // Tests finiteness, not ranges. Each field is passed by hand, so a new float in VoiceSettings
    // is unchecked until it is added to the list below.
    bool voiceFinite(const VoiceSettings &voice) const
    {
        bool finite = true;
        auto check = [&finite](const auto &field) {
            using T = std::decay_t<decltype(field)>;
            // Handles float and six-element float arrays. Any other type compiles to no test at
            // all, so an array of a different length would need its own branch.
            if constexpr (std::is_same_v<T, float>)
                finite = finite && std::isfinite(field);
            else if constexpr (std::is_same_v<T, std::array<float, 6>>)
                for (float v : field)
                    finite = finite && std::isfinite(v);
        };
        check(voice.gain), check(voice.reverbMix), check(voice.thresholdDb), check(voice.ratio);
        check(voice.attackMs), check(voice.releaseMs), check(voice.deessAmount), check(voice.gateThresholdDb);
        check(voice.eqDb), check(voice.eqHz), check(voice.eqQ), check(voice.kneeDb), check(voice.makeupGain);
        check(voice.deessHz), check(voice.reverbSeconds), check(voice.preDelayMs), check(voice.denoiseStrength);
        check(voice.limiterCeilingDb), check(voice.limiterReleaseMs), check(voice.gateRatio), check(voice.gateRangeDb);
        check(voice.gateKneeDb), check(voice.gateAttackMs), check(voice.gateHoldMs), check(voice.gateReleaseMs);
        check(voice.gateHysteresisDb), check(voice.gateSidechainHPHz), check(voice.gateSidechainLPHz);
        check(voice.compressorRmsMs), check(voice.compressorSidechainHPHz), check(voice.compressorMix);
        check(voice.eqThresholdDb), check(voice.eqRangeDb), check(voice.eqRatio), check(voice.eqAttackMs);
        check(voice.eqReleaseMs), check(voice.deessBandwidthOct), check(voice.deessThresholdDb);
        check(voice.deessRangeDb), check(voice.deessRatio), check(voice.deessAttackMs), check(voice.deessReleaseMs);
        check(voice.reverbRoomSize), check(voice.reverbDiffusion), check(voice.reverbDampingHz);
        check(voice.reverbLowCutHz), check(voice.reverbHighCutHz), check(voice.reverbEarlyMix), check(voice.reverbWidth);
        check(voice.limiterLookaheadMs);
        return finite;
    }

    // Checks the plugin side of one effect. A worker attached to an effect of another type is a
    // mismatch, while a Vst3 effect without a worker passes once its stored latency and tail are
    // in range.
    Error plugin(const Effect &effect)
    {
        if (effect.type != EffectType::Vst3)
            return effect.plugin ? Error::PluginMismatch : Error::Ok;
        // The sign test comes first because a negative latency would wrap to a huge value in the
        // unsigned comparison.
        if (effect.latencyFrames < 0 || std::uint32_t(effect.latencyFrames) > kMaxLatencyFrames || effect.tailFrames < 0)
            return Error::InvalidParameter;
        if (!effect.plugin)
            return Error::Ok;
        const plugins::IsolatedPlugin &p = *effect.plugin;
        // The worker was prepared separately, so its rate, sidechain state and latency must equal
        // what the session expects. Burst capacity may be larger: a worker prepared for 1024
        // frames fits a session of 512, but not the reverse.
        if (p.sampleRate() != rate || p.maxBurstFrames() < maxFrames || p.sidechainEnabled() != (effect.sidechainChannel != 0)
            || p.latencyFrames() != std::uint32_t(effect.latencyFrames))
            return Error::PluginMismatch;
        // Recorded last, so only a worker that fits enters the set. The set spans the
        // configuration, which catches one worker used in two different chains as well as twice in
        // one.
        return plugins.insert(effect.plugin.get()) ? Error::Ok : Error::PluginShared;
    }

    // Same scheme as plugin(): a module handle or parameter events on another effect type are a
    // mismatch, and a NativeModule effect without an instance passes after its events are checked.
    Error native(const Effect &effect)
    {
        if (effect.type != EffectType::NativeModule)
            return effect.native || !effect.parameterEvents.empty() ? Error::NativeMismatch : Error::Ok;
        if (effect.parameterEvents.size() > kMaxEvents)
            return Error::NativeMismatch;
        // Events stored in a configuration must sit at frame 0, the start of a block. Values are
        // tested for finiteness here, not against the range of their parameter.
        for (const modules::ParameterEvent &event : effect.parameterEvents)
            if (event.frame != 0 || !std::isfinite(event.value))
                return Error::NativeMismatch;
        if (!effect.native)
            return Error::Ok;
        const NativeModuleInstance &n = *effect.native;
        // Needs a standard rate as well as an equal one, so a session at 32000 Hz passes the
        // general rate check but cannot carry a native instance.
        const bool formatOk = standardRate(n.format.sampleRate) && n.format.sampleRate == rate && n.format.channels == 2
            && n.format.maxFrames >= maxFrames && n.format.maxFrames >= 1 && n.format.maxFrames <= 1024;
        // An infinite tail makes the frame count irrelevant, so the bound applies to finite tails
        // only.
        const bool timingOk = n.prepared.status == 0 && n.prepared.latencyFrames <= kMaxLatencyFrames
            && (n.prepared.tailInfinite || n.prepared.tailFrames <= kMaxNativeTailFrames);
        if (!formatOk || !timingOk)
            return Error::NativeMismatch;
        return natives.insert(effect.native.get()) ? Error::Ok : Error::NativeShared;
    }

    // Rules that depend on the effect type and on the sample rate. The rate is tested before the
    // parameters, so an effect wrong in both reports the rate.
    Error kindSettings(const Effect &effect) const
    {
        switch (effect.type) {
        case EffectType::VoiceChanger:
            if (!standardRate(rate))
                return Error::UnsupportedSampleRate;
            if (!effects::VoiceChangerProcessor::valid(effect.voiceChanger))
                return Error::InvalidParameter;
            break;
        case EffectType::Denoise:
            if (!standardRate(rate))
                return Error::UnsupportedSampleRate;
            if (!within(effect.denoise.strength, 0.0f, 1.0f) || !within(effect.denoise.residualAttenuationDb, 0.0f, 12.0f)
                || effect.denoise.mode > 1)
                return Error::InvalidParameter;
            break;
        case EffectType::Voice:
            // The 48000 Hz limit applies only while both the voice effect and its denoiser are
            // switched on; a disabled one may stay in a session at another rate.
            if (effect.voice.enabled && effect.voice.denoise && rate != 48000)
                return Error::UnsupportedSampleRate;
            break;
        default:
            break;
        }
        return Error::Ok;
    }

    Error moduleSettings(const Effect &effect) const
    {
        // Checked for every effect type, so a bad reverb modulation value rejects even an effect
        // that is not a reverb.
        if (!within(effect.voiceOptions.reverbModDepthMs, 0.0f, 2.0f) || !within(effect.voiceOptions.reverbModRateHz, 0.05f, 2.0f))
            return Error::InvalidParameter;
        if (effect.type == EffectType::AdaptiveEq) {
            const effects::AdaptiveEqSettings &a = effect.adaptiveEq;
            if (a.target > 3 || !within(a.strength, 0.0f, 1.0f) || !within(a.learnSeconds, 0.1f, 60.0f))
                return Error::InvalidParameter;
            for (float db : a.targetDb)
                if (!within(db, -60.0f, 20.0f))
                    return Error::InvalidParameter;
        } else if (effect.type == EffectType::SoftClip) {
            const effects::SoftClipSettings &s = effect.softClip;
            if (!within(s.driveDb, -24.0f, 36.0f) || !within(s.ceilingDb, -24.0f, 0.0f) || !within(s.knee, 0.0f, 1.0f)
                || !within(s.wet, 0.0f, 1.0f) || !within(s.outputDb, -24.0f, 12.0f)
                || (s.oversample != 1 && s.oversample != 2 && s.oversample != 4 && s.oversample != 8))
                return Error::InvalidParameter;
        } else if (effect.type == EffectType::Stereo) {
            const effects::StereoSettings &s = effect.stereo;
            if (s.mode > 5 || !within(s.width, 0.0f, 2.0f) || !within(s.outputDb, -24.0f, 12.0f))
                return Error::InvalidParameter;
        }
        // Linear phase is accepted on an Equalizer whose bands are all static; a single dynamic
        // band rejects it.
        if (effect.linearPhase) {
            if (effect.type != EffectType::Equalizer)
                return Error::InvalidParameter;
            for (bool dynamic : effect.voice.eqDynamic)
                if (dynamic)
                    return Error::InvalidParameter;
        }
        return Error::Ok;
    }

    // Validates one effect list in order and registers its effect ids and handles. The size test
    // precedes the first registration, which keeps the registries within the bound computed from
    // kMaxIds.
    Error chain(const std::vector<Effect> &effects)
    {
        if (effects.size() > kMaxChainEffects)
            return Error::CapacityExceeded;
        int transforms = 0;
        int corrections = 0;
        std::ptrdiff_t transformAt = -1;
        std::ptrdiff_t correctionAt = -1;
        for (std::size_t i = 0; i < effects.size(); ++i) {
            const Effect &effect = effects[i];
            if (const Error e = ids.add(effect.id); e != Error::Ok)
                return e;
            // The enum can hold any 32-bit value, so the raw number is tested before later steps
            // branch on it.
            if (std::int32_t(effect.type) < 0 || std::int32_t(effect.type) > 16)
                return Error::EffectNotImplemented;
            // Zero means no sidechain. Otherwise the type must be one of the three that accept
            // one, and the channel must exist; it may appear later in the channel list.
            if (effect.sidechainChannel != 0) {
                if (effect.type != EffectType::Resonance && effect.type != EffectType::Vst3
                    && effect.type != EffectType::NativeModule)
                    return Error::InvalidParameter;
                if (!lookup.hasChannel(effect.sidechainChannel))
                    return Error::MissingReference;
            }
            if (const Error e = plugin(effect); e != Error::Ok)
                return e;
            if (const Error e = native(effect); e != Error::Ok)
                return e;
            // Voice values must be finite for every type, including effects whose type has nothing
            // to do with them.
            if (!within(effect.gain, 0.0f, 8.0f) || !voiceFinite(effect.voice))
                return Error::InvalidParameter;
            if (const Error e = kindSettings(effect); e != Error::Ok)
                return e;
            if (effect.type == EffectType::Resonance) {
                if (!effects::ResonanceSuppressor::valid(effect.resonance, rate))
                    return Error::InvalidParameter;
                if (effect.sidechainChannel != 0 && !lookup.hasChannel(effect.sidechainChannel))
                    return Error::MissingReference;
            }
            if (const Error e = moduleSettings(effect); e != Error::Ok)
                return e;
            if (effect.type == EffectType::Transform || effect.type == EffectType::Pitch) {
                // The reference selects which counter to raise, so a second Transform or a second
                // Pitch in the same chain fails here, whatever lies between them.
                int &count = effect.type == EffectType::Transform ? transforms : corrections;
                if (++count > 1)
                    return Error::TransformPlacement;
                (effect.type == EffectType::Transform ? transformAt : correctionAt) = std::ptrdiff_t(i);
                // Both setting blocks are passed for either type, so a Pitch effect also needs a
                // valid morph block and a Transform a valid correction block.
                if (!effects::VoiceTransformProcessor::valid(effect.morph, effect.correction))
                    return Error::InvalidParameter;
            }
        }
        // With both present they must be neighbours, in either order. Positions 2 and 3 differ by
        // 1 and pass; 2 and 4 fail. With one of them absent its position stays -1 and the rule is
        // skipped.
        if (transformAt >= 0 && correctionAt >= 0 && std::abs(transformAt - correctionAt) != 1)
            return Error::TransformPlacement;
        return Error::Ok;
    }

    // Order matters: capacities are proved before anything is registered, and channels are checked
    // before sends, which depend on their source lists. Non-standard rates within 8000 to 96000
    // pass here and are refused later only by effects or settings that need a standard one.
    Error run()
    {
        if (rate < 8000 || rate > 96000)
            return Error::UnsupportedSampleRate;
        if (maxFrames < 1 || maxFrames > 1024)
            return Error::InvalidBlockCapacity;
        if (config.sources.size() > kMaxSources || config.channels.size() > kMaxChannels
            || config.mixes.size() > kMaxMixes || config.sends.size() > kMaxSends
            || config.sinkBindings.size() > kMaxSinkBindings)
            return Error::CapacityExceeded;

        for (const Source &source : config.sources)
            if (const Error e = ids.add(source.nodeId); e != Error::Ok)
                return e;

        for (const Channel &channel : config.channels) {
            if (const Error e = ids.add(channel.nodeId); e != Error::Ok)
                return e;
            if (const Error e = chain(channel.effects); e != Error::Ok)
                return e;
            if (!within(channel.linearGain, 0.0f, 8.0f) || channel.sourceIds.size() > kMaxChannelSources)
                return Error::InvalidParameter;
            // Origins go one level deep. If B names A and A has no origin, B passes; a channel C
            // naming B fails because B has an origin itself. This also rules out cycles.
            if (channel.originId != 0) {
                const Channel *origin = lookup.channel(channel.originId);
                if (!origin || origin == &channel || origin->originId != 0)
                    return Error::MissingReference;
            }
            // An empty list is allowed, and two channels may share a source. Repeats within a
            // channel fail at once; sharing becomes an error only when both channels feed the same
            // mix, which the send loop detects.
            for (std::size_t i = 0; i < channel.sourceIds.size(); ++i) {
                if (lookup.source(channel.sourceIds[i]) < 0)
                    return Error::MissingReference;
                for (std::size_t j = 0; j < i; ++j)
                    if (channel.sourceIds[j] == channel.sourceIds[i])
                        return Error::SourceCountedTwice;
            }
        }

        for (const Mix &mix : config.mixes) {
            if (const Error e = ids.add(mix.nodeId); e != Error::Ok)
                return e;
            if (const Error e = chain(mix.effects); e != Error::Ok)
                return e;
            if (!within(mix.linearGain, 0.0f, 8.0f) || !within(mix.ceilingDb, -12.0f, -0.1f)
                || !within(mix.releaseMs, 10.0f, 1000.0f) || !within(mix.lookaheadMs, 1.0f, 5.0f))
                return Error::InvalidParameter;
            const DuckProcessor::Settings &d = mix.duckSettings;
            if (d.enabled && d.onlyVoice && !standardRate(rate))
                return Error::UnsupportedSampleRate;
            // Ranges are enforced even while ducking is disabled. The unsigned casts let one
            // comparison reject negative values along with those above 1.
            if (!within(d.thresholdDb, -60.0f, 0.0f) || !within(d.attenuationDb, -30.0f, 0.0f)
                || !within(d.attackMs, 1.0f, 200.0f) || !within(d.holdMs, 0.0f, 2000.0f)
                || !within(d.releaseMs, 20.0f, 3000.0f) || !within(d.hysteresisDb, 0.0f, 12.0f)
                || !within(d.sidechainHPHz, 0.0f, 1000.0f) || std::uint32_t(d.detector) > 1 || std::uint32_t(d.mode) > 1)
                return Error::InvalidParameter;
            // A non-zero trigger must exist even when ducking is off; a zero trigger is an error
            // only when it is on.
            if (d.triggerChannelId != 0 ? !lookup.hasChannel(d.triggerChannelId) : d.enabled)
                return Error::MissingReference;
        }

        // Which sources already reach each mix, by source index.
        std::array<std::uint64_t, kMaxMixes> reached{};
        for (std::size_t s = 0; s < config.sends.size(); ++s) {
            const Send &send = config.sends[s];
            if (const Error e = ids.add(send.nodeId); e != Error::Ok)
                return e;
            if (const Error e = chain(send.effects); e != Error::Ok)
                return e;
            if (!within(send.linearGain, 0.0f, 8.0f))
                return Error::InvalidParameter;
            // As for channels, an origin has none of its own, and here it must also feed the same
            // mix. The search covers the whole list, so the origin may come after the send.
            if (send.originId != 0) {
                const Send *origin = nullptr;
                for (const Send &other : config.sends)
                    if (other.nodeId == send.originId)
                        origin = &other;
                if (!origin || origin == &send || origin->originId != 0 || origin->mixId != send.mixId)
                    return Error::MissingReference;
            }
            const std::ptrdiff_t mixAt = lookup.mix(send.mixId);
            const Channel *channel = lookup.channel(send.channelId);
            if (mixAt < 0 || !channel)
                return Error::MissingReference;
            const DuckProcessor::Settings &d = config.mixes[std::size_t(mixAt)].duckSettings;
            // A channel that triggers ducking in a mix must not be lowered by it there, so its
            // send to that mix cannot be a duck target.
            if (d.enabled && send.duckTarget && send.channelId == d.triggerChannelId)
                return Error::DuckTriggerIsTarget;
            for (std::size_t t = 0; t < s; ++t)
                if (config.sends[t].channelId == send.channelId && config.sends[t].mixId == send.mixId)
                    return Error::DuplicateSend;
            for (std::uint64_t sourceId : channel->sourceIds) {
                // The channel loop has proved that each of these sources exists, so the shift is
                // between 0 and 63. If one channel brings sources 0 and 2 to a mix, the mask is 5;
                // a second channel with source 2 tests bit 4, finds it set and fails. Separate
                // mixes have separate masks.
                const std::uint64_t bit = std::uint64_t(1) << lookup.source(sourceId);
                if (reached[std::size_t(mixAt)] & bit)
                    return Error::SourceCountedTwice;
                reached[std::size_t(mixAt)] |= bit;
            }
        }

        for (std::size_t b = 0; b < config.sinkBindings.size(); ++b) {
            const SinkBinding &binding = config.sinkBindings[b];
            if (const Error e = ids.add(binding.nodeId); e != Error::Ok)
                return e;
            if (binding.endpoint == 0 || lookup.mix(binding.mixId) < 0)
                return Error::MissingReference;
            if (binding.channel < 0 || binding.channel > 127)
                return Error::InvalidParameter;
            // An endpoint and channel pair accepts one binding, whereas one mix may feed several
            // pairs.
            for (std::size_t c = 0; c < b; ++c)
                if (config.sinkBindings[c].endpoint == binding.endpoint && config.sinkBindings[c].channel == binding.channel)
                    return Error::SinkAlreadyBound;
        }
        return Error::Ok;
    }
};

} // namespace

// Writes the result through error on success too, as Ok; pass null when the reason is not needed.
bool validate(const Config &config, int sampleRate, std::size_t maxFrames, Error *error)
{
    // About 100 KiB of registries: large for a stack frame, but validation runs on control and
    // preparation threads only.
    Validator validator(config, sampleRate, maxFrames);
    const Error result = validator.run();
    if (error)
        *error = result;
    return result == Error::Ok;
}

const char *errorMessage(Error error)
{
    // Indexed by the numeric value of Error, so the texts must follow the enum order and a new
    // code needs its text at the same position. validate() itself does not return codes 13, 14 and
    // 20.
    static const char *const texts[] = {
        "ok",
        "session capacity exceeded",
        "zero object ID",
        "duplicate object ID",
        "missing referenced object",
        "source counted more than once in a mix",
        "duplicate channel-to-mix send",
        "output endpoint/channel pair already bound",
        "invalid or non-finite parameter",
        "effect is not implemented",
        "unsupported sample rate",
        "invalid block capacity",
        "voice transformation and pitch correction must be adjacent, at most one of each per chain",
        "linear-phase kernel cannot meet the accuracy limit for these parameters",
        "effect graph exceeds available preparation resources",
        "plugin format, sidechain or fixed latency differs from its prepared worker",
        "one plugin worker cannot process multiple effect instances in the same graph",
        "native module format or fixed timing differs from its prepared instance",
        "one native processor cannot process multiple effect instances in the same graph",
        "duck trigger channel cannot also be a target in the same mix",
        "voice changer preparation failed",
    };
    const auto code = std::int32_t(error);
    // Guards both ends, since an Error cast from an arbitrary integer could be negative or past
    // the last text.
    if (code < 0 || code >= std::int32_t(std::size(texts)))
        return "unknown error";
    return texts[code];
}

} // namespace parv::session
