#include "session/SessionModel.h"

#include <QJsonArray>

namespace parv::engine {

// No module catalogue is registered yet: every "free." and "pro." kind is unknown, so such
// effects decode as silent gain stages and cannot be added.
QJsonObject SessionModel::effectCatalog()
{
    static const QJsonObject catalog{{QStringLiteral("effects"), QJsonArray()}};
    return catalog;
}

} // namespace parv::engine
