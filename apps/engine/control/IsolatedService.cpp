/*
 * Prepares the process to run as a private engine beside an isolated user interface. It checks the
 * folder from PARV_TEST_ROOT, checks that the socket name is derived from that folder, creates the
 * engine's directories, and only then redirects storage and settings for the whole process.
 */
#include "control/IsolatedService.h"

#include "control/RegressionEnvironment.h"
#include "base/StorageLocation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>

namespace parv::engine {

using namespace testing::regression_detail;

QString isolatedSocketName(const QString &canonicalRoot)
{
    const QString uiConfig = canonicalRoot + QStringLiteral("/ui/location-%1").arg(int(QStandardPaths::AppConfigLocation));
    // The digest covers the path text itself, so both ends must start from the same canonical
    // spelling of the root. 16 hex digits are the first 8 bytes of the hash.
    const QByteArray digest = QCryptographicHash::hash(uiConfig.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("Parv.Engine.v1.") + QString::fromLatin1(digest.left(16));
}

namespace {

bool refuse()
{
    std::fputs("诊断隔离目录或专用控制连接无效，请使用新的隔离界面启动。\n", stderr);
    std::fflush(stderr);
    return false;
}

bool makeContained(const QString &path, const QString &root)
{
    return QDir().mkpath(path) && contained(path, root);
}

} // namespace

bool installIsolatedService(const QString &socketName, bool socketGiven)
{
    const QString given = qEnvironmentVariable("PARV_TEST_ROOT");
    if (given.isEmpty() || QDir::isRelativePath(given) || !ordinaryAncestors(given))
        return refuse();
    // canonicalFilePath() is empty for a path that doesn't exist, so a missing folder is refused
    // below.
    const QString root = QFileInfo(given).canonicalFilePath();
    const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    if (root.isEmpty() || temp.isEmpty() || !same(root, given) || !inside(root, temp))
        return refuse();

    const QDir rootDir(root);
    const QString ui = rootDir.filePath(QStringLiteral("ui"));
    const QString engine = rootDir.filePath(QStringLiteral("engine"));
    // The root may hold nothing but "ui". Once a start has created "engine", the same root is
    // refused the next time.
    if (entries(root) != QStringList{QStringLiteral("ui")} || !QFileInfo(ui).isDir() || !contained(ui, root)
        || QFileInfo::exists(engine))
        return refuse();
    if (!socketGiven || socketName != isolatedSocketName(root))
        return refuse();
    // mkdir, unlike mkpath, fails if the folder already exists, so a folder that appeared after
    // the check above is refused too.
    if (!QDir().mkdir(engine) || !contained(engine, root))
        return refuse();

    const QString settingsUser = QDir(ui).filePath(QStringLiteral("settings-user"));
    const QString settingsSystem = QDir(ui).filePath(QStringLiteral("settings-system"));
    if (!makeContained(settingsUser, root) || !makeContained(settingsSystem, root)
        || !makeContained(QDir(engine).filePath(QStringLiteral("tmp")), root))
        return refuse();

    // These switches affect the whole process, so they come after every check that can refuse. The
    // paths are set for the INI format, which must therefore be the default as well.
    QStandardPaths::setTestModeEnabled(true);
    storage::detail::testRoot = engine;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsUser);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, settingsSystem);
    return true;
}

} // namespace parv::engine
