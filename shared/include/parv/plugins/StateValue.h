#pragma once

// Checks of a VST3 plug-in's saved state, shared by the engine and the plug-in worker so that both
// sides apply the same rule. Header-only so that every deliverable compiles the one implementation.
// Pure functions: each clears the error text first and writes one message on refusal.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <cmath>

namespace parv::plugins::state {

inline constexpr const char *ReferenceKind = "parv-plugin-state";
inline constexpr const char *ReferencePurpose = "vst3-opaque-state";

inline constexpr qsizetype InlineLimitBytes = 524288;          // 512 KiB, the persisted inline form
inline constexpr qsizetype InlineStreamLimitBytes = 393192;    // largest stream that fits inline
inline constexpr qsizetype NativeStreamLimitBytes = 16777216;  // 16 MiB per stream
inline constexpr qsizetype NativeBase64LimitChars = 22369624;  // Base64 text of 16 MiB
inline constexpr qsizetype NativeJsonLimitBytes = 44739280;    // two streams and the envelope

namespace detail {

inline bool hasExactlyStreams(QJsonObject const &object)
{
    return object.size() == 2 && object.contains(QLatin1String("component"))
        && object.contains(QLatin1String("controller"));
}

// Canonical standard Base64 of at most maxBytes decoded bytes: decoding stops at the first invalid
// character and re-encoding must give back exactly the same text.
inline bool canonicalBase64(QByteArray const &text, qsizetype maxBytes)
{
    auto const decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return false;
    return decoded.decoded.size() <= maxBytes && decoded.decoded.toBase64() == text;
}

inline bool isHex(QChar c, bool lower, bool upper)
{
    ushort const u = c.unicode();
    return (u >= '0' && u <= '9') || (lower && u >= 'a' && u <= 'f') || (upper && u >= 'A' && u <= 'F');
}

} // namespace detail

// 32 hexadecimal digits of either case.
inline bool validClassId(QString const &text)
{
    if (text.size() != 32)
        return false;
    for (QChar c : text) {
        if (!detail::isHex(c, true, true))
            return false;
    }
    return true;
}

// The parsed object of an inline state string.
inline bool validateObject(QJsonObject const &object, QString &error)
{
    error.clear();
    if (!detail::hasExactlyStreams(object)) {
        error = QStringLiteral("插件状态必须只包含组件与控制器两项数据流");
        return false;
    }
    for (const char *name : {"component", "controller"}) {
        QJsonValue const stream = object.value(QLatin1String(name));
        if (!stream.isString() || stream.toString().size() > InlineLimitBytes) {
            error = QStringLiteral("插件状态数据流无效或超出上限，已拒绝恢复");
            return false;
        }
    }
    if (QJsonDocument(object).toJson(QJsonDocument::Compact).size() > InlineLimitBytes) {
        error = QStringLiteral("合并后的插件状态超过 512 KiB 持久化上限，保留已有状态");
        return false;
    }
    for (const char *name : {"component", "controller"}) {
        if (!detail::canonicalBase64(object.value(QLatin1String(name)).toString().toLatin1(),
                                     InlineStreamLimitBytes)) {
            error = QStringLiteral("插件状态数据流不是规范的 Base64 编码，已拒绝恢复");
            return false;
        }
    }
    return true;
}

// An inline state string; empty means no state.
inline bool validateJson(QString const &text, QString &error)
{
    error.clear();
    if (text.isEmpty())
        return true;
    if (text.size() > InlineLimitBytes) {
        error = QStringLiteral("插件状态超过 512 KiB 持久化上限，保留已有状态");
        return false;
    }
    QByteArray const utf8 = text.toUtf8();
    if (utf8.size() > InlineLimitBytes) {
        error = QStringLiteral("插件状态的 UTF-8 数据超过 512 KiB 持久化上限，保留已有状态");
        return false;
    }
    QJsonParseError parse{};
    QJsonDocument const document = QJsonDocument::fromJson(utf8, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("插件状态不是 JSON 对象，已拒绝恢复");
        return false;
    }
    return validateObject(document.object(), error);
}

// A versioned reference to a blob of the plug-in state store; the store itself is not consulted.
inline bool validateReference(QJsonObject const &record, QString &error)
{
    error.clear();
    QStringList keys = record.keys(); // sorted
    bool const shape = keys == QStringList{"byteLength", "classId", "kind", "purpose", "sha256", "version"}
        && record.value("kind") == QJsonValue(QLatin1String(ReferenceKind))
        && record.value("purpose") == QJsonValue(QLatin1String(ReferencePurpose))
        && record.value("version").isDouble() && record.value("version").toDouble() == 1.0
        && record.value("classId").isString() && validClassId(record.value("classId").toString())
        && record.value("classId").toString() == record.value("classId").toString().toUpper()
        && record.value("sha256").isString() && record.value("byteLength").isDouble();
    if (!shape) {
        error = QStringLiteral("插件状态引用记录无效，已拒绝恢复");
        return false;
    }
    double const length = record.value("byteLength").toDouble();
    if (!std::isfinite(length) || std::floor(length) != length || length < 1
        || length > static_cast<double>(NativeJsonLimitBytes)) {
        error = QStringLiteral("插件状态引用长度无效，已拒绝恢复");
        return false;
    }
    QString const digest = record.value("sha256").toString();
    bool digestOk = digest.size() == 64;
    for (QChar c : digest)
        digestOk = digestOk && detail::isHex(c, true, false);
    if (!digestOk) {
        error = QStringLiteral("插件状态引用摘要无效，已拒绝恢复");
        return false;
    }
    return true;
}

// The "state" of a VST3 effect: an inline string or a reference record.
inline bool validateValue(QJsonValue const &value, QString &error)
{
    error.clear();
    if (value.isString())
        return validateJson(value.toString(), error);
    if (value.isObject())
        return validateReference(value.toObject(), error);
    error = QStringLiteral("插件状态必须是内联字符串或带版本的引用记录");
    return false;
}

// The native state bytes the worker captures and restores; empty means no state.
inline bool validateNativeJson(QByteArray const &bytes, QString &error)
{
    error.clear();
    if (bytes.isEmpty())
        return true;
    if (bytes.size() > NativeJsonLimitBytes) {
        error = QStringLiteral("原生插件状态超过 44,739,280 字节上限，保留已有状态");
        return false;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString const text = decoder(bytes);
    if (decoder.hasError() || bytes.startsWith("\xEF\xBB\xBF") || text.toUtf8() != bytes) {
        error = QStringLiteral("插件状态不是严格的 UTF-8 编码，已拒绝恢复");
        return false;
    }
    QJsonParseError parse{};
    QJsonDocument const document = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()
        || !detail::hasExactlyStreams(document.object())) {
        error = QStringLiteral("原生插件状态必须只包含组件与控制器两项数据流");
        return false;
    }
    // The reader keeps one value of a repeated name; counting the colons outside strings finds it.
    int colons = 0;
    bool inString = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        char const c = bytes.at(i);
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ':') {
            ++colons;
        }
    }
    if (colons != 2) {
        error = QStringLiteral("原生插件状态包含重复字段，已拒绝恢复");
        return false;
    }
    QJsonObject const object = document.object();
    for (const char *name : {"component", "controller"}) {
        QJsonValue const stream = object.value(QLatin1String(name));
        if (!stream.isString() || stream.toString().size() > NativeBase64LimitChars) {
            error = QStringLiteral("原生插件状态数据流无效或超出上限，已拒绝恢复");
            return false;
        }
        QString const streamText = stream.toString();
        QByteArray const latin1 = streamText.toLatin1();
        if (!detail::canonicalBase64(latin1, NativeStreamLimitBytes) || QString::fromLatin1(latin1) != streamText) {
            error = QStringLiteral("原生插件状态数据流必须是规范的 Base64 编码且不超过 16 MiB");
            return false;
        }
    }
    return true;
}

} // namespace parv::plugins::state
