#pragma once

// How the self tests send an operation to a runtime and read its answer. Main thread only.

#include "runtime/Runtime.h"

#include <QJsonObject>
#include <QLatin1String>

namespace parv::engine::selftest {

inline QJsonObject reply(Runtime &runtime, const char *op, const QJsonObject &args = QJsonObject())
{
    return runtime.command(QLatin1String(op), args);
}

// The reply's "ok"; a reply without it counts as refused.
inline bool ok(Runtime &runtime, const char *op, const QJsonObject &args = QJsonObject())
{
    return reply(runtime, op, args).value(QStringLiteral("ok")).toBool(false);
}

} // namespace parv::engine::selftest
