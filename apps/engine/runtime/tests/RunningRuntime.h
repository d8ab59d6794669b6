#pragma once

// A runtime running an audio host on the simulated default machine as a device start leaves it: the
// simulated devices' inventory, the microphone bound to "source-mic", the speakers playing the monitor mix
// and "Parv" the live mix, the host started and installed as the runtime's audio host with the session the
// caller makes from the restored one. With a manual machine set, the host is driven by its steps on the manual
// clock. Header only; main thread.

#include "audio/tests/DefaultMachineSession.h"
#include "audio/tests/ManualMachine.h"

#include "audio/RunSafety.h"
#include "audio/WasapiAudio.h"
#include "base/LiveDevice.h"
#include "devices/DeviceInventory.h"
#include "media/MediaDevices.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/EngineStore.h"
#include "session/SessionModel.h"
#include "sim/Simulator.h"
#include "sources/LoopbackCapture.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace parv::testing {

struct RunningRuntime {
    static QJsonObject output(const QString &id, const QString &mix, const char *uid)
    {
        return {{"id", id}, {"mixId", mix}, {"endpointId", hostsound::endpointOf(uid)}, {"left", 0}, {"right", 1}};
    }
    static QJsonArray bothOutputs()
    {
        return {output("binding-monitor", "mix-monitor", hostsound::kSpeakersUid),
                output("binding-live", "mix-live", hostsound::kLiveUid)};
    }
    static QJsonArray microphoneInput()
    {
        return {QJsonObject{{"sourceId", "source-mic"},
                            {"endpointId", hostsound::endpointOf(hostsound::kMicrophoneUid)},
                            {"left", 0},
                            {"right", 0}}};
    }

    // The settings the session starts with come from `settings`; the installed session from `session`
    // (the restored one when empty).
    void start(const std::function<void(Settings &)> &settings = {},
               const std::function<engine::SessionModel(engine::Runtime &)> &session = {})
    {
        using namespace engine;
        runtime = std::make_unique<Runtime>(nullptr, false);
        CoreState &core = runtime->coreState();
        // The simulated machine's devices, read past the isolation the runtime's tests run under.
        DeviceNativeFacts facts;
        facts.liveDevice = platform::mac::inspectLiveDevice();
        facts.endpointRoles = platform::LoopbackCapture::endpointRoles(facts.liveDevice);
        core.deviceCache = deviceInventoryFrom(platform::audioInputs(), platform::audioOutputs(), facts);
        core.inventoryComplete = true;
        core.realDiscovery = true; // channel counts are read from this inventory
        QString error;
        Settings next = core.settings;
        next.micMuted = false;
        next.emergency = false;
        if (settings)
            settings(next);
        ASSERT_TRUE(runtime->configureSettings(next, error, false)) << qPrintable(error);
        const QJsonObject noPreview;
        ASSERT_TRUE(runtime->configureBindings(bothOutputs(), error, &noPreview, "mix-monitor")) << qPrintable(error);
        ASSERT_TRUE(runtime->configureInputs(microphoneInput(), error)) << qPrintable(error);

        // What a device start leaves behind: a started host, then the session and the routing installed in it.
        safety->issue(0, true, std::nullopt, false);
        host = std::make_shared<WasapiAudio>(emergency, safety, stopContext, 1);
        if (machine)
            ASSERT_TRUE(machine->drive(*host, error)) << qPrintable(error);
        ASSERT_TRUE(host->startSession(core.settings, error, WasapiAudio::Mode::Shared)) << qPrintable(error);
        core.audioHost = host;
        core.running = true;
        const SessionModel model = session ? session(*runtime) : runtime->sessionState().model;
        ASSERT_TRUE(runtime->configureSession(model, error, false, false, false, {}, false, false))
            << qPrintable(error);
        ASSERT_TRUE(runtime->configureInputs(core.savedInputBindings, error)) << qPrintable(error);
        ASSERT_TRUE(runtime->configureBindings(core.savedOutputBindings, error, nullptr, QString()))
            << qPrintable(error);
    }
    void stop()
    {
        if (host)
            host->stop();
        if (runtime) {
            runtime->coreState().audioHost.reset();
            runtime->coreState().running = false;
        }
        runtime.reset();
    }

    hostsound::ManualMachine *machine = nullptr; // set before start: the host is driven by hand
    std::unique_ptr<engine::Runtime> runtime;
    std::atomic<bool> emergency{false};
    std::shared_ptr<audio::RunSafety> safety = std::make_shared<audio::RunSafety>();
    std::shared_ptr<engine::AudioStopContext> stopContext = std::make_shared<engine::AudioStopContext>();
    std::shared_ptr<engine::WasapiAudio> host;
};

} // namespace parv::testing
