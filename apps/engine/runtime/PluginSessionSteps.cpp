/*
 * Reads the table of plug-in instances for a session rebuild and carries measured timing back into
 * the session model. The table mixes two sorts of key, document effect ids and "runtime:" keys of
 * copies, and the code tells them apart by the prefix. Only the timing step changes anything, and
 * it keeps model and table in step; the others answer questions or build a new map. No state is
 * held between calls.
 */
#include "runtime/PluginSessionSteps.h"

#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginMetadata.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <algorithm>

namespace parv::engine {

namespace {

const QString kRuntimePrefix = QStringLiteral("runtime:");

} // namespace

bool writePluginTiming(SessionModel &model, PluginInstanceTable &instances, QString &error)
{
    for (auto &[key, instance] : instances) {
        // The key is passed to the model as the effect's id, which a runtime copy does not have in
        // the document. Instances without a worker have nothing measured.
        if (key.startsWith(kRuntimePrefix) || !instance.plugin)
            continue;
        QJsonObject parameters = instance.effect;
        parameters.insert(QStringLiteral("latencyFrames"), double(instance.plugin->latencyFrames()));
        parameters.insert(QStringLiteral("tailFrames"),
                          double(std::min<std::uint32_t>(instance.plugin->tailFrames(), 2147483647u)));
        // Inserting equal values leaves the object equal, so a second run with the same timing
        // makes no model edit.
        if (parameters == instance.effect)
            continue;
        // A refusal stops the loop; instances handled before it keep their new timing in both
        // model and table.
        if (!model.apply(QStringLiteral("effect.update"), updateArguments(model.document(), key, parameters), error))
            return false;
        // Updated only after the model accepted the change, so the next comparison against the
        // document's parameters starts from the same values.
        instance.effect = parameters;
    }
    return true;
}

bool documentPluginsHosted(const QJsonObject &document, const PluginInstanceTable &instances)
{
    for (const char *group : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(QLatin1String(group)).toArray())
            for (const QJsonValue &value : owner.toObject().value(QLatin1String("effects")).toArray()) {
                const QJsonObject effect = value.toObject();
                // Only the presence of a record counts: one that failed or has no worker yet is
                // enough.
                if (effect.value(QLatin1String("type")) == QJsonValue(QStringLiteral("vst3"))
                    && instances.count(effect.value(QLatin1String("id")).toString()) == 0)
                    return false;
            }
    return true;
}

bool pluginJobsPending(const std::map<quint64, std::shared_ptr<PluginJob>> &jobs, const PluginInstanceTable &instances,
                       bool strict)
{
    const auto counts = [strict](const std::shared_ptr<PluginJob> &job) {
        return job && (strict || job->kind != QLatin1String("prepare") || job->args.contains(QLatin1String("enableIntent")));
    };
    for (const auto &[id, job] : jobs)
        if (counts(job))
            return true;
    // A control thread has a running and a queued job, and either one counts just like those in
    // the job map.
    for (const auto &[key, instance] : instances)
        if (instance.control && (counts(instance.control->running) || counts(instance.control->queued)))
            return true;
    return false;
}

PluginInstanceMap pluginStages(const PluginInstanceTable &instances)
{
    PluginInstanceMap stages;
    for (const auto &[key, instance] : instances) {
        std::uint64_t id = 0;
        if (key.startsWith(kRuntimePrefix)) {
            bool parsed = false;
            // "runtime:42" gives 42, while "runtime:x" does not parse and gives 0. Keys that end
            // up with the same number share one entry, and the last in key order stays.
            id = key.mid(kRuntimePrefix.size()).toULongLong(&parsed);
            if (!parsed)
                id = 0;
        } else {
            id = SessionModel::graphId(key);
        }
        // Entered even when the plug-in is null, so a stage without a worker still appears in the
        // map.
        stages[id] = instance.plugin;
    }
    return stages;
}

} // namespace parv::engine
