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

// Valid native state JSON of exactly size bytes (at least 32); seed varies the content.
inline QByteArray nativeState(qsizetype size, char seed = 'a')
{
    const QByteArray head = "{\"component\":\"";
    const QByteArray tail = "\",\"controller\":\"\"}";
    const qsizetype room = size - head.size() - tail.size();
    const qsizetype rawBytes = (room / 4) * 3;
    QByteArray raw(rawBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < rawBytes; ++i)
        raw[i] = char(seed + i * 7);
    QByteArray out = head + raw.toBase64() + "\"";
    out += QByteArray(size - out.size() - (tail.size() - 1), ' '); // JSON whitespace pads the rest
    out += tail.mid(1);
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
