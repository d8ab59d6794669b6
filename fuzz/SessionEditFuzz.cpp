// An edit action or a tuning proposal on the default workspace, as "sessionEdit" and "effectProposal"
// hand them over.

#include "FuzzSupport.h"

#include "session/SessionModel.h"

using parv::engine::SessionModel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::fuzz::initialiseApplication();
    static const QJsonObject workspace = SessionModel::defaults();
    QJsonObject payload = parv::fuzz::objectOf(data, size);
    SessionModel model;
    QString error;
    if (!model.load(workspace, error))
        __builtin_trap();
    const QJsonObject before = model.document();
    const QJsonValue action = payload.take(QStringLiteral("action"));
    const bool applied = action.isString() ? model.apply(action.toString(), payload, error)
                                           : model.applyProposal(payload, 1, error);
    if (!applied && model.document() != before)
        __builtin_trap(); // a refused edit leaves the document as it was
    return 0;
}
