// Installing a new set of sound-effect slot routes: a restarted clip with the same sends keeps the running
// graph; anything else rebuilds the current document's graph with the slots' private copies. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "graph/DenoiseTransitionProof.h"
#include "graph/SessionGraph.h"
#include "runtime/CoreState.h"
#include "runtime/SessionGraphBuild.h"
#include "runtime/SessionPorts.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"
#include "session/SessionConfig.h"

namespace parv::engine {

namespace {

// Whether the new routes wire the graph exactly as the current ones do: the same slots active, and every
// active slot with the same send levels.
bool sameWiring(const Runtime::EffectRoutes &next, const Runtime::EffectRoutes &current)
{
    for (std::size_t slot = 0; slot < next.size(); ++slot) {
        if (next[slot].active != current[slot].active)
            return false;
        if (next[slot].active && next[slot].controls != current[slot].controls)
            return false;
    }
    return true;
}

} // namespace

bool Runtime::configureEffectRoutes(EffectRoutes routes, QString &error, const std::vector<std::uint64_t> &retiredSources)
{
    CoreState &core = *core_;
    SessionState &session = *session_;
    EffectRoutes &current = core.effectRoutes;
    if (core.audioHost && core.running && retiredSources.empty() && sameWiring(routes, current)) {
        // The slot keeps its copies and their ids; only the clip's bookkeeping is new.
        for (std::size_t slot = 0; slot < routes.size(); ++slot) {
            if (!routes[slot].active)
                continue;
            const std::uint64_t generation = routes[slot].generation;
            routes[slot] = current[slot];
            routes[slot].generation = generation;
            routes[slot].releaseFrame = 0;
            routes[slot].quietFrame = 0;
        }
        current = std::move(routes);
        return true;
    }

    session::Config config;
    if (!materializeEffects(session.model, routes, config, error))
        return false;
    std::map<QString, PluginInstance> plugins;
    NativeInstanceMap natives;
    if (!preparePlugins(session.model, config, plugins, error)
        || !prepareNativeModules(session.model, config, natives, error))
        return false;
    if (const std::shared_ptr<WasapiAudio> host = core.audioHost) {
        error.clear();
        std::unique_ptr<session::SessionGraph> graph = prepareSessionGraph(config, error);
        if (!graph)
            return false;
        graph->allowNaturalSourceRetirement(retiredSources);
        // A rebuilt graph carries no running state across: the next document change hands over no proof.
        session.comparisonEpoch = 0;
        if (!host->configureSession(std::move(graph), sessionPorts(), error, false, {},
                                    session::DenoiseTransitionProof{})) {
            fail(error, false);
            return false;
        }
    }
    current = std::move(routes);
    pluginHost().swapInstances(plugins);
    std::swap(session.nativeInstances, natives);
    return true;
}

} // namespace parv::engine
