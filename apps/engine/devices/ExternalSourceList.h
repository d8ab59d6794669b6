#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

namespace parv::discovery {

// The external-source list with nothing in it: no devices, no processes, process capture unsupported.
QJsonObject emptyExternalSources();

} // namespace parv::discovery

namespace parv::engine {

// The Core Audio UID of a running session's monitor output: the independent monitor binding first, else the
// "binding-monitor" output binding; empty while audio is not running or the endpoint id is not Base64.
QByteArray monitorUid(bool running, bool stopping, const QJsonObject &previewBinding, const QJsonArray &outputBindings);

} // namespace parv::engine
