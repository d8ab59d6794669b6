#pragma once

// A session of the audio host on the simulated default machine, as the runtime starts one: the default
// workspace's graph, the built-in microphone bound to its microphone source, the speakers playing the
// monitor mix and "Parv" the live mix. Shared by the host's real-time tests and its benchmark.

#include "HostSound.h"

#include "audio/CoreAudioHal.h"
#include "audio/EndpointTransport.h"
#include "audio/WasapiAudio.h"
#include "devices/DeviceInventory.h"
#include "audio/RunSafety.h"
#include "graph/DenoiseTransitionProof.h"
#include "effects/Settings.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace parv::testing::hostsound {

inline constexpr const char *kMicrophoneUid = "BuiltInMicrophoneDevice";
inline constexpr const char *kSpeakersUid = "BuiltInSpeakerDevice";
inline constexpr const char *kLiveUid = "io.parv.live.v1";

inline QString endpointOf(const char *uid) { return engine::endpointIdForUid(QByteArray(uid)); }

inline engine::WasapiAudio::SessionPorts defaultPorts()
{
    engine::WasapiAudio::SessionPorts ports;
    ports.mic = graphId("source-mic");
    ports.music = graphId("source-music");
    ports.system = graphId("source-system");
    ports.effects = graphId("source-effects");
    ports.monitor = graphId("mix-monitor");
    ports.live = graphId("mix-live");
    return ports;
}

// A host of the device work's kind, with its own run-safety word, stop context and emergency flag.
struct DeviceHost {
    std::atomic<bool> emergency{false};
    std::shared_ptr<audio::RunSafety> safety = std::make_shared<audio::RunSafety>();
    std::shared_ptr<engine::AudioStopContext> stopContext = std::make_shared<engine::AudioStopContext>();
    std::unique_ptr<engine::WasapiAudio> host;
    engine::WasapiAudio::MeterFrame meters{};

    DeviceHost()
    {
        safety->issue(0, true, std::nullopt, false);
        host = std::make_unique<engine::WasapiAudio>(emergency, safety, stopContext, 1);
    }
    ~DeviceHost()
    {
        if (host)
            host->stop();
    }

    // Starts, installs the graph of config and binds the microphone, the speakers (monitor) and "Parv" (live).
    bool startSpeaking(const session::Config &config, QString &error)
    {
        Settings settings;
        settings.micMuted = false;
        settings.emergency = false;
        const engine::WasapiAudio::SessionPorts ports = defaultPorts();
        std::unique_ptr<session::SessionGraph> graph = session::SessionGraph::prepare(config, kRate, 256, nullptr);
        if (!graph) {
            error = QStringLiteral("the default workspace's graph was refused");
            return false;
        }
        return host->startSession(settings, error, engine::WasapiAudio::Mode::Shared)
               && host->configureSession(std::move(graph), ports, error, true, {}, {})
               && host->setInputBindings({{ports.mic, endpointOf(kMicrophoneUid), 0, 0}}, error)
               && host->setBindings({{endpointOf(kSpeakersUid), ports.monitor, 0, 1, true, true},
                                     {endpointOf(kLiveUid), ports.live, 0, 1, false, false}},
                                    error, nullptr, nullptr);
    }

    // Lets time pass as the runtime's main thread does, draining the host every 10 ms.
    template <class Done>
    bool pollUntil(std::chrono::milliseconds timeout, Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            host->poll(meters);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void pollFor(std::chrono::milliseconds time)
    {
        pollUntil(time, [] { return false; });
    }
};

// What a consumer of "Parv" hears: its input side read every 5 ms (or readEvery) on a thread of its own, as a
// broadcast application would; or, opened with a step (the manual clock), read by whoever steps the machine
// through readAvailable, the step running the cycles its opening waits for.
class LiveListener {
public:
    std::chrono::milliseconds readEvery{5}; // set before open

    bool open(QString &error, const std::function<void()> &step = {})
    {
        safety = std::make_shared<audio::RunSafety>();
        const std::uint32_t token = safety->issue(0, true, std::nullopt, false).gateToken;
        engine::CoreAudioHal::Request request;
        request.uid = QString::fromLatin1(kLiveUid);
        request.direction = 0;
        hal = engine::CoreAudioHal::prepare(request, safety, 99, 99, error);
        if (!hal || !hal->start(error))
            return false;
        if (step) {
            for (int cycle = 0; cycle < 100 && !hal->witnessed(); ++cycle)
                step();
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!hal->witnessed() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!hal->activatePrepared(token)) {
            error = QStringLiteral("the live device's input could not be activated");
            return false;
        }
        hal->setInputPrivacy(false);
        frames.reserve(2 * kRate * 20);
        if (!step) {
            reader = std::thread([this] {
                while (!done.load(std::memory_order_acquire)) {
                    std::this_thread::sleep_for(readEvery);
                    readAvailable();
                }
            });
        }
        return true;
    }
    // Reads what the live device's input holds now.
    void readAvailable()
    {
        float frame[2];
        if (!hal || !hal->synchronizeInputConsumer())
            return;
        std::lock_guard lock(mutex);
        for (std::size_t n = hal->inputAvailableFrames(); n > 0; --n)
            if (hal->readInputFrame(frame)) {
                if (frames.empty())
                    firstRead = std::chrono::steady_clock::now();
                frames.insert(frames.end(), frame, frame + 2);
            }
    }
    // Everything heard since the last take, interleaved stereo; with the moment its first frame was read.
    std::vector<float> take(std::chrono::steady_clock::time_point *readAt = nullptr)
    {
        std::lock_guard lock(mutex);
        if (readAt)
            *readAt = firstRead;
        std::vector<float> x;
        x.swap(frames);
        frames.reserve(2 * kRate * 20);
        return x;
    }
    ~LiveListener()
    {
        done.store(true, std::memory_order_release);
        if (reader.joinable())
            reader.join();
        QString error;
        if (hal)
            hal->close(error);
    }

private:
    std::shared_ptr<audio::RunSafety> safety;
    std::unique_ptr<engine::CoreAudioHal> hal;
    std::thread reader;
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<float> frames;
    std::chrono::steady_clock::time_point firstRead{};
};

} // namespace parv::testing::hostsound
