// ThreadSanitizer soak of the isolated plug-in handle: an audio thread rendering, the monitor thread
// watching, a control thread pausing, reconfiguring, resuming and exchanging, the worker's audio side played
// by another thread, and a cancel that lands mid-render; round after round for the given seconds.

#include "plugins/isolated/WorkerPlugin.h"
#include "plugins/tests/ScriptedWorkerEnd.h"
#include "plugins/tests/SharedBlockFixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

using namespace parv::plugins;
using parv::plugins::testing::PlayedWorker;
using parv::plugins::testing::ScriptedWorkerEnd;

// Each round builds a new worker end and handle, runs three threads against them, cancels the
// handle from the main thread and joins the threads. Races are reported by ThreadSanitizer itself;
// the exit code is 1 when a handle can't be prepared and 0 otherwise.
int main(int argc, char **argv)
{
    double const seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // An argument of 0.5 becomes 500 ms; text that atof can't parse gives 0, so no round runs. The
    // end is tested between rounds, so a started round runs to its finish.
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::int64_t(seconds * 1000));
    // The fixed seed gives the same series of delays in each run.
    std::mt19937 random(7);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        ScriptedWorkerEnd worker;
        std::string error;
        std::unique_ptr<WorkerPlugin> handle =
            WorkerPlugin::prepareWith(parv::plugins::testing::scriptedOptions(500), worker.launcher(), error);
        if (!handle) {
            std::fprintf(stderr, "prepare failed: %s\n", error.c_str());
            return 1;
        }
        std::atomic<bool> stop{false};
        std::thread workerAudio([&] {
            PlayedWorker played(worker.block());
            while (!stop.load()) {
                if (worker.block().holdRequest.load() == 0)
                    played.step();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        std::thread audio([&] {
            std::vector<float> buffer(512, 0.1f);
            while (!stop.load()) {
                handle->renderState(-1);
                handle->render(buffer.data(), nullptr, buffer.data(), 256, 0);
                handle->dryFallbackAllowed();
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
            }
        });
        std::thread control([&] {
            std::string reply, message;
            for (int i = 0; !stop.load(); ++i) {
                handle->parameter(1, 0.5, 0, message);
                handle->metadataJson(reply, message, i % 2 == 0);
                if (handle->reconfigure(message))
                    handle->resume(message);
                handle->snapshot();
            }
        });
        // The remainder lies between 0 and 199, so the cancel comes 20 to 219 ms after the threads
        // were made.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
        handle->cancel(); // lands while the audio thread renders
        // Keeps the threads calling into the cancelled handle for a while before they are told to
        // stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.store(true);
        // The threads hold references to stop, handle and worker, so the joins must come before
        // the handle is reset and the round's locals go away.
        control.join();
        audio.join();
        workerAudio.join();
        handle.reset();
        ++rounds;
    }
    std::printf("isolated handle soak: %d rounds\n", rounds);
    return 0;
}
