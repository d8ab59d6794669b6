#pragma once

// The tests' one way into the plug-in host's tables: to plant instances, jobs, a capture, a transfer or a
// scene store that sets up a case, and to look at them afterwards.

#include "runtime/PluginHost.h"

namespace parv::engine {

struct PluginHost::TestAccess
{
    PluginHost &host;

    explicit TestAccess(Runtime &runtime) : host(runtime.pluginHost()) {}

    Instances &instances() const { return host.instances_; }
    std::map<quint64, std::shared_ptr<PluginJob>> &jobs() const { return host.jobs_; }
    std::shared_ptr<PluginCapture> &capture() const { return host.capture_; }
    std::unique_ptr<SourceTransfer> &transfer() const { return host.transfer_; }
    std::shared_ptr<PluginSceneStore> &sceneStore() const { return host.sceneStore_; }
    bool &captureHandedOver() const { return host.captureDone_; }
    bool &sceneStoredByCapture() const { return host.sceneAlreadyStored_; }
    quint64 &sessionGeneration() const { return host.sessionGeneration_; }
    PluginRecoveryProgress &recoveryProgress() const { return host.recoveryProgress_; }
};

using PluginHostAccess = PluginHost::TestAccess;

} // namespace parv::engine
