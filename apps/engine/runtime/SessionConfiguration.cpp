// Turning a session document into the running audio graph. Main thread.
// No audio host exists yet: a graph is prepared to prove the document (and describe its effects), then dropped.

#include "runtime/Runtime.h"

#include "graph/SessionGraph.h"
#include "runtime/CoreState.h"
#include "runtime/InputBindings.h"
#include "runtime/SessionGraphBuild.h"
#include "runtime/SessionState.h"
#include "session/DocumentEffectFacts.h"
#include "session/SessionConfig.h"

#include <QJsonArray>

#include <algorithm>
#include <memory>

namespace parv::engine {

namespace {

bool hasNativeRecords(const session::Config &config)
{
    auto native = [](const auto &owners) {
        return std::any_of(owners.begin(), owners.end(), [](const auto &owner) {
            return std::any_of(owner.effects.begin(), owner.effects.end(), [](const session::Effect &effect) {
                return effect.type == session::EffectType::NativeModule;
            });
        });
    };
    return native(config.channels) || native(config.sends) || native(config.mixes);
}

QStringList mixIds(const QJsonObject &document)
{
    QStringList ids;
    for (const QJsonValue &mix : document.value(QLatin1String("mixes")).toArray())
        ids.append(mix.toObject().value(QLatin1String("id")).toString());
    return ids;
}

} // namespace

bool Runtime::configureSession(const SessionModel &model, QString &error, bool replacePlugins, bool persist, bool flush,
                               const std::vector<std::uint64_t> &clearMixes, bool skipPrepare, bool drainMixes)
{
    CoreState &core = *core_;
    if (skipPrepare && core.running) {
        error = QStringLiteral("活动音频图不能跳过准备");
        return false;
    }
    // Working copy, checked for feedback through loop-back endpoints with the saved routing.
    const SessionModel candidate = model;
    if (!validateEndpointFeedback(core.savedInputBindings, core.savedOutputBindings, candidate, error))
        return false;
    std::shared_ptr<const session::Config> config;
    if (!candidate.toGraphConfig(config, error))
        return false;
    // No plug-in preparation exists yet: the plug-in map stays empty and plug-in stages run without a worker.
    // Prepared modules are attached to a copy of the compiled configuration. Without a native record nothing
    // is attached, so the shared compilation is used as it is and the preparation gets an empty one: it reads
    // only the native records of the configuration it is given.
    NativeInstanceMap natives;
    if (hasNativeRecords(*config)) {
        auto attached = std::make_shared<session::Config>(*config);
        if (!prepareNativeModules(candidate, *attached, natives, error))
            return false;
        config = std::move(attached);
    } else {
        session::Config none;
        if (!prepareNativeModules(candidate, none, natives, error))
            return false;
    }

    // A graph proves the document before it is committed; only light documents without instances go unproven.
    const bool audioHost = false; // none yet
    std::vector<std::uint64_t> drain = clearMixes;
    QJsonObject descriptions;
    if (!skipPrepare && (audioHost || !natives.empty() || candidate.effectFacts()->heavy)) {
        const std::unique_ptr<session::SessionGraph> graph = prepareSessionGraph(*config, error);
        if (!graph)
            return false;
        if (drainMixes)
            keepUndrainableMixes(*graph, clearMixes, drain);
        descriptions = describeSessionEffects(*graph, candidate.document());
        // Without an audio host to install it, the graph ends here; `drain` waits for the endpoint flush.
    }

    SessionState &session = *session_;
    const QJsonObject current = session.model.document();
    const QJsonObject &next = candidate.document();
    const bool mixesChanged = mixIds(current) != mixIds(next);
    if (current != next)
        ++session.revision;
    // Routing refers to mixes and sources: the client's routing token goes stale when they change.
    if (mixesChanged || current.value(QLatin1String("sources")) != next.value(QLatin1String("sources")))
        advanceRoutingRevision();
    session.model = candidate;
    // The previous instances are released with the map, unless the new one reuses them.
    std::swap(session.nativeInstances, natives);
    session.sessionGraph = true;
    session.effectDescriptions = descriptions;
    const QJsonObject &document = session.model.document();
    // An audition ends with its effect, and the voice-changer audition with the voice changer switched off.
    if (!core.auditionEffectId.isEmpty()) {
        const QJsonObject effect = findSessionEffect(document, core.auditionEffectId);
        if (effect.isEmpty()
            || (core.auditionMode == 5 && effect.value(QLatin1String("type")).toString() == u"voicechanger"
                && effect.value(QLatin1String("enabled")) != QJsonValue(true))) {
            core.auditionEffectId.clear();
            core.auditionMode = 0;
        }
    }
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
    // Input bindings of removed sources are forgotten.
    const QJsonArray inputs = bindingsOfSources(core.savedInputBindings, document);
    if (inputs == core.savedInputBindings)
        return true;
    if (!configureInputs(inputs, error)) {
        fail(error, false);
        return false;
    }
    return !persist || persistInputBindings(core.activeScene, error);
}

} // namespace parv::engine
