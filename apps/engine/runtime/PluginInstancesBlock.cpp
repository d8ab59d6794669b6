/*
 * Turns the host's instance table into JSON in two walks over the same map. The first stores an
 * entry for each record under the record's own key, and the second rewrites the entry of the
 * document effect that a failed runtime copy serves. The second walk depends on the first, because
 * it reads the copy's finished entry for its error text. Host and core state are only read, and
 * the result goes into the object passed in, where an existing key is overwritten.
 */
#include "runtime/PluginInstancesBlock.h"

#include "plugins/InstanceReport.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginJobRules.h"
#include "plugins/PluginRunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/PluginHost.h"

namespace parv::engine {

namespace {

// Inserting an existing key replaces its value, so the order of the steps is the precedence of
// "status": the initial value, then "starting" while a prepare runs, then the worker's report,
// then "disabled".
QJsonObject recordEntry(const PluginHost &host, const CoreState &core, const QString &key,
                        const Runtime::PluginInstance &instance)
{
    QJsonObject entry{{"status", instance.disabled ? "disabled" : "missing"},
                      {"error", instance.error},
                      {"automaticRecoveryAttempts", double(instance.automaticRecovery.attempts)},
                      {"automaticRecoveryPending", instance.automaticRecovery.inFlight},
                      {"automaticRecoveryQueued", false}};
    if (key == core.inspectedEffectId || core.pluginViewIds.contains(key))
        entry.insert(QStringLiteral("metadata"), instance.metadata);
    if (instance.metadata.contains(QLatin1String("editorGeneration"))) {
        // A pinned editor keeps reporting the generation it was opened under. Pinned at 4 with the
        // host now at 5, it reports "4", the same value a queued close is later checked against.
        const quint64 session = instance.editorSessionPinned ? instance.pinnedEditorSession : host.sessionGeneration();
        entry.insert(QStringLiteral("nativeEditorState"),
                     QJsonObject{{"instance", QString::number(instance.serial)},
                                 {"session", QString::number(session)},
                                 {"generation", instance.metadata.value(QLatin1String("editorGeneration"))},
                                 {"open", instance.metadata.value(QLatin1String("editorOpen"))}});
    }
    if (const PluginControl *control = instance.control.get()) {
        entry.insert(QStringLiteral("controlBusy"), control->busy());
        if (control->queued && control->queued->kind == QLatin1String("pluginEditor"))
            entry.insert(QStringLiteral("closePending"), true);
        else if (control->queued && control->queued->kind == QLatin1String("pluginStateSave"))
            entry.insert(QStringLiteral("stateSavePending"), true);
        if (control->running) {
            entry.insert(QStringLiteral("controlOperation"), control->running->kind);
            if (control->running->kind == QLatin1String("prepare"))
                entry.insert(QStringLiteral("status"), QStringLiteral("starting"));
        }
    }
    if (instance.plugin) {
        const PluginRunSafety *journal = instance.runSafety.get();
        // Recovery is offered only while an attempt is scheduled (a nonzero time) and fewer than
        // two were made: attempts 0 or 1 qualify, 2 does not.
        const bool eligible = core.running && !core.audioStopping && !core.settings.emergency
                              && instance.automaticRecovery.nextAttemptMs != 0 && instance.automaticRecovery.attempts < 2
                              && !instance.disabled
                              && !(journal && journal->faulted && journal->faulted->load(std::memory_order_acquire));
        plugins::addInstanceReport(instance.plugin->snapshot(), instance.error, eligible, entry);
    }
    // A disabled record says so whatever its worker reports: nothing plays through it.
    if (instance.disabled)
        entry.insert(QStringLiteral("status"), QStringLiteral("disabled"));
    return entry;
}

} // namespace

void addPluginInstances(const PluginHost &host, const CoreState &core, QJsonObject &instances)
{
    for (const auto &[key, instance] : host.instances())
        instances.insert(key, recordEntry(host, core, key, instance));
    for (const auto &[key, instance] : host.instances()) {
        if (instance.instanceId.isEmpty() || instance.instanceId == key || !instances.contains(instance.instanceId)
            || !needsRecovery(instance.plugin.get(), instance.runSafety.get(), instance.disabled, instance.error))
            continue;
        // The entry is a copy, so it has to be stored back below. If two copies of one effect
        // failed, their flags add up, while the error text comes from the one with the later key.
        QJsonObject entry = instances.value(instance.instanceId).toObject();
        if (instance.replayRequired) {
            entry.insert(QStringLiteral("replayRequired"), true);
            entry.insert(QStringLiteral("error"), QStringLiteral("插件已恢复；当前音效路径仍保持静音，请停止并重新播放该音效"));
        } else {
            entry.insert(QStringLiteral("recoveryRequired"), true);
            entry.insert(QStringLiteral("error"), QStringLiteral("此效果器的音效播放路径已停止；请恢复插件后重新播放音效。")
                                                      + instances.value(key).toObject().value(QLatin1String("error")).toString());
        }
        instances.insert(instance.instanceId, entry);
    }
}

} // namespace parv::engine
