#pragma once

// How a plug-in's reported state reads to the engine: a playing status, a hard fault, a latched crash-safety
// fault. Pure; any thread.

#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginRunSafety.h"

namespace parv::engine {

inline bool playingStatus(plugins::PluginStatus status)
{
    return status == plugins::PluginStatus::Ready || status == plugins::PluginStatus::Paused
           || status == plugins::PluginStatus::Late;
}

inline bool hardFaultStatus(plugins::PluginStatus status)
{
    return status == plugins::PluginStatus::Crashed || status == plugins::PluginStatus::ProtocolError
           || status == plugins::PluginStatus::ProcessingError || status == plugins::PluginStatus::DeadlineOverload;
}

inline bool runSafetyFaulted(const PluginRunSafety *journal)
{
    return journal && journal->faulted && journal->faulted->load(std::memory_order_acquire); // set by the watcher
}

} // namespace parv::engine
