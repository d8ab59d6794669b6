// A bounded soak of audio run control on the simulated default machine: random "start", "stop", "panic",
// "resume", and the microphone lost and returned, with the native poll called by the test. After every
// stop the lifecycle is free again within 5 s and every retirement slot of the device-work service is free.
// PARV_AUDIO_RUN_SOAK_SECONDS sets the length (60 s by default, for CI; an hour by hand: scripts/soak-audio-run).
// The device-work service is one per process: ctest runs each test in a process of its own. A confirmation
// that comes too late (a loaded machine) exhausts the run-safety word, by design: nothing starts again until
// the engine process is replaced. The soak then stops there and says so; the hand run starts a new process.

#include "base/LiveDevice.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/DeviceInventory.h"
#include "audio/RunSafety.h"
#include "media/MediaDevices.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/ControlledRuntime.h"
#include "runtime/tests/RunningEngine.h"
#include "runtime/tests/SimulatedInventory.h"
#include "sim/Simulator.h"
#include "sources/LoopbackCapture.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QMap>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>

namespace {

using namespace parv;
using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;

using parv::testing::positiveSetting;
using parv::testing::simulatedInventory;

} // namespace

TEST(AudioRunSoak, RandomRunControlAndDeviceLossLeaveNothingBehind)
{
    const parv::testing::RunningEngine machine; // the store and the machine, put back at the end
    // The built-in microphone as the default machine has it, to bring back after a loss.
    const sim::DeviceSpec microphone = parv::testing::builtInMicrophone();
    const QString microphoneUid = microphone.uid;

    {
        Runtime runtime(nullptr, false);
        CoreState &core = runtime.coreState();
        QLocalSocket controller;
        parv::testing::controlOnSimulatedMachine(runtime, controller);

        int runningPolls = 0; // polls that found audio running: the soak really ran audio
        const auto poll = [&](std::chrono::milliseconds span) {
            const auto until = std::chrono::steady_clock::now() + span;
            do {
                runtime.pollNative();
                runningPolls += core.running ? 1 : 0;
                QCoreApplication::processEvents();
                std::this_thread::sleep_for(10ms);
            } while (std::chrono::steady_clock::now() < until);
        };
        const auto settledAfterStop = [&] {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            const auto unsettled = [&] {
                const std::shared_ptr<AudioDeviceWork> work = runtime.deviceState().deviceWork;
                return runtime.audioMutationBusy() || (work && work->counts().reserved != 0);
            };
            while (unsettled() && std::chrono::steady_clock::now() < deadline)
                poll(10ms);
            EXPECT_FALSE(runtime.audioMutationBusy()) << "the stop's clean-up ends within 5 s";
            if (const std::shared_ptr<AudioDeviceWork> work = runtime.deviceState().deviceWork) {
                EXPECT_EQ(work->counts().reserved, 0u) << "every retirement slot is free";
            }
        };
        const QJsonObject first{{"input", endpointIdForUid(microphoneUid.toLatin1())},
                                {"monitor", endpointIdForUid("BuiltInSpeakerDevice")},
                                {"output", endpointIdForUid("io.parv.live.v1")}};

        // Each process of a hand run draws its own sequence.
        std::mt19937 random(positiveSetting("PARV_AUDIO_RUN_SOAK_SEED", 20));
        bool microphonePresent = true;
        int starts = 0;
        int stops = 0;
        QMap<QString, int> refusals; // why starts were refused, shown when none was accepted
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(positiveSetting("PARV_AUDIO_RUN_SOAK_SECONDS", 60));
        while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure() &&
               !core.runSafety->state().exhausted()) {
            switch (random() % 6) {
            case 0:
            case 1: {
                const audio::RunSafety::State safety = core.runSafety->state();
                QJsonObject recover{{"expectedFaultEpoch", double(safety.faultEpoch)}};
                if (!core.routingInitialized) {
                    // A fault before any start committed its routing: the recovery names the routing it starts.
                    QJsonObject startup = first;
                    startup.insert("routing", QJsonObject{{"intent", "initialize"},
                                                          {"revision", double(core.routingRevision)}});
                    recover.insert("startup", startup);
                }
                const QJsonObject reply =
                    safety.faultLatched() ? runtime.command("audioRecover", recover)
                                          : runtime.command("start", core.routingInitialized ? QJsonObject{} : first);
                if (reply.value("ok").toBool())
                    ++starts;
                else
                    ++refusals[reply.value("error").toString()];
                break;
            }
            case 2:
                runtime.command("stop", {});
                ++stops;
                settledAfterStop();
                break;
            case 3:
                runtime.command("panic", {});
                break;
            case 4:
                runtime.command("resume", {});
                break;
            case 5:
                if (microphonePresent) {
                    sim::removeDevice(microphoneUid);
                } else {
                    sim::addDevice(microphone);
                    sim::setDefaultInput(sim::deviceId(microphoneUid));
                }
                microphonePresent = !microphonePresent;
                core.deviceCache = simulatedInventory();
                break;
            }
            poll(std::chrono::milliseconds(50 + random() % 400));
        }
        runtime.command("stop", {});
        settledAfterStop();
        QString why;
        for (auto it = refusals.cbegin(); it != refusals.cend(); ++it)
            why += QStringLiteral("%1 × %2\n").arg(it.value()).arg(it.key());
        EXPECT_GT(starts, 0) << "no start was accepted; refusals:\n" << qPrintable(why);
        EXPECT_GT(runningPolls, 0) << "no accepted start ever ran audio";
        EXPECT_GT(stops, 0);
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
        std::printf("soak: %d starts accepted, %d stops, %d polls with audio running; refusals:\n%s", starts, stops,
                    runningPolls, qPrintable(why));
        if (core.runSafety->state().exhausted())
            std::printf("soak: run-safety word exhausted (%s), a new process is needed; seconds left: %lld\n",
                        qPrintable(core.statusError), static_cast<long long>(std::max<std::int64_t>(0, left.count())));
    }
    EXPECT_TRUE(AudioDeviceWork::waitForIdle(5000)) << "no device-work thread outlives the runtime";
}
