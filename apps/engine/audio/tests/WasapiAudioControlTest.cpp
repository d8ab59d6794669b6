/*
 * Checks what the audio host refuses, accepts and records on its control side, without an audio
 * thread. The tests call the host's public methods and compare the return value, the message and
 * the status; where a check depends on internal tables or flags, they set those directly through
 * data(). A refusal with a message of its own shows that a check stopped the call, while the "not
 * running" message shows that the call passed the checks and reached the send. The calibration
 * tests mark the host as running by hand and call the capture step themselves, so queueing, drops
 * and cancelling follow in a fixed order. Table cases that could leave state behind get a fresh
 * host each.
 */
#include "audio/EndpointTransport.h"
#include "audio/WasapiAudio.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/RunSafety.h"
#include "effects/Mixer.h"
#include "graph/DenoiseTransitionProof.h"
#include "graph/SessionGraph.h"
#include "sources/EffectStreamReader.h"
#include "sources/EffectVoice.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using parv::engine::AudioStopContext;
using parv::engine::EffectVoice;
using parv::engine::WasapiAudio;

// A host whose producer never runs: every check that refuses before sending shows here, and a valid call
// reaches the command protocol, which refuses a stopped host.
struct Idle {
    // Declared before the host, which is built on it: members are initialised in this order and
    // destroyed in reverse, so the flag outlives the host that watches it.
    std::atomic<bool> emergency{false};
    WasapiAudio host{emergency};
    QString error;
};

// The send's own refusal. Getting this text instead of a check's message is how a test knows that
// the arguments were accepted.
const QString kNotRunning = QStringLiteral("原生音频线程未运行");

TEST(WasapiAudioControl, StartRefusesUnknownAndExclusiveModesAndHostsWithoutSafety)
{
    const parv::Settings settings;
    struct Case {
        const char *name;
        WasapiAudio::Mode mode;
        const char *message;
        const char *modeAfter;
    };
    // The refused exclusive mode still shows in the status afterwards, while a number outside the
    // enum leaves "shared" there. The last case has a valid mode and fails only because this host
    // was built without a safety object.
    const Case cases[] = {
        {"exclusive", WasapiAudio::ExclusiveLowLatency, "Core Audio 仅支持共享会话图入口，未打开任何兼容或虚拟设备",
            "exclusive-low-latency"},
        {"seven", WasapiAudio::Mode(7), "未知原生音频模式", "shared"},
        {"minus one", WasapiAudio::Mode(-1), "未知原生音频模式", "shared"},
        {"shared on a bare host", WasapiAudio::Shared, "Core Audio 会话准备已取消或安全资源未就绪", "shared"},
    };
    for (const Case &c : cases) {
        // A new host for each case, since the exclusive case leaves its mode behind and the later
        // ones expect "shared".
        Idle idle;
        EXPECT_FALSE(idle.host.startSession(settings, idle.error, c.mode)) << c.name;
        EXPECT_EQ(idle.error, QString::fromUtf8(c.message)) << c.name;
        EXPECT_EQ(idle.host.status().value("mode").toString(), QString::fromLatin1(c.modeAfter)) << c.name;
        EXPECT_FALSE(idle.host.running()) << c.name;
    }

    // The legacy entry never starts anything.
    Idle idle;
    EXPECT_FALSE(idle.host.start({}, {}, {}, settings, nullptr, idle.error, WasapiAudio::Shared));
    EXPECT_EQ(idle.error, QStringLiteral("Core Audio 仅支持共享会话图入口，未打开任何兼容或虚拟设备"));
    EXPECT_FALSE(idle.host.status().value("sessionOnly").toBool());

    // A device-work host whose stop context already asks to stop.
    std::atomic<bool> emergency{false};
    // The stop is requested before the host is built. This host does have a safety object, so the
    // stop request is what brings the same message that the bare host gave above.
    auto stopContext = std::make_shared<AudioStopContext>();
    stopContext->request();
    WasapiAudio host(emergency, std::make_shared<parv::audio::RunSafety>(), stopContext, 1);
    QString error;
    EXPECT_FALSE(host.prepareSession(settings, error, WasapiAudio::Shared));
    EXPECT_EQ(error, QStringLiteral("Core Audio 会话准备已取消或安全资源未就绪"));
}

TEST(WasapiAudioControl, PreviewGainAcceptsZeroToOneOnly)
{
    struct Case {
        float gain;
        bool ok;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The edges matter here: nextafter(1, 2) is the first float above 1, about 1.00000012, and
    // must fail, while the smallest subnormal must pass. NaN compares false with both bounds, so a
    // check that only rejects values below 0 or above 1 would let it in.
    const Case cases[] = {{0.0f, true}, {-0.0f, true}, {1.0f, true}, {0.25f, true},
        {std::numeric_limits<float>::denorm_min(), true}, {std::nextafter(1.0f, 2.0f), false}, {-0.001f, false},
        {inf, false}, {-inf, false}, {std::nanf(""), false}};
    for (const Case &c : cases) {
        Idle idle;
        // Filled beforehand so that an empty string afterwards proves the call cleared it.
        idle.error = QStringLiteral("previous");
        EXPECT_EQ(idle.host.setPreviewGain(c.gain, idle.error), c.ok) << c.gain;
        if (c.ok) {
            EXPECT_TRUE(idle.error.isEmpty()) << "cleared on success";
            // -0.0f == 0 holds, so both zeros expect +0. EXPECT_EQ cannot tell -0 from +0 either,
            // which is why the sign bit is checked separately below.
            EXPECT_EQ(idle.host.status().value("previewGain").toDouble(), double(c.gain == 0 ? 0.0f : c.gain));
            EXPECT_FALSE(std::signbit(idle.host.status().value("previewGain").toDouble()));
        } else {
            EXPECT_EQ(idle.error, QStringLiteral("监听音量必须是 0 到 1 的有限值"));
            EXPECT_EQ(idle.host.status().value("previewGain").toDouble(), 1.0) << "unchanged";
        }
    }
}

TEST(WasapiAudioControl, DirectReadsAndInspection)
{
    Idle idle;
    auto &d = idle.host.data();
    // An effect owns two neighbouring bits, 2 * effect for formal and 2 * effect + 1 for preview:
    // effect 3 preview is bit 7, effect 31 formal is bit 62.
    d.activeEffectMask = (std::uint64_t(1) << 7) | (std::uint64_t(1) << 62); // effect 3 preview, effect 31 formal
    // Bits 0 and 7, the lowest and the highest of the eight voice slots.
    d.activeVoiceMask = 0x81;
    EXPECT_TRUE(idle.host.active(3, true));
    EXPECT_FALSE(idle.host.active(3, false));
    EXPECT_TRUE(idle.host.active(31, false));
    // Effect 32 would need bit 64 of a 64-bit mask and effect -1 a negative shift, both undefined
    // in C++, so the range has to be tested before the shift.
    EXPECT_FALSE(idle.host.active(32, false));
    EXPECT_FALSE(idle.host.active(-1, true));
    EXPECT_TRUE(idle.host.activeSlot(0));
    EXPECT_TRUE(idle.host.activeSlot(7));
    EXPECT_FALSE(idle.host.activeSlot(8));
    EXPECT_FALSE(idle.host.activeSlot(-1));

    const std::uint64_t generation = d.inspectionGeneration.load();
    idle.host.inspectEffect(5);
    idle.host.inspectEffect(5);
    EXPECT_EQ(d.inspectionGeneration.load(), generation + 1) << "only a change advances the generation";
    EXPECT_EQ(d.inspectedEffect.load(), 5u);
    idle.host.inspectDuck(40, 41);
    EXPECT_EQ(d.duckMix.load(), 40u);
    EXPECT_EQ(d.duckTarget.load(), 41u);

    EXPECT_FALSE(idle.host.setVirtualBindings(nullptr, {}, idle.error));
    EXPECT_EQ(idle.error, QStringLiteral("此平台未提供虚拟端点传输"));
}

// Builds a voice that passes the range checks, for a case to spoil. Offsets count single samples
// of stereo PCM, not frames, so clip(64) is 32 frames and valid offsets are even.
EffectVoice clip(std::size_t samples)
{
    EffectVoice v;
    v.pcm = std::make_shared<std::vector<float>>(samples, 0.1f);
    v.id = 2;
    v.start = 0;
    v.position = 0;
    v.end = std::int64_t(samples);
    v.active = true;
    return v;
}

TEST(WasapiAudioControl, PlayChecksRangeEmergencyAndGainsBeforeSending)
{
    const QString range = QStringLiteral("音效 PCM 区间或标识无效");
    const QString gain = QStringLiteral("音效增益无效");
    struct Case {
        const char *name;
        std::int32_t slot;
        void (*edit)(EffectVoice &);
        QString message;
    };
    // Each edit breaks one rule and keeps the others, so that the intended check is the one that
    // answers. The odd start also moves position to 2, as position 0 would already lie before
    // start 1. End 63 is odd but inside the clip; end 66 is even but past its 64 samples.
    const Case cases[] = {
        {"valid (refused only by the stopped host)", 0, [](EffectVoice &) {}, kNotRunning},
        {"slot 8", 8, [](EffectVoice &) {}, range},
        {"slot -1", -1, [](EffectVoice &) {}, range},
        {"no samples", 0, [](EffectVoice &v) { v.pcm.reset(); }, range},
        {"effect 32", 0, [](EffectVoice &v) { v.id = 32; }, range},
        {"effect -1", 0, [](EffectVoice &v) { v.id = -1; }, range},
        {"odd start", 0, [](EffectVoice &v) { v.start = 1; v.position = 2; }, range},
        {"negative start", 0, [](EffectVoice &v) { v.start = -2; }, range},
        {"odd position", 0, [](EffectVoice &v) { v.position = 3; }, range},
        {"position before start", 0, [](EffectVoice &v) { v.start = 4; v.position = 2; }, range},
        {"position at the end", 0, [](EffectVoice &v) { v.position = v.end; }, range},
        {"odd end", 0, [](EffectVoice &v) { v.end = 63; }, range},
        {"end beyond the clip", 0, [](EffectVoice &v) { v.end = 66; }, range},
        {"negative fade", 0, [](EffectVoice &v) { v.fadeOut = -1; }, range},
        {"gain above 1", 0, [](EffectVoice &v) { v.gain = 1.0001f; }, gain},
        {"NaN live send", 0, [](EffectVoice &v) { v.liveSend = std::nanf(""); }, gain},
        {"negative monitor send", 0, [](EffectVoice &v) { v.monitorSend = -0.5f; }, gain},
        {"-0 and subnormal gains pass", 0,
            [](EffectVoice &v) { v.gain = -0.0f; v.liveSend = std::numeric_limits<float>::denorm_min(); }, kNotRunning},
        {"a preview voice into a graph source", 0, [](EffectVoice &v) { v.preview = true; v.routeToken = 9; },
            QStringLiteral("音效处理图输入不存在、被占用或监听错误接入正式发送")},
        {"a graph source with no graph", 0, [](EffectVoice &v) { v.routeToken = 9; },
            QStringLiteral("音效处理图输入不存在、被占用或监听错误接入正式发送")},
    };
    for (const Case &c : cases) {
        Idle idle;
        EffectVoice v = clip(64);
        c.edit(v);
        EXPECT_FALSE(idle.host.play(c.slot, v, idle.error)) << c.name;
        EXPECT_EQ(idle.error, c.message) << c.name;
        // The valid cases get as far as the send, so a clip registered on the way must be gone
        // again once the send is refused.
        EXPECT_TRUE(idle.host.data().clipRegistry.empty()) << c.name << ": nothing stays registered";
    }

    Idle idle;
    // The clip is valid and the host is stopped, so the emergency message also shows that this
    // check comes before the send.
    idle.emergency = true;
    EXPECT_FALSE(idle.host.play(0, clip(64), idle.error));
    EXPECT_EQ(idle.error, QStringLiteral("紧急静音期间不能播放音效"));
}

TEST(WasapiAudioControl, SourceAndSessionChecksBeforeSending)
{
    Idle idle;
    auto &d = idle.host.data();
    QString &error = idle.error;
    // Not the address of a real object. It only has to be non-null, because the attach calls that
    // receive it are refused before it could be used.
    auto *capture = reinterpret_cast<parv::engine::ExternalMusic *>(std::uintptr_t(0x1000));

    // The cast selects the overload for built-in slots; the 64-bit ids in the table below go to
    // the other one.
    EXPECT_FALSE(idle.host.source(std::int32_t(2), nullptr, error));
    EXPECT_TRUE(error.isEmpty()) << "a bad built-in slot has no message";
    EXPECT_FALSE(idle.host.source(std::int32_t(1), nullptr, error));
    EXPECT_EQ(error, kNotRunning);

    struct Case {
        const char *name;
        std::uint64_t id;
        bool attach;
        QString message; // empty: true without sending
    };
    // Gives the refusals something to collide with: id 50 sits in a voice slot, id 60 is the music
    // port of epoch 1, which formalEpoch makes the installed one, and the capture table has no
    // free entry. Id 70 replaces one filler so that a detach can find it.
    d.voiceSlotSources[3] = 50;
    d.portsRegistry[1].music = 60; // the installed graph's
    d.formalEpoch.store(1);
    d.captureSlotSources.fill(1000);
    d.captureSlotSources[59] = 70;
    const Case cases[] = {
        {"id 0", 0, true, QStringLiteral("音源标识无效")},
        {"held by a voice", 50, true, QStringLiteral("此音源标识已由音效播放槽占用")},
        {"a built-in port", 60, true, QStringLiteral("内置音源必须使用其专用采集入口")},
        {"no free slot", 80, true, QStringLiteral("活动音源数量超限")},
        {"detaching what nothing holds", 80, false, {}},
        {"detaching a held id reaches the ring", 70, false, kNotRunning},
    };
    for (const Case &c : cases) {
        error.clear();
        const bool ok = idle.host.source(c.id, c.attach ? capture : nullptr, error, false);
        // An empty message stands for success. Detaching id 80 succeeds on a stopped host, which
        // is only possible if no command is sent.
        EXPECT_EQ(ok, c.message.isEmpty()) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }
    EXPECT_EQ(d.captureSlotSources[59], 70u) << "a failed send leaves the table";

    const parv::session::DenoiseTransitionProof proof{};
    EXPECT_FALSE(idle.host.configureSession(nullptr, {}, error, false, {}, proof));
    EXPECT_EQ(error, QStringLiteral("处理图尚未准备"));

    EXPECT_FALSE(idle.host.setCopyMonitorAllowed(true, error));
    EXPECT_EQ(error, QStringLiteral("原生音频未运行"));
    EXPECT_FALSE(idle.host.setBindings({}, error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 会话图尚未确认，未更改输出绑定"));
    EXPECT_FALSE(idle.host.setInputBindings({}, error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 会话图尚未确认，未更改输入绑定"));
    for (bool sent : {idle.host.configure({}, false, false, error), idle.host.flush(true, true, error),
             idle.host.stopEffect(1, true, error), idle.host.stopEffects(error),
             idle.host.setMicrophoneMutedSoft(true, error),
             idle.host.auditionEffect(3, parv::session::AuditionMode::Off, error)}) {
        EXPECT_FALSE(sent);
        EXPECT_EQ(error, kNotRunning);
    }
}

// ---- calibration ----

struct Calibrating : Idle {
    // Brings the host to the state in which a capture is accepted: running, with a mixer whose
    // microphone is open and no emergency, and with source 11 as the target under token 77. The
    // mixer is needed because its absence counts as private.
    Calibrating()
    {
        auto &d = host.data();
        d.mixer = std::make_unique<parv::Mixer>(48000);
        parv::Settings open;
        open.micMuted = false;
        open.emergency = false;
        d.mixer->configure(open);
        d.runningFlag = true; // as if started; no thread runs
        EXPECT_TRUE(host.beginCalibration(11, 77, error));
    }
    // Runs before the base's members are destroyed, so the host is torn down as a stopped one; the
    // flag was set by hand and no thread stands behind it.
    ~Calibrating() { host.data().runningFlag = false; }
    // Two samples per frame: block(3) holds 6 floats.
    std::vector<float> block(std::size_t frames, float value = 0.5f) { return std::vector<float>(frames * 2, value); }
};

TEST(WasapiAudioCalibration, BeginRefusesWithoutSourceTokenOrRunningHost)
{
    Idle idle;
    const QString message = QStringLiteral("请先启动并绑定当前麦克风");
    EXPECT_FALSE(idle.host.beginCalibration(11, 77, idle.error)) << "stopped host";
    EXPECT_EQ(idle.error, message);
    idle.host.data().runningFlag = true;
    // Zero means "none" for the source as well as the token, so each is tried alone with the other
    // valid, on a host that now counts as running.
    for (auto [source, token] : {std::pair<std::uint64_t, std::uint64_t>{0, 77}, {11, 0}}) {
        idle.error.clear();
        EXPECT_FALSE(idle.host.beginCalibration(source, token, idle.error));
        EXPECT_EQ(idle.error, message);
    }
    EXPECT_TRUE(idle.host.beginCalibration(11, 77, idle.error));
    EXPECT_TRUE(idle.error.isEmpty());
    idle.host.data().runningFlag = false;
}

TEST(WasapiAudioCalibration, CapturesOnlyTheTargetWithinOneBlockAndZeroesWhatIsTaken)
{
    Calibrating c;
    auto &d = c.host.data();
    const auto full = c.block(1024, 0.25f);
    const auto over = c.block(1025);
    const auto small = c.block(3, -0.5f);
    {
        parv::testing::RealtimeGuard guard;
        // The four calls to be ignored come first. Had one been queued, the first poll below would
        // return it instead of the 1024-frame block.
        d.captureCalibration(11, over.data(), 1025);  // too long: ignored
        d.captureCalibration(12, full.data(), 1024);  // another source
        d.captureCalibration(0, full.data(), 1024);
        d.captureCalibration(11, nullptr, 16);
        d.captureCalibration(11, full.data(), 1024);
        d.captureCalibration(11, small.data(), 3);
        EXPECT_TRUE(guard.clean());
    }
    WasapiAudio::CalibrationBlock b;
    ASSERT_TRUE(c.host.pollCalibration(b));
    EXPECT_EQ(b.token, 77u);
    EXPECT_EQ(b.frames, 1024u);
    EXPECT_EQ(b.samples[2047], 0.25f);
    ASSERT_TRUE(c.host.pollCalibration(b));
    EXPECT_EQ(b.frames, 3u);
    EXPECT_EQ(b.samples[5], -0.5f);
    // b still held 0.25 here from the first poll, so a zero shows that the second poll cleared
    // what lies past its 3 * 2 samples.
    EXPECT_EQ(b.samples[6], 0.0f) << "frames beyond the block are zero";
    EXPECT_FALSE(c.host.pollCalibration(b));
    // Blocks that are ignored for their length, source or null pointer do not count as drops.
    EXPECT_EQ(c.host.calibrationDrops(), 0u);
}

TEST(WasapiAudioCalibration, AFullQueueCountsEveryFurtherBlock)
{
    Calibrating c;
    auto &d = c.host.data();
    const auto samples = c.block(240);
    {
        parv::testing::RealtimeGuard guard;
        // 133 blocks go in and none is taken out: 128 fill the queue and the remaining 5 are
        // counted.
        for (int i = 0; i < 128 + 5; ++i)
            d.captureCalibration(11, samples.data(), 240);
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(c.host.calibrationDrops(), 5u);
    c.host.endCalibration(false);
    WasapiAudio::CalibrationBlock b;
    EXPECT_FALSE(c.host.pollCalibration(b)) << "ending discards the queue";
    d.captureCalibration(11, samples.data(), 240);
    EXPECT_FALSE(c.host.pollCalibration(b)) << "no target after the end";
}

TEST(WasapiAudioCalibration, PrivacyCancelsTheTakeOnceAndKeepsWhatWasQueued)
{
    struct Case {
        const char *name;
        void (*makePrivate)(Calibrating &);
    };
    const Case cases[] = {
        {"microphone muted", [](Calibrating &c) { c.host.data().mixer->settings.micMuted = true; }},
        {"emergency in the settings", [](Calibrating &c) { c.host.data().mixer->settings.emergency = true; }},
        {"shared emergency", [](Calibrating &c) { c.emergency = true; }},
        {"no fixed mixer", [](Calibrating &c) { c.host.data().mixer.reset(); }},
    };
    for (const Case &k : cases) {
        Calibrating c;
        auto &d = c.host.data();
        const auto samples = c.block(240);
        // Queued while the microphone is still open; this is the block that must survive the
        // cancel.
        d.captureCalibration(11, samples.data(), 240);
        k.makePrivate(c);
        {
            parv::testing::RealtimeGuard guard;
            // The first call meets the private state, clears the target and counts one drop. The
            // second finds no target and is ignored like any foreign source, so the count stays at
            // 1 instead of reaching 2.
            d.captureCalibration(11, samples.data(), 240);
            d.captureCalibration(11, samples.data(), 240);
            EXPECT_TRUE(guard.clean()) << k.name;
        }
        EXPECT_EQ(c.host.calibrationDrops(), 1u) << k.name;
        EXPECT_EQ(d.calibrationTarget.load(), 0u) << k.name;
        WasapiAudio::CalibrationBlock b;
        EXPECT_TRUE(c.host.pollCalibration(b)) << k.name << ": the block before stays";
        EXPECT_FALSE(c.host.pollCalibration(b)) << k.name;
    }
}

} // namespace
