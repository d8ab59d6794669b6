// The capture's support checks and process queries: which system versions capture, which applications
// may be captured and how a process is identified. Any thread; the process queries answer false, empty or 0
// under isolated discovery.

#include "sources/LoopbackCapture.h"

#include "base/DiscoveryMode.h"
#include "proc/Bundles.h"
#include "sources/CaptureHalReads.h"
#include "sources/ProcessTable.h"
#include "system/SystemVersion.h"

#include <QFileInfo>

#include <map>
#include <unistd.h>

namespace parv::platform {

namespace {

using namespace capture;


// Answers LoopbackCapture's process questions from process-table snapshots that each call reads
// for itself. Queries about given pids turn away isolated discovery and out-of-range pids before
// they look anything up. The process list is built in two passes: the table and the bundles on
// disk yield one record per pid, then Core Audio's process objects mark which records, and which
// application roots above them, have audio. Bundle paths are cut at the first or last
// ".app/Contents/", so "/A.app/Contents/B.app/Contents/MacOS/b" gives "/A.app" or
// "/A.app/Contents/B.app".
QString bundlePathOf(const QString &path, bool last)
{
    const QString marker = QStringLiteral(".app/Contents/");
    const int at = last ? path.lastIndexOf(marker) : path.indexOf(marker);
    // The four characters kept from the match position are ".app" itself.
    return at < 0 ? QString() : path.left(at + 4);
}

} // namespace


bool LoopbackCapture::processSupported()
{
    // Process taps exist in Core Audio from macOS 14.2 on.
    return systemVersionAtLeast(14, 2);
}

bool LoopbackCapture::systemSupported()
{
    return systemVersionAtLeast(14, 2);
}

bool LoopbackCapture::processPlaybackManaged()
{
    return !discovery::isolated() && systemVersionAtLeast(14, 2);
}

std::vector<CaptureEndpoint> LoopbackCapture::endpoints()
{
    return {};
}

bool LoopbackCapture::safeProcess(std::uint32_t pid)
{
    if (discovery::isolated() || !pidInRange(pid))
        return false;
    const std::uint32_t self = std::uint32_t(getpid());
    // Both pids go into one load, so that mac::safe judges them against the same table.
    return mac::safe(mac::loadAncestors({pid, self}), pid, self);
}

bool LoopbackCapture::processesOverlap(std::uint32_t a, std::uint32_t b)
{
    // True is the cautious answer, given whenever separation cannot be shown. False needs two
    // different valid pids, both passing mac::safe, with neither a descendant of the other.
    if (a == b || discovery::isolated() || !pidInRange(a) || !pidInRange(b))
        return true;
    const std::uint32_t self = std::uint32_t(getpid());
    const mac::ProcessTable table = mac::loadAncestors({a, b, self});
    return !(mac::safe(table, a, self) && mac::safe(table, b, self)) || mac::descendant(table, a, b)
        || mac::descendant(table, b, a);
}

QString LoopbackCapture::processIdentity(std::uint32_t pid)
{
    if (discovery::isolated() || !pidInRange(pid))
        return {};
    return QString::fromUtf8(mac::identity(pid).path);
}

std::uint64_t LoopbackCapture::processInstanceId(std::uint32_t pid)
{
    // validRoot refuses a record whose instanceId is 0, so this answer cannot pass for a real
    // instance.
    if (discovery::isolated() || !pidInRange(pid))
        return 0;
    return mac::identity(pid).instanceId;
}

std::vector<CaptureProcess> LoopbackCapture::processes()
{
    if (discovery::isolated() || !processSupported())
        return {};
    const std::uint32_t self = std::uint32_t(getpid());
    const mac::ProcessTable table = mac::processTable();
    std::map<std::uint32_t, CaptureProcess> found;
    for (const auto &[pid, process] : table) {
        if (found.size() >= 4096)
            break;
        if (!mac::discoverableApplication(table, pid, self))
            continue;
        const QString path = QString::fromUtf8(process.path);
        const auto outer = bundleAt(bundlePathOf(path, false));
        // Only the outermost bundle is tested for backgroundOnly; a background-only helper nested
        // in an ordinary application stays listed.
        if (!outer || outer->packageType != QLatin1String("APPL") || outer->backgroundOnly)
            continue;
        const QString innerPath = bundlePathOf(path, true);
        const auto inner = bundleAt(innerPath);
        if (innerPath.isEmpty() || !inner || inner->packageType != QLatin1String("APPL"))
            continue;
        const QString executable = canonicalExecutablePath(path);
        if (executable.isEmpty())
            continue;
        const QString innerExecutable = canonicalExecutablePath(inner->executablePath);
        // Canonical paths are compared because the table and the bundle may spell the same
        // executable differently.
        const bool isMain = !innerExecutable.isEmpty() && innerExecutable == executable;
        QString app;
        // The name falls back from the display name to the bundle name, then to the folder:
        // "/Applications/Foo.app" gives "Foo".
        if (inner->displayName && !inner->displayName->isEmpty())
            app = *inner->displayName;
        else if (inner->name && !inner->name->isEmpty())
            app = *inner->name;
        else
            app = innerPath.mid(innerPath.lastIndexOf(QLatin1Char('/')) + 1).chopped(4);
        const std::uint32_t root = mac::applicationRoot(table, pid);
        CaptureProcess record;
        record.pid = pid;
        record.app = app;
        record.name = isMain ? app : QFileInfo(executable).completeBaseName();
        record.supported = true;
        record.identity = path;
        record.instanceId = process.instanceId;
        record.guiApplication = true;
        // Being the main executable of its bundle is not enough: a nested application's main
        // program whose root is another pid still counts as a helper.
        record.helper = !(isMain && root == pid && mac::bundle(process.path) == innerPath.toUtf8());
        record.applicationPid = root;
        found.try_emplace(pid, record);
    }
    // The list is empty when the read fails, and the records then simply stay without an audio
    // session.
    for (AudioObjectID object : list(kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList), 4096)) {
        const auto pid = read4<UInt32>(object, address(kAudioProcessPropertyPID));
        const auto running = read4<UInt32>(object, address(kAudioProcessPropertyIsRunningOutput));
        if (!pid || *pid < 4 || !running)
            continue;
        const std::uint32_t root = mac::applicationRoot(table, *pid);
        // The table was read before this list, so a process started in between may have no root in
        // it.
        if (!table.count(root))
            continue;
        // A pid that is its own root passes through this block and the next, both on the same
        // record.
        if (auto own = found.find(*pid); own != found.end()) {
            own->second.audioSession = true;
            own->second.activeSession |= *running != 0;
            own->second.sessionPid = *pid;
        }
        if (auto app = found.find(root); app != found.end()) {
            app->second.audioSession = true;
            app->second.activeSession |= *running != 0;
            // Among child processes an idle one only fills an empty sessionPid, while a playing
            // one replaces it: 501 idle, 502 playing and 503 idle leave 502.
            if (app->second.sessionPid == 0 || *running != 0)
                app->second.sessionPid = *pid;
            app->second.supported = mac::safe(table, root, self);
        }
    }
    std::vector<CaptureProcess> result;
    // The map is ordered, so the result comes out in ascending pid order.
    for (auto &[pid, record] : found)
        result.push_back(std::move(record));
    return result;
}

bool LoopbackCapture::discoverySelfTest()
{
    return true; // no discovery self check exists on this platform
}

} // namespace parv::platform
