/*
 * Pins down the effect catalogue in its JSON form: the order of the rows, the keys of each shape
 * of row, and the defaults, presets and parameter ranges they carry. Rows come from the built-in
 * effects, two package manifests and the open-source descriptors, followed by a plain product
 * entry. Most tests read the shared catalogue; the failure test builds its own from given manifest
 * paths, since one broken manifest must turn the whole result into an error object.
 */
#include "effects/VoiceSettings.h"
#include "session/EffectCatalogBuild.h"
#include "session/EffectDefaults.h"
#include "session/ModuleParameterMetadata.h"
#include "session/ModulePresets.h"
#include "session/OpenSourceDescriptors.h"
#include "session/VoiceChangerParameters.h"
#include "session/VoiceCodec.h"
#include "session/tests/QtPrinters.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <thread>

using namespace parv::engine;

namespace {

// Paths inside the Qt resource system, not on disk; they open only after the bundle holding them
// was registered.
const QString FreePath = QStringLiteral(":/parv/modules/effects/free/manifest.json");
const QString ProPath = QStringLiteral(":/parv/modules/resources/pro/module-manifest.json");

// Returns the first row with that type ID. A missing row gives an empty object instead of a crash,
// so a comparison with real values then fails and shows it.
QJsonObject row(const QJsonObject &catalog, const QString &typeId)
{
    for (const QJsonValue &r : catalog.value("effects").toArray())
        if (r.toObject().value("typeId").toString() == typeId)
            return r.toObject();
    return {};
}

QJsonObject readManifest(const QString &path)
{
    buildEffectCatalog(); // registers the resource bundle
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

TEST(EffectCatalog, RowsInTheirOrderWithTheirShapes)
{
    const QJsonObject catalog = sharedEffectCatalog();
    // A failed build also returns an object, one with an error entry and no rows, so stop here
    // with its text instead of failing in the many checks below.
    ASSERT_FALSE(catalog.contains("error")) << catalog.value("error").toString().toStdString();
    // keys() returns the names sorted, so the expected lists here and below must be in
    // alphabetical order, and an added or dropped key breaks the equality.
    EXPECT_EQ(catalog.keys(), (QStringList{"contractVersion", "effects", "packages", "thirdPartyAvailable"}));
    EXPECT_EQ(catalog.value("contractVersion"), QJsonValue(1));
    EXPECT_EQ(catalog.value("thirdPartyAvailable"), QJsonValue(false));
    EXPECT_EQ(catalog.value("packages").toObject(),
              (QJsonObject{{"parv.builtin", "1"}, {"parv.free.effects", "1.0.0"}, {"parv.pro.voice", "1.0.0"}}));

    const QStringList registryWithMetadata{"available", "contractVersion", "defaults", "name", "packageId",
                                           "parameters", "presets", "productEntry", "tier", "type", "typeId",
                                           "version"};
    const QStringList registryPlain{"available", "contractVersion", "defaults", "name", "packageId",
                                    "productEntry", "tier", "type", "typeId", "version"};
    const QStringList freeRow{"algorithm", "available", "channels", "contractVersion", "defaults", "latencySamples",
                              "name", "packageId", "parameters", "productEntry", "resourceIds", "sampleRates",
                              "sidechain", "stateVersion", "tier", "type", "typeId", "uiEntry", "version"};
    QStringList proRow = freeRow;
    proRow.removeAll("latencySamples");
    const QStringList descriptorRow{"available", "contractVersion", "defaultProfileVersion", "defaults", "name",
                                    "parameterOrder", "parameters", "presets", "productEntry", "tier", "type",
                                    "typeId", "upstreamDefaults", "version"};
    const QStringList productRow{"available", "defaults", "name", "productEntry", "tier", "type", "typeId"};

    // The position matters as much as the content: rows 0 to 14 are built in, 15 to 18 come from
    // the free manifest, 19 from the smart-voice manifest, 20 to 27 are descriptor rows and 28 is
    // the product entry. The checks below use these bounds, so a row inserted here moves them.
    const struct {
        const char *typeId;
        const char *name;
        const QStringList *keys;
        bool productEntry;
    } golden[] = {
        {"stereo", "立体声工具", &registryWithMetadata, false},
        {"expander", "人声扩展器", &registryWithMetadata, false},
        {"equalizer", "参数均衡器", &registryWithMetadata, false},
        {"compressor", "压缩器", &registryWithMetadata, false},
        {"reverb", "空间混响", &registryWithMetadata, false},
        {"transform", "人声变形", &registryWithMetadata, false},
        {"adaptiveeq", "自适应曲线 EQ", &registryWithMetadata, false},
        {"softclip", "软削波", &registryWithMetadata, false},
        {"deesser", "去齿音", &registryWithMetadata, false},
        {"pitch", "音高校正", &registryWithMetadata, false},
        {"denoise", "降噪", &registryWithMetadata, false},
        {"resonance", "智能共振抑制器", &registryWithMetadata, false},
        {"voice", "原有人声处理链", &registryPlain, false},
        {"gain", "增益", &registryPlain, false},
        {"voicechanger", "变声", &registryWithMetadata, true},
        {"free.input", "输入增益与低切", &freeRow, false},
        {"free.stereo_position", "声像与立体声平衡", &freeRow, false},
        {"free.equalizer8", "八段参数均衡器", &freeRow, false},
        {"free.voice_delay", "人声延迟", &freeRow, false},
        {"pro.rirezAvede", "智能人声", &proRow, false},
        {"oss.denoise", "降噪", &descriptorRow, true},
        {"oss.autogain", "自动增益", &descriptorRow, true},
        {"oss.equalizer", "参数均衡", &descriptorRow, true},
        {"oss.compressor", "压缩", &descriptorRow, true},
        {"oss.deesser", "去齿音", &descriptorRow, true},
        {"oss.reverb", "混响", &descriptorRow, true},
        {"oss.limiter", "限幅", &descriptorRow, true},
        {"oss.matcher", "参考音色匹配", &descriptorRow, false},
        {"smart", "智能调音", &productRow, true},
    };
    const QJsonArray effects = catalog.value("effects").toArray();
    // Must stop the test on a mismatch, because the loop indexes golden by the position in the
    // catalogue and more rows would read past its end.
    ASSERT_EQ(effects.size(), int(std::size(golden)));
    for (int i = 0; i < effects.size(); ++i) {
        const QJsonObject r = effects.at(i).toObject();
        SCOPED_TRACE(golden[i].typeId);
        EXPECT_EQ(r.value("typeId"), QJsonValue(golden[i].typeId));
        EXPECT_EQ(r.value("type"), QJsonValue(golden[i].typeId));
        EXPECT_EQ(r.value("name"), QJsonValue(QString::fromUtf8(golden[i].name)));
        EXPECT_EQ(r.keys(), *golden[i].keys);
        EXPECT_EQ(r.value("productEntry"), QJsonValue(golden[i].productEntry));
        EXPECT_EQ(r.value("tier"), QJsonValue("free"));
        EXPECT_EQ(r.value("available"), QJsonValue(true));
        EXPECT_FALSE(r.contains("reason"));
        // Package rows end at index 19. From 20 on a row has no packageId, and the product entry
        // at 28 has no contractVersion either.
        if (i < 20) {
            EXPECT_EQ(r.value("contractVersion"), QJsonValue(1));
            EXPECT_EQ(r.value("packageId"),
                      QJsonValue(i < 15 ? "parv.builtin" : i < 19 ? "parv.free.effects" : "parv.pro.voice"));
        }
    }
    // The LSP-backed rows are their descriptors exactly.
    for (int i = 20; i < 28; ++i)
        EXPECT_EQ(effects.at(i).toObject(),
                  openSourceEffectDescriptor(effects.at(i).toObject().value("typeId").toString()));
    // One fewer than the eight oss rows above: having a descriptor does not by itself put an
    // effect in this list.
    EXPECT_EQ(openSourceEffectCatalog().size(), 7);
    // Present but empty: an absent key would give an undefined value, which does not equal an
    // empty object.
    EXPECT_EQ(effects.at(28).toObject().value("defaults"), QJsonValue(QJsonObject()));
}

TEST(EffectCatalog, BuiltInRowsCarryDefaultsMetadataAndPresets)
{
    const QJsonObject catalog = sharedEffectCatalog();
    EXPECT_EQ(row(catalog, "gain").value("defaults"), QJsonValue(QJsonObject{{"gainDb", 0}}));
    EXPECT_EQ(row(catalog, "voice").value("defaults").toObject(), encodeVoice(parv::VoiceSettings{}));
    for (const char *kind : {"stereo", "expander", "equalizer", "compressor", "reverb", "transform", "adaptiveeq",
                             "softclip", "deesser", "pitch", "denoise", "resonance", "voicechanger"}) {
        SCOPED_TRACE(kind);
        const QJsonObject r = row(catalog, kind);
        EXPECT_EQ(r.value("defaults").toObject(), moduleDefaults(kind));
        EXPECT_EQ(r.value("presets").toArray(), modulePresets(kind));
        EXPECT_EQ(r.value("parameters").toObject(), moduleParameterMetadata(kind));
        // Equal key sets in both directions: a new default without metadata fails, and so does
        // metadata for a parameter that has no default. The comparison above cannot show this,
        // since it only holds the row against its own metadata source.
        EXPECT_EQ(r.value("parameters").toObject().keys(), moduleDefaults(kind).keys());
    }
    EXPECT_EQ(row(catalog, "voicechanger").value("parameters").toObject(), voiceChangerParameterMetadata());

    const QJsonObject resonance = row(catalog, "resonance").value("parameters").toObject();
    const QJsonObject nodes = resonance.value("nodes").toObject();
    // The list of nodes varies in size, so it is described by minItems and maxItems (0 to 8),
    // where a fixed array such as eqQ has a length (6).
    EXPECT_FALSE(nodes.contains("length"));
    EXPECT_EQ(nodes.value("minItems"), QJsonValue(0));
    EXPECT_EQ(nodes.value("maxItems"), QJsonValue(8));
    EXPECT_EQ(nodes.value("frequencyHz"), QJsonValue(QJsonObject{{"min", 20}, {"max", 20000}}));
    EXPECT_EQ(nodes.value("q"), QJsonValue(QJsonObject{{"min", 0.3}, {"max", 18}}));
    EXPECT_EQ(resonance.value("mode").toObject().value("max"), QJsonValue(1));
    EXPECT_EQ(resonance.value("strength").toObject().value("max"), QJsonValue(10));
    EXPECT_EQ(resonance.value("outputDb").toObject().value("max"), QJsonValue(24));
    EXPECT_EQ(resonance.value("sidechainChannelId").toObject(),
              (QJsonObject{{"default", ""}, {"type", "string"}}));

    const auto record = [&](const char *kind, const char *key) {
        return row(catalog, kind).value("parameters").toObject().value(key).toObject();
    };
    EXPECT_EQ(record("denoise", "mode").value("max"), QJsonValue(1));
    EXPECT_EQ(record("stereo", "mode").value("max"), QJsonValue(5));
    // Both kinds have a parameter named wet, but of the two only transform's has the mark, so the
    // record has to depend on the kind and not just on the name.
    EXPECT_EQ(record("transform", "wet").value("sharedWithAdjacentPitch"), QJsonValue(true));
    EXPECT_FALSE(record("stereo", "wet").contains("sharedWithAdjacentPitch"));
    EXPECT_EQ(record("equalizer", "eqQ"),
              (QJsonObject{{"min", 0.1}, {"max", 18}, {"unit", ""}, {"type", "array"}, {"length", 6},
                           {"default", moduleDefaults("equalizer").value("eqQ")}}));
    EXPECT_EQ(record("equalizer", "linearPhase"), (QJsonObject{{"default", false}, {"type", "boolean"}}));
    EXPECT_EQ(record("compressor", "makeupGain").value("unit"), QJsonValue("linear"));
    EXPECT_EQ(record("deesser", "deessBandwidthOct").value("unit"), QJsonValue("oct"));
    EXPECT_EQ(record("pitch", "notes").value("length"), QJsonValue(12));
}

// Replaces the manifests by broken ones, one at a time and then both. The order of loading decides
// which message appears: the free package first, smart voice second.
TEST(EffectCatalog, FailureFormsNameTheFirstBrokenManifest)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file is closed when the lambda returns, which writes out the buffered data; without that
    // the catalogue could read an incomplete manifest.
    const auto write = [&](const char *name, const QByteArray &text) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return file.fileName();
    };
    // Valid in itself: only the package name collides with that of the built-in rows, which are
    // registered already.
    QJsonObject builtinClash = readManifest(FreePath);
    builtinClash.insert("packageId", "parv.builtin");
    QJsonObject badEffect = readManifest(FreePath);
    // JSON values are copies, so the change has to travel back outwards: first into effects, then
    // effects into badEffect. Leaving out one step would keep the manifest valid.
    QJsonArray effects = badEffect.value("effects").toArray();
    QJsonObject first = effects.at(0).toObject();
    // Differs from the accepted "free" only by its capital letter, so the tier must be matched
    // with regard to case.
    first.insert("tier", "Free");
    effects[0] = first;
    badEffect.insert("effects", effects);

    const QString missing = dir.filePath("missing.json");
    const QString garbage = write("garbage.json", "{not json");
    const QString array = write("array.json", "[]");
    const QString clash = write("clash.json", QJsonDocument(builtinClash).toJson());
    const QString tier = write("tier.json", QJsonDocument(badEffect).toJson());
    const struct {
        const char *what;
        QString free;
        QString pro;
        const char *error;
    } cases[] = {
        {"free manifest missing", missing, ProPath, "可信模块清单缺失或损坏"},
        {"free manifest unparsable", garbage, ProPath, "可信模块清单缺失或损坏"},
        {"free manifest not an object", array, ProPath, "可信模块清单缺失或损坏"},
        {"smart-voice manifest missing", FreePath, missing, "可信模块清单缺失或损坏"},
        {"free manifest claims the built-in package", clash, ProPath, "模块包已注册"},
        {"free manifest refused by the registry", tier, ProPath, "效果标识、版本、权益或默认状态无效或重复"},
        // The smart-voice manifest is never read after the free one failed.
        {"both broken", clash, garbage, "模块包已注册"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The whole object is compared: after a failure no rows remain from packages registered
        // before it, and neither packages nor contractVersion is present.
        EXPECT_EQ(buildEffectCatalog(c.free, c.pro),
                  (QJsonObject{{"effects", QJsonArray()},
                               {"thirdPartyAvailable", false},
                               {"error", QString::fromUtf8(c.error)}}));
    }
    EXPECT_FALSE(buildEffectCatalog(FreePath, ProPath).contains("error"));
}

TEST(EffectCatalog, ConcurrentFirstCallersShareOneCatalogue)
{
    QJsonObject a;
    QJsonObject b;
    std::thread first([&] { a = sharedEffectCatalog(); });
    std::thread second([&] { b = sharedEffectCatalog(); });
    first.join();
    second.join();
    EXPECT_EQ(a, b);
    // 29 rows, as in the golden list: two equal but failed results would pass the comparison
    // alone.
    EXPECT_EQ(a.value("effects").toArray().size(), 29);
}
