// The guard's view of the folders Qt would write in: the engine's settings store in every format and the
// standard writable folders, as a test program resolves them right now.

#include "parv/testing/TestHome.h"

#include <QSettings>
#include <QStandardPaths>

namespace {

std::vector<std::string> storePaths()
{
    std::vector<std::string> paths;
    for (QSettings::Format format : {QSettings::defaultFormat(), QSettings::NativeFormat, QSettings::IniFormat}) {
        const QSettings store(format, QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
        paths.push_back(store.fileName().toStdString());
    }
    for (QStandardPaths::StandardLocation location :
         {QStandardPaths::HomeLocation, QStandardPaths::TempLocation, QStandardPaths::GenericConfigLocation,
          QStandardPaths::GenericDataLocation, QStandardPaths::GenericCacheLocation, QStandardPaths::AppConfigLocation,
          QStandardPaths::AppLocalDataLocation, QStandardPaths::CacheLocation, QStandardPaths::RuntimeLocation})
        paths.push_back(QStandardPaths::writableLocation(location).toStdString());
    return paths;
}

const bool registered = (parv::testing::addGuardedPaths(&storePaths), true);

} // namespace
