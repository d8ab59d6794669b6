// Control thread: one request and its reply on the worker's control socket under one deadline, the
// non-blocking transfer beneath it, and the fault vocabulary every part of the handle uses.

#include "plugins/isolated/WorkerPluginImpl.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace parv::plugins {

using protocol::Command;
using protocol::FrameHeader;

namespace {

// Upper bound of one send or recv, so that a large payload returns to the cancel, deadline and
// process checks between pieces.
constexpr std::size_t kChunk = 1048576;

// The commands exchange accepts with exitCapture set, once rendering is off and the audio history
// is given up. Parameter or editor-opening requests are refused in that phase.
bool exitCaptureCommand(Command c)
{
    return c == Command::Info || c == Command::SaveState || c == Command::CloseEditor || c == Command::Pause;
}

bool allowedWithoutHistory(Command c)
{
    return c == Command::Info || c == Command::CloseEditor || c == Command::PauseAndQuit;
}

} // namespace

std::int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hard faults are final: applyStatusRule does not replace them, and exchange refuses requests once
// faultStatus holds one.
bool isHardFault(PluginStatus s)
{
    return s == PluginStatus::Crashed || s == PluginStatus::ProtocolError || s == PluginStatus::ProcessingError
        || s == PluginStatus::DeadlineOverload;
}

// Moves the status to next unless it is already final. A failed compare-exchange reloads current,
// so a fault stored meanwhile by another thread ends the loop instead of being overwritten.
// TransportHeld is not final and can still become Crashed.
void WorkerPlugin::Impl::applyStatusRule(PluginStatus next)
{
    PluginStatus current = status.load(std::memory_order_acquire);
    while (!isHardFault(current) && current != PluginStatus::Cancelled && current != PluginStatus::HistoryInvalidated) {
        if (status.compare_exchange_weak(current, next, std::memory_order_acq_rel))
            return;
    }
}

// Records a fault that ends this instance. faultStatus changes only from Ready, so a Crashed
// followed by a ProtocolError still reads Crashed.
void WorkerPlugin::Impl::raiseHardFault(PluginStatus f)
{
    setStopBit();
    PluginStatus ready = PluginStatus::Ready;
    faultStatus.compare_exchange_strong(ready, f, std::memory_order_acq_rel); // the first hard fault stays
    // A cancelled run leaves the shared fault flag alone, so that ending it on request does not
    // count as a plug-in fault.
    if (options.faultFlag && !cancelFlagSet())
        options.faultFlag->store(true, std::memory_order_release); // the run journal reads it later
    renderEnabled.store(false, std::memory_order_release);
    applyStatusRule(f);
}

// Applies a status reported by another part and returns the status found before it. Hard faults
// take the full path, the two held states only stop rendering, and other values change nothing.
PluginStatus WorkerPlugin::Impl::fault(PluginStatus s)
{
    PluginStatus const found = status.load(std::memory_order_acquire);
    if (isHardFault(s)) {
        raiseHardFault(s);
    } else if (s == PluginStatus::TransportHeld || s == PluginStatus::ControlUnresponsive) {
        renderEnabled.store(false, std::memory_order_release);
        applyStatusRule(s);
        setStopBit();
    }
    return found;
}

// Sends one request and waits for its reply; callers hold controlMutex so that frames of two
// requests cannot mix. Refusals made before the first transfer leave the connection usable, while
// a broken transfer does not.
bool WorkerPlugin::Impl::exchange(Command command, void const *payload, std::size_t length, std::string &reply,
    std::string &error, std::atomic<bool> const *cancelFlag, bool softTimeout, bool exitCapture)
{
    reply.clear();
    error.clear();
    // Until prepare has finished, the job's cancel flag stands in for a missing one. Afterwards
    // only a flag passed by the caller is watched by the transfers.
    if (!cancelFlag && !prepared.load(std::memory_order_acquire))
        cancelFlag = options.cancelFlag;
    if (cancelledOrRequested()) {
        error = "插件操作已取消";
        return false;
    }
    if (controlBroken.load(std::memory_order_acquire)) {
        error = "插件控制连接超时或已断开，请重新加载插件";
        return false;
    }
    PluginStatus const now = status.load(std::memory_order_acquire);
    if (isHardFault(faultStatus.load(std::memory_order_acquire)) || now == PluginStatus::TransportHeld
        || now == PluginStatus::ControlUnresponsive) {
        error = "插件隔离状态需要重新加载插件";
        return false;
    }
    bool const invalid = historyInvalid.load(std::memory_order_acquire);
    // Exit capture demands the opposite of normal use: history invalid, rendering disabled and no
    // render still running. saveRetiringState sets this up before its first exchange.
    if (exitCapture) {
        if (!invalid || renderEnabled.load(std::memory_order_acquire)
            || activeRenders.load(std::memory_order_acquire) != 0 || !exitCaptureCommand(command)) {
            error = "插件退出状态捕获的静音归属无效，已拒绝操作";
            return false;
        }
    } else if (invalid && !allowedWithoutHistory(command)) {
        error = "插件音频历史已失效，请重新加载插件";
        return false;
    }
    if (length > protocol::MaxPayload) {
        error = "插件控制数据超过 48 MiB 上限，已拒绝操作";
        return false;
    }

    // One deadline covers all four transfers. With a time-out of 1000 ms, a request that takes 300
    // ms to send leaves 700 ms for the whole reply.
    std::int64_t const deadline = steadyMilliseconds() + options.timeoutMs;
    // Counted only after the checks above, so a refused request uses no number. prepareWith relies
    // on this to tell a failure of the first exchange from a later one.
    std::uint64_t const sequence = ++frameSequence;
    FrameHeader request = protocol::requestHeader(sequence, command, std::uint32_t(length));
    FrameHeader answer{};
    bool const moved = transfer(true, &request, sizeof request, deadline, error, cancelFlag)
        && transfer(true, const_cast<void *>(payload), length, deadline, error, cancelFlag)
        && transfer(false, &answer, sizeof answer, deadline, error, cancelFlag);
    // The stream may have stopped in the middle of a frame, so the next reply could not be matched
    // to its request; failedTransfer closes the connection to further exchanges.
    if (!moved) {
        failedTransfer(softTimeout);
        return false;
    }
    // The command's cap is checked before anything is allocated for the payload.
    if (!protocol::validReplyHeader(answer, sequence, command)) {
        raiseHardFault(PluginStatus::ProtocolError);
        error = "插件控制协议无效，请使用配套的 Engine 和 Worker";
        return false;
    }
    reply.resize(answer.length);
    if (!transfer(false, reply.data(), reply.size(), deadline, error, cancelFlag)) {
        reply.clear();
        failedTransfer(softTimeout);
        return false;
    }
    // Command 1 marks an error reply whose payload is the message. The frame arrived whole, so the
    // connection stays usable and no fault is raised.
    if (answer.command == 1) {
        lastReplyError = true;
        error = reply;
        reply.clear();
        return false;
    }
    lastReplyError = false;
    // A complete reply still counts as failed when a cancel or fault came in during the exchange.
    // reply keeps its bytes here, so callers must go by the return value.
    if (cancelledOrRequested() || isHardFault(faultStatus.load(std::memory_order_acquire))) {
        error = "插件操作已因取消或故障失效，未提交结果";
        return false;
    }
    return true;
}

// Moves exactly length bytes or fails with the reason in lastTransferFailure, which failedTransfer
// reads to choose the consequence. A length of zero succeeds without any check, which serves
// commands without payload.
bool WorkerPlugin::Impl::transfer(bool sending, void *buffer, std::size_t length, std::int64_t deadlineMs,
    std::string &error, std::atomic<bool> const *cancelFlag)
{
    lastTransferFailure.store(TransferFailure::None, std::memory_order_release);
    auto failed = [&](TransferFailure why, char const *message) {
        lastTransferFailure.store(why, std::memory_order_release); // read by prepare's report and the job
        error = message;
        return false;
    };
    auto *bytes = static_cast<char *>(buffer);
    std::size_t done = 0;
    while (done < length) {
        if (cancelledOrRequested() || (cancelFlag && cancelFlag->load(std::memory_order_acquire)))
            return failed(TransferFailure::Cancelled, "插件操作已取消");
        std::int64_t const now = steadyMilliseconds();
        if (now >= deadlineMs)
            return failed(TransferFailure::TimeOut, "插件控制操作超时，请检查插件后重新加载");
        if (childState() != 0)
            return failed(TransferFailure::Disconnected, "isolated plugin worker exited or lost process ownership");
        std::size_t const step = std::min(length - done, kChunk);
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that could
        // end the engine. MSG_DONTWAIT leaves all waiting to poll below, which is bounded.
        ssize_t const n = sending ? ::send(controlFd, bytes + done, step, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : ::recv(controlFd, bytes + done, step, MSG_DONTWAIT);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return failed(TransferFailure::Disconnected, "plugin control socket disconnected");
        pollfd waiter{controlFd, short(sending ? POLLOUT : POLLIN), 0};
        // Short waits keep cancellation and worker exit noticeable: with 400 ms left it polls for
        // 50 ms, with 20 ms left for 20.
        int const wait = int(std::min<std::int64_t>(deadlineMs - now, 50));
        int const ready = ::poll(&waiter, 1, wait);
        if (ready < 0 && errno != EINTR)
            return failed(TransferFailure::WaitFailed, "plugin control socket wait failed");
        // POLLHUP is not treated as a failure, because reply bytes may still be queued; once they
        // are drained, recv returns 0 and ends the loop.
        if (ready > 0 && (waiter.revents & (POLLERR | POLLNVAL)) != 0)
            return failed(TransferFailure::Disconnected, "plugin control socket failed");
    }
    return true;
}

// Turns a failed transfer into a state of the instance. The order matters: a cancel raises no
// fault, an exited worker counts as crashed, and a fault already found elsewhere is kept.
void WorkerPlugin::Impl::failedTransfer(bool softTimeout)
{
    controlBroken.store(true, std::memory_order_release);
    TransferFailure const why = lastTransferFailure.load(std::memory_order_acquire);
    if (why == TransferFailure::Cancelled || cancelledOrRequested())
        return;
    if (childState() == 1) {
        raiseHardFault(PluginStatus::Crashed);
        return;
    }
    if (independentFault())
        return;
    // Only a time-out of a prepared instance is spared a hard fault. The soft form merely marks
    // control unavailable and leaves rendering as it was; the other requests a hold and stops
    // rendering.
    if (prepared.load(std::memory_order_acquire) && why == TransferFailure::TimeOut) {
        if (softTimeout) {
            controlUnavailable.store(true, std::memory_order_release);
            return;
        }
        shared->holdRequest.store(1, std::memory_order_release);
        renderEnabled.store(false, std::memory_order_release);
        applyStatusRule(PluginStatus::ControlUnresponsive);
        setStopBit();
        return;
    }
    raiseHardFault(PluginStatus::ProcessingError);
}

} // namespace parv::plugins
