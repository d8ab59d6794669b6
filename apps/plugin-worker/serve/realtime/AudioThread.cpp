// The worker's audio thread: takes packets from the input queue, runs the plug-in on each and answers on
// the output queue. No lock, no allocation (both packets live on this stack); the only system call is
// the 1 ms sleep while held or starved. Every error sets Faulted and the hold, so the engine hears
// silence and replaces the worker.

#include "serve/WorkerService.h"
#include "serve/realtime/PacketStep.h"

#include "thread/ThreadName.h"
#include "thread/ThreadQos.h"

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
    pthread_setname_np("parv-audio");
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

        if (servePacket(shared_, plugin_, in, out, expected) == PacketStep::Empty)
            sleepOneMillisecond();
    }
    shared_.holdAcknowledged.store(1, std::memory_order_release);
}

} // namespace parv::plugin
