#pragma once

// The Qt application and a private settings store that a devices test program's runtimes need: made once per
// process, so each test's runtime finds the same store.

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

namespace parv::testing {

inline void installDevicesTestApplication()
{
    static int argc = 1;
    static char name[] = "engine_devices_tests";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    static QTemporaryDir root;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root.filePath(QStringLiteral("user")));
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, root.filePath(QStringLiteral("system")));
}

} // namespace parv::testing
