#include "base/StorageLocation.h"

#include <QDir>

namespace parv::storage {

namespace detail {
QString testRoot;
} // namespace detail

QString writableLocation(QStandardPaths::StandardLocation location)
{
    if (detail::testRoot.isEmpty())
        return QStandardPaths::writableLocation(location);
    return QDir(detail::testRoot).filePath(QStringLiteral("location-%1").arg(int(location)));
}

QString temporaryDirectoryTemplate(const QString &name)
{
    const QString folder = detail::testRoot.isEmpty() ? QDir::tempPath()
                                                      : QDir(detail::testRoot).filePath(QStringLiteral("tmp"));
    // A join, never a concatenation: a root given with a trailing separator yields no doubled one.
    return QDir(folder).filePath(name + QStringLiteral("-XXXXXX"));
}

} // namespace parv::storage
