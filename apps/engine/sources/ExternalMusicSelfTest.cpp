// The captured source's self test: the ring, the render and its fades, and a render thread against a
// pushing thread, without any device. Runs on the calling thread plus one render thread of its own.

#include "sources/ExternalMusicBuffer.h"
#include "thread/ThreadName.h"

#include <QJsonObject>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace parv::engine {

namespace {

constexpr float FadeInEnd = 0.25f * 1024.0f / 1920.0f; // 0.1333333: the fade-in is still under way

bool near(float value, float expected, float tolerance)
{
    return std::fabs(value - expected) <= tolerance;
}

// With four frames of capacity, a pop of four must fail on three stored frames and take nothing.
// The push of two then finds room for one and drops one, so the full pop has to return 1 to 8 in
// order.
bool ringSteps()
{
    ExternalMusic::Buffer ring(4, true);
    const float first[] = {1, 2, 3, 4, 5, 6};
    const float second[] = {7, 8, 9, 10};
    float out[8] = {};
    if (ring.push(first, 3) != 3 || ring.pop(out, 4) || ring.waiting() != 3)
        return false;
    if (ring.push(second, 2) != 1 || ring.droppedFrames.load() != 1 || !ring.pop(out, 4) || ring.waiting() != 0)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (out[i] != float(i + 1))
            return false;
    }
    // The ring has taken four frames by now, so this one wraps back into slot 0. back starts at 1,
    // so its zeros can only come from the pop.
    const float broken[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    float back[2] = {1, 1};
    return ring.push(broken, 1) == 1 && ring.pop(back, 1) && back[0] == 0.0f && back[1] == 0.0f;
}

} // namespace

bool ExternalMusic::selfTest()
{
    {
        const ExternalMusic fresh;
        if (fresh.snapshot().value(QStringLiteral("originalPlaybackManaged")).toBool()
            || !platform::LoopbackCapture::discoverySelfTest())
            return false;
    }
    if (!ringSteps())
        return false;

    auto source = std::make_unique<ExternalMusic>(); // the converter's table is too large for a small stack
    ExternalMusic &music = *source;
    // No capture is started here, so its state stays stopped, which render lets through to the
    // playing path.
    const auto setUp = [&music] {
        music.started = true;
        music.config.processScope = true;
        music.config.systemScope = false;
        music.prepareRing(true);
    };
    setUp();
    const std::vector<float> block(2 * 1536, 0.25f);
    std::vector<float> out(2 * 1024);
    const auto renderBlock = [&] { music.render(out.data(), 1024); };
    const auto phaseIs = [&](int expected) { return music.phase.load() == expected; };

    // render needs max(960, ceil(1024 * 1.002)) = 1027 waiting frames before it starts playing;
    // 1536 clears that.
    music.buffer->push(block.data(), 1536);
    renderBlock();
    if (!phaseIs(3) || music.inputPeak(2) != 0.25f || !near(out.back(), FadeInEnd, 1e-5f))
        return false;
    const float fadedIn = out.back();
    // What is left of the 1536 frames cannot fill a second block, so exactly one underrun is due.
    // Fading out takes about 480 frames even from full gain, so the block must end at zero.
    renderBlock();
    if (!phaseIs(2) || music.underruns.load() != 1 || out[0] > fadedIn + 0.001f || out.back() != 0.0f)
        return false;
    // The underrun cleared playing, so the gain starts again from zero: the first sample is near
    // 0.25 / 1920 and the block ends at the same level as the first one.
    music.buffer->push(block.data(), 1536);
    renderBlock();
    if (!phaseIs(3) || out[0] > 0.01f || !near(out.back(), FadeInEnd, 1e-5f))
        return false;
    const float resumed = out.back();
    // Playing goes on this time, so the gain climbs from 0.533 by another 0.533, is held at 1, and
    // the block ends at the full 0.25.
    music.buffer->push(block.data(), 1536);
    renderBlock();
    if (!phaseIs(3) || music.underruns.load() != 1 || out[0] < resumed || out[0] > resumed + 0.001f
        || out.back() < 0.249f || out.back() > 0.251f)
        return false;
    music.discard();
    // The ring is emptied inside render, which then finds fewer frames than the start threshold,
    // so playing stays false and the gain stays at zero.
    renderBlock();
    if (music.buffer->waiting() != 0 || music.playing || music.gain != 0.0f)
        return false;
    music.stop();
    if (music.started || music.snapshot().value(QStringLiteral("inputPeak")).toDouble() != 0.0)
        return false;

    for (int round = 0; round < 8; ++round) {
        setUp();
        std::atomic<bool> clean{true};
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> passes{0};
        // The render thread is the producer side: it alone reads the ring and owns the render state.
        std::thread producer([&] {
            pthread_setname_np("parv-selftest");
            float frames[64];
            while (!done.load(std::memory_order_acquire)) {
                music.render(frames, 32);
                for (float sample : frames) {
                    if (!std::isfinite(sample) || std::fabs(sample) > 0.3f)
                        clean.store(false, std::memory_order_relaxed);
                }
                passes.fetch_add(1, std::memory_order_release);
            }
        });
        // Waiting for one finished pass makes sure the pushes below overlap with a running render.
        while (passes.load(std::memory_order_acquire) == 0)
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            // Unlike receive, push does not wait for room: frames that do not fit are dropped, so
            // this loop cannot stall on a full ring.
            music.buffer->push(block.data(), 64);
            if (i % 7 == 0)
                music.discard();
            if (i % 16 == 0)
                std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
        // The join must come before stop, which gives up the ring that render reads. It also makes
        // the relaxed stores to clean visible to the check below.
        producer.join();
        music.stop();
        if (!clean.load() || music.started || music.buffer)
            return false;
    }
    return true;
}

} // namespace parv::engine
