// The "startupRouting" block of the state: the planner's report on the routing that matters now, corrected
// for what only the runtime knows (the saved preference, a live output a running session waits for, an
// unfinished device discovery). Main thread; reads only.

#include "runtime/Runtime.h"

#include "devices/StartupRouting.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"

namespace parv::engine {

// Collects the saved routing into one value, has startupRoutingSnapshot judge it against the
// device cache, then patches the JSON it returns. While the runtime is running, the applied
// bindings replace the saved ones before the report is made, and the saved ones go out under
// "preferred". The patches run in order, so an incomplete inventory has the last word on the
// fields it touches. startupRoutingChanges hands the same values to a watcher, whose number tells
// the state table when the report must be built again.
StartupRoutingState Runtime::startupRoutingState() const
{
    const CoreState &core = *core_;
    StartupRoutingState state;
    state.initialized = core.routingInitialized;
    state.valid = core.routingValid;
    state.revision = core.routingRevision;
    state.error = core.routingError;
    state.session = session_->model.document();
    state.inputs = core.savedInputBindings;
    state.outputs = core.savedOutputBindings;
    state.preview = core.savedPreviewOutput;
    return state;
}

QJsonObject Runtime::startupRouting() const
{
    const CoreState &core = *core_;
    const StartupRoutingState saved = startupRoutingState();
    // Only this copy is switched to the applied bindings. The saved value must stay as it is,
    // because "preferred" and the output search below still read it.
    StartupRoutingState current = saved;
    if (core.running) {
        // The routing really open, not the stored wish.
        current.inputs = core.appliedInputBindings;
        current.outputs = core.appliedOutputBindings;
        current.preview = core.appliedPreview;
    }
    QJsonObject report = startupRoutingSnapshot(current, core.deviceCache);
    report.insert(QStringLiteral("preferred"), QJsonObject{{QStringLiteral("inputs"), saved.inputs},
                                                           {QStringLiteral("outputs"), saved.outputs},
                                                           {QStringLiteral("preview"), saved.preview}});
    if (core.running) {
        // "binding-live" wins; otherwise the first binding of the live mix.
        QString preferred;
        if (routing::present(saved.session, QStringLiteral("mixes"), QStringLiteral("mix-live")))
            for (const QJsonValue &value : saved.outputs) {
                const QJsonObject binding = value.toObject();
                if (binding.value(QLatin1String("mixId")) != QJsonValue(QLatin1String("mix-live")))
                    continue;
                const bool live = binding.value(QLatin1String("id")) == QJsonValue(QLatin1String("binding-live"));
                // With mix-live bindings "a" (endpoint X), "b" (endpoint Y) and "binding-live"
                // (endpoint Z), "a" sets X, "b" is passed over and "binding-live" replaces X with
                // Z and ends the search. A binding with an empty endpoint leaves preferred empty,
                // so a later one can still fill it.
                if (preferred.isEmpty() || live)
                    preferred = binding.value(QLatin1String("endpointId")).toString();
                if (live)
                    break;
            }
        QJsonObject autoResolved = report.value(QLatin1String("autoResolved")).toObject();
        autoResolved.insert(QStringLiteral("preferredOutput"), preferred);
        // Pending means that a wish exists but the report names no open output. With no preferred
        // endpoint there is nothing to wait for, so this is false.
        autoResolved.insert(QStringLiteral("outputPending"),
                            !preferred.isEmpty() && report.value(QLatin1String("output")).toString().isEmpty());
        report.insert(QStringLiteral("autoResolved"), autoResolved);
    }
    if (!core.inventoryComplete) {
        const QString discovering = QStringLiteral("正在发现音频设备，尚未允许启动");
        for (const char *key : {"ready", "inputReady", "monitorReady", "outputReady"})
            report.insert(QLatin1String(key), false);
        report.insert(QStringLiteral("error"), discovering);
        // Read from the report again, so that preferredOutput and outputPending, set above for a
        // running session, survive this second patch.
        QJsonObject autoResolved = report.value(QLatin1String("autoResolved")).toObject();
        autoResolved.insert(QStringLiteral("ready"), false);
        autoResolved.insert(QStringLiteral("resolved"), false);
        autoResolved.insert(QStringLiteral("pending"), true);
        autoResolved.insert(QStringLiteral("message"), discovering);
        report.insert(QStringLiteral("autoResolved"), autoResolved);
    }
    return report;
}

quint64 Runtime::startupRoutingChanges() const
{
    // Every value startupRouting reads; keep the two in step.
    const CoreState &core = *core_;
    // The applied values are watched while stopped too, although startupRouting reads them only
    // while running. That can cost a needless rebuild, but it cannot miss a change.
    core.startupRoutingInputs.next() << core.routingInitialized << core.routingValid << core.routingRevision
                                     << core.routingError << session_->model.document() << core.savedInputBindings
                                     << core.savedOutputBindings << core.savedPreviewOutput << core.running
                                     << core.appliedInputBindings << core.appliedOutputBindings << core.appliedPreview
                                     << core.deviceCache << core.inventoryComplete;
    return core.startupRoutingInputs.look();
}

} // namespace parv::engine
