// Turning a compiled configuration into a new plug-in instance table: which instances it needs (document
// effects, runtime copies, the stage copies of sound-effect slot 0), which unchanged ones carry over with
// their worker, control thread and serial, which new ones start a "prepare" job, and the binding of every
// VST3 effect to its instance's handle. Reads the current table; writes only the new one. Main thread.

#include "runtime/PluginHost.h"

#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginDescription.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/SessionConfig.h"
#include "runtime/PluginCopies.h"

#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <map>

namespace parv::engine {

namespace {

using session::EffectType;

// Filled by collectInstances and read by preparePlugins. The maps are joined by instance key: a
// graph id leads to a key, and the key leads to the parameters and the document id. Several graph
// ids may have equal parameters, yet each copy has a key and so an instance of its own.
struct PreparationTables
{
    std::map<std::uint64_t, QString> keys;   // effect graph id -> instance key
    std::map<QString, QJsonObject> parameters; // instance key -> the effect's "parameters"
    std::map<QString, QString> instanceIds;  // instance key -> document effect id
};

// A copy named copyId of the effect with graph id origin.
bool registerCopy(PreparationTables &tables, std::uint64_t copyId, std::uint64_t origin, QString &error)
{
    // The source is looked up among the ids registered so far, so it must be in the tables before
    // its copy. An unknown source fails the whole preparation instead of leaving a stage without
    // an instance.
    const auto found = tables.keys.find(origin);
    if (found == tables.keys.end()) {
        error = QStringLiteral("音效插件原始实例已不存在");
        return false;
    }
    const QString originKey = found->second;
    const QString key = runtimeCopyKey(copyId);
    tables.keys[copyId] = key;
    // Inserting into a std::map keeps references to its other elements valid, so both subscripts
    // may stand in one statement. The copy starts from the same parameters as its source.
    tables.parameters[key] = tables.parameters[originKey];
    tables.instanceIds[key] = originKey;
    return true;
}

// Document effects are gathered first and copies after them, because registerCopy resolves a copy
// through its source's entry. Disabled effects are gathered too; whether one needs a worker is
// decided later in preparePlugins.
bool collectInstances(const QJsonObject &document, const session::Config &config, PreparationTables &tables,
                      QString &error)
{
    for (const char *group : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(QLatin1String(group)).toArray())
            for (const QJsonValue &value : owner.toObject().value(QLatin1String("effects")).toArray()) {
                const QJsonObject effect = value.toObject();
                // An effect without a "type" yields an undefined value, which compares unequal and
                // is skipped like any other kind.
                if (effect.value(QLatin1String("type")) != QJsonValue(QStringLiteral("vst3")))
                    continue;
                const QString id = effect.value(QLatin1String("id")).toString();
                // A document effect is its own instance key. If an id occurs twice, the later
                // effect's parameters replace the earlier ones and one instance remains.
                tables.keys[SessionModel::graphId(id)] = id;
                tables.parameters[id] = effect.value(QLatin1String("parameters")).toObject();
                tables.instanceIds[id] = id;
            }
    for (const PluginCopy &copy : pluginCopies(document, config))
        if (!registerCopy(tables, copy.copy, copy.source, error))
            return false;
    return true;
}

} // namespace

// Works in two passes: the first builds a record for each key, the second points the VST3 effects
// in config at the resulting handles. A missing module or a refused job is noted in the record and
// does not fail the call. A false from the binding pass comes after prepared is filled and jobs
// may have started, so neither output is complete then.
bool PluginHost::preparePlugins(const SessionModel &model, session::Config &config,
                             std::map<QString, PluginInstance> &prepared, QString &error)
{
    CoreState &core = runtime_.coreState();
    const QJsonObject &document = model.document();
    PreparationTables tables;
    if (!collectInstances(document, config, tables, error))
        return false;
    for (const auto &[key, params] : tables.parameters) {
        const QString docId = tables.instanceIds[key];
        // Asked with the document id, so a runtime copy follows the switch of the effect it was
        // made from.
        const bool enabled = plugins::pluginEnabled(document, docId);
        const auto existing = instances_.find(key);
        const PluginInstance *previous = existing == instances_.end() ? nullptr : &existing->second;
        // An unchanged instance is kept if it is disabled, has a worker or control thread, or has
        // already failed. Keeping failed ones stops each rebuild from trying a broken plug-in
        // again. An enabled instance with none of these, such as a copy that was parked while
        // disabled and is now switched on, falls through and gets a prepare job.
        if (previous && plugins::samePluginConfiguration(previous->effect, params)
            && (!enabled || previous->plugin || previous->control || !previous->error.isEmpty())) {
            // Carried over: the same worker, control thread and serial.
            PluginInstance carried = *previous;
            // The match is decided by samePluginConfiguration, not by plain equality, so the
            // record takes over the current parameters.
            carried.effect = params;
            prepared.emplace(key, std::move(carried));
            continue;
        }
        PluginInstance record;
        record.effect = params;
        record.instanceId = docId;
        // Drawn from the shared job counter, so a new record can be told from the earlier one
        // under the same key. It is set before startPluginJob receives the record.
        record.serial = ++core.jobSequence;
        const bool recovering = key == recoveryId_;
        // Only a disabled runtime copy can be parked here without a job, since a document effect
        // has key equal to docId and is prepared even while disabled. A copy whose predecessor
        // still has a worker or control thread also goes on to the job.
        if (!enabled && key != docId && !recovering && !(previous && (previous->plugin || previous->control))) {
            prepared.emplace(key, std::move(record));
            continue;
        }
        const QString module = params.value(QLatin1String("modulePath")).toString();
        if (module.isEmpty() || !QFileInfo::exists(module)) { // a bundle is a folder
            // The record is stored without a plug-in but with its error, so the effect still has
            // an instance and the next unchanged rebuild carries the failure over.
            record.error = QStringLiteral("插件文件缺失；保留状态并临时输出干声");
        } else if (!startPluginJob(record, QStringLiteral("prepare"),
                                   {{"retry", recovering},
                                    {"recoveryTargets", recovering ? recoveryTargets_ : QJsonObject()}})) {
            record.error = QStringLiteral("插件控制容量已满；保留状态并临时输出干声，请稍后恢复插件");
        }
        prepared.emplace(key, std::move(record));
    }
    // A graph id without a key is an error, because the configuration and the document then
    // disagree. A key whose record has no plug-in yet is accepted and binds a null handle.
    const auto bind = [&](std::vector<session::Effect> &chain) {
        for (session::Effect &effect : chain) {
            if (effect.type != EffectType::Vst3)
                continue;
            const auto key = tables.keys.find(effect.id);
            if (key == tables.keys.end()) {
                error = QStringLiteral("插件实例身份无法解析");
                return false;
            }
            const auto found = prepared.find(key->second);
            effect.plugin = found == prepared.end() ? nullptr : found->second.plugin;
            if (effect.plugin) {
                // The counts are unsigned 32-bit and the fields signed. Without the cap, a tail of
                // 4294967295 would turn into -1; with it, the field holds 2147483647. Effects
                // without a handle keep the values config came with.
                effect.latencyFrames = std::int32_t(std::min<std::uint32_t>(effect.plugin->latencyFrames(), 2147483647u));
                effect.tailFrames = std::int32_t(std::min<std::uint32_t>(effect.plugin->tailFrames(), 2147483647u));
            }
        }
        return true;
    };
    for (session::Channel &channel : config.channels)
        if (!bind(channel.effects))
            return false;
    for (session::Send &send : config.sends)
        if (!bind(send.effects))
            return false;
    for (session::Mix &mix : config.mixes)
        if (!bind(mix.effects))
            return false;
    return true;
}

} // namespace parv::engine
