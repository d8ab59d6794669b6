#pragma once

// The private state of one capture handle, shared by the handle and its capture thread, and what the
// thread's session may do with it. The session writes the states 2, 4, 5 and 6 by exchange and the error
// code only from 0, reads stopRequested to end its loops, hands frames only through deliver and the
// prepared notice only through notifySystemPrepared.

#include "sources/LoopbackCapture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace parv::platform {

class LoopbackCapture::Impl {
public:
    // Capture thread: calls the sink under callbackMutex unless a stop was asked or no sink is installed;
    // a sink that refuses fails the run ('what', state 4). False when nothing was delivered or it failed.
    bool deliver(const float *frames, std::size_t frameCount);
    // Capture thread: runs the prepared callback under callbackMutex when a sink is installed and no stop
    // was asked.
    void notifySystemPrepared();
    // Keeps the run's first error code: a later error of the same run is dropped.
    void keepError(std::int32_t code);
    // keepError, then state 4.
    void fail(std::int32_t code);
    // This capture's native resources were not confirmed released: nothing more is released, and no
    // capture of the process starts again.
    void markUnconfirmed();
    // The thread frame: quality of service, the session, then the exit report.
    void run(const LoopbackConfig &config);

    // Sequentially consistent: read without locks by the control, capture, monitor and producer threads.
    std::atomic<std::int32_t> state{CaptureStopped};
    std::atomic<std::int32_t> errorCode{0};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> teardownUnconfirmed{false};
    std::mutex callbackMutex;  // guards sink, sinkContext and systemPrepared
    std::mutex lifecycleMutex; // guards threadExited; taken before callbackMutex where both are held
    std::condition_variable exitSignal;
    CaptureSink sink = nullptr;
    void *sinkContext = nullptr;
    bool threadExited = true;
    std::function<void()> systemPrepared;
};

} // namespace parv::platform
