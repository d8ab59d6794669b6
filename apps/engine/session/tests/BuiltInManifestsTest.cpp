/*
 * Compares the two effect manifests bundled as Qt resources with the code that has to agree with
 * them. The JSON is read from the resources and then passed to a ModuleRegistry, checked field by
 * field, or compared with what the smart-voice codec and the clip synthesiser produce. The tests
 * share no state, since each reads its manifests again. The clip test also needs the package
 * folder that the build writes, because it opens the clip files on disk.
 */
#include "session/FreeEffectClips.h"
#include "session/ModuleRegistry.h"
#include "effects/pro/SmartVoiceCodec.h"
#include "session/tests/QtPrinters.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

// The bundle lives in a static library: register it explicitly (the macro must stay outside namespaces).
static void initManifestResources() { Q_INIT_RESOURCE(parv_module_manifests); }

namespace {

// Gives an empty object both when the resource cannot be opened and when its text is not a JSON
// object, so callers see a missing manifest as missing values.
QJsonObject readResource(const QString &path)
{
    // Registered on every read, so no test depends on another having run first.
    initManifestResources();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

const QString FreePath = QStringLiteral(":/parv/modules/effects/free/manifest.json");
const QString ProPath = QStringLiteral(":/parv/modules/resources/pro/module-manifest.json");

TEST(BuiltInManifests, PassTheRegistryWithEveryEffectAvailable)
{
    const QJsonObject free = readResource(FreePath);
    const QJsonObject pro = readResource(ProPath);
    // An empty object means the read failed, which is worth telling apart from a refusal by the
    // registry.
    ASSERT_FALSE(free.isEmpty());
    ASSERT_FALSE(pro.isEmpty());

    parv::modules::ModuleRegistry registry;
    QString error;
    ASSERT_TRUE(registry.addManifest(free, {"free.input", "free.stereo_position", "free.equalizer8", "free.voice_delay"},
                                     error))
        << error.toStdString();
    ASSERT_TRUE(registry.addManifest(pro, {"pro.rirezAvede"}, error)) << error.toStdString();

    const QJsonObject catalog = registry.catalog();
    EXPECT_EQ(catalog.value("packages").toObject(),
              (QJsonObject{{"parv.free.effects", "1.0.0"}, {"parv.pro.voice", "1.0.0"}}));
    // The rows must come out in the order of registration: the free manifest's effects as listed
    // there, then the pro one. Swapping the two addManifest calls or the rows of a manifest is
    // therefore a visible change.
    QStringList order;
    for (const QJsonValue &row : catalog.value("effects").toArray()) {
        order << row.toObject().value("typeId").toString();
        EXPECT_EQ(row.toObject().value("available"), QJsonValue(true));
        EXPECT_FALSE(row.toObject().contains("reason"));
    }
    EXPECT_EQ(order, (QStringList{"free.input", "free.stereo_position", "free.equalizer8", "free.voice_delay",
                                  "pro.rirezAvede"}));
}

TEST(BuiltInManifests, CarryTheEventNumbersAndShapesTheGraphReads)
{
    const QJsonArray effects = readResource(FreePath).value("effects").toArray();
    // Effects are picked by position below, 2 for the equalizer and 3 for the delay, so the count
    // has to hold before those positions mean anything.
    ASSERT_EQ(effects.size(), 4);
    const QJsonObject eq = effects.at(2).toObject();
    EXPECT_EQ(eq.value("name"), QJsonValue("八段参数均衡器"));
    const QJsonObject hz = eq.value("parameters").toObject().value("eqHz").toObject();
    EXPECT_EQ(hz.value("eventIdBase"), QJsonValue(102));
    EXPECT_EQ(hz.value("eventStride"), QJsonValue(10));
    EXPECT_EQ(hz.value("length"), QJsonValue(8));
    EXPECT_EQ(hz.value("max"), QJsonValue(19845));
    // Compared as an exact double, so shortening the number in the manifest to 0.7071 would fail.
    EXPECT_EQ(eq.value("defaults").toObject().value("eqQ").toArray().at(0), QJsonValue(0.7071067811865476));
    for (const QJsonValue &effect : effects) {
        EXPECT_EQ(effect.toObject().value("channels").toArray(), (QJsonArray{1, 2}));
        EXPECT_EQ(effect.toObject().value("latencySamples"), QJsonValue(0));
    }
    EXPECT_EQ(effects.at(3).toObject().value("defaults").toObject().value("enabled"), QJsonValue(false));

    const QJsonObject voice = readResource(ProPath).value("effects").toArray().at(0).toObject();
    EXPECT_EQ(voice.value("channels").toArray(), QJsonArray{2});
    // The smart-voice effect must leave the key out altogether; a latency of 0, as the free
    // effects state, would fail here.
    EXPECT_FALSE(voice.contains("latencySamples"));
    EXPECT_EQ(voice.value("defaults").toObject().size(), 40);
    // The expected value is the float 0.8 widened to double, about 0.800000011920929. A plain 0.8
    // in the manifest is a different double and would not match.
    EXPECT_EQ(voice.value("defaults").toObject().value("pitch").toObject().value("minConfidence"),
              QJsonValue(double(0.8f)));
    EXPECT_EQ(voice.value("parameters").toObject().size(), 8);
}

// The manifest is written by hand: its smart-voice defaults must stay what the codec writes for a
// default record switched on, or new smart-voice effects start from values the module never had.
TEST(BuiltInManifests, SmartVoiceDefaultsAreTheCodecsDefaultRecordSwitchedOn)
{
    parv::pro::Settings settings;
    settings.enabled = true;
    const QJsonObject voice = readResource(ProPath).value("effects").toArray().at(0).toObject();
    // Whole objects are compared, so a key missing from the manifest, an extra one or a differing
    // value each fail.
    EXPECT_EQ(voice.value("defaults").toObject(), parv::pro::encodeSettings(settings));
}

TEST(BuiltInManifests, ClipDigestsAndLicencesMatchTheClipsTheProjectSynthesises)
{
    const QJsonArray resources = readResource(FreePath).value("resources").toArray();
    // Asserted before the loop, which uses one index for both the manifest row and the synthesised
    // clip.
    ASSERT_EQ(resources.size(), parv::modules::freeEffectClipCount());
    ASSERT_EQ(resources.size(), 16);

    // The package folder that the build writes beside the engine.
    const QDir package(QFileInfo(QStringLiteral(PARV_ENGINE_EXE)).dir().filePath("../../modules/effects/free"));
    for (int i = 0; i < resources.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject resource = resources.at(i).toObject();
        EXPECT_EQ(resource.value("id"), QJsonValue(QStringLiteral("sfx.%1").arg(i)));
        // Rows 0 to 7 carry the first licence and rows 8 to 15 the second, so inserting a clip in
        // the middle would shift licences as well as ids.
        EXPECT_EQ(resource.value("license"), QJsonValue(i < 8 ? "CC0-1.0" : "Parv-original"));
        EXPECT_EQ(resource.value("path"), QJsonValue(parv::modules::freeEffectClipPath(i)));

        const QByteArray clip = parv::modules::freeEffectClip(i);
        ASSERT_GT(clip.size(), 44);
        EXPECT_TRUE(clip.startsWith("RIFF"));
        // toHex writes lowercase digits and the comparison is by text, so the manifest's digests
        // must be lowercase too.
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(clip, QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(resource.value("sha256"), QJsonValue(digest));

        // The third copy of the clip: the digest ties the manifest to the synthesiser, and this
        // ties the file on disk to the same bytes. A stale package folder fails here even when the
        // digests agree.
        QFile built(package.filePath(resource.value("path").toString()));
        ASSERT_TRUE(built.open(QIODevice::ReadOnly)) << built.fileName().toStdString();
        EXPECT_EQ(built.readAll(), clip);
    }
    // With 16 clips the last valid index is 15; an index just past the end or below zero gives an
    // empty array.
    EXPECT_TRUE(parv::modules::freeEffectClip(16).isEmpty());
    EXPECT_TRUE(parv::modules::freeEffectClip(-1).isEmpty());
}

} // namespace
