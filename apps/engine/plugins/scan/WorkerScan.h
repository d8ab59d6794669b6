#pragma once

// One module scanned in a fresh worker process that leads its own process group: watched under a
// deadline and a cancel flag, its whole group killed and proved gone before any result is used.
// Plug-in scan task thread. At most one worker scan exists in the engine; a worker whose end
// cannot be proved is retired by a background thread, and scans answer "busy" meanwhile.

#include <QJsonObject>
#include <QString>

#include <atomic>

namespace parv::engine::scan {

// The worker's result as read from its file, or a failure record ("busy", "temporary",
// "cancelled", "start", "timeout", "crash" with "exitCode", "cleanup").
QJsonObject runScan(const QString &module, const QString &worker, int timeoutMs, const std::atomic<bool> *cancel);

// True while a worker scan is prepared, running, retiring or stranded.
bool scanBusy();

} // namespace parv::engine::scan
