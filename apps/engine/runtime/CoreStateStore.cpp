// The settings store handed to a guarded write. Main thread.

#include "runtime/CoreState.h"

#include "runtime/RoutingSettingsWrite.h"

#include <QSettings>

namespace parv::engine {

QSettings &CoreState::storeForWrite()
{
    ++storeWrites;
    if (store->status() != QSettings::NoError)
        store = std::make_unique<QSettings>(store->format(), store->scope(), store->organizationName(),
                                            store->applicationName());
    return *store;
}

bool CoreState::leftoverRoutingMarkerOnly() const
{
    // Every later failure replaces the routing error with its own text.
    return !routingValid && routingError == leftoverRoutingMarkerMessage();
}

} // namespace parv::engine
