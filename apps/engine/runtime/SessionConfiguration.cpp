// Turning a session document into the running audio graph: the document is completed with the sound-effect
// slots and native modules, prepared as a graph, handed to the running audio host with a proof of what running
// state may carry over, and only then committed. Without an audio host a graph proves heavy documents and
// those with instances, then is dropped. Main thread.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "audio/WasapiAudio.h"
#include "graph/NativeTransitionVerifier.h"
#include "graph/SessionGraph.h"
#include "runtime/CoreState.h"
#include "runtime/InputBindings.h"
#include "runtime/PluginSessionSteps.h"
#include "runtime/SessionGraphBuild.h"
#include "runtime/SessionPorts.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"
#include "session/DocumentEffectFacts.h"
#include "session/SessionConfig.h"

#include <QJsonArray>

#include <algorithm>
#include <memory>

namespace parv::engine {

namespace {

QStringList mixIds(const QJsonObject &document)
{
    QStringList ids;
    for (const QJsonValue &mix : document.value(QLatin1String("mixes")).toArray())
        ids.append(mix.toObject().value(QLatin1String("id")).toString());
    return ids;
}

// Which running state the host may carry into the new graph: a single bypass toggle it can take over, or none.
session::DenoiseTransitionProof transitionProof(const QJsonObject &current, const QJsonObject &next,
                                                const NativeInstanceMap &currentNatives,
                                                const NativeInstanceMap &nextNatives,
                                                const PluginInstanceMap &currentPlugins,
                                                const PluginInstanceMap &nextPlugins, std::uint64_t epoch)
{
    const session::DenoiseTransitionProof denoise =
        prepareDenoiseTransition(current, next, currentNatives, nextNatives, epoch);
    const session::DenoiseTransitionProof builtin =
        prepareBuiltinBypassTransition(current, next, currentNatives, nextNatives, currentPlugins, nextPlugins, epoch);
    auto usable = [epoch](const session::DenoiseTransitionProof &proof, bool builtinBypass) {
        return epoch != 0 && proof.builtinBypass == builtinBypass && proof.graphSerial == epoch && proof.effectId != 0;
    };
    if (usable(builtin, true))
        return builtin;
    if (usable(denoise, false))
        return denoise;
    return prepareVstBypassTransition(current, next, currentNatives, nextNatives, currentPlugins, nextPlugins, epoch);
}

} // namespace

bool Runtime::configureSession(const SessionModel &model, QString &error, bool replacePlugins, bool persist, bool flush,
                               const std::vector<std::uint64_t> &clearMixes, bool skipPrepare, bool drainMixes)
{
    CoreState &core = *core_;
    SessionState &session = *session_;
    const std::shared_ptr<WasapiAudio> host = core.audioHost;
    if (skipPrepare && (host || core.running)) {
        error = QStringLiteral("活动音频图不能跳过准备");
        return false;
    }
    // Working copies, checked for feedback through loop-back endpoints with the saved routing.
    SessionModel candidate = model;
    if (!validateEndpointFeedback(core.savedInputBindings, core.savedOutputBindings, candidate, error))
        return false;
    session::Config config;
    EffectRoutes routes = core.effectRoutes;
    if (!materializeEffects(candidate, routes, config, error))
        return false;
    for (session::Source &source : config.sources)
        for (const QJsonValue &binding : core.savedInputBindings)
            if (source.nodeId == SessionModel::graphId(binding.toObject().value(QLatin1String("sourceId")).toString()))
                source.microphone = true;
    std::vector<std::uint64_t> drain = clearMixes;
    // A tuning comparison rests on the running chain.
    if (!clearTuningComparison(error))
        return false;
    if (replacePlugins)
        replacePluginSession();
    PluginInstanceTable plugins;
    NativeInstanceMap natives;
    if (!preparePlugins(candidate, config, plugins, error) || !prepareNativeModules(candidate, config, natives, error)
        || !writePluginTiming(candidate, plugins, error))
        return false;

    // A graph proves the document before it is committed; only light documents without instances go unproven.
    std::unique_ptr<session::SessionGraph> graph;
    QJsonObject descriptions;
    if (!skipPrepare && (host || !plugins.empty() || !natives.empty() || candidate.effectFacts()->heavy)) {
        error.clear();
        graph = prepareSessionGraph(config, error);
        if (!graph)
            return false;
        if (drainMixes)
            keepUndrainableMixes(*graph, clearMixes, drain);
        descriptions = describeSessionEffects(*graph, candidate.document());
    }
    const QJsonObject current = session.model.document();
    const QJsonObject &next = candidate.document();
    const QString monitorMix = QStringLiteral("mix-monitor");
    if (drainMixes && host && !core.settings.previewLive && core.savedPreviewMix != monitorMix
        && !mixIds(next).contains(core.savedPreviewMix) && mixIds(next).contains(monitorMix)
        && mixIds(current).contains(monitorMix)
        && !configureBindings(core.savedOutputBindings, error, nullptr, monitorMix))
        return false;

    if (host) {
        const bool carry = !replacePlugins && !flush && clearMixes.empty() && session.graphHost.lock() == host
                           && session.comparisonEpoch == host->comparisonFormalEpoch();
        const session::DenoiseTransitionProof proof =
            carry ? transitionProof(current, next, session.nativeInstances, natives,
                                    pluginStages(pluginHost().instances()), pluginStages(plugins),
                                    session.comparisonEpoch)
                  : session::DenoiseTransitionProof{};
        session.comparisonEpoch = 0;
        if (!host->configureSession(std::move(graph), sessionPorts(), error, flush, clearMixes, proof)) {
            fail(error, false);
            return false;
        }
        // The new graph inspects what the user chose.
        handInspectionSelections();
    }
    if (!drain.empty() && !flushEndpointMixes(drain, error))
        return false;

    const bool mixesChanged = mixIds(current) != mixIds(next);
    if (current != next)
        ++session.revision;
    // Routing refers to mixes and sources: the client's routing token goes stale when they change.
    if (mixesChanged || current.value(QLatin1String("sources")) != next.value(QLatin1String("sources")))
        advanceRoutingRevision();
    const SessionModel before = std::move(session.model);
    session.model = candidate;
    retireChangedApplications(before, session.model);
    core.effectRoutes = std::move(routes);
    // The previous instances are released with the maps, unless the new ones reuse them.
    std::swap(session.nativeInstances, natives);
    pluginHost().swapInstances(plugins);
    holdReleasedPlugins(plugins);
    session.sessionGraph = true;
    if (host) {
        session.graphHost = host;
        session.comparisonEpoch = host->comparisonFormalEpoch();
    }
    const QJsonObject &document = session.model.document();
    // An audition ends with its effect, and the voice-changer audition with the voice changer switched off.
    if (!core.auditionEffectId.isEmpty()) {
        const QJsonObject effect = findSessionEffect(document, core.auditionEffectId);
        if (effect.isEmpty()
            || (core.auditionMode == 5 && effect.value(QLatin1String("type")).toString() == u"voicechanger"
                && effect.value(QLatin1String("enabled")) != QJsonValue(true))) {
            core.auditionEffectId.clear();
            core.auditionMode = 0;
            if (host && !host->auditionEffect(0, session::AuditionMode::Off, error)) {
                fail(error, false);
                return false;
            }
        }
    }
    session.effectDescriptions = descriptions;
    for (auto it = session.comparisons.begin(); it != session.comparisons.end();) {
        if (findSessionEffect(document, it.key()).isEmpty())
            it = session.comparisons.erase(it);
        else
            ++it;
    }
    // Output bindings and the monitor mix follow the mixes.
    if (mixesChanged && !configureBindings(core.savedOutputBindings, error, nullptr, QString())) {
        fail(error, false);
        return false;
    }
    if (current.value(QLatin1String("sources")) == document.value(QLatin1String("sources")))
        return true;
    // Input bindings of removed sources are forgotten; a running host has its inputs planned again.
    const QJsonArray inputs = bindingsOfSources(core.savedInputBindings, document);
    const bool inputsChanged = inputs != core.savedInputBindings;
    if ((host && core.running) || inputsChanged) {
        if (!configureInputs(inputs, error)) {
            fail(error, false);
            return false;
        }
        if (inputsChanged && persist && !persistInputBindings(core.activeScene, error))
            return false;
    }
    if (host && core.running && !core.settings.emergency) {
        // Selected programs attach to the new document; the list of external sources follows it.
        recoverApplicationSources();
        if (!core.audioHost) {
            error = core.statusError;
            return false;
        }
        refreshExternalSources();
    }
    return true;
}

bool Runtime::flushEndpointMixes(const std::vector<std::uint64_t> &mixes, QString &error)
{
    EndpointTransport &transport = audioEndpoint();
    if (!transport.ready())
        return true;
    std::uint32_t mask = 0;
    for (std::size_t slot = 0; slot < core_->virtualSlotMixes.size(); ++slot) {
        const std::uint64_t mix = core_->virtualSlotMixes[slot];
        if (mix != 0 && std::find(mixes.begin(), mixes.end(), mix) != mixes.end())
            mask |= 1u << slot;
    }
    if (mask == 0)
        return true;
    if (transport.supportsSlotReset() ? transport.flushSlots(mask) : transport.flush())
        return true;
    fail(QStringLiteral("受影响直播端点清空确认失败，保持安全静音"), false);
    error = core_->statusError;
    return false;
}

} // namespace parv::engine
