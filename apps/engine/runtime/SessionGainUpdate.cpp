// The gain-only road of a session edit: levels and mutes of channels, sends and mixes go to the running graph
// as a gain plan, which glides to them, so that a fader or a mute is never a rebuild. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/SessionConfig.h"

#include <utility>

namespace parv::engine {

bool Runtime::sessionGainsLive() const
{
    const CoreState &core = *core_;
    const SessionState &session = *session_;
    return core.audioHost && core.running && session.sessionGraph && session.graphHost.lock() == core.audioHost
        && !audioMutationBusy();
}

bool Runtime::updateSessionGains(const SessionModel &edited, QString &error)
{
    CoreState &core = *core_;
    SessionState &session = *session_;
    session::Config config;
    EffectRoutes routes = core.effectRoutes;
    if (!materializeEffects(edited, routes, config, error) || !clearTuningComparison(error))
        return false;
    if (!core.audioHost->updateSessionGains(config, error)) {
        fail(error, false);
        return false;
    }
    if (edited.document() != session.model.document())
        ++session.revision;
    session.model = edited;
    core.effectRoutes = std::move(routes);
    return true;
}

} // namespace parv::engine
