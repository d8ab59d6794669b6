#pragma once

// The plug-in host's side of a plug-in scan: the published scan state, the watcher of the one background
// scan task and the cancel flag of the latest scan. Main thread; the task holds its own flag.

#include "runtime/PluginHost.h"

#include <QFutureWatcher>
#include <QJsonObject>

#include <atomic>
#include <memory>

namespace parv::engine {

struct PluginHost::PluginScan {
    QJsonObject state; // {"busy": true, "results": []} while running, then the task's result
    QFutureWatcher<QJsonObject> *watcher = nullptr; // child of the runtime
    std::shared_ptr<std::atomic<bool>> cancel;
};

} // namespace parv::engine
