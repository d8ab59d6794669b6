// The session document's undo history and effect lookup. Main thread.

#include "runtime/SessionState.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace parv::engine {

QJsonObject findSessionEffect(const QJsonObject &document, const QString &effectId)
{
    if (effectId.isEmpty())
        return {};
    for (const char *owners : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(QLatin1String(owners)).toArray())
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray())
                if (effect.toObject().value(QLatin1String("id")) == QJsonValue(effectId))
                    return effect.toObject();
    return {};
}

void Runtime::rememberSession(const QJsonObject &previous)
{
    SessionState &session = *session_;
    if (previous == session.model.document())
        return;
    session.undoStack.push_back(previous);
    session.redoStack.clear();
    qsizetype bytes = 0;
    for (const QJsonObject &entry : session.undoStack)
        bytes += QJsonDocument(entry).toJson(QJsonDocument::Compact).size();
    while (!session.undoStack.empty()
           && (session.undoStack.size() > SessionState::kUndoEntries || bytes > SessionState::kUndoBytes)) {
        bytes -= QJsonDocument(session.undoStack.front()).toJson(QJsonDocument::Compact).size();
        session.undoStack.erase(session.undoStack.begin());
    }
}

} // namespace parv::engine
