// The guarded microphone unmute: a ticket per microphone plug-in at every mute, the check at unmute that
// no plug-in whose history was invalidated becomes audible without a rebuild, and the unmute's completion,
// which re-mutes when the unmute cannot be saved. Main thread.

#include "runtime/Runtime.h"

#include "control/ControlState.h"
#include "base/Reply.h"
#include "audio/RunSafety.h"
#include "graph/PrivacyDependencies.h"
#include "plugins/IsolatedPlugin.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "plugins/PluginJob.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"
#include "runtime/SourceTransfer.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <QSettings>

#include <set>

namespace parv::engine {

namespace {

// Both the capture's kind and the test of micRecoveryPending, so the two must stay the same
// string.
constexpr char16_t kPrivacyRecoverKind[] = u"micPrivacyRecover";

// The states in which a plug-in needs no rebuild before an unmute. HistoryInvalidated is left out
// on purpose: it needs a matching ticket.
bool runningStatus(plugins::PluginStatus status)
{
    return status == plugins::PluginStatus::Ready || status == plugins::PluginStatus::Paused
           || status == plugins::PluginStatus::Late;
}

// A runtime copy's key carries the graph id of its chain after the prefix; a document instance is keyed by
// its effect id.
std::uint64_t instanceGraphId(const QString &key)
{
    // "runtime:17" gives 17. If the rest is not a number, the whole key, prefix included, goes
    // through SessionModel::graphId like a document key.
    static const QLatin1String prefix("runtime:");
    if (key.startsWith(prefix)) {
        bool number = false;
        const std::uint64_t id = key.mid(prefix.size()).toULongLong(&number);
        if (number)
            return id;
    }
    return SessionModel::graphId(key);
}

// dependent[i] belongs to nodes[i], so both must keep the same order; nodes beyond the N flags are
// ignored. Bypassed effects and those that are not VST3 are passed over.
template <typename Nodes, std::size_t N>
void collectPlugins(const Nodes &nodes, const std::array<bool, N> &dependent, std::set<std::uint64_t> &ids)
{
    for (std::size_t i = 0; i < nodes.size() && i < N; ++i) {
        if (!dependent[i])
            continue;
        for (const session::Effect &effect : nodes[i].effects)
            if (effect.type == session::EffectType::Vst3 && !effect.bypass)
                ids.insert(effect.id);
    }
}

} // namespace

// The instance's plug-in is tested for null first, since an expired ticket locks to null and two
// nulls would compare equal. A changed effect configuration, owner generation or gate token makes
// the ticket worthless even for the same plug-in.
static bool ticketMatches(const Runtime &runtime, const Runtime::MicPrivacyTicket &ticket,
                          const Runtime::PluginInstance &instance)
{
    return instance.plugin && ticket.plugin.lock() == instance.plugin && ticket.effect == instance.effect
           && ticket.owner == runtime.controlState().ownerGeneration
           && ticket.gateToken == runtime.coreState().runSafety->state().gateToken;
}

// Read from the plug-in host's current capture rather than from a flag of its own, so there is no
// second state to keep in step.
bool Runtime::micRecoveryPending() const
{
    return pluginHost().captureKind() == QStringView(kPrivacyRecoverKind);
}

// Works out which plug-ins depend on a microphone, from the materialized session and its privacy
// dependencies, and replaces all tickets with fresh ones for those that qualify.
void Runtime::rememberMicPrivacy()
{
    CoreState &core = *core_;
    session::Config config;
    EffectRoutes routes = core.effectRoutes;
    QString error;
    if (!materializeEffects(session_->model, routes, config, error)) {
        core.micPrivacyTickets.clear();
        return;
    }
    // A source with a saved input binding counts as a microphone even where the session does not
    // mark it as one.
    std::set<std::uint64_t> bound;
    for (const QJsonValue &binding : core.savedInputBindings)
        bound.insert(SessionModel::graphId(binding.toObject().value(QLatin1String("sourceId")).toString()));
    for (session::Source &source : config.sources)
        source.microphone = source.microphone || bound.count(source.nodeId) != 0;
    const session::PrivacyDependencies dependencies = session::privacyDependencies(config, nullptr);
    std::set<std::uint64_t> onMicrophonePath;
    collectPlugins(config.channels, dependencies.channels, onMicrophonePath);
    collectPlugins(config.sends, dependencies.sends, onMicrophonePath);
    collectPlugins(config.mixes, dependencies.mixes, onMicrophonePath);

    // The old tickets are set aside because an invalidated plug-in must match its previous one
    // below. The clear is needed since a moved-from map has no specified content.
    const std::map<QString, MicPrivacyTicket> old = std::move(core.micPrivacyTickets);
    core.micPrivacyTickets.clear();
    const std::uint64_t gateToken = core.runSafety->state().gateToken;
    for (const auto &[key, instance] : pluginHost().instances()) {
        // The instance gets no ticket if it lies off the microphone path, has no plug-in or waits
        // for explicit recovery.
        if (!onMicrophonePath.count(instanceGraphId(key)) || !instance.plugin || instance.needsExplicitRecovery())
            continue;
        const plugins::PluginStatus status = instance.plugin->status();
        const auto previous = old.find(key);
        // An invalid history keeps its ticket only while it is the very instance the last mute saw.
        const bool keep = runningStatus(status)
                          || (status == plugins::PluginStatus::HistoryInvalidated && previous != old.end()
                              && ticketMatches(*this, previous->second, instance));
        if (keep)
            core.micPrivacyTickets[key] = MicPrivacyTicket{instance.plugin, instance.effect,
                                                           control_->ownerGeneration, gateToken};
    }
}

// Has three outcomes: an empty object when no plug-in needs a rebuild, a reply with "ok" false
// when the microphone must stay muted, or the result of installing the transfer that rebuilds the
// invalidated plug-ins.
QJsonObject Runtime::beginMicPrivacyRecovery()
{
    CoreState &core = *core_;
    QStringList rebuild;
    for (const auto &[key, ticket] : core.micPrivacyTickets) {
        const auto found = pluginHost().instances().find(key);
        const std::shared_ptr<plugins::IsolatedPlugin> plugin = ticket.plugin.lock();
        // The plug-in was removed or replaced since the mute, so its ticket no longer describes
        // anything that could become audible.
        if (found == pluginHost().instances().end() || !plugin || found->second.plugin != plugin)
            continue;
        const plugins::PluginStatus status = plugin->status();
        if (runningStatus(status))
            continue;
        // Only an invalidated plug-in that is otherwise exactly as ticketed may be rebuilt
        // automatically. Any other state that is not running refuses the whole unmute and names
        // the key.
        if (status == plugins::PluginStatus::HistoryInvalidated && ticketMatches(*this, ticket, found->second)
            && !found->second.needsExplicitRecovery()) {
            rebuild << key;
            continue;
        }
        return reply(false, QStringLiteral("麦克风插件需要明确恢复，未解除静音：") + key);
    }
    if (rebuild.isEmpty()) {
        core.micPrivacyTickets.clear();
        return {};
    }
    const QString refusal = QStringLiteral("麦克风效果链尚不能安全重建，保持静音，请等待当前操作完成");
    // A rebuild needs a microphone that is still muted, no emergency mute, running audio, a
    // controller and no other capture work; the first condition that fails refuses it.
    if (!core.settings.micMuted || core.settings.emergency || !core.audioHost || !core.running || !control_->controller
        || pluginHost().captureWorkPending())
        return reply(false, refusal);

    // Owned here until installSourceTransfer takes it, so a refusal inside the loop simply
    // destroys the half-filled transfer.
    std::unique_ptr<SourceTransfer> transfer = newSourceTransfer();
    transfer->ownerGeneration = control_->ownerGeneration;
    const std::shared_ptr<PluginCapture> capture =
        newPluginCapture(QString::fromUtf16(kPrivacyRecoverKind), {}, session_->model);

    // Document instances first, then the runtime's copies of them.
    const auto copy = [](const QString &key, const PluginInstance &instance) {
        // Stored under key "a" with instanceId "b", an instance is a copy; with an empty id or the
        // id "a" it is a document instance.
        return !instance.instanceId.isEmpty() && instance.instanceId != key;
    };
    // Two passes over the same list, so that prepareOrder holds every document instance before the
    // first copy.
    for (const bool copies : {false, true}) {
        for (const QString &key : rebuild) {
            const PluginInstance &instance = pluginHost().instances().at(key);
            if (copy(key, instance) != copies)
                continue;
            // One busy control refuses the whole recovery, since a chain rebuilt in part would
            // leave an invalidated plug-in on the microphone path.
            if (!instance.control || instance.control->busy()
                || !instance.plugin->controlAvailable())
                return reply(false, QStringLiteral("麦克风插件控制繁忙，保持静音：") + key);
            transfer->affected << key;
            transfer->prepareOrder << key;
            transfer->plugins[key] = instance.plugin;
            transfer->streamGenerations[key] = instance.plugin->streamGeneration();
            // The poll compares parameter revisions: a processed block count would never match again.
            transfer->parameterRevisions[key] = instance.plugin->snapshot().parameterRevision;
            // Only document instances are captured; copies are part of the transfer without being
            // capture targets.
            if (!copies)
                capture->targets.push_back({key, instance.control, instance.serial});
            // The record has no plug-in yet. It takes over the configuration and instance id under
            // a new serial, which sets it apart from the instance it is to replace.
            PluginInstance record;
            record.effect = instance.effect;
            record.instanceId = instance.instanceId;
            record.serial = ++core.jobSequence;
            transfer->preparedInstances.emplace(key, std::move(record));
        }
    }
    return installSourceTransfer(std::move(transfer), capture);
}

// Does nothing when the capture under way is of another kind, so other plug-in work is not
// cancelled by a microphone command.
void Runtime::cancelMicPrivacyRecovery()
{
    if (micRecoveryPending())
        finishSourceTransfer(false, QStringLiteral("新的麦克风操作已取消旧解除静音准备，麦克风保持静音"));
}

// The unmute is applied first and saved second, and only both together return true. On false,
// `error` holds the reason.
bool Runtime::completeMicPrivacyRecovery(QString &error)
{
    CoreState &core = *core_;
    Settings next = core.settings;
    next.micMuted = false;
    if (!configureSettings(next, error, false))
        return false;
    if (persistUserMicMuted()) {
        core.micPrivacyTickets.clear();
        return true;
    }
    // The unmute cannot be saved: the microphone goes back to muted, which is what the store still says.
    rememberMicPrivacy();
    // Taken again from core.settings, so that the re-mute changes micMuted alone.
    next = core.settings;
    next.micMuted = true;
    QString ignored;
    if (!configureSettings(next, ignored, false)) {
        // Still audible while the reply would say muted: the fault path silences every output and stops
        // audio, after which the mute applies without a host.
        fail(QStringLiteral("麦克风未能重新静音，已停止音频输出"), false);
        // Copied once more after the fault path, so that settings changed there are not
        // overwritten by the older copy.
        next = core.settings;
        next.micMuted = true;
        configureSettings(next, ignored, false);
    }
    // Tries to save the muted state again; the result does not matter, as the unmute has failed
    // either way.
    persistUserMicMuted();
    error = QStringLiteral("解除静音状态未能保存，麦克风保持静音");
    return false;
}

} // namespace parv::engine
