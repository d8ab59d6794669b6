// Control thread: the operations of a running isolated plug-in (parameter, information, state save,
// active-state snapshot, retiring state, editor, reconfigure and resume). Each holds controlMutex for its
// whole length and talks to the worker only through the control exchange, so each exchange is bounded by
// the control time-out.

#include "plugins/isolated/WorkerPluginImpl.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace parv::plugins {

using protocol::Command;

namespace {

constexpr std::uint32_t kTitleOnlyRestartFlags = 4 | 16 | 128; // parameter values, titles, I/O titles

} // namespace

// Sends one normalized change. The offset counts frames within a processing block, so with a
// quantum of 256 the last valid one is 255.
bool WorkerPlugin::parameter(std::uint32_t id, double value, std::int32_t offset, std::string &error)
{
    error.clear();
    // -0.0 is zero; a negative subnormal is below zero.
    if (!std::isfinite(value) || (value < 0.0) || value > 1.0 || offset < 0
        || std::uint32_t(offset) >= d->options.quantumFrames) {
        error = "插件归一化参数值或处理块内偏移无效，未应用更改";
        return false;
    }
    // Fixed layout: id at byte 0, offset at 4, value at 8. prepareWith builds the same 16 bytes by
    // hand, so both must change together.
    unsigned char payload[16];
    std::memcpy(payload, &id, 4);
    std::memcpy(payload + 4, &offset, 4);
    std::memcpy(payload + 8, &value, 8);
    std::lock_guard lock(d->controlMutex);
    std::string reply;
    return d->exchange(Command::Parameter, payload, sizeof payload, reply, error);
}

bool WorkerPlugin::metadataJson(std::string &reply, std::string &error, bool softTimeout)
{
    std::lock_guard lock(d->controlMutex);
    return d->exchange(Command::Info, nullptr, 0, reply, error, nullptr, softTimeout);
}

// Saves with the stream suspended: pause, save, resume. state is filled only after the resume
// succeeds, so a failure at any step leaves it empty.
bool WorkerPlugin::saveState(std::string &state, std::string &error)
{
    state.clear();
    std::lock_guard lock(d->controlMutex);
    if (!d->pause(error))
        return false;
    std::string saved;
    // The stream is paused at this point, so a plain return would leave the suspension unsettled;
    // failedSuspension deals with it.
    if (!d->exchange(Command::SaveState, nullptr, 0, saved, error)) {
        d->failedSuspension();
        return false;
    }
    if (!d->resume(error))
        return false;
    state = std::move(saved);
    return true;
}

bool WorkerPlugin::supportsActiveStateSnapshot() const
{
    return d->activeStateCapable;
}

// Takes the state while audio keeps running, so nothing prevents a change during the exchange. The
// conditions are therefore checked before and after it, and result is written only when both
// agree.
bool WorkerPlugin::snapshotActiveState(ActivePluginState &result, std::string &error)
{
    error.clear();
    std::lock_guard lock(d->controlMutex);
    if (!d->activeStateCapable) {
        error = "插件 Worker 不支持持续处理期间的状态快照";
        return false;
    }
    std::uint32_t const flags = d->restartFlags();
    // Pending flags made up only of value and title changes get an Info exchange first. Flags 4|16
    // qualify; 4|2 leaves 2 after masking, skips it and is refused below, where no flag may
    // remain.
    if (d->renderState(-1) == kRenderOk && flags != 0 && (flags & ~kTitleOnlyRestartFlags) == 0) {
        std::string info;
        if (!d->exchange(Command::Info, nullptr, 0, info, error, nullptr, true))
            return false;
    }
    // Read before the request, so that a restart or latency change during the exchange shows up as
    // a difference afterwards.
    std::uint64_t const generation = d->streamGeneration.load(std::memory_order_acquire);
    std::uint32_t const latency = d->shared->latencyFrames.load(std::memory_order_acquire);
    if (d->renderState(-1) != kRenderOk || d->restartFlags() != 0) {
        error = "插件处理尚未满足持续处理状态快照的条件";
        return false;
    }
    std::string reply;
    if (!d->exchange(Command::SnapshotActiveState, nullptr, 0, reply, error, nullptr, true))
        return false;
    // A reply of exactly the header size carries no state and is treated as a protocol fault, like
    // a shorter one.
    if (reply.size() <= sizeof(protocol::ActiveStateHeader)) {
        d->raiseHardFault(PluginStatus::ProtocolError);
        error = "插件持续处理状态快照帧无效，已拒绝恢复";
        return false;
    }
    protocol::ActiveStateHeader header;
    // Copied out because the bytes of a string need not be aligned for the header type.
    std::memcpy(&header, reply.data(), sizeof header);
    // The header must agree with itself, with the values read before the request and with the
    // shared block now. If the parameter revision was 7 in the header but is 8 here, the state is
    // stale and is dropped.
    bool const current = header.parameterRevision != 0 && header.requestRevision == header.appliedRevision
        && header.reserved == 0 && header.latencyFrames == latency
        && d->streamGeneration.load(std::memory_order_acquire) == generation
        && d->shared->parameterRevision.load(std::memory_order_acquire) == header.parameterRevision
        && d->shared->latencyFrames.load(std::memory_order_acquire) == latency && d->restartFlags() == 0
        && d->renderState(-1) == kRenderOk;
    if (!current) {
        error = "插件持续处理状态快照已过期，未应用该状态";
        return false;
    }
    result.state = reply.substr(sizeof header);
    result.parameterRevision = header.parameterRevision;
    result.requestRevision = header.requestRevision;
    result.streamGeneration = generation;
    result.returnedRevision = header.returnedRevision;
    result.latencyFrames = latency;
    return true;
}

// Captures the last state of an instance that will not render again: it gives up the history and
// never resumes. The outputs are filled only at the end, so a failure leaves them empty.
bool WorkerPlugin::saveRetiringState(std::string &state, std::string &information, std::string &error)
{
    state.clear();
    information.clear();
    error.clear();
    std::lock_guard lock(d->controlMutex);
    std::int64_t const deadline = steadyMilliseconds() + d->options.timeoutMs;
    if (d->controlBroken.load(std::memory_order_acquire) || d->cancelledOrRequested() || d->independentFault()) {
        error = "插件退出前状态不可用，未确认休眠状态保存";
        return false;
    }
    // Rendering is disabled before the wait below, so that the count of active renders can drain.
    // The exit-capture check in exchange requires all of this: rendering off, history invalid and
    // no active render.
    d->renderEnabled.store(false, std::memory_order_release);
    d->historyInvalid.store(true, std::memory_order_release);
    d->setStopBit();
    for (;;) {
        // Checked before the render count, so a cancel or fault wins even if the last render has
        // just ended. The deadline covers this wait only; each exchange below gets its own
        // time-out.
        if (d->cancelledOrRequested() || d->independentFault() || steadyMilliseconds() >= deadline) {
            error = "插件退出前音频回调未结束，未保存状态";
            return false;
        }
        if (d->activeRenders.load(std::memory_order_acquire) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string reply;
    if (!d->exchange(Command::Pause, nullptr, 0, reply, error, nullptr, true, true))
        return false;
    // A good reply alone is not enough: the shared block must also show the acknowledged hold and
    // the paused worker before the state is read.
    if (d->shared->holdAcknowledged.load(std::memory_order_acquire) == 0
        || d->workerState() != protocol::WorkerState::Paused) {
        error = "插件退出前未确认暂停，未保存状态";
        return false;
    }
    if (!d->exchange(Command::CloseEditor, nullptr, 0, reply, error, nullptr, true, true))
        return false;
    std::string info;
    if (!d->exchange(Command::Info, nullptr, 0, info, error, nullptr, true, true))
        return false;
    // The revision is read on both sides of SaveState and the second Info. The later Info replaces
    // the earlier text, so state and information belong to the same revision.
    std::uint64_t const revision = d->shared->parameterRevision.load(std::memory_order_acquire);
    std::string saved;
    if (!d->exchange(Command::SaveState, nullptr, 0, saved, error, nullptr, true, true)
        || !d->exchange(Command::Info, nullptr, 0, info, error, nullptr, true, true))
        return false;
    if (revision == 0 || d->shared->parameterRevision.load(std::memory_order_acquire) != revision
        || d->independentFault()) {
        error = "插件退出前状态仍在变化，未应用过期快照";
        return false;
    }
    state = std::move(saved);
    information = std::move(info);
    return true;
}

bool WorkerPlugin::openEditor(unsigned long ownerWindow, std::string &error)
{
    error.clear();
    // Only a worker-owned window is possible here, so a foreign owner is refused and the payload
    // is an owner of 0.
    if (ownerWindow != 0) {
        error = "native macOS editor requires a worker-owned window";
        return false;
    }
    std::uint64_t const owner = 0;
    std::lock_guard lock(d->controlMutex);
    std::string reply;
    return d->exchange(Command::OpenEditor, &owner, sizeof owner, reply, error);
}

bool WorkerPlugin::closeEditor(std::string &error)
{
    std::lock_guard lock(d->controlMutex);
    std::string reply;
    return d->exchange(Command::CloseEditor, nullptr, 0, reply, error);
}

// Leaves the stream paused on success. The caller must follow with resume, which the reconfigured
// flag set here permits; the reply text is dropped.
bool WorkerPlugin::reconfigure(std::string &error)
{
    std::lock_guard lock(d->controlMutex);
    if (!d->pause(error))
        return false;
    std::string info;
    if (!d->exchange(Command::Reconfigure, nullptr, 0, info, error)) {
        d->failedSuspension();
        return false;
    }
    d->reconfigured.store(true, std::memory_order_release);
    return true;
}

bool WorkerPlugin::resume(std::string &error)
{
    error.clear();
    std::lock_guard lock(d->controlMutex);
    // Both conditions are needed: a pause without reconfiguration, or a reconfiguration whose
    // status has since moved on, must not restart the stream.
    if (!d->reconfigured.load(std::memory_order_acquire)
        || d->status.load(std::memory_order_acquire) != PluginStatus::Paused) {
        error = "恢复音频图前必须完成明确的暂停与重新配置";
        return false;
    }
    return d->resume(error);
}

bool WorkerPlugin::controlAvailable() const
{
    // Turns false when a soft time-out has broken the control connection, although audio may still
    // be running.
    return !d->controlUnavailable.load(std::memory_order_acquire);
}

} // namespace parv::plugins
