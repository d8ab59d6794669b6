// Main thread: engine parameter requests into the ring, values the plug-in reported back into the
// controller, and the plug-in's component-handler callbacks.

#include "host/WorkerPluginHandler.h"

#include <algorithm>
#include <cmath>

namespace parv::plugin {

using namespace Steinberg;

namespace {

bool validNormalized(double value)
{
    return std::isfinite(value) && value >= 0.0 && value <= 1.0; // -0 compares equal to 0
}

} // namespace

// Puts value into the ring for the audio side and records requested in lastRequests, both under
// the same new revision. The two differ when the plug-in adjusted the value during the request.
// Returns false, with nothing queued, for an unknown id or a full queue.
bool WorkerPlugin::Impl::enqueueParameter(std::uint32_t id, double value, std::int32_t offset, double requested)
{
    auto last = lastRequests.find(id);
    if (last == lastRequests.end())
        return false;
    // While parameter() is inside the controller it reserves one slot, so edits of other
    // parameters made from there stop at RingSlots - 1 and the request itself still finds room.
    std::uint32_t const limit = RingSlots - std::uint32_t(request.reservedSlot);
    if (pendingCount.load(std::memory_order_acquire) >= limit)
        return false;
    pendingCount.fetch_add(1, std::memory_order_acq_rel);
    std::uint64_t const write = ringWrite.load(std::memory_order_relaxed); // only we write it
    // Both counters only grow between resets, so their difference is the number of occupied slots:
    // write 10 and read 7 leave three. The modulo picks the slot. If the ring is full, the pending
    // count taken above is given back.
    if (write - ringRead.load(std::memory_order_acquire) >= RingSlots) {
        pendingCount.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    ++requestRevision;
    ring[write % RingSlots] = ParameterRequest{id, value, offset, requestRevision};
    ringWrite.store(write + 1, std::memory_order_release); // publishes the slot
    last->second = ParameterRequest{id, requested, offset, requestRevision};
    parameterRevision.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Applies a value to the controller first and queues it for processing only if the controller
// accepts. If either step fails, the controller is returned to its earlier value, so it does not
// show a change that was not queued.
bool WorkerPlugin::parameter(std::uint32_t id, double value, std::int32_t offset, QString &error)
{
    error.clear();
    Impl &p = *d;
    auto info = p.parameterTable.find(id);
    // The offset counts samples within one block, so with maxFrames 512 the last valid one is 511.
    if (info == p.parameterTable.end() || !p.controller || (info->second.flags & Vst::ParameterInfo::kIsReadOnly)
        || !validNormalized(value) || offset < 0 || offset > p.maxFrames - 1) {
        error = QStringLiteral("插件参数值或采样偏移无效，未应用更改");
        return false;
    }
    // The plug-in can cause another call from inside setParamNormalized; a nested one would
    // overwrite the request context still in use.
    if (p.request.inRequest) {
        error = QStringLiteral("插件参数请求发生重入，未应用更改");
        return false;
    }
    // Values the plug-in reported earlier go into the controller first, so previous below is up to
    // date for a rollback.
    p.drainReturned();
    // Tested before the controller is touched, which spares a rollback in the common case of a
    // full queue.
    if (p.pendingCount.load(std::memory_order_acquire) >= RingSlots) {
        error = QStringLiteral("插件参数队列已满，未应用更改，请稍后重试");
        return false;
    }
    double const previous = p.controller->getParamNormalized(id);
    p.request = Impl::RequestContext{true, 1, false, id, value};
    bool ok = false;
    tresult result = kResultFalse;
    // An exception from the plug-in becomes an ordinary failure, so the rollback and the reset of
    // the context still run.
    try {
        result = p.controller->setParamNormalized(id, value);
    } catch (...) {
        result = kInternalError;
    }
    if (result == kResultOk) {
        // Gives up the reserved slot so this request can take it. If 0.33 was asked for and the
        // plug-in answered with performEdit 0.25 for the same id, 0.25 is queued and 0.33 is kept
        // as the requested value.
        p.request.reservedSlot = 0;
        ok = p.enqueueParameter(id, p.request.value, offset, value);
        if (!ok)
            error = QStringLiteral("插件参数队列已满，未应用更改，请稍后重试");
    } else {
        error = QStringLiteral("插件拒绝参数更新，未应用更改");
    }
    if (!ok) {
        // The controller goes back to what it showed before the request.
        p.request.rollingBack = true;
        // With rollingBack set, performEdit refuses edits, so restoring the old value cannot queue
        // new ones.
        bool rolledBack = false;
        try {
            if (validNormalized(previous)) {
                // Success is judged by reading the value back, not by the result code alone. An
                // invalid previous value is never written.
                if (p.controller->getParamNormalized(id) == previous)
                    rolledBack = true;
                else
                    rolledBack = p.controller->setParamNormalized(id, previous) == kResultOk
                        && p.controller->getParamNormalized(id) == previous;
            }
        } catch (...) {
            rolledBack = false;
        }
        // The controller may now show a different value, so the revision moves even though the
        // request failed.
        if (!rolledBack) {
            p.parameterRevision.fetch_add(1, std::memory_order_relaxed);
            error += QStringLiteral("; controller rollback failed");
        }
    }
    p.request = Impl::RequestContext{};
    return ok;
}

// Carries values reported by the plug-in into the controller and takes over the newest applied
// revision. Each slot is read under a sequence number: odd means a write is in progress, and a
// change during the read means the pair may be torn.
void WorkerPlugin::Impl::drainReturned()
{
    std::uint64_t const count = returnedCount.load(std::memory_order_acquire);
    std::uint64_t const outputs = returnedOutputCount.load(std::memory_order_acquire);
    if (count != drainedCount || outputs != drainedOutputCount) {
        bool complete = true;
        for (auto &[id, slot] : returned) {
            std::uint64_t const sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == slot.consumedSequence)
                continue;
            if (sequence & 1) {
                complete = false;
                continue;
            }
            double const value = slot.value.load(std::memory_order_relaxed);
            std::uint64_t const revision = slot.revision.load(std::memory_order_relaxed);
            // The fence keeps the reads of value and revision ahead of the second look at the
            // sequence. If it was 4 before and is 6 now, the pair is dropped and read again on a
            // later call.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) != sequence) {
                complete = false;
                continue;
            }
            slot.consumedSequence = sequence;
            if (!controller)
                continue;
            auto last = lastRequests.find(id);
            // A report made at revision 7 must not overwrite a request numbered 9. The slot still
            // counts as consumed.
            if (last != lastRequests.end() && last->second.revision > revision)
                continue; // a newer engine request is on its way
            double const current = controller->getParamNormalized(id);
            if (current != value || std::isnan(current) || std::isnan(value)) {
                controller->setParamNormalized(id, value);
                // A read-only output (a meter) moves with the audio and carries no state the engine keeps:
                // counting it would make every capture of a metered plug-in look changed while audio plays.
                auto const info = parameterTable.find(id);
                if (info == parameterTable.end() || !(info->second.flags & Steinberg::Vst::ParameterInfo::kIsReadOnly))
                    parameterRevision.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // The counters advance only if no slot was skipped and nothing new arrived meanwhile.
        // Otherwise the next call walks the slots again, and consumedSequence passes over those
        // already done.
        if (complete && returnedCount.load(std::memory_order_acquire) == count
            && returnedOutputCount.load(std::memory_order_acquire) == outputs) {
            drainedCount = count;
            drainedOutputCount = outputs;
        }
    }
    std::uint64_t const applied = appliedRevision.load(std::memory_order_acquire);
    if (applied != observedAppliedRevision) {
        observedAppliedRevision = applied;
        parameterRevision.fetch_add(1, std::memory_order_relaxed);
    }
}

// Empties the queue and forgets all requests and reports. These plain and relaxed writes touch
// state shared with the audio thread, so that thread must be outside process.
void WorkerPlugin::Impl::resetParameterFlow()
{
    ringRead.store(0, std::memory_order_relaxed);
    ringWrite.store(0, std::memory_order_relaxed);
    pendingCount.store(0, std::memory_order_relaxed);
    carriedCount = 0; // the restored state replaces what an earlier flush delivered
    std::fill(carriedAt.begin(), carriedAt.end(), -1);
    for (auto &[id, slot] : returned) {
        slot.sequence.store(0, std::memory_order_relaxed);
        slot.revision.store(0, std::memory_order_relaxed);
        slot.value.store(0, std::memory_order_relaxed);
        slot.consumedSequence = 0;
    }
    for (auto &[id, last] : lastRequests)
        last = ParameterRequest{};
    returnedCount.store(0, std::memory_order_relaxed);
    drainedCount = 0;
    returnedOutputCount.store(0, std::memory_order_relaxed);
    drainedOutputCount = 0;
    // Request and applied revisions restart together. If the observed one stayed at 40 while
    // requests began again at 1, the first 40 would never appear as pending.
    requestRevision = 0;
    observedAppliedRevision = 0;
    appliedRevision.store(0, std::memory_order_release);
    // This counter is raised, not reset, so a reader comparing revisions notices the change.
    parameterRevision.fetch_add(1, std::memory_order_relaxed);
}

// Turns notification bits into revision steps, generation steps and pending flags. Bits with no
// special handling, such as IoChanged and LatencyChanged, go straight into restartFlags.
void WorkerPlugin::Impl::restartOnMainThread(std::uint32_t flags)
{
    // These need no re-read here, so they only raise the revision and are not kept as pending.
    std::uint32_t const revisionOnly = NoteExpressionChanged | PrefetchableSupportChanged | RoutingInfoChanged
        | KeyswitchChanged;
    if (flags & revisionOnly) {
        parameterRevision.fetch_add(1, std::memory_order_relaxed);
        flags &= ~revisionOnly;
    }
    // Handled as a change of titles, so it is resolved by the same parameter re-read.
    if (flags & MidiCCAssignmentChanged)
        flags = (flags & ~MidiCCAssignmentChanged) | ParamTitlesChanged;
    // The generations let a running re-read notice a notification that arrives in its middle,
    // which the flag alone cannot show because it is already set.
    if (flags & IoTitlesChanged)
        ++busTitlesGeneration;
    if (flags & ParamTitlesChanged) {
        ++titlesGeneration;
        parameterRevision.fetch_add(1, std::memory_order_relaxed);
    }
    if (flags & ParamValuesChanged) {
        ++valuesGeneration;
        parameterRevision.fetch_add(1, std::memory_order_relaxed);
    }
    restartFlags.fetch_or(flags, std::memory_order_acq_rel);
}

// Handler callbacks.

WorkerPlugin::Impl::Handler::~Handler()
{
    clearRunLoop();
}

// The null test comes first, so a handler without an Impl refuses the edit callbacks.
bool WorkerPlugin::Impl::Handler::onMainThread() const
{
    return impl_ && std::this_thread::get_id() == impl_->mainThread;
}

tresult PLUGIN_API WorkerPlugin::Impl::Handler::queryInterface(TUID const iid, void **object)
{
    return vst3::queryInterfaces<Handler, Vst::IComponentHandler, Vst::IComponentHandler2, IPlugFrame,
        Linux::IRunLoop>(this, iid, object);
}

// Only confirms that the id is known; the gesture itself is not recorded.
tresult PLUGIN_API WorkerPlugin::Impl::Handler::beginEdit(Vst::ParamID id)
{
    if (!onMainThread())
        return kResultFalse;
    return impl_->parameterTable.count(id) ? kResultOk : kInvalidArgument;
}

tresult PLUGIN_API WorkerPlugin::Impl::Handler::endEdit(Vst::ParamID id)
{
    if (!onMainThread())
        return kResultFalse;
    return impl_->parameterTable.count(id) ? kResultOk : kInvalidArgument;
}

// Accepts a value changed by the plug-in's own interface or controller. Depending on the moment it
// is refused, merged into the running request or queued as a new one.
tresult PLUGIN_API WorkerPlugin::Impl::Handler::performEdit(Vst::ParamID id, Vst::ParamValue value)
{
    if (!onMainThread())
        return kResultFalse;
    Impl &p = *impl_;
    // An edit during a state capture is refused but noted, so the capture can be recognised as
    // overtaken.
    if (p.capturing) {
        p.changedDuringCapture = true;
        return kResultFalse;
    }
    auto info = p.parameterTable.find(id);
    if (info == p.parameterTable.end() || (info->second.flags & Vst::ParameterInfo::kIsReadOnly)
        || !validNormalized(value))
        return kInvalidArgument;
    if (p.request.inRequest) {
        if (p.request.rollingBack)
            return kResultFalse;
        // The plug-in is correcting the value being set. It is kept in the context for parameter()
        // to queue, which avoids two entries for one change. Another id falls through and is
        // queued by itself.
        if (id == p.request.id) {
            p.request.value = value;
            return kResultOk;
        }
    }
    return p.enqueueParameter(id, value, 0, value) ? kResultOk : kResultFalse;
}

// Setting the state dirty raises the revision and marks a running capture as changed; clearing it
// only resets the flag.
tresult PLUGIN_API WorkerPlugin::Impl::Handler::setDirty(TBool state)
{
    if (!onMainThread())
        return kResultFalse;
    Impl &p = *impl_;
    p.stateDirty = state != 0;
    if (p.stateDirty) {
        p.parameterRevision.fetch_add(1, std::memory_order_relaxed);
        if (p.capturing)
            p.changedDuringCapture = true;
    }
    return kResultOk;
}

tresult PLUGIN_API WorkerPlugin::Impl::Handler::requestOpenEditor(FIDString)
{
    return kNotImplemented;
}

tresult PLUGIN_API WorkerPlugin::Impl::Handler::startGroupEdit()
{
    return kNotImplemented;
}

tresult PLUGIN_API WorkerPlugin::Impl::Handler::finishGroupEdit()
{
    return kNotImplemented;
}

tresult PLUGIN_API WorkerPlugin::Impl::Handler::restartComponent(int32 flags)
{
    if (!impl_)
        return kResultOk;
    std::uint32_t const bits = std::uint32_t(flags);
    if (!onMainThread()) {
        // From inside process: stop processing at once; the rest waits for the next controller poll.
        impl_->restartFlags.fetch_or(bits & (IoChanged | LatencyChanged), std::memory_order_acq_rel);
        // The remaining bits need the generation counters, which belong to the main thread, so
        // they are parked separately instead of entering restartFlags directly.
        impl_->deferredRestartFlags.fetch_or(bits & ~(IoChanged | LatencyChanged), std::memory_order_acq_rel);
        return kResultOk;
    }
    impl_->restartOnMainThread(bits);
    return kResultOk;
}

} // namespace parv::plugin
