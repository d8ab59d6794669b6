// The parts of the start-up restore that concern the session document and the saved bindings. Main thread,
// inside the constructor.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"

namespace parv::engine {

void Runtime::restoreSessionState(bool firstRun)
{
    Q_UNUSED(firstRun);
}

void Runtime::restoreSceneRouting()
{
}

void Runtime::storeEffectMigration()
{
}

void Runtime::storeNativeLiveMigration()
{
}

void Runtime::finishSessionRestore(bool firstRun)
{
    Q_UNUSED(firstRun);
}

bool Runtime::carryBusSettings(const Settings &next, QString &error)
{
    Q_UNUSED(next);
    Q_UNUSED(error);
    return true;
}

void Runtime::storeSceneDocument(const QString &scene)
{
    Q_UNUSED(scene);
}

bool Runtime::mirrorSessionSettings(QString &error)
{
    Q_UNUSED(error);
    return true;
}

} // namespace parv::engine
