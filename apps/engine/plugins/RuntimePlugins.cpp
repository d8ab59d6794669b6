// The plug-in operations and the plug-in state capture before any plug-in can be hosted. Main thread.

#include "runtime/Runtime.h"

#include "control/Reply.h"
#include "runtime/CoreState.h"

#include <QStringList>

namespace parv::engine {

QJsonObject Runtime::pluginCommand(const QString &op, const QJsonObject &)
{
    static const QStringList known{QStringLiteral("pluginScan"),     QStringLiteral("pluginScanCancel"),
                                   QStringLiteral("pluginEditor"),   QStringLiteral("pluginRecover"),
                                   QStringLiteral("pluginStateSave"), QStringLiteral("pluginParameter")};
    if (known.contains(op))
        return reply(false, QStringLiteral("不支持的操作：") + op);
    return reply(false, QStringLiteral("未知插件操作"));
}

// With no plug-in instance there is nothing to capture: the operation re-enters the dispatcher at once.
QJsonObject Runtime::capturePlugins(const QString &op, const QJsonObject &args)
{
    core_->captureDone = true;
    QJsonObject inner = command(op, args);
    core_->captureDone = false;
    core_->sceneAlreadyStored = false;
    if (op == QLatin1String("shutdown") && inner.value(QStringLiteral("ok")).toBool()) {
        inner.insert(QStringLiteral("accepted"), true);
        inner.insert(QStringLiteral("stateSaved"), true);
    }
    return inner;
}

bool Runtime::deferPluginReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    // The workspace import first; no plug-in capture or plug-in job can be pending yet.
    return deferWorkspaceReply(reply, socket, id);
}

} // namespace parv::engine
