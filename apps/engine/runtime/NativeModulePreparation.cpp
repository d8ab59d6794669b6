// The runtime's preparation of a session's native modules. Main thread.

#include "graph/NativeModuleGraph.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"

namespace parv::engine {

// Hands the work to the graph helper with the model passed in, not the session's own, so a model
// can be prepared before it is adopted. The session supplies its module factory and current native
// instances.
bool Runtime::prepareNativeModules(const SessionModel &model, session::Config &config, NativeInstanceMap &prepared,
                                   QString &error)
{
    const SessionState &session = *session_;
    const NativeModuleSources sources{SessionModel::effectCatalog(), session.moduleFactory};
    return prepareNativeModuleGraph(model, sources, config, session.nativeInstances, prepared, error,
                                    modules::Format{48000, 2, 1024});
}

} // namespace parv::engine
