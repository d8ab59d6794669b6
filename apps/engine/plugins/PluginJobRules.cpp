/*
 * Answers the yes-or-no questions asked around plug-in jobs, from statuses, job kinds and JSON
 * arguments alone. The functions keep no state between calls, and their tests run in a deliberate
 * order: an early return settles a case before the more general test below it. Unknown kinds and
 * malformed editor identities fall through to the plain answer, which is no waiting, no match and,
 * for a failed job, usually a cancel.
 */
#include "plugins/PluginJobRules.h"
#include "base/DecimalText.h"

#include "plugins/PluginRunSafety.h"

#include <QStringList>

namespace parv::engine {

using plugins::PluginStatus;

namespace {

bool running(PluginStatus status)
{
    return status == PluginStatus::Ready || status == PluginStatus::Paused || status == PluginStatus::Late;
}

bool oneOf(PluginStatus status, std::initializer_list<PluginStatus> set)
{
    for (PluginStatus s : set)
        if (s == status)
            return true;
    return false;
}

bool editorClose(const QString &kind, const QJsonObject &args)
{
    // Compares with JSON false itself, so a missing or non-boolean "open" does not count as a
    // close.
    return kind == QLatin1String("pluginEditor") && args.value(QLatin1String("open")) == QJsonValue(false);
}

// Non-zero, no sign, no leading zeros, no spaces, within 64 bits.
bool canonicalGeneration(const QString &text)
{
    // The first-character test turns away "0" as well as "007"; "7" passes.
    return unsignedDecimalText(text) && text.front() != u'0';
}

} // namespace

bool needsRecovery(const plugins::IsolatedPlugin *plugin, const PluginRunSafety *journal, bool disabled,
                   const QString &error)
{
    if (disabled || (plugin && !plugin->controlAvailable()))
        return true;
    // The journal's fault flag is shared with the worker's watcher thread.
    if (journal && journal->faulted && journal->faulted->load(std::memory_order_acquire))
        return true;
    // Without a handle, Starting stands in: it is in neither list below, so the error text
    // decides.
    const PluginStatus status = plugin ? plugin->status() : PluginStatus::Starting;
    if (oneOf(status, {PluginStatus::Crashed, PluginStatus::ProtocolError, PluginStatus::ProcessingError,
                       PluginStatus::DeadlineOverload}))
        return true;
    // With a handle the status alone decides, and an error text left from earlier does not force a
    // recovery.
    if (plugin)
        return oneOf(status, {PluginStatus::Cancelled, PluginStatus::HistoryInvalidated, PluginStatus::TransportHeld,
                              PluginStatus::ControlUnresponsive});
    return !error.isEmpty();
}

bool queueAfterParameterRefresh(const QString &kind, const QJsonObject &args, const QString &runningKind)
{
    if (runningKind != QLatin1String("parameterRefresh"))
        return false;
    static const QStringList waiting{QStringLiteral("pluginParameter"), QStringLiteral("pluginStateSave"),
                                     QStringLiteral("duplicateState"),  QStringLiteral("captureState"),
                                     QStringLiteral("privacyState"),    QStringLiteral("transferState")};
    // Closing an editor may wait, opening one may not.
    return waiting.contains(kind) || editorClose(kind, args);
}

bool editorMatches(const QJsonValue &expected, std::uint64_t serial, std::uint64_t session,
                   const QJsonObject &metadata)
{
    if (!expected.isObject())
        return false;
    const QJsonObject editor = expected.toObject();
    const QStringList keys{QStringLiteral("generation"), QStringLiteral("instance"), QStringLiteral("open"),
                           QStringLiteral("session")};
    // QJsonObject::keys() returns the keys sorted, so the list above must stay in alphabetical
    // order. Comparing whole lists refuses a missing key and an extra one alike.
    if (editor.keys() != keys || !editor.value(QLatin1String("open")).isBool())
        return false;
    const QJsonValue generation = editor.value(QLatin1String("generation"));
    // Serial and session are compared as decimal strings: for serial 12, "12" matches and the JSON
    // number 12 does not.
    return editor.value(QLatin1String("instance")) == QJsonValue(QString::number(serial))
           && editor.value(QLatin1String("session")) == QJsonValue(QString::number(session))
           && generation.isString() && canonicalGeneration(generation.toString())
           && generation == metadata.value(QLatin1String("editorGeneration"));
}

bool pluginErrorRequiresCancel(const QString &kind, PluginStatus status, bool force)
{
    // Without force these three states are left as they are, whatever the kind.
    if (!force && oneOf(status, {PluginStatus::TransportHeld, PluginStatus::DeadlineOverload,
                                 PluginStatus::ControlUnresponsive}))
        return false;
    // This stands before the force test, so even a forced call does not cancel a running plug-in
    // over a failed refresh.
    if (running(status) && kind == QLatin1String("parameterRefresh"))
        return false;
    const bool controlKind = kind == QLatin1String("pluginEditor") || kind == QLatin1String("pluginParameter")
                             || kind == QLatin1String("parameterRefresh");
    // Unforced, a failed "pluginParameter" leaves a Ready plug-in alone but cancels a Crashed one,
    // while a failed "pluginStateSave" cancels in both cases.
    return force || !controlKind || !running(status);
}

} // namespace parv::engine
