#pragma once

// The engine settings store as the runtime opens it, for tests that seed it, read it back or clear it.

#include <QFile>
#include <QSettings>

namespace parv::testing {

inline QSettings engineStore()
{
    return QSettings(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
}

inline QString engineStoreFile()
{
    return engineStore().fileName();
}

// Forgets everything stored so far.
inline void clearEngineStore()
{
    QFile::remove(engineStoreFile());
}

} // namespace parv::testing
