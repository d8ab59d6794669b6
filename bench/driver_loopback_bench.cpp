// The live device driver's IO: a write-mix plus a read-input of 512 frames through its loop-back ring,
// beside the same frames through SPA's ring buffer and through a plain copy. Items are frames.

#include "hal/AudioServerPlugIn.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <dlfcn.h>
#include <vector>

#if PARV_HAVE_SPA
#include <spa/utils/ringbuffer.h>
#endif

namespace {

// Compares three ways to pass a 512-frame stereo float block through a ring of the same size in
// bytes for the two reference cases. The driver is loaded from its bundle and called through its
// plug-in interface, as a host would do it; the SPA case keeps read and write indices, and the
// plain copy only an offset. In each loop the block is written first and then read back, so no
// backlog forms in the reference rings.
constexpr UInt32 kFrames = 512;
// 16384 frames of 8 bytes (two floats). The size must stay a power of two, because the offsets are
// wrapped with kRingBytes - 1.
constexpr std::uint32_t kRingBytes = 16384 * 8;

AudioServerPlugInDriverRef loadDriver()
{
    // The static runs the lambda once, so later calls reuse the started driver, or the null of a
    // failed load without another try. A null from one step passes through the following ones.
    static AudioServerPlugInDriverRef driver = [] {
        void *module = dlopen(PARV_AUDIO_DRIVER_BUNDLE "/Contents/MacOS/ParvAudio", RTLD_NOW | RTLD_LOCAL);
        auto factory = module ? reinterpret_cast<AudioServerPlugInFactory>(dlsym(module, "ParvAudio_Create")) : nullptr;
        void *unknown = factory ? factory(nullptr, &kAudioServerPlugInTypeUUID) : nullptr;
        void *found = nullptr;
        if (unknown)
            (*static_cast<AudioServerPlugInDriverInterface **>(unknown))
                ->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUID, &found);
        auto d = static_cast<AudioServerPlugInDriverRef>(found);
        // The order matters: Initialize has to succeed before StartIO is tried, here for device
        // object 3 and client 1, the same IDs the IO calls use.
        if (d && (*d)->Initialize(d, nullptr) == 0 && (*d)->StartIO(d, 3, 1) == 0)
            return d;
        return AudioServerPlugInDriverRef(nullptr);
    }();
    return driver;
}

void BM_DriverWriteMixReadInput(benchmark::State &state)
{
    AudioServerPlugInDriverRef driver = loadDriver();
    if (!driver) {
        state.SkipWithError("the ParvAudio bundle does not load");
        return;
    }
    std::vector<float> out(kFrames * 2, 0.25f), in(kFrames * 2);
    AudioServerPlugInIOCycleInfo info{};
    info.mInputTime.mFlags = info.mOutputTime.mFlags = kAudioTimeStampSampleTimeValid;
    double t = 0;
    for (auto _ : state) {
        // Both directions get the same sample time, so the read asks for the very frames just
        // mixed in. The time then moves on by 512 per iteration.
        info.mOutputTime.mSampleTime = info.mInputTime.mSampleTime = t;
        (*driver)->DoIOOperation(driver, 3, 8, 1, kAudioServerPlugInIOOperationWriteMix, kFrames, &info, out.data(),
            nullptr);
        (*driver)->DoIOOperation(driver, 3, 4, 1, kAudioServerPlugInIOOperationReadInput, kFrames, &info, in.data(),
            nullptr);
        benchmark::DoNotOptimize(in.data());
        t += kFrames;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_DriverWriteMixReadInput);

#if PARV_HAVE_SPA
void BM_SpaRingBuffer(benchmark::State &state)
{
    std::vector<std::uint8_t> ring(kRingBytes);
    std::vector<float> out(kFrames * 2, 0.25f), in(kFrames * 2);
    spa_ringbuffer rb;
    spa_ringbuffer_init(&rb);
    for (auto _ : state) {
        std::uint32_t index;
        spa_ringbuffer_get_write_index(&rb, &index);
        // The index runs on freely and only its masked value is an offset: after 32 blocks of 4096
        // bytes it is 131072, which masks to 0. The write update must come before the read, as it
        // publishes the new bytes.
        spa_ringbuffer_write_data(&rb, ring.data(), kRingBytes, index & (kRingBytes - 1), out.data(), kFrames * 8);
        spa_ringbuffer_write_update(&rb, std::int32_t(index + kFrames * 8));
        spa_ringbuffer_get_read_index(&rb, &index);
        spa_ringbuffer_read_data(&rb, ring.data(), kRingBytes, index & (kRingBytes - 1), in.data(), kFrames * 8);
        spa_ringbuffer_read_update(&rb, std::int32_t(index + kFrames * 8));
        benchmark::DoNotOptimize(in.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_SpaRingBuffer);
#endif

void BM_PlainCopy(benchmark::State &state)
{
    std::vector<std::uint8_t> ring(kRingBytes);
    std::vector<float> out(kFrames * 2, 0.25f), in(kFrames * 2);
    std::uint32_t at = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + at, out.data(), kFrames * 8);
        std::memcpy(in.data(), ring.data() + at, kFrames * 8);
        benchmark::DoNotOptimize(in.data());
        // 4096 divides the ring size evenly, so a block never straddles the end and a single
        // memcpy is enough.
        at = (at + kFrames * 8) & (kRingBytes - 1);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_PlainCopy);

} // namespace

BENCHMARK_MAIN();
