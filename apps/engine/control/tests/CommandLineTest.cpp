// The command-line modes of the real ParvEngine: outputs, stderr texts and exit codes.

#include "EngineProcess.h"

#include "control/ProcessLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

using namespace parv::enginetest;

namespace {

// Checks the shape of the output, then parses it whole. The checks are EXPECTs, so a bad output is
// reported and the test goes on; text that is no JSON object gives an empty object, on which the
// callers' key checks fail as well.
QJsonObject onlyJsonLine(const QByteArray &out)
{
    // The two checks belong together: "{}\n" passes, while "log\n{}\n" ends in a line feed but
    // counts 2, so a stray line before the document is caught.
    EXPECT_TRUE(out.endsWith('\n'));
    EXPECT_EQ(out.count('\n'), 1) << out.constData();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out.constData();
    return document.object();
}

// Keeps the whole inherited environment and overrides one variable. An empty root is still
// inserted, which sets the variable to an empty value instead of leaving it unset.
QProcessEnvironment withTestRoot(const QString &root)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PARV_TEST_ROOT", root);
    return environment;
}

// Compared byte for byte with stderr, line feed included. Every case of IsolatedServiceRefusals
// expects this same text, so the message does not tell which condition was refused.
const QByteArray IsolationRefused = "诊断隔离目录或专用控制连接无效，请使用新的隔离界面启动。\n";

} // namespace

// A failed probe still prints its document on stdout and reports the failure through exit code 1
// and "ok". For the listings just the presence of keys is checked, as their contents depend on the
// machine.
TEST(CommandLine, ListingsAndProbesPrintOneJsonLine)
{
    struct Case
    {
        QStringList arguments;
        int exitCode;
        QStringList keys; // a few keys the document must carry
    };
    // 0 and 4294967295, the largest 32-bit value, are accepted as process IDs and fail later, in
    // the probe, with exit code 1. One more, 4294967296, is refused while reading the argument
    // with exit code 2, as the next test shows.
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
        // A missing "ok" would also read as false; the key loop above has already required it for
        // the cases with exit code 1.
        if (c.exitCode == 1)
            EXPECT_FALSE(document.value("ok").toBool());
    }
}

// Two kinds of refusal with different exit codes: a process ID that cannot be used gives 2 and a
// fixed text, an error of the option parser gives 1 and a text that is merely required not to be
// empty.
TEST(CommandLine, RefusesBadProcessIdsAndBadOptions)
{
    // In turn: no number, one above the 32-bit range, a negative number and an empty argument.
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

// "--self-test" is given too, yet stdout must be a single JSON line; a self test would have added
// its "ISOLATION" line and more. Whether the device can be configured depends on the machine, so
// the test checks that the fields and the exit code agree with each other, not one fixed outcome.
TEST(CommandLine, LiveDeviceConfigurationRunsAlone)
{
    const EngineRun run = runEngine({"--configure-live-device", "--self-test"});
    const QJsonObject document = onlyJsonLine(run.out);
    // QJsonObject returns its keys sorted, so the expected list is alphabetical. The comparison is
    // exact: a new key in the document has to be added here in its sorted place.
    EXPECT_EQ(document.keys(), (QStringList{"created", "error", "name", "native", "ok", "uid"}));
    EXPECT_EQ(document.value("name").toString(), "Parv");
    const bool ok = document.value("ok").toBool();
    EXPECT_EQ(run.exitCode, ok ? 0 : 1);
    // With the check below, this means that "native" implies "ok": a document with "native" true
    // and "ok" false would need two different uids and fail one of the checks.
    if (document.value("native").toBool())
        EXPECT_EQ(document.value("uid").toString(), "io.parv.live.v1");
    if (!ok)
        EXPECT_EQ(document.value("uid").toString(), "");
}

namespace {

// What the modes print besides their last line. A line starting with '^' is a pattern.
const QStringList HostLines = {
    "PASS native Play owner replaces all normal cues at one command boundary; first next-block PCM L=-0.375000 "
    "R=0.500000, independent preview=0.062500",
    "PASS native streamed cue preview and legacy PCM stay outside formal source buffers; routed source uses actual "
    "cue gain",
    "^HAL_CADENCE_FFT frames=240 available=1 dropped=[0-9]+$",
    "INPUT_GROUP_PRIVACY_RESET actual production reset erases old FIR/sample history and resets priming/correction "
    "at the native epoch",
};

// The smart tuning self test's first check, the audio host's calibration queue, prints this.
const QString CalibrationLine = "Calibration queue: block=8208 bytes, slots=128, queue=1050640 bytes; coverage=256ms "
                                "exclusive/640ms shared; 8s at 100/150/200ms polls passed";
// The routing safety mode's lines: its validator line, then the host's own self test.
const QStringList RoutingLines =
    QStringList{"VB-CABLE shared feedback validator contracts passed; no native discovery/open."} + HostLines;

// The engine IO mode's stdout: the smart tuning test's line, routing safety's, the host's again, its verdict.
QStringList engineIoOut(bool passed)
{
    // The host's four lines come twice, once inside RoutingLines and once more after them, which
    // makes 11 lines in all. A failed run differs in the last line alone.
    return QStringList{CalibrationLine} + RoutingLines + HostLines
           + QStringList{passed ? "Engine IO self-test passed" : "Engine IO self-test FAILED"};
}

// The engine's own fault line when the scene settings test's stored scene with a live master of 99 is refused.
const QString RefusedSceneFault = "^ParvAudioFault cause=control-failure owner=0 generation=0 token=0 epoch=1 "
                                  "observedAtMs=[0-9]+$";

// The engine IO mode's stderr: the engine's own line of the scene test's refused scene, the soundboard's DC line,
// and the socket checks' skip lines when skipped.
QStringList engineIoErrors(bool socketsSkipped)
{
    // The order counts, because expectLines compares by position. Without skipping there are two
    // lines; with it there are four, one skip line before the soundboard's and one after it.
    QStringList lines{RefusedSceneFault};
    if (socketsSkipped)
        lines << "SKIP state-broadcast IPC: test root filesystem does not support Unix sockets";
    lines << "^soundboard protection DC monitor=[-+.0-9e]+ live=[-+.0-9e]+$";
    if (socketsSkipped)
        lines << "SKIP single-owner IPC: test root filesystem does not support Unix sockets";
    return lines;
}

// Compares line by line, in order and number. A pattern is tied to the start of the line by its
// '^', but to the end only if it carries its own '$'.
void expectLines(const QByteArray &text, const QStringList &expected, const char *what)
{
    // Splitting "a\nb\n" gives "a", "b" and an empty last entry, which is removed below. Empty
    // text gives one empty entry and so zero lines, matching an empty expected list. Text without
    // a final line feed would lose its last line here, hence the check that follows.
    QStringList got = QString::fromUtf8(text).split('\n');
    EXPECT_TRUE(text.isEmpty() || text.endsWith('\n')) << what;
    got.removeLast(); // after the last line feed
    // Must stop here on a mismatch, since the loop indexes both lists with the same counter. The
    // ASSERT returns from this helper alone; the calling test continues.
    ASSERT_EQ(got.size(), expected.size()) << what << ":\n" << text.constData();
    for (qsizetype i = 0; i < got.size(); ++i) {
        if (expected[i].startsWith('^'))
            EXPECT_TRUE(QRegularExpression(expected[i]).match(got[i]).hasMatch()) << what << ": " << qPrintable(got[i]);
        else
            EXPECT_EQ(got[i], expected[i]) << what;
    }
}

struct SelfTestRun
{
    EngineRun run;
    QString root;
    QJsonObject isolation;
    QByteArray afterIsolation; // stdout after the "ISOLATION" line
};

// Runs a mode in a fresh root (deep: below folders that make a socket path too long to listen on).
SelfTestRun runSelfTest(const IsolatedRoot &place, const QStringList &arguments, const QString &skipSockets = {},
                        bool deep = false)
{
    SelfTestRun r;
    // A folder of its own that nothing has written to yet: the engine refuses a root that already
    // holds something.
    r.root = place.tmp + "/selftest";
    // The three folders and their slashes add 113 characters, already above the 107 bytes that
    // SocketPathTooLongFailsUnlessSkipped measures against, however short the temporary folder's
    // path is.
    if (deep)
        r.root = place.tmp + "/" + QString(40, 'd') + "/" + QString(40, 'e') + "/" + QString(30, 'f');
    EXPECT_TRUE(QDir().mkpath(r.root));
    QProcessEnvironment environment = withTestRoot(r.root);
    // The variable may be inherited from the shell that runs the tests. Without the removal the
    // "unset" case would silently run with that value. A null skipSockets leaves it unset.
    environment.remove("PARV_TEST_SKIP_UNIX_SOCKET");
    if (!skipSockets.isNull())
        environment.insert("PARV_TEST_SKIP_UNIX_SOCKET", skipSockets);
    r.run = runEngine(arguments, environment, 120000);
    // "ISOLATION " is 10 characters long, so the JSON starts at index 10 and runs up to the first
    // line feed. If there is none, end is -1 and afterIsolation holds the whole output.
    const qsizetype end = r.run.out.indexOf('\n');
    EXPECT_TRUE(r.run.out.startsWith("ISOLATION {")) << r.run.out.constData();
    r.isolation = QJsonDocument::fromJson(r.run.out.mid(10, end - 10)).object();
    r.afterIsolation = r.run.out.mid(end + 1);
    return r;
}

} // namespace

namespace {

// What one run must give. The lines take the form expectLines reads, '^' patterns included; an
// empty err demands that nothing is written to stderr.
struct SelfTestCase
{
    QStringList arguments;
    int exitCode;
    QStringList out; // after the "ISOLATION" line
    QStringList err;
};

// Runs one mode in a fresh root: its exit code and lines, the isolation it reports, and nothing left in "tmp".
void expectSelfTestRun(const SelfTestCase &c)
{
    IsolatedRoot place;
    const SelfTestRun r = runSelfTest(place, c.arguments);
    const QString what = c.arguments.join(' ');
    EXPECT_EQ(r.run.exitCode, c.exitCode) << qPrintable(what);
    expectLines(r.afterIsolation, c.out, qPrintable(what));
    expectLines(r.run.err, c.err, qPrintable(what));

    EXPECT_EQ(r.isolation.value("discovery").toString(), "explicit-empty-inventory");
    // The default of -1 makes a missing or non-numeric value fail instead of passing as 0.
    EXPECT_EQ(r.isolation.value("realDiscoverySelections").toInt(-1), 0);
    EXPECT_EQ(r.isolation.value("nativeOpenGuardCoverage").toString(),
              "wasapi-session-input-output-endpoint-loopback-qt-probe");
    const QJsonObject paths = r.isolation.value("paths").toObject();
    const QString &root = r.root;
    // The exact count makes a path added to or dropped from the report show up here; the loop
    // below then holds each reported path to the root.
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
    // runSelfTest creates just the root, so these folders exist only if the run made them.
    for (const char *folder : {"settings-user", "settings-system", "tmp"})
        EXPECT_TRUE(QFileInfo(root + "/" + folder).isDir()) << folder;
    // Nothing left in the root's temporary folder: no fixture, no socket.
    EXPECT_TRUE(QDir(root + "/tmp").isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        << qPrintable(what);
}

} // namespace

// The engine IO mode runs every other self test inside it, the state broadcast's timed socket checks included.
TEST(CommandLine, SelfTestsInstallIsolationAndReportHonestly)
{
    expectSelfTestRun({{"--self-test"}, 0, engineIoOut(true), engineIoErrors(false)});
}

// The three other modes, and the precedence of the options: only the one of highest precedence runs.
TEST(CommandLine, TheOtherSelfTestModesPassInIsolation)
{
    // The last case names three modes at once and expects the tuning mode's two lines and nothing
    // else, although "--self-test" comes first; output of a second mode would change the number of
    // lines.
    const SelfTestCase cases[] = {
        {{"--tuning-self-test"}, 0, {CalibrationLine, "Smart tuning transaction self-test passed"}, {}},
        {{"--routing-safety-self-test"}, 0, RoutingLines + QStringList{"Routing safety self-test passed"}, {}},
        {{"--scene-settings-self-test"}, 0, {"Scene settings self-test passed"}, {RefusedSceneFault}},
        {{"--self-test", "--routing-safety-self-test", "--tuning-self-test"}, 0,
         {CalibrationLine, "Smart tuning transaction self-test passed"}, {}},
    };
    for (const SelfTestCase &c : cases)
        expectSelfTestRun(c);
}

// Only the integer 1 skips the two socket checks; any other value runs them.
TEST(CommandLine, SocketChecksSkipOnlyForTheIntegerOne)
{
    // The null string stands for the variable being unset. Every value must end in success with
    // the same stdout; the difference shows on stderr, where "1" gives four lines and the others
    // two.
    for (const QString &value : {QString("1"), QString("0"), QString("true"), QString()}) {
        IsolatedRoot place;
        const SelfTestRun r = runSelfTest(place, {"--self-test"}, value);
        const QString what = value.isNull() ? QStringLiteral("unset") : value;
        EXPECT_EQ(r.run.exitCode, 0) << qPrintable(what);
        expectLines(r.afterIsolation, engineIoOut(true), qPrintable(what));
        expectLines(r.run.err, engineIoErrors(value == "1"), qPrintable(what));
    }
}

// A root whose socket path is too long to listen on fails the broadcast check with its line, unless skipped.
TEST(CommandLine, SocketPathTooLongFailsUnlessSkipped)
{
    {
        IsolatedRoot place;
        const SelfTestRun r = runSelfTest(place, {"--self-test"}, {}, true);
        // Confirms the premise first: the sample name adds 26 bytes to the root. The size is taken
        // in UTF-8 because the limit counts bytes, not characters.
        ASSERT_GT((r.root + "/tmp/parv-0123456789abcdef").toUtf8().size(), 107);
        EXPECT_EQ(r.run.exitCode, 1);
        expectLines(r.afterIsolation, engineIoOut(false), "deep");
        // The deep root fails at the broadcast's listen: the lines up to the scene fault, then its two.
        const QStringList all = engineIoErrors(false);
        // Keeps everything up to and including the scene fault, found by its text so that lines
        // put before it later stay expected. The soundboard's line is left out, as the run ends
        // before it.
        QStringList err = all.mid(0, all.indexOf(RefusedSceneFault) + 1);
        err << "^broadcast listen failed: .+$"
            << "^engine panel contract failed at line [0-9]+$";
        expectLines(r.run.err, err, "deep");
    }
    {
        IsolatedRoot place;
        // The same long root passes once the socket checks are skipped, so the path length affects
        // nothing else in this mode.
        const SelfTestRun r = runSelfTest(place, {"--self-test"}, "1", true);
        EXPECT_EQ(r.run.exitCode, 0);
        expectLines(r.afterIsolation, engineIoOut(true), "deep, skipped");
        expectLines(r.run.err, engineIoErrors(true), "deep, skipped");
    }
}

// The message shows how far the checks got: "/usr" and "/" are existing absolute directories and
// fail on their place, while the used folder passes both and fails on its contents. Nothing may
// reach stdout, not even the "ISOLATION" line.
TEST(CommandLine, RegressionEnvironmentRefusals)
{
    IsolatedRoot place;
    const QString ordinary = place.tmp + "/ordinary";
    ASSERT_TRUE(QDir().mkpath(ordinary));
    // The link points to a directory that is itself ordinary, so the refusal can come only from
    // the link.
    ASSERT_TRUE(QFile::link(ordinary, place.tmp + "/linked"));
    const QString used = place.tmp + "/used";
    ASSERT_TRUE(QDir().mkpath(used));
    // The folder's sole entry is a hidden file, which a plain listing would omit; it must still
    // count as not empty.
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
    // Each case starts from a fresh root and breaks one thing: either spoil damages the root or
    // arguments departs from the valid command line. spoil runs first, before the arguments are
    // built.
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
             // Always yields a different name of the same length: a final '0' becomes '1', any
             // other character becomes '0'.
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
             // The folder has to go first, since a file cannot be opened for writing where a
             // directory stands. The QFile closes on leaving the lambda, before the engine starts.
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
    // The test relies on these two below: the socket is looked for in the temporary folder, the
    // lock under the data folder.
    environment.insert("TMPDIR", place.tmp);
    environment.insert("XDG_DATA_HOME", place.tmp + "/data");
    // A normal service persists settings: keep them away from the user's.
    environment.insert("XDG_CONFIG_HOME", place.tmp + "/config");
    environment.insert("HOME", place.tmp + "/home");
    const QString socket = "Parv.Engine.v1.locktest";

    // QProcess kills a process still running when it is destroyed, so an assertion that returns
    // early leaves no service behind.
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(PARV_ENGINE_EXE, {"--socket", socket});
    ASSERT_TRUE(first.waitForStarted());
    // waitForStarted tells merely that the process was launched. The socket file is the sign that
    // the service is up, awaited for up to 500 times 10 ms, about 5 s, before the second one is
    // started.
    for (int i = 0; i < 500 && !QFileInfo::exists(place.tmp + "/" + socket); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(QFileInfo::exists(place.tmp + "/" + socket));

    const EngineRun second = runEngine({"--socket", socket}, environment);
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_EQ(second.err, "Cannot acquire Parv engine process lock; another instance may already own this user/socket "
                          "(error 1).\n");

    // The whole list is compared: the first service's lock must still be there after the refusal,
    // and the second must not have left a file of its own.
    const QString locks = place.tmp + "/data/Parv/Parv.Engine/locks";
    EXPECT_EQ(QDir(locks).entryList(QDir::Files),
              QStringList{parv::engine::processLockFileName(place.tmp + "/data/Parv/Parv.Engine", socket)});

    // The first service still answers after the refusal and is ended by request, so that it exits
    // with 0 and gives up its lock itself. The wait for its end must come before the folder is
    // checked.
    ControlClient client;
    ASSERT_TRUE(client.connectTo(place.tmp + "/" + socket));
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(client.request("shutdown").value("ok").toBool());
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
    // Released on the way out.
    EXPECT_TRUE(QDir(locks).entryList(QDir::Files).isEmpty());
}
