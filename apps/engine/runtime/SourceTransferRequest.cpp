// "sourceTransfer": a source moved into another or a new channel while audio and plug-ins keep running. The request
// is checked and the move proposed here; the change itself always takes the two-phase road. Main thread.

#include "runtime/PluginHost.h"

#include "base/Reply.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/SourceTransferProposal.h"
#include "session/SessionModel.h"

namespace parv::engine {

QJsonObject PluginHost::sourceTransferCommand(const QString &, const QJsonObject &args)
{
    return beginSourceTransfer(args);
}

QJsonObject PluginHost::beginSourceTransfer(const QJsonObject &args)
{
    if (!sourceTransferShape(args))
        return reply(false, QStringLiteral("转移需要音源和唯一目标通道；不接受完整配置"));
    // One transaction at a time, checked before the document is even read.
    if (sourceTransferPending() || capture_ || sceneStorePending())
        return reply(false, QStringLiteral("配置或插件状态正在保存，请稍后转移"));
    const SourceTransferProposal proposal = proposeSourceTransfer(runtime_.sessionState().model.document(), args);
    if (!proposal.error.isEmpty())
        return reply(false, proposal.error);
    if (proposal.unchanged)
        return reply(true, QString());
    SessionModel model;
    QString error;
    if (!model.load(proposal.document, error))
        return reply(false, error);
    const CoreState &core = runtime_.coreState();
    if (!runtime_.validateEndpointFeedback(core.savedInputBindings, core.savedOutputBindings, model, error))
        return reply(false, error);
    return beginSourceMutation(model, args, QStringLiteral("sourceTransfer"));
}

} // namespace parv::engine
