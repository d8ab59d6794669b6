#pragma once

// The engine settings store as the runtime opens it, for tests that seed it, read it back or clear it.

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// An empty engine store for one test, emptied again when the test is done.
struct EmptyEngineStore {
    EmptyEngineStore() { clearEngineStore(); }
    ~EmptyEngineStore() { clearEngineStore(); }
};

// Replaces the engine store's folder by a plain file while it lives: every sync fails, even for root.
class BlockedEngineStore
{
public:
    BlockedEngineStore()
    {
        QDir().mkpath(folder);
        QDir().rename(folder, folder + ".away");
        QFile blocker(folder);
        blocker.open(QIODevice::WriteOnly);
    }
    ~BlockedEngineStore()
    {
        QFile::remove(folder);
        QDir().rename(folder + ".away", folder);
    }

private:
    const QString folder = QFileInfo(engineStoreFile()).absolutePath();
};

} // namespace parv::testing
