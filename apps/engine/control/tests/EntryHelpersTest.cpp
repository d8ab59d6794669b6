// Storage locations, the discovery switch, path predicates, the process lock and the option helpers.

#include "base/DiscoveryMode.h"
#include "control/EngineOptions.h"
#include "control/IsolatedService.h"
#include "control/ProcessLock.h"
#include "control/RegressionEnvironment.h"
#include "control/SelfTestGuard.h"
#include "base/StorageLocation.h"
#include "sources/EffectMixes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace parv;

// The number in each folder name is the value of the QStandardPaths enumerator, 9 for
// AppLocalDataLocation and 10 for CacheLocation. testRoot is shared by the whole program and empty
// means no redirection, so a test that sets it must clear it again or later tests inherit the
// root.
TEST(StorageLocation, FollowsTheTestRoot)
{
    ASSERT_TRUE(storage::detail::testRoot.isEmpty());
    EXPECT_EQ(storage::writableLocation(QStandardPaths::CacheLocation),
              QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    storage::detail::testRoot = "/r/engine";
    EXPECT_EQ(storage::writableLocation(QStandardPaths::AppLocalDataLocation), "/r/engine/location-9");
    EXPECT_EQ(storage::writableLocation(QStandardPaths::CacheLocation), "/r/engine/location-10");
    EXPECT_EQ(storage::writableLocation(QStandardPaths::GenericDataLocation), "/r/engine/location-11");
    // Asking for a location must not create it.
    EXPECT_FALSE(QFileInfo::exists("/r/engine/location-9"));
    storage::detail::testRoot.clear();
}

TEST(StorageLocation, TemporaryDirectoryTemplateFollowsTheTestRoot)
{
    ASSERT_TRUE(storage::detail::testRoot.isEmpty());
    EXPECT_EQ(storage::temporaryDirectoryTemplate("engine-wave"), QDir::tempPath() + "/engine-wave-XXXXXX");
    // A root with or without a trailing slash must give the same template, with no doubled
    // separator.
    for (const char *root : {"/r/engine", "/r/engine/"}) {
        storage::detail::testRoot = root;
        EXPECT_EQ(storage::temporaryDirectoryTemplate("engine-wave"), "/r/engine/tmp/engine-wave-XXXXXX") << root;
    }
    storage::detail::testRoot.clear();

    // A real folder made from it lands in the root's "tmp".
    QTemporaryDir root;
    // QTemporaryDir creates only the last folder of its template, so "tmp" has to exist
    // beforehand.
    ASSERT_TRUE(QDir(root.path()).mkpath("tmp"));
    storage::detail::testRoot = root.path();
    QTemporaryDir fixture(storage::temporaryDirectoryTemplate("engine-wave"));
    // The folder already exists at this point, so the shared root is cleared before the assertion
    // below can leave the test early.
    storage::detail::testRoot.clear();
    ASSERT_TRUE(fixture.isValid());
    EXPECT_EQ(QFileInfo(fixture.path()).absolutePath(), root.path() + "/tmp");
    EXPECT_TRUE(QFileInfo(fixture.path()).fileName().startsWith("engine-wave-"));
}

// An exception that a self test lets pass becomes its line and a failure, never an abort.
TEST(SelfTestGuard, ExceptionBecomesAFailureLine)
{
    struct Case
    {
        bool (*test)();
        bool passed;
        std::string err;
    };
    // The lambdas that only throw need "-> bool", as their return type would otherwise be deduced
    // as void and not fit the function pointer. The thrown 7 is no std::exception and has no
    // message, hence "unknown".
    const Case cases[] = {
        {[] { return true; }, true, ""},
        {[] { return false; }, false, ""},
        {[]() -> bool { throw std::runtime_error("stand-in broke"); }, false, "self-test exception: stand-in broke\n"},
        {[]() -> bool { throw 7; }, false, "self-test exception: unknown\n"},
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        // Only this call runs under the capture, so the failure messages of the expectations still
        // reach the real error stream.
        const bool passed = engine::control::runGuardedSelfTest(c.test);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(passed, c.passed);
    }
}

TEST(DiscoveryMode, FirstCallOfANormalRunSelectsRealDiscoveryForGood)
{
    // The runtime tests of this program may already have selected it; either way it stays real.
    const auto before = discovery::detail::realSelections.load();
    EXPECT_FALSE(discovery::isolated());
    EXPECT_FALSE(discovery::isolated());
    EXPECT_EQ(discovery::detail::mode.load(), discovery::detail::Real);
    // Each of the two isolated() calls above adds one to the counter. It is compared with its
    // earlier value because other tests may have raised it already.
    EXPECT_EQ(discovery::detail::realSelections.load(), before + 2);
}

TEST(RegressionPaths, PredicatesSeeLinksAndBoundaries)
{
    using namespace parv::testing::regression_detail;
    // Doubled and trailing slashes do not make paths differ.
    EXPECT_TRUE(same("/a/b/", "/a//b"));
    EXPECT_TRUE(inside("/a/b/c", "/a/b"));
    // inside is strict: a folder is not inside itself, "/a/bc" merely shares leading text with
    // "/a/b", and nothing counts as inside "/".
    EXPECT_FALSE(inside("/a/b", "/a/b"));
    EXPECT_FALSE(inside("/a/bc", "/a/b"));
    EXPECT_FALSE(inside("/a", "/"));

    QTemporaryDir folder;
    // The temporary folder may itself be reached through a link, which would make
    // ordinaryAncestors fail for the plain path too; the canonical path rules that out.
    const QString real = QFileInfo(folder.path()).canonicalFilePath();
    ASSERT_TRUE(QDir().mkpath(real + "/target/inner"));
    ASSERT_TRUE(QFile::link(real + "/target", real + "/link"));
    EXPECT_TRUE(ordinaryAncestors(real + "/target/inner"));
    EXPECT_FALSE(ordinaryAncestors(real + "/link/inner"));
    EXPECT_TRUE(contained(real + "/target/inner", real));
    // The link's target does lie in the folder, yet a path that runs through a link is refused. A
    // relative path is refused as well, even though its name exists under the folder.
    EXPECT_FALSE(contained(real + "/link/inner", real));
    EXPECT_FALSE(contained("target/inner", real));
    EXPECT_FALSE(contained("/elsewhere", real));

    QFile hidden(real + "/target/.hidden");
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    // Hidden files are listed too, in sorted order. The extra parentheses keep the macro from
    // splitting its argument at the comma in the list.
    EXPECT_EQ(entries(real + "/target"), (QStringList{".hidden", "inner"}));
}

// IsolatedRoot::socketName works out the same name by itself, so a change to the rule has to be
// made in both places.
TEST(IsolatedService, SocketNameComesFromTheInterfaceFolder)
{
    // SHA-256 of "/tmp/x/root/ui/location-18", first 16 hex digits.
    EXPECT_EQ(engine::isolatedSocketName("/tmp/x/root"), "Parv.Engine.v1.c7dac4e34ebb7b0e");
}

// The zero byte marks where the base ends: without it, base "/a" with socket "bc" and base "/ab"
// with socket "c" would hash the same text and share a lock.
TEST(ProcessLock, NamesTheLockAfterBaseAndSocket)
{
    // SHA-256 of "/base/dir", a zero byte and "Parv.Engine.v1.alice"; the base is cleaned first.
    const QString expected = "engine-f733e321713491c7269b174e0c527cc4bc1d1db6af76450dd2ac0e0e2e944ab2.lock";
    EXPECT_EQ(engine::processLockFileName("/base/dir", "Parv.Engine.v1.alice"), expected);
    EXPECT_EQ(engine::processLockFileName("/base//dir/", "Parv.Engine.v1.alice"), expected);
    EXPECT_NE(engine::processLockFileName("/base/dir", "Parv.Engine.v1.bob"), expected);
}

TEST(ProcessLock, LiveOwnerRefusesDeadOwnerIsTakenOver)
{
    QTemporaryDir folder;
    const QString base = folder.path() + "/base";
    // Held by pointer so that the test can release this lock midway.
    auto first = std::make_unique<engine::ProcessLock>();
    ASSERT_EQ(first->acquire(base, "s"), engine::ProcessLock::Outcome::Acquired);
    ASSERT_TRUE(QFileInfo::exists(first->filePath()));

    engine::ProcessLock second;
    // The holder is this very process, and a second object is still refused.
    EXPECT_EQ(second.acquire(base, "s"), engine::ProcessLock::Outcome::Held);
    // 1 is also the value of QLockFile::LockFailedError, a lock held by someone else.
    EXPECT_EQ(second.error(), 1);
    engine::ProcessLock otherSocket;
    // Another socket name means another lock file, so two engines can share one base.
    EXPECT_EQ(otherSocket.acquire(base, "t"), engine::ProcessLock::Outcome::Acquired);

    // A lock left behind by a process that no longer runs on this host.
    const QString path = first->filePath();
    // The path was copied first because this destroys the object that knows it.
    first.reset();
    {
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The lines are process id, application name and host name, as QLockFile writes them. The
        // host must be this one, since a process id can only be checked where it was issued;
        // 2147483646 lies far above the ids Linux hands out.
        stale.write("2147483646\nParvEngine\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    }
    engine::ProcessLock takeover;
    EXPECT_EQ(takeover.acquire(base, "s"), engine::ProcessLock::Outcome::Acquired);

    engine::ProcessLock noBase;
    // An empty base and a base that is a regular file give the same outcome, as neither can hold a
    // lock folder.
    EXPECT_EQ(noBase.acquire(QString(), "s"), engine::ProcessLock::Outcome::NoFolder);
    QFile blocker(folder.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    EXPECT_EQ(noBase.acquire(folder.path() + "/file", "s"), engine::ProcessLock::Outcome::NoFolder);
}

TEST(EngineOptions, ProcessIdsAreUnsigned32BitDecimals)
{
    struct Case
    {
        const char *text;
        bool ok;
        quint32 pid;
    };
    // 4294967295 is the largest 32-bit value, and one more is refused instead of wrapping to 0.
    // "00000000042" is refused although 42 would fit: it has eleven characters, one more than the
    // largest value needs. Signs and spaces are refused too.
    const Case cases[] = {{"0", true, 0},           {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
                          {"abc", false, 0},        {"", false, 0},                    {"-1", false, 0},
                          {"+5", false, 0},         {" 5", false, 0},                  {"12a", false, 0},
                          {"00000000042", false, 0}};
    for (const Case &c : cases) {
        // 99 is none of the expected ids, so a parser that reports success without storing a value
        // fails. After a refusal the value is not checked.
        quint32 pid = 99;
        EXPECT_EQ(engine::parseProcessId(c.text, pid), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(pid, c.pid);
    }
}

TEST(EngineOptions, DefaultSocketNameFollowsTheUser)
{
    const QByteArray username = qgetenv("USERNAME");
    const QByteArray user = qgetenv("USER");
    // qgetenv returns an empty array for both an unset and an empty variable, so the difference is
    // recorded separately for the restore at the end.
    const bool hadUsername = qEnvironmentVariableIsSet("USERNAME");
    const bool hadUser = qEnvironmentVariableIsSet("USER");

    qputenv("USERNAME", "alice");
    qputenv("USER", "bob");
    EXPECT_EQ(engine::defaultSocketName(), "Parv.Engine.v1.alice");
    // A USERNAME that is set but empty still wins and leaves the name without a tail; only an
    // unset one falls back to USER, and then to the fixed "user".
    qputenv("USERNAME", "");
    EXPECT_EQ(engine::defaultSocketName(), "Parv.Engine.v1.");
    qunsetenv("USERNAME");
    EXPECT_EQ(engine::defaultSocketName(), "Parv.Engine.v1.bob");
    qunsetenv("USER");
    EXPECT_EQ(engine::defaultSocketName(), "Parv.Engine.v1.user");

    hadUsername ? void(qputenv("USERNAME", username)) : void(qunsetenv("USERNAME"));
    hadUser ? void(qputenv("USER", user)) : void(qunsetenv("USER"));
}

TEST(EffectMixes, SendsAreCheckedByShapeIdAndGain)
{
    // The messages say, in order: mixes needs gains for at most 5 mix groups; mixes needs a valid
    // group ID and a numeric gain from 0 to 1; the mix group ID is invalid.
    const QString count = "音效 mixes 需要最多 5 个混音组增益";
    const QString shape = "音效 mixes 需要有效混音组 ID 和 0 至 1 的数值增益";
    const QString control = "音效 mixes 混音组 ID 无效";
    struct Case
    {
        QJsonValue mixes;
        QString error;
    };
    // An absent field is accepted but an explicit null is not. Gains 0 and 1 are both allowed, the
    // string "1" is not a number, and an ID may have 96 characters but not 97. A control character
    // inside an ID has its own message, while a leading space counts as a wrong shape.
    const Case cases[] = {
        {QJsonValue(QJsonValue::Undefined), ""},
        {QJsonObject{}, ""},
        {QJsonObject{{"a", 0}, {"b", 1}, {"c", 0.5}, {"d", 0}, {"e", 0}}, ""},
        {QJsonObject{{"a", 0}, {"b", 1}, {"c", 0.5}, {"d", 0}, {"e", 0}, {"f", 0}}, count},
        {QJsonValue(QJsonValue::Null), count},
        {QJsonArray{1}, count},
        {QJsonObject{{"a", 1.5}}, shape},
        {QJsonObject{{"a", -0.1}}, shape},
        {QJsonObject{{"a", "1"}}, shape},
        {QJsonObject{{"", 1}}, shape},
        {QJsonObject{{" a", 1}}, shape},
        {QJsonObject{{QString(97, 'm'), 1}}, shape},
        {QJsonObject{{QString(96, 'm'), 1}}, ""},
        {QJsonObject{{QString("a") + QChar(1) + "b", 1}}, control},
    };
    for (const Case &c : cases) {
        QString error;
        // The result must be true exactly when no message is expected. error starts empty for each
        // case, so no text carries over.
        EXPECT_EQ(engine::validateEffectMixes(c.mixes, error), c.error.isEmpty());
        EXPECT_EQ(error, c.error);
    }
}
