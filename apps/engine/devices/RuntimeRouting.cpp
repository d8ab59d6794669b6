// The routing services the dispatcher asks, as far as they exist before workspace import and audio start.
// Main thread.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"

namespace parv::engine {

bool Runtime::workspaceCommandAllowed(const QString &op, const QJsonObject &args)
{
    if (!core_->workspaceImportRunning || op == QLatin1String("sessionSnapshot"))
        return true;
    const QString path = args.value(QStringLiteral("path")).toString();
    const bool safety = op == QLatin1String("stop") || op == QLatin1String("panic") || op == QLatin1String("shutdown")
        || (op == QLatin1String("set") && (path == QLatin1String("micMuted") || path == QLatin1String("emergency")));
    if (!safety)
        return false;
    // A safety action wins over the import.
    core_->workspaceImportRunning = false;
    qInfo("Workspace import cancelled: %s", qUtf8Printable(QStringLiteral("用户安全操作已取消工作区导入")));
    return true;
}

QJsonObject Runtime::startupPluginAdmission(const QJsonObject &)
{
    return {}; // no plug-ins or stored audio mode to admit yet
}

} // namespace parv::engine
