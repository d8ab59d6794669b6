// Changes of the session document that may remove or re-wire audio while plug-ins run. Main thread.
// No plug-in instance and no audio host exist yet, so audio is idle and every such change
// commits at once, like an ordinary edit; the two-phase road arrives with the plug-in instances.

#include "runtime/Runtime.h"

#include "base/Reply.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"


namespace parv::engine {

QJsonObject Runtime::beginSourceMutation(const SessionModel &model, const QJsonObject &args, const QString &kind)
{
    // One transaction at a time: a capture reads the states of the session it started from.
    if (core_->pluginCapture || core_->backgroundSceneStorePending())
        return reply(false, QStringLiteral("配置或插件状态正在保存，请稍后重试"));
    // A source transfer always needs the two-phase road.
    if (kind != u"sessionRemoval")
        return reply(false, QStringLiteral("不支持的操作：sourceTransfer"));
    const QJsonObject previous = session_->model.document();

    QString error;
    if (!validateEndpointFeedback(core_->savedInputBindings, core_->savedOutputBindings, model, error))
        return reply(false, error);
    if (!configureSession(model, error, false, true, false, {}, false, false) || !mirrorSessionSettings(error))
        return reply(false, error);
    rememberSession(previous);
    startSceneSaveTimer();
    core_->statusError.clear();
    broadcast(true);
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("schemaVersion"), 5},
                       {QStringLiteral("sessionRevision"), double(session_->revision)},
                       {QStringLiteral("document"), session_->model.document()}};
}

} // namespace parv::engine
