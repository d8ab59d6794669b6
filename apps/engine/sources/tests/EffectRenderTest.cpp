// The software render of the voices against a plain per-frame reading of the same rules: ends, loop wraps
// with both fades, fade-in ramps, sends per bus, streamed voices and their 4096-frame limit, all without
// allocating or locking.

#include "sources/EffectRender.h"
#include "sources/EffectStreamReader.h"
#include "sources/EffectVoiceArming.h"

#include "parv/testing/RealtimeGuard.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace parv::engine;

namespace {

std::shared_ptr<const std::vector<float>> ramp(std::size_t frames)
{
    auto pcm = std::make_shared<std::vector<float>>(frames * 2);
    std::iota(pcm->begin(), pcm->end(), 1.0f);
    return pcm;
}

EffectVoice voice(std::shared_ptr<const std::vector<float>> pcm, std::int64_t startFrame, std::int64_t endFrame)
{
    EffectVoice v;
    v.pcm = std::move(pcm);
    v.start = v.position = 2 * startFrame;
    v.end = 2 * endFrame;
    v.active = true;
    v.id = 1;
    return v;
}

struct Buses {
    explicit Buses(std::size_t frames) : monitor(2 * frames), live(2 * frames), ret(2 * frames), record(2 * frames) {}
    std::vector<float> monitor, live, ret, record;
    void render(EffectVoices &voices, std::size_t frames)
    {
        renderEffects(voices, monitor.data(), live.data(), ret.data(), frames, record.data());
    }
};

// A stream of a ramp from sample `next`, as a stand-in for a spooled clip.
class RampReader final : public EffectStreamReader {
public:
    bool read(float *buffer, std::size_t frames) override
    {
        for (std::size_t i = 0; i < 2 * frames; ++i)
            buffer[i] = next++;
        return !failNext;
    }
    bool ready(std::size_t) const override { return true; }
    std::int64_t sampleCount() const override { return 1 << 20; }
    bool failure() const override { return failNext; }
    float next = 1.0f;
    bool failNext = false;
};

} // namespace

TEST(EffectRender, EndsLoopsAndFades)
{
    // 100 frames left of a one-shot in a 256-frame block: 100 frames of sound, then silence and inactive.
    {
        EffectVoices voices;
        voices[0] = voice(ramp(1000), 0, 1000);
        voices[0].position = 2 * 900;
        Buses b(256);
        b.render(voices, 256);
        EXPECT_EQ(b.monitor[0], 1801.0f);
        EXPECT_EQ(b.monitor[199], 2000.0f);
        for (std::size_t i = 200; i < 512; ++i)
            ASSERT_EQ(b.monitor[i], 0.0f) << i;
        EXPECT_FALSE(voices[0].active);
    }
    // A loop over 10 frames with a 3-frame fade in and a 2-frame fade out wraps inside the block and fades
    // again at each pass.
    {
        EffectVoices voices;
        voices[0] = voice(ramp(100), 20, 30);
        voices[0].loop = true;
        voices[0].fadeIn = 3;
        voices[0].fadeOut = 2;
        Buses b(25);
        b.render(voices, 25);
        for (std::size_t frame = 0; frame < 25; ++frame) {
            const std::int64_t k = std::int64_t(frame % 10); // frames since the range's start
            const float fade = std::min({1.0f, float(k) / 3.0f, float(9 - k) / 2.0f});
            const float sample = float(2 * (20 + k) + 1);
            ASSERT_FLOAT_EQ(b.monitor[2 * frame], sample * fade) << frame;
        }
        EXPECT_TRUE(voices[0].active);
        EXPECT_EQ(voices[0].position, 2 * 25);
    }
    // A fade-in of 480 frames: frame k is scaled by k / 480 until frame 480.
    {
        EffectVoices voices;
        auto ones = std::make_shared<const std::vector<float>>(2 * 2000, 1.0f);
        voices[0] = voice(ones, 0, 2000);
        voices[0].fadeIn = 480;
        Buses b(1000);
        b.render(voices, 1000);
        for (std::size_t k = 0; k < 1000; ++k)
            ASSERT_FLOAT_EQ(b.monitor[2 * k], std::min(1.0f, float(k) / 480.0f)) << k;
    }
}

TEST(EffectRender, SendsPerBus)
{
    auto ones = std::make_shared<const std::vector<float>>(2 * 100, 1.0f);
    EffectVoices voices;
    voices[0] = voice(ones, 0, 100);
    voices[0].gain = 0.5f;
    voices[0].monitorSend = 0.5f;
    voices[0].liveSend = 0.25f;
    voices[0].returnSend = 1.0f;
    voices[0].recordSend = 0.0f;
    // A preview armed directly adds to the monitor only.
    QString error;
    ASSERT_EQ(startEffectVoice(voices, ones, {{"id", 2}, {"preview", true}}, error, 0b1), 1);
    Buses b(10);
    b.render(voices, 10);
    EXPECT_FLOAT_EQ(b.monitor[0], 0.25f + 1.0f);
    EXPECT_FLOAT_EQ(b.live[0], 0.125f);
    EXPECT_FLOAT_EQ(b.ret[0], 0.5f);
    EXPECT_FLOAT_EQ(b.record[0], 0.0f);
}

TEST(EffectRender, StreamedVoicesAndTheirLimit)
{
    for (const std::size_t frames : {std::size_t(4096), std::size_t(4097)}) {
        auto reader = std::make_shared<RampReader>();
        EffectVoices voices;
        voices[2].reader = reader;
        voices[2].end = 1 << 20;
        voices[2].active = true;
        Buses b(frames);
        {
            parv::testing::RealtimeGuard guard;
            b.render(voices, frames);
            EXPECT_TRUE(guard.clean());
        }
        EXPECT_EQ(voices[2].active, frames == 4096) << frames;
        EXPECT_EQ(b.monitor[2 * frames - 1], frames == 4096 ? float(2 * frames) : 0.0f) << frames;
    }
    // A failed read ends the voice.
    auto reader = std::make_shared<RampReader>();
    reader->failNext = true;
    EffectVoices voices;
    voices[0].reader = reader;
    voices[0].end = 100;
    voices[0].active = true;
    Buses b(16);
    b.render(voices, 16);
    EXPECT_FALSE(voices[0].active);
    EXPECT_EQ(b.monitor[0], 0.0f);
}
