#include "audio/realtime/EffectVoices.h"

#include "sources/EffectStreamReader.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using parv::engine::EffectStreamReader;
using parv::engine::private_audio::EffectBuses;
using parv::engine::private_audio::RawEffect;
using parv::engine::private_audio::renderVoice;

namespace {

constexpr std::size_t MaxFrames = 1024;

// A streamed clip: frame i is (i + 1, −(i + 1)); optionally fails at a given read.
class CountingReader : public EffectStreamReader {
public:
    explicit CountingReader(int failAtRead = -1) : failAt(failAtRead) {}
    bool read(float *buffer, std::size_t frames) override
    {
        if (reads++ == failAt)
            return false;
        for (std::size_t i = 0; i < frames; ++i, ++next) {
            buffer[2 * i] = float(next + 1);
            buffer[2 * i + 1] = -float(next + 1);
        }
        return true;
    }
    bool ready(std::size_t) const override { return true; }
    std::int64_t sampleCount() const override { return 0; }
    bool failure() const override { return false; }
    int failAt;
    int reads = 0;
    std::uint64_t next = 0;
};

struct Rig {
    std::vector<float> effects = std::vector<float>(2 * MaxFrames), monitorSend = effects, liveSend = effects,
                       preview = effects, block = effects;
    EffectBuses buses() { return {effects.data(), monitorSend.data(), liveSend.data(), preview.data()}; }
    void clear()
    {
        for (auto *v : {&effects, &monitorSend, &liveSend, &preview, &block})
            std::fill(v->begin(), v->end(), 0.0f);
    }
    // Renders blocks of the given size until the voice ends or maxBlocks pass; collects what the voice put
    // where, frame by frame (left channel).
    struct Heard {
        std::vector<float> effects, monitorSend, liveSend, preview, block;
        bool ended = false;
        bool clean = true;
    };
    Heard play(RawEffect &voice, std::size_t frames, int maxBlocks)
    {
        Heard heard;
        for (int b = 0; b < maxBlocks && !heard.ended; ++b) {
            clear();
            bool more;
            {
                parv::testing::RealtimeGuard guard;
                more = renderVoice(voice, block.data(), buses(), frames);
                heard.clean = heard.clean && guard.clean();
            }
            for (std::size_t k = 0; k < frames; ++k) {
                heard.effects.push_back(effects[2 * k]);
                heard.monitorSend.push_back(monitorSend[2 * k]);
                heard.liveSend.push_back(liveSend[2 * k]);
                heard.preview.push_back(preview[2 * k]);
                heard.block.push_back(block[2 * k]);
            }
            heard.ended = !more;
        }
        return heard;
    }
};

// A constant clip of n frames: left 1, right −1.
std::vector<float> constantClip(std::size_t n)
{
    std::vector<float> clip(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        clip[2 * i] = 1.0f;
        clip[2 * i + 1] = -1.0f;
    }
    return clip;
}

double sum(const std::vector<float> &v)
{
    double s = 0;
    for (float x : v)
        s += std::fabs(x);
    return s;
}

} // namespace

// Where each kind of voice is heard, and that only there: the buses with their sends, the preview bus
// alone, or the voice block alone (the graph takes it from there).
TEST(EffectVoiceRender, EachKindOfVoiceIsHeardOnlyWhereItBelongs)
{
    const auto clip = constantClip(1000);
    struct Case {
        const char *name;
        bool preview;
        std::uint64_t sourceId;
        double effects, monitorSend, liveSend, preview_, block;
    } cases[] = {
        {"buses", false, 0, 0.5, 0.25, 0.125, 0, 0},
        {"preview", true, 0, 0, 0, 0, 0.5, 0},
        {"preview with a source", true, 77, 0, 0, 0, 0.5, 0},
        {"graph source", false, 77, 0, 0, 0, 0, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawEffect voice;
        voice.samples = clip.data();
        voice.end = clip.size();
        voice.active = true;
        voice.gain = 0.5f;
        voice.monitorSend = 0.5f;
        voice.liveSend = 0.25f;
        voice.preview = c.preview;
        voice.sourceId = c.sourceId;
        Rig rig;
        const auto heard = rig.play(voice, 240, 10);
        EXPECT_TRUE(heard.clean);
        ASSERT_TRUE(heard.ended);
        // 1000 frames of 1.0 heard at the case's level, nothing elsewhere.
        EXPECT_NEAR(sum(heard.effects), 1000 * c.effects, 1e-3);
        EXPECT_NEAR(sum(heard.monitorSend), 1000 * c.monitorSend, 1e-3);
        EXPECT_NEAR(sum(heard.liveSend), 1000 * c.liveSend, 1e-3);
        EXPECT_NEAR(sum(heard.preview), 1000 * c.preview_, 1e-3);
        EXPECT_NEAR(sum(heard.block), 1000 * c.block, 1e-3);
    }
}

// Fades are linear in whole frames: a one-shot with a 480-frame fade-out reaches exactly 0 on its last
// frame and then ends; without fades every frame plays at full gain; a fade-in starts from 0.
TEST(EffectVoiceRender, FadesShapeTheVoiceAndItEndsExactlyAtItsEnd)
{
    const auto clip = constantClip(2000);
    struct Case {
        const char *name;
        std::uint64_t start, end, fadeIn, fadeOut;
        std::size_t block;
        std::size_t heardFrames;        // one past the last audible frame
        std::vector<std::pair<std::size_t, float>> levels; // frame index → expected level
    } cases[] = {
        {"fade-out 480", 0, 2 * 1000, 0, 480, 240, 999,
            {{0, 1.0f}, {519, 1.0f}, {520, 479.0f / 480}, {998, 1.0f / 480}, {999, 0.0f}}},
        {"no fades", 0, 2 * 1000, 0, 0, 256, 1000, {{0, 1.0f}, {999, 1.0f}, {1000, 0.0f}}},
        {"fade-in 100, trimmed", 2 * 50, 2 * 450, 100, 0, 64, 400, {{0, 0.0f}, {1, 0.01f}, {50, 0.5f}, {100, 1.0f}, {399, 1.0f}}},
        {"odd block, 1 frame", 0, 2 * 3, 0, 0, 1, 3, {{0, 1.0f}, {2, 1.0f}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawEffect voice;
        voice.samples = clip.data();
        voice.start = voice.position = c.start;
        voice.end = c.end;
        voice.fadeIn = c.fadeIn;
        voice.fadeOut = c.fadeOut;
        voice.active = true;
        voice.sourceId = 5;
        Rig rig;
        const auto heard = rig.play(voice, c.block, 100);
        EXPECT_TRUE(heard.clean);
        ASSERT_TRUE(heard.ended);
        std::size_t audible = 0;
        for (std::size_t i = 0; i < heard.block.size(); ++i)
            if (heard.block[i] != 0.0f)
                audible = i + 1;
        EXPECT_EQ(audible, c.heardFrames);
        for (const auto &[frame, level] : c.levels) {
            ASSERT_LT(frame, heard.block.size());
            EXPECT_NEAR(heard.block[frame], level, 1e-6) << "frame " << frame;
        }
        // Frames played from start to end exactly once.
        EXPECT_EQ(voice.position, c.end);
    }
}

// A looping voice wraps to its start and never ends; a streamed one reads the clip in order and ends at
// its end or at the first failed read, leaving the rest of its block silent.
TEST(EffectVoiceRender, LoopsWrapAndStreamsEndAtTheirEndOrFirstFailure)
{
    const auto clip = constantClip(300);
    {
        SCOPED_TRACE("in-memory loop");
        RawEffect voice;
        voice.samples = clip.data();
        voice.start = voice.position = 2 * 100;
        voice.end = 2 * 300;
        voice.loop = true;
        voice.active = true;
        Rig rig;
        const auto heard = rig.play(voice, 240, 50);
        EXPECT_TRUE(heard.clean);
        EXPECT_FALSE(heard.ended);
        EXPECT_NEAR(sum(heard.effects), 50 * 240, 1e-3);
        // 12000 frames over a 200-frame loop: at its end, wrapping with the next frame.
        EXPECT_EQ(voice.position, 2 * 300u);
    }
    struct Case {
        const char *name;
        int failAt;
        bool loop;
        std::uint64_t endFrames;
        bool ended;
        std::size_t heardFrames;
    } cases[] = {
        {"stream to its end", -1, false, 500, true, 500},
        {"stream fails at its third read", 2, false, 5000, true, 480},
        {"looping stream reads on", -1, true, 500, false, 2400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CountingReader reader(c.failAt);
        RawEffect voice;
        voice.stream = &reader;
        voice.end = 2 * c.endFrames;
        voice.loop = c.loop;
        voice.active = true;
        voice.sourceId = 9;
        Rig rig;
        const auto heard = rig.play(voice, 240, 10);
        EXPECT_TRUE(heard.clean);
        EXPECT_EQ(heard.ended, c.ended);
        std::size_t audible = 0;
        bool inOrder = true;
        for (std::size_t i = 0; i < heard.block.size(); ++i)
            if (heard.block[i] != 0.0f) {
                audible = i + 1;
                inOrder = inOrder && heard.block[i] == float(i + 1);
            }
        EXPECT_EQ(audible, c.heardFrames);
        EXPECT_TRUE(inOrder);
    }
}

// Records that would read out of bounds end at once instead: no clip at all, or a loop over nothing.
TEST(EffectVoiceRender, VoicesWithNothingToPlayEndAtOnce)
{
    const auto clip = constantClip(10);
    RawEffect noClip;
    noClip.active = true;
    noClip.end = 20;
    RawEffect emptyLoop;
    emptyLoop.samples = clip.data();
    emptyLoop.active = true;
    emptyLoop.loop = true;
    emptyLoop.start = emptyLoop.position = emptyLoop.end = 20;
    for (RawEffect *voice : {&noClip, &emptyLoop}) {
        Rig rig;
        const auto heard = rig.play(*voice, 240, 3);
        EXPECT_TRUE(heard.ended);
        EXPECT_EQ(sum(heard.effects) + sum(heard.block), 0.0);
    }
}
