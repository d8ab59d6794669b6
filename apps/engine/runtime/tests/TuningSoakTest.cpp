// A bounded soak of smart tuning in the running engine on the simulated default machine: random tuning
// operations ("tuningStart", "tuningCancel", "tuningApply", "tuningUndo", "tuningReset", "tuningCompare")
// among "start", "stop", "panic", the microphone mute, session edits and the microphone lost and returned,
// with the native poll called by the test. No take stays "preparing" for long, and once audio is stopped
// and the runtime gone no control thread of a baseline or comparison outlives it (the sanitizer run adds
// LeakSanitizer). PARV_TUNING_SOAK_SECONDS sets the length (60 s by default, for CI; an hour by hand),
// PARV_TUNING_SOAK_SEED the sequence.

#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "audio/RunSafety.h"
#include "base/EndpointIds.h"
#include "plugins/ControlWorker.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/ClipFiles.h"
#include "runtime/tests/ControlledRuntime.h"
#include "runtime/tests/RunningEngine.h"
#include "session/SessionModel.h"
#include "sim/DeviceIo.h"
#include "tuning/tests/TuningTakes.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QLocalSocket>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;
using parv::testing::positiveSetting;

namespace {

// The document with its microphone source marked as a real microphone and the microphone channel named
// `name`: a committed edit each time the name changes.
SessionModel editedModel(const QJsonObject &document, const QString &name)
{
    const QJsonObject doc =
        parv::tuningtest::withMicrophoneChannelNamed(parv::tuningtest::withMicrophoneSource(document, true), name);
    SessionModel model;
    QString error;
    EXPECT_TRUE(model.load(doc, error)) << qPrintable(error);
    return model;
}

} // namespace

TEST(TuningSoak, RandomTuningAmongRunControlEditsAndDeviceLossLeavesNothingBehind)
{
    const parv::testing::RunningEngine machine; // the store and the machine, put back at the end
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The microphone plays takes (room noise, then speech) one after another, so that some takes are usable.
    const std::vector<float> &take = parv::tuningtest::take("en-us+m3");
    ASSERT_FALSE(take.empty()) << "espeak-ng and sox make the take";
    const QString takePath = folder.filePath("take.wav");
    ASSERT_TRUE(parv::testing::writeSignal(takePath, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
                                           std::int64_t(take.size() / 2),
                                           [&](std::int64_t f) { return take[2 * std::size_t(f)]; }));
    sim::DeviceSpec microphone = parv::testing::builtInMicrophone();
    microphone.signal.kind = sim::InputSignal::Kind::Wav;
    microphone.signal.path = takePath;
    microphone.signal.loop = true;
    // A fixed 512-frame buffer, as many USB microphones keep: at the 128 frames a start asks for, a busy
    // machine's late device threads break most takes with a drop.
    microphone.bufferFrames = 512;
    microphone.bufferRange = {512.0, 512.0};
    sim::removeDevice(microphone.uid);
    sim::addDevice(microphone);
    sim::setDefaultInput(sim::deviceId(microphone.uid));

    std::map<QString, int> statuses; // the statuses the soak saw, shown at the end
    std::map<QString, int> refusals; // operation and error, shown at the end
    std::map<QString, int> accepted; // tuning operations carried out, shown at the end
    int operations = 0;
    {
        Runtime runtime(nullptr, false);
        CoreState &core = runtime.coreState();
        QLocalSocket controller;
        parv::testing::controlOnSimulatedMachine(runtime, controller);
        QString error;
        ASSERT_TRUE(runtime.configureSession(editedModel(runtime.sessionState().model.document(), "Mic"), error,
                                             false, false, false, {}, false, false))
            << qPrintable(error);

        auto preparingSince = std::chrono::steady_clock::time_point::max();
        const auto poll = [&](std::chrono::milliseconds span) {
            const auto until = std::chrono::steady_clock::now() + span;
            do {
                runtime.pollNative();
                QCoreApplication::processEvents();
                const QJsonObject block = runtime.tuningSnapshot();
                const QString status = block.value("status").toString();
                ++statuses[status == "failed" ? "failed: " + block.value("message").toString() : status];
                const QJsonObject comparison = block.value("comparison").toObject();
                ++statuses["comparison " + comparison.value("status").toString()
                           + (comparison.value("status") == "failed" ? ": " + comparison.value("message").toString()
                                                                      : QString())];
                const auto now = std::chrono::steady_clock::now();
                if (status != "preparing")
                    preparingSince = std::chrono::steady_clock::time_point::max();
                else if (preparingSince == std::chrono::steady_clock::time_point::max())
                    preparingSince = now;
                else
                    EXPECT_LT(now - preparingSince, 20s) << "a take stays \"preparing\"";
                std::this_thread::sleep_for(10ms);
            } while (std::chrono::steady_clock::now() < until && !::testing::Test::HasFailure());
        };
        const QJsonObject first{{"input", endpointIdForUid(microphone.uid.toLatin1())},
                                {"monitor", endpointIdForUid("BuiltInSpeakerDevice")},
                                {"output", endpointIdForUid("io.parv.live.v1")}};
        const QJsonObject take{{"channelId", "channel-mic"}, {"sourceId", "source-mic"}};
        const auto comparisonStatus = [&] {
            return runtime.tuningSnapshot().value("comparison").toObject().value("status").toString();
        };
        const auto run = [&](const char *op, const QJsonObject &args) {
            const QJsonObject reply = runtime.command(QString::fromLatin1(op), args);
            if (!reply.value("ok").toBool())
                ++refusals[QStringLiteral("%1: %2").arg(QLatin1String(op), reply.value("error").toString())];
            else if (QLatin1String(op).startsWith(QLatin1String("tuning")))
                ++accepted[QString::fromLatin1(op)
                           + (args.contains("mode") ? " " + args.value("mode").toString() : QString())];
        };

        std::mt19937 random(positiveSetting("PARV_TUNING_SOAK_SEED", 51));
        bool microphonePresent = true;
        const auto plugMicrophone = [&](bool present) {
            if (present) {
                sim::addDevice(microphone);
                sim::setDefaultInput(sim::deviceId(microphone.uid));
            } else {
                sim::removeDevice(microphone.uid);
            }
            microphonePresent = present;
            // As the device check does, once audio is quiet: the microphone's return to audio that recovered
            // without it arms a recovery that restarts audio with it.
            const auto quiet = std::chrono::steady_clock::now() + 10s;
            while (runtime.audioMutationBusy() && std::chrono::steady_clock::now() < quiet)
                poll(20ms);
            runtime.applyDeviceInventory(parv::testing::simulatedInventory());
        };
        bool muted = false;
        int edits = 0;
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(positiveSetting("PARV_TUNING_SOAK_SECONDS", 60));
        while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()
               && !core.runSafety->state().exhausted()) {
            ++operations;
            switch (random() % 16) {
            case 0:
            case 1:
                run("start", core.routingInitialized ? QJsonObject{} : first);
                break;
            case 2:
                run("stop", {});
                break;
            case 3:
                run(random() % 2 ? "panic" : "resume", {});
                break;
            case 4:
                muted = !muted;
                run("set", {{"path", "micMuted"}, {"value", muted}});
                break;
            case 5: {
                QString editError;
                runtime.configureSession(editedModel(runtime.sessionState().model.document(),
                                                     QStringLiteral("Mic %1").arg(++edits)),
                                         editError, false, false, false, {}, false, false);
                break;
            }
            case 6:
                plugMicrophone(!microphonePresent);
                break;
            case 7:
            case 8:
            case 9: {
                // The microphone's signal starts again with the take's room noise; every other take is left
                // to finish undisturbed, so that proposals are applied, undone and compared too.
                // As a user does before a take: the microphone plugged in and unmuted, audio running.
                if (!microphonePresent)
                    plugMicrophone(true);
                // A recovery from the microphone's loss (or any device change) restarts audio on it first.
                const auto recovered = std::chrono::steady_clock::now() + 10s;
                while ((runtime.deviceRecoveryActive() || runtime.audioMutationBusy())
                       && std::chrono::steady_clock::now() < recovered)
                    poll(50ms);
                if (muted) {
                    muted = false;
                    run("set", {{"path", "micMuted"}, {"value", false}});
                }
                if (core.settings.emergency)
                    run("resume", {});
                if (!core.running) {
                    run("start", core.routingInitialized ? QJsonObject{} : first);
                    poll(1000ms);
                }
                QString signalError;
                const bool undisturbed = random() % 2;
                run("tuningStart", take);
                // The take listens only once its baseline is built ("preparing" ends): a user waits for the
                // prompt to be quiet, and so does the microphone's room noise in an undisturbed take.
                const auto prompt = std::chrono::steady_clock::now() + 20s;
                while (undisturbed && std::chrono::steady_clock::now() < prompt
                       && runtime.tuningSnapshot().value("status").toString() == "preparing")
                    poll(10ms);
                sim::setInputSignal(sim::deviceId(microphone.uid), microphone.signal, signalError);
                const auto limit = std::chrono::steady_clock::now() + 12s;
                while (undisturbed && std::chrono::steady_clock::now() < limit
                       && QStringList{"preparing", "environment", "voice"}.contains(
                           runtime.tuningSnapshot().value("status").toString()))
                    poll(100ms);
                // As a user does with a proposal: hears it against the original, applies it, and undoes it
                // or not; the random operations that follow meet the comparison or the applied chain.
                if (undisturbed && runtime.tuningSnapshot().value("status") == "ready") {
                    run("tuningCompare", {{"mode", "proposed"}});
                    const auto matched = std::chrono::steady_clock::now() + 15s;
                    while (std::chrono::steady_clock::now() < matched
                           && QStringList{"preparing", "matching"}.contains(comparisonStatus()))
                        poll(100ms);
                    run("tuningCompare", {{"mode", "original"}});
                    poll(500ms);
                    run("tuningCompare", {{"mode", random() % 2 ? "proposed" : "off"}});
                    poll(500ms);
                    run("tuningApply", {});
                    poll(500ms);
                    if (random() % 2)
                        run("tuningUndo", {});
                }
                break;
            }
            case 10:
                run("tuningCancel", {});
                break;
            case 11:
                run("tuningApply", {});
                break;
            case 12:
                run("tuningUndo", {});
                break;
            case 13:
                run("tuningReset", {{"channelId", "channel-mic"}});
                break;
            case 14:
            case 15: {
                static const char *const modes[] = {"proposed", "original", "off"};
                run("tuningCompare", {{"mode", modes[random() % 3]}});
                break;
            }
            }
            poll(std::chrono::milliseconds(50 + random() % 1500));
        }
        run("tuningCancel", {});
        run("stop", {});
        const auto settled = std::chrono::steady_clock::now() + 10s;
        while ((runtime.audioMutationBusy() || runtime.tuningSnapshot().value("status") == "preparing")
               && std::chrono::steady_clock::now() < settled)
            poll(10ms);
        EXPECT_NE(runtime.tuningSnapshot().value("status").toString(), "preparing");
    }
    EXPECT_TRUE(AudioDeviceWork::waitForIdle(5000)) << "no device-work thread outlives the runtime";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (parv::plugins::ControlWorker::active_.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(parv::plugins::ControlWorker::active_.load(), 0u) << "every baseline and comparison thread ended";
    std::printf("tuning soak: %d operations; polls by status:\n", operations);
    for (const auto &[status, polls] : statuses)
        std::printf("  %d × %s\n", polls, qPrintable(status));
    std::printf("refusals:\n");
    for (const auto &[why, count] : refusals)
        std::printf("  %d × %s\n", count, qPrintable(why));
    std::printf("carried out:\n");
    for (const auto &[op, count] : accepted)
        std::printf("  %d × %s\n", count, qPrintable(op));
}
