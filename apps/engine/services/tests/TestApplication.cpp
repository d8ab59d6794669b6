#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// Timers, the thread pool's watchers and the network need an application object on the test thread.
class Application : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "engine_services_tests";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            app = new QCoreApplication(argc, argv);
    }

private:
    QCoreApplication *app = nullptr;
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new Application);

} // namespace
