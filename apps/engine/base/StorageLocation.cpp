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

} // namespace parv::storage
