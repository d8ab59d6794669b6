// An opened device's life (owning control thread: start, close, destruction), its lease (audio host's
// main thread) and its queries. The lease word, the fault reason and the cookie word are the only state
// these share with the IO and notification threads, each changed only by atomic operations.

#include "audio/CoreAudioHalData.h"
#include "base/LiveDevice.h"

#include "time/PlatformClock.h"

namespace parv::engine {

using namespace private_audio::coreaudio;
using R = audio::NativeResourceSafety;

namespace {

// The token sits above the low 8 bits of the 32-bit lease word. This limit is 0xFFFFFE, so token *
// 256 is at most 0xFFFFFE00 and cannot overflow.
constexpr std::uint32_t MaxToken = 16777214;

} // namespace

CoreAudioHal::CoreAudioHal(std::unique_ptr<Data> d) : data(std::move(d)) {}

CoreAudioHal::~CoreAudioHal()
{
    if (!data)
        return;
    QString ignored;
    // A close that has already succeeded returns true again, so calling it here after an explicit
    // close is harmless. When it fails, ownership moves to the cookie table instead of freeing
    // memory that a callback may still reach.
    if (!close(ignored) && data->cookie) {
        // A callback may still be inside: the Data and its state live until the process ends.
        const std::uint32_t index = cookies::indexOf(data->cookie);
        cookies::retain(index, data.release());
    }
}

bool CoreAudioHal::start(QString &error, std::int32_t *status)
{
    namespace mac = parv::platform::mac;
    if (status)
        *status = 0;
    Data &d = *data;
    // A second start while running is an error, not a no-op, and a device whose close has begun
    // cannot be started again.
    if (d.closing.load() || d.closeBegun || !d.procId || d.running.load() || !d.state || d.state->faulted()) {
        error = QStringLiteral("Core Audio 设备不在可启动状态");
        return false;
    }
    // prepare made the same check, but the device may have been rebuilt since then, so it is
    // repeated right before the audio starts.
    if (d.request.uid == QLatin1String(mac::LiveDeviceUid) && !mac::inspectLiveDevice().compositionReady) {
        d.state->invalidate(false);
        error = QStringLiteral("Parv 设备组成已改变，未启动音频");
        return false;
    }
    if (d.request.uid == QLatin1String(mac::NativeLiveDeviceUid) && !mac::inspectLiveDevice().nativeReady) {
        d.state->invalidate(false);
        error = QStringLiteral("Parv 原生设备身份已改变，未启动音频");
        return false;
    }
    // Set before the call, so that close issues AudioDeviceStop even when the start reported a
    // failure.
    d.startRequested = true;
    const OSStatus started = AudioDeviceStart(d.deviceId, d.procId);
    if (started == 0) {
        d.running.store(true);
        return true;
    }
    d.state->invalidate(false);
    // Only a failed system call is reported here; the refusals above leave status at 0 and explain
    // themselves through error alone.
    if (status)
        *status = started;
    error = nativeError(QStringLiteral("启动设备"), started);
    return false;
}

// Begins shutdown without waiting or unregistering anything; close does both later. The order
// matters: closing makes activatePrepared and refreshActive refuse, then the lease is revoked
// through the cookie, and only then does the gate turn new entries away, this function's own
// included.
void CoreAudioHal::requestClose()
{
    Data &d = *data;
    d.closing.store(true);
    if (cookies::Entered state{d.cookie})
        state->resourceSafety.revoke();
    if (d.cookie)
        d.cookie->inFlight.fetch_or(cookies::Gate, std::memory_order_acq_rel);
}

// Tears the device down in a fixed order: gate the cookie, stop the device, remove the listeners,
// destroy the IO procedure, wait for callbacks to leave, then free the state. It returns true only
// when all of that succeeded, and again on later calls.
bool CoreAudioHal::close(QString &error)
{
    Data &d = *data;
    if (d.closed)
        return true;
    // The teardown runs once. If an earlier attempt failed, later calls keep failing here and do
    // not repeat the system calls, so the resources stay where they are.
    if (d.closeBegun) {
        error = QStringLiteral("Core Audio 关闭尚未确认，资源保持隔离，请重新启动程序");
        return false;
    }
    d.closing.store(true);
    d.closeBegun = true;
    if (d.state)
        d.state->resourceSafety.revoke(); // owning thread: the state cannot go away under us
    // Setting the bit again after requestClose changes nothing.
    if (d.cookie)
        d.cookie->inFlight.fetch_or(cookies::Gate, std::memory_order_acq_rel);
    std::int32_t first = 0;
    // Keeps the first failure for the report while the remaining steps still run, so one failed
    // removal does not leave the others registered.
    auto note = [&](OSStatus s) {
        if (s != 0 && first == 0)
            first = s;
    };
    if (d.startRequested)
        note(AudioDeviceStop(d.deviceId, d.procId));
    for (const Data::Watch &w : d.watches)
        note(AudioObjectRemovePropertyListener(w.object, &w.address, &Data::changed, d.cookie));
    if (d.procId) {
        const OSStatus destroyed = AudioDeviceDestroyIOProcID(d.deviceId, d.procId);
        note(destroyed);
        // Cleared only once the system has confirmed the destruction.
        if (destroyed == 0)
            d.procId = nullptr;
    }
    d.closeStatus = first;
    // After a failed step the system may still call in, so the state and the cookie are left in
    // place and the destructor hands the Data over to be retained.
    if (first != 0) {
        error = nativeError(QStringLiteral("关闭或移除回调；资源继续隔离"), first);
        return false;
    }
    if (d.cookie) {
        // Yields rather than sleeps; under the simulator's manual clock each yield is 1 ms of virtual time.
        const std::int64_t begin = parv::platform::steadyNanoseconds();
        // The word equals Gate alone once no entry is inside. The wait ends after 500 ms, so a
        // stuck callback makes close fail instead of hanging the control thread.
        while (d.cookie->inFlight.load(std::memory_order_acquire) != cookies::Gate
            && parv::platform::steadyNanoseconds() - begin < 500'000'000)
            parv::platform::yieldThread();
        if (d.cookie->inFlight.load(std::memory_order_acquire) != cookies::Gate) {
            error = QStringLiteral("Core Audio 回调退出尚未确认，资源保持隔离");
            return false;
        }
        // The slot stops pointing at the state before the state is destroyed, so nobody can pick
        // up a dangling pointer through the cookie.
        d.cookie->state.exchange(nullptr, std::memory_order_acq_rel);
    }
    d.state.reset();
    d.closed = true;
    return true;
}

// Turns a prepared lease into an active one under the given token. The device must be running,
// unfaulted and not closing, and the callbacks must have witnessed every lane; the empty check
// matters because a loop over no lanes would pass.
bool CoreAudioHal::activatePrepared(std::uint32_t token)
{
    Data &d = *data;
    cookies::Entered state{d.cookie};
    if (!state || !d.running.load() || d.closing.load() || state->faulted() || state->lanes.empty())
        return false;
    for (const auto &lane : state->lanes) {
        if (!lane->witnessed.load(std::memory_order_acquire))
            return false;
    }
    std::uint32_t word = state->resourceSafety.state.load();
    // Activating again with the token already held succeeds, so a repeated call is harmless; a
    // different token or any other lease is refused.
    if (R::lease(word) != R::Prepared)
        return R::lease(word) == R::Active && R::token(word) == token;
    if (token < 1 || token > MaxToken)
        return false;
    // The exchange succeeds only from a word that is entirely 0, so a prepared lease with any
    // other bit set is refused. Token 5 stores 1280 + R::Active. There is one attempt: if another
    // thread changes the word first, the result is false.
    std::uint32_t expected = 0;
    return state->resourceSafety.state.compare_exchange_strong(expected, token * 256 + R::Active);
}

// Replaces the token of a lease that is already active; it never activates one.
bool CoreAudioHal::refreshActive(std::uint32_t token)
{
    Data &d = *data;
    cookies::Entered state{d.cookie};
    if (!state || token < 1 || token > MaxToken || d.closing.load())
        return false;
    std::uint32_t word = state->resourceSafety.state.load();
    while (R::lease(word) == R::Active) {
        // The mask keeps bits 0, 2, 3 and 4 of the low byte and clears the others: 0x051D
        // refreshed with token 7 becomes 0x071D. A failed exchange reloads word and the loop tests
        // the lease again, so a revocation that gets in between is not overwritten.
        if (state->resourceSafety.state.compare_exchange_weak(word, (word & 0x1Du) | (token << 8)))
            return true;
    }
    return false;
}

// Reports the lease as a number. An active lease gives 0 when clean, 2 when settled and 1 in the
// other phases except Deferred; a prepared one gives 4 when clean and 3 otherwise. Any other
// lease, or a closed device, gives 4.
std::uint32_t CoreAudioHal::reconcile()
{
    cookies::Entered state{data->cookie};
    if (!state)
        return 4;
    std::uint32_t word = state->resourceSafety.state.load();
    for (;;) {
        switch (R::lease(word)) {
        case R::Active:
            if (R::phase(word) != R::Deferred)
                return R::phase(word) == R::Clean ? 0 : R::phase(word) == R::Settled ? 2 : 1;
            // A deferred phase is replaced in the low byte, with the token kept, before Retry is
            // published, and the result of publish is returned. If the exchange fails, word holds
            // the new value and the whole switch runs again.
            if (state->resourceSafety.state.compare_exchange_weak(word, (word & 0xFFFFFF00u) | 0x0Du))
                return state->resourceSafety.publish(*state->runSafety, R::Retry);
            continue;
        case R::Prepared:
            return R::phase(word) == R::Clean ? 4 : 3;
        default:
            return 4;
        }
    }
}

void CoreAudioHal::revoke()
{
    if (cookies::Entered state{data->cookie})
        state->resourceSafety.revoke();
}

// The same lane test as in activatePrepared, but without requiring a running device or looking at
// the lease.
bool CoreAudioHal::witnessed() const
{
    cookies::Entered state{data->cookie};
    if (!state || data->closing.load() || state->lanes.empty())
        return false;
    for (const auto &lane : state->lanes) {
        if (!lane->witnessed.load(std::memory_order_acquire))
            return false;
    }
    return true;
}

// A device that is closing or closed counts as failed, while deviceChanged then gives false and
// failureReason gives "none". Callers must not take "none" as proof that the device works.
bool CoreAudioHal::failed() const
{
    cookies::Entered state{data->cookie};
    return !state || state->faulted();
}

bool CoreAudioHal::deviceChanged() const
{
    cookies::Entered state{data->cookie};
    return state && state->faultReason.load(std::memory_order_acquire) == DeviceChange;
}

const char *CoreAudioHal::failureReason() const
{
    cookies::Entered state{data->cookie};
    return state ? faultReasonName(state->faultReason.load(std::memory_order_acquire)) : "none";
}

// Read from the Data and not through the cookie, so it stays available after close. The reference
// must not outlive this object.
const CoreAudioHal::Capability &CoreAudioHal::capability() const
{
    return data->capability;
}

// Each counter is loaded separately with relaxed order while the IO thread may be updating them,
// so the values can belong to different callbacks. After close the result is a default one.
CoreAudioHal::InputTelemetry CoreAudioHal::inputTelemetry() const
{
    InputTelemetry t;
    cookies::Entered state{data->cookie};
    if (!state)
        return t;
    const auto get = [](const std::atomic<std::uint64_t> &c) { return c.load(std::memory_order_relaxed); };
    const EndpointState &s = *state;
    t.capturePackets = get(s.capturePackets);
    t.observedFrames = get(s.observedFrames);
    t.publishedFrames = get(s.publishedFrames);
    t.flushRequested = get(s.inputFlushRequested);
    t.flushCompleted = get(s.inputFlushCompleted);
    t.privacyMuted = s.inputPrivacy.load(std::memory_order_relaxed);
    t.lastArrivalNs = get(s.lastArrivalNs);
    t.lastGapNs = get(s.lastGapNs);
    t.worstGapNs = get(s.worstGapNs);
    t.lastHostTicks = get(s.lastHostTicks);
    t.sampleDiscontinuities = get(s.sampleDiscontinuities);
    t.missingNativeSamples = get(s.missingNativeSamples);
    t.overlappingNativeSamples = get(s.overlappingNativeSamples);
    return t;
}

CoreAudioHal::OutputTelemetry CoreAudioHal::outputTelemetry() const
{
    OutputTelemetry t;
    // The entry keeps the state alive for the whole copy, since close waits for it to leave.
    cookies::Entered state{data->cookie};
    if (!state)
        return t;
    const auto get = [](const std::atomic<std::uint64_t> &c) { return c.load(std::memory_order_relaxed); };
    const EndpointState &s = *state;
    // These counters are filled by the observe call at the end of io; the others belong to the
    // endpoint state itself.
    const audio::CallbackTiming &c = s.timing;
    t.underrunFrames = get(s.underrunFrames);
    t.correctionPpm = s.correctionPpm.load(std::memory_order_relaxed);
    t.underrunCallbacks = get(s.underrunCallbacks);
    t.primingSilentFrames = get(s.primingSilentFrames);
    t.queuedFramesBeforeCallback = get(s.queuedFramesBeforeCallback);
    t.targetFrames = get(s.targetFrames);
    t.outputCallbacks = get(s.outputCallbacks);
    t.outputNativeFrames = get(s.outputNativeFrames);
    t.firstOutputArrivalNs = get(s.firstOutputArrivalNs);
    t.lastOutputArrivalNs = get(s.lastOutputArrivalNs);
    t.firstOutputArrivalFrames = get(s.firstOutputArrivalFrames);
    t.observations = get(c.observations);
    t.timedNativeFrames = get(c.nativeFrames);
    t.lastEntryNs = get(c.lastEntryNs);
    t.lastExitNs = get(c.lastExitNs);
    t.lastGapNs = get(c.lastGapNs);
    t.worstGapNs = get(c.worstGapNs);
    t.lastDurationNs = get(c.lastDurationNs);
    t.worstDurationNs = get(c.worstDurationNs);
    t.overPeriodCallbacks = get(c.overPeriodCallbacks);
    t.sampleDiscontinuities = get(c.sampleDiscontinuities);
    t.missingSamples = get(c.missingSamples);
    t.overlappingSamples = get(c.overlappingSamples);
    t.invalidSampleTimes = get(c.invalidSampleTimes);
    t.sampleBaselineResets = get(c.sampleBaselineResets);
    t.invalidHostTimes = get(c.invalidHostTimes);
    t.hostBaselineResets = get(c.hostBaselineResets);
    t.invalidDurations = get(c.invalidDurations);
    t.droppedObservations = get(c.droppedObservations);
    t.pairedTimeEpoch = get(c.pairedTimeEpoch);
    t.firstHostTicks = get(c.firstHostTicks);
    t.lastHostTicks = get(c.lastHostTicks);
    t.firstSampleTime = c.firstSampleTime.load(std::memory_order_relaxed);
    t.lastSampleTime = c.lastSampleTime.load(std::memory_order_relaxed);
    t.pairedTimeValid = c.pairedTimeValid.load(std::memory_order_relaxed);
    // The factors that turn the host tick values above into nanoseconds, copied along so that a
    // reader can convert them without asking the system.
    t.hostTimeNumer = data->timebaseNumer;
    t.hostTimeDenom = data->timebaseDenom;
    t.backlogEvents = get(s.backlog.events);
    t.backlogDroppedFrames = get(s.backlog.droppedFrames);
    t.backlogCallbacks = get(s.backlog.callbacks);
    t.backlogCutoffFrames = get(s.backlog.cutoffFrames);
    t.backlogHeaderReads = get(s.backlog.headerReads);
    t.backlogThresholdFrames = get(s.backlog.thresholdFrames);
    t.backlogAfterTrimFrames = get(s.backlog.afterTrimFrames);
    t.backlogPending = s.backlog.pending.load(std::memory_order_relaxed);
    t.shortageCallbackIndex = get(s.shortage.callbackIndex);
    t.shortageArrivalNs = get(s.shortage.arrivalNs);
    t.shortageRequestedNativeFrames = get(s.shortage.requestedNativeFrames);
    t.shortageProducedNativeFrames = get(s.shortage.producedNativeFrames);
    t.shortageQueuedEngineFramesBefore = get(s.shortage.queuedEngineFramesBefore);
    t.shortageTargetEngineFrames = get(s.shortage.targetEngineFrames);
    t.shortagePublishedEngineFramesBefore = get(s.shortage.publishedEngineFramesBefore);
    t.shortageConsumedEngineFramesBefore = get(s.shortage.consumedEngineFramesBefore);
    t.shortageFlushPendingBefore = s.shortage.flushPendingBefore.load(std::memory_order_relaxed);
    return t;
}

} // namespace parv::engine
