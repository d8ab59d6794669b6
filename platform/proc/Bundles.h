#pragma once

// Application bundles (the stand-in for NSBundle): a simulated table of macOS-style applications. Linux
// executables have no bundles, so on this platform only the simulated applications are found.

#include <QString>

#include <optional>

namespace parv::platform {

struct BundleInfo {
    QString packageType;                // "CFBundlePackageType"
    std::optional<QString> displayName; // "CFBundleDisplayName"
    std::optional<QString> name;        // "CFBundleName"
    bool backgroundOnly = false;        // "LSBackgroundOnly"
    QString executablePath;
};

// The bundle at a path (ending in ".app"), when one exists there.
std::optional<BundleInfo> bundleAt(const QString &path);
// The canonical path of an executable file; empty when it is not one.
QString canonicalExecutablePath(const QString &path);

} // namespace parv::platform
