// The start-up plug-in admission that pre-checks every "start", and the command gate while a workspace
// import runs. Main thread.

#include "runtime/Runtime.h"

#include "base/Reply.h"
#include "audio/RunSafety.h"
#include "devices/StartupRouting.h"
#include "devices/WorkspaceImport.h"
#include "runtime/CoreState.h"
#include "runtime/PluginSessionSteps.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"

#include <QJsonArray>

namespace parv::engine {

bool Runtime::workspaceCommandAllowed(const QString &op, const QJsonObject &args)
{
    if (!core_->workspaceImport || op == QLatin1String("sessionSnapshot"))
        return true;
    const QString path = args.value(QStringLiteral("path")).toString();
    const bool safety = op == QLatin1String("stop") || op == QLatin1String("panic") || op == QLatin1String("shutdown")
        || (op == QLatin1String("set") && (path == QLatin1String("micMuted") || path == QLatin1String("emergency")));
    if (!safety)
        return false;
    // A safety action wins over the import: the import ends (and acks) first, then the action runs.
    finishWorkspaceImport(false, QStringLiteral("用户安全操作已取消工作区导入"));
    return true;
}

bool Runtime::workspacePreparingPlugins() const
{
    return core_->workspaceImport && core_->workspaceImport->phase == 1;
}

QJsonObject Runtime::startupPluginAdmission(const QJsonObject &args)
{
    CoreState &core = *core_;
    const audio::RunSafety::State word = core.runSafety->state();
    if (word.faultLatched() || word.exhausted() || core.running)
        return {}; // the start's own checks decide
    if (!core.routingValid)
        return reply(false, core.routingError);

    const QJsonValue requested = args.value(QStringLiteral("mode"));
    const QString mode = requested.isString() ? requested.toString() : core.audioMode;
    if (mode != QLatin1String("shared") && mode != QLatin1String("exclusive-low-latency"))
        return reply(false, QStringLiteral("未知音频模式"));
    if (mode == QLatin1String("exclusive-low-latency"))
        return reply(false, QStringLiteral("Core Audio 当前仅支持共享模式"));

    refreshDeviceCache();
    StartupRoutingPlan plan;
    QString error;
    if (!planStartupRouting(startupRoutingState(), args, core.deviceCache, plan, error)) {
        reportDeviceAutoSwitchUnavailable(error);
        return reply(false, error);
    }
    if (!validateEndpointFeedback(plan.inputs, plan.outputs, session_->model, error, &plan.preview))
        return reply(false, error);

    // VST3 effects without an instance (after a stop or an offline import) are prepared before audio starts.
    if (!documentPluginsHosted(session_->model.document(), pluginHost().instances())
        && !configureSession(session_->model, error, false, true, false, {}, false, false))
        return reply(false, error);
    return {};
}

} // namespace parv::engine
