// The binding operations' list edits. Main thread.

#include "control/BindingEdit.h"

#include <QStringList>

namespace parv::engine::control {

namespace {

// A missing member or one that is not text reads as an empty string, so callers that must tell
// these apart check the type themselves.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// A pair is identified by its endpoint and left channel alone; the right channel is stored but not
// compared.
bool samePair(const QJsonObject &binding, const QString &endpointId, const QJsonValue &left)
{
    // JSON values: 0 and 0.0 are one pair, the text "0" is none.
    return text(binding, "endpointId") == endpointId && binding.value(QLatin1String("left")) == left;
}

} // namespace

OutputBindingEdit editOutputBindings(const QJsonArray &bindings, const OutputBindingRequest &request)
{
    OutputBindingEdit edit{bindings, std::nullopt};
    QString id = request.id;
    // Walking from the end keeps the indexes still to be visited valid after removeAt.
    for (qsizetype i = edit.bindings.size() - 1; i >= 0; --i) {
        const QJsonObject binding = edit.bindings.at(i).toObject();
        // The previous monitor binding goes first, whatever its pair, so it can never be reported
        // as the holder of the pair the monitor moves to.
        if (request.monitorSelect && text(binding, "id") == QLatin1String(kMonitorBindingId)) {
            edit.bindings.removeAt(i);
            continue;
        }
        if (!samePair(binding, request.endpointId, request.left))
            continue;
        // With mix A then mix B stored on one pair, a confirmed request for A removes B, then A,
        // takes over A's id and appends a single binding. Unconfirmed, the scan meets B first and
        // stops there.
        if (text(binding, "mixId") == request.mixId) {
            // The same binding made again: the one nearest the start keeps its id.
            if (!request.monitorSelect)
                id = text(binding, "id");
            edit.bindings.removeAt(i);
        } else if (request.replace) {
            edit.bindings.removeAt(i);
        } else {
            // Earlier turns may already have removed elements, so the list returned with a holder
            // can be half edited and must not be installed.
            edit.holder = binding;
            return edit;
        }
    }
    edit.bindings.append(QJsonObject{{QStringLiteral("id"), id},
                                     {QStringLiteral("mixId"), request.mixId},
                                     {QStringLiteral("endpointId"), request.endpointId},
                                     {QStringLiteral("left"), request.left},
                                     {QStringLiteral("right"), request.right}});
    return edit;
}

std::optional<QJsonObject> takeFormalOutputPair(QJsonArray &bindings, const QString &endpointId,
                                                const QJsonValue &left, bool replace)
{
    // The edits go to a copy that replaces the caller's list only after the whole scan.
    QJsonArray edited = bindings;
    for (qsizetype i = edited.size() - 1; i >= 0; --i) {
        const QJsonObject binding = edited.at(i).toObject();
        if (!samePair(binding, endpointId, left) || text(binding, "id") == QLatin1String(kMonitorBindingId))
            continue;
        if (!replace)
            return binding;
        edited.removeAt(i);
    }
    bindings = edited;
    return std::nullopt;
}

bool removeAll(QJsonArray &list, const QString &key, const QString &value)
{
    bool removed = false;
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        // An element without the key reads as empty text and would match an empty value.
        if (list.at(i).toObject().value(key).toString() == value) {
            list.removeAt(i);
            removed = true;
        }
    }
    return removed;
}

bool routingTokenCurrent(const QJsonValue &routing, quint64 revision)
{
    if (!routing.isObject())
        return false;
    QJsonObject token = routing.toObject();
    // "automatic" is optional, but when present it must be exactly false; it is then dropped so
    // that the key comparison below sees one shape.
    if (token.contains(QLatin1String("automatic"))) {
        if (token.value(QLatin1String("automatic")) != QJsonValue(false))
            return false;
        token.remove(QLatin1String("automatic"));
    }
    const QJsonValue current = token.value(QLatin1String("revision"));
    // keys() is sorted, so this demands exactly these three members. At revision 7 a token naming
    // 7 passes, while 6 or the text "7" does not.
    return token.keys() == QStringList{QStringLiteral("intent"), QStringLiteral("replaceRoles"), QStringLiteral("revision")}
        && token.value(QLatin1String("intent")) == QJsonValue(QStringLiteral("replace"))
        && token.value(QLatin1String("replaceRoles")) == QJsonValue(QJsonArray{QStringLiteral("monitor")})
        && current.isDouble() && current.toDouble() == double(revision);
}

QJsonObject bindingConflict(const QJsonObject &existing, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("code"), QStringLiteral("bindingConflict")},
                       {QStringLiteral("existing"), existing},
                       {QStringLiteral("error"), error}};
}

} // namespace parv::engine::control
