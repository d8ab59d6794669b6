// Producer thread: ducking before the sends, then per mix the reset on request, chain, monitor tap,
// protection limiter and output safety, and the loudness meters at the end of the block. No allocation,
// lock or wait: every buffer and state was sized when the graph was prepared.

#include "graph/MixFinishing.h"

#include "graph/BlockLevels.h"

#include "graph/AnalysisBlock.h"
#include "effects/BusDynamics.h"
#include "effects/DuckProcessor.h"
#include "effects/LoudnessMeter.h"
#include "effects/Mixer.h"

#include <parv_lsp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;

// Index of the first channel with this id, or the channel count.
std::size_t channelIndex(const Config &config, std::uint64_t id)
{
    std::size_t i = 0;
    while (i < config.channels.size() && config.channels[i].nodeId != id)
        ++i;
    return i;
}

// The trigger feeds the ducker only while it can be heard: live in the mix (an unmuted send with gain) or
// the LSP form (which keys on the processed trigger regardless of sends), unmuted, with gain, and not a
// muted microphone.
bool triggerSilent(const Impl &g, const Mix &mix, std::size_t trigger, SafetyState safety)
{
    if (trigger >= g.config.channels.size())
        return true;
    const Channel &channel = g.config.channels[trigger];
    bool live = false;
    for (const Send &send : g.config.sends)
        live = live || (send.channelId == channel.nodeId && send.mixId == mix.nodeId && !send.muted
                        && send.linearGain > 0.0f);
    if (!live && !mix.openSourceDynamics)
        return true;
    if (channel.muted || channel.linearGain == 0.0f)
        return true;
    return safety.microphoneMuted && g.channels[trigger].allSourcesPrivate;
}

// The built-in limiters at rest: unity gain, empty look-ahead (the arming stays).
void restLimiter(Impl::MixState &m)
{
    if (m.truePeakState)
        voice::resetTruePeak(*m.truePeakState);
    m.limiterGain = 1.0f;
}

// A send into this mix started a fault run in this block.
bool resetRequested(const Impl &g, std::size_t mix)
{
    for (const Impl::SendState &send : g.sends)
        if (send.mixIndex == mix && send.faultStarted)
            return true;
    return false;
}

void duckMix(Impl &g, std::size_t index, std::uint64_t frames, SafetyState safety, bool &refused)
{
    Impl::MixState &m = g.mixes[index];
    const Mix &mix = g.config.mixes[index];
    m.faulted = false;
    m.faultStarted = false;
    std::fill(m.buffer.begin(), m.buffer.end(), 0.0f);
    clearLevels(g.mixMeters[index]);

    const std::size_t t = channelIndex(g.config, mix.duckSettings.triggerChannelId);
    const bool silent = triggerSilent(g, mix, t, safety);
    const Impl::ChannelState *trigger = t < g.channels.size() ? &g.channels[t] : nullptr;
    const bool lsp = mix.openSourceDynamics;
    const std::vector<float> *key = nullptr;
    const float *speech = nullptr;
    if (trigger && !silent) {
        key = lsp ? &trigger->buffer : &trigger->sidechainTap;
        if (key->empty())
            key = nullptr;
        if (!trigger->speechProbability.empty())
            speech = trigger->speechProbability.data();
    }

    DuckProcessor *duck = m.duck.get();
    if (duck) {
        duck->beginBlock();
        // The LSP unit refuses an empty block; a block of no frames has nothing to duck.
        if (lsp && frames > 0 && !duck->processBlock(key ? key->data() : nullptr, speech, silent, m.duckGain.data(),
                                                     std::size_t(frames)))
            refused = true;
    }

    DuckInspection &inspection = g.duckInspection;
    const bool inspected = g.duckInspectMixId != 0 && g.duckInspectMixId == mix.nodeId;
    std::uint64_t n = 0;
    if (inspected) {
        inspection.mixId = g.duckInspectMixId;
        inspection.channelId = g.duckInspectChannelId;
        inspection.valid = true;
        n = std::min<std::uint64_t>(frames, inspection.detector.size());
        inspection.sampleCount = n;
    }

    for (std::uint64_t f = 0; f < frames; ++f) {
        const float left = key ? (*key)[2 * f] : 0.0f;
        const float right = key ? (*key)[2 * f + 1] : 0.0f;
        const float p = speech ? speech[f] : -1.0f;
        if (!duck)
            m.duckGain[f] = 1.0f;
        else if (!lsp)
            m.duckGain[f] = duck->process(left, right, silent, p);
        if (n > 0) {
            float seen = 0.0f;
            if (lsp) {
                seen = 0.5f * (left + right);
            } else if (duck) {
                const std::array<float, 2> s = duck->sidechain();
                seen = 0.5f * (s[0] + s[1]);
            }
            inspection.detector[n * f / frames] = seen;
        }
    }
    if (inspected && duck)
        inspection.meter = duck->meter();
}

// Step 6: a send into this mix started a fault run, so whatever the mix still holds of it goes.
void resetOnRequest(Impl &g, Impl::MixState &m)
{
    g.resetStages(m);
    if (m.limiter)
        parv_lsp_reset(m.limiter);
    restLimiter(m);
    std::fill(m.monitorInput.begin(), m.monitorInput.end(), 0.0f);
    if (m.duck)
        m.duck->reset();
}

// Steps 10-11: the protection limiter in place on the mix buffer; r is the deepest gain of the block.
bool limit(Impl &g, Impl::MixState &m, const Mix &mix, std::uint64_t frames, float &r)
{
    float *x = m.buffer.data();
    if (m.limiter) {
        // The unit always runs so that its latency holds whether protection is on or not; while protection
        // is off its bypass port passes the delayed dry signal. It refuses an empty block, which has
        // nothing to limit.
        if (frames == 0)
            return true;
        if (!parv_lsp_process(m.limiter, x, nullptr, x, std::uint32_t(frames)))
            return false;
        if (mix.protectionEnabled) {
            float v = 1.0f;
            if (parv_lsp_get(m.limiter, "grlm_l", &v))
                r = std::min(v, 1.0f);
            v = 1.0f;
            if (parv_lsp_get(m.limiter, "grlm_r", &v))
                r = std::min(v, r);
        }
        return true;
    }
    const bool protect = mix.protectionEnabled;
    for (std::uint64_t f = 0; f < frames; ++f) {
        float &left = x[2 * f];
        float &right = x[2 * f + 1];
        if (m.truePeak && m.truePeakState) {
            Mixer::truePeakLimitDSP(left, right, *m.truePeakState, m.ceiling, m.release, protect, g.limiterPolyphase,
                                    g.limiterFir);
            if (protect)
                r = std::min(r, m.truePeakState->minimumGain);
        } else if (protect) {
            Mixer::limitDSP(left, right, m.limiterGain, m.ceiling, m.release);
            r = std::min(r, m.limiterGain);
        } else if (m.limiterGain < 1.0f) {
            m.limiterGain += (1.0f - m.limiterGain) * m.release;
        }
    }
    return true;
}

bool finishMix(Impl &g, std::size_t index, std::uint64_t frames, AnalysisBlock *analysis)
{
    Impl::MixState &m = g.mixes[index];
    const Mix &mix = g.config.mixes[index];
    NodeMeter &meter = g.mixMeters[index];
    // What the chain and the sends' delay lines held is stale on unmute; the limiter only held the faded end.
    if (!Impl::muteRenders(m, mix.muted, mix.muted && m.gain == 0.0f, m.latency - mixLimiterLatency(m)))
        return true;

    const bool reset = resetRequested(g, index);
    if (reset)
        resetOnRequest(g, m);

    g.runNode(m, frames, mix.linearGain, mix.muted, meter, analysis);

    if (reset || m.faulted)
        m.monitorInvalid = true;
    if (m.faulted) {
        if (m.faultStarted) {
            if (m.limiter)
                parv_lsp_reset(m.limiter);
            restLimiter(m);
            std::fill(m.monitorInput.begin(), m.monitorInput.end(), 0.0f);
        }
        return true;
    }
    if (!reset && mix.linearGain > 0.0f)
        std::memcpy(m.monitorInput.data(), m.buffer.data(), sizeof(float) * 2 * frames);

    if (frames > 0 && mix.linearGain > 0.0f) {
        meter.limiterActive = true;
        meter.limiterFrames = std::uint32_t(frames);
        meter.preLimiterPeak = meter.outputPeak;
    }
    float r = 1.0f;
    if (!limit(g, m, mix, frames, r))
        return false;

    float *x = m.buffer.data();
    const bool silence = mix.linearGain == 0.0f;
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
        x[i] = silence || !std::isfinite(x[i]) ? 0.0f : std::clamp(x[i], -64.0f, 64.0f);

    measureLevels(x, frames, meter.outputPeak, meter.outputRms);
    if (meter.limiterActive) {
        meter.postLimiterPeak = meter.outputPeak;
        meter.gainReductionDb = std::max(0.0f, float(-20.0 * std::log10(std::max(1e-12, double(r)))));
    }
    return true;
}

} // namespace

std::int32_t mixLimiterLatency(const SessionGraph::Impl::MixState &mix)
{
    if (mix.limiter)
        return mix.lspLatency;
    return mix.truePeak ? mix.lookahead4 / 4 + 32 : 0;
}

bool duckMixes(SessionGraph::Impl &graph, std::uint64_t frames, SafetyState safety)
{
    bool refused = false;
    for (std::size_t i = 0; i < graph.mixes.size() && !refused; ++i)
        duckMix(graph, i, frames, safety, refused);
    return !refused;
}

bool finishMixes(SessionGraph::Impl &graph, std::uint64_t frames, AnalysisBlock *analysis)
{
    for (std::size_t i = 0; i < graph.mixes.size(); ++i)
        if (!finishMix(graph, i, frames, analysis))
            return false;
    return true;
}

void meterMixLoudness(SessionGraph::Impl &graph, std::uint64_t frames)
{
    for (std::size_t i = 0; i < graph.mixes.size(); ++i) {
        Impl::MixState &m = graph.mixes[i];
        NodeMeter &meter = graph.mixMeters[i];
        meter.hasLoudness = m.loudness != nullptr;
        meter.loudnessValid = m.loudness && m.loudness->feed(m.buffer.data(), std::size_t(frames));
        meter.loudness = meter.loudnessValid ? m.loudness->snapshot() : LoudnessMeter::Snapshot{};
    }
}

} // namespace parv::session
