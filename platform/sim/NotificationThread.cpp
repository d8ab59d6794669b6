// The simulator's one notification thread under the real-time clock: property listeners run on it, as
// Core Audio runs them on a notification thread of its own, never on the thread that made the change.
// The changing thread waits until its notifications were delivered, so a test still sees them once the
// change returns; a change made by a listener itself is queued behind the batch being delivered.

#include "sim/SimulatorState.h"
#include "thread/ThreadName.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace parv::platform::sim::detail {

namespace {

struct Notifier {
    std::mutex mutex;
    std::condition_variable posted;    // a batch waits
    std::condition_variable delivered; // a batch or one listener call finished
    std::deque<std::vector<PendingNotification>> batches;
    std::uint64_t postedCount = 0, deliveredCount = 0;
    pid_t process = 0; // the process whose thread serves this state; another one (a fork) starts its own
    // The listener being called, so a removal can wait for it.
    AudioObjectPropertyListenerProc currentProc = nullptr;
    void *currentData = nullptr;
};

// Never destroyed (the thread outlives exit handlers); replaced whole in a forked child, whose copy of the
// mutex may have been held by a thread that the child does not have. Made on first use, so that no order
// of static initialisation matters.
Notifier *&notifierState()
{
    static Notifier *state = [] {
        pthread_atfork([] { notifierState()->mutex.lock(); }, [] { notifierState()->mutex.unlock(); },
            [] { notifierState() = new Notifier; });
        return new Notifier;
    }();
    return state;
}

thread_local bool onNotificationThread = false;

bool stillListening(const Listener &l)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return std::any_of(r.listeners.begin(), r.listeners.end(), [&](const Listener &o) {
        return o.object == l.object && o.proc == l.proc && o.clientData == l.clientData
            && o.address.mSelector == l.address.mSelector && o.address.mScope == l.address.mScope
            && o.address.mElement == l.address.mElement;
    });
}

void serve(Notifier *n)
{
    pthread_setname_np("parv-notify");
    onNotificationThread = true;
    std::unique_lock lock(n->mutex);
    for (;;) {
        n->posted.wait(lock, [&] { return !n->batches.empty(); });
        std::vector<PendingNotification> batch = std::move(n->batches.front());
        n->batches.pop_front();
        for (const PendingNotification &c : batch) {
            // Marked before the registration is checked: a removal that missed the check waits for the call.
            n->currentProc = c.listener.proc;
            n->currentData = c.listener.clientData;
            lock.unlock();
            if (stillListening(c.listener))
                c.listener.proc(c.what.object, 1, &c.what.address, c.listener.clientData);
            lock.lock();
            n->currentProc = nullptr;
            n->currentData = nullptr;
            n->delivered.notify_all();
        }
        ++n->deliveredCount;
        n->delivered.notify_all();
    }
}

} // namespace

void deliverOnNotificationThread(std::vector<PendingNotification> calls)
{
    Notifier *n = notifierState();
    std::unique_lock lock(n->mutex);
    if (n->process != getpid()) {
        n->process = getpid();
        std::thread(serve, n).detach();
    }
    n->batches.push_back(std::move(calls));
    const std::uint64_t mine = ++n->postedCount;
    n->posted.notify_one();
    if (onNotificationThread)
        return;
    n->delivered.wait(lock, [&] { return n->deliveredCount >= mine; });
}

void waitListenerIdle(AudioObjectPropertyListenerProc proc, void *clientData)
{
    if (onNotificationThread)
        return;
    Notifier *n = notifierState();
    std::unique_lock lock(n->mutex);
    n->delivered.wait(lock, [&] { return n->currentProc != proc || n->currentData != clientData; });
}

} // namespace parv::platform::sim::detail
