// The schema-4 bridge: migration of a schema-4 scene, the snapshot back to bus settings, carrying bus
// changes into the document, and schema-4 documents loaded from bytes and files.

#include "effects/BusSettings.h"
#include "session/SettingsPaths.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"
#include "session/tests/SessionTestDocuments.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using parv::BusSettings;
using parv::engine::SessionModel;
using parv::engine::busJson;
using parv::testing::findById;

namespace {

// A complete schema-4 scene with both buses filled in by busJson, so a test can break one field
// and know that the rest is valid.
QJsonObject scene(const BusSettings &monitor = BusSettings(), const BusSettings &live = BusSettings())
{
    return {{"schema", 4}, {"monitor", busJson(monitor)}, {"live", busJson(live)}};
}

// Sets one field of one bus, or removes it when the value is Undefined. The bus object is a copy,
// so it is inserted back into the scene, which is itself passed by value; the caller's scene stays
// as it was.
QJsonObject withBusKey(QJsonObject legacy, const QString &bus, const QString &key, const QJsonValue &value)
{
    QJsonObject object = legacy.value(bus).toObject();
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    legacy.insert(bus, object);
    return legacy;
}

QJsonObject withSchema(const QJsonValue &schema)
{
    QJsonObject legacy = scene();
    legacy.insert("schema", schema);
    return legacy;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed migration the caller
// goes on with whatever output holds.
QJsonObject migrated(const QJsonObject &legacy)
{
    QJsonObject output;
    QString error;
    EXPECT_TRUE(SessionModel::migrateV4(legacy, output, error)) << error.toStdString();
    return output;
}

} // namespace

TEST(MigrateV4, RefusesWhatIsNotASchemaFourScene)
{
    struct Case
    {
        const char *name;
        QJsonObject legacy;
        QString error;
    };
    QJsonObject extra = scene();
    extra.insert("name", "x");
    QJsonObject missing = scene();
    missing.remove("live");
    QJsonObject both = withBusKey(withBusKey(scene(), "monitor", "mic", 3), "live", "duckDetector", 0.5);
    // One fault per row, except the last, which has one in each bus. Together they mark the
    // limits: the schema is exactly 4, a bus is an object with its full key set, mic may not pass
    // 2 while master already fails at 1.5, duckAttackMs 0 and duckReleaseMs 19 are too low, and
    // duckDetector 0.5 is refused. Switches must be real booleans, so 1 does not pass for true.
    const Case cases[] = {
        {"fourth key", extra, "未知字段：name"},
        {"missing bus", missing, "对象缺少必需字段"},
        {"schema 5", withSchema(5), "数值类型或范围无效"},
        {"schema 4.5", withSchema(4.5), "数值类型或范围无效"},
        {"schema string", withSchema("4"), "数值类型或范围无效"},
        {"bus with 21 keys", withBusKey(scene(), "live", "duckDetector", QJsonValue::Undefined),
         "版本 4 总线参数必须完整且无未知字段"},
        {"bus as array", QJsonObject{{"schema", 4}, {"monitor", busJson(BusSettings())}, {"live", QJsonArray()}},
         "版本 4 总线参数必须完整且无未知字段"},
        {"mic above 2", withBusKey(scene(), "live", "mic", 2.0001), "数值类型或范围无效"},
        {"music as text", withBusKey(scene(), "live", "music", "0.5"), "数值类型或范围无效"},
        {"master 1.5", withBusKey(scene(), "live", "master", 1.5), "数值类型或范围无效"},
        {"attack 0", withBusKey(scene(), "live", "duckAttackMs", 0), "数值类型或范围无效"},
        {"release 19", withBusKey(scene(), "live", "duckReleaseMs", 19), "数值类型或范围无效"},
        {"detector 0.5", withBusKey(scene(), "live", "duckDetector", 0.5), "数值类型或范围无效"},
        {"switch as number", withBusKey(scene(), "live", "muted", 1), "开关必须为布尔值"},
        {"monitor reported first", both, "数值类型或范围无效"},
    };
    for (const Case &c : cases) {
        // The marker shows that a refusal leaves the caller's output alone, with no partly
        // migrated document in it.
        QJsonObject output{{"untouched", true}};
        QString error;
        EXPECT_FALSE(SessionModel::migrateV4(c.legacy, output, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(output, (QJsonObject{{"untouched", true}})) << c.name;
    }
}

TEST(MigrateV4, MapsBusesOntoMixesAndSends)
{
    // Levels become decibels as 20 * log10(level): 0.5 gives -6.02 dB, 2 gives +6.02 dB, and 0 has
    // no finite logarithm, so it is stored as a null gain. A bus master lands on the mix, and a
    // source level on the send from that source into the mix.
    BusSettings monitor;
    monitor.master = 0;
    monitor.musicMuted = true;
    BusSettings live;
    live.music = 0.5f;
    live.mic = 2;
    live.duck = true;
    live.voice.limiterTruePeak = true;
    QJsonObject legacy = scene(monitor, live);
    // A whole number written as 4.0 is still schema 4; 4.5 is refused above.
    legacy.insert("schema", 4.0);
    const QJsonObject document = migrated(legacy);

    EXPECT_TRUE(findById(document, "mixes", "mix-monitor").value("gainDb").isNull());
    EXPECT_EQ(findById(document, "sends", "send-music-live").value("gainDb").toDouble(), -6.020599913279624);
    EXPECT_EQ(findById(document, "sends", "send-mic-live").value("gainDb").toDouble(), 20 * std::log10(2.0));
    EXPECT_TRUE(findById(document, "sends", "send-music-monitor").value("muted").toBool());
    const QJsonObject live_mix = findById(document, "mixes", "mix-live");
    // The limiter's ceiling and true-peak switch sit inside the bus's voice settings in schema 4,
    // but belong to the mix's protection in the new document.
    EXPECT_EQ(live_mix.value("protection").toObject(),
              (QJsonObject{{"enabled", true}, {"ceilingDb", double(live.voice.limiterCeilingDb)}, {"releaseMs", 80},
                           {"truePeak", true}, {"lookaheadMs", 2}}));
    EXPECT_EQ(live_mix.value("duck").toObject().size(), 12);
    EXPECT_TRUE(live_mix.value("duck").toObject().value("enabled").toBool());
    EXPECT_EQ(live_mix.value("duck").toObject().value("triggerChannelId").toString(), "channel-mic");
    EXPECT_EQ(document.value("sends").toArray().size(), 8);
    // The voice settings become an effect on the microphone's send, which lets the monitor and
    // live mixes keep different ones.
    const QJsonArray voice = findById(document, "sends", "send-mic-monitor").value("effects").toArray();
    ASSERT_EQ(voice.size(), 1);
    EXPECT_EQ(voice[0].toObject().value("id").toString(), "voice-monitor");
    EXPECT_EQ(voice[0].toObject().value("parameters").toObject(), busJson(monitor).value("voice").toObject());
    // Schema 4 has just the monitor and live buses, so the capture mix keeps its default form.
    EXPECT_EQ(findById(document, "mixes", "mix-capture"), findById(SessionModel::defaults(), "mixes", "mix-capture"));
}

TEST(MigrateV4, AnInaudibleLevelLandsOnTheGainFloorAndZeroIsSilence)
{
    // An in-range level whose decibels fall below the document's floor is written as the floor.
    struct Case
    {
        double level;
        QJsonValue gainDb;
    };
    // 1e-7 would be -140 dB and is raised to -120. Levels pass through a float, and 1e-6 as a
    // float is a hair below 1e-6, so it also needs the floor to come out as exactly -120. 1e-5 is
    // about -100 dB and is kept, with the float's rounding included in the expected value.
    const Case cases[] = {
        {1e-7, -120.0},
        {1e-6, -120.0},
        {0.0, QJsonValue(QJsonValue::Null)},
        {1e-5, 20 * std::log10(double(1e-5f))},
    };
    for (const Case &c : cases) {
        const QJsonObject document = migrated(withBusKey(scene(), "live", "music", c.level));
        EXPECT_EQ(findById(document, "sends", "send-music-live").value("gainDb"), c.gainDb) << c.level;
        QString error;
        // Loading applies the document's own checks, so this proves that the migrated gain is one
        // the document accepts.
        SessionModel model;
        EXPECT_TRUE(model.load(document, error)) << error.toStdString();
    }
}

// Going back, the gains of a channel and its send are added in decibels and turned into one bus
// level, which is then limited to the old range. Here +6 and +6 give 12 dB, a level of 3.98, cut
// to mic's 2; the live mix's +3 dB is 1.41, cut to master's 1.
TEST(LegacySnapshot, FoldsGainsAndClampsLevels)
{
    using namespace parv::testing;
    QJsonObject document = SessionModel::defaults();
    document = withItem(document, "mixes", 2, [](QJsonObject &mix) { mix.insert("gainDb", 3); });
    document = withItem(document, "channels", 0, [](QJsonObject &channel) { channel.insert("gainDb", 6); });
    document = withArray(document, "sends", [](QJsonArray &sends) {
        for (qsizetype i = 0; i < sends.size(); ++i) {
            QJsonObject send = sends.at(i).toObject();
            if (send.value("id") == "send-mic-live")
                send.insert("gainDb", 6);
            if (send.value("id") == "send-music-live")
                send.insert("enabled", false);
            if (send.value("id") == "send-mic-live") {
                QJsonArray effects = send.value("effects").toArray();
                QJsonObject voice = effects.at(0).toObject();
                voice.insert("enabled", false);
                effects.replace(0, voice);
                send.insert("effects", effects);
            }
            sends.replace(i, send);
        }
    });
    SessionModel model;
    QString error;
    ASSERT_TRUE(model.load(document, error)) << error.toStdString();
    const QJsonObject snapshot = model.legacySnapshot(scene());
    const QJsonObject live = snapshot.value("live").toObject();
    EXPECT_EQ(live.value("master").toDouble(), 1.0);
    EXPECT_EQ(live.value("mic").toDouble(), 2.0);
    EXPECT_EQ(live.value("music").toDouble(), 0.5);
    EXPECT_TRUE(live.value("musicMuted").toBool()) << "a disabled send reports its level but mutes";
    EXPECT_FALSE(live.value("voice").toObject().value("enabled").toBool());
    EXPECT_TRUE(snapshot.value("monitor").toObject().value("voice").toObject().value("enabled").toBool());
    EXPECT_EQ(snapshot.value("schema").toInt(), 4);

    // Without "mix-live" the live bus is muted and its sources silent.
    QJsonObject noLive = withArray(SessionModel::defaults(), "mixes", [](QJsonArray &mixes) { mixes.removeAt(2); });
    // The sends into the removed mix go too, so that none is left pointing at an id that no longer
    // exists. Walking backwards keeps the indexes still to be visited valid after removeAt().
    noLive = withArray(noLive, "sends", [](QJsonArray &sends) {
        for (qsizetype i = sends.size() - 1; i >= 0; --i)
            if (sends.at(i).toObject().value("mixId") == "mix-live")
                sends.removeAt(i);
    });
    SessionModel withoutLive;
    ASSERT_TRUE(withoutLive.load(noLive, error)) << error.toStdString();
    const QJsonObject muted = withoutLive.legacySnapshot(scene()).value("live").toObject();
    EXPECT_TRUE(muted.value("muted").toBool());
    for (const char *word : {"mic", "music", "system", "effects"}) {
        EXPECT_EQ(muted.value(word).toDouble(), 0.0) << word;
        EXPECT_TRUE(muted.value(QString(word) + "Muted").toBool()) << word;
    }
}

TEST(UpdateLegacy, CarriesOnlyWhatChanged)
{
    SessionModel model;
    QString error;
    ASSERT_TRUE(model.load(migrated(scene()), error)) << error.toStdString();
    // The user edits a send in the document.
    QJsonObject edited = parv::testing::withArray(model.document(), "sends", [](QJsonArray &sends) {
        for (qsizetype i = 0; i < sends.size(); ++i) {
            QJsonObject send = sends.at(i).toObject();
            if (send.value("id") == "send-music-monitor")
                send.insert("gainDb", -3);
            sends.replace(i, send);
        }
    });
    ASSERT_TRUE(model.load(edited, error));

    BusSettings live;
    live.master = 0.5f;
    // updateLegacy compares the new scene with the previous one, its last argument, and carries
    // over the differences. The monitor's music level is the same in both, so the user's -3 dB
    // survives, while the changed live master is written.
    ASSERT_TRUE(model.updateLegacy(scene(BusSettings(), live), error, scene())) << error.toStdString();
    EXPECT_EQ(findById(model.document(), "mixes", "mix-live").value("gainDb").toDouble(), 20 * std::log10(0.5));
    EXPECT_EQ(findById(model.document(), "sends", "send-music-monitor").value("gainDb").toDouble(), -3.0);

    // Without a previous scene every matched mix and send is overwritten; "mix-capture" never is.
    const QJsonObject capture = findById(model.document(), "mixes", "mix-capture");
    ASSERT_TRUE(model.updateLegacy(scene(BusSettings(), live), error, QJsonObject()));
    // The default music level of 0.5 comes back as -6.02 dB, replacing the -3 dB edit.
    EXPECT_EQ(findById(model.document(), "sends", "send-music-monitor").value("gainDb").toDouble(), -6.020599913279624);
    EXPECT_EQ(findById(model.document(), "mixes", "mix-capture"), capture);

    // A refused scene leaves the document as it was.
    const QJsonObject before = model.document();
    EXPECT_FALSE(model.updateLegacy(withBusKey(scene(), "live", "mic", 5), error, scene()));
    EXPECT_EQ(error, "数值类型或范围无效");
    EXPECT_EQ(model.document(), before);
}

TEST(UpdateLegacy, AnInRangeLevelBelowTheFloorIsAccepted)
{
    // The fault this mends: a tiny level made a gain below the floor, so updateLegacy refused it.
    SessionModel model;
    QString error;
    BusSettings live;
    // 20 * log10(1e-7) is -140 dB, so the expected -120 can only come from the floor.
    live.music = 1e-7f;
    ASSERT_TRUE(model.updateLegacy(scene(BusSettings(), live), error, scene())) << error.toStdString();
    EXPECT_EQ(findById(model.document(), "sends", "send-music-live").value("gainDb").toDouble(), -120.0);
}

TEST(UpdateLegacy, ALevelSetFoldsBackThroughTheDocumentsChannel)
{
    // The send carries the level on top of whatever gain the document's channel has, so the document
    // plays, stores and restores the level that was set.
    const double factory = -1.938200260161128; // the starter and scene templates' channel gain
    struct Case
    {
        const char *name;
        QJsonValue channelDb;
        float level;
        double folded; // below 0: the level cannot be carried
    };
    // The send gain is the level in decibels minus the channel gain. With the template's -1.94 dB,
    // level 1.25 (+1.94 dB) needs a send of +3.88 dB, and level 2 needs +7.96. At -10 dB, level 2
    // would need +16.02, past the +12 limit, so it is refused. At +18 dB, 1e-6 would need -138;
    // held at -120, it folds back to -102 dB. A silent channel has no gain to subtract, so the
    // send gets the plain +1.94 dB and the folded level stays 0.
    const Case cases[] = {
        {"template channel", factory, 1.25f, 1.25},
        {"template channel, silence", factory, 0.0f, 0.0},
        {"template channel, full level", factory, 2.0f, 2.0},
        {"boosted channel", 6.0, 0.5f, 0.5},
        {"send would pass +12 dB: refused, the document stays", -10.0, 2.0f, -1.0},
        {"send would pass the floor: held there", 18.0, 1e-6f, std::pow(10.0, -102.0 / 20)},
        {"silent channel: the migrated send gain", QJsonValue(QJsonValue::Null), 1.25f, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject document = parv::testing::withArray(SessionModel::defaults(), "channels", [&](QJsonArray &channels) {
            for (qsizetype i = 0; i < channels.size(); ++i) {
                QJsonObject channel = channels.at(i).toObject();
                if (channel.value("id") == "channel-mic")
                    channel.insert("gainDb", c.channelDb);
                channels.replace(i, channel);
            }
        });
        SessionModel model;
        QString error;
        ASSERT_TRUE(model.load(document, error)) << error.toStdString();
        BusSettings live;
        live.mic = c.level;
        if (c.folded < 0) {
            EXPECT_FALSE(model.updateLegacy(scene(BusSettings(), live), error, scene()));
            EXPECT_EQ(error, "当前通道增益下无法达到该电平，请先调高通道增益");
            EXPECT_EQ(model.document(), parv::testing::loaded(document));
            continue;
        }
        ASSERT_TRUE(model.updateLegacy(scene(BusSettings(), live), error, scene())) << error.toStdString();

        const QJsonValue sendDb = findById(model.document(), "sends", "send-mic-live").value("gainDb");
        // Level 0 is stored as null, true silence, and not as the -120 dB floor.
        if (c.level == 0.0f) {
            EXPECT_TRUE(sendDb.isNull());
        } else {
            EXPECT_GE(sendDb.toDouble(), -120.0);
            EXPECT_LE(sendDb.toDouble(), 12.0);
        }
        if (c.channelDb.isNull())
            EXPECT_EQ(sendDb.toDouble(), 20 * std::log10(double(c.level)));
        const double folded = model.legacySnapshot(scene()).value("live").toObject().value("mic").toDouble();
        // The tolerance scales with the expected level, so an expected 0 must be met exactly and a
        // near-zero answer does not pass for the tiny floor case.
        EXPECT_NEAR(folded, c.folded, 1e-6 * c.folded);
        // Untouched sends keep their gains.
        EXPECT_EQ(findById(model.document(), "sends", "send-mic-monitor").value("gainDb").toDouble(), 0.0);
    }
}

TEST(LoadSchemaFour, BytesAndFilesConvertWithABackup)
{
    const QJsonObject legacy = scene();
    const QByteArray bytes = QJsonDocument(legacy).toJson(QJsonDocument::Compact);
    SessionModel model;
    QString error;
    ASSERT_TRUE(model.loadBytes(bytes, error)) << error.toStdString();
    EXPECT_EQ(model.document().value("schema").toInt(), 5);

    QTemporaryDir dir;
    const QString path = dir.filePath("scene.json");
    // The QFile goes out of scope when the lambda returns, which closes it and flushes the bytes
    // before the path is read.
    const auto write = [](const QString &file, const QByteArray &content) {
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(content);
    };
    const auto read = [](const QString &file) {
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        return in.readAll();
    };
    write(path, bytes);
    SessionModel fromFile;
    ASSERT_TRUE(fromFile.loadFile(path, error)) << error.toStdString();
    // The backup keeps the original bytes unchanged next to the file, and the file itself is
    // rewritten with the converted document.
    EXPECT_EQ(read(path + ".v4.bak"), bytes);
    EXPECT_EQ(read(path), QJsonDocument(fromFile.document()).toJson(QJsonDocument::Compact));
    // A second load neither needs nor changes the backup.
    ASSERT_TRUE(fromFile.loadFile(path, error));
    EXPECT_EQ(read(path + ".v4.bak"), bytes);

    // A different backup refuses the conversion and changes nothing.
    const QString other = dir.filePath("other.json");
    write(other, bytes);
    // Converting here would mean replacing a backup with other content. The load is refused
    // instead, with both files and the model's starting document left as they were.
    write(other + ".v4.bak", "different");
    SessionModel refused;
    const QJsonObject before = refused.document();
    EXPECT_FALSE(refused.loadFile(other, error));
    EXPECT_EQ(error, "迁移备份已存在且内容不同，原配置保持不变");
    EXPECT_EQ(read(other), bytes);
    EXPECT_EQ(read(other + ".v4.bak"), "different");
    EXPECT_EQ(refused.document(), before);
}
