/*
 * Ends the engine in a fixed order: plug-in control threads, then device work, then the default
 * output, then a last look at device discovery. Both waits draw on one deadline, and missing it
 * leads to a forced exit that still tries to restore the output.
 */
#include "control/ExitRoutine.h"

#include "audio/DefaultOutput.h"
#include "devices/AudioDeviceWork.h"
#include "devices/DeviceDiscoveryJobs.h"
#include "plugins/ControlWorker.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace parv::engine {

namespace {

// A failed restore is only reported; the exit carries on.
void restoreOutput(const QByteArray *physicalUid)
{
    if (!physicalUid)
        return;
    QString error;
    if (!platform::mac::restorePhysicalDefaultOutput(*physicalUid, error))
        std::fprintf(stderr, "Parv exit output recovery: %s\n", error.toUtf8().constData());
}

[[noreturn]] void deadlineExit(const QByteArray *physicalUid)
{
    std::fputs("Audio/plugin shutdown exceeded its deadline; terminating the engine process safely.\n", stderr);
    std::fflush(stderr);
    restoreOutput(physicalUid);
    // _Exit runs no destructors or exit handlers and need not flush streams, so they are flushed
    // by hand.
    std::fflush(nullptr);
    std::_Exit(3);
}

} // namespace

int finishPluginControls(int code, const QByteArray *physicalUid)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (plugins::ControlWorker::active_.load(std::memory_order_acquire) != 0) {
        if (Clock::now() >= deadline)
            deadlineExit(physicalUid);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Device work gets what the first wait left: after 15 s on plug-in controls, about 5000 ms
    // remain.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!AudioDeviceWork::waitForIdle(int(left > 0 ? left : 0)))
        deadlineExit(physicalUid);
    restoreOutput(physicalUid);
    if (detail::deviceDiscoveryJobs.load() != 0) {
        std::fputs("Device discovery is still pending; engine resources have been retired.\n", stderr);
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

} // namespace parv::engine
