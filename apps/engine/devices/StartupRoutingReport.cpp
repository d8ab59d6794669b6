// The "startupRouting" report: what a start would open with the saved routing and the devices present now,
// whether it may start and what would be substituted, without starting anything. Built for every state
// packet, so it only reads its arguments and allocates JSON values. Main thread.

#include "devices/StartupRouting.h"

namespace parv::engine {

// Runs the start's own decision steps and packs the outcome as JSON. A confirmed routing goes
// straight to resolveAvailable, while an unconfirmed one goes through planStartupRouting with a
// request built here. An invalid state skips both, so the report carries an empty plan and the
// shape error.
QJsonObject startupRoutingSnapshot(const StartupRoutingState &state, const QJsonObject &inventory)
{
    using namespace routing;
    QString error;
    StartupRoutingPlan plan;
    const bool valid = validateShape(state, error);
    bool resolved = false;
    if (valid && state.initialized) {
        // The saved routing as it is, judged as for an automatic start.
        resolved = resolveAvailable(state, inventory, plan, error, true);
    } else if (valid) {
        // The roles name the same automatic choices that chooseRoles recomputes from this
        // inventory, so its equality test holds. The state's own revision passes the revision
        // check in the same way.
        const QJsonObject request{
            {QStringLiteral("input"), automaticMicrophone(inventory)},
            {QStringLiteral("monitor"), automaticMonitor(inventory)},
            {QStringLiteral("output"), automaticLiveEndpoint(inventory)},
            {QStringLiteral("routing"), QJsonObject{{QStringLiteral("intent"), QStringLiteral("initialize")},
                                                    {QStringLiteral("revision"), double(state.revision)},
                                                    {QStringLiteral("automatic"), true}}},
        };
        resolved = planStartupRouting(state, request, inventory, plan, error);
    }
    // A resolved report has an empty error, whatever the resolving call left in the string.
    if (resolved)
        error.clear();

    // selectedOutput reads only the session and the outputs, so a copy with the outputs swapped is
    // enough to find the preferred live binding.
    StartupRoutingState preferred = state;
    preferred.outputs = plan.preferredOutputs;
    const QString preferredOutput = selectedOutput(preferred, false).value(QLatin1String("endpointId")).toString();
    // An unconfirmed routing can resolve and is still not ready: inputReady is then true while
    // ready is false.
    const bool ready = state.initialized && resolved;

    QJsonObject autoResolved = plan.autoResolved;
    autoResolved.insert(QStringLiteral("resolved"), resolved);
    autoResolved.insert(QStringLiteral("ready"), ready);
    autoResolved.insert(QStringLiteral("input"), plan.input);
    autoResolved.insert(QStringLiteral("monitor"), plan.monitor);
    autoResolved.insert(QStringLiteral("output"), plan.output);
    autoResolved.insert(QStringLiteral("inputs"), plan.inputs);
    autoResolved.insert(QStringLiteral("outputs"), plan.outputs);
    autoResolved.insert(QStringLiteral("preview"), plan.preview);
    autoResolved.insert(QStringLiteral("preferredOutput"), preferredOutput);
    // Pending means a live output is preferred but the plan opens none.
    autoResolved.insert(QStringLiteral("outputPending"), !preferredOutput.isEmpty() && plan.output.isEmpty());
    if (!resolved)
        autoResolved.insert(QStringLiteral("message"), error);

    // The three role flags share one result, because the resolution succeeds or fails as a whole.
    // "preferred" repeats the saved bindings, not those of the plan.
    return QJsonObject{
        {QStringLiteral("initialized"), state.initialized},
        {QStringLiteral("valid"), valid},
        {QStringLiteral("revision"), double(state.revision)},
        {QStringLiteral("input"), plan.input},
        {QStringLiteral("monitor"), plan.monitor},
        {QStringLiteral("output"), plan.output},
        {QStringLiteral("inputReady"), resolved},
        {QStringLiteral("monitorReady"), resolved},
        {QStringLiteral("outputReady"), resolved},
        {QStringLiteral("ready"), ready},
        {QStringLiteral("error"), error},
        {QStringLiteral("autoResolved"), autoResolved},
        {QStringLiteral("preferred"), QJsonObject{{QStringLiteral("inputs"), state.inputs},
                                                  {QStringLiteral("outputs"), state.outputs},
                                                  {QStringLiteral("preview"), state.preview}}},
    };
}

} // namespace parv::engine
