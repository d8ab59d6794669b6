// One application object for the whole test program: the recorder thread's event loop needs it.

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

class ApplicationEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "engine_recorder_tests";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

} // namespace
