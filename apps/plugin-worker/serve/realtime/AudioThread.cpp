// The worker's audio thread: takes packets from the input queue, runs the plug-in on each and answers on
// the output queue. No lock, no allocation (both packets live on this stack); the only system call is
// the 1 ms sleep while held or starved. Every error sets Faulted and the hold, so the engine hears
// silence and replaces the worker.

#include "serve/WorkerService.h"

#include "thread/ThreadQos.h"

#include <cmath>
#include <cstring>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace parv::plugin {

using namespace protocol;

namespace {

void sleepOneMillisecond() noexcept
{
    timespec const interval{0, 1000000};
    ::nanosleep(&interval, nullptr);
}

} // namespace

void WorkerService::audioLoop() noexcept
{
    SchedulingRecord record;
    qos_class_t qosClass = 0;
    int relative = 0;
    record.beforeGetResult = pthread_get_qos_class_np(pthread_self(), &qosClass, &relative);
    record.beforeClass = std::int32_t(qosClass);
    record.beforeRelativePriority = relative;
    record.setResult = pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0);
    record.afterGetResult = pthread_get_qos_class_np(pthread_self(), &qosClass, &relative);
    record.afterClass = std::int32_t(qosClass);
    record.afterRelativePriority = relative;
    record.threadId = std::uint64_t(::syscall(SYS_gettid));
    scheduling_ = record;
    ready_.store(true, std::memory_order_release); // the record above is complete

    AudioPacket in;
    AudioPacket out;
    std::memset(&in, 0, sizeof in);
    std::memset(&out, 0, sizeof out);
    auto fault = [this] {
        shared_.state.exchange(std::uint32_t(WorkerState::Faulted), std::memory_order_acq_rel);
        shared_.holdRequest.store(1, std::memory_order_release);
    };

    std::uint64_t expected = 1;
    while (shared_.stop.load(std::memory_order_acquire) == 0) {
        if (!sharedIdentityValid(shared_)) {
            shared_.state.exchange(std::uint32_t(WorkerState::Faulted), std::memory_order_acq_rel);
            break;
        }
        if (shared_.holdRequest.load(std::memory_order_acquire) != 0) {
            std::uint64_t const requested = flushRequested_.load(std::memory_order_acquire);
            if (requested != flushApplied_.load(std::memory_order_relaxed)) {
                flushFailed_.store(!plugin_.flushParameters(), std::memory_order_relaxed);
                flushApplied_.store(requested, std::memory_order_release); // publishes flushFailed_
            }
            shared_.holdAcknowledged.store(1, std::memory_order_release);
            sleepOneMillisecond();
            expected = 1;
            continue;
        }
        shared_.holdAcknowledged.store(0, std::memory_order_release);

        int const popped = pop(shared_.input, in);
        if (popped == QueueDamaged) {
            fault();
            continue;
        }
        if (popped == QueueEmpty) {
            sleepOneMillisecond();
            continue;
        }
        // Checks on our copy only: the engine may rewrite the slot at any time.
        std::uint32_t const quantum = shared_.quantum.load(std::memory_order_acquire);
        if (in.sequence != expected || in.frames != quantum || in.reserved != 0 || quantum < 1
            || quantum > MaxPacketFrames) {
            fault();
            continue;
        }
        int const frames = int(in.frames);
        if (!plugin_.process(in.main, in.sidechain, out.main, frames)) {
            std::uint32_t const flags = plugin_.restartFlags();
            shared_.restartFlags.store(flags, std::memory_order_release);
            // Only a clean plug-in waiting for an I/O or latency change may restart; anything else faulted.
            if (!plugin_.faulted() && (flags & (RestartIoChanged | RestartLatencyChanged))) {
                std::uint32_t current = shared_.state.load(std::memory_order_acquire);
                while (current != std::uint32_t(WorkerState::Faulted)
                    && !shared_.state.compare_exchange_weak(current, std::uint32_t(WorkerState::RestartRequested),
                        std::memory_order_acq_rel)) {
                }
            } else {
                shared_.state.exchange(std::uint32_t(WorkerState::Faulted), std::memory_order_acq_rel);
            }
            shared_.holdRequest.store(1, std::memory_order_release);
            continue;
        }
        bool finite = true;
        for (int i = 0; i < frames * 2; ++i)
            finite &= std::isfinite(out.main[i]);
        if (!finite) {
            fault();
            continue;
        }
        out.sequence = expected;
        out.frames = in.frames;
        out.reserved = 0;
        int const pushed = push(shared_.output, out);
        if (pushed == QueueDamaged) {
            fault();
            continue;
        }
        if (pushed == QueueFull && shared_.holdRequest.load(std::memory_order_acquire) == 0) {
            fault();
            continue;
        }
        shared_.tailFrames.store(plugin_.tailFrames(), std::memory_order_relaxed);
        ++expected;
        shared_.processedPackets.fetch_add(1, std::memory_order_acq_rel);
    }
    shared_.holdAcknowledged.store(1, std::memory_order_release);
}

} // namespace parv::plugin
