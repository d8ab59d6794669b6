/*
 * Assembles the effect catalogue in a fixed order. The built-in package goes into a ModuleRegistry
 * first, then the two manifests, and the registry's rows are marked and followed by rows that
 * never pass through it. If any registration fails, the whole result is replaced by the object
 * from failure(), so a partial catalogue is never returned. sharedEffectCatalog keeps one build
 * for the process.
 */
#include "session/EffectCatalogBuild.h"

#include "session/EffectKinds.h"
#include "session/DocumentItems.h"
#include "session/ModuleParameterMetadata.h"
#include "session/ModulePresets.h"
#include "session/ModuleRegistry.h"
#include "session/OpenSourceDescriptors.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>

// The manifests are compiled into this static library; their bundle must be registered by hand.
static void registerManifestResources() { Q_INIT_RESOURCE(parv_module_manifests); }

namespace parv::engine {
namespace {

struct BuiltIn {
    const char *kind;
    const char *name;
};

// No built-in kind may begin with "free." or "pro.": new effects of those kinds read the catalogue.
constexpr BuiltIn BuiltIns[] = {
    {"stereo", "立体声工具"},   {"expander", "人声扩展器"}, {"equalizer", "参数均衡器"},
    {"compressor", "压缩器"},   {"reverb", "空间混响"},     {"transform", "人声变形"},
    {"adaptiveeq", "自适应曲线 EQ"}, {"softclip", "软削波"}, {"deesser", "去齿音"},
    {"pitch", "音高校正"},      {"denoise", "降噪"},         {"resonance", "智能共振抑制器"},
    {"voice", "原有人声处理链"}, {"gain", "增益"},           {"voicechanger", "变声"},
};

// What a new effect of a built-in kind starts with; never a "free." or "pro." kind, whose defaults
// come from this very catalogue.
QJsonObject newEffectParameters(QString const &kind)
{
    return makeEffect(QString(), kind).value(u"parameters").toObject();
}

// Besides the package this fills compiledKinds with the available kinds, so it has to run before
// the registry is given both.
QJsonObject builtInPackage(QSet<QString> &compiledKinds)
{
    QJsonArray rows;
    for (const BuiltIn &b : BuiltIns) {
        const QString kind = QString::fromUtf8(b.kind);
        session::EffectType type;
        const bool mapped = moduleType(kind, type);
        // "voice" and "gain" are named here because their availability does not depend on
        // moduleType; the chain decoder likewise handles them before asking it.
        const bool available = mapped || kind == u"voice" || kind == u"gain";
        QJsonObject row{{"type", kind},
                        {"typeId", kind},
                        {"contractVersion", 1},
                        {"version", "1"},
                        {"tier", "free"},
                        {"name", QString::fromUtf8(b.name)},
                        {"available", available},
                        {"defaults", newEffectParameters(kind)}};
        // Metadata and presets are looked up only for kinds that moduleType maps, so other rows
        // lack these two keys.
        if (mapped) {
            row.insert("parameters", moduleParameterMetadata(kind));
            row.insert("presets", modulePresets(kind));
        }
        if (available)
            compiledKinds.insert(kind);
        rows.append(row);
    }
    return {{"contractVersion", 1}, {"packageId", "parv.builtin"}, {"version", "1"}, {"effects", rows}};
}

// False without touching error when the file is missing or is no JSON object.
bool registerManifest(modules::ModuleRegistry &registry, QString const &path, QSet<QString> const &kinds,
                      QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject())
        return false;
    return registry.addManifest(document.object(), kinds, error);
}

QJsonObject failure(QString const &error)
{
    // The error is still empty when a manifest could not be opened or parsed, and the general
    // message then stands in.
    return {{"effects", QJsonArray()},
            {"thirdPartyAvailable", false},
            {"error", error.isEmpty() ? QStringLiteral("可信模块清单缺失或损坏") : error}};
}

} // namespace

QJsonArray openSourceEffectCatalog()
{
    QJsonArray rows;
    // "oss.matcher" is left out, as buildEffectCatalog appends it separately after these rows.
    for (const char *kind : {"oss.denoise", "oss.autogain", "oss.equalizer", "oss.compressor", "oss.deesser",
                             "oss.reverb", "oss.limiter"})
        rows.append(openSourceEffectDescriptor(QString::fromLatin1(kind)));
    return rows;
}

QJsonObject buildEffectCatalog(QString const &freeManifestPath, QString const &proManifestPath)
{
    // Has to come before a ":/" path is opened; otherwise the default manifests would not be found
    // and the build would end in failure().
    registerManifestResources();

    QSet<QString> compiledKinds;
    const QJsonObject builtIn = builtInPackage(compiledKinds);
    modules::ModuleRegistry registry;
    QString error;
    if (!registry.addManifest(builtIn, compiledKinds, error))
        return failure(error);

    // The smart-voice manifest is only read once the free effects manifest is in.
    const bool registered =
        registerManifest(registry, freeManifestPath,
                         {"free.input", "free.stereo_position", "free.equalizer8", "free.voice_delay"}, error)
        && registerManifest(registry, proManifestPath, {"pro.rirezAvede"}, error);
    if (!registered)
        return failure(error);

    QJsonObject catalog = registry.catalog();
    QJsonArray effects;
    // Iterating gives copies of the rows, so the changed ones are collected in a new array that
    // replaces the old one at the end.
    for (const QJsonValue &value : catalog.value(u"effects").toArray()) {
        QJsonObject row = value.toObject();
        // The tier is overwritten for every registry row, including those from the second
        // manifest.
        row.insert("tier", "free");
        // Among the registry's rows only "voicechanger" becomes a product entry; all others get an
        // explicit false.
        row.insert("productEntry", row.value(u"typeId") == QJsonValue(QStringLiteral("voicechanger")));
        effects.append(row);
    }
    // These rows are added after the loop above, so they keep the tier and flags of their own
    // descriptors.
    for (const QJsonValue &row : openSourceEffectCatalog())
        effects.append(row);
    effects.append(openSourceEffectDescriptor(QStringLiteral("oss.matcher")));
    // This row comes from no package or manifest, so it carries its tier and product flag itself,
    // and its defaults are empty.
    effects.append(QJsonObject{{"type", "smart"},
                               {"typeId", "smart"},
                               {"name", "智能调音"},
                               {"tier", "free"},
                               {"productEntry", true},
                               {"available", true},
                               {"defaults", QJsonObject()}});
    catalog.insert("effects", effects);
    return catalog;
}

QJsonObject buildEffectCatalog()
{
    return buildEffectCatalog(QStringLiteral(":/parv/modules/effects/free/manifest.json"),
                              QStringLiteral(":/parv/modules/resources/pro/module-manifest.json"));
}

QJsonObject sharedEffectCatalog()
{
    // Built once, then only copied (implicitly shared, never written again).
    static const QJsonObject catalog = buildEffectCatalog();
    // A failed build is kept as well: the error object is then handed out until the process ends.
    // The build must not ask for this catalogue itself, since re-entering the initialisation of a
    // static is undefined behaviour.
    return catalog;
}

} // namespace parv::engine
