// The routing services the dispatcher asks before a workspace import and audio start exist.
// Main thread.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"

namespace parv::engine {

bool Runtime::workspaceCommandAllowed(const QString &, const QJsonObject &)
{
    return !core_->workspaceImportRunning;
}

QJsonObject Runtime::startupPluginAdmission(const QJsonObject &)
{
    return {}; // no plug-ins or stored audio mode to admit yet
}

} // namespace parv::engine
