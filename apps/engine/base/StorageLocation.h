#pragma once

#include <QStandardPaths>
#include <QString>

// Where every persisted folder of the engine lives. Main thread, set before any other thread exists.
namespace parv::storage {

namespace detail {
// Empty: no isolation. Otherwise the folder that replaces every system location.
extern QString testRoot;
} // namespace detail

// The system's writable folder of this kind, or "<test root>/location-<n>" under an isolated run.
// Never creates the folder.
QString writableLocation(QStandardPaths::StandardLocation location);

// A QTemporaryDir template for name: "<test root>/tmp/<name>-XXXXXX" under an isolated run, otherwise in the
// system's temporary folder.
QString temporaryDirectoryTemplate(const QString &name);

} // namespace parv::storage
