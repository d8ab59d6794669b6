// Path editing of the engine settings, the bus and scene JSON and the scene presets.

#include "effects/Settings.h"
#include "session/SettingsPaths.h"
#include "session/tests/QtPrinters.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace parv;
using namespace parv::engine;

namespace {

// Both buses are compared through their scene JSON, which holds only live, monitor and schema. The
// flags outside that JSON are compared by hand, so a new flag outside the buses has to be added
// here or a refused path could change it unnoticed.
bool sameSettings(const Settings &a, const Settings &b)
{
    return sceneSettingsJson(a) == sceneSettingsJson(b) && a.micMuted == b.micMuted && a.emergency == b.emergency
           && a.previewLive == b.previewLive && a.outputMuted == b.outputMuted
           && a.sidechainAudition == b.sidechainAudition;
}

// Clears the two flags that each lock the sidechain audition. Without this, a row such as
// sidechainAudition 6 could be refused for the lock before its value counts.
Settings unmuted()
{
    Settings settings;
    settings.micMuted = false;
    settings.emergency = false;
    return settings;
}

} // namespace

TEST(SettingsPath, RepliesToEveryPathForm)
{
    struct Case
    {
        QString path;
        QJsonValue value;
        QString error; // empty: accepted
    };
    // Both messages end with the full path as it was given. Errors from inside a voice differ:
    // live.voice.nosuch names only the last part, nosuch.
    const QString range = "数值超出范围：";
    const QString unknown = "未知参数：";
    // Rows sit on both sides of a limit where they can: duckThresholdDb takes -60 and refuses
    // -60.5, and master takes 1.0 and refuses 1.01 while mic still takes 2. Switches refuse the
    // number 1, and duckDetector, a number, refuses true. The emergency flag exists in Settings
    // but is no editable path, so it is answered as unknown.
    const Case cases[] = {
        {"outputMuted", true, ""},
        {"outputMuted", 1, "需要布尔值"},
        {"previewLive", "true", "需要布尔值"},
        {"micMuted", false, ""},
        {"sidechainAudition", 6, ""},
        {"sidechainAudition", 0, ""},
        {"sidechainAudition", 2.5, "旁链监听模式应为 0 至 6 的整数"},
        {"sidechainAudition", 7, "旁链监听模式应为 0 至 6 的整数"},
        {"sidechainAudition", -1, "旁链监听模式应为 0 至 6 的整数"},
        {"sidechainAudition", "3", "旁链监听模式应为 0 至 6 的整数"},
        {"monitor.master", 1.0, ""},
        {"monitor.master", 1.01, range + "monitor.master"},
        {"monitor.mic", 2, ""},
        {"live.music", -0.0001, range + "live.music"},
        {"live.music", 1e-7, ""},
        {"live.music", "0.5", range + "live.music"},
        {"live.duckThresholdDb", -60, ""},
        {"live.duckThresholdDb", -60.5, range + "live.duckThresholdDb"},
        {"live.duckReleaseMs", 19, range + "live.duckReleaseMs"},
        {"live.duckAttackMs", std::numeric_limits<double>::infinity(), range + "live.duckAttackMs"},
        {"monitor.muted", 1, "需要布尔值：monitor.muted"},
        {"live.duckMusic", false, ""},
        {"live.duck", 1, "需要布尔值：live.duck"},
        {"monitor.duckDetector", 1, ""},
        {"monitor.duckDetector", 0.5, "闪避检测器应为峰值 0 或 RMS 1"},
        {"monitor.duckDetector", true, "闪避检测器应为峰值 0 或 RMS 1"},
        {"live.voice.gain", 1.5, ""},
        {"live.voice.nosuch", 1, "未知处理参数：nosuch"},
        {"emergency", true, unknown + "emergency"},
        {"monitor", 1, unknown + "monitor"},
        {"Monitor.mic", 1, unknown + "Monitor.mic"},
        {"monitor.voice", 1, unknown + "monitor.voice"},
        {"monitor.mic.x", 1, unknown + "monitor.mic.x"},
        {"monitor.aux", 1, unknown + "monitor.aux"},
        {"bus2.mic", 1, unknown + "bus2.mic"},
        {"live..mic", 1, unknown + "live..mic"},
        {"", 1, unknown},
    };
    for (const Case &c : cases) {
        // A fresh record for each row keeps an accepted write, such as outputMuted, from reaching
        // the next one.
        Settings settings = unmuted();
        const Settings before = settings;
        QString error;
        const bool ok = setSettingsPath(c.path, c.value, settings, error);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // path tells which row failed.
        EXPECT_EQ(ok, c.error.isEmpty()) << qPrintable(c.path);
        if (!ok) {
            EXPECT_EQ(error, c.error) << qPrintable(c.path);
            // sameSettings returns a plain bool, so a failure here shows the path but not which
            // field moved.
            EXPECT_TRUE(sameSettings(settings, before)) << "a refused path changed the settings: " << qPrintable(c.path);
        }
    }
}

TEST(SettingsPath, WritesTheFieldItNames)
{
    Settings settings = unmuted();
    QString error;
    ASSERT_TRUE(setSettingsPath("live.music", 1e-7, settings, error));
    // The JSON double is narrowed to the float field, so the expected value is the float literal
    // 1e-7f and not the double 1e-7.
    EXPECT_EQ(settings.live.music, 1e-7f);
    // Both buses have a music field; the monitor one must keep its 0.5 when the live one is
    // written.
    EXPECT_EQ(settings.monitor.music, 0.5f);
    ASSERT_TRUE(setSettingsPath("monitor.duckDetector", 1, settings, error));
    EXPECT_EQ(settings.monitor.duckDetector, 1);
    ASSERT_TRUE(setSettingsPath("live.voice.gain", 1.5, settings, error));
    EXPECT_EQ(settings.live.voice.gain, 1.5f);
    // Ducking of the fixed buses is compiled as off.
    ASSERT_TRUE(setSettingsPath("live.duck", true, settings, error));
    EXPECT_FALSE(settings.live.duck);
}

TEST(SettingsPath, MuteLocksTheSidechainAudition)
{
    Settings settings = unmuted();
    QString error;
    ASSERT_TRUE(setSettingsPath("sidechainAudition", 4, settings, error));
    // Muting does more than set its flag: it also puts the running audition, 4 here, back to 0.
    ASSERT_TRUE(setSettingsPath("micMuted", true, settings, error));
    EXPECT_EQ(settings.sidechainAudition, 0);
    EXPECT_FALSE(setSettingsPath("sidechainAudition", 3, settings, error));
    EXPECT_EQ(error, "静音锁定期间不能开启旁链监听");
    // Mode 0 is accepted even while muted, so the lock only refuses switching an audition on.
    EXPECT_TRUE(setSettingsPath("sidechainAudition", 0, settings, error));

    Settings emergency = unmuted();
    // Set directly on the record because setSettingsPath refuses the emergency path. Either flag
    // alone is enough to lock the audition, with the same message.
    emergency.emergency = true;
    EXPECT_FALSE(setSettingsPath("sidechainAudition", 1, emergency, error));
    EXPECT_EQ(error, "静音锁定期间不能开启旁链监听");
}

TEST(BusJson, HasTheTwentyTwoKeysWithWidenedFloats)
{
    const QJsonObject bus = busJson(BusSettings());
    EXPECT_EQ(bus.size(), 22);
    EXPECT_FALSE(bus.contains("aux"));
    // The fields are floats and JSON numbers are doubles, so 0.7f comes out as 0.699999988079071.
    // Comparing with 0.7 would fail.
    EXPECT_EQ(bus.value("system").toDouble(), 0.699999988079071);
    EXPECT_EQ(bus.value("duckThresholdDb").toDouble(), -32.04119873046875);
    EXPECT_TRUE(bus.value("duckDetector").isDouble());
    EXPECT_TRUE(bus.value("voice").isObject());

    const QJsonObject scene = sceneSettingsJson(Settings());
    // QJsonObject returns its keys sorted, so this list is alphabetical whatever the order of
    // insertion.
    EXPECT_EQ(scene.keys(), (QStringList{"live", "monitor", "schema"}));
    EXPECT_EQ(scene.value("schema").toInt(), 4);
}

TEST(ApplyBus, ReproducesABusExceptTheDuckSwitch)
{
    // The changed fields cover each kind of value: levels, switches, whole numbers, a voice
    // number, a voice switch and one element of a voice array.
    Settings source = unmuted();
    BusSettings &bus = source.live;
    bus.mic = 1.25f;
    bus.master = 0.3f;
    bus.muted = true;
    bus.duck = true;
    bus.duckHoldMs = 77;
    bus.duckDetector = 1;
    bus.voice.gain = 2.5f;
    bus.voice.eqDb[3] = -4.5f;
    bus.voice.limiterTruePeak = true;

    Settings target = unmuted();
    QString error;
    ASSERT_TRUE(applyBusObject(busJson(bus), "live", target, error)) << qPrintable(error);
    BusSettings expected = bus;
    // The source has duck on, but applying a bus leaves it off, just as setting live.duck by path
    // does. All other keys must arrive unchanged.
    expected.duck = false;
    EXPECT_EQ(busJson(target.live), busJson(expected));
    // Only the named bus may be written, so monitor still encodes like a default bus.
    EXPECT_EQ(busJson(target.monitor), busJson(BusSettings()));
}

TEST(ApplyBus, RefusesIncompleteOrExtraKeysWritingNothing)
{
    const QJsonObject complete = busJson(BusSettings());
    QJsonObject lacking = complete;
    lacking.remove("duckDetector");
    QJsonObject extra = complete;
    extra.insert("name", "x");
    QJsonObject voiceLacking = complete;
    // toObject returns a copy, so the shortened voice has to be inserted again to take effect.
    // This shows that completeness is also demanded one level down.
    QJsonObject voice = complete.value("voice").toObject();
    voice.remove("gain");
    voiceLacking.insert("voice", voice);
    QJsonObject voiceNotObject = complete;
    voiceNotObject.insert("voice", 1);

    for (const QJsonObject &bus : {lacking, extra, voiceLacking, voiceNotObject}) {
        Settings settings = unmuted();
        // A marker value: writing the bus before checking its keys would replace it with the mic
        // level from the document.
        settings.monitor.mic = 1.5f;
        QString error;
        EXPECT_FALSE(applyBusObject(bus, "monitor", settings, error));
        EXPECT_EQ(error, "版本 4 总线及处理参数必须完整且无未知字段：monitor");
        EXPECT_EQ(settings.monitor.mic, 1.5f);
    }

    // With the key set complete, the refusal comes from the value itself, and the message is the
    // one a single path gives, with bus and field joined as live.master.
    QJsonObject outOfRange = complete;
    outOfRange.insert("master", 2);
    Settings settings = unmuted();
    QString error;
    EXPECT_FALSE(applyBusObject(outOfRange, "live", settings, error));
    EXPECT_EQ(error, "数值超出范围：live.master");
}

TEST(ScenePreset, SetsThePresetAndKeepsLevelsMutesAndGain)
{
    // The levels, gain and mutes set here must survive the preset; kneeDb is the one changed field
    // that must not.
    Settings settings = unmuted();
    settings.live.mic = 1.7f;
    settings.live.voice.gain = 3;
    settings.live.voice.kneeDb = 11;
    settings.monitor.musicMuted = true;
    settings.outputMuted = true;
    ASSERT_TRUE(applyScenePreset("radio", settings));
    EXPECT_EQ(settings.live.mic, 1.7f);
    EXPECT_EQ(settings.live.voice.gain, 3.0f);
    EXPECT_TRUE(settings.monitor.musicMuted);
    EXPECT_TRUE(settings.outputMuted);
    EXPECT_EQ(settings.live.voice.kneeDb, 6.0f); // back to its default
    // A preset can switch ducking on, although writing live.duck by path leaves it off.
    EXPECT_TRUE(settings.live.duck);
    EXPECT_EQ(settings.live.duckAttenuationDb, -6.0f);
    EXPECT_EQ(settings.live.voice.eqDb, (std::array<float, 6>{-1, 1, 0, 1, 1, -1}));
    // Denoise and the true peak limiter are switched on for the live voice only, so the two buses
    // do not receive identical voices.
    EXPECT_TRUE(settings.live.voice.denoise);
    EXPECT_FALSE(settings.monitor.voice.denoise);
    EXPECT_TRUE(settings.live.voice.limiterTruePeak);
    EXPECT_FALSE(settings.monitor.voice.limiterTruePeak);

    Settings singing = unmuted();
    ASSERT_TRUE(applyScenePreset("singing", singing));
    // Singing is the opposite of radio here: ducking and denoise are off, and reverb is on.
    EXPECT_FALSE(singing.live.duck);
    EXPECT_TRUE(singing.live.voice.reverb);
    EXPECT_FALSE(singing.live.voice.denoise);
    EXPECT_EQ(singing.monitor.voice.preDelayMs, 24.0f);
}

TEST(ScenePreset, UnknownNamesChangeNothing)
{
    // Names are matched with their case, so Radio is unknown although radio is a preset.
    for (const QString name : {"workspace", "custom", "Radio", ""}) {
        Settings settings = unmuted();
        // A known preset such as radio resets kneeDb to 6, so a surviving 11 shows that the reset
        // did not run before the name was checked.
        settings.live.voice.kneeDb = 11;
        EXPECT_FALSE(applyScenePreset(name, settings));
        EXPECT_EQ(settings.live.voice.kneeDb, 11.0f);
    }
}
