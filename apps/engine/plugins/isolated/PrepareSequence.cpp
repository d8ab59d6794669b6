// Plug-in control thread (the prepare job): checks the options, launches the worker with its shared block
// and control socket, opens the plug-in, starts its stream, applies the initial values and hands back a
// monitored instance. A failure destroys everything it made, the worker included.

#include "plugins/isolated/WorkerPluginImpl.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace parv::plugins {

using protocol::Command;
using protocol::WorkerState;

namespace {

// With 300 initial values the batches are 128, 128 and 44, each followed by a pause, a check and a
// resume.
constexpr std::size_t kInitialBatch = 128;

std::string quoted(std::string const &text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u00%02x", unsigned(c));
            out += escape;
        } else {
            out += char(c);
        }
    }
    out += '"';
    return out;
}

// An empty text passes, so the caller must check the length itself; optionProblem has required 32
// characters by then.
bool hexadecimal(std::string const &text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool launchProcess(PrepareOptions const &options, LaunchedWorker &worker, std::string &error)
{
    return launchWorker(options.workerPath, options.quantumFrames, worker, error);
}

} // namespace

// Returns the message of the first problem, or an empty string when the options are usable. It
// runs before anything is launched, so a refusal has nothing to undo.
std::string WorkerPlugin::optionProblem(PrepareOptions const &o)
{
    bool const ranges = o.sampleRate >= 8000 && o.sampleRate <= 96000 && o.maxBlockFrames >= 1
        && o.maxBlockFrames <= 1024 && o.quantumFrames >= 16 && o.quantumFrames <= 512 && o.timeoutMs >= 50
        && o.timeoutMs <= 60000 && !o.modulePath.empty() && o.modulePath.find('\0') == std::string::npos
        && o.modulePath.size() <= 32768 && o.classId.size() == 32 && o.state.size() <= 50266112;
    if (!ranges)
        return "插件隔离准备选项无效，已拒绝启动";
    if (!hexadecimal(o.classId))
        return "VST3 稳定类型标识无效，已拒绝启动";
    if (o.initialValues.size() > 16384)
        return "插件初始参数数量超限，已拒绝启动";
    // The finite test is needed on its own, since NaN fails both comparisons and would otherwise
    // pass.
    for (InitialParameterValue const &v : o.initialValues)
        if (!std::isfinite(v.value) || v.value < 0.0 || v.value > 1.0)
            return "插件初始参数值无效，已拒绝启动";
    if (o.cancelFlag && o.cancelFlag->load(std::memory_order_acquire))
        return "插件准备已取消";
    return {};
}

// The saved state goes in unquoted, so it must already be JSON; an empty one becomes null. Path
// and class id go through quoted.
std::string WorkerPlugin::openPayload(PrepareOptions const &o)
{
    std::string payload = "{\"module\":" + quoted(o.modulePath) + ",\"classId\":" + quoted(o.classId)
        + ",\"sampleRate\":" + std::to_string(o.sampleRate) + ",\"quantum\":" + std::to_string(o.quantumFrames)
        + ",\"sidechain\":" + (o.sidechain ? "true" : "false") + ",\"state\":";
    payload += o.state.empty() ? std::string("null") : o.state;
    payload += '}';
    return payload;
}

// Refreshes infoJson and refuses a plug-in that asks for new buses or a new latency, because the
// transport and its recorded latency are already fixed when this runs.
bool WorkerPlugin::Impl::verify(std::string &error)
{
    if (!exchange(Command::Info, nullptr, 0, infoJson, error))
        return false;
    if ((restartFlags() & (protocol::RestartIoChanged | protocol::RestartLatencyChanged)) != 0) {
        error = "插件初始参数需要重新配置总线或延迟，已保持停止";
        return false;
    }
    if (cancelFlagSet()) {
        error = "插件准备已取消";
        return false;
    }
    return true;
}

WorkerPlugin::WorkerPlugin(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

std::unique_ptr<IsolatedPlugin> IsolatedPlugin::prepare(PrepareOptions const &options, std::string &error)
{
    return WorkerPlugin::prepareWith(options, launchProcess, error);
}

// Does the whole preparation with a replaceable launcher. From the launch on, the handle owns
// everything, so each failing step only returns false and one place below reports and cleans up.
std::unique_ptr<WorkerPlugin> WorkerPlugin::prepareWith(PrepareOptions const &options, Launcher const &launcher,
    std::string &error)
{
    error = optionProblem(options);
    if (!error.empty())
        return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->options = options;
    // The instance keeps its options for life, so the possibly large state and value list are
    // dropped from the copy; the steps below read them from the caller's options.
    impl->options.state.clear();
    impl->options.initialValues.clear();
    LaunchedWorker worker;
    if (!launcher(impl->options, worker, error))
        return nullptr;
    impl->pid = worker.pid;
    impl->workerPid = worker.pid;
    impl->sharedFd = worker.sharedFd;
    impl->controlFd = worker.controlFd;
    impl->shared = worker.shared;
    // Moving the unique_ptr does not move the object, so this reference stays valid for as long as
    // handle lives.
    Impl &p = *impl;
    std::unique_ptr<WorkerPlugin> handle(new WorkerPlugin(std::move(impl)));

    auto run = [&]() -> bool {
        if (!p.exchange(Command::Open, openPayload(options), p.infoJson, error))
            return false;
        p.activeStateCapable = p.infoJson.find("\"activeStateSnapshot\":true") != std::string::npos;
        // A good reply to Open is not enough: the shared block must identify itself correctly and
        // the worker must be paused before a stream is started.
        if (!protocol::sharedIdentityValid(*p.shared) || p.workerState() != WorkerState::Paused) {
            error = "插件 Worker 未完成真实插件准备，已拒绝启动";
            return false;
        }
        auto const scheduling = p.infoJson.find("\"macInteractiveTransport\":true") != std::string::npos
            ? AudioTransport::Scheduling::Interactive
            : AudioTransport::Scheduling::Standard;
        // Created before the first resume, so that the stream starts with its transport and
        // latency in place.
        p.transport = std::make_unique<AudioTransport>(options.sampleRate, options.maxBlockFrames,
            options.quantumFrames, scheduling);
        p.transportLatency = p.transport->latency();
        if (!p.resume(error))
            return false;
        std::vector<InitialParameterValue> const &values = options.initialValues;
        for (std::size_t start = 0; start < values.size(); start += kInitialBatch) {
            std::size_t const end = std::min(values.size(), start + kInitialBatch);
            for (std::size_t i = start; i < end; ++i) {
                // Bytes 4 to 7 stay zero, so each initial value takes effect at the start of a
                // block.
                unsigned char payload[16] = {};
                std::memcpy(payload, &values[i].id, 4);
                std::memcpy(payload + 8, &values[i].value, 8);
                std::string reply;
                if (!p.exchange(Command::Parameter, payload, sizeof payload, reply, error))
                    return false;
            }
            // Checked after each batch, so that a value that forces a bus or latency change stops
            // the preparation before further batches are sent.
            if (!p.pause(error) || !p.verify(error) || !p.resume(error))
                return false;
        }
        // Also covers an empty value list, for which the loop never runs.
        if (!p.verify(error))
            return false;
        if (p.status.load(std::memory_order_acquire) != PluginStatus::Ready || p.workerState() != WorkerState::Running) {
            if (error.empty())
                error = "插件初始参数恢复后尚未就绪，已保持停止";
            return false;
        }
        return true;
    };

    if (run()) {
        // The flag belongs to the caller's job and may not outlive it. It is cleared before the
        // monitor thread starts, so that thread cannot pick up the old pointer.
        p.options.cancelFlag = nullptr; // the handle no longer watches the job's flag
        p.prepared.store(true, std::memory_order_release);
        p.monitorThread = std::thread([&p] { p.monitorLoop(); });
        return handle;
    }

    // A dropped connection is usually the worker's exit: give the exit a moment to become visible.
    bool const disconnected = p.lastTransferFailure.load(std::memory_order_acquire) == TransferFailure::Disconnected;
    // Waits at most 200 ms in steps of 2 ms, and only after a disconnect; other failures go
    // straight on.
    std::int64_t const settle = steadyMilliseconds() + 200;
    while (disconnected && p.childState() == 0 && p.pid > 0 && steadyMilliseconds() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    p.childState();
    int code;
    {
        std::lock_guard lock(p.processMutex);
        code = p.exitCode;
    }
    // A sequence of 1 means that nothing beyond the first request was sent, so the failure is
    // reported as a start or protocol mismatch and not as a plug-in error.
    if (p.frameSequence == 1 && code == protocol::ExitTransport) {
        error = "插件传输协议不匹配或启动失败：Worker 以代码 3 退出（共享头或内存映射被拒绝）；expectedProtocol=2; "
                "peerProtocol=unknown；请使用配套的 Engine 和 Worker";
    } else if (p.frameSequence == 1 && disconnected && !p.cancelledOrRequested() && !p.cancelFlagSet()) {
        error = "插件传输协议不匹配或启动失败：初始化期间控制连接已断开；expectedProtocol=2; "
                "peerProtocol=unknown；请使用配套的 Engine 和 Worker；原因："
            + error;
    }
    error += " [workerPid=" + std::to_string(p.workerPid) + ", exitCode=" + std::to_string(code)
        + ", stateBytes=" + std::to_string(options.state.size()) + "]";
    // Destroyed only after the message is complete, because p refers to the object inside the
    // handle.
    handle.reset();
    return nullptr;
}

} // namespace parv::plugins
