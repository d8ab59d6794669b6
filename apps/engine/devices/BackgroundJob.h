#pragma once

// A job on a thread of its own whose result is handed to a receiver on the main thread: the device check's
// inventory and the external-source enumeration. The result, and whether anyone still waits for it, sit in a
// mailbox under one std::mutex. The job thread holds it while it stores the result and posts the delivery; the
// main thread takes it before it reads either. So every hand-over is ordered by a lock the thread sanitizer
// sees. Qt comes uninstrumented, and its thread pool's own bookkeeping and its future's result hand-over are
// ordered only by Qt's locks, which the sanitizer cannot see; a plain thread per job has neither, and starting
// one costs far less than the device reads of a job. Main thread, except the job.

#include "thread/ThreadName.h"

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace parv::engine {

namespace detail {
// One lock for every mailbox: a delivery takes it before it reads anything, its own captures included.
std::mutex &backgroundJobLock();
} // namespace detail

template <typename T>
class BackgroundJob {
public:
    // Gets the job's result on the main thread; nullopt when the job threw or no thread could be started.
    using Receiver = std::function<void(std::optional<T>)>;

    // The job threads' name says which job they run.
    explicit BackgroundJob(const char *threadName = "parv-job") : threadName_(threadName) {}
    ~BackgroundJob() { detach(); }
    BackgroundJob(const BackgroundJob &) = delete;
    BackgroundJob &operator=(const BackgroundJob &) = delete;

    // A job was started and its result is neither delivered nor dropped.
    bool busy() const { return box_ != nullptr; }

    // Runs job() on a new thread, then receive(result) on context's thread, unless detach() came first. The
    // owner detaches (or goes) before context goes. One job at a time: false, nothing started, while busy.
    template <typename Job>
    bool start(QObject *context, Job job, Receiver receive)
    {
        if (box_)
            return false;
        auto box = std::make_shared<Box>();
        box->context = context;
        box->owner = this;
        box->receive = std::move(receive);
        std::lock_guard lock(detail::backgroundJobLock());
        box_ = box;
        try {
            std::thread([box, job = std::move(job), name = threadName_]() mutable {
                pthread_setname_np(name);
                run(box, job);
            }).detach();
        } catch (const std::system_error &) {
            post(box); // delivers nullopt
        }
        return true;
    }

    // Drops the running job's result: the receiver is never called. The job itself runs to its end.
    void detach()
    {
        if (!box_)
            return;
        std::lock_guard lock(detail::backgroundJobLock());
        box_->context = nullptr;
        box_->receive = nullptr; // what it holds goes here, not on the job thread
        box_.reset();
    }

private:
    struct Box {
        QObject *context = nullptr;     // null once nobody waits: the job then posts nothing
        BackgroundJob *owner = nullptr; // valid while context is set
        std::optional<T> result;
        Receiver receive;               // main thread only
    };

    template <typename Job>
    static void run(const std::shared_ptr<Box> &box, Job &job)
    {
        std::optional<T> result;
        try {
            result.emplace(job());
        } catch (...) {
            result.reset();
        }
        std::lock_guard lock(detail::backgroundJobLock());
        if (!box->context)
            return;
        box->result = std::move(result);
        post(box);
    }

    // Under the lock. Qt allocates the posted call here and frees it after deliver took the lock.
    static void post(const std::shared_ptr<Box> &box)
    {
        QMetaObject::invokeMethod(box->context, [box] { deliver(box); }, Qt::QueuedConnection);
    }

    // The posted call. It takes the lock before it reads box, written by the job thread with the call itself.
    static void deliver(const std::shared_ptr<Box> &box)
    {
        std::unique_lock lock(detail::backgroundJobLock());
        if (!box->context)
            return; // detached after the job posted
        box->context = nullptr;
        std::optional<T> result = std::move(box->result);
        Receiver receive = std::move(box->receive);
        BackgroundJob *owner = box->owner;
        lock.unlock();
        owner->box_.reset(); // not busy: the receiver may start the next job
        receive(std::move(result));
    }

    const char *threadName_;
    std::shared_ptr<Box> box_; // the running job's mailbox, else null
};

} // namespace parv::engine
