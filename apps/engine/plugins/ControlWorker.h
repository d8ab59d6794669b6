#pragma once

#include <atomic>

namespace parv::plugins {

// One plug-in control thread. So far only the count of live ones exists, which the exit routine waits on.
class ControlWorker
{
public:
    static std::atomic<int> active_; // live plug-in control threads in this process
};

} // namespace parv::plugins
