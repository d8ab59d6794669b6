// The global dispatch queue: one detached worker thread, started on first use, alive for the process.

#include "hostrt/Dispatch.h"
#include "thread/ThreadName.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

struct ParvDispatchQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<dispatch_function_t, void *>> work;
    bool running = false; // the worker is inside a work item
    bool started = false;
};

namespace {

ParvDispatchQueue &globalQueue()
{
    // Never destroyed: the worker may still run while the process runs its exit handlers.
    static ParvDispatchQueue *q = new ParvDispatchQueue;
    return *q;
}

void runWorker(ParvDispatchQueue *q)
{
    pthread_setname_np("parv-dispatch");
    std::unique_lock lock(q->mutex);
    for (;;) {
        q->changed.wait(lock, [&] { return !q->work.empty(); });
        auto [work, context] = q->work.front();
        q->work.pop_front();
        q->running = true;
        lock.unlock();
        work(context);
        lock.lock();
        q->running = false;
        q->changed.notify_all();
    }
}

} // namespace

extern "C" {

dispatch_queue_t dispatch_get_global_queue(long, unsigned long)
{
    return &globalQueue();
}

void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work)
{
    if (!queue || !work)
        return;
    std::lock_guard lock(queue->mutex);
    if (!queue->started) {
        std::thread(runWorker, queue).detach();
        queue->started = true;
    }
    queue->work.emplace_back(work, context);
    queue->changed.notify_all();
}

void ParvDispatch_Drain()
{
    ParvDispatchQueue &q = globalQueue();
    std::unique_lock lock(q.mutex);
    q.changed.wait(lock, [&] { return q.work.empty() && !q.running; });
}

} // extern "C"
