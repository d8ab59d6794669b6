// Producer thread: returns a whole graph to its freshly prepared running state. No allocation, no lock.

#include "graph/MixFinishing.h"
#include "graph/SessionGraphImpl.h"

#include "parv_lsp.h"

#include <algorithm>

namespace parv::session {

namespace {

// Writes over the present elements without resizing, so nothing is allocated and a buffer that was
// never sized is simply passed over.
template <class Vector, class Value>
void fillAll(Vector &values, Value value)
{
    std::fill(values.begin(), values.end(), value);
}

} // namespace

void SessionGraph::reset()
{
    d->reset();
}

// Resets the stages from position first to the end and leaves earlier ones running. A voice stage
// has its processor reset with its own settings and the sample rate before the stage itself.
void SessionGraph::Impl::resetStages(Node &node, std::size_t first)
{
    for (std::size_t i = first; i < node.stages.size(); ++i) {
        Stage &stage = node.stages[i];
        if (stage.voice)
            resetVoice(*stage.voice, stage.effect.voice, sampleRate);
        stage.reset();
    }
}

// Clears signal history and running state but keeps whatever preparation sized or derived:
// buffers, latencies, target delays and configuration. A new field that carries state from block
// to block must be cleared here as well, or old audio leaks into the restarted graph.
void SessionGraph::Impl::reset()
{
    inspection = EffectInspection{};
    inspectionHistory = InspectionHistory{};
    duckInspection = DuckInspection{};
    auditionActive = false;
    fillAll(auditionBuffer, 0.0f);
    fillAll(meterScratch, 0.0f);

    auto resetNode = [this](Node &node) {
        resetStages(node);
        fillAll(node.buffer, 0.0f);
        node.faulted = node.faultLatched = node.faultStarted = false;
        node.retiring = Retiring::None;
    };

    for (ChannelState &channel : channels) {
        resetNode(channel);
        fillAll(channel.sidechainTap, 0.0f);
        fillAll(channel.speechProbability, -1.0f);
        if (channel.speechAnalyzer)
            channel.speechAnalyzer->reset();
    }

    for (SendState &send : sends) {
        resetNode(send);
        fillAll(send.delayLine, 0.0f);
        send.delayWrite = 0;
        // The delay line now holds zeros, so a send with a target delay of 480 starts with 480
        // silent frames, as after preparation. Current and previous delay jump to the target, and
        // with no crossfade remaining no glide between delays is left over.
        send.silentFrames = std::uint64_t(send.targetDelay);
        send.currentDelay = send.previousDelay = send.targetDelay;
        send.historyFrames = 0;
        send.crossfadeRemaining = 0;
        send.quietFrames = 0;
        send.rampActive = send.rampFirstStage = false;
        send.rampWait = send.rampPosition = send.rampFirstPosition = 0;
        send.fadeMode = send.fadeActive = false;
        send.fadePosition = 0;
        send.fadeHold = 0;
    }

    for (std::size_t m = 0; m < mixes.size(); ++m) {
        MixState &mix = mixes[m];
        resetNode(mix);
        if (mix.duck)
            mix.duck->reset();
        if (mix.limiter)
            parv_lsp_reset(mix.limiter);
        if (mix.truePeakState)
            voice::resetTruePeak(*mix.truePeakState);
        // A gain of 1 means no reduction, so the first block isn't turned down by an earlier peak.
        mix.limiterGain = 1.0f;
        fillAll(mix.monitorInput, 0.0f);
        mix.monitorInvalid = false;
        if (mix.loudness)
            mix.loudness->reset();

        // Id, total latency and hasLoudness are left alone, because they were fixed at
        // preparation. Protection is read from the configuration again.
        NodeMeter &meter = mixMeters[m];
        meter.preLimiterPeak = {};
        meter.postLimiterPeak = {};
        meter.gainReductionDb = 0.0f;
        meter.limiterFrames = 0;
        meter.limiterActive = false;
        meter.protection = config.mixes[m].protectionEnabled;
        meter.truePeak = mix.truePeak;
        meter.limiterLatencyFrames = mixLimiterLatency(mix);
        meter.loudness = LoudnessMeter::Snapshot{};
        meter.loudnessValid = false;
    }
    // With every history gone, a fade still under way would fade fresh audio: muted nodes rest silent.
    silenceMutedNodes();
}

} // namespace parv::session
