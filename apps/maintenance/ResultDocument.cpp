/*
 * Turns a command's Result into its compact JSON line and exit code, falling back to a fixed
 * failure line with code 1.
 */
#include "ResultDocument.h"

#include <QJsonDocument>
#include <QStringDecoder>

namespace parv::maintenance {

EncodedResult encodeResult(const QString &command, const Result &result, const QJsonObject *extra)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString status = utf8.decode(QByteArrayView(result.status.data(), qsizetype(result.status.size())));
    // The fixed line replaces the whole document, so even a result with ok true then exits with 1.
    if (utf8.hasError())
        return {std::string(EncodingFailedLine), 1};
    // QJsonObject keeps its keys in ascending order, which for these ASCII keys is byte order.
    QJsonObject document{{QStringLiteral("protocol"), QString::fromLatin1(Protocol.data(), qsizetype(Protocol.size()))},
        {QStringLiteral("command"), command}, {QStringLiteral("ok"), result.ok}, {QStringLiteral("status"), status},
        {QStringLiteral("affected"), qint64(result.affected)}};
    if (extra) {
        // insert replaces an existing value, so an extra key equal to a base key such as "status"
        // would override it.
        for (auto it = extra->begin(); it != extra->end(); ++it)
            document.insert(it.key(), it.value());
    }
    const QByteArray bytes = QJsonDocument(document).toJson(QJsonDocument::Compact);
    if (bytes.isEmpty())
        return {std::string(EncodingFailedLine), 1};
    std::string line(bytes.constData(), std::size_t(bytes.size()));
    line.push_back('\n');
    return {std::move(line), result.ok ? 0 : 1};
}

} // namespace parv::maintenance
