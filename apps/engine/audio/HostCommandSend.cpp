// Control thread: queueing one command for the producer, waiting for it to be applied and, where it asks,
// for the devices to confirm their flushes, then placing new device plans under the session's lease.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/EndpointTransport.h"
#include "audio/realtime/SteadySemaphore.h"
#include "audio/NativeResourceSafety.h"
#include "audio/RunSafety.h"
#include "effects/Mixer.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace parv::engine {

namespace {

using Command = WasapiAudio::Data::Command;
using private_audio::steadyNowNs;

constexpr std::int64_t millisecond = 1'000'000;
constexpr std::int64_t commandTimeout = 500 * millisecond;
constexpr std::int64_t acknowledgementSlice = 20 * millisecond;
constexpr std::int64_t flushSlice = 1 * millisecond;

// Commands whose sender also waits for the devices: they flush, clear mixes or change what devices play.
bool needsDeviceConfirmation(const Command &c)
{
    return c.flushMonitor || c.flushOutputs || c.mixCount > 0 || c.kind == Command::Configure
        || c.kind == Command::SetBindings || c.kind == Command::SetInputBindings;
}

// Kinds after which every output route is flushed, whatever its mix.
bool flushesEveryRoute(std::int32_t kind)
{
    return kind == Command::Configure || kind == Command::Source || kind == Command::SourceById
        || kind == Command::SetBindings;
}

std::uint32_t gateTokenOf(const parv::audio::RunSafety *safety)
{
    return safety ? parv::audio::RunSafety::decode(safety->load()).gateToken : 0;
}

// Places one path's device under the lease of gateToken: its lease record goes from prepared and clean to
// leased under the token (or is leased under it already), then the device itself must accept.
bool activatePath(parv::audio::RunSafety &safety, parv::audio::NativeResourceSafety *lease, CoreAudioHal *device,
    std::uint32_t gateToken)
{
    using R = parv::audio::NativeResourceSafety;
    if (!lease || !device || !R::validLeaseId(gateToken))
        return false;
    lease->activate(safety, gateToken);
    std::uint32_t const word = lease->state.load();
    if (R::lease(word) != R::Active || R::token(word) != gateToken)
        return false;
    return device->activatePrepared(gateToken);
}

} // namespace

bool WasapiAudio::Data::send(Command command, QString &error, bool *queued)
{
    if (queued)
        *queued = false;
    std::uint32_t const gateToken = gateTokenOf(safety.get());
    // Acquire: pairs with the producer's release of the flag when it leaves, and with the start's store.
    if (!runningFlag.load(std::memory_order_acquire)) {
        error = QStringLiteral("原生音频线程未运行");
        return false;
    }
    command.sequence = ++commandSequence;
    command.sessionToken = sessionToken.load(std::memory_order_relaxed); // written on this thread only
    if (!commands.push(command)) {
        error = QStringLiteral("音频命令队列已满，参数未执行");
        return false;
    }
    signalCommand();
    if (queued)
        *queued = true;

    std::int64_t const deadline = (controlNowNs() / millisecond) * millisecond + commandTimeout;
    auto running = [&] { return runningFlag.load(std::memory_order_acquire); };
    // Acquire: what the producer changed while applying the command is visible once its sequence shows.
    auto applied = [&] { return appliedSequence.load(std::memory_order_acquire) >= command.sequence; };
    // A hand-driven host's wait ends when its steps run out as well as at the deadline.
    std::uint32_t steps = 0;
    bool stepsLeft = true;
    auto waiting = [&] { return stepsLeft && controlNowNs() < deadline; };
    auto slice = [&](std::int64_t length) {
        if (handDriven)
            stepsLeft = stepByHand(steps);
        else
            acknowledge.acquireUntil(std::min(steadyNowNs() + length, deadline));
    };

    while (running() && !applied() && waiting()) {
        slice(acknowledgementSlice);
    }

    // The plans the producer has installed now: for setBindings and setInputBindings the ones this command
    // carried. The control side's own serials move only after this returns.
    auto registered = [](auto &registry, std::uint64_t serial) -> decltype(registry.begin()->second.get()) {
        auto const found = serial ? registry.find(serial) : registry.end();
        return found == registry.end() ? nullptr : found->second.get();
    };
    // Acquire: the producer publishes a serial after the switch to its plan is complete.
    OutputPlan *const outputs = registered(outputPlans, currentOutputSerial.load(std::memory_order_acquire));
    InputPlan *const inputs = registered(inputPlans, currentInputSerial.load(std::memory_order_acquire));

    bool confirmed = false;
    if (applied() && failureCode.load(std::memory_order_acquire) == BlockFailure::None) {
        if (!needsDeviceConfirmation(command))
            return true;

        std::array<WasapiAudio::Data::OutputWitness, 32> witnesses{};
        std::uint32_t witnessCount = 0;
        if (outputs) {
            for (OutputRoute const &route : outputs->routes) {
                if (!route.path || witnessCount == witnesses.size())
                    continue;
                std::uint64_t const mix = effectiveMix(route);
                bool listed = false;
                for (std::uint32_t i = 0; i < command.mixCount && i < command.mixes.size(); ++i)
                    listed = listed || command.mixes[i] == mix;
                bool const wanted = (route.monitor ? command.flushMonitor : command.flushOutputs) || listed
                    || flushesEveryRoute(command.kind);
                if (wanted) // acquire: the producer raised the counter while applying the command
                    witnesses[witnessCount++] = {route.path, route.path->flushRequested.load(std::memory_order_acquire)};
            }
        }
        auto flushed = [&] {
            for (std::uint32_t i = 0; i < witnessCount; ++i) {
                OutputPath const &path = *witnesses[i].path;
                // Acquire: the device's confirmation is published before the completed count.
                if (!path.started.load(std::memory_order_acquire)
                    || path.flushCompleted.load(std::memory_order_acquire) < witnesses[i].generation)
                    return false;
            }
            if (outputs) {
                for (OutputRoute const &route : outputs->routes)
                    if (!route.path || !route.path->device || !route.path->device->witnessed())
                        return false;
            }
            if (inputs) {
                for (auto const &path : inputs->paths) {
                    if (!path || !path->device || !path->device->witnessed()
                        || !path->device->flushComplete(path->flushToken.load(std::memory_order_acquire), 0))
                        return false;
                }
            }
            return true;
        };
        while (running()) {
            if (flushed()) {
                confirmed = true;
                break;
            }
            if (!waiting())
                break;
            slice(flushSlice);
        }
    }

    if (confirmed) {
        if (command.kind != Command::SetBindings && command.kind != Command::SetInputBindings)
            return true;
        if (!safety || gateTokenOf(safety.get()) != gateToken) {
            error = QStringLiteral("Core Audio 安全状态在绑定期间改变，输出保持静音");
            return false;
        }
        if (command.kind == Command::SetBindings) {
            for (auto const &path : outputs ? outputs->paths : std::vector<std::shared_ptr<OutputPath>>{}) {
                if (!path || !activatePath(*safety, path->lease.get(), path->device.get(), gateToken)) {
                    error = QStringLiteral("Core Audio 输出资格未确认，保持静音");
                    return false;
                }
            }
        } else {
            for (auto const &path : inputs ? inputs->paths : std::vector<std::shared_ptr<InputPath>>{}) {
                if (!path || !activatePath(*safety, path->lease.get(), path->device.get(), gateToken)) {
                    error = QStringLiteral("Core Audio 输入资格未确认，保持静音");
                    return false;
                }
            }
        }
        return true;
    }

    // Not acknowledged in time, a latched failure, the producer gone, or a flush never confirmed.
    BlockFailure const failure = failureCode.load(std::memory_order_acquire);
    if (std::getenv("PARV_AUDIO_CONTROL_DIAGNOSTICS")) {
        std::fprintf(stderr, "NATIVE_ACK_TIMEOUT kind=%u seq=%llu applied=%llu active=%u failure=%ld monitor=%u\n",
            unsigned(command.kind), (unsigned long long)command.sequence,
            (unsigned long long)appliedSequence.load(std::memory_order_relaxed), unsigned(running()), long(failure),
            unsigned(command.flushMonitor));
        if (outputs) {
            for (OutputRoute const &route : outputs->routes) {
                OutputPath const *path = route.path;
                std::fprintf(stderr, "NATIVE_FLUSH requested=%llu completed=%llu online=%u quiesced=%u\n",
                    (unsigned long long)(path ? path->flushRequested.load() : 0),
                    (unsigned long long)(path ? path->flushCompleted.load() : 0),
                    unsigned(path && path->started.load()), 0u);
            }
        }
        if (inputs) {
            for (auto const &path : inputs->paths) {
                std::uint64_t const epoch = path ? path->flushToken.load() : 0;
                CoreAudioHal const *device = path ? path->device.get() : nullptr;
                std::fprintf(stderr,
                    "NATIVE_INPUT_FLUSH epoch=%llu witnessed=%u completed=%u failed=%u online=%u attached=%u\n",
                    (unsigned long long)epoch, unsigned(device && device->witnessed()),
                    unsigned(device && device->flushComplete(epoch, 0)), unsigned(!device || device->failed()),
                    unsigned(path && path->started.load()), unsigned(path && path->active.load()));
            }
        }
    }
    if (failure == BlockFailure::None && !stopPending() && !waiting())
        controlTimeout.store(true);
    // A failure the producer latched meanwhile keeps its own code.
    failBlock(BlockFailure::Unacknowledged, true);
    error = QStringLiteral("音频线程未确认控制命令，已锁定输出静音");
    return false;
}

void WasapiAudio::Data::signalCommand()
{
    wake.release();
}

std::int64_t WasapiAudio::Data::controlNowNs() const
{
    return handDriven ? handNowNs : steadyNowNs();
}

bool WasapiAudio::Data::stepByHand(std::uint32_t &steps)
{
    // A stepper that never moves the time line still ends the wait: a wait is never a hang.
    constexpr std::uint32_t maxSteps = 1u << 16;
    if (!stepper || steps >= maxSteps)
        return false;
    ++steps;
    stepper();
    return true;
}

bool WasapiAudio::Data::waitFor(const std::function<bool()> &done, std::int64_t timeoutNs)
{
    std::int64_t const deadline = controlNowNs() + timeoutNs;
    std::uint32_t steps = 0;
    while (!done() && controlNowNs() < deadline) {
        if (!handDriven)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else if (!stepByHand(steps))
            break;
    }
    return done();
}

} // namespace parv::engine
