/*
 * Builds the engine's command-line options and registers them with a Qt parser, so that the caller
 * can query the parser later through the same option objects it gets back. The default of the
 * socket option comes from the user's name in the environment. Process ids are read separately, as
 * strict decimal text. Nothing here processes the arguments: that has to follow addEngineOptions,
 * because the parser must know the options first.
 */
#include "control/EngineOptions.h"

#include <QCommandLineParser>

namespace parv::engine {

QString defaultSocketName()
{
    QString user = QStringLiteral("user");
    if (qEnvironmentVariableIsSet("USERNAME"))
        user = qEnvironmentVariable("USERNAME");
    else if (qEnvironmentVariableIsSet("USER"))
        user = qEnvironmentVariable("USER");
    return QStringLiteral("Parv.Engine.v1.") + user;
}

EngineOptions addEngineOptions(QCommandLineParser &parser)
{
    const auto flag = [](const char *name, const char *description) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description));
    };
    // The values follow the member order of EngineOptions. All members share one type, so two
    // swapped entries would still compile and tie a switch to the wrong member.
    EngineOptions options{
        QCommandLineOption(QStringLiteral("socket"), QStringLiteral("Local control socket"), QStringLiteral("name"),
                           defaultSocketName()),
        flag("list-devices", "Enumerate devices without opening capture"),
        flag("list-external-sources", "Enumerate loopback sources without opening capture"),
        flag("self-test", "Run deterministic audio IO checks without devices"),
        flag("isolated-test-settings", "Diagnostic only: use temporary settings without modifying user preferences"),
        flag("scene-settings-self-test", "Run scene persistence transactions without sockets or audio devices"),
        flag("tuning-self-test", "Run local smart tuning transactions without sockets or audio devices"),
        flag("routing-safety-self-test", "Run routing capability and copy-monitor contracts without sockets or audio devices"),
        QCommandLineOption(QStringLiteral("probe-input"),
                           QStringLiteral("Diagnostic: capture this input for 2 seconds, meter only; no output or recording"),
                           QStringLiteral("device-id")),
        QCommandLineOption(QStringLiteral("probe-external-process"),
                           QStringLiteral("Diagnostic: meter one process tree for 2 seconds; no output or recording"),
                           QStringLiteral("pid")),
        flag("configure-live-device",
             "Verify Parv native device, or configure the legacy current-user device; no audio/default-device changes"),
    };
    parser.addHelpOption();
    // Pointers avoid copying each option into the list. A new member must be added here too, or
    // the parser rejects its switch as unknown.
    for (const QCommandLineOption *option :
         {&options.socket, &options.listDevices, &options.listExternalSources, &options.selfTest,
          &options.isolatedTestSettings, &options.sceneSettingsSelfTest, &options.tuningSelfTest,
          &options.routingSafetySelfTest, &options.probeInput, &options.probeExternalProcess,
          &options.configureLiveDevice})
        parser.addOption(*option);
    return options;
}

bool parseProcessId(const QString &text, quint32 &pid)
{
    // Ten digits are enough for 4294967295 and can't overflow the 64-bit conversion below. Leading
    // zeros are accepted within that length.
    if (text.isEmpty() || text.size() > 10)
        return false;
    for (const QChar c : text) {
        // Comparing with ASCII digits also refuses signs, spaces and the digits of other scripts.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const qulonglong value = text.toULongLong();
    // "4294967296" passes the length and digit checks and stops here; pid is written only on
    // success.
    if (value > 0xFFFFFFFFull)
        return false;
    pid = quint32(value);
    return true;
}

} // namespace parv::engine
