// Producer thread: one block of the session graph: checks, source intake, channels, ducking, sends with
// latency compensation into their mixes, mix finishing, meter groups and loudness. Refused blocks reset
// the whole graph. Allocates, locks and waits for nothing; every buffer was sized at preparation.

#include "graph/SessionGraphImpl.h"

#include "graph/AnalysisBlock.h"
#include "graph/BlockLevels.h"
#include "graph/EffectInspection.h"
#include "graph/MixFinishing.h"
#include "graph/SendDelay.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;

constexpr float kSourceLimit = 8.0f;
// Peaks up to one millionth of full scale (-120 dBFS) count as quiet for quietFrames;
// silentFrames, in contrast, asks for exact zeros.
constexpr float kQuietPeak = 0.000001f;
// Size of the rendered array, which is indexed by channel index without a check, so a graph run
// here must not hold more channels than this.
constexpr std::size_t kMaxChannels = 32;

void clearAllLevels(Impl &g)
{
    for (NodeMeter &meter : g.channelMeters)
        clearLevels(meter);
    for (NodeMeter &meter : g.sendMeters)
        clearLevels(meter);
    for (NodeMeter &meter : g.mixMeters)
        clearLevels(meter);
}

// A refused block: nothing of it may sound, so every history goes and every level reads 0.
bool refuse(Impl &g)
{
    g.reset();
    clearAllLevels(g);
    return false;
}

void silence(std::vector<float> &buffer, std::uint64_t frames)
{
    // The count is clamped to the buffer's size, so an empty or shorter buffer is cleared as far
    // as it goes.
    std::fill_n(buffer.begin(), std::min<std::uint64_t>(buffer.size(), 2 * frames), 0.0f);
}

// Sums one source into a channel: non-finite samples count as 0, the rest is limited to -8..+8.
void addSafe(float *channel, const float *source, std::uint64_t values)
{
    // The limit holds for each source, not for the sum: two sources at 8 leave 16 in the channel.
    for (std::uint64_t i = 0; i < values; ++i) {
        channel[i] += safeSample(source[i], kSourceLimit);
    }
}

// Runs over every channel before the first channel chain runs, so the taps and speech
// probabilities of all channels are complete whatever order the chains read them in. The channel
// buffers then hold the raw sum of their sources.
void intake(Impl &g, std::uint64_t frames, SafetyState safety, std::array<bool, kMaxChannels> &rendered)
{
    for (std::size_t c = 0; c < g.channels.size(); ++c) {
        Impl::ChannelState &channel = g.channels[c];
        const Channel &config = g.config.channels[c];
        channel.faulted = false;
        channel.faultStarted = false;
        silence(channel.buffer, frames);
        clearLevels(g.channelMeters[c]);
        // Tap and probabilities are cleared over their whole length before the skip below, so a
        // skipped channel reads as silence with no speech estimate (-1) and not as its last block.
        std::fill(channel.sidechainTap.begin(), channel.sidechainTap.end(), 0.0f);
        std::fill(channel.speechProbability.begin(), channel.speechProbability.end(), -1.0f);
        // A configured mute skips the channel only once its gain has faded to exactly 0. The
        // microphone mute skips it at once, but only when all its sources are private; with mixed
        // sources the loop below leaves out just the private ones.
        const bool skipped = (config.muted && channel.gain == 0.0f) || (safety.microphoneMuted && channel.allSourcesPrivate);
        rendered[c] = Impl::muteRenders(channel, config.muted, skipped, channel.latency);
        if (!rendered[c])
            continue;
        for (std::uint64_t index : channel.sourceIndices) {
            const float *samples = g.sourceSamples[index];
            if (samples == nullptr || (safety.microphoneMuted && g.privateSources[index]))
                continue;
            addSafe(channel.buffer.data(), samples, 2 * frames);
        }
        // The tap carries the raw input for sidechains and duck detectors, silent while the gain is 0 or muted.
        if (!channel.sidechainTap.empty() && config.linearGain > 0.0f && !config.muted)
            std::copy_n(channel.buffer.begin(), 2 * frames, channel.sidechainTap.begin());
        // The analyzer hears the tap, not the channel buffer, so at gain 0 or muted it is fed
        // silence. It needs a tap of at least frames stereo frames.
        if (channel.speechAnalyzer) {
            DenoiseProcessor &analyzer = *channel.speechAnalyzer;
            analyzer.beginBlock();
            for (std::uint64_t f = 0; f < frames; ++f) {
                float left = channel.sidechainTap[2 * f], right = channel.sidechainTap[2 * f + 1];
                analyzer.process(left, right);
                channel.speechProbability[f] =
                    analyzer.speechProbabilityAvailable() ? analyzer.speechProbability() : -1.0f;
            }
        }
    }
}

// The send's delay line starts over: empty, at its target delay, with no fade running.
void rearmDelay(Impl::SendState &send)
{
    std::fill(send.delayLine.begin(), send.delayLine.end(), 0.0f);
    send.delayWrite = 0;
    // The zeroed line counts as fully silent from the start: silentFrames begins at its cap, the
    // target delay.
    send.silentFrames = std::uint64_t(send.targetDelay);
    // With all three delays equal and the fades off, nothing is left to move, which is also what
    // drained asks for.
    send.previousDelay = send.currentDelay = send.targetDelay;
    send.historyFrames = 0;
    send.crossfadeRemaining = 0;
    send.rampActive = false;
    send.fadeMode = false;
}

void inspectTarget(Impl &g, const Impl::SendState &send, const Send &config, std::uint64_t frames)
{
    DuckInspection &record = g.duckInspection;
    const std::uint64_t n = record.sampleCount;
    if (n == 0 || config.mixId != g.duckInspectMixId || config.channelId != g.duckInspectChannelId)
        return;
    for (std::uint64_t j = 0; j < n && j < record.target.size(); ++j) {
        // Spreads n points evenly over the block: with 480 frames and n = 120, point 3 reads frame
        // 12. The buffer has been through runSendDelay by now, so the points show the delayed
        // signal with the duck gain applied.
        const std::uint64_t f = j * frames / n;
        record.target[j] = (send.buffer[2 * f] + send.buffer[2 * f + 1]) * 0.5f;
    }
}

// A send whose input has faded out stops once its delay line and chain have let out what they held.
bool drained(const Impl::SendState &send)
{
    // A moving delay still reads the line, so every crossfade, ramp and tap fade must have ended
    // first. Then the quiet must have lasted the target delay: at 960 frames and blocks of 480,
    // two quiet blocks. The minimum of 1 makes a send without delay wait for one quiet block too.
    return send.crossfadeRemaining == 0 && !send.rampActive && !send.fadeMode && send.currentDelay == send.targetDelay
        && send.previousDelay == send.targetDelay
        && send.quietFrames >= std::uint64_t(std::max<std::int64_t>(send.targetDelay, 1));
}

void runSend(Impl &g, std::size_t s, std::uint64_t frames, SafetyState safety, const std::array<bool, kMaxChannels> &rendered,
             AnalysisBlock *analysis)
{
    Impl::SendState &send = g.sends[s];
    const Send &config = g.config.sends[s];
    NodeMeter &meter = g.sendMeters[s];
    Impl::ChannelState &channel = g.channels[send.channelIndex];
    Impl::MixState &mix = g.mixes[send.mixIndex];
    send.faulted = false;
    send.faultStarted = false;
    clearLevels(meter);
    // Silenced only where the channel's block is not copied over it. A muted send, or the send of a channel
    // that fell silent, runs on until what it carries has faded out of it; a mix that has faded out takes
    // nothing.
    const bool inputGone = !rendered[send.channelIndex] || (config.muted && send.gain == 0.0f);
    const bool skipped = (g.config.mixes[send.mixIndex].muted && mix.gain == 0.0f)
        || (safety.microphoneMuted && channel.allSourcesPrivate) || (inputGone && drained(send));
    // Only the send's own share of the latency is passed as stale frames, since the channel in
    // front waits out its own. Returning here leaves quietFrames as it was, so a drained send
    // stays drained while its input is gone.
    if (!Impl::muteRenders(send, config.muted, skipped, send.latency - send.inputLatency)) {
        silence(send.buffer, frames);
        return;
    }

    if (channel.faulted) {
        silence(send.buffer, frames);
        send.faulted = true;
        // The latch limits the reset to the first block of a fault; while it stays set, later
        // blocks only silence the buffer.
        if (!send.faultLatched) {
            g.resetStages(send);
            send.faultLatched = true;
            send.faultStarted = true;
            rearmDelay(send);
        }
    } else {
        std::copy_n(channel.buffer.begin(), 2 * frames, send.buffer.begin());
        // The buffer is an exact copy of the channel's, so the channel's meter can serve as the
        // input levels. That holds only while the meter still describes the channel alone, before
        // meterGroups overwrites it.
        g.runNode(send, frames, config.linearGain, config.muted, meter, analysis, &g.channelMeters[send.channelIndex]);
        if (send.faulted && send.faultStarted)
            rearmDelay(send);
    }

    // Kept because the measurement after the delay overwrites outputPeak: these peaks tell what
    // entered the line, the later ones what came out.
    const std::array<float, 2> peakBefore = meter.outputPeak;
    if (!send.faulted)
        runSendDelay(send, mix, config, frames, g.sampleRate);
    measureLevels(send.buffer.data(), frames, meter.outputPeak, meter.outputRms);

    // Counts the exact silence fed into the line, capped at the target delay: for 1000 frames and
    // blocks of 480 it goes 480, 960, 1000. One sample other than 0 in a block sets it back to 0.
    const std::uint64_t target = std::uint64_t(std::max<std::int64_t>(0, send.targetDelay));
    if (peakBefore[0] == 0.0f && peakBefore[1] == 0.0f)
        send.silentFrames = std::min(target, send.silentFrames + frames);
    else
        send.silentFrames = 0;
    inspectTarget(g, send, config, frames);
    const bool quietBefore = peakBefore[0] <= kQuietPeak && peakBefore[1] <= kQuietPeak;
    const bool quietAfter = meter.outputPeak[0] <= kQuietPeak && meter.outputPeak[1] <= kQuietPeak;
    // Both sides must be quiet: a silent input alone would let drained stop the send while its
    // line still plays out.
    send.quietFrames = quietBefore && quietAfter ? send.quietFrames + frames : 0;
}

// A parent's meter shows the sum of its own and its members' blocks, not the larger of their peaks.
template <class Nodes>
void meterGroups(Impl &g, const std::vector<Impl::MeterGroup> &groups, const Nodes &nodes,
                 std::vector<NodeMeter> &meters, std::uint64_t frames)
{
    for (const Impl::MeterGroup &group : groups) {
        // Summed in scratch, so the parent's own buffer stays untouched. Signals in opposite phase
        // cancel: 0.5 and -0.5 read as 0.
        float *sum = g.meterScratch.data();
        std::copy_n(nodes[group.parent].buffer.begin(), 2 * frames, sum);
        for (std::uint64_t member : group.members) {
            const float *x = nodes[member].buffer.data();
            for (std::uint64_t i = 0; i < 2 * frames; ++i)
                sum[i] += x[i];
        }
        NodeMeter &meter = meters[group.parent];
        measureLevels(sum, frames, meter.outputPeak, meter.outputRms);
    }
}

} // namespace

bool SessionGraph::process(const SourceBlock *blocks, std::uint64_t blockCount, std::uint64_t frames,
                           SafetyState safety, AnalysisBlock *analysis)
{
    Impl &g = *d;
    if (analysis != nullptr)
        analysis->frames = 0;
    clearInspection(g);
    g.inspection.microphoneMuted = safety.microphoneMuted;
    g.duckInspection = DuckInspection{};

    for (std::size_t m = 0; m < g.mixes.size(); ++m) {
        NodeMeter &meter = g.mixMeters[m];
        const Mix &config = g.config.mixes[m];
        meter.preLimiterPeak = {};
        meter.postLimiterPeak = {};
        meter.gainReductionDb = 0.0f;
        meter.limiterFrames = 0;
        meter.limiterActive = false;
        meter.protection = config.protectionEnabled;
        meter.truePeak = config.truePeak;
        meter.microphoneMuted = safety.microphoneMuted;
        meter.limiterLatencyFrames = mixLimiterLatency(g.mixes[m]);
    }
    g.auditionActive = false;
    std::fill(g.auditionBuffer.begin(), g.auditionBuffer.end(), 0.0f);

    const std::vector<Source> &sources = g.config.sources;
    // Checked before any buffer is written, since frames beyond maxFrames would run past them. A
    // null blocks pointer is accepted when blockCount is 0.
    if (frames > g.maxFrames || blockCount > sources.size() || (blockCount > 0 && blocks == nullptr))
        return refuse(g);

    for (Impl::MixState &mix : g.mixes) {
        mix.monitorInvalid = false;
        silence(mix.monitorInput, frames);
    }

    // Source intake: at most one block per known source; a microphone block makes its source private for good.
    g.sourceSamples.fill(nullptr);
    std::array<bool, Impl::kMaxSources> arrived{};
    bool newlyPrivate = false;
    for (std::uint64_t b = 0; b < blockCount; ++b) {
        const SourceBlock &block = blocks[b];
        std::size_t index = 0;
        while (index < sources.size() && sources[index].nodeId != block.sourceId)
            ++index;
        // An unknown source or a second block for the same one refuses the whole block.
        if (index == sources.size() || arrived[index])
            return refuse(g);
        arrived[index] = true;
        // Only the pointer is kept, so the caller's samples must stay valid during this call. A
        // null pointer leaves the source silent.
        g.sourceSamples[index] = block.samples;
        if (block.microphone && !g.privateSources[index]) {
            g.privateSources[index] = true;
            newlyPrivate = true;
        }
    }
    for (Impl::ChannelState &channel : g.channels) {
        // A channel without sources starts at false and so never counts as private.
        channel.allSourcesPrivate = !channel.sourceIndices.empty();
        for (std::uint64_t index : channel.sourceIndices)
            channel.allSourcesPrivate = channel.allSourcesPrivate && g.privateSources[index];
    }
    if (newlyPrivate) {
        g.refreshPrivacyFlags();
        // Under a microphone mute this makes the comparison below differ, so setPrivacy runs again
        // and covers the source that has just become private.
        g.privacyApplied = false;
    }
    if (safety.microphoneMuted || safety.outputMuted) {
        g.auditionEffectId = 0;
        g.auditionMode = AuditionMode::Off;
    }

    if (safety.outputMuted) {
        // Only the first block of an output mute resets the graph; the latch spares the following
        // ones. The block counts as handled, so the result is true.
        if (!g.outputMuteLatched)
            g.reset();
        g.outputMuteLatched = true;
        g.privacyApplied = safety.microphoneMuted;
        g.silenceMutedNodes();
        clearAllLevels(g);
        meterMixLoudness(g, frames);
        return true;
    }
    if (safety.microphoneMuted != g.privacyApplied)
        g.setPrivacy(safety.microphoneMuted, false);
    g.outputMuteLatched = false;

    std::array<bool, kMaxChannels> rendered{};
    intake(g, frames, safety, rendered);
    for (std::size_t c = 0; c < g.channels.size(); ++c)
        if (rendered[c])
            g.runNode(g.channels[c], frames, g.config.channels[c].linearGain, g.config.channels[c].muted,
                      g.channelMeters[c], analysis);

    // Ducking stands between channels and sends: runSendDelay applies the mix's duck gain, so it
    // must be ready before the first send.
    if (!duckMixes(g, frames, safety))
        return refuse(g);
    for (std::size_t s = 0; s < g.sends.size(); ++s)
        runSend(g, s, frames, safety, rendered, analysis);
    if (!finishMixes(g, frames, analysis))
        return refuse(g);

    // Group sums replace the parents' own levels, so they come after the sends, which take the
    // channel meters as their input levels.
    meterGroups(g, g.channelMeterGroups, g.channels, g.channelMeters, frames);
    meterGroups(g, g.sendMeterGroups, g.sends, g.sendMeters, frames);
    meterMixLoudness(g, frames);
    if (g.inspection.effectId == 0)
        clearInspectionHistory(g);
    return true;
}

} // namespace parv::session
