#pragma once

// Start, stop, tap replacement and render of one captured source at once, on the simulated platform through
// the real capture session: a render thread pulls the source every few milliseconds and reads its level while
// the player's helper gains and loses its audio object (each change a make-before-break replacement) and this
// thread reads snapshots, stops the source and starts it again with the renderer held off, as its owner does.
// The capture session's test runs it briefly; its ThreadSanitizer soak runs it longer.

#include "sources/ExternalMusic.h"
#include "sources/LoopbackCapture.h"
#include "sources/tests/SimulatedCaptureObjects.h"

#include "sim/Simulator.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace parv::testing {

struct CaptureSoakResult {
    std::uint64_t renders = 0;
    int restarts = 0;
    bool everyStartCaptured = true;
};

// The player `appPid` must be playing; `helperPid` joins it as a child for the run.
inline CaptureSoakResult runCaptureSoak(double seconds, std::uint32_t appPid, std::uint32_t helperPid)
{
    namespace sim = parv::platform::sim;
    using namespace std::chrono_literals;
    CaptureSoakResult result;
    sim::addProcess({helperPid, appPid, 0, "/Applications/Player.app/Contents/MacOS/Player Helper"});
    auto music = std::make_unique<engine::ExternalMusic>();
    const auto startMusic = [&] {
        QString refusal;
        return music->start({{"mode", "process"}, {"pid", double(appPid)}}, {}, refusal, false)
            && waitUntil([&] { return music->loopback().state() == platform::CaptureCapturing; });
    };
    result.everyStartCaptured = startMusic();
    std::atomic<bool> rendering{true}, paused{false}, done{false};
    std::atomic<std::uint64_t> renders{0};
    std::thread renderer([&] {
        std::vector<float> out(2 * 240);
        while (!done.load()) {
            if (!rendering.load()) {
                paused.store(true);
                std::this_thread::sleep_for(1ms);
                continue;
            }
            paused.store(false);
            music->render(out.data(), 240);
            music->inputPeak(2);
            renders.fetch_add(1);
            std::this_thread::sleep_for(5ms);
        }
    });
    AudioObjectID helper = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int step = 0; result.everyStartCaptured && std::chrono::steady_clock::now() < end; ++step) {
        if (helper) {
            sim::removeObject(helper);
            helper = 0;
        } else {
            helper = sim::addAudioProcess(std::int32_t(helperPid), true);
        }
        for (int i = 0; i < 8; ++i) {
            music->snapshot();
            std::this_thread::sleep_for(50ms);
        }
        if (step % 3 == 2) {
            rendering.store(false);
            waitUntil([&] { return paused.load(); });
            music->stop();
            result.everyStartCaptured = startMusic();
            ++result.restarts;
            rendering.store(true);
        }
    }
    done.store(true);
    renderer.join();
    music->stop();
    music.reset();
    result.renders = renders.load();
    return result;
}

} // namespace parv::testing
