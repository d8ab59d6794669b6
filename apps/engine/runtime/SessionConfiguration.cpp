// Turning a session document into the running audio graph. Main thread.
// No audio host exists yet: a document is compiled and committed, and no graph is prepared.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/SessionConfig.h"

namespace parv::engine {

bool Runtime::configureSession(const SessionModel &model, QString &error, bool replacePlugins, bool persist, bool flush,
                               const std::vector<std::uint64_t> &clearMixes, bool skipPrepare, bool drainMixes)
{
    if (skipPrepare && core_->running) {
        error = QStringLiteral("活动音频图不能跳过准备");
        return false;
    }
    // Working copy. The feedback check through virtual endpoints needs output bindings, which
    // do not exist yet.
    const SessionModel candidate = model;
    session::Config config;
    if (!candidate.toGraphConfig(config, error))
        return false;
    // Without an audio host, plug-in or native module instances no graph is prepared.

    SessionState &session = *session_;
    if (session.model.document() != candidate.document())
        ++session.revision;
    session.model = candidate;
    session.sessionGraph = true;
    const QJsonObject &document = session.model.document();
    for (auto it = session.comparisons.begin(); it != session.comparisons.end();) {
        if (findSessionEffect(document, it.key()).isEmpty())
            it = session.comparisons.erase(it);
        else
            ++it;
    }
    // No input bindings are saved yet, so a change of sources leaves nothing to filter.
    return true;
}

} // namespace parv::engine
