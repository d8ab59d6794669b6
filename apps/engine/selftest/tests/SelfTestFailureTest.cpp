// The self tests in process: each refuses to run outside isolation before touching the store, and a failure at
// any of its checks leaves nothing behind (store as before, no runtime, no socket file).

#include "control/RegressionEnvironment.h"
#include "runtime/Runtime.h"
#include "selftest/SelfTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>

namespace {

using parv::engine::Runtime;
using parv::engine::selftest::Checks;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "engine_selftest_tests";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        new QCoreApplication(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Parv"));
        QCoreApplication::setApplicationName(QStringLiteral("Engine"));
    }
}

// The isolated regression environment, installed once for this process in a fresh root; its path.
const QString &isolatedRoot()
{
    static QTemporaryDir folder;
    static const QString root = [] {
        ensureApplication();
        const QString path = QDir(folder.path()).filePath(QStringLiteral("root"));
        QDir().mkpath(path);
        qputenv("PARV_TEST_ROOT", path.toUtf8());
        return parv::testing::installRegressionEnvironment() ? path : QString();
    }();
    return root;
}

struct Outcome
{
    bool passed = false;
    std::string err;
};

Outcome capture(bool (*test)(), int failAt = 0)
{
    Checks::reset(failAt);
    ::testing::internal::CaptureStderr();
    Outcome run;
    run.passed = test();
    std::fflush(stderr);
    run.err = ::testing::internal::GetCapturedStderr();
    Checks::reset();
    return run;
}

// The checks a passing run evaluates.
int checksOf(bool (*test)())
{
    Checks::reset();
    test();
    const int checks = Checks::evaluated;
    Checks::reset();
    return checks;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

struct Entry
{
    const char *name;
    bool (*run)();
    const char *failedLine; // the pattern of its failure line
};

const Entry kEntries[] = {
    {"SceneSettings", &Runtime::sceneSettingsSelfTest, "^scene settings contract failed at line [0-9]+\n$"},
    {"EngineIo", &Runtime::selfTest, "^engine panel contract failed at line [0-9]+\n$"},
    {"RoutingSafety", &Runtime::routingSafetySelfTest, "^routing safety contract failed at line [0-9]+\n$"},
    {"Tuning", &Runtime::tuningSelfTest, "^smart tuning transaction failed at [0-9]+: \n$"},
};

// Outside isolation the first check fails before any store is opened: a filled user store stays byte-identical.
TEST(SelfTestGuard, RefusesOutsideIsolationAndLeavesTheStoreAlone)
{
    ensureApplication();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QSettings::Format format = QSettings::defaultFormat();
    const bool testMode = QStandardPaths::isTestModeEnabled();
    QSettings::setDefaultFormat(QSettings::NativeFormat);
    QStandardPaths::setTestModeEnabled(false);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    QString file;
    {
        QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
        store.setValue(QStringLiteral("panelScenes/active"), QStringLiteral("chat"));
        store.setValue(QStringLiteral("safety/userMicMuted"), true);
        store.sync();
        file = store.fileName();
    }
    ASSERT_TRUE(file.startsWith(home.path()));
    const QByteArray before = fileBytes(file);
    for (const Entry &entry : kEntries) {
        const Outcome run = capture(entry.run);
        EXPECT_FALSE(run.passed) << entry.name;
        EXPECT_TRUE(QRegularExpression(QString::fromLatin1(entry.failedLine)).match(QString::fromStdString(run.err)).hasMatch())
            << entry.name << ": " << run.err;
        EXPECT_EQ(fileBytes(file), before) << entry.name;
    }
    QSettings::setDefaultFormat(format);
    QStandardPaths::setTestModeEnabled(testMode);
}

class IsolatedSelfTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(isolatedRoot().isEmpty()); }

    // The engine store with a sentinel the test must put back, and its file's bytes.
    static QByteArray fillStore()
    {
        QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
        store.clear();
        store.setValue(QStringLiteral("sentinel/keptV1"), QStringLiteral("the user's"));
        store.setValue(QStringLiteral("panelScenes/active"), QStringLiteral("radio"));
        store.sync();
        return storeBytes();
    }
    static QByteArray storeBytes()
    {
        QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
        store.sync();
        return fileBytes(store.fileName());
    }
    static QStringList leftInTmp()
    {
        return QDir(QDir(isolatedRoot()).filePath(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::System
                                                                                  | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

// Passing, then failing at its first check, one in the middle and its last: each failure prints its line, and the
// store and the root's temporary folder are as before.
TEST_F(IsolatedSelfTest, SceneSettingsFailsCleanlyAtAnyCheck)
{
    const QByteArray before = fillStore();
    const Outcome passing = capture(&Runtime::sceneSettingsSelfTest);
    ASSERT_TRUE(passing.passed) << passing.err;
    // Only the engine's own fault line of the refused stored scene.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^ParvAudioFault cause=control-failure [^\n]*\n$"))
                    .match(QString::fromStdString(passing.err))
                    .hasMatch())
        << passing.err;
    EXPECT_EQ(storeBytes(), before);

    const int checks = checksOf(&Runtime::sceneSettingsSelfTest);
    ASSERT_GT(checks, 30);
    for (const int failAt : {1, 2, 4, checks / 2, checks - 1, checks}) {
        const Outcome run = capture(&Runtime::sceneSettingsSelfTest, failAt);
        EXPECT_FALSE(run.passed) << failAt;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("scene settings contract failed at line [0-9]+\n$"))
                        .match(QString::fromStdString(run.err))
                        .hasMatch())
            << failAt << ": " << run.err;
        EXPECT_EQ(storeBytes(), before) << failAt;
        EXPECT_TRUE(leftInTmp().isEmpty()) << failAt;
    }
}

// Each check of the broadcast test, forced to fail, returns false with its own line (or none) and closes its
// socket: no socket file stays in the root's "tmp".
TEST_F(IsolatedSelfTest, StateBroadcastFailsCleanlyAtAnyCheck)
{
    const Outcome passing = capture(&Runtime::stateBroadcastSelfTest);
    ASSERT_TRUE(passing.passed) << passing.err;
    EXPECT_EQ(passing.err, "");
    EXPECT_TRUE(leftInTmp().isEmpty());

    struct Case {
        int failAt;
        const char *line; // a pattern; empty: no line
    };
    const Case cases[] = {
        {1, "^broadcast listen failed: .*\n$"},
        {2, "^broadcast initial count=1\n$"},
        {3, "^broadcast command ack=1 count=2 revision=[0-9]+ expectedMaster=0.375\n$"},
        {4, ""},
        {5, ""},
        {6, ""},
    };
    for (const Case &c : cases) {
        const Outcome run = capture(&Runtime::stateBroadcastSelfTest, c.failAt);
        EXPECT_FALSE(run.passed) << c.failAt;
        if (*c.line)
            EXPECT_TRUE(QRegularExpression(QString::fromLatin1(c.line)).match(QString::fromStdString(run.err)).hasMatch())
                << c.failAt << ": " << run.err;
        else
            EXPECT_EQ(run.err, "") << c.failAt;
        EXPECT_TRUE(leftInTmp().isEmpty()) << c.failAt;
    }
}

// Passing, then failing at its first check, at one inside each of its guards (the store, an import runtime, the
// background analysis waiting at its gate) and at its last: each prints its line with the last error text, and
// leaves the store as before and no pool thread running.
TEST_F(IsolatedSelfTest, TuningFailsCleanlyAtAnyCheck)
{
    const QByteArray before = fillStore();
    const Outcome passing = capture(&Runtime::tuningSelfTest);
    ASSERT_TRUE(passing.passed) << passing.err;
    EXPECT_EQ(passing.err, "");
    EXPECT_EQ(storeBytes(), before);

    const int checks = checksOf(&Runtime::tuningSelfTest);
    ASSERT_GT(checks, 40);
    const auto poolIdle = [] {
        QThreadPool &pool = *QThreadPool::globalInstance();
        for (int i = 0; i < 500 && pool.activeThreadCount() != 0; ++i)
            QThread::msleep(10);
        return pool.activeThreadCount() == 0;
    };

    struct Case {
        int failAt;
        const char *line;
    };
    const Case cases[] = {
        {1, "^smart tuning transaction failed at [0-9]+: \n$"},
        {3, "^smart tuning transaction failed at [0-9]+: \n$"}, // the store guard armed, the runtime built
        {9, "^smart tuning transaction failed at [0-9]+: \n$"}, // the first import runtime's reply
        // The check after the refusal of a summary with no take behind it: the builder's reason.
        {19, "^smart tuning transaction failed at [0-9]+: 没有完整有效的本地音频证据，保持原效果\n$"},
        {checks - 3, "^smart tuning transaction failed at [0-9]+: [^\n]*\n$"}, // the analysis at its gate
        {checks, "^smart tuning transaction failed at [0-9]+: [^\n]*\n$"},
    };
    for (const Case &c : cases) {
        const Outcome run = capture(&Runtime::tuningSelfTest, c.failAt);
        EXPECT_FALSE(run.passed) << c.failAt;
        EXPECT_TRUE(QRegularExpression(QString::fromUtf8(c.line)).match(QString::fromStdString(run.err)).hasMatch())
            << c.failAt << ": " << run.err;
        EXPECT_TRUE(poolIdle()) << c.failAt;
        EXPECT_EQ(storeBytes(), before) << c.failAt;
    }
}

// Routing safety passes on its fixtures alone and, failing at its first check, at one inside the guarded feedback
// checks or at its last, prints its line, its validator line only when every feedback check held, and leaves
// nothing in the root's "tmp".
TEST_F(IsolatedSelfTest, RoutingSafetyFailsCleanlyAtAnyCheck)
{
    ::testing::internal::CaptureStdout();
    const Outcome passing = capture(&Runtime::routingSafetySelfTest);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(passing.passed) << passing.err;
    EXPECT_EQ(passing.err, "");
    EXPECT_EQ(out.rfind("VB-CABLE shared feedback validator contracts passed; no native discovery/open.\n", 0), 0u) << out;

    Checks::reset();
    ::testing::internal::CaptureStdout();
    Runtime::routingSafetySelfTest();
    ::testing::internal::GetCapturedStdout();
    const int checks = Checks::evaluated;
    Checks::reset();
    ASSERT_GT(checks, 40);
    // The validator line comes after the duck and feedback checks (the first 30), before the later phases.
    for (const int failAt : {1, 2, 10, 30, 31, checks / 2, checks}) {
        ::testing::internal::CaptureStdout();
        const Outcome run = capture(&Runtime::routingSafetySelfTest, failAt);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(run.passed) << failAt;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("routing safety contract failed at line [0-9]+\n$"))
                        .match(QString::fromStdString(run.err))
                        .hasMatch())
            << failAt << ": " << run.err;
        // The validator line only when every feedback check held.
        EXPECT_EQ(printed.find("VB-CABLE") != std::string::npos, failAt > 30) << failAt;
        EXPECT_TRUE(leftInTmp().isEmpty()) << failAt;
    }
}

// The engine IO self test fails at its first check, at one in the middle (inside the long-lived runtime's steps)
// and at its last with its line and leaves nothing in the root's "tmp": no fixture folder, no socket file.
TEST_F(IsolatedSelfTest, EngineIoFailsCleanlyAtAnyCheck)
{
    ::testing::internal::CaptureStdout();
    Checks::reset();
    ::testing::internal::CaptureStderr();
    Runtime::selfTest();
    ::testing::internal::GetCapturedStderr();
    const int checks = Checks::evaluated;
    Checks::reset();
    ::testing::internal::GetCapturedStdout();
    ASSERT_GT(checks, 300);
    EXPECT_TRUE(leftInTmp().isEmpty());
    for (const int failAt : {1, 2, checks / 2, checks - 1, checks}) {
        ::testing::internal::CaptureStdout();
        const Outcome run = capture(&Runtime::selfTest, failAt);
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(run.passed) << failAt;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("engine panel contract failed at line [0-9]+\n$"))
                        .match(QString::fromStdString(run.err))
                        .hasMatch())
            << failAt << ": " << run.err;
        EXPECT_TRUE(leftInTmp().isEmpty()) << failAt;
    }
}

} // namespace
