// The tuning state's small rules. Main thread.

#include "tuning/TuningState.h"

namespace parv::engine {

bool TuningState::statusIn(std::initializer_list<const char *> names) const
{
    const QString current = statusName();
    for (const char *name : names)
        if (current == QLatin1String(name))
            return true;
    return false;
}

void TuningState::setStatus(const QString &name, const QString &message)
{
    status = QJsonObject{{QStringLiteral("status"), name}};
    if (!message.isEmpty())
        status.insert(QStringLiteral("message"), message);
    ++changes;
}

void TuningState::dropTake()
{
    analyser.reset();
    proposal = {};
    baseDocument = {};
    ++changes;
}

QJsonObject failedStatus(const QString &message)
{
    return {{QStringLiteral("status"), QStringLiteral("failed")}, {QStringLiteral("message"), message}};
}

} // namespace parv::engine
