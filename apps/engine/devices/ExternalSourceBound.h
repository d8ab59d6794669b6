#pragma once

// The capturable-application list as the controller receives it. A machine may run thousands of programs
// with long paths, and a packet over the protocol's limit drops the controller; the list sent keeps the
// processes in order while their compact JSON fits in 1 MiB, then says "truncated". The stored list, and
// identity resolution with it, keep everything.

#include <QJsonObject>

namespace parv::engine {

inline constexpr qsizetype kSentProcessBytes = 1048576;

QJsonObject boundedExternalSources(const QJsonObject &list);

} // namespace parv::engine
