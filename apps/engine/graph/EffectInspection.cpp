// Producer thread: the inspection, duck inspection and audition selections, the inspection capture at a
// matched stage with its rolling histories, and the effect description (also read on the control side
// before hand-over). Nothing here allocates, locks or waits.

#include "graph/EffectInspection.h"

#include "graph/BlockLevels.h"
#include "graph/StageVisit.h"

#include "plugins/IsolatedPlugin.h"

#include <algorithm>
#include <cmath>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;
using Stage = Impl::Stage;

// Measures the one selected effect in two steps around its stage's run: the input capture writes
// identity, levels, waveform and window length into the graph's inspection record, and the output
// capture completes that record with the processed side and the telemetry. The output step reads
// the window length the input step stored, so the order is fixed. Both sides feed rolling min/max
// rings that outlive a block, while the record is meant to be cleared between blocks. Selecting an
// effect resolves its key to an id once and empties record and rings. Descriptions take a separate
// path that walks the stages and reads no captured data.
constexpr std::size_t kRing = 256;

// Point j is the mid signal of frame floor(j * frames / n), n = min(frames, 64).
std::uint64_t wave(const float *x, std::uint64_t frames, std::array<float, 64> &points)
{
    // With 480 frames n is 64, so point 1 reads frame 7 and point 63 reads frame 472; with 10
    // frames each point is its own frame. For zero frames n is 0 and the loop, with its division
    // by n, never runs. Points from n on keep their old values, so readers need the returned
    // count.
    const std::uint64_t n = std::min<std::uint64_t>(frames, points.size());
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t f = j * frames / n;
        points[j] = 0.5f * (x[2 * f] + x[2 * f + 1]);
    }
    return n;
}

// Folds both sides of each frame into one {min, max} window and stores it in the ring once it
// spans windowFrames. The open window and its frame count stay in the ring between calls, so a
// window may stretch over several blocks.
void push(Impl::InspectionRing &ring, const float *x, std::uint64_t frames, std::int32_t windowFrames)
{
    for (std::uint64_t f = 0; f < frames; ++f) {
        const float left = x[2 * f];
        const float right = x[2 * f + 1];
        // A new window starts from a real sample; starting from 0 would pull the minimum or
        // maximum to 0 for a signal that never crosses it.
        if (ring.windowFrames == 0)
            ring.window = {left, left};
        ring.window.min = std::min({ring.window.min, left, right});
        ring.window.max = std::max({ring.window.max, left, right});
        if (++ring.windowFrames >= windowFrames) {
            ring.points[ring.position] = ring.window;
            // position is the slot written next, which in a full ring is also the oldest point;
            // unroll() depends on that.
            ring.position = (ring.position + 1) % kRing;
            ring.fill = std::min<std::uint64_t>(ring.fill + 1, kRing);
            ring.windowFrames = 0;
        }
    }
}

// Oldest first: the completed windows (one fewer when the ring is full and a window is in progress),
// then the window in progress.
std::uint64_t unroll(const Impl::InspectionRing &ring, std::array<HistoryPoint, 256> &out)
{
    const bool partial = ring.windowFrames > 0;
    // The output holds 256 points, so a window in progress takes the place of the oldest completed
    // one. With a full ring, position 10 and an open window, complete is 255 and reading starts at
    // (10 + 256 - 255) % 256 = 11, skipping slot 10, and ends at slot 9. Adding kRing before
    // subtracting keeps the unsigned index from wrapping below zero.
    const std::uint64_t complete = std::min<std::uint64_t>(ring.fill, partial ? kRing - 1 : kRing);
    for (std::uint64_t i = 0; i < complete; ++i)
        out[i] = ring.points[(ring.position + kRing - complete + i) % kRing];
    if (partial)
        out[complete] = ring.window;
    return complete + (partial ? 1 : 0);
}

// Reports the largest reduction among the voice's module meters, not their sum; starting at 0
// means a negative reading never shows.
float voiceReduction(const Stage &stage)
{
    float deepest = 0.0f;
    for (const ModuleMeter &meter : stage.voice->state.moduleMeters)
        deepest = std::max(deepest, meter.gainReductionDb);
    return deepest;
}

// A native module's last snapshot counts only after a clean block in which it was called.
bool nativeRanClean(const Stage &stage)
{
    // A bypassed module without latency whose wet share has faded out counts as not called, so its
    // old reduction must not be shown as current.
    const bool idle = stage.effectivelyBypassed() && stage.intrinsicLatency() == 0 && stage.wet <= 0.000001f;
    return !stage.nativeFaulted && !stage.nativeFaultPending && !idle;
}

// Each test stands alone and writes only the fields its processor can supply; the other fields
// keep what the cleared record held.
void captureTelemetry(Impl &g, const Stage &stage, EffectInspection &r)
{
    if (stage.voice)
        r.reductionDb = voiceReduction(stage);
    if (stage.module)
        r.reductionDb = stage.module->meter().gainReductionDb;
    if (stage.stereo) {
        r.correlation = stage.stereo->correlation();
        r.correlationValid = stage.stereo->correlationValid();
    }
    if (stage.adaptiveEq) {
        r.adaptiveEq = stage.adaptiveEq->readings();
        r.adaptiveEqGain = stage.adaptiveEq->gain();
        r.adaptiveEqWet = stage.wet;
        for (std::size_t k = 0; k < r.adaptiveEqSections.size(); ++k)
            r.adaptiveEqSections[k] = stage.adaptiveEq->filters()[k].current;
    }
    if (stage.transform) {
        r.transform = stage.transform->telemetry();
        // A merged stage answers for two effects, so the pair is whichever one was not asked for:
        // for stage 5 with partner 9, inspecting 9 reports 5.
        r.transformPairedEffect = stage.effect.id == g.inspectedEffectId ? stage.partnerEffectId : stage.effect.id;
        r.analysisWindowFrames = stage.transform->analysisWindowFrames();
        r.decisionLatencyFrames = stage.transform->decisionLatencyFrames();
    }
    if (stage.voiceChanger) {
        r.voiceChanger = stage.voiceChanger->telemetry();
        r.voiceChangerTransition = stage.transitionActive;
    }
    if (stage.resonance) {
        r.resonance = stage.resonance->telemetry();
        // The sign is flipped here so that the shared reductionDb field follows one convention,
        // while r.resonance keeps the processor's own sign.
        r.reductionDb = -stage.resonance->telemetry().reductionDb;
        r.analysisWindowFrames = r.decisionLatencyFrames = stage.resonance->analysisWindowFrames();
    }
    if (stage.denoise) {
        r.speechProbability = stage.denoise->speechProbability();
        r.speechProbabilityAvailable = stage.denoise->speechProbabilityAvailable();
        r.analysisWindowFrames = std::int32_t(stage.denoise->analysisWindowFrames());
        r.decisionLatencyFrames = std::int32_t(stage.denoise->latencyFrames());
        // The expander runs on the denoiser's output, so the two reductions in dB add up to that
        // of the whole stage.
        r.reductionDb = stage.denoise->meter().reductionDb
                        + (stage.postDenoiseExpander ? stage.postDenoiseExpander->meter().gainReductionDb : 0.0f);
    }
    if (stage.effect.type == EffectType::Vst3) {
        r.pluginMissing = !stage.effect.plugin;
        if (stage.effect.plugin)
            r.plugin = stage.effect.plugin->snapshot();
    }
    if (stage.effect.type == EffectType::NativeModule) {
        const NativeModuleInstance *native = stage.effect.native.get();
        r.nativeMissing = !native;
        if (native) {
            r.native = native->processor->snapshot();
            r.tailInfinite = native->prepared.tailInfinite;
            r.nativeFailed = stage.nativeFaulted || stage.nativeFaultPending;
            // The module's own non-zero status takes precedence over the stage's fault flags, and
            // a settled fault over a pending one.
            r.nativeResult = r.native.status != 0 ? r.native.status
                             : stage.nativeFaulted       ? 4
                             : stage.nativeFaultPending  ? 5
                                                         : 0;
            r.reductionDb = nativeRanClean(stage) ? r.native.reductionDb : 0.0f;
        }
    }
}

} // namespace

void clearInspection(SessionGraph::Impl &graph)
{
    // Only the record is replaced; inspectedEffectId and inspectKey live outside it, so the
    // selection survives.
    graph.inspection = EffectInspection{};
}

void clearInspectionHistory(SessionGraph::Impl &graph)
{
    graph.inspectionHistory = Impl::InspectionHistory{};
}

void captureInspectionInput(SessionGraph::Impl &g, const SessionGraph::Impl::Stage &stage, const float *input,
                            std::uint64_t frames, std::uint64_t position)
{
    EffectInspection &r = g.inspection;
    // When the match came through the merged partner, the bypass flag must be the partner's, not
    // that of the effect the stage is named after.
    const bool own = stage.effect.id == g.inspectedEffectId;
    // Reports the key the caller selected rather than the id it resolved to, so the caller can
    // recognise its own request.
    r.effectId = g.inspectKey != 0 ? g.inspectKey : g.inspectedEffectId;
    r.captured = frames > 0;
    r.frames = std::uint32_t(frames);
    r.bypassed = own ? stage.effect.bypass : stage.partnerBypassed;
    r.position = position;
    // One window is 1/400 s: 120 frames at 48000, so a full ring covers 640 ms. The lower bound of
    // 1 keeps the length positive for very low rates.
    r.historyWindowFrames = std::max(1, g.sampleRate / 400);
    measureLevels(input, frames, r.inputPeak, r.inputRms);
    push(g.inspectionHistory.input, input, frames, r.historyWindowFrames);
    r.wavePoints = wave(input, frames, r.inputWave);
}

void captureInspectionOutput(SessionGraph::Impl &g, const SessionGraph::Impl::Stage &stage, const float *output,
                             std::uint64_t frames, const std::array<float, 2> *detectorPeak)
{
    EffectInspection &r = g.inspection;
    measureLevels(output, frames, r.outputPeak, r.outputRms);
    push(g.inspectionHistory.output, output, frames, r.historyWindowFrames);
    // The returned count is dropped because wavePoints already holds it from the input; this needs
    // the same frames value in both captures.
    wave(output, frames, r.outputWave);
    // One count serves both histories, which holds as long as both rings receive the same frames
    // and are emptied together.
    r.historyCount = unroll(g.inspectionHistory.input, r.inputHistory);
    unroll(g.inspectionHistory.output, r.outputHistory);
    r.latencyFrames = stage.latency();
    r.tailFrames = stage.tail();
    // The flag is only ever raised here, so a block without a detector relies on the record having
    // been cleared beforehand.
    if (detectorPeak) {
        r.detectorPeak = *detectorPeak;
        r.detectorValid = true;
    }
    captureTelemetry(g, stage, r);
}

std::uint64_t resolveEffectKey(const SessionGraph::Impl &graph, std::uint64_t key)
{
    std::uint64_t resolved = key;
    // Key 0 means no selection and must not be matched against stages whose sourceEffect is 0. The
    // walk does not stop at a hit, so a later match overwrites an earlier one.
    if (key != 0)
        forEachStage(graph, [&](const Stage &stage) {
            if (stage.effect.sourceEffect == key)
                resolved = stage.effect.id;
        });
    return resolved;
}

void SessionGraph::inspectEffect(std::uint64_t key)
{
    // Selecting the same key again changes nothing, so a caller may repeat it without losing the
    // collected history.
    if (key == d->inspectKey)
        return;
    clearInspection(*d);
    clearInspectionHistory(*d);
    d->inspectedEffectId = resolveEffectKey(*d, key);
    d->inspectKey = key;
}

const EffectInspection &SessionGraph::inspectedEffect() const
{
    // The reference points into the graph and its contents change with the next capture or clear;
    // copy the record to keep it.
    return d->inspection;
}

void SessionGraph::inspectDuck(std::uint64_t mixId, std::uint64_t channelId)
{
    // Only the pair of ids is stored; the existing duck record is not cleared here.
    d->duckInspectMixId = mixId;
    d->duckInspectChannelId = channelId;
}

const DuckInspection &SessionGraph::inspectedDuck() const
{
    return d->duckInspection;
}

void SessionGraph::auditionEffect(std::uint64_t key, AuditionMode mode)
{
    // Unlike inspectEffect() there is no early return: each call walks the stages again, and the
    // mode can change while the key stays the same.
    d->auditionEffectId = resolveEffectKey(*d, key);
    d->auditionMode = mode;
}

const float *SessionGraph::auditionOutput() const
{
    // Null whenever no audition is active, so callers must test it before reading; otherwise it
    // points into a buffer the graph owns.
    return d->auditionActive ? d->auditionBuffer.data() : nullptr;
}

std::uint32_t SessionGraph::auditionLatencyFrames() const
{
    return d->auditionLatency;
}

EffectDescription SessionGraph::describeEffect(std::uint64_t effectId) const
{
    EffectDescription out;
    if (effectId == 0)
        return out;
    forEachStage(*d, [&](const Stage &stage) {
        const bool own = stage.effect.id == effectId;
        if (!own && stage.partnerEffectId != effectId)
            return;
        // The id asked for is echoed even when it matched as the partner. An id that no stage
        // carries leaves the record at its defaults.
        out.id = effectId;
        out.pairedEffect = own ? stage.partnerEffectId : stage.effect.id;
        out.latencyFrames = stage.latency();
        out.tailFrames = stage.tail();
        out.tailInfinite = stage.effect.native && stage.effect.native->prepared.tailInfinite;
        // Later providers win, in the order the record lists them.
        if (stage.transform) {
            out.analysisWindowFrames = stage.transform->analysisWindowFrames();
            out.decisionLatencyFrames = stage.transform->decisionLatencyFrames();
        }
        if (stage.voiceChanger)
            out.decisionLatencyFrames = stage.voiceChanger->latencyFrames();
        if (stage.denoise) {
            out.analysisWindowFrames = std::int32_t(stage.denoise->analysisWindowFrames());
            out.decisionLatencyFrames = std::int32_t(stage.denoise->latencyFrames());
            out.stateBytes = stage.denoise->stateBytes();
        }
        if (stage.resonance) {
            out.analysisWindowFrames = stage.resonance->analysisWindowFrames();
            out.decisionLatencyFrames = stage.resonance->analysisWindowFrames();
        }
        if (stage.linearPhaseEq) {
            const LinearPhaseEq &eq = *stage.linearPhaseEq;
            out.kernelTaps = eq.taps();
            out.stateBytes = eq.stateBytes();
            out.verifiedErrorDb = eq.verifiedErrorDb();
            // The points are spaced evenly on a logarithmic scale: k = 0 asks for 20 Hz and k =
            // 127 for 20000 Hz, each about 5.6 % above the one before.
            for (std::size_t k = 0; k < out.response.size(); ++k)
                out.response[k] = float(eq.responseDb(20.0 * std::pow(1000.0, double(k) / 127.0)));
        }
    });
    return out;
}

} // namespace parv::session
