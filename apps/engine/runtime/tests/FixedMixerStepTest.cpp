// The fixed-mixer step driven by hand, as the self tests drive it: it waits for 128 captured frames, runs
// at most 16 chunks, carries the effect voices into the level record, and refuses a broken device path
// through the fault path. Its 3 ms timer exists and never runs.

#include "audio/Capture.h"
#include "audio/Output.h"
#include "devices/CaptureSources.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "sources/ExternalMusic.h"

#include <QAudioFormat>
#include <QTimer>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

using namespace parv::engine;

namespace {

QAudioFormat floatStereo()
{
    QAudioFormat f;
    f.setSampleFormat(QAudioFormat::Float);
    f.setChannelCount(2);
    f.setSampleRate(48000);
    return f;
}

class FixedMixerStep : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(capture.open(QIODevice::ReadWrite));
        ASSERT_TRUE(monitor.open(QIODevice::ReadOnly));
        core().captureStream = &capture;
        core().monitorStream = &monitor;
        core().running = true;
    }
    void TearDown() override
    {
        core().captureStream = nullptr;
        core().monitorStream = nullptr;
    }
    CoreState &core() { return runtime.coreState(); }
    void capturedFrames(std::size_t frames)
    {
        const std::vector<float> silence(frames * 2, 0.0f);
        capture.write(reinterpret_cast<const char *>(silence.data()), qint64(silence.size() * 4));
    }

    Runtime runtime{nullptr, false};
    Capture capture{floatStereo()};
    std::atomic<bool> stop{false};
    Output monitor{floatStereo(), stop};
};

} // namespace

TEST_F(FixedMixerStep, WaitsForAFullBlockAndRunsAtMostSixteenChunks)
{
    EXPECT_FALSE(core().pumpTimer->isActive());
    capturedFrames(127);
    runtime.pump();
    EXPECT_EQ(capture.bufferedBytes(), 127u * 8);

    // A clip on the effect voices shows in the effects level, read from the return bus.
    auto clip = std::make_shared<const std::vector<float>>(2 * 48000, 0.5f);
    EffectVoice &v = core().effectVoices[0];
    v.pcm = clip;
    v.end = 2 * 48000;
    v.active = true;
    v.id = 1;
    capturedFrames(20000 - 127);
    runtime.pump();
    EXPECT_EQ(capture.bufferedBytes(), (20000u - 16 * 1024) * 8);
    EXPECT_FLOAT_EQ(core().levelSummary[2], 0.5f);
    EXPECT_FLOAT_EQ(core().levelSummary[12], 0.5f);
    EXPECT_EQ(core().levelSummary[0], 0.0f); // a silent microphone
    EXPECT_EQ(v.position, 2 * 16 * 1024);
    EXPECT_TRUE(core().running);
}

// The built-in captures' levels are what they last delivered, left and right; a panic stops both, so nothing
// captured sounds past the mute.
TEST_F(FixedMixerStep, CapturedSourcesShowTheirPeaksUntilAPanicStopsThem)
{
    CaptureSources &captures = *core().captures;
    std::vector<float> music(2048), system(2048);
    for (std::size_t i = 0; i < 1024; ++i) {
        music[2 * i] = music[2 * i + 1] = 0.25f;
        system[2 * i] = 0.375f;
        system[2 * i + 1] = -0.5f;
    }
    ExternalMusic::receive(&captures.externalCapture.startWithoutCapture(), music.data(), 1024);
    ExternalMusic::receive(&captures.systemCapture.startWithoutCapture(), system.data(), 1024);
    capturedFrames(256);
    runtime.pump();
    const auto &levels = core().levelSummary;
    EXPECT_EQ(levels[1], 0.25f);
    EXPECT_EQ(levels[3], 0.5f);
    EXPECT_EQ(levels[8], 0.25f);
    EXPECT_EQ(levels[9], 0.25f);
    EXPECT_EQ(levels[10], 0.375f);
    EXPECT_EQ(levels[11], 0.5f);

    EXPECT_TRUE(runtime.command("panic", {}).value("ok").toBool());
    EXPECT_FALSE(captures.externalCapture.active());
    EXPECT_FALSE(captures.systemCapture.active());
    EXPECT_EQ(levels, (std::array<float, 14>{}));
}

TEST_F(FixedMixerStep, ABrokenPathStopsAudio)
{
    const struct {
        const char *name;
        std::function<void(FixedMixerStep &)> breakIt;
        const char *error;
    } cases[] = {
        {"no monitor output", [](FixedMixerStep &t) { t.core().monitorStream = nullptr; },
         "音频设备路径不完整，已安全停止"},
        {"no capture", [](FixedMixerStep &t) { t.core().captureStream = nullptr; }, "音频设备路径不完整，已安全停止"},
        {"capture overflow", [](FixedMixerStep &t) { t.capture.overflowed.store(true); }, "音频缓冲溢出，已安全停止"},
    };
    for (const auto &c : cases) {
        core().captureStream = &capture;
        core().monitorStream = &monitor;
        core().running = true;
        c.breakIt(*this);
        runtime.pump();
        EXPECT_EQ(core().statusError, QString::fromUtf8(c.error)) << c.name;
        EXPECT_FALSE(core().running) << c.name;
        capture.overflowed.store(false);
    }
}

// Without an audio host a flush reaches the runtime's own playback rings: each chosen one drops what it holds.
TEST_F(FixedMixerStep, AFlushWithoutAHostEmptiesTheChosenPlaybackRings)
{
    // Devices as the runtime opens them (unbuffered), so each read comes from the ring itself.
    Output monitor{floatStereo(), stop};
    Output live{floatStereo(), stop};
    core().monitorStream = &monitor;
    core().liveStream = &live;
    core().running = false;
    struct Row {
        bool monitor, live;
    };
    for (const Row row : {Row{true, false}, Row{false, true}, Row{true, true}, Row{false, false}}) {
        const std::vector<float> frames(1024, 0.25f);
        std::vector<float> read(1024);
        for (Output *device : {&monitor, &live}) {
            device->resetRequested.store(true); // empty, read once so it takes effect, then 512 frames
            device->read(reinterpret_cast<char *>(read.data()), qint64(read.size() * 4));
            ASSERT_TRUE(device->push(frames.data(), 512));
        }
        QString error;
        ASSERT_TRUE(runtime.flushOutputs(row.monitor, row.live, error, true)) << qPrintable(error);
        for (Output *device : {&monitor, &live}) {
            device->read(reinterpret_cast<char *>(read.data()), qint64(read.size() * 4));
            const bool dropped = std::all_of(read.begin(), read.end(), [](float s) { return s == 0.0f; });
            EXPECT_EQ(dropped, device == &monitor ? row.monitor : row.live) << row.monitor << row.live;
        }
    }
    core().liveStream = nullptr;
}
