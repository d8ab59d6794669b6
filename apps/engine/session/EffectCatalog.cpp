/*
 * Gives callers of SessionModel the effect catalogue shared by the process.
 */
#include "session/SessionModel.h"

#include "session/EffectCatalogBuild.h"

namespace parv::engine {

QJsonObject SessionModel::effectCatalog()
{
    return sharedEffectCatalog();
}

} // namespace parv::engine
