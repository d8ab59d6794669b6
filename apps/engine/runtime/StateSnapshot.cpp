// The state object of every "state" packet. Main thread.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"

#include <QCoreApplication>

namespace parv::engine {

QJsonObject Runtime::snapshot() const
{
    const CoreState &core = *core_;
    QJsonObject state{
        {QStringLiteral("protocolVersion"), 2},
        {QStringLiteral("mixerSchemaVersion"), 5},
        {QStringLiteral("enginePid"), qint64(QCoreApplication::applicationPid())},
        {QStringLiteral("session"), session_->model.document()},
        {QStringLiteral("sessionRevision"), double(session_->revision)},
        {QStringLiteral("sessionHistory"),
         QJsonObject{{QStringLiteral("canUndo"), !session_->undoStack.empty()},
                     {QStringLiteral("canRedo"), !session_->redoStack.empty()}}},
        {QStringLiteral("running"), core.running},
        {QStringLiteral("error"), core.statusError},
        {QStringLiteral("devices"), core.deviceCache},
        {QStringLiteral("externalSources"), core.externalSources},
        // Built once per process; every packet carries the same shared object.
        {QStringLiteral("effectCatalog"), SessionModel::effectCatalog()},
    };
    addSettingsState(state);
    return state;
}

} // namespace parv::engine
