#pragma once

// The list edits behind the binding operations, as pure functions over copies: which output binding a
// request replaces, which holder of a stereo pair it must name before taking it, and whether a routing
// token still names the current routing. Main thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace parv::engine::control {

inline constexpr char kMonitorBindingId[] = "binding-monitor";
inline constexpr char kMonitorMixId[] = "mix-monitor";

// One requested output binding. monitorSelect: the local monitor binding, which replaces the previous one.
struct OutputBindingRequest
{
    QString id; // the new binding's id; an identical binding re-made keeps its own
    QString mixId;
    QString endpointId;
    QJsonValue left;
    QJsonValue right;
    bool replace = false;
    bool monitorSelect = false;
};

struct OutputBindingEdit
{
    QJsonArray bindings;              // the edited list; meaningless while a holder is named
    std::optional<QJsonObject> holder; // the binding of another mix on the pair, as stored (not confirmed)
};

// Scans from the last binding to the first; the request's binding goes last.
OutputBindingEdit editOutputBindings(const QJsonArray &bindings, const OutputBindingRequest &request);

// Removes the formal outputs on a pair that becomes the local monitor's (confirmed), or names the first one
// met from the end (unconfirmed; the list is then left as it was). The local monitor binding never holds it.
std::optional<QJsonObject> takeFormalOutputPair(QJsonArray &bindings, const QString &endpointId,
                                                const QJsonValue &left, bool replace);

// Removes every element whose key equals the value, scanning from the end; false when none was there.
bool removeAll(QJsonArray &list, const QString &key, const QString &value);

// The staleness token of "monitorSelect": true only when it asks to replace the monitor at this revision.
bool routingTokenCurrent(const QJsonValue &routing, quint64 revision);

// {"ok": false, "code": "bindingConflict", "existing", "error"}.
QJsonObject bindingConflict(const QJsonObject &existing, const QString &error);

} // namespace parv::engine::control
