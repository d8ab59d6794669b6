// An imported workspace's routing checked against its session document: {"routing": ..., "document": ...},
// where a missing document stands for the default workspace.

#include "FuzzSupport.h"

#include "devices/WorkspaceRoutingValidation.h"
#include "session/SessionModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::fuzz::initialiseApplication();
    static const QJsonObject workspace = parv::engine::SessionModel::defaults();
    const QJsonObject input = parv::fuzz::objectOf(data, size);
    const QJsonValue document = input.value(QStringLiteral("document"));
    QString error;
    parv::plugins::validateWorkspaceRouting(input.value(QStringLiteral("routing")).toObject(),
                                            document.isObject() ? document.toObject() : workspace, error);
    return 0;
}
