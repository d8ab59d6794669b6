// Producer thread: applying the queued control commands between blocks. Every command is copied out of the
// ring, applied to preallocated state, and acknowledged by advancing the applied sequence; objects it stops
// using are announced through the retirement rings. No allocation, no lock, no wait.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/EndpointTransport.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/RouteFlushes.h"
#include "audio/NativeResourceSafety.h"
#include "audio/RunSafety.h"
#include "effects/LoudnessComparison.h"
#include "effects/Mixer.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <algorithm>
#include <cmath>

namespace parv::engine {

namespace {

using Data = WasapiAudio::Data;
using Command = Data::Command;
using private_audio::flushRoutes;
using private_audio::OutputRoute;
using private_audio::requestFlush;

bool stopAsked(const Data &d)
{
    // Relaxed: single flags; nothing else is read on their strength.
    return (d.stopContext && d.stopContext->requested()) || d.stopRequest.load(std::memory_order_relaxed);
}

bool auditionActive(const Data &d)
{
    return d.currentAuditionEffect != 0 || d.requestedAuditionEffect != 0;
}

void clearAudition(Data &d)
{
    d.currentAuditionEffect = d.requestedAuditionEffect = 0;
    d.currentAuditionMode = d.requestedAuditionMode = parv::session::AuditionMode::Off;
    d.auditionFade = 1.0f;
}

void resetStage(Data &d)
{
    if (d.monitorStage)
        d.monitorStage->reset();
}

// The fixed mixer, the graph and the monitor stage back to silence.
void resetProcessing(Data &d)
{
    if (d.mixer)
        d.mixer->reset();
    if (d.graph)
        d.graph->reset();
    resetStage(d);
}

template <class Each>
void forEachInputGroup(Data &d, Each each)
{
    if (d.currentInputPlan)
        for (const auto &group : d.currentInputPlan->groups)
            if (group && group->path)
                each(*group, *group->path);
}

// Hard privacy on every input device and a fresh start of every input group, as after a device flush.
void reprimeInputs(Data &d, bool privacy)
{
    forEachInputGroup(d, [privacy](private_audio::InputGroup &group, private_audio::InputPath &path) {
        std::uint64_t token = 0;
        if (path.device) {
            path.device->setInputPrivacy(privacy);
            token = path.device->requestFlush(0);
        }
        path.flushToken.store(token, std::memory_order_relaxed); // read by the control side after the ack
        group.primed = false;
        group.ratio = 1.0;
        group.generation = token;
        group.calmCounter = 0;
        for (private_audio::InputLane &lane : group.lanes) {
            lane.block.fill(0.0f);
            lane.peaks[0].store(0.0f, std::memory_order_relaxed);
            lane.peaks[1].store(0.0f, std::memory_order_relaxed);
            lane.converter.reset(); // history cleared, read position back to 1
        }
    });
}

// The block render fades every route out (or in) and writes it silent while held; the hold is quiet once the
// devices have played what they held and the fade. A turn in the middle of a fade goes back from the gain the
// fade has reached (the remaining length mirrored), not from silence or full level.
void holdOutputs(Data &d, bool held)
{
    if (d.outputsHeld != held)
        d.holdFadeLeft = d.holdFadeLength - std::min(d.holdFadeLeft, d.holdFadeLength);
    d.outputsHeld = held;
    double queued = 0.0;
    if (d.currentOutputPlan)
        for (const auto &path : d.currentOutputPlan->paths)
            if (const CoreAudioHal *device = path->device.get()) {
                const double level = device->queuedOutputFrames();
                queued = std::isfinite(level) ? std::max(queued, std::min(level, 8192.0)) : queued;
            }
    d.holdQuietAt = d.processedFrames.load(std::memory_order_relaxed) + d.holdFadeLength + std::uint64_t(queued + 1.0);
    d.outputsQuiet.store(false, std::memory_order_relaxed); // a timing word; nothing is published through it
}

// A graph installed under the hold: the fade-in after the release waits until the graph has rendered its way
// through its latency on every route (the mixes', the monitor stage's on top for the monitor), so that it
// fades in the new chain's sound rather than the silence of its empty delay lines.
void settleUnderHold(Data &d)
{
    if (!d.outputsHeld || !d.graph)
        return;
    std::int64_t frames = 0;
    for (const parv::session::Mix &mix : d.graph->config().mixes)
        frames = std::max<std::int64_t>(frames, d.graph->mixLatencyFrames(mix.nodeId));
    if (d.monitorStage)
        frames = std::max<std::int64_t>(frames, std::int64_t(d.graph->monitorInputLatencyFrames(d.previewMixOf(
                                                                 d.mixer && d.mixer->settings.previewLive)))
                                                    + d.monitorStage->latencyFrames());
    d.holdSettledAt = d.processedFrames.load(std::memory_order_relaxed) + std::uint64_t(std::max<std::int64_t>(frames, 0));
}

void endVoices(Data &d, bool (*ends)(const private_audio::RawEffect &, const Command &), const Command &command)
{
    for (private_audio::RawEffect &voice : d.voices)
        if (ends(voice, command))
            d.retire(voice);
}

// Settings block of configure, submitInitialPlans and submitSafety.
void applySettings(Data &d, Command &command)
{
    const parv::Settings &next = command.settings;
    const parv::Settings old = d.mixer ? d.mixer->settings : parv::Settings{};
    d.hostEmergency = next.emergency;
    d.acknowledgedUserPanic.store(next.emergency, std::memory_order_relaxed); // a status word
    const std::uint64_t oldPreview = d.previewMixOf(old.previewLive);
    const bool muteChanged = old.micMuted != next.micMuted || old.emergency != next.emergency;
    const bool previewChanged = old.previewLive != next.previewLive;
    if (d.mixer)
        d.mixer->configure(next);

    if (command.kind == Command::Configure && previewChanged && !muteChanged && !command.flushOutputs
        && d.currentOutputPlan) {
        std::uint32_t frames = 0;
        if (d.prepareMonitorHandover(oldPreview, d.previewMixOf(next.previewLive), frames)) {
            for (const OutputRoute &route : d.currentOutputPlan->routes) {
                if (!route.monitor || !route.path)
                    continue;
                // The render retargets the monitor at this flush generation instead of emptying it.
                route.path->handoverGeneration.store(requestFlush(route.path), std::memory_order_relaxed);
                route.path->handoverFrames = frames;
            }
            command.flushMonitor = false;
        }
    }
    if (!old.outputMuted && next.outputMuted)
        flushRoutes(d.currentOutputPlan);
    if (!muteChanged)
        return;

    ++d.inspectionGeneration;
    const bool auditioning = auditionActive(d);
    if (next.micMuted || next.emergency)
        clearAudition(d);
    const bool privacy = next.micMuted || next.emergency;
    if (old.emergency != next.emergency || !d.graph) {
        if (old.emergency != next.emergency && d.graph)
            d.graph->reset();
        resetStage(d);
        flushRoutes(d.currentOutputPlan);
        reprimeInputs(d, privacy);
        return;
    }
    // Only the microphone mute changed, with a graph: the graph mutes softly and flushes only what must forget.
    d.graph->setMicrophoneMutedSoft(next.micMuted);
    if (next.micMuted)
        d.flushPrivateOutputs(command, auditioning);
    forEachInputGroup(d, [privacy](private_audio::InputGroup &, private_audio::InputPath &path) {
        if (path.device)
            path.device->setInputPrivacySoft(privacy);
    });
}

void applySoftMute(Data &d, Command &command)
{
    const bool muted = command.settings.micMuted;
    const bool wasUnmuted = muted && !(d.mixer && d.mixer->settings.micMuted);
    const bool auditioning = auditionActive(d);
    if (d.mixer)
        d.mixer->setMicrophoneMuted(muted);
    if (d.graph)
        d.graph->setMicrophoneMutedSoft(muted);
    if (muted)
        clearAudition(d);
    if (wasUnmuted)
        d.flushPrivateOutputs(command, auditioning);
    const bool privacy = muted || (d.mixer && d.mixer->settings.emergency);
    forEachInputGroup(d, [privacy](private_audio::InputGroup &, private_audio::InputPath &path) {
        if (path.device)
            path.device->setInputPrivacySoft(privacy);
    });
    ++d.inspectionGeneration;
}

void applyPlay(Data &d, const Command &command)
{
    const std::uint64_t token = command.effect.token;
    const bool slotValid = command.slot >= 0 && std::size_t(command.slot) < d.voices.size();
    // Relaxed: a single flag.
    if (d.sharedEmergency->load(std::memory_order_relaxed) || !slotValid) {
        // Nothing plays; the clip goes straight back to the control side.
        if (token != 0 && !d.retiredEffects.push(token))
            d.controlFault();
        return;
    }
    if (command.effect.formal)
        endVoices(d, [](const private_audio::RawEffect &voice, const Command &) { return !voice.preview; }, command);
    d.retire(d.voices[std::size_t(command.slot)]);
    d.voices[std::size_t(command.slot)] = command.effect;
}

// The installed (or offered) comparison still describes what the monitor plays.
bool monitorConditionsHold(const Data &d, const private_audio::PreparedComparison &comparison)
{
    if (!d.graph || d.graphIdentity != comparison.formalEpoch || !d.currentOutputPlan)
        return false;
    // Relaxed: the producer wrote both serials itself.
    if (d.currentOutputSerial.load(std::memory_order_relaxed) != comparison.outputPlanSerial
        || d.currentInputSerial.load(std::memory_order_relaxed) != comparison.inputPlanSerial)
        return false;
    const auto &routes = d.currentOutputPlan->routes;
    if (comparison.monitorRouteIndex >= routes.size())
        return false;
    const OutputRoute &route = routes[std::size_t(comparison.monitorRouteIndex)];
    const private_audio::OutputPath *path = comparison.monitorPath;
    if (!route.monitor || route.mixId != comparison.monitorMixId || !path || route.path != path)
        return false;
    if (!path->started.load(std::memory_order_relaxed) || (path->device && path->device->failed()))
        return false;
    return !d.sharedEmergency->load(std::memory_order_relaxed) && d.mixer && !d.mixer->settings.micMuted
           && !d.mixer->settings.emergency;
}

bool matched(const private_audio::PreparedComparison &comparison)
{
    return comparison.comparison
           && comparison.comparison->snapshot().phase == parv::LoudnessComparison::Phase::Running;
}

void refuseComparison(Data &d, const Command &command, bool retireOffered)
{
    d.refusedComparisonSequence.exchange(command.sequence, std::memory_order_relaxed); // a report word
    if (retireOffered && command.comparison && !d.retiredComparisons.push(command.comparisonId))
        d.controlFault();
}

void installComparison(Data &d, const Command &command)
{
    const bool previewLive = d.mixer && d.mixer->settings.previewLive;
    if (!command.comparison || !monitorConditionsHold(d, *command.comparison) || previewLive || auditionActive(d)) {
        refuseComparison(d, command, true);
        return;
    }
    d.detachComparison(true);
    d.installedComparison = command.comparison;
    d.installedComparison->currentMode = d.installedComparison->requestedMode = WasapiAudio::Off;
    d.publishComparison(false);
}

void selectComparison(Data &d, const Command &command)
{
    private_audio::PreparedComparison *comparison = d.installedComparison;
    if (!comparison || comparison->comparisonId != command.comparisonId || !monitorConditionsHold(d, *comparison)
        || !matched(*comparison)) {
        refuseComparison(d, command, false);
        return;
    }
    comparison->requestedMode = command.comparisonMode;
}

void bindBuiltInCapture(Data &d, Command &command)
{
    command.flushMonitor = d.currentOutputPlan == nullptr; // a plan's own routes say what to flush
    if (command.slot < 0 || std::size_t(command.slot) >= d.builtInCaptures.size())
        return;
    ExternalMusic *&capture = d.builtInCaptures[std::size_t(command.slot)];
    if (capture && capture != command.music)
        d.resetInputSource(command.slot == 0 ? d.ports.music : d.ports.system, false);
    capture = command.music;
}

void bindCaptureSlot(Data &d, Command &command)
{
    command.flushMonitor = d.currentOutputPlan == nullptr;
    if (command.slot < 0 || std::size_t(command.slot) >= d.captureSlots.size())
        return;
    private_audio::CaptureSlot &slot = d.captureSlots[std::size_t(command.slot)];
    if (slot.music && slot.music != command.music)
        d.resetInputSource(slot.sourceId, command.drain);
    slot.sourceId = command.id;
    slot.music = command.music;
}

// The kind's own effect. False: the command ended in a control fault and is not acknowledged.
bool applyKind(Data &d, Command &command)
{
    using K = Command::Kind;
    const std::int32_t kind = command.kind;
    switch (kind) {
    case K::ClearComparison:
        d.detachComparison(false);
        break;
    case K::InstallComparison:
        installComparison(d, command);
        break;
    case K::SelectComparison:
        selectComparison(d, command);
        break;
    default:
        break;
    }
    if (kind == K::Configure || kind == K::SubmitInitialPlans || kind == K::SubmitSafety)
        applySettings(d, command);
    if (kind == K::SubmitSafety) {
        resetProcessing(d);
        if (command.flag) {
            endVoices(d, [](const private_audio::RawEffect &, const Command &) { return true; }, command);
            for (private_audio::CaptureSlot &slot : d.captureSlots) {
                slot.sourceId = 0;
                slot.music = nullptr;
            }
            d.builtInCaptures.fill(nullptr);
        }
    }
    if (kind == K::Flush && command.resetProcessing)
        resetProcessing(d);
    if (kind == K::ConfigureSession || kind == K::SubmitInitialPlans) {
        if (!d.installGraph(command, d.retiredGraphs, d.formalEpoch, command.proof)) {
            d.controlFault();
            return false;
        }
        d.clearMixHistory(command);
        settleUnderHold(d);
    }
    if (kind == K::UpdateSessionGains && !(d.graph && d.graph->updateGains(command.gains))) {
        d.controlFault();
        return false;
    }
    switch (kind) {
    case K::SetMicrophoneMutedSoft:
        applySoftMute(d, command);
        break;
    case K::HoldOutputs:
        holdOutputs(d, command.flag);
        break;
    case K::SetCopyMonitorAllowed:
        d.copyMonitoringAllowed = command.flag;
        d.previewBlocked = !command.flag && d.copyPresent;
        break;
    case K::Source:
        bindBuiltInCapture(d, command);
        break;
    case K::SourceById:
        bindCaptureSlot(d, command);
        break;
    case K::AuditionEffect:
        // The block render crossfades to it.
        d.requestedAuditionEffect = command.id;
        d.requestedAuditionMode = command.auditionMode;
        break;
    default:
        break;
    }
    if ((kind == K::SetBindings || kind == K::SubmitInitialPlans) && !d.switchOutputPlan(command))
        return false;
    if ((kind == K::SetInputBindings || kind == K::SubmitInitialPlans) && !d.switchInputPlan(command))
        return false;
    switch (kind) {
    case K::Play:
        applyPlay(d, command);
        break;
    case K::StopEffects:
        endVoices(d, [](const private_audio::RawEffect &, const Command &) { return true; }, command);
        resetStage(d);
        break;
    case K::StopEffect:
        endVoices(
            d,
            [](const private_audio::RawEffect &voice, const Command &c) {
                return voice.effectId == c.effectId && voice.preview == c.flag;
            },
            command);
        if (command.flag)
            resetStage(d);
        break;
    default:
        break;
    }
    return true;
}

// The comparison survives only commands that concern it, the copy-monitoring switch and a configure that
// asked to keep it.
bool keepsComparison(const Command &command)
{
    using K = Command::Kind;
    switch (command.kind) {
    case K::SetCopyMonitorAllowed:
    case K::InstallComparison:
    case K::SelectComparison:
    case K::ClearComparison:
        return true;
    case K::Configure:
        return command.keepComparison;
    default:
        return false;
    }
}

} // namespace

// Latches -1 (unless a failure is latched already), mutes and asks the producer to stop.
void WasapiAudio::Data::controlFault()
{
    failBlock(BlockFailure::ControlFault, true);
}

std::uint64_t WasapiAudio::Data::effectiveMix(const OutputRoute &route) const
{
    return route.monitor && mixer && mixer->settings.previewLive ? ports.live : route.mixId;
}

std::uint64_t WasapiAudio::Data::previewMixOf(bool previewLive) const
{
    if (previewLive)
        return ports.live;
    const OutputRoute *monitor = private_audio::lastMonitorRoute(currentOutputPlan);
    return monitor ? monitor->mixId : ports.monitor;
}

void WasapiAudio::Data::applyCommands()
{
    Command command;
    while (commands.pop(command)) {
        if (stopAsked(*this))
            return; // the popped command is neither applied nor acknowledged
        // Relaxed: the token was stored before the command was pushed; the applied sequence is ours.
        if (command.sessionToken != sessionToken.load(std::memory_order_relaxed)
            || command.sequence <= appliedSequence.load(std::memory_order_relaxed))
            continue; // left from an earlier session, or replayed
        if (installedComparison && !keepsComparison(command))
            detachComparison(true);
        if (!applyKind(*this, command))
            return;

        // Held quiet, the devices play nothing but the held silence, so there is nothing stale to drop: a flush
        // would only prime them again, in a new phase and perhaps short of their queue, cut after the release.
        if (currentOutputPlan && !outputsHeldQuiet())
            for (const OutputRoute &route : currentOutputPlan->routes)
                if (route.monitor ? command.flushMonitor : command.flushOutputs)
                    requestFlush(route.path);
        completeRouting();
        validateHandover();
        updateMask();
        // Release: every change of this command (flush requests, plan serials) is visible to a sender that
        // loads the applied sequence with acquire.
        appliedSequence.store(command.sequence, std::memory_order_release);
        completeReceipt(command);
        acknowledge.releaseIfNone();
    }
}

void WasapiAudio::Data::resetInputSource(std::uint64_t sourceId, bool drain)
{
    // A calibration capture of this source ends: what it would record next is not the same signal.
    std::uint64_t armed = sourceId;
    if (sourceId != 0 && calibrationArmed.compare_exchange_strong(armed, 0, std::memory_order_relaxed)) {
        calibrationTarget.store(0, std::memory_order_relaxed);
        calibrationDrops.fetch_add(1, std::memory_order_relaxed);
    }
    if (!graph)
        return;
    graph->resetSource(sourceId, drain);
    if (!currentOutputPlan)
        return;
    const parv::session::Config &config = graph->config();
    for (const OutputRoute &route : currentOutputPlan->routes) {
        const std::uint64_t mix = effectiveMix(route);
        bool reaches = false;
        for (const parv::session::Channel &channel : config.channels) {
            if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), sourceId) == channel.sourceIds.end())
                continue;
            for (const parv::session::Send &send : config.sends)
                reaches = reaches || (send.channelId == channel.nodeId && send.mixId == mix);
        }
        if (!reaches || (drain && graph->sourceRemovalCanDrainMix(sourceId, mix)))
            continue;
        if (!outputsHeldQuiet())
            requestFlush(route.path);
        if (route.monitor)
            resetStage(*this);
    }
}

void WasapiAudio::Data::flushPrivateOutputs(Command &command, bool auditioning)
{
    if (!graph)
        return;
    const bool previewLive = mixer && mixer->settings.previewLive;
    const bool monitorPrivacy = auditioning || graph->mixRequiresPrivacyReset(previewLive ? ports.live : ports.monitor);
    if (!currentOutputPlan) {
        command.flushMonitor = command.flushMonitor || monitorPrivacy;
        command.flushOutputs = command.flushOutputs || graph->mixRequiresPrivacyReset(ports.live);
        if (monitorPrivacy)
            resetStage(*this);
        return;
    }
    bool monitorFlushed = false;
    for (const OutputRoute &route : currentOutputPlan->routes) {
        if (graph->mixRequiresPrivacyReset(effectiveMix(route)) || (auditioning && route.monitor)) {
            requestFlush(route.path);
            monitorFlushed = monitorFlushed || route.monitor;
        }
    }
    if (auditioning || monitorFlushed)
        resetStage(*this);
}

namespace {

// The comparison's own words (phase, gains, difference, the check that failed); true while it runs.
bool fillComparisonWords(WasapiAudio::ComparisonSnapshot &snapshot, const private_audio::PreparedComparison &comparison)
{
    if (!comparison.comparison)
        return false;
    const parv::LoudnessComparison::Snapshot words = comparison.comparison->snapshot();
    snapshot.state = std::uint64_t(words.phase);
    snapshot.gainDbA = words.offsetDb[0];
    snapshot.gainDbB = words.offsetDb[1];
    snapshot.differenceLu = words.differenceLu;
    snapshot.failure = std::int32_t(words.failure);
    return words.phase == parv::LoudnessComparison::Phase::Running;
}

} // namespace

void WasapiAudio::Data::detachComparison(bool aborted)
{
    PreparedComparison *comparison = installedComparison;
    if (!comparison)
        return;
    installedComparison = nullptr;
    detachedComparisonAborted.store(aborted, std::memory_order_relaxed);
    // Release: the aborted flag above is visible to whoever loads this id with acquire.
    detachedComparisonId.store(comparison->comparisonId, std::memory_order_release);
    WasapiAudio::ComparisonSnapshot snapshot;
    snapshot.comparisonId = comparison->comparisonId;
    snapshot.detached = aborted;
    fillComparisonWords(snapshot, *comparison);
    comparisonSnapshots.push(snapshot); // dropped when the ring is full
    if (!retiredComparisons.push(comparison->comparisonId))
        controlFault();
    flushRoutes(currentOutputPlan, true);
    resetStage(*this);
}

void WasapiAudio::Data::publishComparison(bool aborted)
{
    WasapiAudio::ComparisonSnapshot snapshot;
    snapshot.detached = aborted;
    if (const PreparedComparison *comparison = installedComparison) {
        snapshot.comparisonId = comparison->comparisonId;
        const bool running = fillComparisonWords(snapshot, *comparison);
        snapshot.mode = aborted ? 0 : std::int32_t(comparison->currentMode);
        snapshot.ready = running && !aborted;
    }
    comparisonSnapshots.push(snapshot); // dropped when the ring is full
}

void WasapiAudio::Data::updateMask()
{
    std::uint64_t effects = 0;
    std::uint32_t slotMask = 0;
    for (std::size_t slot = 0; slot < voices.size(); ++slot) {
        const RawEffect &voice = voices[slot];
        if (!voice.active)
            continue;
        slotMask |= 1u << slot;
        if (voice.effectId >= 0 && voice.effectId < 32)
            effects |= std::uint64_t(1) << (2 * voice.effectId + (voice.preview ? 1 : 0));
    }
    // Relaxed: two independent report words.
    activeEffectMask.exchange(effects, std::memory_order_relaxed);
    activeVoiceMask.exchange(slotMask, std::memory_order_relaxed);
}

} // namespace parv::engine
