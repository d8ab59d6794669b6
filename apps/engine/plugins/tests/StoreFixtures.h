#pragma once

// Fixtures of the plug-in state tests: native states of an exact size and a private folder.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace parv::plugins::testing {

inline constexpr const char *ClassA = "0123456789ABCDEF0123456789ABCDEF";
inline constexpr const char *ClassB = "FEDCBA9876543210FEDCBA9876543210";

// Valid native state JSON of exactly size bytes (at least 32); seed varies the content. Large states
// fill both streams, as no stream may pass 16 MiB.
inline QByteArray nativeState(qsizetype size, char seed = 'a')
{
    const qsizetype room = size - 32; // {"component":"","controller":""}
    auto stream = [&](qsizetype chars, int salt) {
        const qsizetype rawBytes = (chars / 4) * 3;
        QByteArray raw(rawBytes, Qt::Uninitialized);
        for (qsizetype i = 0; i < rawBytes; ++i)
            raw[i] = char(seed + i * 7 + salt);
        return raw.toBase64();
    };
    const QByteArray component = stream(room > 8000000 ? room / 2 : room, 0);
    const QByteArray controller = stream(room > 8000000 ? room - component.size() : 0, 1);
    QByteArray out = "{\"component\":\"" + component + "\",\"controller\":\"" + controller + "\"";
    out += QByteArray(size - out.size() - 1, ' '); // JSON whitespace pads the rest
    out += '}';
    return out;
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return permissions == QFile::Permissions{} || file.setPermissions(permissions);
}

inline QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace parv::plugins::testing
