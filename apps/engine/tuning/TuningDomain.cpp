// The tuning domain check of a session document. Pure; any thread.

#include "tuning/TuningDomain.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSet>

namespace parv::engine {

namespace tuning {

QJsonObject find(QJsonArray const &array, QString const &id)
{
    // The comparison is between JSON values, so a numeric id 7 does not match the string "7", and
    // an element without an "id" (or one that is no object at all) yields undefined and matches
    // nothing, not even an empty id.
    const QJsonValue wanted(id);
    for (const QJsonValue &element : array) {
        const QJsonObject object = element.toObject();
        if (object.value(QLatin1String("id")) == wanted)
            return object;
    }
    return {};
}

} // namespace tuning

namespace {

// Effects whose influence on the compressor's input the offline render reproduces from the take alone.
bool admittedAheadOfCompressor(QString const &type)
{
    // Built once on first use and only read afterwards, so concurrent callers can share it. The
    // match is exact and case-sensitive; a type missing here is refused.
    static const QSet<QString> admitted{
        QStringLiteral("gain"),          QStringLiteral("expander"),      QStringLiteral("equalizer"),
        QStringLiteral("denoise"),       QStringLiteral("free.input"),    QStringLiteral("free.equalizer8"),
        QStringLiteral("pitch"),         QStringLiteral("transform"),     QStringLiteral("oss.denoise"),
        QStringLiteral("oss.autogain"),  QStringLiteral("oss.equalizer"), QStringLiteral("oss.matcher")};
    return admitted.contains(type);
}

} // namespace

bool validateTuningDomain(QJsonObject const &document, QString const &channelId, QString const &sourceId,
                          QString &error)
{
    // An unknown id gives an empty object instead of an early return, and the checks below then
    // refuse it: an empty source has no "device" kind, an empty channel has no source list equal
    // to the wanted one.
    const QJsonObject channel = tuning::find(document.value(QLatin1String("channels")).toArray(), channelId);
    const QJsonObject source = tuning::find(document.value(QLatin1String("sources")).toArray(), sourceId);

    if (source.value(QLatin1String("kind")) != QJsonValue(QStringLiteral("device"))
        || !source.value(QLatin1String("microphone")).toBool()) {
        error = QStringLiteral("仅支持真实麦克风输入");
        return false;
    }
    // Compares the whole array: ["mic"] passes for "mic", while [], ["mic","music"] and
    // ["mic","mic"] are all refused.
    if (channel.value(QLatin1String("sourceIds")).toArray() != QJsonArray{sourceId}) {
        error = QStringLiteral("当前仅支持单一麦克风通道；多音源求和不能由单源分析推断，请保持原参数");
        return false;
    }
    if (channel.value(QLatin1String("muted")).toBool()) {
        error = QStringLiteral("通道已静音，无法验证调音");
        return false;
    }
    // Chain order matters: the walk ends at the first compressor, so in gain, compressor, reverb
    // the reverb is never looked at. Without a compressor every effect has to pass. The enabled
    // flag is not read, so a switched-off effect counts too.
    for (const QJsonValue &value : channel.value(QLatin1String("effects")).toArray()) {
        const QJsonObject effect = value.toObject();
        const QString type = effect.value(QLatin1String("type")).toString();
        if (type == QLatin1String("compressor") || type == QLatin1String("oss.compressor"))
            break;
        if (!admittedAheadOfCompressor(type)) {
            error = QStringLiteral("压缩器上游含暂不支持的效果 %1；保持原参数，不能假定其检测电平").arg(type);
            return false;
        }
        // A missing parameter object or field reads as an empty string, which means no sidechain.
        const QString sidechain = effect.value(QLatin1String("parameters"))
                                      .toObject()
                                      .value(QLatin1String("sidechainChannelId"))
                                      .toString();
        if (!sidechain.isEmpty()) {
            error = QStringLiteral("外部侧链没有同步证据，保持原参数");
            return false;
        }
    }
    error = QString();
    return true;
}

} // namespace parv::engine
