// The session document's undo history and effect lookup. Main thread.

#include "runtime/SessionState.h"
#include "session/CompactDocumentText.h"

#include <QJsonArray>

namespace parv::engine {

// Returns a copy of the first match, or an empty object when there is none, which callers test
// with isEmpty.
QJsonObject findSessionEffect(const QJsonObject &document, const QString &effectId)
{
    // Without this an empty id would match an effect whose stored id is an empty string.
    if (effectId.isEmpty())
        return {};
    for (const char *owners : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(QLatin1String(owners)).toArray())
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray())
                if (effect.toObject().value(QLatin1String("id")) == QJsonValue(effectId))
                    return effect.toObject();
    return {};
}

// Call it after the model has taken the edit: `previous` is compared with the current document,
// and an edit that changed nothing leaves both stacks alone.
void Runtime::rememberSession(const QJsonObject &previous)
{
    SessionState &session = *session_;
    if (previous == session.model.document())
        return;
    auto bytesOf = [](const QJsonObject &document) { return compactDocumentText(document).size(); };
    // Sizes run parallel to the stack by index; when the counts differ, all are measured again.
    if (session.undoBytes.size() != session.undoStack.size()) {
        session.undoBytes.clear();
        for (const QJsonObject &entry : session.undoStack)
            session.undoBytes.push_back(bytesOf(entry));
    }
    session.undoStack.push_back(previous);
    session.undoBytes.push_back(bytesOf(previous));
    session.redoStack.clear();
    qsizetype bytes = 0;
    for (qsizetype entry : session.undoBytes)
        bytes += entry;
    // The oldest entries go first until both limits hold. A single document above the byte limit
    // empties the stack, itself included.
    while (!session.undoStack.empty()
           && (session.undoStack.size() > SessionState::kUndoEntries || bytes > SessionState::kUndoBytes)) {
        bytes -= session.undoBytes.front();
        session.undoStack.erase(session.undoStack.begin());
        session.undoBytes.erase(session.undoBytes.begin());
    }
}

} // namespace parv::engine
