/*
 * Confines storage, settings and discovery to one empty folder below the temp directory, then
 * verifies the resulting paths. The helpers work on cleaned path texts and check the file system
 * only for links and folder entries. The install step validates the root first, then switches
 * process-wide state, and only then asks for the resolved paths, because these depend on that
 * state. A refusal after the switch leaves it in place, so a second call in the same process is
 * refused as well.
 */
#include "control/RegressionEnvironment.h"

#include "base/DiscoveryMode.h"
#include "base/StorageLocation.h"
#include "plugins/PluginStateStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <cstdio>

namespace parv::testing {

namespace regression_detail {

static QString normal(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

bool same(const QString &a, const QString &b)
{
    return normal(a) == normal(b);
}

bool inside(const QString &path, const QString &root)
{
    const QString p = normal(path);
    const QString r = normal(root);
    // The file system root is not accepted as a container, since nearly every absolute path would
    // lie below it.
    if (r == QStringLiteral("/"))
        return false;
    // The added slash keeps siblings out: "/tmp/ab" starts with "/tmp/a" but not with "/tmp/a/".
    // It also makes a path not inside itself.
    return p.startsWith(r + QLatin1Char('/'));
}

bool ordinaryAncestors(const QString &path)
{
    QString current = normal(path);
    for (;;) {
        // For "/tmp/a" this tests "/tmp/a", "/tmp" and "/". A part that does not exist yet is no
        // link, so paths still to be created pass.
        if (QFileInfo(current).isSymLink())
            return false;
        const QString parent = normal(QFileInfo(current).absolutePath());
        // The root is its own parent, which ends the loop.
        if (parent == current)
            return true;
        current = parent;
    }
}

bool contained(const QString &path, const QString &root)
{
    // The text comparison alone would accept a path that leaves the root through a link, so the
    // ancestors are checked too. A relative path is refused, as its meaning depends on the current
    // directory.
    return QDir::isAbsolutePath(path) && (same(path, root) || inside(path, root)) && ordinaryAncestors(path);
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The nullopt result converts to an empty optional, so a caller can report and refuse in one
// return statement.
static std::nullopt_t fail(const char *message)
{
    std::fprintf(stderr, "ISOLATION_ERROR %s\n", message);
    std::fflush(stderr);
    return std::nullopt;
}

static std::nullopt_t fail(const QString &message)
{
    return fail(message.toUtf8().constData());
}

} // namespace regression_detail

using namespace regression_detail;

static QString iniFile(QSettings::Scope scope, const QString &organization, const QString &application)
{
    // The path comes from QSettings itself instead of being put together here, so it shows where
    // such an object would really store. It depends on the setPath calls having run before.
    QSettings settings(QSettings::IniFormat, scope, organization, application);
    settings.setFallbacksEnabled(false);
    return settings.fileName();
}

std::optional<RegressionPaths> installRegressionEnvironment()
{
    const QCoreApplication *app = QCoreApplication::instance();
    // QSettings files and the application data folders are derived from these two names, so both
    // must be set before any path is resolved.
    if (!app || QCoreApplication::organizationName().isEmpty() || QCoreApplication::applicationName().isEmpty())
        return fail("Set QCoreApplication organization/application before isolation");
    if (!storage::detail::testRoot.isEmpty())
        return fail("Storage root was already installed");

    // An unset variable gives an empty text, which is refused below.
    const QString given = normal(qEnvironmentVariable("PARV_TEST_ROOT"));
    const QFileInfo givenInfo(given);
    if (given.isEmpty() || QDir::isRelativePath(given) || !givenInfo.isDir() || !ordinaryAncestors(given))
        return fail("PARV_TEST_ROOT must be an existing absolute ordinary directory");

    const QString root = givenInfo.canonicalFilePath();
    // The temp folder is resolved as well: the root is compared in its canonical form, and a temp
    // path that goes through a link would otherwise never be its prefix.
    const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist. Requiring the resolved root to
    // equal the given text refuses one that reaches its folder under another name.
    if (root.isEmpty() || temp.isEmpty() || !same(root, given) || !inside(root, temp))
        return fail("Resolved PARV_TEST_ROOT must be below the authorized workspace or TEMP");
    if (!entries(root).isEmpty())
        return fail("PARV_TEST_ROOT must be new and empty for this process");

    std::uint32_t unselected = discovery::detail::Unselected;
    // Succeeds only while no mode has been chosen, and in one atomic step, so a selection made
    // earlier or at the same moment cannot be overwritten. On failure the local variable receives
    // the mode found.
    if (!discovery::detail::mode.compare_exchange_strong(unselected, discovery::detail::Installing))
        return fail("Discovery was already selected; isolation was installed too late");
    discovery::detail::mode.store(discovery::detail::Isolated);

    const QDir rootDir(root);
    const QString settingsUser = rootDir.filePath(QStringLiteral("settings-user"));
    const QString settingsSystem = rootDir.filePath(QStringLiteral("settings-system"));
    const QString fixtures = rootDir.filePath(QStringLiteral("tmp"));
    QStandardPaths::setTestModeEnabled(true);
    storage::detail::testRoot = root;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    // setPath affects only QSettings objects created afterwards, so both calls must come before
    // iniFile below and before other code opens its settings.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsUser);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, settingsSystem);

    if (!QDir().mkpath(settingsUser) || !QDir().mkpath(settingsSystem) || !QDir().mkpath(fixtures))
        return fail("Cannot create isolated fixture subdirectories");

    const QString org = QCoreApplication::organizationName();
    const QString appName = QCoreApplication::applicationName();
    const QString appLocal = storage::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString cache = storage::writableLocation(QStandardPaths::CacheLocation);
    // Key order of the report is JSON's (sorted); the check below walks it the same way.
    QJsonObject paths{
        {QStringLiteral("root"), root},
        {QStringLiteral("settingsUserRoot"), settingsUser},
        {QStringLiteral("settingsSystemRoot"), settingsSystem},
        {QStringLiteral("engineUserIni"), iniFile(QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"))},
        {QStringLiteral("engineSystemIni"), iniFile(QSettings::SystemScope, QStringLiteral("Parv"), QStringLiteral("Engine"))},
        {QStringLiteral("appUserIni"), iniFile(QSettings::UserScope, org, appName)},
        {QStringLiteral("appSystemIni"), iniFile(QSettings::SystemScope, org, appName)},
        {QStringLiteral("appLocalData"), appLocal},
        {QStringLiteral("resources"), QDir(appLocal).filePath(QStringLiteral("resources-v1"))},
        {QStringLiteral("runSafety"), QDir(appLocal).filePath(QStringLiteral("plugin-run-safety"))},
        {QStringLiteral("quarantine"), QDir(appLocal).filePath(QStringLiteral("plugin-quarantine"))},
        {QStringLiteral("cache"), cache},
        {QStringLiteral("pluginCache"), QDir(cache).filePath(QStringLiteral("plugins"))},
        {QStringLiteral("appConfig"), storage::writableLocation(QStandardPaths::AppConfigLocation)},
        {QStringLiteral("genericData"), storage::writableLocation(QStandardPaths::GenericDataLocation)},
        {QStringLiteral("pluginState"), plugins::PluginStateStore::defaultRoot()},
        {QStringLiteral("temporaryFixtures"), fixtures},
    };
    // Tests the paths as resolved, after the redirection. An empty location is not absolute and is
    // refused too, and the first offending key in sorted order is the one named.
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (!contained(it.value().toString(), root))
            return fail(QStringLiteral("Path escapes fixture root: ") + it.key());
    }

    // Checked last, so a real discovery selection counted during the steps above is noticed before
    // the report is printed.
    if (!discovery::isolated() || discovery::detail::realSelections.load() != 0)
        return fail("Discovery did not select the isolated provider exclusively");

    const QJsonObject report{
        {QStringLiteral("paths"), paths},
        {QStringLiteral("discovery"), QStringLiteral("explicit-empty-inventory")},
        {QStringLiteral("realDiscoverySelections"), double(discovery::detail::realSelections.load())},
        {QStringLiteral("nativeOpenGuardCoverage"), QStringLiteral("wasapi-session-input-output-endpoint-loopback-qt-probe")},
    };
    std::fprintf(stdout, "ISOLATION %s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return RegressionPaths{root, settingsUser, settingsSystem};
}

} // namespace parv::testing
