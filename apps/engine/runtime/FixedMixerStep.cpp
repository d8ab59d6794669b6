// The fixed-mixer step: the processing path without the audio host. Microphone capture, the built-in music
// and system sources and the runtime's own effect voices go through the fixed mixer into the monitor and live
// outputs and the virtual live endpoint, in chunks of up to 1024 frames. Main thread; driven only by the self
// tests (its 3 ms timer is never started).

#include "runtime/Runtime.h"

#include "audio/Capture.h"
#include "audio/EndpointTransport.h"
#include "audio/Output.h"
#include "devices/CaptureSources.h"
#include "effects/Mixer.h"
#include "runtime/CoreState.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace parv::engine {

namespace {

constexpr std::size_t kChunkFrames = 1024;
constexpr int kMaxChunks = 16;

// 128 frames of the capture's own format, in ring bytes; sample formats 1 to 4 take 1, 2, 4 and 4 bytes.
std::uint64_t captureThreshold(const QAudioFormat &format)
{
    static constexpr std::uint64_t kBytes[] = {0, 1, 2, 4, 4};
    const int kind = int(format.sampleFormat());
    const std::uint64_t bytes = kind >= 1 && kind <= 4 ? kBytes[kind] : 0;
    return 128 * std::uint64_t(std::max(format.channelCount(), 0)) * bytes;
}

struct Peaks {
    float both = 0, left = 0, right = 0;
};

Peaks peaks(const float *x, std::size_t frames)
{
    Peaks p;
    for (std::size_t i = 0; i < frames; ++i) {
        p.left = std::max(p.left, std::fabs(x[2 * i]));
        p.right = std::max(p.right, std::fabs(x[2 * i + 1]));
    }
    p.both = std::max(p.left, p.right);
    return p;
}

} // namespace

void Runtime::pump()
{
    CoreState &core = *core_;
    if (!core.running)
        return;
    EndpointTransport &endpoint = audioEndpoint();
    if (core.liveSlotBound && !endpoint.ready())
        return fail(QStringLiteral("直播端点连接中断，已停止音频，不会回退扬声器"), false);
    if (!core.captureStream || !core.monitorStream)
        return fail(QStringLiteral("音频设备路径不完整，已安全停止"), false);
    if (core.captureStream->overflowed.load(std::memory_order_acquire)
        || core.monitorStream->overflowed.load(std::memory_order_acquire)
        || (core.liveStream && core.liveStream->overflowed.load(std::memory_order_acquire)))
        return fail(QStringLiteral("音频缓冲溢出，已安全停止"), false);
    const std::uint64_t threshold = captureThreshold(core.captureStream->format);
    if (core.captureStream->bufferedBytes() < threshold)
        return;

    using Block = std::array<float, 2 * kChunkFrames>;
    Block mic, music, system, fxMonitor, fxLive, fxReturn, monitor, live, bus2, bus3;
    for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
        if (chunk > 0 && core.captureStream->bufferedBytes() < threshold)
            break;
        const std::size_t n = core.captureStream->readStereo(mic.data(), kChunkFrames, false);
        if (n == 0)
            break;
        core.captures->externalCapture.render(music.data(), n);
        core.captures->systemCapture.render(system.data(), n);
        pullEffects(fxMonitor.data(), fxLive.data(), fxReturn.data(), n);

        Inputs inputs;
        inputs.source[Inputs::Microphone] = mic.data();
        inputs.source[Inputs::Music] = music.data();
        inputs.source[Inputs::System] = system.data();
        inputs.source[Inputs::BusEffects] = fxMonitor.data();
        inputs.source[Inputs::BusEffects + 1] = fxLive.data();
        core.mixer->process(inputs, monitor.data(), live.data(), bus2.data(), bus3.data(), n);
        core.monitorStream->push(monitor.data(), n);
        if (core.liveStream)
            core.liveStream->push(live.data(), n);
        if (core.liveSlotBound && !endpoint.publish(live.data(), bus2.data(), n))
            return fail(QStringLiteral("直播端点传输缓冲不足或失效，已停止音频"), false);

        // Music and system show what their capture last delivered: its ring's peaks while they are fresh.
        const Peaks m = peaks(mic.data(), n), fx = peaks(fxReturn.data(), n);
        const ExternalMusic &musicSource = core.captures->externalCapture;
        const ExternalMusic &systemSource = core.captures->systemCapture;
        core.levelSummary = {m.both, musicSource.inputPeak(2), fx.both, systemSource.inputPeak(2),
                             peaks(monitor.data(), n).both, peaks(live.data(), n).both, m.left, m.right,
                             musicSource.inputPeak(0), musicSource.inputPeak(1), systemSource.inputPeak(0),
                             systemSource.inputPeak(1), fx.left, fx.right};
    }
}

} // namespace parv::engine
