#pragma once

// The start-up routing planner's records and functions: which microphone, monitor output and live output a
// start opens, decided from the saved routing, a request's routing intent and the device inventory. Pure
// functions of Qt JSON values; main thread only, no runtime state.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace parv::engine {

// The saved routing a plan is made from. Copies share their JSON data until written.
struct StartupRoutingState {
    bool initialized = false; // a routing was confirmed before: the default intent is "restore"
    bool valid = true;        // false: the saved routing must be neither used nor overwritten
    quint64 revision = 1;     // at most 9007199254740991
    QString error;            // why valid is false
    QJsonObject session;      // the document the bindings refer to
    QJsonArray inputs;        // {"sourceId", "endpointId", "left", "right"}
    QJsonArray outputs;       // {"id", "mixId", "endpointId", "left", "right"}
    QJsonObject preview;      // {"endpointId", "left", "right"} or empty
};

// What a start opens now, and the preferences it keeps. Meaningful only after the planner returned true.
struct StartupRoutingPlan {
    QJsonArray inputs;
    QJsonArray outputs;
    QJsonObject preview;
    QString input;   // endpoint of the microphone source's binding
    QString monitor; // endpoint of the "mix-monitor" binding
    QString output;  // endpoint of the "mix-live" binding
    QJsonArray preferredInputs;
    QJsonArray preferredOutputs;
    QJsonObject preferredPreview;
    QJsonObject autoResolved; // the notice of substitutions; empty when none
};

// Applies the request's routing intent to a copy of the saved bindings, checks it and resolves offline
// devices. The plan is reset first; false leaves it empty with one Chinese message in error.
bool planStartupRouting(const StartupRoutingState &state, const QJsonObject &args, const QJsonObject &inventory,
                        StartupRoutingPlan &plan, QString &error);

// The "startupRouting" report for a state and an inventory: always exactly 13 keys.
QJsonObject startupRoutingSnapshot(const StartupRoutingState &state, const QJsonObject &inventory);

// The session source that is the microphone, or empty.
QString macPrimaryMicrophoneSource(const QJsonObject &document);

// Whether a new plan differs from the outputs in use only by default outputs whose device has arrived.
bool pendingDefaultOutputsArrived(const StartupRoutingPlan &plan, const QJsonArray &inUse, const QJsonObject &inventory);

namespace routing {

inline constexpr char PendingMicrophone[] = "parv-default:microphone";
inline constexpr char PendingHeadphones[] = "parv-default:headphones";
inline constexpr char VirtualPrefix[] = "parv-endpoint:";
inline constexpr quint64 RevisionLimit = 9007199254740991ull; // 2^53 - 1

// Helpers shared by the planner, the shape check, the resolution and the report.
bool present(const QJsonObject &object, const QString &arrayKey, const QString &id, const QString &kind = {});
QJsonObject device(const QJsonObject &object, const QString &arrayKey, const QString &id);
QString microphoneSource(const StartupRoutingState &state);
QJsonObject selectedInput(const StartupRoutingState &state);
QJsonObject selectedOutput(const StartupRoutingState &state, bool monitor);

// A finite JSON number equal to its floor within [low, high]; a string never is one.
bool integer(const QJsonValue &value, qint64 low, qint64 high);
// A non-empty JSON string of at most 2048 UTF-16 code units.
bool endpointText(const QJsonValue &value);

// Shape rules of a routing state; false with the first failing rule's message.
bool validateShape(const StartupRoutingState &state, QString &error);

// Readiness of one binding in the inventory, and of all bindings of a state.
bool endpointReady(const QJsonObject &binding, const QJsonObject &inventory, bool input, bool engineFormat);
bool routesReady(const StartupRoutingState &state, const QJsonObject &inventory, QString &error, bool automatic);
// Replaces or drops offline preferred devices; false leaves the plan as given.
bool resolveAvailable(const StartupRoutingState &state, const QJsonObject &inventory, StartupRoutingPlan &plan,
                      QString &error, bool automatic);

// Endpoints the engine may choose by itself, only when the choice is unambiguous; empty otherwise.
QString automaticEndpoint(const QJsonObject &inventory, const QString &list, const QString &role, int leastChannels,
                          bool exactRole);
QString automaticMicrophone(const QJsonObject &inventory);
QString automaticMonitor(const QJsonObject &inventory);
QString automaticLiveEndpoint(const QJsonObject &inventory);
// The live device's endpoint id, used as the live output placeholder.
QString liveDeviceEndpoint();

} // namespace routing

} // namespace parv::engine
