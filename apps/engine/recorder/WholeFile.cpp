/*
 * Reads a file into memory or replaces its content in one call, through a QFile that closes when
 * the function returns.
 */
#include "recorder/WholeFile.h"

#include <QFile>

namespace parv::engine {

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeWholeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

} // namespace parv::engine
