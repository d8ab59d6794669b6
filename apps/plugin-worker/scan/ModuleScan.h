#pragma once

// The scan of one VST3 module: its audio-effect classes described as a JSON result object.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace Steinberg::Vst {
class IComponent;
}

namespace parv::plugin {

// The result object without "protocol"; the module path is already absolute. Throws std::runtime_error
// on a broken limit ("invalid audio bus count", "invalid parameter information", ...).
QJsonObject scanModule(QString const &modulePath);
// The audio buses of one direction (0 input, 1 output).
QJsonArray buses(Steinberg::Vst::IComponent &component, int direction);

} // namespace parv::plugin
