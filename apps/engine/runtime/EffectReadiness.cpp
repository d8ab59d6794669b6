// Whether the effect path a live sound effect enters can play: every VST3 effect on it must have a hosted,
// ready plug-in instance prepared with the document's parameters. Main thread.

#include "runtime/Runtime.h"

#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginDescription.h"
#include "runtime/CoreState.h"
#include "runtime/PluginInstance.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "sources/EffectSlotStageKey.h"

#include <QJsonArray>

#include <algorithm>
#include <map>
#include <set>

namespace parv::engine {

namespace {

using Instances = std::map<QString, Runtime::PluginInstance>;

// The playback instance of a slot-route copy of the effect, or, for a mix, the effect's own instance.
const Runtime::PluginInstance *findInstance(const Instances &instances, std::uint64_t effectId, bool slotLookup,
                                            QString &key)
{
    // Slot 0 answers for the slot copies: its key is built with the same effectSlotStageKey that
    // names the copied stages. The key is filled in even when no instance is found.
    if (slotLookup) {
        key = QStringLiteral("runtime:")
              + QString::number(SessionModel::graphId(effectSlotStageKey(0, effectId)));
        const auto it = instances.find(key);
        return it == instances.end() ? nullptr : &it->second;
    }
    // Instances are stored by name while the graph has only hashed ids, so the names are hashed
    // and compared. A record whose instanceId differs from its own name is a copy and is skipped;
    // otherwise a mix could be judged by a slot's instance.
    for (const auto &[name, record] : instances) {
        const bool copy = !record.instanceId.isEmpty() && record.instanceId != name;
        if (!copy && SessionModel::graphId(name) == effectId) {
            key = name;
            return &record;
        }
    }
    return nullptr;
}

} // namespace

// Stops at the first effect that cannot play and explains it in error. An empty chain, or one
// without active VST3 stages, is ready.
bool Runtime::effectChainReady(const std::vector<session::Effect> &chain, bool slotLookup, QString &error)
{
    const Instances &instances = pluginHost().instances();
    for (const session::Effect &effect : chain) {
        if (effect.type != session::EffectType::Vst3 || effect.bypass)
            continue;
        QString key;
        const PluginInstance *record = findInstance(instances, effect.id, slotLookup, key);
        const QString warming = QStringLiteral("音效插件正在预热，请完成后重试；本次未播放");
        // No instance is treated as still warming up, so the message asks for another try.
        if (!record) {
            error = warming + u'：' + QStringLiteral("效果实例 %1").arg(effect.id);
            return false;
        }
        // For a copy this is the document effect it was made from; an original is its own origin.
        // The parameter check below needs the document's id.
        const QString origin = record->instanceId.isEmpty() ? key : record->instanceId;
        // This text only fills the message; the decision below uses the plug-in's own status.
        const QString status = pluginSnapshot()
                                   .value(QStringLiteral("instances")).toObject()
                                   .value(key).toObject()
                                   .value(QStringLiteral("status")).toString(QStringLiteral("missing"));
        const QString detail = QStringLiteral("%1（原实例 %2，播放实例 %3，状态 %4）")
                                   .arg(record->effect.value(QStringLiteral("name")).toString(origin), origin, key,
                                        status);
        // Without a plug-in the record's error separates a failed preparation from one still under
        // way.
        if (!record->plugin) {
            error = record->error.isEmpty() ? warming + u'：' + detail
                                            : QStringLiteral("音效插件尚未准备：") + record->error + u'：' + detail;
            return false;
        }
        const plugins::PluginStatus running = record->plugin->status();
        // Paused and Late count as ready too, so a plug-in that is idle or behind does not block
        // the clip.
        const bool ready = running == plugins::PluginStatus::Ready || running == plugins::PluginStatus::Paused
                           || running == plugins::PluginStatus::Late;
        // A disabled instance, or one waiting for explicit recovery, is refused even while its
        // process reports ready.
        if (!ready || record->disabled || record->needsExplicitRecovery()) {
            error = QStringLiteral("音效插件尚未准备；本次未播放：") + detail;
            return false;
        }
        // A slot copy made before the user changed the effect would play the old sound: prepare again.
        if (slotLookup
            && !plugins::samePluginConfiguration(findSessionEffect(session_->model.document(), origin)
                                                     .value(QStringLiteral("parameters")).toObject(),
                                                 record->effect)) {
            // Built before the work below because the calls there take error as their own output.
            const QString changed = QStringLiteral("音效插件参数已变化，正在重新预热；本次未播放：") + detail;
            session::Config config;
            Instances fresh;
            // The new instances are built aside and swapped in only if both steps succeed; a
            // failure leaves the present ones in use.
            if (!session_->model.toGraphConfig(config, error) || !preparePlugins(session_->model, config, fresh, error))
                return false;
            // record and instances refer to the map being replaced, so nothing may use them after
            // this. The clip is still refused this time and plays on a later try.
            pluginHost().swapInstances(fresh);
            error = changed;
            return false;
        }
    }
    return true;
}

// Follows the sound from the effects source through its channels and sends to the mixes and checks
// only stages it can reach. A broken plug-in elsewhere in the session does not stop the clip.
bool Runtime::effectRouteReady(QString &error)
{
    const SessionModel &model = session_->model;
    session::Config config;
    if (!model.toGraphConfig(config, error))
        return false;
    std::uint64_t effects = 0;
    for (const QJsonValue &value : model.document().value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QStringLiteral("kind")).toString() == u"effects"
            && source.value(QStringLiteral("identity")).toString() == u"builtin:effects")
            effects = SessionModel::graphId(source.value(QStringLiteral("id")).toString());
    }
    // Without an effects source there is no path to check, so the answer is yes.
    if (effects == 0)
        return true;
    std::set<std::uint64_t> channels, mixes;
    for (const session::Channel &channel : config.channels) {
        // A muted channel is left out together with its sends, since these are matched against the
        // collected channels.
        if (channel.muted || std::find(channel.sourceIds.begin(), channel.sourceIds.end(), effects)
                                 == channel.sourceIds.end())
            continue;
        channels.insert(channel.nodeId);
        if (!effectChainReady(channel.effects, true, error))
            return false;
    }
    for (const session::Send &send : config.sends) {
        // A send that is muted or has no gain carries nothing, so neither its effects nor, through
        // it, its mix needs to be ready.
        if (send.muted || send.linearGain <= 0 || !channels.count(send.channelId))
            continue;
        if (!effectChainReady(send.effects, true, error))
            return false;
        mixes.insert(send.mixId);
    }
    for (const session::Mix &mix : config.mixes) {
        // Mixes are not copied per slot, so their effects are looked up by their own instances. A
        // mix is checked once, however many sends lead to it.
        if (!mix.muted && mixes.count(mix.nodeId) && !effectChainReady(mix.effects, false, error))
            return false;
    }
    return true;
}

} // namespace parv::engine
