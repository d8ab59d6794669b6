#pragma once

// A running-engine test's world: an empty engine store and the simulated default machine on the wall clock (or
// on the manual clock, stepped by `manual`, with a hand-driven host), with a tone on the microphone if asked,
// and a runtime with its audio host started (`start`) or one driven by commands under a fake controller
// (`control`). Its destructor stops the engine, then puts the store and the
// machine back: declare it after what must outlive the engine. Header only; main thread.

#include "base/EndpointIds.h"
#include "devices/AudioDeviceWork.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/ControlledRuntime.h"
#include "runtime/tests/EngineStore.h"
#include "runtime/tests/FirstInventory.h"
#include "runtime/tests/RecoveryPolling.h"
#include "runtime/tests/RunningRuntime.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace parv::testing {

class RunningEngine : public RunningRuntime
{
public:
    // Where a commanded runtime's devices come from: the simulator's list as it stands (the test refreshes it
    // on every change), or the runtime's own first background device check.
    enum class Inventory { Simulated, FirstCheck };

    enum class Clock { Wall, Manual };

    explicit RunningEngine(Clock clock = Clock::Wall)
    {
        clearEngineStore();
        platform::sim::setManualClock(false);
        platform::sim::loadDefaultMachine();
        if (clock == Clock::Manual) {
            manual = std::make_unique<hostsound::ManualMachine>();
            machine = manual.get();
        }
    }
    ~RunningEngine()
    {
        stop();
        clearEngineStore();
        machine = nullptr;
        manual.reset();
        platform::sim::setManualClock(false);
        platform::sim::loadDefaultMachine();
    }
    RunningEngine(const RunningEngine &) = delete;
    RunningEngine &operator=(const RunningEngine &) = delete;

    static platform::sim::InputSignal tone(double frequency, double amplitude = 0.25)
    {
        platform::sim::InputSignal signal;
        signal.kind = platform::sim::InputSignal::Kind::Tone;
        signal.frequency = frequency;
        signal.amplitude = amplitude;
        return signal;
    }
    // A steady sine on the default machine's microphone.
    static bool playTone(double frequency, QString &error, double amplitude = 0.25)
    {
        namespace sim = platform::sim;
        return sim::setInputSignal(sim::deviceId(QString::fromLatin1(hostsound::kMicrophoneUid)),
                                   tone(frequency, amplitude), error);
    }

    // What a first "start" names: the microphone, the monitor on `monitor` and the live mix on "Parv".
    static QJsonObject firstStart(const QString &monitor = QStringLiteral("BuiltInSpeakerDevice"))
    {
        return {{"input", engine::endpointIdForUid("BuiltInMicrophoneDevice")},
                {"monitor", engine::endpointIdForUid(monitor.toUtf8())},
                {"output", engine::endpointIdForUid("io.parv.live.v1")}};
    }

    // Builds `polling`'s runtime as the engine holds it with the user interface connected: its devices from
    // `inventory`, emergency mute off, a fake controller owning it. False when no inventory came.
    bool control(RecoveryPolling &polling, Inventory inventory)
    {
        commanded = &polling;
        polling.runtime = std::make_unique<engine::Runtime>(nullptr, false);
        engine::CoreState &core = polling.runtime->coreState();
        if (inventory == Inventory::Simulated)
            useSimulatedInventory(core);
        else if (!waitForFirstInventory(*polling.runtime))
            return false;
        core.settings.emergency = false;
        fakeController(*polling.runtime);
        return true;
    }

    // Stops what runs: a commanded runtime as its user would, then waits for its device work to end; a started
    // host directly. Called again, it does nothing.
    void stop()
    {
        if (commanded && commanded->runtime) {
            commanded->runtime->command("stop", {});
            commanded->poll(std::chrono::milliseconds(200));
            commanded->runtime.reset();
            EXPECT_TRUE(engine::AudioDeviceWork::waitForIdle(5000)) << "no device-work thread outlives the runtime";
        }
        commanded = nullptr;
        RunningRuntime::stop();
        host.reset(); // stopped once
    }

    // The steps of a manual-clock engine (null on the wall clock).
    std::unique_ptr<hostsound::ManualMachine> manual;

private:
    RecoveryPolling *commanded = nullptr;
};

} // namespace parv::testing
