#include "plugins/PluginJob.h"

#include "plugins/IsolatedPlugin.h"

namespace parv::engine {

PluginControl::~PluginControl()
{
    // The bodies read the flag; results they still publish are never collected.
    for (const std::shared_ptr<PluginJob> &job : {running, queued})
        if (job)
            job->cancelled.store(true, std::memory_order_relaxed);
    if (const std::shared_ptr<plugins::IsolatedPlugin> handle = plugin.lock())
        handle->requestCancel();
}

} // namespace parv::engine
