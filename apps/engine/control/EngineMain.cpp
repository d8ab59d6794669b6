/*
 * Runs the engine process from its command line, either as a one-shot job that prints a result and
 * returns an exit code or as the socket service. One-shot jobs are tried in a fixed order, and the
 * service runs when none is asked for. The service takes its process lock, clears a dead socket
 * and only then builds the runtime and enters the event loop. On the way out, the helpers that
 * hold a raw pointer to the runtime are stopped or destroyed before it goes, and the lock is
 * released last.
 */
#include "audio/CaptureDeviceHal.h"
#include "control/EngineMain.h"

#include "audio/DefaultOutput.h"
#include "base/LiveDevice.h"
#include "audio/MonitorVolume.h"
#include "control/EngineOptions.h"
#include "control/ExitRoutine.h"
#include "control/IsolatedService.h"
#include "control/ProcessLock.h"
#include "control/RegressionEnvironment.h"
#include "control/SelfTestGuard.h"
#include "control/ShutdownOperation.h"
#include "control/SocketLocation.h"
#include "control/StaleStoreLock.h"
#include "control/StartupOutputConfirmation.h"
#include "base/StorageLocation.h"
#include "control/TerminationSignals.h"
#include "runtime/Runtime.h"
#include "sources/ExternalMusic.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

namespace parv::engine {

namespace {

void printJson(const QJsonObject &object)
{
    // One compact line per object, flushed at once so that a reader on a pipe need not wait for
    // the process to end.
    std::fprintf(stdout, "%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

int configureLiveDevice()
{
    const platform::mac::LiveDeviceStatus status = platform::mac::ensureLiveDevice();
    // Either form of the device is enough for success, so "ok" can be true while "native" is
    // false.
    const bool ready = status.nativeReady || status.compositionReady;
    printJson(QJsonObject{
        {QStringLiteral("ok"), ready},
        {QStringLiteral("created"), status.created},
        {QStringLiteral("native"), status.nativeReady},
        {QStringLiteral("name"), QString::fromLatin1(platform::mac::LiveDeviceName)},
        {QStringLiteral("uid"), QString::fromUtf8(platform::mac::usableLiveDeviceUid(status))},
        {QStringLiteral("error"), status.message},
    });
    return ready ? 0 : 1;
}

struct SelfTest
{
    // Points into the options held by runEngine, so an entry must not outlive that call.
    const QCommandLineOption *option;
    bool (*run)();
    const char *passed;
    const char *failed;
};

int runSelfTest(const SelfTest &test)
{
    // Exit code 2 means the test environment could not be set up and no test ran. A test that ran
    // and failed gives 1 to the exit routine.
    if (!testing::installRegressionEnvironment())
        return 2;
    const bool passed = control::runGuardedSelfTest(test.run);
    std::fputs(passed ? test.passed : test.failed, stdout);
    std::fflush(stdout);
    return finishPluginControls(passed ? 0 : 1, nullptr);
}

// A fresh folder for every settings scope, removed when main returns.
std::unique_ptr<QTemporaryDir> isolateDiagnosticSettings()
{
    // The caller owns the folder and must keep it for as long as settings are used, since
    // destroying it deletes the files. Null means that no folder could be created.
    auto folder = std::make_unique<QTemporaryDir>();
    if (!folder->isValid())
        return nullptr;
    QStandardPaths::setTestModeEnabled(true);
    // QSettings::setPath has no effect on the native format on macOS, so the default format has to
    // be INI for the redirected paths to count. Settings objects that already exist are not moved,
    // so this must run before they are created.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder->path());
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, folder->path());
    return folder;
}

int runService(const QString &socketName, bool socketGiven, bool isolatedService)
{
    // Isolation is installed before the first path lookup, so that the lock folder below is
    // already chosen under it.
    if (isolatedService && !installIsolatedService(socketName, socketGiven))
        return 2;
    const QString base = isolatedService ? storage::writableLocation(QStandardPaths::AppLocalDataLocation)
                                         : QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);

    ProcessLock lock; // released last, after the exit routine
    // The lock comes before the socket is inspected, so that two engines starting with the same
    // name do not both clear and claim it. Each refused start returns 2.
    switch (lock.acquire(base, socketName)) {
    case ProcessLock::Outcome::NoFolder:
        std::fputs("Cannot create the private Parv engine lock directory.\n", stderr);
        return 2;
    case ProcessLock::Outcome::Held:
        std::fprintf(stderr,
                     "Cannot acquire Parv engine process lock; another instance may already own this user/socket "
                     "(error %d).\n",
                     lock.error());
        return 2;
    case ProcessLock::Outcome::Acquired:
        break;
    }

    QString socketError;
    const QString socketPath = control::serviceSocketPath(socketName, socketError);
    if (socketPath.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(socketError));
        return 2;
    }
    // A socket file may be left from an engine that has ended. It is removed only when no one is
    // serving on it, and a live engine keeps its socket.
    switch (control::clearDeadSocket(socketPath)) {
    case control::ExistingSocket::Serving:
        std::fprintf(stderr, "Another Parv engine is serving on %s; its socket is left alone.\n",
                     qPrintable(socketPath));
        return 2;
    case control::ExistingSocket::Blocked:
        std::fprintf(stderr, "Cannot remove the dead Parv engine socket %s.\n", qPrintable(socketPath));
        return 2;
    case control::ExistingSocket::None:
    case control::ExistingSocket::Removed:
        break;
    }
    // Safe to order only here: the process lock is held and the socket check has ruled out a
    // serving engine, while this process has not yet built its runtime.
    control::removeStaleStoreLock(control::engineStoreFile());

    auto runtime = std::make_unique<Runtime>(nullptr, !isolatedService);
    if (!runtime->listen(socketPath)) {
        std::fputs("Cannot listen on Parv engine socket; another instance may already own it.\n", stderr);
        // The runtime is destroyed before the exit routine, as on the normal way out. The
        // routine's result is ignored here, so the exit code stays 2.
        runtime.reset();
        finishPluginControls(2, nullptr);
        return 2;
    }
    // The one line whoever started the service needs: where to connect, now that connections are taken.
    const QString isolated = isolatedService
        ? QStringLiteral(" (isolated root %1)").arg(QFileInfo(qEnvironmentVariable("PARV_TEST_ROOT")).canonicalFilePath())
        : QString();
    // A bare name lives in the temporary folder, as the local server places it.
    const QString listening = QDir::isAbsolutePath(socketPath) ? socketPath : QDir(QDir::tempPath()).filePath(socketPath);
    std::fprintf(stderr, "ParvEngine listening on %s%s\n", qPrintable(listening), qPrintable(isolated));
    std::fflush(stderr);

    // Stays without a value in an isolated service, which makes the exit routine receive a null
    // pointer. Otherwise it holds the device found at startup, even if the default output changes
    // later.
    std::optional<QByteArray> physicalUid;
    QByteArray startDefaultUid;
    if (!isolatedService) {
        startDefaultUid = platform::mac::defaultOutputUid();
        physicalUid = platform::mac::physicalDefaultOutputUid();
    }

    // The callbacks below keep this raw pointer, so they must be stopped before runtime.reset().
    Runtime *service = runtime.get();
    // Built in both modes but started only outside isolation.
    auto confirmation = std::make_unique<StartupOutputConfirmation>(
        [service] { return service->macSystemCapturePhase(); }, startDefaultUid, physicalUid.value_or(QByteArray()));
    QTimer monitorTimer;
    monitorTimer.setInterval(60);
    std::unique_ptr<platform::mac::MonitorVolume> monitorVolume;
    if (!isolatedService) {
        monitorVolume = std::make_unique<platform::mac::MonitorVolume>();
        // Using the service as context drops the connection with the runtime. The volume pointer
        // has no such protection, so the timer is stopped before monitorVolume is reset.
        QObject::connect(&monitorTimer, &QTimer::timeout, service,
                         [service, volume = monitorVolume.get()] { volume->update(service->macMonitorUid()); });
        monitorTimer.start();
        StartupOutputConfirmation *confirm = confirmation.get();
        service->setMacSystemCapturePreparedCallback([confirm] { confirm->queueStep(); });
        confirmation->start();
    }

    auto terminationSignals =
        std::make_unique<control::TerminationSignals>([service] { shutdown::terminate(*service); });

    // Blocks until the application quits. The objects the callbacks point at are locals of this
    // function and outlive the loop.
    const int code = QCoreApplication::exec();

    terminationSignals.reset(); // before the runtime it points at

    // The order matters from here on. The callback holds a raw pointer to the confirmation, and
    // the confirmation's own function holds one to the runtime. The confirmation object outlives
    // the runtime, so its timer has to be stopped first.
    service->setMacSystemCapturePreparedCallback({});
    confirmation->stopTimer();
    monitorTimer.stop();
    monitorVolume.reset();
    runtime.reset();
    // The exit routine runs after the runtime is gone, and what it returns becomes the exit code
    // of the process.
    return finishPluginControls(code, physicalUid ? &*physicalUid : nullptr);
}

} // namespace

int runEngine(QCoreApplication &app)
{
    QCommandLineParser parser;
    const EngineOptions options = addEngineOptions(parser);
    parser.process(app); // usage on the help option; its own message and exit code 1 on a bad command line

    // Handled before loopback capture is installed, so this job runs without it.
    if (parser.isSet(options.configureLiveDevice))
        return configureLiveDevice();
    installLoopbackCapture();

    const SelfTest selfTests[] = {
        {&options.sceneSettingsSelfTest, &Runtime::sceneSettingsSelfTest, "Scene settings self-test passed\n",
         "Scene settings self-test FAILED\n"},
        {&options.tuningSelfTest, &Runtime::tuningSelfTest, "Smart tuning transaction self-test passed\n",
         "Smart tuning transaction self-test FAILED\n"},
        {&options.routingSafetySelfTest, &Runtime::routingSafetySelfTest, "Routing safety self-test passed\n",
         "Routing safety self-test FAILED\n"},
        {&options.selfTest, &Runtime::selfTest, "Engine IO self-test passed\n", "Engine IO self-test FAILED\n"},
    };
    // If several self-tests are requested, only the first in table order runs.
    for (const SelfTest &test : selfTests) {
        if (parser.isSet(*test.option))
            return runSelfTest(test);
    }

    // The isolated settings option has two uses. With one of these diagnostics it redirects
    // settings to a temporary folder, and without one it selects the isolated service at the end.
    const bool diagnostic = parser.isSet(options.listDevices) || parser.isSet(options.listExternalSources)
        || parser.isSet(options.probeInput) || parser.isSet(options.probeExternalProcess);
    // Declared at function level so that the folder lasts until the chosen diagnostic has
    // returned.
    std::unique_ptr<QTemporaryDir> temporarySettings;
    if (diagnostic && parser.isSet(options.isolatedTestSettings)) {
        temporarySettings = isolateDiagnosticSettings();
        if (!temporarySettings)
            return 1;
    }

    if (parser.isSet(options.listDevices)) {
        printJson(Runtime::devices());
        return 0;
    }
    if (parser.isSet(options.listExternalSources)) {
        printJson(ExternalMusic::sources());
        return 0;
    }
    if (parser.isSet(options.probeInput)) {
        const QJsonObject result = Runtime::probeInput(parser.value(options.probeInput));
        printJson(result);
        // A result without a boolean "ok" counts as a failure and exits with 1.
        return result.value(QStringLiteral("ok")).toBool() ? 0 : 1;
    }
    if (parser.isSet(options.probeExternalProcess)) {
        quint32 pid = 0;
        // An unusable process ID exits with 2, which keeps it apart from a probe that ran and
        // failed with 1.
        if (!parseProcessId(parser.value(options.probeExternalProcess), pid)) {
            std::fputs("Invalid process ID\n", stderr);
            return 2;
        }
        const QJsonObject result = ExternalMusic::probeProcess(pid);
        printJson(result);
        return result.value(QStringLiteral("ok")).toBool() ? 0 : 1;
    }

    // Whether the socket option was given is passed separately, because value() can also return an
    // option's default.
    return runService(parser.value(options.socket), parser.isSet(options.socket),
                      parser.isSet(options.isolatedTestSettings));
}

} // namespace parv::engine
