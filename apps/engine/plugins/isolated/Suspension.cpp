// Control thread: the internal pause and resume of an isolated plug-in and the suspension word that makes
// each of them one owner's, so that a fault raised by the monitor or the audio thread meanwhile wins.

#include "plugins/isolated/WorkerPluginImpl.h"

#include <chrono>
#include <thread>

namespace parv::plugins {

using protocol::Command;
using protocol::WorkerState;

namespace {

// How long a pause waits for the answer to fade out: renders must keep coming, and the 10 ms fade be over soon.
constexpr std::int64_t kFadeIdleMs = 25;
constexpr std::int64_t kFadeWaitMs = 100;

bool held(protocol::SharedAudio const &block, WorkerState state)
{
    // Acquire: the worker's acknowledgement is read as published.
    return block.holdRequest.load(std::memory_order_acquire) != 0
        && block.holdAcknowledged.load(std::memory_order_acquire) != 0
        && block.state.load(std::memory_order_acquire) == std::uint32_t(state);
}

} // namespace

bool WorkerPlugin::Impl::claimSuspension()
{
    std::uint64_t word = suspensionWord.load(std::memory_order_acquire);
    if ((word & (kPhaseMask | kStopBit)) != 0 || word >= ~std::uint64_t(0) - 7)
        return false;
    // Seq_cst with the render's count: a render either sees this claim or is seen by the quiesce after it.
    if (!suspensionWord.compare_exchange_strong(word, word + 8 + kPausing, std::memory_order_seq_cst))
        return false;
    suspensionToken = word + 8;
    return true;
}

bool WorkerPlugin::Impl::advanceSuspension(std::uint64_t from, std::uint64_t to)
{
    std::uint64_t expected = suspensionToken | from;
    return suspensionWord.compare_exchange_strong(expected, suspensionToken | to, std::memory_order_acq_rel);
}

void WorkerPlugin::Impl::failedSuspension()
{
    reconfigured.store(false, std::memory_order_release);
    controlBroken.store(true, std::memory_order_release);
    renderEnabled.store(false, std::memory_order_release);
    if (shared)
        shared->holdRequest.store(1, std::memory_order_release);
    if (!inactive() && !independentFault())
        applyStatusRule(PluginStatus::ControlUnresponsive);
    setStopBit();
}

bool WorkerPlugin::Impl::quiesce(std::string &error)
{
    std::int64_t const deadline = steadyMilliseconds() + options.timeoutMs;
    while (activeRenders.load(std::memory_order_seq_cst) != 0 && !inactive() && steadyMilliseconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (activeRenders.load(std::memory_order_seq_cst) == 0)
        return true;
    error = "插件控制前音频回调未能结束，已拒绝操作";
    failedSuspension();
    return false;
}

void WorkerPlugin::Impl::fadeOutAnswer()
{
    if (!transport || renderState(-1) != kRenderOk)
        return;
    transport->leave(true);
    std::int64_t const start = steadyMilliseconds();
    std::int64_t moved = start;
    std::uint64_t seen = transport->callbacks();
    while (!transport->left() && renderState(-1) == kRenderOk) {
        std::int64_t const now = steadyMilliseconds();
        if (std::uint64_t const callbacks = transport->callbacks(); callbacks != seen) {
            seen = callbacks;
            moved = now;
        }
        // Nothing renders, or the fade is long overdue: the pause goes on without it.
        if (now - moved >= kFadeIdleMs || now - start >= kFadeWaitMs)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WorkerPlugin::Impl::pause(std::string &error)
{
    // A playing stream hands its answer over to the dry signal first: the pause is heard as a fade, not a switch.
    fadeOutAnswer();
    PluginStatus const start = status.load(std::memory_order_acquire);
    if (controlBroken.load(std::memory_order_acquire) || inactive() || independentFault()
        || (start != PluginStatus::Ready && start != PluginStatus::RestartRequired) || !claimSuspension()) {
        if (transport)
            transport->leave(false);
        error = "请等待当前插件控制操作完成，或重新加载插件";
        return false;
    }
    reconfigured.store(false, std::memory_order_release);
    renderEnabled.store(false, std::memory_order_release);
    if (!quiesce(error))
        return false;
    std::string reply;
    if (!exchange(Command::Pause, nullptr, 0, reply, error)) {
        failedSuspension();
        return false;
    }
    if (inactive() || independentFault()) {
        error = "插件暂停操作已失效";
        failedSuspension();
        return false;
    }
    if (!held(*shared, WorkerState::Paused)) {
        error = "插件 Worker 未确认控制暂停，已保持静音";
        raiseHardFault(PluginStatus::ProtocolError);
        failedSuspension();
        return false;
    }
    if (!advanceSuspension(kPausing, kPaused)) {
        error = "插件暂停操作的控制归属已失效";
        failedSuspension();
        return false;
    }
    PluginStatus expected = start;
    if (!status.compare_exchange_strong(expected, PluginStatus::Paused, std::memory_order_acq_rel)) {
        error = "插件暂停操作已失效";
        failedSuspension();
        return false;
    }
    return true;
}

bool WorkerPlugin::Impl::resume(std::string &error)
{
    PluginStatus const now = status.load(std::memory_order_acquire);
    if (controlBroken.load(std::memory_order_acquire) || inactive() || independentFault()
        || now == PluginStatus::TransportHeld || now == PluginStatus::ControlUnresponsive) {
        error = "当前隔离 Worker 无法恢复，请重新加载插件";
        return false;
    }
    if (!protocol::sharedIdentityValid(*shared) || !held(*shared, WorkerState::Paused)) {
        error = "插件 Worker 未确认暂停，已保持静音";
        raiseHardFault(PluginStatus::ProtocolError);
        return false;
    }
    if (!prepared.load(std::memory_order_acquire) && now == PluginStatus::Starting) {
        // The first resume of a prepare owns no pause yet: it claims the word straight into "paused".
        if (!claimSuspension() || !advanceSuspension(kPausing, kPaused)) {
            error = "插件初始暂停操作已失效";
            return false;
        }
    }
    std::string quiet;
    if (!quiesce(quiet) || !advanceSuspension(kPaused, kResuming)) {
        error = "插件恢复操作的控制归属已失效";
        return false;
    }
    if (damagedQueue(shared->input) || damagedQueue(shared->output)) {
        error = "已暂停的插件传输队列无效，已保持静音";
        raiseHardFault(PluginStatus::ProtocolError);
        failedSuspension();
        return false;
    }
    // The worker is held and acknowledged: nothing else touches the counters now.
    for (auto *counter : {&shared->input.readCounter, &shared->input.writeCounter, &shared->output.readCounter,
             &shared->output.writeCounter})
        counter->store(0, std::memory_order_release);
    shared->processedPackets.store(0, std::memory_order_release);
    transport->reset();
    std::string reply;
    if (!exchange(Command::Resume, nullptr, 0, reply, error)) {
        failedSuspension();
        return false;
    }
    if (inactive() || independentFault()) {
        error = "插件恢复操作已失效，已保持静音";
        failedSuspension();
        return false;
    }
    // Acquire: the worker's words are read as published.
    if (shared->holdRequest.load(std::memory_order_acquire) != 0
        || shared->holdAcknowledged.load(std::memory_order_acquire) != 0
        || shared->state.load(std::memory_order_acquire) != std::uint32_t(WorkerState::Running)) {
        error = "插件 Worker 未确认重新启用，已保持静音";
        raiseHardFault(PluginStatus::ProtocolError);
        failedSuspension();
        return false;
    }
    PluginStatus expected = status.load(std::memory_order_acquire);
    if ((expected != PluginStatus::Starting && expected != PluginStatus::Paused)
        || !status.compare_exchange_strong(expected, PluginStatus::Ready, std::memory_order_acq_rel)) {
        error = "插件恢复操作已失效，已保持静音";
        failedSuspension();
        return false;
    }
    reconfigured.store(false, std::memory_order_release);
    streamGeneration.fetch_add(1, std::memory_order_acq_rel); // the graph restarts its stream on it
    renderEnabled.store(true, std::memory_order_release);
    bool const released = advanceSuspension(kResuming, 0);
    if (!released || inactive() || status.load(std::memory_order_acquire) != PluginStatus::Ready) {
        renderEnabled.store(false, std::memory_order_release);
        error = "插件恢复操作已取消，已保持静音";
        return false;
    }
    return true;
}

} // namespace parv::plugins
