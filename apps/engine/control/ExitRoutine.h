#pragma once

#include <QByteArray>

namespace parv::engine {

// The engine's exit: waits at most 20 s for plug-in control threads and device work, restores a physical
// default output when given one, and ends the process at once (code 3) when the deadline passes or
// (with code) while device discovery still runs. Otherwise returns code. Main thread, after the runtime.
int finishPluginControls(int code, const QByteArray *physicalUid);

} // namespace parv::engine
