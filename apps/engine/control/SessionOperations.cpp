// The session document operations: edits, commits, snapshots, undo and redo, proposals and the A/B
// switch of one effect. Every change works on a copy of the document and is committed only through
// configureSession, so a refused operation leaves document, revision and history as they were.
// Main thread.

#include "runtime/Runtime.h"

#include "base/Reply.h"
#include "runtime/CoreState.h"
#include "runtime/LocalGraphMutation.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"

#include <QJsonArray>

#include <optional>

namespace parv::engine {

namespace {

// Removals get a stricter gate than other edits: when localGraphMutation does not accept the
// arguments, sessionEdit refuses them instead of falling through to configureSession.
const QStringList kRemovals{QStringLiteral("source.remove"), QStringLiteral("channel.remove"),
                            QStringLiteral("send.remove"), QStringLiteral("mix.remove")};
const QStringList kObjectUpdates{QStringLiteral("channel.update"), QStringLiteral("send.update"),
                                 QStringLiteral("mix.update")};

// A fader or mute of a channel, send or mix: the running graph can take it without a rebuild.
bool gainOnly(const QString &action, const QJsonObject &args)
{
    // QJsonObject::keys() returns the names sorted, so this literal must stay in alphabetical
    // order. The check expects the original args with "action" still inside; the payload that
    // sessionEdit strips would fail it.
    if (!kObjectUpdates.contains(action) || args.keys() != QStringList{"action", "id", "patch"})
        return false;
    const QJsonValue patch = args.value(QLatin1String("patch"));
    // An empty patch would pass the loop below without one key being tested, so it is turned away
    // here.
    if (!patch.isObject() || patch.toObject().isEmpty())
        return false;
    // One other key is enough to lose the shortcut: {"gainDb": -6, "muted": true} qualifies,
    // {"gainDb": -6, "name": "x"} does not.
    for (const QString &key : patch.toObject().keys())
        if (key != u"gainDb" && key != u"muted")
            return false;
    return true;
}

// Whether the edit may leave stale audio in the outputs.
bool editFlushesOutputs(const QString &action, const QJsonObject &args, bool gainOnlyEdit)
{
    // A missing or non-object patch becomes an empty object, for which the tests below all come
    // out false.
    const QJsonObject patch = args.value(QLatin1String("patch")).toObject();
    // The presence of the key counts, not its value, so unmuting flushes as well. This catches
    // "muted" sent along with other fields or to an object outside kObjectUpdates.
    if (!gainOnlyEdit && patch.contains(QLatin1String("muted")))
        return true;
    // A bare on/off switch of an effect is exempt from the flush. With effect.update, {"enabled":
    // false} gives false here, while {"enabled": false, "parameters": {}} flushes because the
    // patch has a second key.
    const bool enableToggle = action == u"effect.update" && patch.keys() == QStringList{"enabled"}
        && patch.value(QLatin1String("enabled")).isBool();
    // Comparing with QJsonValue(false) matches only a real boolean false; an absent key is
    // undefined and does not match.
    if (patch.value(QLatin1String("enabled")) == QJsonValue(false) && !enableToggle)
        return true;
    return patch.contains(QLatin1String("excludedSourceIds"));
}

// Reads revision and document from the live session, so call it only after the commit, or the
// client receives the old state.
QJsonObject committedReply(const SessionState &session, bool withSchema)
{
    QJsonObject answer{{QStringLiteral("ok"), true},
                       {QStringLiteral("sessionRevision"), double(session.revision)},
                       {QStringLiteral("document"), session.model.document()}};
    if (withSchema)
        answer.insert(QStringLiteral("schemaVersion"), 5);
    return answer;
}

// The owner of an effect: its type word and id, or empty.
std::pair<QString, QString> effectOwner(const QJsonObject &document, const QString &effectId)
{
    // Pairs each document array with the singular word that effect.update expects as ownerType.
    // The search runs in this order and stops at the first effect with the id.
    static const std::pair<const char *, const char *> arrays[] = {
        {"channels", "channel"}, {"sends", "send"}, {"mixes", "mix"}};
    for (const auto &[array, word] : arrays)
        for (const QJsonValue &owner : document.value(QLatin1String(array)).toArray())
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray())
                if (effect.toObject().value(QLatin1String("id")) == QJsonValue(effectId))
                    return {QString::fromLatin1(word), owner.toObject().value(QLatin1String("id")).toString()};
    return {};
}

} // namespace

QJsonObject Runtime::sessionCommand(const QString &op, const QJsonObject &args)
{
    SessionState &session = *session_;
    // Taken before any branch commits, since the commit replaces what session.model returns. It is
    // what the history receives and what effectAB reads its current effect from.
    const QJsonObject previous = session.model.document();
    QString error;

    // The steps every committed change ends with.
    auto finish = [&](bool flush, bool remember) -> std::optional<QJsonObject> {
        // An empty optional means success and the caller builds its own reply; an object is the
        // refusal to send back. The history entry, the save timer and the broadcast come last, so
        // they are reached only after the mirror and any flush have succeeded.
        if (!mirrorSessionSettings(error))
            return reply(false, error);
        if (flush && !flushOutputs(true, true, error, true))
            return reply(false, error);
        if (remember)
            rememberSession(previous);
        startSceneSaveTimer();
        broadcast(true);
        return std::nullopt;
    };

    if (op == u"sessionSnapshot")
        return QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("schemaVersion"), 5},
                           {QStringLiteral("document"), previous}};

    if (op == u"sessionEdit") {
        const QJsonValue action = args.value(QLatin1String("action"));
        if (!action.isString())
            return reply(false, QStringLiteral("矩阵操作需要 action"));
        // The model takes the action as a separate argument, so the payload goes without it. The
        // routing checks further down still use args, which keeps it.
        QJsonObject payload = args;
        payload.remove(QStringLiteral("action"));
        SessionModel edited = session.model;
        // Applying to the copy comes before any routing, so an edit the model refuses starts
        // neither a plug-in job nor a source mutation.
        if (!edited.apply(action.toString(), payload, error))
            return reply(false, error);
        // A duplicated VST3 effect carries a state known to be good, taken in a plug-in job first.
        if (const QJsonObject source = findSessionEffect(session.model.document(), payload.value(QLatin1String("id")).toString());
            action == QJsonValue(QStringLiteral("effect.duplicate")) && source.value(QLatin1String("type")) == QJsonValue(QStringLiteral("vst3")))
            return pluginHost().beginPluginDuplicate(payload, source.value(QLatin1String("enabled")).toBool(false));
        if (kRemovals.contains(action.toString()) && !localGraphMutation(args))
            return reply(false, QStringLiteral("删除仅接受明确 action 和 id"));
        // Decided before localGraphMutation is asked, so a fader or mute edit is not sent down the
        // source mutation path.
        const bool gains = gainOnly(action.toString(), args);
        // The reply of beginSourceMutation goes out as it is; the closing steps in finish are not
        // run by this branch.
        if (!gains && localGraphMutation(args))
            return beginSourceMutation(edited, args, QStringLiteral("sessionRemoval"));
        // Without a running audio host a gain-only edit is rebuilt like any other.
        const bool committed = gains && sessionGainsLive()
            ? updateSessionGains(edited, error)
            : configureSession(edited, error, false, true, false, {}, false, false);
        if (!committed)
            return reply(false, error);
        if (auto failed = finish(editFlushesOutputs(action.toString(), args, gains), true))
            return *failed;
        return committedReply(session, true);
    }

    if (op == u"sessionCommit") {
        const QJsonValue version = args.value(QLatin1String("schemaVersion"));
        // Exactly these two keys, again in sorted order, and a numeric 5: the string "5" fails
        // isDouble, and an additional key fails the comparison.
        if (args.keys() != QStringList{"document", "schemaVersion"} || !args.value(QLatin1String("document")).isObject()
            || !version.isDouble() || version.toDouble() != 5)
            return reply(false, QStringLiteral("图提交需要版本 5 和完整 document"));
        SessionModel committed = session.model;
        if (!committed.loadImported(args.value(QLatin1String("document")).toObject(), error, true)
            || !configureSession(committed, error, true, true, false, {}, false, false))
            return reply(false, error);
        // The whole document was replaced, so the outputs are flushed without asking
        // editFlushesOutputs.
        if (auto failed = finish(true, true))
            return *failed;
        return committedReply(session, true);
    }

    if (op == u"sessionUndo" || op == u"sessionRedo") {
        if (!args.isEmpty())
            return reply(false, QStringLiteral("撤销或重做不接受附加参数"));
        const bool undo = op == u"sessionUndo";
        // Redo is undo with the stacks swapped. With undoStack [A, B] and C current, undo loads B
        // and leaves undoStack [A] and C on top of redoStack; a redo then loads C and puts B back
        // on undoStack.
        std::vector<QJsonObject> &from = undo ? session.undoStack : session.redoStack;
        std::vector<QJsonObject> &to = undo ? session.redoStack : session.undoStack;
        if (from.empty())
            return reply(false, QStringLiteral("没有可恢复的编辑"));
        SessionModel restored = session.model;
        // The stacks are touched only after all four steps have succeeded, so a refused restore
        // keeps its entry and can be tried again. Each step runs only if the one before it passed.
        if (!restored.load(from.back(), error) || !configureSession(restored, error, true, true, false, {}, false, false)
            || !mirrorSessionSettings(error) || !flushOutputs(true, true, error, true))
            return reply(false, error);
        // The other history takes the replaced document untrimmed, and this one is not cleared.
        from.pop_back();
        to.push_back(previous);
        session.undoBytes.clear();
        // The A/B records hold effect snapshots taken under the replaced document. Without this, a
        // later effectAB could bring back settings from before the undo or redo.
        session.comparisons.clear();
        startSceneSaveTimer();
        broadcast(true);
        return reply(true, QString());
    }

    if (op == u"effectProposal") {
        SessionModel proposed = session.model;
        if (!proposed.applyProposal(args, session.revision, error)
            || !configureSession(proposed, error, false, true, false, {}, false, false))
            return reply(false, error);
        // A proposal enters the undo history like an edit but does not flush the outputs.
        if (auto failed = finish(false, true))
            return *failed;
        return committedReply(session, false);
    }

    if (op == u"effectAB") {
        const QString effectId = args.value(QLatin1String("id")).toString();
        const QString slot = args.value(QLatin1String("slot")).toString();
        const QJsonObject current = findSessionEffect(previous, effectId);
        // An unknown effect id gives an empty object and is refused here, before a comparison
        // record is made for it.
        if (args.keys() != QStringList{"id", "slot"} || !args.value(QLatin1String("id")).isString()
            || (slot != u"A" && slot != u"B") || current.isEmpty())
            return reply(false, QStringLiteral("A/B 比较需要现有实例和 A 或 B 状态"));
        // On first use both slots start as the current effect with A active, so the first switch
        // to B changes nothing yet. If the effect is then edited from P1 to P2, choosing A stores
        // P2 in b and brings back P1.
        Comparison record = session.comparisons.value(effectId, Comparison{current, current, false});
        (record.bActive ? record.b : record.a) = current;
        // Must follow the store above, which uses the old flag to pick the slot being left.
        // Choosing the slot already active therefore stores the current state and applies it
        // again.
        record.bActive = slot == u"B";
        const QJsonObject &target = record.bActive ? record.b : record.a;
        const auto [ownerType, ownerId] = effectOwner(previous, effectId);
        // Only parameters and enabled travel between the slots; other fields of the stored effect
        // are not written back.
        const QJsonObject payload{
            {QStringLiteral("ownerType"), ownerType},
            {QStringLiteral("ownerId"), ownerId},
            {QStringLiteral("id"), effectId},
            {QStringLiteral("patch"),
             QJsonObject{{QStringLiteral("parameters"), target.value(QLatin1String("parameters"))},
                         {QStringLiteral("enabled"), target.value(QLatin1String("enabled"))}}}};
        SessionModel switched = session.model;
        if (!switched.apply(QStringLiteral("effect.update"), payload, error)
            || !configureSession(switched, error, false, true, false, {}, false, false) || !mirrorSessionSettings(error))
            return reply(false, error);
        rememberSession(previous);
        // The record is a local copy until now, so a refused switch leaves the stored slots and
        // the active flag as they were.
        session.comparisons.insert(effectId, record);
        startSceneSaveTimer();
        broadcast(true);
        return reply(true, QString());
    }

    return reply(false, QStringLiteral("不支持的操作：") + op);
}

} // namespace parv::engine
