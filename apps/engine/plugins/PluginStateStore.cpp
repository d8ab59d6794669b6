#include "plugins/PluginStateStore.h"

#include "control/StorageLocation.h"

namespace parv::plugins {

QString PluginStateStore::defaultRoot()
{
    return storage::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Parv/PluginState/v1");
}

} // namespace parv::plugins
