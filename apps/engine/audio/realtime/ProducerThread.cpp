// Producer thread: the host's own 48 kHz time line on the steady clock. Each tick applies the queued
// commands, lets the devices settle their flushes, renders what is due and sleeps on the wake semaphore
// until the next deadline, waking early only to apply commands. After the work interval is created it
// takes no lock and allocates nothing; the semaphore wait is its only block. A hand-driven host (a test on
// the simulator's manual clock) runs the same tick on the test's thread, at the instants the test gives.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/realtime/AnalysisPass.h"
#include "audio/CoreAudioHal.h"
#include "audio/EndpointTransport.h"
#include "audio/realtime/MacAudioWorkInterval.h"
#include "audio/realtime/ProducerSchedule.h"
#include "audio/realtime/SteadySemaphore.h"
#include "base/DiscoveryMode.h"
#include "thread/ThreadName.h"
#include "thread/ThreadQos.h"
#include "time/MachTime.h"

#include <limits>
#include <optional>

namespace parv::engine {

namespace {

using namespace private_audio;

// Only the producer writes the statistics; the status reads them at any time, each word on its own.
void saturatingIncrement(std::atomic<std::uint64_t> &counter)
{
    std::uint64_t const value = counter.load(std::memory_order_relaxed);
    if (value != std::numeric_limits<std::uint64_t>::max())
        counter.store(value + 1, std::memory_order_relaxed);
}

void sample(std::atomic<std::uint64_t> &samples, std::atomic<std::uint64_t> &worst, std::atomic<std::uint64_t> &over,
    std::uint64_t valueUs, std::uint64_t periodUs)
{
    saturatingIncrement(samples);
    if (valueUs > worst.load(std::memory_order_relaxed))
        worst.store(valueUs, std::memory_order_relaxed);
    if (valueUs > periodUs)
        saturatingIncrement(over);
}

} // namespace

bool WasapiAudio::Data::stopPending() const
{
    // Acquire: a stop request comes with nothing else to see; the flag alone decides.
    return (stopContext && stopContext->requested()) || stopRequest.load(std::memory_order_acquire);
}

std::int64_t WasapiAudio::Data::producerNowNs() const
{
    return handDriven ? handNowNs : steadyNowNs();
}

void WasapiAudio::Data::applyCommandsTimed()
{
    std::int64_t const began = producerNowNs();
    applyCommands();
    sample(timing.commandSamples, timing.worstCommandUs, timing.commandsOverPeriod,
        std::uint64_t(producerNowNs() - began) / 1000u, tickPeriodUs);
}

WasapiAudio::Data::TickOutcome WasapiAudio::Data::tick(MacAudioWorkInterval *interval, std::int64_t deadline)
{
    std::uint32_t const block = interval && interval->begin() ? workIntervalBlock : nominalBlock;
    tickPeriodUs = nominalPeriodUs(block);
    nominalBlockFrames.store(block, std::memory_order_relaxed);
    ready.store(true, std::memory_order_release); // release: the start's wait sees the loop entered

    std::int64_t const tickStart = producerNowNs();
    sample(timing.wakeSamples, timing.worstWakeLatenessUs, timing.wakesOverPeriod,
        latenessUs(tickStart, deadline), tickPeriodUs);
    applyCommandsTimed();
    if (stopPending())
        return {false, block, tickStart};

    if (currentOutputPlan) {
        for (auto const &path : currentOutputPlan->paths)
            path->synchronizeFlush();
    }
    if (currentInputPlan) {
        for (auto const &path : currentInputPlan->paths) {
            if (path->device)
                path->device->synchronizeInputConsumer();
        }
    }

    std::int64_t const now = producerNowNs();
    std::int64_t const elapsed = now - clockMark;
    clockMark = now;
    clockMarkUptimeNs = handDriven ? std::uint64_t(handNowNs) : clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    bool const gate = renderGateOpen(sharedGraphEntry, graph != nullptr, currentOutputPlan != nullptr,
        currentInputPlan != nullptr, mode.load(std::memory_order_relaxed) == WasapiAudio::Shared);
    double headroom = std::numeric_limits<double>::infinity();
    if (currentOutputPlan) {
        for (auto const &path : currentOutputPlan->paths) {
            if (path->device)
                headroom = std::min(headroom, path->device->outputHeadroomFrames());
        }
    }
    TickPlan const plan = planTick({elapsed, carry, block, gate, headroom});
    carry = plan.carry;
    // The frames rendered now end where the time line stood less what it carries on (a part of a frame,
    // or the backlog a late tick catches up over the next ones).
    clockMarkUptimeNs -= std::uint64_t(std::clamp(carry, 0.0, catchUpLimitFrames) * 1e9 / producerRate);
    if (plan.catchUpReset) {
        if (currentOutputPlan) {
            // Relaxed: the render issues the request on this thread; a sender reads it after the acknowledgement.
            for (OutputRoute const &route : currentOutputPlan->routes)
                route.path->flushRequested.fetch_add(1, std::memory_order_relaxed);
        }
        // The inputs went on capturing through the stall: they start afresh as well, or every microphone
        // would stay late by the stall for minutes while the drift correction (at most 0.2 %) drains it.
        if (currentInputPlan) {
            for (auto const &group : currentInputPlan->groups) {
                InputPath &input = *group->path;
                if (input.device) // relaxed: read by this thread's input reading, and by a sender after the ack
                    input.flushToken.store(input.device->requestFlush(0), std::memory_order_relaxed);
            }
        }
        timing.catchUpResets.fetch_add(1, std::memory_order_relaxed);
    }
    // A backlog no output covers is rendered at once (at most 4096 frames), in blocks no larger than a
    // tick's, which is what a session graph is prepared for; a stop asked meanwhile ends it between blocks.
    for (std::uint32_t done = 0; done < plan.frames && !stopPending();) {
        std::uint32_t const chunk = std::min(plan.frames - done, maxTickFrames);
        owedFrames = std::max(carry, 0.0) + double(plan.frames - done - chunk);
        if (!process(chunk)) {
            stopRequest.store(true, std::memory_order_release);
            break;
        }
        done += chunk;
    }
    if (interval)
        interval->finish();
    sample(timing.dispatchSamples, timing.worstDispatchUs, timing.dispatchesOverPeriod,
        std::uint64_t(producerNowNs() - tickStart) / 1000u, tickPeriodUs);
    return {true, block, now};
}

void WasapiAudio::Data::leaveTimeLine(std::optional<MacAudioWorkInterval> &interval)
{
    // Silence first, then say so: whoever sees the running flag clear finds every path already inactive.
    if (currentOutputPlan) {
        for (OutputRoute const &route : currentOutputPlan->routes) {
            route.path->active.store(false, std::memory_order_release);
            if (route.path->device)
                route.path->device->revoke();
        }
    }
    if (currentInputPlan) {
        for (auto const &group : currentInputPlan->groups)
            group->path->active.store(false, std::memory_order_release);
    }
    interval.reset();
    ready.store(false, std::memory_order_release);
    sessionRoutingReady.store(false, std::memory_order_release);
    runningFlag.store(false, std::memory_order_release);
}

void WasapiAudio::Data::runHal()
{
    pthread_setname_np("parv-producer");
    qosSetResult.store(pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0), std::memory_order_relaxed);
    qos_class_t qos = 0;
    pthread_get_qos_class_np(pthread_self(), &qos, nullptr);
    qosClass.store(qos, std::memory_order_relaxed);

    if (stopPending()) {
        runningFlag.store(false, std::memory_order_release);
        return;
    }

    // An isolated test run keeps its hands off the scheduler: no work interval at all.
    std::optional<MacAudioWorkInterval> interval;
    if (!parv::discovery::isolated())
        interval.emplace(telemetry, MacAudioPeriod{2500, 1500, 2500});

    tickPeriodUs = nominalPeriodUs(nominalBlock);
    std::int64_t deadline = steadyNowNs();
    clockMark = deadline;
    carry = 0.0;
    // Acquire on the running flag: the start's store comes with the state it prepared.
    while (runningFlag.load(std::memory_order_acquire) && !stopPending()) {
        TickOutcome const outcome = tick(interval ? &*interval : nullptr, deadline);
        if (!outcome.carryOn)
            break;
        deadline = nextDeadline(deadline, outcome.block, outcome.now);
        while (!stopPending() && steadyNowNs() < deadline) {
            if (!wake.acquireUntil(deadline))
                break;
            applyCommandsTimed();
        }
    }
    leaveTimeLine(interval);
}

void WasapiAudio::Data::enterHandTimeLine(std::int64_t nowNs)
{
    handNowNs = nowNs;
    tickPeriodUs = nominalPeriodUs(nominalBlock);
    clockMark = nowNs;
    carry = 0.0;
}

void WasapiAudio::Data::tickByHand(std::int64_t nowNs)
{
    // The loop's condition and its end, as the thread meets them, around one tick on the test's time line.
    if (!runningFlag.load(std::memory_order_acquire))
        return;
    std::optional<MacAudioWorkInterval> none;
    if (stopPending()) {
        leaveTimeLine(none);
        return;
    }
    handNowNs = std::max(handNowNs, nowNs);
    if (!tick(nullptr, handNowNs).carryOn || stopPending()) {
        leaveTimeLine(none);
        return;
    }
    // The analysis thread's pass, at once: spectra follow the same steps as the sound.
    if (handAnalysis)
        private_audio::analysisPass(analysisBlocks, spectra, *handAnalysis);
}

} // namespace parv::engine
