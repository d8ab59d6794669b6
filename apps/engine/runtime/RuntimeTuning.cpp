// The smart-tuning operations before smart tuning exists. Main thread.

#include "runtime/Runtime.h"

#include "base/Reply.h"

#include <QStringList>

namespace parv::engine {

QJsonObject Runtime::tuningCommand(const QString &op, const QJsonObject &)
{
    static const QStringList known{QStringLiteral("tuningStart"), QStringLiteral("tuningCancel"),
                                   QStringLiteral("tuningReference"), QStringLiteral("tuningCompare"),
                                   QStringLiteral("tuningApply"), QStringLiteral("tuningUndo"),
                                   QStringLiteral("tuningReset")};
    if (known.contains(op))
        return reply(false, QStringLiteral("不支持的操作：") + op);
    return reply(false, QStringLiteral("未知智能调音操作"));
}

} // namespace parv::engine
