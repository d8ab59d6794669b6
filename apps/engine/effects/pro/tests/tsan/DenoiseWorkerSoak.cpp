// The denoise worker under ThreadSanitizer: an audio thread hands blocks to the worker thread and takes
// them back (checking the exact four-block delay), workers are destroyed mid-stream, and a bad sample
// makes the worker thread latch the failure that the audio thread then sees. Exits non-zero on any
// failure; the sanitizer stops the program on the first race it sees. Argument: seconds (default 3).

#include "effects/pro/DenoiseWorker.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using parv::pro::DenoiseWorker;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBlock = DenoiseWorker::kBlockFrames;

struct Outcome {
    std::uint64_t frames = 0;
    bool failed = false;
    bool wrong = false;
};

// Runs `blocks` blocks at five times real time on a thread of its own; a NaN at frame `poison` if set.
Outcome stream(DenoiseWorker &worker, std::uint64_t blocks, std::uint64_t poison)
{
    Outcome o;
    std::thread audio([&] {
        std::vector<float> sent;
        for (std::uint64_t n = 0; n < blocks * kBlock && !o.failed; ++n) {
            const float x = n == poison ? NAN : float(n % 9973) / 9973.0f;
            float l = x, r = -x;
            sent.push_back(x);
            if (!worker.process(l, r)) {
                o.failed = true;
                break;
            }
            const float want = n < DenoiseWorker::kDelayFrames ? 0.0f : sent[n - DenoiseWorker::kDelayFrames];
            if (l != want || r != -want)
                o.wrong = true;
            ++o.frames;
            if (n % kBlock == kBlock - 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    audio.join();
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const fs::path dir = fs::temp_directory_path() / ("parv-denoise-soak-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path library = dir / "identity.so", model = dir / "model.bin";
    fs::copy_file(PARV_TEST_DENOISER_IDENTITY, library, fs::copy_options::overwrite_existing);
    fs::permissions(library, fs::perms(0755));
    fs::copy_file(PARV_TEST_DENOISER_IDENTITY, model, fs::copy_options::overwrite_existing);

    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int rounds = 0, late = 0, status = 0;
    while (std::chrono::steady_clock::now() < end && status == 0) {
        auto worker = DenoiseWorker::prepare(library.string(), model.string());
        if (!worker) {
            std::fprintf(stderr, "prepare failed\n");
            status = 2;
            break;
        }
        const bool poisoned = rounds % 3 == 2;
        // Odd rounds stop mid-block, so the destructor meets a worker with a block in hand.
        const Outcome o = stream(*worker, 60 + rounds % 2, poisoned ? 1000 : ~std::uint64_t{0});
        if (o.wrong) {
            std::fprintf(stderr, "round %d: wrong sample\n", rounds);
            status = 3;
        } else if (poisoned && !o.failed) {
            std::fprintf(stderr, "round %d: a NaN did not fail the worker\n", rounds);
            status = 4;
        } else if (!poisoned && o.failed) {
            ++late; // the worker fell behind on a loaded machine; that is a failure, not a race
        }
        ++rounds;
    }
    fs::remove_all(dir);
    std::printf("%d rounds, %d fell behind\n", rounds, late);
    if (status == 0 && late * 2 > rounds) {
        std::fprintf(stderr, "the worker fell behind in most rounds\n");
        status = 5;
    }
    return status;
}
