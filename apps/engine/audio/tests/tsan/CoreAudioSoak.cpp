// Real-time soak of the device layer under ThreadSanitizer: simulated device threads, a producer thread
// writing, flushing and reading, a thread changing watched properties (listener faults), lease changes on
// the main thread, and closes while the producer still runs. Exits non-zero on any failure; the sanitizer
// stops the program on the first race it sees. Argument: seconds to run (default 3).

#include "audio/CoreAudioHal.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace sim = parv::platform::sim;
using parv::engine::CoreAudioHal;

namespace {

// Opens one device and starts its I/O; direction 1 is an output, 0 an input. A failure ends the
// program with code 2, apart from the 1 that main returns for a failed round.
std::unique_ptr<CoreAudioHal> openStarted(const char *uid, std::uint32_t direction, CoreAudioHal::Pair pair,
    const std::shared_ptr<parv::audio::RunSafety> &safety, std::uint64_t resource)
{
    CoreAudioHal::Request request;
    request.uid = QString::fromLatin1(uid);
    request.direction = direction;
    request.pair = pair;
    QString error;
    auto hal = CoreAudioHal::prepare(request, safety, 1, resource, error);
    if (!hal || !hal->start(error)) {
        std::fprintf(stderr, "%s: %s\n", uid, qPrintable(error));
        std::exit(2);
    }
    return hal;
}

bool round(int index)
{
    sim::loadDefaultMachine();
    // The producer writes 240 frames at a time, so with 128-frame device buffers the two sides
    // never line up block for block.
    sim::setBufferFrames(sim::deviceId(QStringLiteral("BuiltInSpeakerDevice")), 128);
    auto safety = std::make_shared<parv::audio::RunSafety>();
    std::uint32_t token = safety->issue(0, true, std::nullopt, false).gateToken;
    auto speaker = openStarted("BuiltInSpeakerDevice", 1, {0, 1}, safety, 1);
    auto live = openStarted("io.parv.live.v1", 1, {0, 1}, safety, 2);
    auto microphone = openStarted("BuiltInMicrophoneDevice", 0, {0, 0}, safety, 3);
    std::vector<CoreAudioHal *> devices{speaker.get(), live.get(), microphone.get()};
    for (CoreAudioHal *hal : devices) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Running out of time is not judged here; the activation below decides whether the device
        // is ready.
        while (!hal->witnessed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Returning here is possible only because no thread has been started yet: destroying a
        // joinable std::thread ends the program.
        if (!hal->activatePrepared(token)) {
            std::fprintf(stderr, "round %d: activation refused\n", index);
            return false;
        }
    }
    microphone->setInputPrivacy(false);

    std::atomic<bool> stop{false};
    std::thread producer([&] {
        // 240 stereo frames, 5 ms at 48 kHz, to match the sleep at the end of each tick.
        std::vector<float> block(2 * 240, 0.25f), frame(2);
        const float *lanes[1] = {block.data()};
        std::uint64_t sequence = 0;
        for (int tick = 0; !stop.load(); ++tick) {
            speaker->writeOutputBatch(lanes, 1, 240);
            live->writeOutputBatch(lanes, 1, 240);
            // Alternates between the two requests: tick 0 asks for a handover, 17 for a flush, 34
            // for a handover again.
            if (tick % 17 == 0)
                sequence = tick % 2 ? speaker->requestFlush(0) : speaker->requestHandover(0);
            speaker->synchronizeOutputProducer(0);
            speaker->flushComplete(sequence, 0);
            // Privacy goes on at tick 0, off at 23 and on again at 46, so reads meet both states
            // and the changes between them.
            if (tick % 23 == 0)
                microphone->setInputPrivacy(tick % 2 == 0);
            if (microphone->synchronizeInputConsumer()) {
                // The count is taken once, so the loop ends even while the device thread keeps
                // adding frames.
                for (std::size_t n = microphone->inputAvailableFrames(); n > 0; --n)
                    microphone->readInputFrame(frame.data());
            }
            speaker->failed();
            live->outputTelemetry();
            microphone->inputTelemetry();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        sim::setBufferFrames(sim::deviceId(QStringLiteral("io.parv.live.v1")), 256); // fails the live device
    });
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The ninth pass, at least 90 ms in and so close to the notifier's change at 80 ms. The
        // new token must reach every device, including the one that is failing.
        if (i == 8) {
            token = safety->issue(0, true, std::nullopt, false).gateToken;
            for (CoreAudioHal *hal : devices)
                hal->refreshActive(token);
        }
        for (CoreAudioHal *hal : devices)
            hal->reconcile();
    }
    notifier.join();
    // Closes while the producer still calls in: the cookie keeps every state alive until it is out.
    QString error;
    microphone->requestClose();
    bool closed = true;
    // close stands left of && so that every device is closed even after an earlier one failed.
    for (CoreAudioHal *hal : devices)
        closed = hal->close(error) && closed;
    // Set only after the closes, since the calls that overlap them are what this part exercises.
    stop.store(true);
    producer.join();
    if (!closed)
        std::fprintf(stderr, "round %d: %s\n", index, qPrintable(error));
    // Both outputs are closed by now and must read as failed, the speaker too, although none of
    // its properties changed after it was opened.
    if (!live->failed() || !speaker->failed())
        return false;
    return closed;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int rounds = 0;
    // The time is checked between rounds only, so at least one round runs even for an argument of
    // 0, and the last one may overrun the limit.
    do {
        if (!round(rounds))
            return 1;
        ++rounds;
    } while (std::chrono::steady_clock::now() < end);
    std::printf("coreaudio soak: %d rounds\n", rounds);
    return 0;
}
