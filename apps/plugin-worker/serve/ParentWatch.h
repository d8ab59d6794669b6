#pragma once

// Ends the worker with exit code 7 the moment the engine's end of the control socket goes away, even
// while the main thread is stuck inside a plug-in call. Never consumes data.

#include <atomic>
#include <thread>

namespace parv::plugin {

class ParentWatch {
public:
    explicit ParentWatch(int controlFd);
    ~ParentWatch(); // stops and joins the thread

private:
    void run();
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace parv::plugin
