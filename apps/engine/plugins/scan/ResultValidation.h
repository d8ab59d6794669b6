#pragma once

// The acceptance of a scan result (fresh from the worker or read back from the cache): exact shape
// and bounds, audio-effect classes only, the whole result refused at the first violation. Pure.

#include <QJsonObject>

namespace parv::engine::scan {

// The normalised result, or a failure record ("protocol", "no-effect-class", "no-usable-effect").
QJsonObject validateResult(const QJsonObject &result);

} // namespace parv::engine::scan
