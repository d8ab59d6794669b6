// Builds the OBS link and the trusted resource store, reports their changes, and starts the 100 ms native
// poll. Main thread.

#include "runtime/RuntimeServices.h"

#include "base/StorageLocation.h"
#include "runtime/CoreState.h"
#include "effects/Settings.h"

namespace parv::engine {

// The engine's catalogue is empty; the store still checks and creates its root.
Runtime::Services::Services()
    : resources(parv::storage::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/resources-v1"), {})
{
    nativePoll.setInterval(100);
}

void Runtime::startServices()
{
    connect(&services_->obs, &ObsConnection::changed, this, [this] {
        ++services_->obsChanges;
        broadcast(false);
    });
    connect(&services_->resources, &ResourceService::changed, this, [this] {
        ++services_->resourceChanges;
        broadcast(false);
    });
    connect(&services_->nativePoll, &QTimer::timeout, this, [this] {
        pollNative();
        broadcast(false);
    });
    services_->nativePoll.start();
}

ObsConnection &Runtime::obs()
{
    return services_->obs;
}

const Runtime::Services &Runtime::services() const
{
    return *services_;
}

ResourceService &Runtime::resources()
{
    return services_->resources;
}

} // namespace parv::engine
