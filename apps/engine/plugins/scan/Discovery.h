#pragma once

// Finding VST3 modules below folders and admitting only modules built for the engine's platform
// and architecture, from file names and header bytes alone. Plug-in scan task thread.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>

namespace parv::engine::scan {

// A folder path the user may ask to scan: non-empty, under 32768 units, no NUL, not a Qt resource,
// absolute.
bool validDirectoryPath(const QString &path);

// Canonical paths of the modules (suffix "vst3") below the roots, breadth-first; bounded by
// 15000 ms, 32768 entries and 4096 modules, and stopped by the cancel flag.
QStringList discoverModules(const QStringList &roots, const std::atomic<bool> *cancel = nullptr);

// Empty when admitted, else a failure record: a Windows build, or a readable build that lacks the
// expected architecture. Linux executable folders ("Contents/<arch>-linux") come first.
QJsonObject macModuleAdmission(const QString &modulePath, const QString &expectedArchitecture);

// {"ok": false, "reason", "error"}: the one shape of every refusal of the scanning pipeline.
QJsonObject failed(const QString &reason, const QString &error);

} // namespace parv::engine::scan
