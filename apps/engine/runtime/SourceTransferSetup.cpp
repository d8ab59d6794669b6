// The set-up of a two-phase session change: every instance the change touches is checked, and the change is
// refused while one of them could not carry its state safely; otherwise the transfer (what to replace and the
// fresh records to prepare) and its capture (whose states to read first) are installed and polled once.
// Main thread. Nothing of the runtime changes before the install.

#include "runtime/PluginHost.h"

#include "audio/RunSafety.h"
#include "base/Reply.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginHealth.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/PluginCopies.h"
#include "runtime/SessionImpact.h"
#include "runtime/SessionState.h"
#include "runtime/SourceTransfer.h"
#include "session/SessionConfig.h"

#include <QJsonArray>

#include <chrono>

namespace parv::engine {

namespace {

using plugins::PluginStatus;

// Counted from the creation of the transfer, so capture and preparation share these 60 seconds;
// once they are over, the next poll ends the transfer.
constexpr std::chrono::seconds kTransferDeadline{60};

// An instance without a control record has nothing that could be running and counts as idle.
bool busy(const Runtime::PluginInstance &instance)
{
    return instance.control && instance.control->busyForChange();
}

// The "parameters" of the last effect with this id in the channels' and then the sends' chains.
QJsonObject documentParameters(const QJsonObject &document, const QString &id)
{
    QJsonObject parameters;
    for (const char *owners : {"channels", "sends"})
        for (const QJsonValue &owner : document.value(QLatin1String(owners)).toArray())
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray())
                if (effect.toObject().value(QLatin1String("id")).toString() == id)
                    parameters = effect.toObject().value(QLatin1String("parameters")).toObject();
    return parameters;
}

// Graph id of every VST3 effect of the document, to its effect id.
std::map<std::uint64_t, QString> vst3GraphIds(const QJsonObject &document)
{
    // Copies name their source by graph id, a number, so this map leads back from that number to
    // the effect's text id.
    std::map<std::uint64_t, QString> ids;
    for (const char *owners : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(QLatin1String(owners)).toArray())
            for (const QJsonValue &value : owner.toObject().value(QLatin1String("effects")).toArray()) {
                const QJsonObject effect = value.toObject();
                if (effect.value(QLatin1String("type")) == QLatin1String("vst3"))
                    ids[SessionModel::graphId(effect.value(QLatin1String("id")).toString())] =
                        effect.value(QLatin1String("id")).toString();
            }
    return ids;
}

} // namespace

// Works on a local transfer and capture, so a refusal at any check simply drops them. The order
// matters: running instances are checked and recorded first, fresh records are built from that
// list, and copies that only the new document needs are added last.
QJsonObject PluginHost::openSourceTransfer(const SessionImpact &impact, const SessionModel &model,
                                        const QJsonObject &args, const QString &kind)
{
    CoreState &core = runtime_.coreState();
    const bool removal = kind == u"sessionRemoval";
    std::unique_ptr<SourceTransfer> transfer = newSourceTransfer();
    transfer->plainRemoval = impact.plainRemoval;
    transfer->affectedMixGraphIds = impact.affectedMixGraphIds;

    // Each affected effect needs a loaded plug-in, since its state is what the fresh instances
    // start from. Copies are not held to this; the loop below passes over one without a plug-in.
    for (const QString &id : impact.affectedEffects) {
        const auto found = instances_.find(id);
        if (found == instances_.end() || !found->second.plugin)
            return reply(false, QStringLiteral("受影响插件尚未准备，原配置保持不变：") + id);
    }
    const std::shared_ptr<PluginCapture> capture = newPluginCapture(kind, args, model);

    const QSet<QString> affectedEffects(impact.affectedEffects.begin(), impact.affectedEffects.end());
    // The table holds effects under their own id and copies under a runtime key, so a copy is
    // recognised by the instanceId that names its effect.
    for (const auto &[key, instance] : instances_) {
        if (!affectedEffects.contains(key) && !affectedEffects.contains(instance.instanceId))
            continue;
        transfer->affected << key;
        if (busy(instance))
            return reply(false, QStringLiteral("受影响插件控制繁忙，原配置保持不变：") + key);
        if (!instance.plugin)
            continue;
        // One snapshot serves both the checks and the recorded parameter revision, so the poll
        // later compares against the very state that was accepted here.
        const plugins::PluginSnapshot s = instance.plugin->snapshot();
        const bool journal = runSafetyFaulted(instance.runSafety.get());
        // A removal also accepts an instance whose history was invalidated, provided nothing else
        // is wrong with it. It skips the snapshot-support, error and playing tests below, and its
        // state is read by a "privacyState" job instead of "transferState".
        const bool privacy = removal && s.status == PluginStatus::HistoryInvalidated
                             && !hardFaultStatus(s.faultStatus) && s.controlAvailable && !instance.disabled
                             && !journal;
        if (!privacy && !instance.plugin->supportsActiveStateSnapshot())
            return reply(false, QStringLiteral("此插件不支持持续处理状态捕获，转移未执行；原配置保持不变：") + key);
        if (instance.metadata.value(QLatin1String("editorOpen")) == QJsonValue(true) || !s.controlAvailable
            || (!privacy && !instance.error.isEmpty()) || instance.disabled || journal
            || (!privacy && !playingStatus(s.status)))
            return reply(false, QStringLiteral("请先关闭编辑器并恢复受影响插件，原配置保持不变：") + key
                                    + QStringLiteral(" (") + QString::fromLatin1(plugins::statusName(s.status))
                                    + QStringLiteral(")"));
        if (privacy)
            transfer->privacyCaptures << key;
        // The baseline for pollSourceTransfer: a replaced plug-in, another stream generation or a
        // changed parameter revision ends the transfer.
        transfer->plugins[key] = instance.plugin;
        transfer->streamGenerations[key] = instance.plugin->streamGeneration();
        transfer->parameterRevisions[key] = s.parameterRevision;
        // Only the effect itself is captured. Its copies have no target and are prepared from the
        // effect's captured state.
        if (affectedEffects.contains(key)) {
            capture->targets.push_back({key, instance.control, instance.serial});
            transfer->prepareOrder << key;
        }
    }
    // Running copies follow the effects: with effect e1, a loaded copy and a copy without a
    // plug-in, the order is e1, then the loaded copy.
    for (const QString &key : transfer->affected)
        if (!affectedEffects.contains(key) && transfer->plugins.count(key) != 0)
            transfer->prepareOrder << key;

    // The running record is only read; the fresh one stays apart in the transfer until the commit
    // puts it into the table.
    for (const QString &key : transfer->prepareOrder) {
        const PluginInstance &old = instances_.at(key);
        PluginInstance record;
        record.effect = old.effect;
        // Never empty, so that sourceTransferStep can find the captured state by instanceId when
        // the record's key has none, as with a copy.
        record.instanceId = old.instanceId.isEmpty() ? key : old.instanceId;
        record.serial = ++core.jobSequence;
        record.automaticRecovery = old.automaticRecovery;
        // A recovery under way belongs to the old record; the fresh one has none running.
        record.automaticRecovery.inFlight = false;
        if (transfer->privacyCaptures.contains(key)) {
            record.automaticRecovery.softRecovered = true;
            record.automaticRecovery.healthySinceMs = 0;
            record.automaticRecovery.progressAtMs = 0;
        }
        transfer->preparedInstances.emplace(key, std::move(record));
    }

    // Copies the new document plays: a record for each copy of an affected effect that has none yet.
    const QJsonObject document = model.document();
    const std::map<std::uint64_t, QString> effectIds = vst3GraphIds(document);
    // Skips a copy whose source is no VST3 effect or is not affected, and one that already got its
    // record from the running instances above.
    const auto addCopy = [&](std::uint64_t copy, std::uint64_t source) {
        const auto effect = effectIds.find(source);
        const QString key = runtimeCopyKey(copy);
        if (effect == effectIds.end() || !affectedEffects.contains(effect->second)
            || transfer->preparedInstances.count(key) != 0)
            return;
        PluginInstance record;
        const auto running = instances_.find(effect->second);
        record.effect = running != instances_.end() ? running->second.effect
                                                              : documentParameters(document, effect->second);
        record.instanceId = effect->second;
        record.serial = ++core.jobSequence;
        transfer->preparedInstances.emplace(key, std::move(record));
        transfer->prepareOrder << key;
        transfer->affected << key;
    };
    QString error;
    session::Config config;
    // A copy, so that working out the effects for the proposed model leaves the current routes as
    // they are.
    Runtime::EffectRoutes routes = core.effectRoutes;
    if (!Runtime::materializeEffects(model, routes, config, error))
        return reply(false, error);
    // Only the success matters: a model that yields no graph is refused before any state is
    // captured.
    session::Config graph;
    if (!model.toGraphConfig(graph, error))
        return reply(false, error);
    // Has to follow materializeEffects, which fills the config the copies are looked up in.
    for (const PluginCopy &copy : pluginCopies(document, config))
        addCopy(copy.copy, copy.source);
    return installSourceTransfer(std::move(transfer), capture);
}

// Records the revisions, gate token and routes as they stand before the instance checks; each poll
// compares them again and ends the transfer on a difference.
std::unique_ptr<Runtime::SourceTransfer> PluginHost::newSourceTransfer() const
{
    const CoreState &core = runtime_.coreState();
    auto transfer = std::make_unique<SourceTransfer>();
    transfer->deadline = std::chrono::steady_clock::now() + kTransferDeadline;
    transfer->routingRevision = core.routingRevision;
    transfer->audioGeneration = core.audioGeneration;
    transfer->gateToken = core.runSafety->state().gateToken;
    for (std::size_t i = 0; i < transfer->routes.size(); ++i)
        transfer->routes[i] = SourceTransfer::route(core.effectRoutes[i]);
    return transfer;
}

// Both members must be set before the poll, which returns at once when either is missing. The
// caller's reference keeps the capture alive even if that first poll already ends the transfer and
// clears capture_.
QJsonObject PluginHost::installSourceTransfer(std::unique_ptr<SourceTransfer> transfer,
                                           const std::shared_ptr<PluginCapture> &capture)
{
    transfer_ = std::move(transfer);
    capture_ = capture;
    pollSourceTransfer();
    // The transfer ended within the first poll, and finishSourceTransfer left its answer in the
    // capture; otherwise the caller gets the capture's id as a pending reply.
    if (capture_ != capture)
        return capture->reply;
    runtime_.broadcast(true);
    return {{"ok", true}, {"pendingPluginCapture", double(capture->id)}};
}

} // namespace parv::engine
