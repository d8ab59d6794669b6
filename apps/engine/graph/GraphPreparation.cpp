// Preparing thread (a control or device-preparation thread): builds a session graph from a validated
// configuration. Everything the producer thread will touch is allocated here; a failure leaves nothing.

#include "graph/DelayBudget.h"
#include "graph/MixFinishing.h"
#include "graph/SessionGraphImpl.h"

#include "parv_lsp.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace parv::session {

namespace {

// Gives the position of the first mix with this id, or mixes.size() when there is none. The send
// loop indexes mixes with the result directly, so a send has to name a configured mix.
std::size_t indexOfMix(const Config &config, std::uint64_t id)
{
    for (std::size_t i = 0; i < config.mixes.size(); ++i)
        if (config.mixes[i].nodeId == id)
            return i;
    return config.mixes.size();
}

// Builds one group for each item that others name as their origin; members are positions, not ids.
// With ids 5, 6, 7 and origins 0, 5, 5 the result is the single group {0, {1, 2}}. Only the direct
// origin counts, so a copy of 6 would join a group led by 6, not the one led by 5.
template <class Item>
std::vector<SessionGraph::Impl::MeterGroup> meterGroups(const std::vector<Item> &items)
{
    std::vector<SessionGraph::Impl::MeterGroup> groups;
    for (std::size_t parent = 0; parent < items.size(); ++parent) {
        SessionGraph::Impl::MeterGroup group{parent, {}};
        for (std::size_t member = 0; member < items.size(); ++member)
            if (member != parent && items[member].originId == items[parent].nodeId)
                group.members.push_back(member);
        if (!group.members.empty())
            groups.push_back(std::move(group));
    }
    return groups;
}

bool loudnessRate(int rate)
{
    return rate == 44100 || rate == 48000 || rate == 96000;
}

// A stage that already yields the channel's speech probability spares it an analyzer. A bypassed
// denoise stage writes none, so it does not count.
bool estimatesSpeech(const SessionGraph::Impl::Stage &stage)
{
    if (stage.effect.type == EffectType::Denoise)
        return stage.denoise && !stage.effectivelyBypassed();
    return stage.effect.type == EffectType::Voice && stage.voice && stage.voice->denoiseActive;
}

// Every mix limiter unit takes the largest block any graph may run, as the ducker's unit does, so a unit
// handed over to a graph of larger capacity still accepts its blocks.
constexpr std::uint32_t kLimiterUnitFrames = 1024;

// Creates, configures and measures the limiter unit of one mix. It reads mix.ceiling and
// mix.truePeak and borrows mix.monitorInput, so the constructor must have set all three. The
// handle goes into the mix at once, so a throw from a later step still has it destroyed by
// ~MixState.
void prepareLspLimiter(SessionGraph::Impl::MixState &mix, const Mix &config, int rate, std::uint64_t maxFrames)
{
    mix.limiter = parv_lsp_create("oss.limiter", std::uint32_t(rate), kLimiterUnitFrames);
    if (!mix.limiter)
        throw Error::PreparationResources;
    const std::pair<const char *, float> parameters[] = {
        {"th", mix.ceiling},
        {"boost", 0.0f},
        {"lk", config.lookaheadMs},
        {"rt", config.releaseMs},
        // A protection limiter acts only at its ceiling: the unit's automatic level regulation, on by
        // default, would also turn loud speech far below it down.
        {"alr", 0.0f},
        {"alr_rt", config.releaseMs},
        {"ovs", mix.truePeak ? 22.0f : 0.0f},
        // Without protection the unit still runs, bypassed, so the mix keeps the latency it reports.
        {"bypass", config.protectionEnabled ? 0.0f : 1.0f},
    };
    for (const auto &[id, value] : parameters)
        if (parv_lsp_set(mix.limiter, id, value) != 1)
            throw Error::InvalidParameter;
    // One silent run settles the unit's latency before it is read.
    float *silence = mix.monitorInput.data();
    // The unit works in place on monitorInput, which holds zeros because the constructor has just
    // assigned it. maxFrames must not exceed kLimiterUnitFrames, the block size the unit was
    // created for.
    if (parv_lsp_process(mix.limiter, silence, nullptr, silence, std::uint32_t(maxFrames)) != 1
        || parv_lsp_reset(mix.limiter) != 1)
        throw Error::PreparationResources;
    mix.lspLatency = std::int32_t(parv_lsp_latency(mix.limiter));
    mix.lspTail = parv_lsp_tail(mix.limiter);
}

} // namespace

// Validation comes first because the Impl constructor uses looked-up indices without checking each
// of them. The build reports failure by throwing Error; the handlers turn that into a null return,
// so no exception from it reaches the caller. A null error pointer is accepted when the failure
// code is stored.
std::unique_ptr<SessionGraph> SessionGraph::prepare(const Config &config, int sampleRate, std::size_t maxFrames,
                                                    Error *error)
{
    if (!validate(config, sampleRate, maxFrames, error))
        return nullptr;
    Error code = Error::PreparationResources;
    try {
        return std::make_unique<SessionGraph>(std::make_unique<Impl>(config, sampleRate, maxFrames));
    } catch (Error thrown) {
        code = thrown;
    } catch (...) {
        // std::bad_alloc, or a processor refusing what validation let through
        code = Error::PreparationResources;
    }
    if (error)
        *error = code;
    return nullptr;
}

SessionGraph::SessionGraph(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, because unique_ptr needs that to delete it.
SessionGraph::~SessionGraph() = default;

// The raw limiter handle is exchanged for null, so only one of the two objects destroys the unit.
// Every member is listed by hand: a field added to MixState must be added here too, or a move, and
// the assignment built on it, silently loses its value.
SessionGraph::Impl::MixState::MixState(MixState &&other) noexcept
    : Node(std::move(other)), limiter(std::exchange(other.limiter, nullptr)), lspLatency(other.lspLatency),
      lspTail(other.lspTail), retainedFiniteHistory(other.retainedFiniteHistory),
      continued(other.continued), duck(std::move(other.duck)),
      loudness(std::move(other.loudness)), truePeakState(std::move(other.truePeakState)),
      lookahead4(other.lookahead4), truePeak(other.truePeak), limiterGain(other.limiterGain),
      ceiling(other.ceiling), release(other.release), duckGain(std::move(other.duckGain)),
      monitorInput(std::move(other.monitorInput)), privacyDependent(other.privacyDependent),
      monitorInvalid(other.monitorInvalid)
{
}

// Destroys this object, which frees its limiter, then move-constructs in the same storage. The
// self check is essential, since the source would otherwise be destroyed before it is read. The
// move constructor must stay noexcept: a throw between the two steps would leave a dead object.
SessionGraph::Impl::MixState &SessionGraph::Impl::MixState::operator=(MixState &&other) noexcept
{
    if (this != &other) {
        this->~MixState();
        new (this) MixState(std::move(other));
    }
    return *this;
}

SessionGraph::Impl::MixState::~MixState()
{
    if (limiter)
        parv_lsp_destroy(limiter);
}

SessionGraph::Impl::~Impl() = default;

// Adds a delay line to the running account in preparationBytes. Callers charge before they
// allocate, so a refused line ends the preparation without its memory being requested.
void SessionGraph::Impl::chargeDelay(std::uint64_t frames)
{
    if (!chargeDelayLine(preparationBytes, frames))
        throw Error::PreparationResources;
}

// Gives the position of the first channel with this id, or channels.size() when there is none.
// prepareDuck and prepareSidechains take that value as "no such channel"; the send loop indexes
// with it directly.
std::uint64_t SessionGraph::Impl::channelIndex(std::uint64_t channelId) const
{
    for (std::size_t i = 0; i < config.channels.size(); ++i)
        if (config.channels[i].nodeId == channelId)
            return i;
    return config.channels.size();
}

// Latency flows from channels to sends to mixes, so the three loops must keep this order: each
// send adds its channel's figures, and each mix takes the largest of its unmuted sends. Delay
// lines are sized only after that. gainSmoothing is a per-sample coefficient with an 8 ms time
// constant: at 48000 Hz that is 384 samples, giving about 0.0026. A throw anywhere destroys the
// members built so far.
SessionGraph::Impl::Impl(const Config &configuration, int rate, std::size_t frames)
    : config(configuration), sampleRate(rate), maxFrames(frames),
      gainSmoothing(float(1.0 - std::exp(-1.0 / (double(rate) * 0.008))))
{
    auditionBuffer.assign(2 * maxFrames, 0.0f);
    Mixer::limiterFilters(limiterPolyphase, limiterFir);

    channels.resize(config.channels.size());
    sends.resize(config.sends.size());
    mixes.resize(config.mixes.size());
    channelMeters.resize(channels.size());
    sendMeters.resize(sends.size());
    mixMeters.resize(mixes.size());
    for (std::size_t i = 0; i < config.sources.size() && i < kMaxSources; ++i)
        privateSources[i] = config.sources[i].microphone;

    for (std::size_t c = 0; c < channels.size(); ++c) {
        const Channel &source = config.channels[c];
        ChannelState &channel = channels[c];
        prepareNode(channel, source.effects, source.linearGain);
        channel.sourceIndices.reserve(source.sourceIds.size());
        for (std::uint64_t id : source.sourceIds)
            for (std::size_t s = 0; s < config.sources.size(); ++s)
                if (config.sources[s].nodeId == id) {
                    // The first source with the id is taken. An id that matches none adds nothing,
                    // so sourceIndices can be shorter than sourceIds.
                    channel.sourceIndices.push_back(s);
                    break;
                }
        channelMeters[c].id = source.nodeId;
        channelMeters[c].latencyFrames = channel.latency;
    }

    // A node copied from another (its origin) is metered together with it.
    channelMeterGroups = meterGroups(config.channels);
    sendMeterGroups = meterGroups(config.sends);
    // Without any group the scratch buffer stays empty, and filling it in reset does nothing.
    if (!channelMeterGroups.empty() || !sendMeterGroups.empty())
        meterScratch.assign(2 * maxFrames, 0.0f);
    stageScratch.assign(2 * maxFrames, 0.0f);
    retiringScratch.assign(2 * maxFrames, 0.0f);

    for (std::size_t s = 0; s < sends.size(); ++s) {
        const Send &source = config.sends[s];
        SendState &send = sends[s];
        send.channelIndex = channelIndex(source.channelId);
        send.mixIndex = indexOfMix(config, source.mixId);
        prepareNode(send, source.effects, source.linearGain);
        const ChannelState &channel = channels[send.channelIndex];
        send.inputLatency = channel.latency;
        // From here the send's figures count from the start of its channel: 100 frames in the send
        // and 480 in the channel make 580. The minimum and maximum are raised likewise, so that
        // prepareSendDelays can compare sends fed by different channels.
        send.latency += channel.latency;
        send.maxLatency += channel.maxLatency;
        send.minLatency += channel.minLatency;
        // Only routes that can be heard set the mix's input latency, so a slow but muted send
        // doesn't hold back the others. Such a send can then be later than the mix expects, and
        // prepareSendDelays clamps its delay to 0.
        if (!source.muted && !config.channels[send.channelIndex].muted) {
            MixState &mix = mixes[send.mixIndex];
            mix.inputLatency = std::max(mix.inputLatency, send.latency);
        }
        sendMeters[s].id = source.nodeId;
        sendMeters[s].latencyFrames = send.latency;
    }

    for (std::size_t m = 0; m < mixes.size(); ++m) {
        const Mix &source = config.mixes[m];
        MixState &mix = mixes[m];
        NodeMeter &meter = mixMeters[m];
        prepareNode(mix, source.effects, source.linearGain);
        mix.duckGain.assign(maxFrames, 1.0f);
        mix.monitorInput.assign(2 * maxFrames, 0.0f);
        // Decibels to linear amplitude: -6 dB gives about 0.501.
        mix.ceiling = float(std::pow(10.0, double(source.ceilingDb) / 20.0));
        // Per-sample release coefficient: 100 ms at 48000 Hz is 4800 samples, giving about
        // 0.00021. A release of 0 ms divides to minus infinity, whose exponential is 0, so the
        // coefficient becomes 1.
        mix.release = float(1.0 - std::exp(-1.0 / (double(source.releaseMs) * 0.001 * double(sampleRate))));

        if (config.meterLoudness && loudnessRate(sampleRate)) {
            LoudnessMeter::Error loudnessError = LoudnessMeter::Error::None;
            mix.loudness = LoudnessMeter::prepare(sampleRate, 1024, &loudnessError);
            if (!mix.loudness)
                throw Error::PreparationResources;
        }
        meter.hasLoudness = mix.loudness != nullptr;

        mix.truePeak = source.truePeak;
        // The lookahead is rounded to whole frames before the multiplication, so the result is
        // always a multiple of four: 1.5 ms at 44100 Hz is 66.15 frames, rounded to 66, stored as
        // 264.
        mix.lookahead4 = 4 * std::int32_t(std::lround(double(source.lookaheadMs) * 0.001 * double(sampleRate)));
        mix.truePeakState = std::make_unique<Mixer::TruePeakState>();
        if (mix.truePeak)
            voice::armTruePeak(*mix.truePeakState, source.lookaheadMs, sampleRate);

        if (source.duckSettings.enabled)
            prepareDuck(mix, source);

        if (source.openSourceDynamics)
            prepareLspLimiter(mix, source, sampleRate, maxFrames);

        // Adds the slowest audible input and the limiter to what the mix already holds: 20 + 580 +
        // 64 = 664. The limiter must be prepared by now, because mixLimiterLatency has only the
        // mix to work from.
        mix.latency += mix.inputLatency + mixLimiterLatency(mix);
        meter.id = source.nodeId;
        meter.latencyFrames = mix.latency;
        meter.protection = source.protectionEnabled;
        meter.truePeak = mix.truePeak;
        meter.limiterLatencyFrames = mixLimiterLatency(mix);
    }

    // Both calls need the final input latencies, which exist only once all three loops have run.
    prepareSendDelays();
    prepareSidechains();

    refreshPrivacyFlags();
    silenceMutedNodes();
}

// Prepares the ducker and, on its trigger channel, the buffers it needs. The channel loop must
// have run, since the stages of the trigger channel are examined here. An unknown trigger id isn't
// an error: the mix keeps its ducker and no tap is made.
void SessionGraph::Impl::prepareDuck(MixState &mix, const Mix &source)
{
    DuckProcessor::Settings settings = source.duckSettings;
    settings.openSource = source.openSourceDynamics;
    DuckProcessor::Error duckError = DuckProcessor::Error::None;
    mix.duck = DuckProcessor::prepare(settings, sampleRate, &duckError);
    if (!mix.duck)
        throw Error::PreparationResources;
    const std::uint64_t trigger = channelIndex(settings.triggerChannelId);
    if (trigger >= channels.size())
        return;
    ChannelState &channel = channels[trigger];
    channel.sidechainTap.assign(2 * maxFrames, 0.0f);
    if (!settings.onlyVoice)
        return;
    // -1 can't be a probability, so frames without an estimate stay recognizable; reset restores
    // the same value.
    channel.speechProbability.assign(maxFrames, -1.0f);
    const bool estimated = std::any_of(channel.stages.begin(), channel.stages.end(), estimatesSpeech);
    // One analyzer serves the channel: when a second mix ducks on the same trigger, the one
    // already made is kept.
    if (estimated || channel.speechAnalyzer)
        return;
    DenoiseProcessor::Settings analyzer;
    analyzer.enabled = true;
    analyzer.mode = 0;
    analyzer.strength = 1.0f;
    analyzer.preserveNatural = false;
    analyzer.preserveHigh = false;
    analyzer.residualAttenuationDb = 0.0f;
    DenoiseProcessor::Error analyzerError = DenoiseProcessor::Error::None;
    channel.speechAnalyzer = DenoiseProcessor::prepare(analyzer, sampleRate, &analyzerError);
    if (!channel.speechAnalyzer)
        throw Error::PreparationResources;
}

// Every send's line absorbs any combination of bypass states of its mix's sends without a rebuild.
void SessionGraph::Impl::prepareSendDelays()
{
    // The largest possible latency per mix, muted sends included, since they may be unmuted later.
    std::array<std::int64_t, kMaxMixes> largestMaxLatency{};
    for (const SendState &send : sends)
        largestMaxLatency[send.mixIndex] = std::max<std::int64_t>(largestMaxLatency[send.mixIndex], send.maxLatency);
    for (std::size_t s = 0; s < sends.size(); ++s) {
        SendState &send = sends[s];
        // A muted route waits at its place in time too, so that an unmute lines up with the other routes.
        const std::int64_t delay = std::max<std::int64_t>(0, std::int64_t(mixes[send.mixIndex].inputLatency) - send.latency);
        // The delay fills the gap to the slowest audible route: with a mix input latency of 580, a
        // send at 100 waits 480 frames. All three fields start equal, so no change of delay is
        // pending.
        send.targetDelay = send.previousDelay = send.currentDelay = delay;
        // The worst case is this send at its minimum while another is at its maximum. If another
        // send can reach 480 and this one can fall to 0, the line holds 480 frames even when both
        // are at 0 now. It is allocated as 481 frames, or 962 floats.
        const std::int64_t capacity = std::max(delay, largestMaxLatency[send.mixIndex] - send.minLatency);
        if (capacity > 0) {
            chargeDelay(std::uint64_t(capacity) + 1);
            send.delayLine.assign(2 * (std::size_t(capacity) + 1), 0.0f);
        }
        send.silentFrames = std::uint64_t(delay);
    }
}

// Taps for every named sidechain, and for plug-in and native stages a line that brings the key signal to
// the stage's own position in time.
void SessionGraph::Impl::prepareSidechains()
{
    // Key 0 means no sidechain, and an unknown id is skipped. The tap belongs to the key channel,
    // so stages sharing a key share one buffer, and one made by prepareDuck is kept.
    auto tapsOf = [this](Node &node) {
        for (Stage &stage : node.stages) {
            const std::uint64_t key = stage.effect.sidechainChannel;
            if (key == 0)
                continue;
            const std::uint64_t index = channelIndex(key);
            if (index < channels.size() && channels[index].sidechainTap.empty())
                channels[index].sidechainTap.assign(2 * maxFrames, 0.0f);
        }
    };
    // running is the latency at the input of the current stage, so it is used before the stage's
    // own latency is added. With an input latency of 480 and a first stage of 64, a plug-in in
    // second place gets a line of 544 frames, or 1088 floats.
    auto linesOf = [this](Node &node) {
        std::int64_t running = node.inputLatency;
        for (Stage &stage : node.stages) {
            const bool external = stage.effect.type == EffectType::Vst3 || stage.effect.type == EffectType::NativeModule;
            if (external && stage.sidechainIndex < channels.size()) {
                stage.sidechainInput.assign(2 * maxFrames, 0.0f);
                chargeDelay(std::uint64_t(running));
                stage.sidechainDelay.assign(2 * std::size_t(running), 0.0f);
            }
            running += stage.latency();
        }
    };
    for (ChannelState &node : channels)
        tapsOf(node);
    for (SendState &node : sends)
        tapsOf(node);
    for (MixState &node : mixes)
        tapsOf(node);
    for (ChannelState &node : channels)
        linesOf(node);
    for (SendState &node : sends)
        linesOf(node);
    for (MixState &node : mixes)
        linesOf(node);
}

} // namespace parv::session
