// The capture handle's lifecycle and its thread frame. start, stop and setSystemPreparedCallback run on the
// control thread; deliver and notifySystemPrepared on the capture thread; state and errorCode anywhere.

#include "sources/LoopbackCaptureImpl.h"

#include "base/DiscoveryMode.h"
#include "sources/ProcessTable.h"
#include "system/SystemVersion.h"
#include "thread/ThreadName.h"
#include "thread/ThreadQos.h"

#include <QDebug>

#include <chrono>
#include <system_error>
#include <thread>

namespace parv::platform {

namespace {

// Set once any capture's native release was not confirmed; never cleared while the process lives.
std::atomic<bool> captureUnconfirmed{false};
std::atomic<LoopbackCapture::Session> installedSession{nullptr};

constexpr auto StopWait = std::chrono::milliseconds(500);

// An identity counts only with a pid of at least 4, a nonzero start time and an absolute path
// without an embedded null character.
bool validIdentity(const mac::Process &process)
{
    return process.pid >= 4 && process.instanceId != 0 && process.path.startsWith('/')
           && !process.path.contains('\0');
}

} // namespace

bool LoopbackCapture::Impl::deliver(const float *frames, std::size_t frameCount)
{
    // Held for the whole sink call, so once stop has cleared the sink under this lock, no call is
    // still using the context. The mutex is not recursive: a sink that called stop on its own
    // handle would deadlock.
    const std::lock_guard<std::mutex> lock(callbackMutex);
    if (stopRequested.load() || !sink)
        return false;
    if (!sink(sinkContext, frames, frameCount)) {
        fail(StatusUnspecified);
        return false;
    }
    return true;
}

void LoopbackCapture::Impl::notifySystemPrepared()
{
    const std::lock_guard<std::mutex> lock(callbackMutex);
    if (!stopRequested.load() && sink && systemPrepared)
        systemPrepared();
}

void LoopbackCapture::Impl::keepError(std::int32_t code)
{
    // The exchange succeeds only while the code is still 0, so a StatusBadDevice followed by a
    // StatusUnspecified leaves StatusBadDevice in place.
    std::int32_t none = 0;
    errorCode.compare_exchange_strong(none, code);
}

void LoopbackCapture::Impl::fail(std::int32_t code)
{
    // The code is stored before the state, so a thread that sees CaptureError from this call finds
    // the reason already there.
    keepError(code);
    state.exchange(CaptureError);
}

void LoopbackCapture::Impl::markUnconfirmed()
{
    // The first flag belongs to this handle and keeps stop from reporting CaptureStopped; the
    // second is shared by the process and makes start refuse on every handle.
    teardownUnconfirmed.store(true);
    captureUnconfirmed.store(true);
}

void LoopbackCapture::Impl::run(const LoopbackConfig &config)
{
    pthread_setname_np("parv-capture");
    // A refused priority is only logged; the capture still runs.
    if (const int result = pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0); result != 0)
        qWarning("Mac capture: cannot set audio delivery QoS %d", result);
    if (systemVersionAtLeast(14, 2)) {
        if (const Session session = LoopbackCapture::session())
            session(*this, config);
    } else {
        fail(StatusUnsupported);
    }
    {
        // Setting the flag under the mutex keeps stop from missing the change between testing it
        // and going to sleep. The thread's own shared pointer keeps the mutex and the signal alive
        // even if the handle is already gone.
        const std::lock_guard<std::mutex> lock(lifecycleMutex);
        threadExited = true;
    }
    exitSignal.notify_all();
}

LoopbackCapture::LoopbackCapture() : impl(std::make_shared<Impl>()) {}

LoopbackCapture::~LoopbackCapture()
{
    stop();
}

bool LoopbackCapture::start(const LoopbackConfig &config, CaptureSink sink, void *context)
{
    if (!sink || !systemVersionAtLeast(14, 2) || (!config.processScope && !config.systemScope))
        return false;
    if (discovery::isolated())
        qFatal("Native device access forbidden in regression fixture: %s", "Mac LoopbackCapture::start");
    LoopbackConfig copy = config;
    if (copy.processScope) {
        const mac::Process process = mac::identity(copy.pid);
        if (!validIdentity(process) || !safeProcess(copy.pid))
            return false;
        const std::wstring path = QString::fromUtf8(process.path).toStdWString();
        // An empty identity or a zero instanceId matches whatever runs as the pid; a filled one
        // must match exactly, which catches a pid that has passed to another process.
        if ((!copy.identity.empty() && copy.identity != path)
            || (copy.instanceId != 0 && copy.instanceId != process.instanceId))
            return false;
        // The thread's copy names the process verified here, even where the caller left these
        // fields open.
        copy.identity = path;
        copy.instanceId = process.instanceId;
    }
    // This must run before lifecycleMutex is taken, because stop locks it too.
    stop();
    std::unique_lock<std::mutex> lifecycle(impl->lifecycleMutex);
    // After a stop that timed out, the old thread may still be using this state, so it must not be
    // reset for a new run. stop has already kept an error code by then, so fail changes only the
    // state.
    if (!impl->threadExited || impl->teardownUnconfirmed.load() || captureUnconfirmed.load()) {
        impl->fail(StatusIllegalOperation);
        return false;
    }
    impl->stopRequested.exchange(false);
    impl->errorCode.exchange(0);
    impl->state.exchange(CaptureStarting);
    {
        const std::lock_guard<std::mutex> lock(impl->callbackMutex);
        impl->sink = sink;
        impl->sinkContext = context;
    }
    // The new thread can report its exit only after taking lifecycleMutex, which is held until
    // start returns, so even a very short run cannot have its report overwritten here.
    impl->threadExited = false;
    bool created = session() != nullptr;
    if (created) {
        try {
            // The thread is detached and never joined; threadExited is the only sign that it has
            // finished.
            std::thread([shared = impl, copy] { shared->run(copy); }).detach();
        } catch (const std::system_error &) {
            created = false; // the platform refused another thread
        }
    }
    if (!created) {
        // Without this, the next stop would wait 500 ms for a thread that does not exist and then
        // mark the capture as unconfirmed.
        impl->threadExited = true;
        {
            const std::lock_guard<std::mutex> lock(impl->callbackMutex);
            impl->sink = nullptr;
            impl->sinkContext = nullptr;
        }
        impl->fail(StatusUnspecified);
        return false;
    }
    return true;
}

void LoopbackCapture::stop()
{
    // The flag is raised before waiting for callbackMutex, so a deliver that gets the lock first
    // already refuses its frames.
    impl->stopRequested.exchange(true);
    {
        const std::lock_guard<std::mutex> lock(impl->callbackMutex);
        impl->sink = nullptr;
        impl->sinkContext = nullptr;
    }
    std::unique_lock<std::mutex> lifecycle(impl->lifecycleMutex);
    // The condition is tested before sleeping, so a stop with no thread running returns at once.
    const bool exited = impl->exitSignal.wait_for(lifecycle, StopWait, [this] { return impl->threadExited; });
    if (exited) {
        // An unconfirmed teardown keeps the state it already has, even though the thread has
        // exited.
        if (!impl->teardownUnconfirmed.load())
            impl->state.exchange(CaptureStopped);
        return;
    }
    impl->markUnconfirmed();
    impl->fail(StatusUnspecified);
}

void LoopbackCapture::setSystemPreparedCallback(std::function<void()> callback)
{
    const std::lock_guard<std::mutex> lock(impl->callbackMutex);
    impl->systemPrepared = std::move(callback);
}

std::int32_t LoopbackCapture::state() const
{
    return impl->state.load();
}

std::int32_t LoopbackCapture::errorCode() const
{
    return impl->errorCode.load();
}

bool LoopbackCapture::restartRequired()
{
    return captureUnconfirmed.load();
}

void LoopbackCapture::setSession(Session session)
{
    installedSession.store(session);
}

LoopbackCapture::Session LoopbackCapture::session()
{
    return installedSession.load();
}

} // namespace parv::platform
