// Turning a session document into the running audio graph. Main thread.
// No audio host exists yet: a document is compiled and committed, and no graph is prepared.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "runtime/InputBindings.h"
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
    CoreState &core = *core_;
    if (skipPrepare && core.running) {
        error = QStringLiteral("活动音频图不能跳过准备");
        return false;
    }
    // Working copy, checked for feedback through loop-back endpoints with the saved routing.
    const SessionModel candidate = model;
    if (!validateEndpointFeedback(core.savedInputBindings, core.savedOutputBindings, candidate, error))
        return false;
    session::Config config;
    if (!candidate.toGraphConfig(config, error))
        return false;
    // Without an audio host, plug-in or native module instances no graph is prepared.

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
    session.sessionGraph = true;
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
