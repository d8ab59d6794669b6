// The "tuning" block while no take has ever run: the idle status and the comparison switched off.

#include "runtime/Runtime.h"

#include <QJsonObject>

namespace parv::engine {

QJsonObject Runtime::tuningSnapshot() const
{
    return {{QStringLiteral("status"), QStringLiteral("idle")},
            {QStringLiteral("referenceFile"), QString()},
            {QStringLiteral("frames"), 0},
            {QStringLiteral("progress"), 0.0},
            {QStringLiteral("channelId"), QString()},
            {QStringLiteral("sourceId"), QString()},
            {QStringLiteral("comparison"),
             QJsonObject{{QStringLiteral("status"), QStringLiteral("off")},
                         {QStringLiteral("mode"), QStringLiteral("off")},
                         {QStringLiteral("ready"), false}}},
            {QStringLiteral("stale"), false}};
}

} // namespace parv::engine
