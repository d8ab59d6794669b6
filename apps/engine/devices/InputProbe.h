#pragma once

// The "probe-input" diagnostic: captures one input for 2 s, meter only. Runtime::probeInput calls this.

#include <QJsonObject>
#include <QString>

namespace parv::engine {

// {"ok", "inputId", "outputOpened": false, "recorded": false, ...}; "ok" false with a Chinese "error".
QJsonObject probeInputDevice(const QString &deviceId);

} // namespace parv::engine
