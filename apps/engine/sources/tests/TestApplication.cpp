// One application object for the whole test program, made after the media back end is chosen: the lock
// files record the program's name, and the decoder needs the event loop.

#include "media/MediaBackend.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "engine_sources_tests";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) {
            parv::platform::selectMediaBackend();
            new QCoreApplication(argc, argv);
        }
    }
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

} // namespace
