// Nanoseconds per device frame of the Core Audio device layer's IO callback (items per second inverted),
// beside libsoxr converting the same stereo stream from 48 to 44.1 kHz.

#include "audio/CoreAudioEndpoint.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace parv::engine::private_audio::coreaudio;

// Times one 512-frame device callback in each direction, with libsoxr as the yardstick. A Rig sets
// up an endpoint by hand, and the benchmarks then play the device by calling the endpoint's
// callback directly on the Rig's byte buffer. The far side of the queue, producer for output and
// consumer for input, runs while the timer is paused, so its cost stays out of the result. The
// buffer descriptors hold raw pointers into the Rig, which must outlive them and must not resize
// its buffer.
struct Rig {
    std::shared_ptr<parv::audio::RunSafety> safety = std::make_shared<parv::audio::RunSafety>();
    std::unique_ptr<EndpointState> state;
    std::vector<std::vector<std::uint8_t>> buffers;

    Rig(bool input, std::uint32_t rate, std::uint32_t channels, bool int24, std::uint32_t lanes)
    {
        const std::uint32_t token = safety->issue(0, true, std::nullopt, false).gateToken;
        state = std::make_unique<EndpointState>(safety, 1, 1);
        Layout layout;
        layout.sampleRate = rate;
        layout.bytesPerSample = int24 ? 3 : 4;
        layout.bitsPerSample = int24 ? 24 : 32;
        layout.isInteger = int24;
        layout.bufferCount = 1;
        layout.channels[0] = channels;
        layout.maxFrames = 4096;
        layout.periodFrames = 512;
        std::vector<EndpointState::Pair> pairs;
        // Lane i takes channels 2i and 2i + 1, so callers must pass at least twice as many
        // channels as lanes: 4 lanes use channels 0 to 7.
        for (std::uint32_t i = 0; i < lanes; ++i)
            pairs.push_back({2 * i, 2 * i + 1});
        state->configure(layout, input, pairs);
        // The token goes above the low byte, which holds 1: token 3 is stored as 769. It must come
        // from the same RunSafety the endpoint was built with.
        state->resourceSafety.state.store(token * 256 + 1);
        state->inputPrivacy.store(false);
        buffers.assign(1, std::vector<std::uint8_t>(std::size_t(512) * channels * layout.bytesPerSample, 0));
    }
};

void outputCallback(benchmark::State &bench, std::uint32_t rate, bool int24, std::uint32_t lanes)
{
    Rig rig(false, rate, 2 * lanes, int24, lanes);
    std::vector<float> block(2 * 1024);
    for (std::size_t f = 0; f < 1024; ++f)
        block[2 * f] = block[2 * f + 1] = float(0.5 * std::sin(0.05 * double(f)));
    std::vector<const float *> pointers(lanes, block.data());
    OutputBuffer out{rig.buffers[0].data(), rig.buffers[0].size(), 2 * lanes};
    // 48 kHz source frames that one device period uses up: 512 at 48 kHz, about 557.28 at 44.1
    // kHz.
    const double perCycle = 512.0 * 48000.0 / rate;
    double owed = 2 * perCycle;
    for (auto _ : bench) {
        bench.PauseTiming();
        while (owed >= 1) { // the producer keeps the queue at its level
            // Writes whole frames only, at most the 1024 that block holds, and leaves the fraction
            // owed. At 44.1 kHz the first pass splits 1114.56 frames into 1024 and 90; the 0.56
            // left over carries on, so the next passes write 557, then 558.
            const std::size_t frames = std::size_t(std::min(owed, 1024.0));
            rig.state->writeOutputBatch(pointers.data(), lanes, frames, 1.0f);
            owed -= double(frames);
        }
        owed += perCycle;
        bench.ResumeTiming();
        rig.state->callback(nullptr, 0, &out, 1, nullptr);
    }
    bench.SetItemsProcessed(std::int64_t(bench.iterations()) * 512);
}

void inputCallback(benchmark::State &bench, std::uint32_t channels)
{
    Rig rig(true, 48000, channels, true, channels / 2);
    InputBuffer in{rig.buffers[0].data(), rig.buffers[0].size(), channels};
    std::vector<float> frame(channels);
    for (auto _ : bench) {
        rig.state->callback(&in, 1, nullptr, 0, nullptr);
        bench.PauseTiming();
        rig.state->applyInputFlush();
        // Marks everything written as read without copying it, so unread frames do not build up
        // over the iterations.
        rig.state->ring->readPosition.store(rig.state->ring->writePosition.load()); // the consumer keeps up
        bench.ResumeTiming();
    }
    bench.SetItemsProcessed(std::int64_t(bench.iterations()) * 512);
}

void soxrAnchor(benchmark::State &bench)
{
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_t soxr = soxr_create(48000, 44100, 2, &error, &io, &quality, nullptr);
    std::vector<float> in(2 * 558), out(2 * 1024);
    for (std::size_t f = 0; f < 558; ++f)
        in[2 * f] = in[2 * f + 1] = float(0.5 * std::sin(0.05 * double(f)));
    std::size_t produced = 0;
    std::int64_t frames = 0;
    for (auto _ : bench) {
        std::size_t used = 0;
        // 557 frames in make about 512 out (557 * 44100 / 48000 = 511.7), close to one device
        // period. The converter keeps state between calls and its output count can vary, so the
        // frames produced are summed instead of assumed.
        soxr_process(soxr, in.data(), 557, &used, out.data(), 1024, &produced);
        frames += std::int64_t(produced);
    }
    soxr_delete(soxr);
    bench.SetItemsProcessed(frames);
}

} // namespace

BENCHMARK_CAPTURE(outputCallback, float32_48k_1lane, 48000, false, 1);
BENCHMARK_CAPTURE(outputCallback, float32_48k_4lanes, 48000, false, 4);
BENCHMARK_CAPTURE(outputCallback, float32_44k1_1lane, 44100, false, 1);
BENCHMARK_CAPTURE(outputCallback, float32_44k1_4lanes, 44100, false, 4);
BENCHMARK_CAPTURE(outputCallback, int24_48k_1lane, 48000, true, 1);
BENCHMARK_CAPTURE(outputCallback, int24_44k1_4lanes, 44100, true, 4);
BENCHMARK_CAPTURE(inputCallback, int24_2ch, 2u);
BENCHMARK_CAPTURE(inputCallback, int24_32ch, 32u);
BENCHMARK(soxrAnchor)->Name("libsoxr_vhq_48k_to_44k1_stereo");

BENCHMARK_MAIN();
