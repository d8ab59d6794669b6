// Arming a voice from a request's play controls: trim and fades in frames, the slot each kind of play
// takes, and what a refused arming leaves (nothing changed).

#include "sources/EffectVoiceArming.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace parv::engine;

namespace {

const std::int64_t kSecond = 96000; // interleaved samples

int arm(EffectVoices &voices, const QJsonObject &controls, QString &error, std::uint8_t reserved = 0,
        std::int64_t samples = 2 * kSecond)
{
    return startEffectVoiceRange(voices, samples, controls, error, reserved);
}

} // namespace

TEST(EffectVoiceArming, TrimFadesAndSends)
{
    EffectVoices voices;
    QString error;
    const int slot = arm(voices, {{"id", 4}, {"start", 0.5}, {"end", 1.0}, {"fadeInMs", 10}, {"fadeOutMs", 2000},
                                  {"gain", 0.5}, {"monitor", 0.25}, {"live", 0.75}, {"loop", true}},
                         error);
    ASSERT_EQ(slot, 0) << error.toStdString();
    const EffectVoice &v = voices[0];
    EXPECT_EQ(v.start, kSecond / 2);
    EXPECT_EQ(v.position, kSecond / 2);
    EXPECT_EQ(v.end, kSecond);
    EXPECT_EQ(v.fadeIn, 480);
    EXPECT_EQ(v.fadeOut, 24000); // cut to the range's frames
    EXPECT_EQ(v.gain, 0.5f);
    EXPECT_EQ(v.monitorSend, 0.25f);
    EXPECT_EQ(v.liveSend, 0.75f);
    EXPECT_EQ(v.recordSend, 0.75f); // defaults to the live send
    EXPECT_TRUE(v.loop && v.active && v.formal && !v.preview);

    // A preview hears the monitor only, whatever the request says.
    const int preview = arm(voices, {{"id", 4}, {"preview", true}, {"live", 0.5}, {"monitor", 0.1}}, error);
    ASSERT_EQ(preview, 1);
    EXPECT_EQ(voices[1].monitorSend, 1.0f);
    EXPECT_EQ(voices[1].liveSend, 0.0f);
    EXPECT_EQ(voices[1].returnSend, 0.0f);
    EXPECT_EQ(voices[1].recordSend, 0.0f);
    EXPECT_FALSE(voices[1].formal);
    EXPECT_EQ(voices[1].end, 2 * kSecond); // "end" 0 plays to the clip's end
}

TEST(EffectVoiceArming, RefusalsChangeNothing)
{
    const struct {
        const char *name;
        QJsonObject controls;
        std::int64_t samples;
        const char *error;
    } cases[] = {
        {"odd clip", {}, 3, "音效没有有效双声道音频"},
        {"empty clip", {}, 0, "音效没有有效双声道音频"},
        {"gain above 1", {{"gain", 1.5}}, 2 * kSecond, "音效音量或发送超出范围"},
        {"id 32", {{"id", 32}}, 2 * kSecond, "音效标识无效"},
        {"fractional id", {{"id", 2.5}}, 2 * kSecond, "音效标识无效"},
        {"end beyond the clip by more than a frame", {{"end", 1.0 + 2.0 / 48000}}, kSecond, "裁剪区间超出音效时长 1.00 秒"},
        {"start at the end", {{"start", 1.0}}, kSecond, "裁剪区间超出音效时长 1.00 秒"},
        {"start after end", {{"start", 0.5}, {"end", 0.25}}, 2 * kSecond, "裁剪区间超出音效时长 2.00 秒"},
        {"less than a frame", {{"start", 0.5}, {"end", 0.5 + 0.5 / 48000}}, 2 * kSecond, "音效裁剪区间不足一帧"},
    };
    for (const auto &c : cases) {
        EffectVoices voices;
        voices[3].active = true;
        voices[3].id = 9;
        const EffectVoices before = voices;
        QString error;
        EXPECT_EQ(startEffectVoiceRange(voices, c.samples, c.controls, error, 0), -1) << c.name;
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.name;
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(voices[i].active, before[i].active) << c.name;
    }
    // Within one frame past the end is the end.
    EffectVoices voices;
    QString error;
    EXPECT_EQ(arm(voices, {{"end", 1.0 + 0.5 / 48000}}, error, 0, kSecond), 0) << error.toStdString();
    EXPECT_EQ(voices[0].end, kSecond);
}

TEST(EffectVoiceArming, SlotChoice)
{
    QString error;
    // A live start replaces the live voice and takes the first slot that is neither playing nor reserved.
    EffectVoices voices;
    ASSERT_EQ(arm(voices, {{"id", 1}}, error), 0);
    ASSERT_EQ(arm(voices, {{"id", 2}}, error, 0b1), 0); // the playing live voice's slot qualifies
    EXPECT_EQ(voices[0].id, 2);
    ASSERT_EQ(arm(voices, {{"id", 3}, {"preview", true}}, error, 0b1), 1);
    ASSERT_EQ(arm(voices, {{"id", 5}}, error, 0b1), 0);
    EXPECT_TRUE(voices[1].active); // previews stay

    // Previews: "overlap" plays side by side, "restart" replaces the same id's preview.
    EffectVoices previews;
    ASSERT_EQ(arm(previews, {{"id", 7}, {"preview", true}, {"action", "overlap"}}, error, 0b1), 1);
    ASSERT_EQ(arm(previews, {{"id", 7}, {"preview", true}, {"action", "overlap"}}, error, 0b1), 2);
    ASSERT_EQ(arm(previews, {{"id", 7}, {"preview", true}}, error, 0b1), 1);
    EXPECT_FALSE(previews[2].active);

    // Every slot but 0 playing or reserved: a preview has no room even with slot 0 free.
    EffectVoices full;
    for (std::size_t i = 1; i < 8; ++i) {
        full[i].active = i % 2;
        full[i].preview = true;
        full[i].id = int(i);
    }
    EXPECT_EQ(arm(full, {{"id", 0}, {"preview", true}}, error, 0b01010101), -1);
    EXPECT_EQ(error, "8 个音效播放槽均在播放或保留尾音，请等待或停止音效");
    EXPECT_FALSE(full[0].active);
}

TEST(EffectVoiceArming, SilencedControlsKeepTheirKeys)
{
    const QJsonObject controls{{"monitor", 0.5}, {"live", 1}, {"mixes", QJsonObject{{"mix-a", 0.3}, {"mix-b", 1}}}};
    const QJsonObject silent = silencedEffectControls(controls);
    EXPECT_EQ(silent, (QJsonObject{{"monitor", 0}, {"live", 0}, {"mixes", QJsonObject{{"mix-a", 0}, {"mix-b", 0}}}}));
    EXPECT_EQ(silencedEffectControls({{"monitor", 1}}), (QJsonObject{{"monitor", 0}, {"live", 0}}));
}
