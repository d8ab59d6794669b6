// Producer thread: installing a new session graph and new device plans between two blocks, keeping whatever
// still runs (graph state, monitor limiter and delay line, shared device paths, primed input groups) and
// retiring what the new objects replace. Only preallocated state and the devices' real-time calls; every
// replaced object is announced by serial and freed later on the control thread.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/EndpointTransport.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/RouteFlushes.h"
#include "effects/Mixer.h"
#include "graph/DenoiseTransitionProof.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <algorithm>

namespace parv::engine {

namespace private_audio {

template <class Command, class Ring>
bool SessionAudioHost::installGraph(const Command &command, Ring &retiredGraphs,
                                    std::atomic<std::uint64_t> &formalEpoch, parv::session::DenoiseTransitionProof proof)
{
    // The old graph (and the stage registered with it) stays alive until the control side sees this serial.
    if (graphIdentity != 0 && !retiredGraphs.push(graphIdentity))
        return false;
    if (graph && command.graph && command.graph != graph)
        command.graph->adoptState(*graph, proof, graphIdentity);
    if (monitorStage && command.monitorStage && command.monitorStage != monitorStage)
        command.monitorStage->continueFrom(*monitorStage);
    if (command.monitorStage)
        monitorStage = command.monitorStage;
    graph = command.graph;
    graphIdentity = command.id;
    // Relaxed: a plain value the control side compares with a comparison's epoch; it guards no other data.
    formalEpoch.store(command.id, std::memory_order_relaxed);
    ports = command.ports;
    return true;
}

template bool SessionAudioHost::installGraph<WasapiAudio::Data::Command, FixedQueue<std::uint64_t, 64>>(
    const WasapiAudio::Data::Command &, FixedQueue<std::uint64_t, 64> &, std::atomic<std::uint64_t> &,
    parv::session::DenoiseTransitionProof);

} // namespace private_audio

namespace {

using private_audio::OutputRoute;
using private_audio::requestFlush;

bool listed(const std::array<std::uint64_t, 5> &mixes, std::uint32_t count, std::uint64_t mix)
{
    const auto end = mixes.begin() + std::min<std::uint32_t>(count, std::uint32_t(mixes.size()));
    return std::find(mixes.begin(), end, mix) != end;
}

bool sameRoute(const OutputRoute &a, const OutputRoute &b)
{
    return a.path == b.path && a.mixId == b.mixId && a.monitor == b.monitor && a.monitorBinding == b.monitorBinding;
}

bool sameBinding(const WasapiAudio::InputBinding &a, const WasapiAudio::InputBinding &b)
{
    return a.sourceId == b.sourceId && a.left == b.left && a.right == b.right && a.endpointId == b.endpointId;
}

bool sameLanes(const private_audio::InputGroup &a, const private_audio::InputGroup &b)
{
    if (a.path != b.path || a.lanes.size() != b.lanes.size())
        return false;
    for (std::size_t i = 0; i < a.lanes.size(); ++i)
        if (a.lanes[i].sourceId != b.lanes[i].sourceId || a.lanes[i].left != b.lanes[i].left
            || a.lanes[i].right != b.lanes[i].right)
            return false;
    return true;
}

bool routesPath(const private_audio::OutputPlan *plan, const private_audio::OutputPath *path)
{
    return plan && std::any_of(plan->routes.begin(), plan->routes.end(),
                               [path](const OutputRoute &route) { return route.path == path; });
}

bool hasRoute(const private_audio::OutputPlan *plan, const OutputRoute &route)
{
    return plan && std::any_of(plan->routes.begin(), plan->routes.end(),
                               [&route](const OutputRoute &other) { return sameRoute(other, route); });
}

bool groupsPath(const private_audio::InputPlan *plan, const private_audio::InputPath *path)
{
    return plan && std::any_of(plan->groups.begin(), plan->groups.end(),
                               [path](const auto &group) { return group && group->path == path; });
}

bool hasBinding(const private_audio::InputPlan *plan, const WasapiAudio::InputBinding &binding)
{
    return plan && std::any_of(plan->bindings.begin(), plan->bindings.end(),
                               [&binding](const auto &other) { return sameBinding(other, binding); });
}

bool hasPath(const private_audio::InputPlan *plan, const private_audio::InputPath *path)
{
    return plan && std::any_of(plan->paths.begin(), plan->paths.end(),
                               [path](const auto &other) { return other.get() == path; });
}

} // namespace

bool WasapiAudio::Data::prepareMonitorHandover(std::uint64_t oldMix, std::uint64_t newMix, std::uint32_t &frames)
{
    frames = 0;
    const bool auditioning = currentAuditionEffect != 0 || requestedAuditionEffect != 0;
    if (!graph || !monitorStage || !mixer || auditioning || installedComparison || previewBlocked
        || mixer->settings.emergency || mixer->settings.outputMuted || sharedEmergency->load(std::memory_order_relaxed))
        return false;
    if (currentOutputPlan) {
        for (const OutputRoute &route : currentOutputPlan->routes) {
            if (!route.monitor)
                continue;
            const OutputPath *path = route.path;
            if (!path || !path->started.load(std::memory_order_relaxed) || (path->device && path->device->failed())
                || !path->permitsWrite())
                return false;
            const std::uint64_t requested = path->flushRequested.load(std::memory_order_relaxed);
            if (path->flushIssued.load(std::memory_order_relaxed) != requested
                || path->flushCompleted.load(std::memory_order_relaxed) < requested)
                return false; // a flush is still outstanding
        }
    }
    const parv::session::Mix *mix = nullptr;
    for (const parv::session::Mix &candidate : graph->config().mixes)
        if (candidate.nodeId == newMix)
            mix = &candidate;
    if (!mix)
        return false;
    const std::int32_t delay = graph->monitorInputLatencyFrames(newMix);
    const parv::session::SafetyState safety{mixer->settings.micMuted && graph->mixRequiresPrivacyReset(newMix), false};
    std::int32_t latency = 0;
    if (!monitorStage->retargetMix(oldMix, newMix, delay, safety, *mix, latency))
        return false;
    monitorHandover = {oldMix, newMix, 0};
    frames = std::uint32_t(latency);
    return true;
}

void WasapiAudio::Data::clearMixHistory(const Command &command)
{
    if (command.mixCount == 0 || !graph)
        return;
    const bool previewLive = mixer && mixer->settings.previewLive;
    const std::uint64_t preview = previewMixOf(previewLive);
    // A mix the new graph carried on (its routes kept, or a finite drain allowed) keeps playing: flushing its
    // outputs would only cut them and prime them again.
    auto forgets = [&](std::uint64_t mix) {
        return !graph->mixContinued(mix) && listed(command.mixes, command.mixCount, mix);
    };
    if (monitorStage && forgets(preview))
        monitorStage->reset();
    if (currentOutputPlan)
        for (const OutputRoute &route : currentOutputPlan->routes)
            if (forgets(route.monitor ? preview : route.mixId))
                requestFlush(route.path);
}

bool WasapiAudio::Data::switchOutputPlan(const Command &command)
{
    OutputPlan *const old = currentOutputPlan;
    OutputPlan *const next = command.outputPlan;
    // Relaxed: only the producer writes the serial.
    const std::uint64_t oldSerial = currentOutputSerial.load(std::memory_order_relaxed);
    if (oldSerial != 0 && !retiredOutputPlans.push(oldSerial)) {
        controlFault();
        return false;
    }

    // Does the monitor keep playing the same signal on the same path (or can it be handed over gaplessly)?
    const OutputRoute *oldMonitor = private_audio::lastMonitorRoute(old);
    const OutputRoute *newMonitor = private_audio::lastMonitorRoute(next);
    bool intact = false;
    bool handover = false;
    std::uint32_t handoverFrames = 0;
    if (!next || next->routes.empty())
        intact = !oldMonitor;
    else if (!oldMonitor || !newMonitor)
        intact = !oldMonitor && !newMonitor;
    else if (oldMonitor->path == newMonitor->path && oldMonitor->mixId == newMonitor->mixId)
        intact = true;
    else if (oldMonitor->path == newMonitor->path && !(mixer && mixer->settings.previewLive))
        intact = handover = prepareMonitorHandover(oldMonitor->mixId, newMonitor->mixId, handoverFrames);

    if (old) {
        for (const OutputRoute &route : old->routes) {
            OutputPath *path = route.path;
            if (!path || routesPath(next, path))
                continue;
            // Relaxed: the control side reads active only as a status word.
            path->active.store(false, std::memory_order_relaxed);
            requestFlush(path);
            if (path->device) {
                path->device->detachOutputLane(path->lane);
                path->device->synchronizeOutputProducer(path->lane);
            }
        }
    }
    if (next) {
        const bool active = !sharedGraphEntry || sessionRoutingReady.load(std::memory_order_relaxed);
        for (const OutputRoute &route : next->routes) {
            OutputPath *path = route.path;
            if (!path)
                continue;
            if (!hasRoute(old, route)) {
                const std::uint64_t generation = requestFlush(path);
                if (handover && route.monitor) {
                    // The block render retargets the monitor at this flush instead of emptying it.
                    path->handoverGeneration.store(generation, std::memory_order_relaxed);
                    path->handoverFrames = handoverFrames;
                }
            }
            path->active.store(active, std::memory_order_relaxed);
        }
    }
    currentOutputPlan = next;
    // Release: the control side (send) looks the plan up by this serial after loading it with acquire.
    currentOutputSerial.store(command.id, std::memory_order_release);

    if (command.kind == Command::SubmitInitialPlans && command.flag) {
        transport = command.transport;
        transportSlots = command.transportSlots;
        transportSlotMode = 1;
        transportPresent = transport != nullptr;
        transportFailed.store(false, std::memory_order_relaxed);
    }
    if (!intact && monitorStage)
        monitorStage->reset();
    return true;
}

bool WasapiAudio::Data::switchInputPlan(const Command &command)
{
    InputPlan *const old = currentInputPlan;
    InputPlan *const next = command.inputPlan;
    const std::uint64_t oldSerial = currentInputSerial.load(std::memory_order_relaxed); // only the producer writes it
    if (oldSerial != 0 && !retiredInputPlans.push(oldSerial)) {
        controlFault();
        return false;
    }

    if (old) {
        for (const auto &group : old->groups) {
            if (!group || !group->path || groupsPath(next, group->path))
                continue;
            group->path->active.store(false, std::memory_order_relaxed); // status word only
            if (CoreAudioHal *device = group->path->device.get()) {
                device->setInputPrivacy(true);
                device->revoke();
            }
        }
        for (const WasapiAudio::InputBinding &binding : old->bindings)
            if (!hasBinding(next, binding))
                resetInputSource(binding.sourceId, false);
        // Unchanged devices keep their running group (priming, drift ratio, history); the fresh one leaves with
        // the old plan.
        if (next) {
            for (auto &fresh : next->groups) {
                if (!fresh)
                    continue;
                for (auto &running : old->groups) {
                    if (running && sameLanes(*running, *fresh)) {
                        fresh.swap(running);
                        break;
                    }
                }
            }
        }
    }
    if (next)
        for (const WasapiAudio::InputBinding &binding : next->bindings)
            if (!hasBinding(old, binding))
                resetInputSource(binding.sourceId, false);

    currentInputPlan = next;
    // Release: the control side looks the plan up by this serial after loading it with acquire.
    currentInputSerial.store(command.id, std::memory_order_release);
    inputPlanGeneration.fetch_add(1, std::memory_order_relaxed); // a counter read for status only

    if (!next)
        return true;
    const bool privacy = mixer && (mixer->settings.micMuted || mixer->settings.emergency);
    for (const auto &path : next->paths) {
        if (!path || hasPath(old, path.get()) || !path->device)
            continue;
        path->device->setInputPrivacy(privacy);
        path->flushToken.store(path->device->requestFlush(0), std::memory_order_relaxed); // read after the ack
    }
    const bool active = !sharedGraphEntry || sessionRoutingReady.load(std::memory_order_relaxed);
    for (const auto &group : next->groups)
        if (group && group->path)
            group->path->active.store(active, std::memory_order_relaxed);
    return true;
}

void WasapiAudio::Data::completeRouting()
{
    if (!sharedGraphEntry || sessionRoutingReady.load(std::memory_order_relaxed) || !graph || !currentOutputPlan
        || !currentInputPlan)
        return;
    for (const OutputRoute &route : currentOutputPlan->routes)
        if (route.path)
            route.path->active.store(true, std::memory_order_relaxed);
    const bool privacy = mixer && (mixer->settings.micMuted || mixer->settings.emergency);
    for (const auto &group : currentInputPlan->groups) {
        if (!group || !group->path)
            continue;
        InputPath &path = *group->path;
        path.active.store(true, std::memory_order_relaxed);
        if (path.device) {
            path.device->setInputPrivacy(privacy);
            path.flushToken.store(path.device->requestFlush(0), std::memory_order_relaxed);
        }
    }
    // The time line starts now: nothing was due while the session could not render.
    clockMark = producerNowNs();
    carry = 0.0;
    owedFrames = 0.0;
    sessionRoutingReady.store(true, std::memory_order_relaxed);
}

void WasapiAudio::Data::validateHandover()
{
    if ((monitorHandover.oldMix == 0 && monitorHandover.newMix == 0) || !currentOutputPlan)
        return;
    for (const OutputRoute &route : currentOutputPlan->routes) {
        OutputPath *path = route.path;
        if (!route.monitor || !path)
            continue;
        const bool holds = path->flushRequested.load(std::memory_order_relaxed)
                               == path->handoverGeneration.load(std::memory_order_relaxed)
                           && path->permitsWrite();
        if (!holds) {
            monitorHandover = {};
            path->handoverFrames = 0;
        }
    }
}

void WasapiAudio::Data::completeReceipt(const Command &command)
{
    // Acquire: the submission stored the token, sequence and registrations before it released state 1.
    if (receiptState.load(std::memory_order_acquire) != ReceiptState::Pending || receiptSequence != command.sequence)
        return;
    receiptTransportFlush = 0;
    if (transport) {
        const EndpointTransport::FlushReceipt flush = transport->requestFlush();
        receiptTransportFlush = flush.empty() ? 0 : flush.sequence;
    }
    receiptOutputCount = 0;
    if (currentOutputPlan)
        for (const OutputRoute &route : currentOutputPlan->routes)
            if (route.path && receiptOutputCount < receiptOutputs.size())
                receiptOutputs[receiptOutputCount++] = {route.path, route.path->flushRequested.load(std::memory_order_relaxed)};
    receiptInputCount = 0;
    if (currentInputPlan)
        for (const auto &path : currentInputPlan->paths)
            if (path && receiptInputCount < receiptInputs.size())
                receiptInputs[receiptInputCount++] = {path.get(), path->flushToken.load(std::memory_order_relaxed)};
    const bool failed = failureCode.load(std::memory_order_relaxed) != BlockFailure::None; // the producer's own word
    // Release: the witnesses above are complete before pollReceipt sees the new state.
    receiptState.store(failed ? ReceiptState::Failed : ReceiptState::Applied, std::memory_order_release);
}

} // namespace parv::engine
