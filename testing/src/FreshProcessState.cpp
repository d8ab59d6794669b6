// Linked into every engine test program: before each test, what the process keeps from the tests before it is
// put back as a fresh process has it, so that a test passes alone, after its neighbours and repeated, as it
// does in a process of its own.

#include "devices/AudioDeviceWork.h"
#include "plugins/ControlWorker.h"
#include "runtime/tests/EngineStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <cfenv>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// A closed worker's or service's threads may still be ending, or retiring leases, for a moment after its test.
constexpr auto kWindDown = std::chrono::seconds(20);

// Waits for the threads that are winding down: down to none, or to as many as a wait before found still alive
// at its limit (threads a test left running for good, which no later test should wait for again).
template <typename Count>
void windDown(Count count, std::int64_t &lingering)
{
    const auto until = std::chrono::steady_clock::now() + kWindDown;
    while (count() > lingering && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lingering = count();
}

// A shutdown's QCoreApplication::exit() outside exec() latches the quit: every later QEventLoop::exec()
// of the main thread returns at once. Only exec() clears the latch again, on its way in and out.
void clearLatchedQuit()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    QEventLoop probe;
    QTimer::singleShot(0, &probe, [&probe] { probe.exit(0); });
    if (probe.exec() != -1)
        return;
    QTimer::singleShot(0, application, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

class FreshProcessState : public ::testing::EmptyTestEventListener
{
public:
    FreshProcessState()
    {
        std::fegetenv(&floatingPoint_);
    }

private:
    void OnTestStart(const ::testing::TestInfo &) override
    {
        clearLatchedQuit();
        // Plug-in code run in this thread may leave denormals flushed to zero.
        std::fesetenv(&floatingPoint_);
        // A test may enter a temporary folder that is gone with it.
        QDir::setCurrent(workingFolder_);
        parv::testing::clearEngineStore();
        // Threads are counted process-wide: a test that counts them starts from the ones it made itself.
        windDown([] { return std::int64_t(parv::plugins::ControlWorker::active_.load()); }, controlThreads_);
        // One device-work service per process: each test's engine makes its own.
        windDown([] { return std::int64_t(parv::engine::AudioDeviceWork::activeWorkers()); }, deviceThreads_);
        parv::engine::AudioDeviceWork::releaseClaimWhenIdle();
    }

    std::fenv_t floatingPoint_;
    const QString workingFolder_ = QDir::currentPath();
    std::int64_t controlThreads_ = 0;
    std::int64_t deviceThreads_ = 0;
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return true;
}();

} // namespace
