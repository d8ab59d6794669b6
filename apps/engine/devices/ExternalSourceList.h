#pragma once

#include <QJsonObject>

namespace parv::discovery {

// The external-source list with nothing in it: no devices, no processes, process capture unsupported.
QJsonObject emptyExternalSources();

} // namespace parv::discovery
