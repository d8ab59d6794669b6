// The device-work service. Public operations: main thread, atomics only. prepareLoop: the prepare thread, which
// opens devices and builds hosts. retireLoop: the retire thread, which destroys leases. Both wait on `wake` at most
// 20 ms at a time and hold `mutex` only around that wait, so a lost wake-up costs at most one wait.

#include "devices/AudioDeviceWork.h"

#include "audio/EndpointTransport.h"
#include "audio/RunSafety.h"
#include "graph/NativeModuleGraph.h"
#include "runtime/RoutingSettingsWrite.h"
#include "session/SessionModel.h"
#include "thread/ThreadName.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

namespace parv::engine {

struct AudioDeviceWork::Slot {
    // Free → Reserved (main thread) → Queued (the lease's last holder, release: publishes `lease` and the
    // counts) → Retiring (retire thread, acquire) → Free (retire thread, release: the slot may be reserved again).
    std::atomic<std::uint32_t> state{Free};
    AudioSessionLease *lease = nullptr;
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    std::uint32_t endpoints = 0;
};

struct AudioDeviceWork::State {
    Slot retirementSlots[SlotCount]; // `slots` is a Qt keyword
    // Release on store, acquire on take: the result's contents travel with the pointer.
    std::atomic<Result *> pending{nullptr};
    std::atomic<Result *> result{nullptr};
    // Set by submit before `pending` is stored; cleared by the prepare thread with release after `result` is
    // stored, so a reader that loads it false with acquire also sees that result.
    std::atomic<bool> busy{false};
    // Set once by close with release after everything the main thread queued; the threads load it with acquire
    // and look at `pending` again afterwards, so nothing submitted before the close is left behind.
    std::atomic<bool> closing{false};
    // Counters and totals: relaxed, they only count and publish nothing.
    std::atomic<std::int32_t> workers{0};
    std::atomic<std::int32_t> reservedInputs{0};
    std::atomic<std::int32_t> reservedOutputs{0};
    std::atomic<std::int32_t> reservedEndpoints{0};
    std::atomic<std::uint64_t> submitted{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> destroyed{0};
    std::mutex mutex;
    std::condition_variable wake;

    ~State()
    {
        delete pending.load(std::memory_order_acquire);
        delete result.load(std::memory_order_acquire);
    }
};

namespace {

using State = AudioDeviceWork::State;
using Result = AudioDeviceWork::Result;

// Process-wide: the one service's claim, cleared after a successful create only by a test program between
// tests, and the live threads of all services. Relaxed would do for the count; the claim's exchange orders
// nothing either.
std::atomic<bool> serviceClaimed{false};
std::atomic<std::int32_t> processWorkers{0};

void wakeThreads(State &state)
{
    state.wake.notify_all();
}

void waitForWork(State &state)
{
    std::unique_lock lock(state.mutex);
    state.wake.wait_for(lock, std::chrono::milliseconds(20));
}

void threadEnded(State &state)
{
    state.workers.fetch_sub(1, std::memory_order_relaxed);
    processWorkers.fetch_sub(1, std::memory_order_relaxed);
}

// The shared pointer's deleter: whichever thread lets the lease go only queues it for the retire thread.
struct LeaseReturn {
    std::shared_ptr<State> state;
    int slot = 0;
    void operator()(AudioSessionLease *lease) const noexcept
    {
        AudioDeviceWork::Slot &s = state->retirementSlots[slot];
        s.lease = lease;
        s.state.store(AudioDeviceWork::Queued, std::memory_order_release);
        wakeThreads(*state);
    }
};

void releaseSlot(State &state, int index)
{
    AudioDeviceWork::Slot &slot = state.retirementSlots[index];
    state.reservedInputs.fetch_sub(std::int32_t(slot.inputs), std::memory_order_relaxed);
    state.reservedOutputs.fetch_sub(std::int32_t(slot.outputs), std::memory_order_relaxed);
    state.reservedEndpoints.fetch_sub(std::int32_t(slot.endpoints), std::memory_order_relaxed);
    slot.inputs = slot.outputs = slot.endpoints = 0;
    slot.state.store(AudioDeviceWork::Free, std::memory_order_release);
}

bool claim(AudioDeviceWork::Slot &slot)
{
    std::uint32_t expected = AudioDeviceWork::Free;
    return slot.state.compare_exchange_strong(expected, AudioDeviceWork::Reserved, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

bool allSlotsFree(const State &state)
{
    for (const AudioDeviceWork::Slot &slot : state.retirementSlots)
        if (slot.state.load(std::memory_order_acquire) != AudioDeviceWork::Free)
            return false;
    return true;
}

const QString cancelledBeforeStart = QStringLiteral("音频准备已在设备启动前取消");
const QString cancelledBeforeConfirmation = QStringLiteral("音频准备已在启动确认前取消，输出保持静音");
const QString preparationException = QStringLiteral("音频准备发生异常，请检查系统资源和设备连接");

// One request, on the prepare thread. Every step re-checks the cancellation first.
void prepare(State &state, Result &r)
{
    AudioDeviceRequest &q = r.request;
    AudioSessionLease &lease = *r.lease;
    const auto cancelled = [&] { return q.cancelled() || state.closing.load(std::memory_order_acquire); };
    bool prepared = false;
    if (cancelled()) {
        r.message = cancelledBeforeStart;
    } else {
        bool failedByException = false;
        try {
            lease.keepAlive[0] = q.dependencies;
            lease.routingRetirement = q.routingRetirement;
            SessionModel model;
            if (model.load(q.document, r.message))
                prepared = prepareNativeModuleGraph(model, q.config, q.nativeInstances, lease.nativeInstances, r.message,
                                                    modules::Format{48000, 2, 1024});
            lease.transport = std::make_unique<EndpointTransport>(lease.silenced, q.runSafety);
            lease.audio = std::make_unique<WasapiAudio>(lease.silenced, q.runSafety, q.stopContext, q.operation.id);
            lease.plans = std::make_unique<WasapiAudio::PreparedPlans>();

            WasapiAudio &audio = *lease.audio;
            const bool mixSlots = q.virtualSlots != 0;
            const std::function<bool()> steps[] = {
                [&] {
                    return audio.setPreviewGain(q.previewGain, r.message)
                           && audio.prepareSession(q.settings, r.message, q.mode);
                },
                [&] { return !mixSlots || lease.transport->startMixSlots(q.virtualSlots, r.message); },
                [&] {
                    return audio.prepareInitialPlans(*lease.plans, q.config, q.ports, q.inputBindings, q.outputBindings,
                                                     r.message, mixSlots ? lease.transport.get() : nullptr,
                                                     mixSlots ? &q.slotMixes : nullptr);
                },
                [&] {
                    const auto &retirement = lease.routingRetirement;
                    return !retirement || !retirement->routingWrite || retirement->routingWrite->stage(r.message);
                },
            };
            for (const auto &step : steps)
                if (prepared && !cancelled())
                    prepared = step();
        } catch (...) {
            failedByException = true;
            prepared = false;
            r.diagnostic = {};
            r.message = preparationException;
        }
        if (!failedByException) {
            if (lease.plans)
                r.diagnostic = lease.plans->initialOutputBindingDiagnostic();
            r.retryable = !prepared && lease.audio && lease.audio->retryableDeviceFailure();
            r.deviceLeft = r.retryable && lease.audio->deviceLeftDuringStart();
            if (cancelled()) {
                prepared = false;
                r.diagnostic = {};
                r.message = cancelledBeforeConfirmation;
            }
        }
    }
    if (!prepared) {
        lease.silenced.exchange(true, std::memory_order_acq_rel); // the host and transport read it on their threads
        if (lease.stopContext)
            lease.stopContext->request();
        if (lease.transport)
            lease.transport->requestStop();
    } else {
        r.message.clear();
    }
    r.prepared = prepared;
}

void prepareLoop(std::shared_ptr<State> state)
{
    pthread_setname_np("parv-prepare");
    for (;;) {
        if (Result *r = state->pending.exchange(nullptr, std::memory_order_acq_rel)) {
            prepare(*state, *r);
            state->completed.fetch_add(1, std::memory_order_relaxed);
            state->result.store(r, std::memory_order_release);
            state->busy.store(false, std::memory_order_release);
            wakeThreads(*state);
            continue;
        }
        if (state->closing.load(std::memory_order_acquire)) {
            if (!state->pending.load(std::memory_order_acquire))
                break;
            continue;
        }
        waitForWork(*state);
    }
    threadEnded(*state);
}

void retireLoop(std::shared_ptr<State> state)
{
    pthread_setname_np("parv-retire");
    for (;;) {
        if (state->closing.load(std::memory_order_acquire))
            delete state->result.exchange(nullptr, std::memory_order_acq_rel); // its lease lands in slot 0
        for (int index = 0; index < AudioDeviceWork::SlotCount; ++index) {
            AudioDeviceWork::Slot &slot = state->retirementSlots[index];
            std::uint32_t expected = AudioDeviceWork::Queued;
            if (!slot.state.compare_exchange_strong(expected, AudioDeviceWork::Retiring, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
                continue;
            AudioSessionLease *lease = slot.lease;
            slot.lease = nullptr;
            delete lease; // may queue a routing retirement into a later slot, taken in this same pass
            state->destroyed.fetch_add(1, std::memory_order_relaxed);
            releaseSlot(*state, index);
            wakeThreads(*state);
        }
        if (state->closing.load(std::memory_order_acquire) && allSlotsFree(*state)
            && !state->busy.load(std::memory_order_acquire) && !state->pending.load(std::memory_order_acquire)
            && !state->result.load(std::memory_order_acquire))
            break;
        waitForWork(*state);
    }
    threadEnded(*state);
}

} // namespace

AudioDeviceWork::AudioDeviceWork(std::shared_ptr<State> shared) : state(std::move(shared)) {}

namespace {

// Leaving the process runs the destructors of its globals; a preparation or retirement still running then works
// on torn-down state. Made by the first service (after the globals it uses exist, so it is destroyed before them),
// it lets the process leave only once the service's threads have wound down, as the engine's exit routine does.
struct ExitDrain
{
    ~ExitDrain() { AudioDeviceWork::waitForIdle(20000); }
};

} // namespace

std::shared_ptr<AudioDeviceWork> AudioDeviceWork::create()
{
    static const ExitDrain exitDrain;
    bool unclaimed = false;
    if (!serviceClaimed.compare_exchange_strong(unclaimed, true, std::memory_order_relaxed))
        return nullptr;
    std::shared_ptr<State> state;
    try {
        state = std::make_shared<State>();
    } catch (...) {
        serviceClaimed.store(false, std::memory_order_relaxed);
        return nullptr;
    }
    state->workers.store(2, std::memory_order_relaxed);
    processWorkers.fetch_add(2, std::memory_order_relaxed);
    try {
        std::thread(prepareLoop, state).detach();
    } catch (...) {
        processWorkers.fetch_sub(2, std::memory_order_relaxed);
        serviceClaimed.store(false, std::memory_order_relaxed);
        return nullptr;
    }
    const auto giveUp = [&](int threadsNotStarted) {
        state->workers.fetch_sub(threadsNotStarted, std::memory_order_relaxed);
        processWorkers.fetch_sub(threadsNotStarted, std::memory_order_relaxed);
        state->closing.store(true, std::memory_order_release);
        wakeThreads(*state);
    };
    try {
        std::thread(retireLoop, state).detach();
    } catch (...) {
        giveUp(1); // the claim stays taken: a thread of this service may still be alive
        return nullptr;
    }
    try {
        return std::shared_ptr<AudioDeviceWork>(new AudioDeviceWork(state));
    } catch (...) {
        giveUp(0);
        return nullptr;
    }
}

AudioDeviceWork::~AudioDeviceWork()
{
    close();
}

void AudioDeviceWork::close()
{
    state->closing.store(true, std::memory_order_release);
    wakeThreads(*state);
}

bool AudioDeviceWork::submit(AudioDeviceRequest request, QString &error)
{
    State &s = *state;
    if (s.closing.load(std::memory_order_acquire) || s.busy.load(std::memory_order_acquire)
        || s.pending.load(std::memory_order_acquire) || s.result.load(std::memory_order_acquire) || !allSlotsFree(s)) {
        error = QStringLiteral("音频设备正在处理其他操作，请等待完成后重试");
        return false;
    }
    if (!request.operation.live() || !request.runSafety || !request.stopFlag || !request.stopContext
        || request.budgetMs != AudioDeviceRequest::BudgetMs
        || request.inputBindings.size() > AudioDeviceRequest::MaxInputBindings
        || request.outputBindings.size() > AudioDeviceRequest::MaxOutputBindings || request.virtualSlots >= 32) {
        error = QStringLiteral("音频设备请求无效或超过容量，请检查设备绑定数量");
        return false;
    }
    for (std::size_t slot = 0; slot < AudioDeviceRequest::VirtualSlotCount; ++slot) {
        if ((request.slotMixes[slot] != 0) != (((request.virtualSlots >> slot) & 1u) != 0)) {
            error = QStringLiteral("虚拟输出槽与混音组声明不一致，请检查输出绑定");
            return false;
        }
    }
    if (request.routingWrite) {
        std::shared_ptr<AudioSessionLease> retirement = reserveRoutingRetirement(error);
        if (!retirement)
            return false;
        retirement->routingWrite = request.routingWrite;
        request.routingRetirement = std::move(retirement);
    }
    Slot &slot = s.retirementSlots[0];
    if (!claim(slot)) {
        error = QStringLiteral("音频资源回收容量已满，请等待回收完成后重试");
        return false;
    }
    slot.inputs = std::uint32_t(request.inputBindings.size());
    slot.outputs = std::uint32_t(request.outputBindings.size());
    slot.endpoints = 1;
    s.reservedInputs.fetch_add(std::int32_t(slot.inputs), std::memory_order_relaxed);
    s.reservedOutputs.fetch_add(std::int32_t(slot.outputs), std::memory_order_relaxed);
    s.reservedEndpoints.fetch_add(std::int32_t(slot.endpoints), std::memory_order_relaxed);

    const QString outOfMemory = QStringLiteral("无法分配音频准备资源，请检查系统资源后重试");
    std::unique_ptr<Result> made(new (std::nothrow) Result);
    AudioSessionLease *lease = made ? new (std::nothrow) AudioSessionLease(request.runSafety, request.stopContext) : nullptr;
    if (!lease) {
        releaseSlot(s, 0);
        error = outOfMemory;
        return false;
    }
    lease->keepAlive[0] = request.dependencies;
    try {
        made->lease = std::shared_ptr<AudioSessionLease>(lease, LeaseReturn{state, 0});
    } catch (const std::bad_alloc &) {
        error = outOfMemory; // the deleter already queued the lease: the retire thread frees slot 0
        return false;
    }
    made->request = std::move(request);

    s.busy.store(true, std::memory_order_relaxed); // the release of `pending` below publishes it
    s.submitted.fetch_add(1, std::memory_order_relaxed);
    s.pending.store(made.release(), std::memory_order_release);
    wakeThreads(s);
    return true;
}

std::unique_ptr<AudioDeviceWork::Result> AudioDeviceWork::takeResult()
{
    return std::unique_ptr<Result>(state->result.exchange(nullptr, std::memory_order_acq_rel));
}

bool AudioDeviceWork::deviceIdle() const
{
    const State &s = *state;
    // `busy` first: once it reads false, a result the prepare thread stored before clearing it is visible.
    return !s.busy.load(std::memory_order_acquire) && !s.pending.load(std::memory_order_acquire)
           && !s.result.load(std::memory_order_acquire) && allSlotsFree(s);
}

bool AudioDeviceWork::idle() const
{
    return deviceIdle();
}

bool AudioDeviceWork::retirementPending() const
{
    for (const Slot &slot : state->retirementSlots) {
        const std::uint32_t now = slot.state.load(std::memory_order_acquire);
        if (now == Queued || now == Retiring)
            return true;
    }
    return false;
}

AudioDeviceWork::Counts AudioDeviceWork::counts() const
{
    const State &s = *state;
    Counts c;
    c.workers = s.workers.load(std::memory_order_relaxed);
    c.busy = s.busy.load(std::memory_order_acquire);
    c.result = s.result.load(std::memory_order_acquire) != nullptr;
    for (const Slot &slot : s.retirementSlots) {
        const std::uint32_t now = slot.state.load(std::memory_order_acquire);
        c.reserved += now != Free ? 1u : 0u;
        c.retiring += now == Queued || now == Retiring ? 1u : 0u;
    }
    c.reservedInputs = s.reservedInputs.load(std::memory_order_relaxed);
    c.reservedOutputs = s.reservedOutputs.load(std::memory_order_relaxed);
    c.reservedEndpoints = s.reservedEndpoints.load(std::memory_order_relaxed);
    c.submitted = s.submitted.load(std::memory_order_relaxed);
    c.completed = s.completed.load(std::memory_order_relaxed);
    c.destroyed = s.destroyed.load(std::memory_order_relaxed);
    return c;
}

std::int32_t AudioDeviceWork::activeWorkers()
{
    return processWorkers.load(std::memory_order_acquire);
}

bool AudioDeviceWork::waitForIdle(int milliseconds)
{
    const auto start = std::chrono::steady_clock::now();
    // Acquire: a thread's count drops after it let go of everything it held.
    while (processWorkers.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(milliseconds))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool AudioDeviceWork::releaseClaimWhenIdle()
{
    if (!waitForIdle(0))
        return false;
    serviceClaimed.store(false, std::memory_order_relaxed);
    return true;
}

std::shared_ptr<AudioSessionLease> AudioDeviceWork::reserveSourceRetirement(int count, QString &error)
{
    if (count < 1 || count > MaxRetiredSources) {
        error = QStringLiteral("音源回收数量无效");
        return nullptr;
    }
    return reserveAuxiliaryRetirement(count, error);
}

std::shared_ptr<AudioSessionLease> AudioDeviceWork::reserveRoutingRetirement(QString &error)
{
    return reserveAuxiliaryRetirement(0, error);
}

std::shared_ptr<AudioSessionLease> AudioDeviceWork::reserveAuxiliaryRetirement(int count, QString &error)
{
    State &s = *state;
    // A negative count would corrupt the totals: refused as an invalid count.
    if (count < 0 || count > MaxRetiredSources || s.closing.load(std::memory_order_acquire)) {
        error = QStringLiteral("音源回收请求无效或正在关闭");
        return nullptr;
    }
    const QString busyText = QStringLiteral("音源正在回收，请等待完成后重试");
    int index = 1;
    while (index < SlotCount && !claim(s.retirementSlots[index]))
        ++index;
    if (index == SlotCount) {
        error = busyText;
        return nullptr;
    }
    Slot &slot = s.retirementSlots[index];
    if (s.reservedInputs.fetch_add(count, std::memory_order_relaxed) > MaxReservedInputs - count) {
        s.reservedInputs.fetch_sub(count, std::memory_order_relaxed);
        slot.state.store(Free, std::memory_order_release);
        error = busyText;
        return nullptr;
    }
    slot.inputs = std::uint32_t(count);
    slot.outputs = slot.endpoints = 0;
    const QString outOfMemory = QStringLiteral("无法分配音源回收资源");
    AudioSessionLease *lease = new (std::nothrow) AudioSessionLease(nullptr, nullptr);
    if (!lease) {
        releaseSlot(s, index);
        error = outOfMemory;
        return nullptr;
    }
    try {
        return std::shared_ptr<AudioSessionLease>(lease, LeaseReturn{state, index});
    } catch (const std::bad_alloc &) {
        error = outOfMemory; // queued at once by the deleter
        return nullptr;
    }
}

} // namespace parv::engine
