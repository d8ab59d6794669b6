/*
 * Builds the JSON objects that new document items start from and holds the helpers that name,
 * patch and order them. The factories write out every member, and makeMix and makeEffect fetch
 * nested defaults from the codecs and default tables rather than repeating them. An effect is made
 * by makeEffect, while defaultEffectStage says where its kind belongs in a chain and moveItem
 * reorders an array already filled.
 */
#include "session/DocumentItems.h"

#include "effects/BusSettings.h"
#include "session/EffectDefaults.h"
#include "session/PayloadChecks.h"
#include "session/VoiceCodec.h"
#include "session/WorkspaceDefaults.h"

#include <QHash>
#include <QJsonArray>
#include <QUuid>

namespace parv::engine {

QJsonObject makeSource(const QString &id, const QString &name)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("kind"), QStringLiteral("device")},
                       {QStringLiteral("identity"), QString()},
                       {QStringLiteral("microphone"), false}};
}

QJsonObject makeChannel(const QString &id, const QString &name)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("icon"), QStringLiteral("input")},
                       {QStringLiteral("sourceIds"), QJsonArray()},
                       {QStringLiteral("gainDb"), 0},
                       {QStringLiteral("muted"), false},
                       {QStringLiteral("effects"), QJsonArray()}};
}

QJsonObject makeSend(const QString &id)
{
    // Both ends start empty, so the send joins no channel to a mix until the caller sets them.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("channelId"), QString()},
                       {QStringLiteral("mixId"), QString()},
                       {QStringLiteral("enabled"), true},
                       {QStringLiteral("gainDb"), 0},
                       {QStringLiteral("muted"), false},
                       {QStringLiteral("effects"), QJsonArray()}};
}

QJsonObject makeMix(const QString &id, const QString &name)
{
    // The encoded BusSettings supply the base and the product defaults are laid over them. Where
    // both have a key the product value wins, so the order matters.
    QJsonObject duckObject = duck(BusSettings());
    const QJsonObject product = productDuckDefaults();
    for (auto it = product.begin(); it != product.end(); ++it)
        duckObject.insert(it.key(), it.value());
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("icon"), QStringLiteral("output")},
                       {QStringLiteral("gainDb"), 0},
                       {QStringLiteral("muted"), false},
                       {QStringLiteral("effects"), QJsonArray()},
                       {QStringLiteral("protection"), productProtectionDefaults()},
                       {QStringLiteral("duck"), duckObject}};
}

QJsonObject makeEffect(const QString &id, const QString &type)
{
    // Kinds beginning with "free." and "pro.rirezAvede" take their defaults from the effect
    // catalogue, whose own build calls this function for the built-in kinds. Those must therefore
    // stay on the other branches.
    QJsonObject parameters;
    if (type == u"voice")
        parameters = encodeVoice(VoiceSettings());
    else if (type == u"gain")
        parameters = QJsonObject{{QStringLiteral("gainDb"), 0}};
    else if (type.startsWith(QLatin1String("free.")) || type == u"pro.rirezAvede")
        parameters = nativeDescription(type).value(QLatin1String("defaults")).toObject();
    else
        parameters = moduleDefaults(type);
    // A "voicechanger" starts switched off, every other kind switched on.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("type"), type},
                       {QStringLiteral("enabled"), type != u"voicechanger"},
                       {QStringLiteral("parameters"), parameters}};
}

QString newId(const QString &prefix)
{
    // The UUID text has 36 characters, so the prefix "send" gives an id of 4 + 1 + 36 = 41, well
    // inside the 96 that the schema allows.
    return prefix + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

void merge(QJsonObject &target, const QJsonObject &patch)
{
    for (auto it = patch.begin(); it != patch.end(); ++it)
        target.insert(it.key(), it.value());
}

bool moveItem(QJsonArray &array, qsizetype at, const QJsonValue &index, QString &error)
{
    // The index is checked before anything is taken out, which keeps the array whole on failure.
    // The position `at` is not checked and must be valid.
    if (!payload::number(index, 0, double(array.size() - 1), error, true))
        return false;
    // The index is the item's place in the finished array: moving 0 to 2 in [a, b, c, d] leaves
    // [b, c, d] and then gives [b, c, a, d].
    const QJsonValue moved = array.takeAt(at);
    array.insert(index.toInteger(), moved);
    return true;
}

int defaultEffectStage(const QString &type)
{
    // The row number is the stage, and nullptr only pads the shorter rows. The table is turned
    // into a hash once, on the first call; "oss.equalizer" sits in the sixth row and so maps to 5.
    static const QHash<QString, int> stages = [] {
        const char *const table[][5] = {
            {"gain", "free.input", nullptr, nullptr, nullptr},
            {"denoise", "oss.denoise", nullptr, nullptr, nullptr},
            {"oss.autogain", nullptr, nullptr, nullptr, nullptr},
            {"pitch", nullptr, nullptr, nullptr, nullptr},
            {"expander", nullptr, nullptr, nullptr, nullptr},
            {"equalizer", "free.equalizer8", "adaptiveeq", "resonance", "oss.equalizer"},
            {"oss.matcher", nullptr, nullptr, nullptr, nullptr},
            {"compressor", "oss.compressor", nullptr, nullptr, nullptr},
            {"deesser", "oss.deesser", nullptr, nullptr, nullptr},
            {"transform", "voicechanger", "stereo", "free.stereo_position", nullptr},
            {"reverb", "oss.reverb", nullptr, nullptr, nullptr},
            {"free.voice_delay", nullptr, nullptr, nullptr, nullptr},
            {"softclip", "oss.limiter", nullptr, nullptr, nullptr},
        };
        QHash<QString, int> result;
        for (int stage = 0; stage < int(std::size(table)); ++stage)
            for (const char *kind : table[stage])
                if (kind)
                    result.insert(QString::fromLatin1(kind), stage);
        return result;
    }();
    // The 13 rows cover stages 0 to 12, so an unlisted kind such as "vst3" goes behind them all. A
    // new row has to raise this fallback too.
    return stages.value(type, 13);
}

} // namespace parv::engine
