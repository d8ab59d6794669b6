// A captured source under ThreadSanitizer: start, stop, make-before-break tap replacement and render at once,
// on the simulated platform through the real capture session. A render thread pulls the source every few
// milliseconds and reads its level while the player's helper comes and goes (each arrival a replacement) and
// the control thread reads snapshots, stops the source and starts it again with the renderer held off, as its
// owner does. Fails on a restart that never captures, a tap or aggregate left behind, nothing rendered, or any
// race the sanitizer reports. Usage: capture_soak [seconds]

#include "audio/CaptureDeviceHal.h"
#include "sources/ExternalMusic.h"
#include "sources/LoopbackCapture.h"

#include "sim/Simulator.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

namespace sim = parv::platform::sim;
using namespace std::chrono_literals;

constexpr std::uint32_t AppPid = 71001;
constexpr std::uint32_t HelperPid = 71002;

// A player on a 44.1 kHz speaker whose clock runs 1000 ppm fast plays a tone.
const char *const Machine = R"({
  "devices": [{"uid": "spk", "sampleRate": 44100, "clockPpm": 1000, "bufferFrames": 441,
               "output": {"channels": 2, "terminal": "spkr"}}],
  "defaultOutput": "spk",
  "processes": [
    {"pid": 71001, "path": "/Applications/Player.app/Contents/MacOS/Player",
     "audio": {"runningOutput": true, "signal": {"kind": "tone", "frequency": 1000, "amplitude": 0.5}}}
  ]
})";

template <class Condition>
bool waitUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t countOf(AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
    return size / 4;
}

int fail(const char *what)
{
    std::fprintf(stderr, "capture soak: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    QString error;
    if (!sim::loadMachineJson(Machine, error))
        return fail(qPrintable(error));
    parv::engine::installLoopbackCapture();
    const std::size_t devicesBefore = countOf(kAudioHardwarePropertyDevices);
    sim::addProcess({HelperPid, AppPid, 0, "/Applications/Player.app/Contents/MacOS/Player Helper"});
    auto music = std::make_unique<parv::engine::ExternalMusic>();
    const auto startMusic = [&] {
        QString refusal;
        return music->start({{"mode", "process"}, {"pid", double(AppPid)}}, {}, refusal, false)
            && waitUntil([&] { return music->loopback().state() == parv::platform::CaptureCapturing; });
    };
    if (!startMusic())
        return fail("the first start never captured");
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
    int restarts = 0;
    bool restarted = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int step = 0; restarted && std::chrono::steady_clock::now() < end; ++step) {
        if (helper) {
            sim::removeObject(helper);
            helper = 0;
        } else {
            helper = sim::addAudioProcess(std::int32_t(HelperPid), true);
        }
        for (int i = 0; i < 8; ++i) {
            music->snapshot();
            std::this_thread::sleep_for(50ms);
        }
        if (step % 3 == 2) {
            rendering.store(false);
            waitUntil([&] { return paused.load(); });
            music->stop();
            restarted = startMusic();
            ++restarts;
            rendering.store(true);
        }
    }
    done.store(true);
    renderer.join();
    music->stop();
    music.reset();
    parv::platform::LoopbackCapture::setSession(nullptr);
    if (!restarted)
        return fail("a restart never captured");
    if (renders.load() == 0 || restarts == 0)
        return fail("nothing rendered or restarted");
    if (countOf(kAudioHardwarePropertyTapList) != 0 || countOf(kAudioHardwarePropertyDevices) != devicesBefore)
        return fail("a tap or an aggregate stayed");
    if (parv::platform::LoopbackCapture::restartRequired())
        return fail("a stop went unconfirmed");
    std::printf("capture soak: %llu renders, %d restarts in %.1f s\n", static_cast<unsigned long long>(renders.load()),
        restarts, seconds);
    return 0;
}
