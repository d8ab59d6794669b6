// One application object for the whole test program (the runtime's sockets and timers need it), with
// every settings scope in a temporary folder so that no test touches the user's settings.

#include "media/MediaBackend.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ApplicationEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "engine_control_tests";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) {
            parv::platform::selectMediaBackend();
            new QCoreApplication(argc, argv);
        }
        static QTemporaryDir settings;
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setDefaultFormat(QSettings::IniFormat);
        for (const auto format : {QSettings::IniFormat, QSettings::NativeFormat}) {
            QSettings::setPath(format, QSettings::UserScope, settings.path() + "/user");
            QSettings::setPath(format, QSettings::SystemScope, settings.path() + "/system");
        }
    }
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

} // namespace
