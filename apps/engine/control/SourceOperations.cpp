// The application-source operations "sourceAttach", "sourceSelect" and "sourceDetach", and the capturable
// source list "externalSources": argument rules, the order of the checks, the remembered selections and the
// replies. The capture work itself is the application-source service's. Main thread.

#include "runtime/Runtime.h"

#include "base/Reply.h"
#include "devices/CaptureSources.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"

#include <QFileInfo>
#include <QJsonArray>

namespace parv::engine {

namespace {

// These ids are refused for all operations in sourceCommand, so a built-in source can be neither
// attached, selected nor detached there.
bool builtInSource(const QString &id)
{
    static const QStringList ids{QStringLiteral("source-mic"), QStringLiteral("source-music"),
                                 QStringLiteral("source-system"), QStringLiteral("source-effects")};
    return ids.contains(id);
}

// Both lists are sorted first, so callers may name the keys in any order. A missing key fails the
// comparison just as an extra one does.
bool exactKeys(const QJsonObject &args, const QStringList &keys)
{
    QStringList present = args.keys();
    QStringList wanted = keys;
    present.sort();
    wanted.sort();
    return present == wanted;
}

// An installed local executable: one leading slash, no NUL, an existing regular file that may be run.
bool installedExecutable(const QString &identity)
{
    if (!identity.startsWith(QLatin1Char('/')) || identity.startsWith(QLatin1String("//"))
        || identity.contains(QChar(0)))
        return false;
    // QFileInfo follows symbolic links, so a link to an executable passes and a dangling one fails
    // exists().
    const QFileInfo file(identity);
    return file.exists() && file.isFile() && file.isExecutable();
}

} // namespace

// The branches narrow step by step: detach needs no pid, a select with pid 0 covers a program that
// is not running, and what remains needs a valid pid. Attach has no test of its own and is the
// path left at the end.
QJsonObject Runtime::sourceCommand(const QString &op, const QJsonObject &args)
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    // A missing or non-string id becomes an empty string and is refused with the built-in ones.
    const QString sourceId = args.value(QLatin1String("sourceId")).toString();
    if (sourceId.isEmpty() || builtInSource(sourceId))
        return reply(false, QStringLiteral("请选择独立应用音源"));
    const QStringList pidKeys{QStringLiteral("pid"), QStringLiteral("sourceId")};

    if (op == QLatin1String("sourceDetach")) {
        if (!exactKeys(args, {QStringLiteral("sourceId")}))
            return reply(false, QStringLiteral("停止音源参数无效"));
        QString error;
        if (!retireApplicationSource(sourceId, error, nullptr, false)) {
            // Forgiven only when the source is already out of the graph and just waits for its retirement.
            const auto preparation = captures.preparations.find(sourceId);
            const auto capture = captures.applications.find(sourceId);
            // All conditions must hold: the preparation is retired and not admitted, and the
            // capture still exists but is not admitted either. Otherwise the retirement error goes
            // back and the selection is kept.
            const bool outOfGraph = preparation != captures.preparations.end() && preparation->second.retired
                                    && !preparation->second.admitted && capture != captures.applications.end()
                                    && !capture->second->admitted();
            if (!outOfGraph)
                return reply(false, error);
        }
        // Looks up the identity through the remembered selection, so it has to run before the next
        // line removes that selection.
        captures.stoppedIdentities.remove(core.applicationSelections.value(sourceId).toString());
        core.applicationSelections.remove(sourceId);
        core.applicationStartErrors.remove(sourceId);
        saveApplicationSelections();
        return reply(true, QString());
    }

    const QJsonValue pidValue = args.value(QLatin1String("pid"));
    // A pid of 0 with any additional key does not match here and is refused by the key check
    // further down.
    if (op == QLatin1String("sourceSelect") && exactKeys(args, pidKeys) && pidValue.isDouble()
        && pidValue.toDouble() == 0) {
        const QJsonObject source = sourceDeclaration(session_->model, sourceId);
        const QString identity = source.value(QLatin1String("identity")).toString();
        // With no process to compare against, the identity declared in the session must itself
        // name a runnable file.
        if (source.value(QLatin1String("kind")).toString() != QLatin1String("application")
            || !installedExecutable(identity))
            return reply(false, QStringLiteral("离线应用需要已安装的本地可执行文件身份"));
        captures.stoppedIdentities.remove(identity);
        core.applicationSelections.insert(sourceId, identity);
        saveApplicationSelections();
        broadcast(true);
        return QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("selected"), true},
                           {QStringLiteral("online"), false},
                           {QStringLiteral("identity"), identity}};
    }

    quint32 pid = 0;
    if (!exactKeys(args, pidKeys) || !ExternalMusic::pidArgument(pidValue, pid))
        return reply(false, QStringLiteral("应用音源需要 sourceId 和有效当前 pid"));

    QString error;
    if (op == QLatin1String("sourceSelect")) {
        const QJsonObject source = sourceDeclaration(session_->model, sourceId);
        const QString identity = source.value(QLatin1String("identity")).toString();
        // The pid must belong to the program the session declares; a pid that now belongs to
        // another program gives a different identity, and nothing is saved.
        if (source.value(QLatin1String("kind")).toString() != QLatin1String("application") || identity.isEmpty()
            || ExternalMusic::processIdentity(pid) != identity)
            return reply(false, QStringLiteral("应用身份与当前进程不符；未保存选择"));
        captures.stoppedIdentities.remove(identity);
        core.applicationSelections.insert(sourceId, identity);
        saveApplicationSelections();
        broadcast(true);
        return reply(true, QString()); // the recovery attaches the program
    }

    // Attaching comes first, so a failed attach leaves the remembered selection alone.
    if (!attachApplication(sourceId, pid, error, QString()))
        return reply(false, error);
    // The identity is taken from the capture just attached, not from the request. at() throws on a
    // missing key, so this relies on a successful attach having registered the source.
    core.applicationSelections.insert(
        sourceId, captures.applications.at(sourceId)->snapshot().value(QLatin1String("identity")).toString());
    saveApplicationSelections();
    return reply(true, QString());
}

QJsonObject Runtime::externalSourcesCommand(const QString &, const QJsonObject &)
{
    const QJsonObject held = externalSourcesSnapshot(); // the list before the refresh this request starts
    // The reply leaves out whatever this refresh finds, because the list was copied before it
    // started.
    refreshExternalSources();
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("sources"), held}};
}

} // namespace parv::engine
