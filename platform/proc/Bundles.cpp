/*
 * Looks up applications in the simulator's bundle table by exact path, and checks an executable
 * against that table before the real file system.
 */
#include "proc/Bundles.h"

#include "sim/SimulatorState.h"

#include <QFileInfo>

namespace parv::platform {

std::optional<BundleInfo> bundleAt(const QString &path)
{
    auto lock = sim::detail::lockLoaded();
    for (const sim::SimBundle &b : sim::detail::registry().bundles) {
        if (b.path == path)
            return BundleInfo{b.packageType, b.displayName, b.name, b.backgroundOnly, b.executable};
    }
    return std::nullopt;
}

QString canonicalExecutablePath(const QString &path)
{
    {
        // Simulated applications' executables exist only in the bundle table.
        auto lock = sim::detail::lockLoaded();
        for (const sim::SimBundle &b : sim::detail::registry().bundles) {
            if (!b.executable.isEmpty() && b.executable == path)
                return path;
        }
    }
    // The lock is released by now, so file-system access does not hold it.
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // The canonical path is empty for a missing file; isFile is needed because folders carry
    // execute bits too.
    return !canonical.isEmpty() && info.isFile() && info.isExecutable() ? canonical : QString();
}

} // namespace parv::platform
