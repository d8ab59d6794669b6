#pragma once

// A test program's engine settings store in a private folder, discovery isolated, one application object.
// Included by exactly one file of each test program that builds runtimes.

#include "base/DiscoveryMode.h"
#include "runtime/tests/EngineStore.h"

#include "media/MediaBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace parv::testing {

inline QTemporaryDir &storeRoot()
{
    static QTemporaryDir root;
    return root;
}

class IsolatedStoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "engine_tests";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) {
            parv::platform::selectMediaBackend();
            new QCoreApplication(argc, argv);
        }
        std::uint32_t unselected = discovery::detail::Unselected;
        if (discovery::detail::mode.compare_exchange_strong(unselected, discovery::detail::Installing))
            discovery::detail::mode.store(discovery::detail::Isolated);
        ASSERT_TRUE(storeRoot().isValid());
        QSettings::setDefaultFormat(QSettings::IniFormat);
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, storeRoot().filePath(QStringLiteral("user")));
            QSettings::setPath(format, QSettings::SystemScope, storeRoot().filePath(QStringLiteral("system")));
        }
    }
};

} // namespace parv::testing
