// Producer thread: the session part of one block. Collects the sources, runs the installed session graph
// (or the fixed mixer) and shapes the local monitor output: hand-over crossfade, audition, comparison,
// monitor stage, copy protection and preview gain. Works in the host's preallocated buffers only.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/realtime/MonitorShaping.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/ProducerSchedule.h"
#include "effects/Mixer.h"
#include "graph/PreviewReachability.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"
#include "sources/ExternalMusic.h"

#include <algorithm>

namespace parv::engine::private_audio {

namespace {

// Turns one block of source samples into the monitor and live outputs, in buffers owned by the
// host. The installed graph gathers its sources into a table without duplicates and processes
// them; without a graph the fixed mixer reads the port buffers directly. The monitor signal is
// then replaced or faded in place, step by step, so each step sees the result of the one before.
// Latency and identity travel beside the samples and tell the monitor stage what it is hearing.
// Fades, the hand-over and the blocked flag carry over from block to block.
constexpr std::size_t MaxSources = 64;

// A null source stands for silence. Only the first 2 * frames samples are written, so frames must
// not exceed 1024 and anything behind them is left from earlier blocks.
void copyOrZero(BlockBuffer &to, const float *from, std::uint64_t frames)
{
    if (from)
        std::copy(from, from + 2 * frames, to.begin());
    else
        std::fill(to.begin(), to.begin() + 2 * frames, 0.0f);
}

// Returns a pointer into the configuration, or null when it has no mix with this id; the pointer
// is only good while that configuration stays in place.
const session::Mix *findMix(const session::Config &config, std::uint64_t mixId)
{
    for (const session::Mix &mix : config.mixes)
        if (mix.nodeId == mixId)
            return &mix;
    return nullptr;
}

// The graph's configuration decides which sources count: a port may name a source that the
// installed graph does not have.
bool hasSource(const session::Config &config, std::uint64_t sourceId)
{
    for (const session::Source &source : config.sources)
        if (source.nodeId == sourceId)
            return true;
    return false;
}

// A missing capture counts as not copy-only, so empty slots can be passed in unchecked.
bool copyOnly(const ExternalMusic *music)
{
    return music && music->semantics() == ExternalMusic::Semantics::CopyOnly;
}

} // namespace

template <class Host>
bool SessionAudioHost::render(Host &host, std::uint64_t frames)
{
    // The mixer is required even when a graph is installed, because the settings read below live
    // in it. An empty or oversized block is a render failure and touches no buffer.
    if (frames == 0 || frames > private_audio::maxRenderFrames || !mixer) {
        host.failBlock(BlockFailure::Render, false);
        return false;
    }
    const Settings &settings = mixer->settings;
    const bool emergencyNow = sharedEmergency && sharedEmergency->load(std::memory_order_acquire);
    const bool outputSilenced = emergencyNow || settings.emergency;

    // The previewed mix: the live mix, or the mix of the plan's (last) monitor route.
    std::uint64_t preview = settings.previewLive ? ports.live : ports.monitor;
    // The last monitor route wins: with monitor routes on mixes 4 and 7, the preview is 7. Without
    // any, ports.monitor stays.
    if (!settings.previewLive && host.currentOutputPlan)
        for (const OutputRoute &route : host.currentOutputPlan->routes)
            if (route.monitor)
                preview = route.mixId;
    // Kept in the host as a member, while the rest of this function works with the local copy.
    previewMix = preview;

    const session::Mix *mixRecord = nullptr;
    if (!graph) {
        parv::Inputs inputs;
        inputs.source = {micPort.data(), musicPort.data(), nullptr, systemPort.data(), nullptr,
            effectMonitorSend.data(), effectLiveSend.data(), nullptr, nullptr};
        mixer->process(inputs, monitorOutput.data(), liveOutput.data(), silence.data(), mixerScratch.data(), frames);
        monitorPathLatency = mixer->latencyFrames(settings.previewLive);
    } else {
        // A muted microphone or silenced output ends an audition at once instead of fading it out.
        // This must come before auditionEffect below, so that the graph already processes this
        // block without it; the fade level of 1 keeps the later fade step from running.
        if (settings.micMuted || outputSilenced) {
            currentAuditionEffect = requestedAuditionEffect = 0;
            currentAuditionMode = requestedAuditionMode = session::AuditionMode::Off;
            auditionFade = 1.0f;
        }
        const session::Config &config = graph->config();
        std::array<session::SourceBlock, MaxSources> blocks{};
        std::size_t count = 0;
        auto add = [&](std::uint64_t id, const float *samples, bool microphone) {
            // Drops id 0, sources the configuration lacks, and anything beyond 64 entries.
            if (id == 0 || count == MaxSources || !hasSource(config, id))
                return;
            // The first entry for an id wins, so the order of the calls below is a priority:
            // ports, then input lanes, capture slots and voices. A duplicate also leaves before
            // the calibration call, which therefore sees a microphone source at most once per
            // block.
            for (std::size_t i = 0; i < count; ++i)
                if (blocks[i].sourceId == id)
                    return;
            blocks[count++] = {id, samples, microphone};
            if (microphone)
                host.captureCalibration(id, samples, frames);
        };
        add(ports.mic, micPort.data(), true);
        add(ports.music, musicPort.data(), false);
        add(ports.system, systemPort.data(), false);
        add(ports.effects, effectsBus.data(), false);
        if (host.currentInputPlan)
            for (const auto &group : host.currentInputPlan->groups)
                for (const InputLane &lane : group->lanes)
                    if (lane.sourceId != ports.mic)
                        add(lane.sourceId, lane.block.data(), true);
        for (CaptureSlot &slot : host.captureSlots) {
            if (!slot.music)
                continue;
            // The capture is rendered before add decides, so it is pulled in each graph block even
            // if its source is then dropped.
            slot.music->render(slot.block.data(), frames);
            add(slot.sourceId, slot.block.data(), false);
        }
        for (std::size_t v = 0; v < voiceSources.size(); ++v)
            if (voiceSources[v] != 0)
                add(voiceSources[v], voiceBlocks[v].data(), false);

        // Inspection, ducking and audition are set before process, since they choose what the
        // graph does in this very block.
        const std::uint64_t inspected = inspectedEffect.load(std::memory_order_relaxed);
        host.analysisRequestedEffect = inspected;
        graph->inspectEffect(inspected);
        graph->inspectDuck(duckMix.load(std::memory_order_relaxed), duckTarget.load(std::memory_order_relaxed));
        graph->auditionEffect(currentAuditionEffect, currentAuditionMode);
        // Without an inspected effect process gets no analysis target, so the count is cleared
        // here; otherwise the previous block's frames would still appear to be present.
        host.graphAnalysis.frames = 0;
        const session::SafetyState safety{settings.micMuted, outputSilenced};
        if (!graph->process(blocks.data(), count, frames, safety, inspected ? &host.graphAnalysis : nullptr)) {
            host.failBlock(BlockFailure::Render, false);
            return false;
        }
        // Relaxed: a plain figure for the status; the stage itself is the producer's while it runs.
        host.monitorProtectionLatency.store(monitorStage->latencyFrames(), std::memory_order_relaxed);

        const float *monitor = graph->mixOutput(preview);
        bool monitorInput = false;
        // With a stage, no audition and a known mix, the monitor takes the mix's monitor input
        // rather than its finished output, and the mix record goes to the stage further down. A
        // null input resets the stage, and the copy below then writes silence.
        if (monitorStage && currentAuditionEffect == 0 && findMix(config, preview)) {
            monitor = graph->monitorInput(preview);
            mixRecord = findMix(config, preview);
            monitorInput = true;
            if (!monitor)
                monitorStage->reset();
        }
        copyOrZero(monitorOutput, monitor, frames);
        copyOrZero(liveOutput, graph->mixOutput(ports.live), frames);

        // A non-zero oldMix means a hand-over is running. It crossfades from the old mix's monitor
        // input into the new signal already in monitorOutput, so it has to follow the copy above.
        // framesDone carries the progress across blocks. If the preview has moved on to another
        // mix, or the old one has no input left, the hand-over is dropped.
        if (monitorHandover.oldMix != 0) {
            const float *old = graph->monitorInput(monitorHandover.oldMix);
            if (preview == monitorHandover.newMix && old) {
                std::uint64_t done = monitorHandover.framesDone;
                if (crossfadeHandover(old, monitorOutput.data(), frames, done))
                    monitorHandover.oldMix = 0;
                monitorHandover.framesDone = std::uint32_t(done);
            } else {
                monitorHandover.oldMix = monitorHandover.newMix = 0;
            }
        }

        // Runs on the same source table as the graph, and before the comparison step below picks
        // one of its sides.
        compare(host, blocks.data(), count, frames);
        // The latency has to belong to the signal chosen above: monitor input or finished mix
        // output.
        monitorPathLatency = monitorInput ? graph->monitorInputLatencyFrames(preview) : graph->mixLatencyFrames(preview);
    }

    // Audition: the auditioned effect replaces the monitor; a change fades out, switches, fades in.
    std::uint64_t identity = preview;
    // The effect's id becomes the identity, so the stage can tell this signal from the mix. The
    // preview bus is emptied because the stage also takes it as input.
    if (graph && currentAuditionEffect != 0) {
        copyOrZero(monitorOutput, graph->auditionOutput(), frames);
        std::fill(previewBus.begin(), previewBus.begin() + 2 * frames, 0.0f);
        monitorPathLatency = std::int32_t(graph->auditionLatencyFrames());
        identity = currentAuditionEffect;
    }
    const bool auditionSettled =
        currentAuditionEffect == requestedAuditionEffect && currentAuditionMode == requestedAuditionMode;
    // While the request differs from the current audition the level falls; once they agree it
    // rises back to 1. The fade is skipped entirely when settled at full level.
    if (!auditionSettled || auditionFade != 1.0f)
        fadeMonitor(auditionFade, auditionSettled, monitorOutput.data(), previewBus.data(), nullptr, frames);
    // The switch waits for complete silence. The graph has already processed this block with the
    // old audition, so the new one is first heard in the next block.
    if (!auditionSettled && auditionFade == 0.0f) {
        currentAuditionEffect = requestedAuditionEffect;
        currentAuditionMode = requestedAuditionMode;
    }

    // Comparison: once both sides are matched the monitor plays the selected side, faded on a switch.
    std::int32_t stageDelay = monitorPathLatency;
    // Two figures from here on: the delay handed to the stage, and the latency reported to others.
    // They differ only while a comparison side plays.
    std::int32_t publishedLatency = monitorPathLatency;
    bool sideInUse = false;
    if (PreparedComparison *comparison = host.installedComparison) {
        std::fill(previewBus.begin(), previewBus.begin() + 2 * frames, 0.0f);
        // Matched: both sides measured, matched and running.
        if (comparison->comparison
            && comparison->comparison->snapshot().phase == LoudnessComparison::Phase::Running) {
            // In any other mode side stays null, and no side replaces the monitor signal.
            const float *side = nullptr;
            if (comparison->currentMode == WasapiAudio::Original)
                side = comparison->comparison->output(LoudnessComparison::Side::A);
            else if (comparison->currentMode == WasapiAudio::Proposed)
                side = comparison->comparison->output(LoudnessComparison::Side::B);
            const bool settled = comparison->currentMode == comparison->requestedMode;
            fadeMonitor(comparison->fadeLevel, settled, monitorOutput.data(), nullptr, side, frames);
            if (side) {
                sideInUse = true;
                stageDelay = 0;
                mixRecord = nullptr;
                identity = comparison->monitorMixId;
                // The larger figures are taken whichever side plays, so switching sides does not
                // move the reported latency. With path latencies 480 and 512 and stage latencies
                // 96 and 0, both sides report 512 + 96 = 608.
                const std::int32_t stages = std::max(comparison->monitorA ? comparison->monitorA->latencyFrames() : 0,
                    comparison->monitorB ? comparison->monitorB->latencyFrames() : 0);
                publishedLatency = std::max(comparison->latencyA, comparison->latencyB) + stages;
            }
            // Same pattern as the audition: change only at level zero, then fade up from the next
            // block.
            if (!settled && comparison->fadeLevel == 0.0f)
                comparison->currentMode = comparison->requestedMode;
            host.publishComparison(false);
        }
    }
    monitorPathLatency = publishedLatency;
    host.monitorLatency.store(publishedLatency, std::memory_order_relaxed); // read by the status

    if (monitorStage) {
        // With a graph, a muted microphone needs a privacy reset only if the mix asks for it. The
        // identity is a mix here whenever the microphone is muted, as muting has already ended any
        // audition.
        const bool privacy = settings.micMuted && (graph ? graph->mixRequiresPrivacyReset(identity) : true);
        // Input and output are the same buffer, so the stage works in place.
        if (!monitorStage->process(monitorOutput.data(), previewBus.data(), monitorOutput.data(), frames, identity,
                stageDelay, session::SafetyState{privacy, outputSilenced}, mixRecord)) {
            host.failBlock(BlockFailure::Render, false);
            return false;
        }
    }

    // The fixed mixer wrote its third bus here; routes that must be silent read it.
    std::fill(silence.begin(), silence.begin() + 2 * frames, 0.0f);
    // A failure may have been recorded without any step above returning false; this block then
    // ends as failed too.
    if (host.failureCode.load(std::memory_order_relaxed) != BlockFailure::None)
        return false;
    // Done after the stage, which is told about outputSilenced but not about outputMuted: a plain
    // mute leaves it running on the real signal.
    if (outputSilenced || settings.outputMuted) {
        std::fill(monitorOutput.begin(), monitorOutput.begin() + 2 * frames, 0.0f);
        std::fill(liveOutput.begin(), liveOutput.begin() + 2 * frames, 0.0f);
    }

    // Copy protection: a copy-only capture leaves its application audible, so monitoring it would double it.
    bool reaches = false;
    // Without a graph reaches stays false, so the fixed mixer's monitor is not blocked.
    if (graph) {
        const session::Config &config = graph->config();
        auto check = [&](std::uint64_t source, const ExternalMusic *music) {
            reaches = reaches
                || (copyOnly(music) && copiedSourceReachesPreview(config, source, preview, currentAuditionEffect));
        };
        check(ports.music, host.builtInCaptures[0]);
        check(ports.system, host.builtInCaptures[1]);
        for (const CaptureSlot &slot : host.captureSlots)
            check(slot.sourceId, slot.music);
    }
    // Still the verdict of the previous block, because the flag is stored further down. An
    // installed comparison is therefore detached one block after blocking began.
    const bool wasBlocked = previewBlocked.load(std::memory_order_relaxed);
    if (host.installedComparison && wasBlocked)
        host.detachComparison(true);
    // The copied source has stopped reaching the preview. The stage is reset, this block stays
    // silent and the gain restarts from zero, so nothing held from the blocked time is heard and
    // the sound does not return at full level at once.
    if (wasBlocked && !reaches) {
        if (monitorStage)
            monitorStage->reset();
        std::fill(monitorOutput.begin(), monitorOutput.begin() + 2 * frames, 0.0f);
        appliedPreviewGain = 0.0f;
    }
    // Only the monitor is silenced; the live output keeps its signal.
    const bool blocked = reaches && !copyMonitoringAllowed.load(std::memory_order_relaxed);
    if (blocked)
        std::fill(monitorOutput.begin(), monitorOutput.begin() + 2 * frames, 0.0f);
    // Read by the status report.
    copyPresent.store(reaches, std::memory_order_relaxed);
    previewBlocked.store(blocked, std::memory_order_relaxed);

    // The preview gain is not applied to a comparison side. Setting the applied value to the
    // target means that no old gain change is caught up on when the comparison ends.
    const float target = previewGainTarget.load(std::memory_order_relaxed);
    if (sideInUse)
        appliedPreviewGain = target;
    else
        applyPreviewGain(appliedPreviewGain, target, monitorOutput.data(), frames);
    return true;
}

// The template's body is in this source file, so the one host type it is used with is instantiated
// here for callers elsewhere to link against.
template bool SessionAudioHost::render<WasapiAudio::Data>(WasapiAudio::Data &, std::uint64_t);

} // namespace parv::engine::private_audio
