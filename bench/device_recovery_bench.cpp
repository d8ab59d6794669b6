// How soon a returned device brings audio back by itself: an in-process engine runs audio on the simulated
// default machine; its built-in outputs go away (the recovery waits) and come back, and the time from the
// return to "autoRecovery" "ready" is measured. Beside it in the same run: an explicit "start" to running
// on the same machine (the anchor), and the recovery's 500 ms pacing, the floor of any automatic restart.
// The native poll runs every 10 ms here (the engine's timer runs it every 100 ms).

#include "control/ControlState.h"
#include "devices/AudioDeviceWork.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/SimulatedInventory.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace parv;
using namespace parv::engine;
namespace sim = parv::platform::sim;
using Clock = std::chrono::steady_clock;
using parv::testing::simulatedInventory;

// Polls until done; the milliseconds it took, or a negative number when the limit passed.
double pollUntil(Runtime &runtime, const std::function<bool()> &done, double limitMs)
{
    const Clock::time_point start = Clock::now();
    for (;;) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (done())
            return ms;
        if (ms > limitMs)
            return -1.0;
        runtime.pollNative();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void percentiles(benchmark::State &state, const std::string &what, std::vector<double> values)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    state.counters[what + "_p50_ms"] = values[values.size() / 2];
    state.counters[what + "_p99_ms"] = values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

void BM_ReturnedDeviceToReady(benchmark::State &state)
{
    sim::setManualClock(false);
    sim::loadDefaultMachine();
    const sim::DeviceSpec speakers = parv::testing::builtInOutput(false);
    const sim::DeviceSpec headphones = parv::testing::builtInOutput(true);
    std::vector<double> starts, recoveries;
    {
        Runtime runtime(nullptr, false);
        CoreState &core = runtime.coreState();
        core.realDiscovery = true;
        core.deviceCache = simulatedInventory();
        core.inventoryComplete = true;
        core.settings.emergency = false;
        runtime.controlState().controller = new QLocalSocket(&runtime);
        runtime.controlState().ownerGeneration = 1;
        const auto status = [&] { return runtime.deviceRecoverySnapshot().value("status").toString(); };
        const QJsonObject first{{"input", endpointIdForUid("BuiltInMicrophoneDevice")},
                                {"monitor", endpointIdForUid("BuiltInSpeakerDevice")},
                                {"output", endpointIdForUid("io.parv.live.v1")}};
        bool initialized = false;
        for (auto _ : state) {
            // The anchor: an explicit start to running.
            const Clock::time_point sent = Clock::now();
            const QJsonObject reply = runtime.command("start", initialized ? QJsonObject{} : first);
            if (!reply.value("ok").toBool()) {
                state.SkipWithError(("start refused: " + reply.value("error").toString()).toStdString().c_str());
                break;
            }
            initialized = true;
            const double running = pollUntil(runtime, [&] { return core.running; }, 10000);
            if (running < 0) {
                state.SkipWithError("the start was not confirmed within 10 s");
                break;
            }
            starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());

            sim::removeDevice(speakers.uid);
            sim::removeDevice(headphones.uid);
            core.deviceCache = simulatedInventory();
            if (pollUntil(runtime, [&] { return status() == QLatin1String("waiting-device"); }, 10000) < 0) {
                state.SkipWithError("the lost outputs did not leave a waiting recovery");
                break;
            }
            sim::setDefaultOutput(sim::addDevice(speakers));
            sim::addDevice(headphones);
            core.deviceCache = simulatedInventory();
            const double ready = pollUntil(runtime, [&] { return status() == QLatin1String("ready"); }, 15000);
            if (ready < 0) {
                state.SkipWithError("the returned outputs were not recovered within 15 s");
                break;
            }
            recoveries.push_back(ready);
            runtime.command("stop", {});
            pollUntil(runtime, [&] { return !runtime.audioMutationBusy(); }, 5000);
        }
        runtime.command("stop", {});
        pollUntil(runtime, [&] { return !runtime.audioMutationBusy(); }, 5000);
    }
    AudioDeviceWork::waitForIdle(5000);
    percentiles(state, "start_to_running", starts);
    percentiles(state, "returned_to_ready", recoveries);
    state.counters["pacing_floor_ms"] = 500;
    if (!starts.empty() && !recoveries.empty()) {
        std::sort(starts.begin(), starts.end());
        std::sort(recoveries.begin(), recoveries.end());
        state.counters["ready_over_start_p50"] = recoveries[recoveries.size() / 2] / starts[starts.size() / 2];
    }
}
BENCHMARK(BM_ReturnedDeviceToReady)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The engine's settings store of this run stays in a folder of its own.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
