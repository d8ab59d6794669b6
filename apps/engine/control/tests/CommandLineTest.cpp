// The command-line modes of the real ParvEngine: outputs, stderr texts and exit codes.

#include "EngineProcess.h"

#include "control/ProcessLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

using namespace parv::enginetest;

namespace {

QJsonObject onlyJsonLine(const QByteArray &out)
{
    EXPECT_TRUE(out.endsWith('\n'));
    EXPECT_EQ(out.count('\n'), 1) << out.constData();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out.constData();
    return document.object();
}

QProcessEnvironment withTestRoot(const QString &root)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PARV_TEST_ROOT", root);
    return environment;
}

const QByteArray IsolationRefused = "诊断隔离目录或专用控制连接无效，请使用新的隔离界面启动。\n";

} // namespace

TEST(CommandLine, ListingsAndProbesPrintOneJsonLine)
{
    struct Case
    {
        QStringList arguments;
        int exitCode;
        QStringList keys; // a few keys the document must carry
    };
    const Case cases[] = {
        {{"--list-devices"}, 0, {"inputs", "outputs", "endpointService"}},
        {{"--list-devices", "--isolated-test-settings"}, 0, {"inputs", "outputs", "endpointService"}},
        {{"--list-external-sources"}, 0, {"processes", "processSupported"}},
        {{"--probe-input", "no-such-device"}, 1, {"ok", "error"}},
        {{"--probe-external-process", "0"}, 1, {"ok", "error"}},
        {{"--probe-external-process", "4294967295", "--isolated-test-settings"}, 1, {"ok", "error"}},
    };
    for (const Case &c : cases) {
        const EngineRun run = runEngine(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(c.arguments.join(' '));
        const QJsonObject document = onlyJsonLine(run.out);
        for (const QString &key : c.keys)
            EXPECT_TRUE(document.contains(key)) << qPrintable(key) << " in " << run.out.constData();
        if (c.exitCode == 1)
            EXPECT_FALSE(document.value("ok").toBool());
    }
}

TEST(CommandLine, RefusesBadProcessIdsAndBadOptions)
{
    for (const char *pid : {"abc", "4294967296", "-1", ""}) {
        const EngineRun run = runEngine({"--probe-external-process", pid});
        EXPECT_EQ(run.exitCode, 2) << pid;
        EXPECT_EQ(run.err, "Invalid process ID\n") << pid;
        EXPECT_TRUE(run.out.isEmpty());
    }
    // The parser's own errors.
    for (const QStringList &arguments : {QStringList{"--no-such-option"}, QStringList{"--probe-input"}}) {
        const EngineRun run = runEngine(arguments);
        EXPECT_EQ(run.exitCode, 1) << qPrintable(arguments.join(' '));
        EXPECT_FALSE(run.err.isEmpty());
    }
    const EngineRun help = runEngine({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("--routing-safety-self-test"));
}

TEST(CommandLine, LiveDeviceConfigurationRunsAlone)
{
    const EngineRun run = runEngine({"--configure-live-device", "--self-test"});
    const QJsonObject document = onlyJsonLine(run.out);
    EXPECT_EQ(document.keys(), (QStringList{"created", "error", "name", "native", "ok", "uid"}));
    EXPECT_EQ(document.value("name").toString(), "Parv");
    const bool ok = document.value("ok").toBool();
    EXPECT_EQ(run.exitCode, ok ? 0 : 1);
    if (document.value("native").toBool())
        EXPECT_EQ(document.value("uid").toString(), "io.parv.live.v1");
    if (!ok)
        EXPECT_EQ(document.value("uid").toString(), "");
}

TEST(CommandLine, SelfTestsInstallIsolationAndReportHonestly)
{
    struct Case
    {
        QStringList arguments;
        QByteArray line;
    };
    const Case cases[] = {
        {{"--self-test"}, "Engine IO self-test FAILED\n"},
        {{"--tuning-self-test"}, "Smart tuning transaction self-test FAILED\n"},
        {{"--routing-safety-self-test"}, "Routing safety self-test FAILED\n"},
        {{"--scene-settings-self-test"}, "Scene settings self-test FAILED\n"},
        // Only the one of highest precedence runs.
        {{"--self-test", "--routing-safety-self-test", "--tuning-self-test"}, "Smart tuning transaction self-test FAILED\n"},
    };
    for (const Case &c : cases) {
        IsolatedRoot place;
        const QString root = place.tmp + "/selftest";
        ASSERT_TRUE(QDir().mkpath(root));
        const EngineRun run = runEngine(c.arguments, withTestRoot(root));
        EXPECT_EQ(run.exitCode, 1) << qPrintable(c.arguments.join(' '));
        const QList<QByteArray> lines = run.out.split('\n');
        ASSERT_EQ(lines.size(), 3) << run.out.constData();
        ASSERT_TRUE(lines[0].startsWith("ISOLATION {"));
        EXPECT_EQ(lines[1] + '\n', c.line);

        const QJsonObject report = QJsonDocument::fromJson(lines[0].mid(10)).object();
        EXPECT_EQ(report.value("discovery").toString(), "explicit-empty-inventory");
        EXPECT_EQ(report.value("realDiscoverySelections").toInt(-1), 0);
        EXPECT_EQ(report.value("nativeOpenGuardCoverage").toString(),
                  "wasapi-session-input-output-endpoint-loopback-qt-probe");
        const QJsonObject paths = report.value("paths").toObject();
        EXPECT_EQ(paths.size(), 17);
        EXPECT_EQ(paths.value("root").toString(), root);
        EXPECT_EQ(paths.value("appLocalData").toString(), root + "/location-9");
        EXPECT_EQ(paths.value("cache").toString(), root + "/location-10");
        EXPECT_EQ(paths.value("pluginCache").toString(), root + "/location-10/plugins");
        EXPECT_EQ(paths.value("pluginState").toString(), root + "/location-11/Parv/PluginState/v1");
        EXPECT_EQ(paths.value("temporaryFixtures").toString(), root + "/tmp");
        EXPECT_EQ(paths.value("engineUserIni").toString(), root + "/settings-user/Parv/Engine.ini");
        for (auto it = paths.begin(); it != paths.end(); ++it)
            EXPECT_TRUE(it.value().toString().startsWith(root)) << qPrintable(it.key());
        for (const char *folder : {"settings-user", "settings-system", "tmp"})
            EXPECT_TRUE(QFileInfo(root + "/" + folder).isDir()) << folder;
    }
}

TEST(CommandLine, RegressionEnvironmentRefusals)
{
    IsolatedRoot place;
    const QString ordinary = place.tmp + "/ordinary";
    ASSERT_TRUE(QDir().mkpath(ordinary));
    ASSERT_TRUE(QFile::link(ordinary, place.tmp + "/linked"));
    const QString used = place.tmp + "/used";
    ASSERT_TRUE(QDir().mkpath(used));
    QFile hidden(used + "/.hidden");
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();

    struct Case
    {
        QString root;
        QByteArray message;
    };
    const Case cases[] = {
        {"", "PARV_TEST_ROOT must be an existing absolute ordinary directory"},
        {"relative/dir", "PARV_TEST_ROOT must be an existing absolute ordinary directory"},
        {place.tmp + "/missing", "PARV_TEST_ROOT must be an existing absolute ordinary directory"},
        {place.tmp + "/linked", "PARV_TEST_ROOT must be an existing absolute ordinary directory"},
        {"/usr", "Resolved PARV_TEST_ROOT must be below the authorized workspace or TEMP"},
        {"/", "Resolved PARV_TEST_ROOT must be below the authorized workspace or TEMP"},
        {used, "PARV_TEST_ROOT must be new and empty for this process"},
    };
    for (const Case &c : cases) {
        const EngineRun run = runEngine({"--self-test"}, withTestRoot(c.root));
        EXPECT_EQ(run.exitCode, 2) << qPrintable(c.root);
        EXPECT_EQ(run.err, "ISOLATION_ERROR " + c.message + "\n") << qPrintable(c.root);
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST(CommandLine, IsolatedServiceRefusals)
{
    struct Case
    {
        const char *what;
        std::function<void(IsolatedRoot &)> spoil;
        std::function<QStringList(const IsolatedRoot &)> arguments;
    };
    const auto service = [](const IsolatedRoot &r) {
        return QStringList{"--isolated-test-settings", "--socket", r.socketName()};
    };
    const Case cases[] = {
        {"socket one character off", [](IsolatedRoot &) {},
         [](const IsolatedRoot &r) {
             QString name = r.socketName();
             name[name.size() - 1] = name.back() == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
             return QStringList{"--isolated-test-settings", "--socket", name};
         }},
        {"socket not given", [](IsolatedRoot &) {}, [](const IsolatedRoot &) { return QStringList{"--isolated-test-settings"}; }},
        {"root already holds engine", [](IsolatedRoot &r) { QDir().mkpath(r.root + "/engine"); }, service},
        {"root holds a hidden file",
         [](IsolatedRoot &r) {
             QFile f(r.root + "/.x");
             f.open(QIODevice::WriteOnly);
         },
         service},
        {"ui is a file",
         [](IsolatedRoot &r) {
             QDir(r.root + "/ui").removeRecursively();
             QFile f(r.root + "/ui");
             f.open(QIODevice::WriteOnly);
         },
         service},
    };
    for (const Case &c : cases) {
        IsolatedRoot place;
        c.spoil(place);
        const EngineRun run = runEngine(c.arguments(place), place.environment());
        EXPECT_EQ(run.exitCode, 2) << c.what;
        EXPECT_EQ(run.err, IsolationRefused) << c.what;
        EXPECT_FALSE(QFileInfo::exists(place.socketPath())) << c.what;
    }
}

TEST(CommandLine, SecondServiceOnTheSameLockIsRefused)
{
    IsolatedRoot place;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", place.tmp);
    environment.insert("XDG_DATA_HOME", place.tmp + "/data");
    // A normal service persists settings: keep them away from the user's.
    environment.insert("XDG_CONFIG_HOME", place.tmp + "/config");
    environment.insert("HOME", place.tmp + "/home");
    const QString socket = "Parv.Engine.v1.locktest";

    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(PARV_ENGINE_EXE, {"--socket", socket});
    ASSERT_TRUE(first.waitForStarted());
    for (int i = 0; i < 500 && !QFileInfo::exists(place.tmp + "/" + socket); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(QFileInfo::exists(place.tmp + "/" + socket));

    const EngineRun second = runEngine({"--socket", socket}, environment);
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_EQ(second.err, "Cannot acquire Parv engine process lock; another instance may already own this user/socket "
                          "(error 1).\n");

    const QString locks = place.tmp + "/data/Parv/Parv.Engine/locks";
    EXPECT_EQ(QDir(locks).entryList(QDir::Files),
              QStringList{parv::engine::processLockFileName(place.tmp + "/data/Parv/Parv.Engine", socket)});

    ControlClient client;
    ASSERT_TRUE(client.connectTo(place.tmp + "/" + socket));
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(client.request("shutdown").value("ok").toBool());
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
    // Released on the way out.
    EXPECT_TRUE(QDir(locks).entryList(QDir::Files).isEmpty());
}
