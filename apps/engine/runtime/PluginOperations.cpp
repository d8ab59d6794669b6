// The plug-in operations on one effect's instance and the scan's re-preparation: the explicit recovery, which rebuilds the session with that
// effect marked for a fresh "prepare", and the editor, parameter and state-save operations, which validate
// and hand one job to the instance's control thread. Refusals leave document, instances and jobs as they were.

#include "runtime/PluginHost.h"

#include "base/Reply.h"
#include "control/ControlState.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginDescription.h"
#include "plugins/PluginJobRules.h"
#include "plugins/PluginMetadata.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/SourceTransfer.h"
#include "session/SessionModel.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSet>
#include <QStringList>

#include <cmath>
#include <optional>

namespace parv::engine {

namespace {

// Only a literal false in "open" makes a close. A missing or non-boolean "open" is not one, so it
// is held like any other operation during a save capture and otherwise fails the argument check.
bool editorClose(const QString &op, const QJsonObject &args)
{
    return op == QLatin1String("pluginEditor") && args.value(QLatin1String("open")) == QJsonValue(false);
}

// The capture gate. A capture for a save, a scene or a shutdown holds every instance operation but an
// editor close; the capture of a two-phase change holds only the operations (an editor close included) on
// an instance the pending transfer replaces, read by the argument "id" as text.
bool captureHolds(const QString &capture, const QStringList *transferAffected, const QString &op,
                  const QJsonObject &args)
{
    if (capture.isEmpty())
        return false;
    if (capture != QLatin1String("sourceTransfer") && capture != QLatin1String("sessionRemoval"))
        return !editorClose(op, args);
    // With no pending transfer the list is null and nothing is held. An "id" that is not a string
    // reads as empty text.
    return transferAffected && transferAffected->contains(args.value(QLatin1String("id")).toString());
}

// JSON numbers arrive as doubles, so wholeness is tested by comparing with the floor. Both bounds
// are inclusive: for 0 to 63, the value 63 passes while 63.5 and 64 fail.
bool wholeNumber(const QJsonValue &value, double low, double high)
{
    if (!value.isDouble())
        return false;
    const double v = value.toDouble();
    return std::isfinite(v) && std::floor(v) == v && v >= low && v <= high;
}

// Recovery asks the document, not the instance table, so an effect whose instance is absent can
// still be recovered. The effect must match by id and also have the type "vst3".
bool documentVst3(const QJsonObject &document, const QString &id)
{
    for (const char *group : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(QLatin1String(group)).toArray())
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray())
                if (effect.toObject().value(QLatin1String("id")) == QJsonValue(id)
                    && effect.toObject().value(QLatin1String("type")) == QJsonValue(QStringLiteral("vst3")))
                    return true;
    return false;
}

// Paused and Late count as running too; the immediate answer to a close below requires one of
// these three states.
bool running(plugins::PluginStatus status)
{
    using plugins::PluginStatus;
    return status == PluginStatus::Ready || status == PluginStatus::Paused || status == PluginStatus::Late;
}

} // namespace

// Takes the effect's own record out of the table, rebuilds the session without it and puts it back
// if the rebuild fails. The reply names the "prepare" job if one is running, and otherwise tells
// whether a plug-in is there.
QJsonObject PluginHost::pluginRecoverCommand(const QString &id, const QJsonObject &args)
{
    if (args.keys() != QStringList{QStringLiteral("id")})
        return reply(false, QStringLiteral("恢复插件参数无效"));
    // The own record and every other entry playing the same effect must be idle, because the
    // rebuild must not pull a record away from under a running job.
    for (const auto &[key, instance] : instances_)
        if ((key == id || instance.instanceId == id) && instance.control && instance.control->running)
            return reply(false, QStringLiteral("插件控制操作尚未结束"));
    if (!documentVst3(runtime_.sessionState().model.document(), id))
        return reply(false, QStringLiteral("VST3 实例不存在"));
    // The record is moved, not copied, so this local is its owner during the rebuild. It must live
    // until the result is known, since the failure path moves it back.
    std::optional<PluginInstance> held;
    if (const auto found = instances_.find(id); found != instances_.end()) {
        held = std::move(found->second);
        instances_.erase(found);
    }
    // Other entries that play this effect under a different key are noted if they need recovery
    // too, each with the serial it has now.
    QJsonObject targets;
    for (const auto &[key, instance] : instances_)
        if (instance.instanceId == id && key != id
            && needsRecovery(instance.plugin.get(), instance.runSafety.get(), instance.disabled, instance.error))
            targets.insert(key, double(instance.serial));
    // Both members are set around this one rebuild and cleared right after it, whether it
    // succeeded or not, so a later rebuild is not taken for this recovery.
    recoveryId_ = id;
    recoveryTargets_ = targets;
    QString error;
    const bool rebuilt =
        runtime_.configureSession(runtime_.sessionState().model, error, false, true, false, {}, false, false);
    recoveryId_.clear();
    recoveryTargets_ = {};
    if (!rebuilt) {
        // The assignment overwrites whatever entry the failed rebuild may have left under this id.
        // Without an earlier record there is nothing to restore.
        if (held)
            instances_.insert_or_assign(id, std::move(*held));
        return reply(false, error);
    }
    runtime_.broadcast(true);
    // The earlier iterator was erased and the rebuild may have changed the table, so the entry is
    // looked up again.
    const auto now = instances_.find(id);
    if (now == instances_.end())
        return reply(false, QStringLiteral("VST3 实例不存在"));
    if (now->second.control && now->second.control->running)
        return {{"ok", true}, {"pendingPluginJob", double(now->second.control->running->id)}};
    return reply(now->second.plugin != nullptr, now->second.error);
}

// Checks run from broad to narrow: capture, id, instance, expected editor, job slots, arguments.
// They work on copies, and the instance is first touched by startPluginJob at the end, so a new
// check belongs before that call.
QJsonObject PluginHost::pluginInstanceCommand(const QString &op, const QJsonObject &args)
{
    // The state capture before saves, scene changes and two-phase changes marks itself by its kind.
    if (captureHolds(captureKind(), transfer_ ? &transfer_->affected : nullptr, op, args))
        return reply(false, QStringLiteral("正在捕获插件状态，请等待保存完成"));
    if (!args.value(QLatin1String("id")).isString())
        return reply(false, QStringLiteral("VST3 实例不存在"));
    const QString id = args.value(QLatin1String("id")).toString();
    // Recovery leaves before the table lookup, because it must also work for an effect that has no
    // instance or no plug-in.
    if (op == QLatin1String("pluginRecover"))
        return pluginRecoverCommand(id, args);

    const auto found = instances_.find(id);
    if (found == instances_.end())
        return reply(false, QStringLiteral("VST3 实例不存在"));
    PluginInstance &instance = found->second;
    if (!instance.plugin)
        return reply(false, instance.error.isEmpty() ? QStringLiteral("插件仍在准备") : instance.error);
    // This copy loses "expectedEditor" once it has been verified, so the exact key lists below
    // need not mention it. The job still receives the full arguments, and an active snapshot save
    // compares the editor again at its commit.
    QJsonObject checked = args;
    const bool close = editorClose(op, args);
    if (args.contains(QLatin1String("expectedEditor"))) {
        // A close is checked against the session its editor was opened in, a save against the
        // current one. With an editor pinned in session 4 and the generation now at 5, a close is
        // compared with 4 and a save with 5.
        const quint64 session =
            close && instance.editorSessionPinned ? instance.pinnedEditorSession : sessionGeneration_;
        if ((op != QLatin1String("pluginStateSave") && !close)
            || !editorMatches(args.value(QLatin1String("expectedEditor")), instance.serial, session, instance.metadata))
            return reply(false, QStringLiteral("插件编辑器实例已更改，旧关闭或保存操作已取消"));
        checked.remove(QStringLiteral("expectedEditor"));
    }
    const PluginControl *control = instance.control.get();
    // An instance holds at most one running and one waiting job, so an occupied queue refuses
    // everything, a close included.
    if (control && control->queued)
        return reply(false, QStringLiteral("插件控制队列已占用，请等待当前操作完成"));
    if (control && control->running) {
        const QString &runningKind = control->running->kind;
        // Behind a running job only three things may wait: a state save during "reconfigure" or
        // "resume", an editor close, and what queueAfterParameterRefresh admits.
        const bool saveOverRestart = op == QLatin1String("pluginStateSave")
                                     && (runningKind == QLatin1String("reconfigure") || runningKind == QLatin1String("resume"));
        if (!saveOverRestart && !close && !queueAfterParameterRefresh(op, args, runningKind))
            return reply(false, QStringLiteral("插件控制操作尚未完成，请稍后重试"));
    }
    const QStringList keys = checked.keys();
    if (op == QLatin1String("pluginEditor")) {
        // QJsonObject returns its keys sorted, so comparing with an alphabetical list demands
        // exactly these arguments, no more and no fewer.
        if (keys != QStringList{"id", "open", "owner"} || !checked.value(QLatin1String("open")).isBool()
            || !checked.value(QLatin1String("owner")).isString())
            return reply(false, QStringLiteral("插件编辑器参数无效"));
        // Opening accepts only the owner text "0"; a close may carry any owner text.
        if (!close && checked.value(QLatin1String("owner")) != QJsonValue(QStringLiteral("0")))
            return reply(false, QStringLiteral("Mac 插件编辑器只接受 Worker 自有窗口"));
    } else if (op == QLatin1String("pluginParameter")) {
        const QJsonValue value = checked.value(QLatin1String("value"));
        // The parameter id must fit an unsigned 32-bit number, the value lies from 0 to 1 and the
        // offset from 0 to 63, all bounds included.
        if (keys != QStringList{"id", "offset", "parameter", "value"}
            || !wholeNumber(checked.value(QLatin1String("parameter")), 0, 4294967295.0) || !value.isDouble()
            || !std::isfinite(value.toDouble()) || value.toDouble() < 0 || value.toDouble() > 1
            || !wholeNumber(checked.value(QLatin1String("offset")), 0, 63))
            return reply(false, QStringLiteral("自动化参数、值或块内位置无效"));
        const QJsonValue parameter = checked.value(QLatin1String("parameter"));
        // One matching entry in the metadata is enough. Only a literal true in "readOnly" blocks
        // it, so an entry without that field is writable.
        bool writable = false;
        for (const QJsonValue &item : instance.metadata.value(QLatin1String("parameters")).toArray())
            writable = writable
                       || (item.toObject().value(QLatin1String("id")) == parameter
                           && item.toObject().value(QLatin1String("readOnly")) != QJsonValue(true));
        if (!writable)
            return reply(false, QStringLiteral("插件参数不存在或只读"));
        // Validated, not committed: the document changes when the plug-in reports the value it took.
        QJsonObject effect = instance.effect;
        QJsonObject values = effect.value(QLatin1String("values")).toObject();
        // The cast to an integer gives a plain decimal key: 4294967295 stays "4294967295", where
        // formatting the double by default would give an exponent form.
        values.insert(QString::number(qulonglong(parameter.toDouble())), value);
        effect.insert(QStringLiteral("values"), values);
        SessionModel copy = runtime_.sessionState().model;
        QString error;
        if (!copy.apply(QStringLiteral("effect.update"), updateArguments(copy.document(), id, effect), error))
            return reply(false, error);
    } else if (op == QLatin1String("pluginStateSave")) {
        if (keys != QStringList{"id"})
            return reply(false, QStringLiteral("保存插件状态参数无效"));
    } else {
        return reply(false, QStringLiteral("未知插件操作"));
    }
    // A close skips the job only if it names its editor and the metadata can be relied on: no
    // capture, audio change or running job, and a healthy plug-in that its control record still
    // points to. If one condition fails, the close goes through a job.
    if (close && args.contains(QLatin1String("expectedEditor"))
        && instance.metadata.value(QLatin1String("editorOpen")) == QJsonValue(false) && captureKind().isEmpty()
        && !runtime_.audioMutationBusy() && !(control && control->running) && control && control->worker
        && control->plugin.lock() == instance.plugin && instance.error.isEmpty()
        && !needsRecovery(instance.plugin.get(), instance.runSafety.get(), instance.disabled, instance.error)
        && running(instance.plugin->status())) {
        // Nothing is open: the close is answered at once.
        const quint64 session = instance.editorSessionPinned ? instance.pinnedEditorSession : sessionGeneration_;
        // Serial and session are sent as text, because a JSON number held as a double is exact
        // only up to 2 to the power of 53.
        QJsonObject answer{{"ok", true},
                           {"committedRevision", double(runtime_.controlState().stateRevision)},
                           {"nativeEditorState",
                            QJsonObject{{"instance", QString::number(instance.serial)},
                                        {"session", QString::number(session)},
                                        {"generation", instance.metadata.value(QLatin1String("editorGeneration"))},
                                        {"open", false}}}};
        // Tells the client that the editor belonged to a session that is no longer the current
        // one.
        if (instance.editorSessionPinned && instance.pinnedEditorSession != sessionGeneration_)
            answer.insert(QStringLiteral("editorSessionRetired"), true);
        return answer;
    }
    if (!startPluginJob(instance, op, args))
        return reply(false, QStringLiteral("插件控制操作繁忙，请稍后重试"));
    runtime_.broadcast(true);
    const PluginControl &now = *instance.control;
    // The queue was empty when checked above, so a job waiting now is the one just added;
    // otherwise the new job is the running one.
    return {{"ok", true}, {"pendingPluginJob", double((now.queued ? now.queued : now.running)->id)}};
}

} // namespace parv::engine

namespace parv::engine {

// Effects held back only because their module's scan was disabled are prepared again once a new scan allows it.
void PluginHost::prepareScanAllowedPlugins(const QJsonArray &results)
{
    // Paths are made canonical so that links and different spellings of one module compare equal.
    // An entry without "disabled" or "quarantined" counts as neither.
    QSet<QString> usable;
    for (const QJsonValue &value : results) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QLatin1String("ok")) == QJsonValue(true) && entry.value(QLatin1String("disabled")) != QJsonValue(true)
            && entry.value(QLatin1String("quarantined")) != QJsonValue(true))
            usable.insert(QFileInfo(entry.value(QLatin1String("path")).toString()).canonicalFilePath());
    }
    // The reason for holding an effect back is recognised by this exact text, so changing the
    // wording here alone would leave effects with the earlier text unprepared.
    const QString heldBack = QStringLiteral("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件");
    for (auto &[key, instance] : instances_) {
        const QString effective = instance.instanceId.isEmpty() ? key : instance.instanceId;
        // An entry with a plug-in, a run-safety record or another error is left alone. One that
        // plays an effect under a different key also needs that effect enabled in the document.
        if (instance.plugin || instance.runSafety || !instance.disabled || instance.error != heldBack || !instance.control
            || (key != effective && !plugins::pluginEnabled(runtime_.sessionState().model.document(), effective)))
            continue;
        const QString module = QFileInfo(instance.effect.value(QLatin1String("modulePath")).toString()).canonicalFilePath();
        // A module that does not exist gives an empty canonical path. It must be skipped first,
        // because a failed path among the results could have put an empty entry in the set.
        if (module.isEmpty() || !usable.contains(module))
            continue;
        instance.control->scanReadinessOwed = true;
        if (startPluginJob(instance, QStringLiteral("prepare"), {{"scanReadiness", true}}))
            instance.control->scanReadinessOwed = false; // a flag left set has the poll try again
    }
}

} // namespace parv::engine
