// Turning a session document into the running audio graph. Main thread.
// No audio host exists yet: a document is compiled and committed, and no graph is prepared.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/SessionConfig.h"

#include <QJsonArray>

namespace parv::engine {

namespace {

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
    const QJsonObject &current = session.model.document();
    const QJsonObject &next = candidate.document();
    if (current != next)
        ++session.revision;
    // Routing refers to mixes and sources: the client's routing token goes stale when they change.
    if (mixIds(current) != mixIds(next) || current.value(QLatin1String("sources")) != next.value(QLatin1String("sources")))
        advanceRoutingRevision();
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
