#pragma once

// The reply forms every operation answers with. Main thread.

#include <QJsonObject>
#include <QString>

namespace parv::engine {

// {"ok", "error"}: both keys always present, "error" empty when there is nothing to report.
inline QJsonObject reply(bool ok, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

// {"ok": false, "code", "error"}: a refusal the user interface acts on.
inline QJsonObject codedRefusal(const QString &code, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("code"), code}, {QStringLiteral("error"), error}};
}

} // namespace parv::engine
