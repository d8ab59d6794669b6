// A device removed on the simulated default machine grown to 64 devices, until the state the next packet
// carries holds the new inventory (p50/p99 over the iterations), beside the 20 ms coalescing floor of the
// device check and building the inventory alone.

#include "devices/DeviceCheck.h"
#include "devices/DeviceInventory.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/FirstInventory.h"
#include "media/MediaDevices.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

namespace sim = parv::platform::sim;

sim::DeviceSpec usbDevice(const QString &uid)
{
    sim::DeviceSpec spec;
    spec.uid = uid;
    spec.name = uid;
    spec.transport = kAudioDeviceTransportTypeUSB;
    spec.input.streams = {{2, kAudioStreamTerminalTypeLine}};
    spec.output.streams = {{2, kAudioStreamTerminalTypeLine}};
    return spec;
}

// The default machine plus enough USB devices to make 64.
void growMachine()
{
    sim::loadDefaultMachine();
    const std::size_t present = parv::platform::audioInputs().size() + parv::platform::audioOutputs().size();
    for (std::size_t i = present; i < 64; ++i)
        sim::addDevice(usbDevice(QStringLiteral("bench-usb-%1").arg(i)));
}

void BM_DeviceInventoryWithFacts64(benchmark::State &state)
{
    growMachine();
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::deviceInventoryWithFacts(nullptr));
}
BENCHMARK(BM_DeviceInventoryWithFacts64)->Unit(benchmark::kMicrosecond);

void BM_DeviceRemovalToStatePacket(benchmark::State &state)
{
    growMachine();
    parv::engine::Runtime runtime(nullptr, false);
    if (!parv::testing::waitForFirstInventory(runtime)) {
        state.SkipWithError("no first inventory");
        return;
    }
    const sim::DeviceSpec spec = usbDevice(QStringLiteral("bench-removed"));
    std::vector<double> samples;
    bool present = false;
    for (auto _ : state) {
        // Alternately plug and pull one device; only the removals are timed.
        const QJsonObject before = runtime.coreState().deviceCache;
        QElapsedTimer clock;
        clock.start();
        if (present)
            sim::removeDevice(spec.uid);
        else
            sim::addDevice(spec);
        while (runtime.coreState().deviceCache == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        benchmark::DoNotOptimize(runtime.snapshot());
        const double ms = clock.nsecsElapsed() / 1e6;
        if (present)
            samples.push_back(ms);
        state.SetIterationTime(ms / 1e3);
        present = !present;
        // Let the device check go quiet before the next change.
        while (runtime.coreState().deviceCheckPending || runtime.coreState().deviceCheck->running)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["removal_p50_ms"] = samples[samples.size() / 2];
        state.counters["removal_p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    state.counters["coalescing_floor_ms"] = 20;
}
BENCHMARK(BM_DeviceRemovalToStatePacket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root.filePath(QStringLiteral("user")));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
