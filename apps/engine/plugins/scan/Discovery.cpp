/*
 * Turns folders into a list of module paths, and decides from header bytes whether one module can
 * be refused without loading it. discoverModules passes the roots to Discovery::classify, which
 * files an entry as a finding, as a folder still to list, or as nothing. The loop then lists the
 * queued folders and sends their entries back through classify, so the queue grows while it is
 * walked. macModuleAdmission shares none of that state: it gathers architecture names from the
 * executable header readers and answers with an empty object or a record from failed.
 */
#include "plugins/scan/Discovery.h"

#include "plugins/scan/ExecutableHeaders.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

namespace parv::engine::scan {

namespace {

constexpr int kMaxModules = 4096;
constexpr int kMaxEntries = 32768;
constexpr int kDiscoveryMs = 15000;

// Probed in this order inside "Contents"; the executable bears the bundle's own name.
constexpr const char *kWindowsFolders[] = {"x86_64-win", "arm64-win", "x86-win", "arm64ec-win"};

bool moduleSuffix(const QString &path)
{
    return path.endsWith(QLatin1String(".vst3"), Qt::CaseInsensitive);
}

// Paths in all three containers are canonical. Modules and folders share seen, so a target reached
// by two links counts once and a cycle of links comes to an end.
struct Discovery {
    QStringList result;
    QSet<QString> seen;
    QStringList pending;

    void classify(const QFileInfo &entry, const QString &parent)
    {
        if (!entry.isDir() && !(entry.isFile() && moduleSuffix(entry.fileName())))
            return;
        const QString canonical = entry.canonicalFilePath();
        if (canonical.isEmpty() || seen.contains(canonical))
            return;
        // The target's name decides, not the link's: a folder link Foo leading to Bar.vst3 is a
        // module. Modules are not queued, so the inside of a bundle is not searched.
        if (moduleSuffix(canonical)) {
            seen.insert(canonical);
            result << canonical;
            return;
        }
        if (!entry.isDir() || moduleSuffix(entry.fileName()))
            return; // a link named like a module whose target is not one
        // A root has no parent and skips these tests; below it, links that would widen the search
        // are dropped. From parent /a/b/c a link to /a/b leads to an ancestor, because the parent
        // starts with /a/b/; the added slash keeps /a/bc from matching.
        if (entry.isSymLink() && !parent.isEmpty()) {
            const bool ancestor = parent.startsWith(canonical + u'/') || parent == canonical;
            const bool root = QDir(canonical).isRoot();
            const bool mount = QStorageInfo(canonical).rootPath() == canonical;
            if (ancestor || root || mount || canonical == QLatin1String("/Volumes"))
                return;
        }
        seen.insert(canonical);
        pending << canonical;
    }
};

} // namespace

bool validDirectoryPath(const QString &path)
{
    return !path.isEmpty() && path.size() < 32768 && !path.contains(QChar(0)) && !path.startsWith(u':')
        && QDir::isAbsolutePath(QDir::fromNativeSeparators(path));
}

QStringList discoverModules(const QStringList &roots, const std::atomic<bool> *cancel)
{
    Discovery d;
    const QDeadlineTimer deadline(kDiscoveryMs);
    int examined = 0;
    auto stop = [&] {
        return (cancel && cancel->load(std::memory_order_relaxed)) || deadline.hasExpired()
            || d.result.size() >= kMaxModules || examined >= kMaxEntries;
    };
    for (const QString &root : roots) {
        if ((cancel && cancel->load(std::memory_order_relaxed)) || deadline.hasExpired()
            || d.result.size() >= kMaxModules)
            return d.result;
        if (validDirectoryPath(root))
            d.classify(QFileInfo(root), QString());
    }
    // Walked by index because classify appends to pending meanwhile, which could invalidate
    // iterators; for the same reason folder is a copy, not a reference.
    for (qsizetype i = 0; i < d.pending.size(); ++i) {
        if (stop())
            return d.result;
        const QString folder = d.pending.at(i);
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo &entry : entries) {
            if (stop())
                return d.result;
            d.classify(entry, folder);
            ++examined;
        }
    }
    return d.result;
}

QJsonObject failed(const QString &reason, const QString &error)
{
    return {{"ok", false}, {"reason", reason}, {"error", error}};
}

QJsonObject macModuleAdmission(const QString &modulePath, const QString &expected)
{
    if (!moduleSuffix(modulePath))
        return {};
    const QFileInfo module(modulePath);
    const QString contents = modulePath + QStringLiteral("/Contents");
    QStringList native; // architectures of a build for this kind of system (Linux or macOS)
    QString windows;
    if (module.isDir()) {
        const QStringList linuxFolders =
            QDir(contents).entryList({QStringLiteral("*-linux")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        // One folder without facts voids the others: if x86_64-linux gives x64 and a second folder
        // gives nothing, an arm64 engine is not refused on x64 alone.
        bool anyUnreadable = false;
        for (const QString &folder : linuxFolders) {
            const QStringList found = bundleArchitectures(contents + u'/' + folder, ImageKind::Elf, false);
            anyUnreadable = anyUnreadable || found.isEmpty();
            for (const QString &name : found) {
                if (!native.contains(name))
                    native << name;
            }
        }
        if (anyUnreadable)
            native.clear(); // no decision: the worker's scan decides
        if (linuxFolders.isEmpty()) {
            if (QFileInfo(contents + QStringLiteral("/MacOS")).isDir()) {
                native = bundleArchitectures(contents + QStringLiteral("/MacOS"), ImageKind::MachO, false);
            } else {
                for (const char *folder : kWindowsFolders) {
                    windows = peArchitecture(contents + u'/' + QLatin1String(folder) + u'/' + module.fileName());
                    if (!windows.isEmpty())
                        break;
                }
            }
        }
    } else if (module.isFile()) {
        windows = peArchitecture(modulePath);
        if (windows.isEmpty())
            native = machArchitectures(modulePath);
        if (windows.isEmpty() && native.isEmpty()) {
            const QString elf = elfArchitecture(modulePath);
            if (!elf.isEmpty())
                native << elf;
        }
    }
    if (!windows.isEmpty())
        return failed(QStringLiteral("unsupported-platform"),
                      QStringLiteral("这是 Windows %1 VST3 插件，请安装厂商提供的 macOS 版本").arg(windows));
    // No names means no facts, and the module passes. With x64 and arm64 found, arm64 is accepted;
    // with x64 alone it is refused. The expected name must be spelled as the header readers spell
    // theirs.
    if (!native.isEmpty() && !native.contains(expected))
        return failed(QStringLiteral("architecture"),
                      QStringLiteral("此 macOS VST3 插件为 %1，当前 Parv 为 %2，请安装匹配架构的插件")
                          .arg(native.join(u'/'), expected));
    return {};
}

} // namespace parv::engine::scan
