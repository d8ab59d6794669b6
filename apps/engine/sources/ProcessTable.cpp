/*
 * Reads process records from the system and decides from their parent links, start times and paths
 * which processes may be captured. identity produces one record, and processTable or loadAncestors
 * gathers records into a table. parentOf is the link test that descendant, applicationRoot and the
 * chain check climb by, so a missing or mismatched parent ends a climb. safe combines these rules
 * for a target and the engine's own pid, and discoverableApplication adds conditions on the bundle
 * path. The table passed to them must hold the ancestors of both pids, or the answer is a refusal.
 */
#include "sources/ProcessTable.h"

#include "proc/LibProc.h"

#include <set>

namespace parv::platform::mac {

namespace {

constexpr char bundleMarker[] = ".app/Contents/";
// The length of bundleMarker without its terminating zero; the two must change together.
constexpr int bundleMarkerLength = 14;

const char *const engineExecutables[] = {"Parv", "ParvEngine", "ParvPluginWorker"};

bool readInfo(std::uint32_t pid, proc_bsdinfo &info)
{
    // The call returns the number of bytes it filled in, so a short or failed read counts as no
    // record.
    return proc_pidinfo(int(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) == int(sizeof info);
}

// A chain from pid upward is complete and clean: every process valid, visited once, not `self`, and
// each parent verified until a parent below 2.
bool cleanChain(const ProcessTable &table, std::uint32_t pid, std::uint32_t self, std::uint32_t forbidden,
    bool checkSelf)
{
    std::set<std::uint32_t> seen;
    std::uint32_t current = pid;
    for (;;) {
        // A pid met twice means the parent links form a loop, which would otherwise never end.
        if (!seen.insert(current).second)
            return false;
        const auto it = table.find(current);
        // A forbidden pid of 0 forbids nothing, since valid already refuses pids below 4.
        if (it == table.end() || !valid(it->second) || (checkSelf && current == self) || current == forbidden)
            return false;
        // Parent 0 or 1 is the top of the process tree. It is tested before the lookup because pid
        // 1 never passes valid and so could not be verified as a parent.
        if (it->second.parentPid < 2)
            return true;
        const auto parent = table.find(it->second.parentPid);
        if (parent == table.end() || !parentOf(parent->second, it->second))
            return false;
        current = it->second.parentPid;
    }
}

} // namespace

bool valid(const Process &process)
{
    // A default-constructed record fails here, which is how identity reports an unknown process.
    return process.pid >= 4 && process.instanceId != 0 && process.path.startsWith('/')
        && !process.path.contains('\0');
}

Process identity(std::uint32_t pid)
{
    // The signed cast also refuses pids above 2147483647, which would turn negative in the calls
    // below.
    if (std::int32_t(pid) <= 3)
        return {};
    proc_bsdinfo before{};
    if (!readInfo(pid, before))
        return {};
    char path[PROC_PIDPATHINFO_MAXSIZE] = {};
    const int length = proc_pidpath(int(pid), path, sizeof path);
    if (length <= 0 || path[0] != '/')
        return {};
    proc_bsdinfo after{};
    if (!readInfo(pid, after))
        return {};
    // Equal parent and start time on both sides of the path read tie the path to one process; a
    // pid that was reused in between shows another start time.
    if (before.pbi_pid != pid || after.pbi_pid != pid || before.pbi_ppid != after.pbi_ppid
        || before.pbi_start_tvsec != after.pbi_start_tvsec || before.pbi_start_tvusec != after.pbi_start_tvusec
        || before.pbi_start_tvusec > 999999 || before.pbi_start_tvsec > 18446744073709ull)
        return {};
    // Seconds and microseconds join into one number: 1700000000 s and 250000 µs give
    // 1700000000250000. The byte array copies the path out of the stack buffer.
    return Process{pid, before.pbi_ppid, before.pbi_start_tvsec * 1000000ull + before.pbi_start_tvusec,
        QByteArray(path, length)};
}

std::vector<std::uint32_t> listedPids()
{
    const int n = proc_listallpids(nullptr, 0);
    if (n < 1 || n > 16384)
        return {};
    std::vector<std::uint32_t> pids(std::size_t(n) + 256, 0);
    const int count = proc_listallpids(pids.data(), int(pids.size() * 4));
    // A completely filled buffer may have cut the list short, so it counts as a failure. With n =
    // 500 there are 756 slots: 755 pids are accepted, 756 are not.
    if (count <= 0 || count >= n + 256)
        return {};
    pids.resize(std::size_t(count));
    return pids;
}

std::vector<std::uint32_t> listedPids(std::size_t expected)
{
    // An expected count of 0, as on a first listing, goes to the overload that asks for the count
    // first.
    if (expected < 1 || expected > 16384)
        return listedPids();
    std::vector<std::uint32_t> pids(expected + 256, 0);
    const int count = proc_listallpids(pids.data(), int(pids.size() * 4));
    if (count <= 0 || count > 16384 || std::size_t(count) >= pids.size())
        return listedPids();
    pids.resize(std::size_t(count));
    return pids;
}

std::vector<std::uint32_t> childPids(std::uint32_t pid)
{
    if (std::int32_t(pid) <= 0)
        return {};
    const int n = proc_listchildpids(int(pid), nullptr, 0);
    if (n < 1 || n > 16384)
        return {};
    std::vector<std::uint32_t> children(std::size_t(n) + 256, 0);
    const int count = proc_listchildpids(int(pid), children.data(), int(children.size() * 4));
    if (count <= 0 || count >= n + 256)
        return {};
    children.resize(std::size_t(count));
    return children;
}

ProcessTable processTable()
{
    ProcessTable table;
    for (const std::uint32_t pid : listedPids()) {
        const Process p = identity(pid);
        // A process that exited or could not be read since the listing is left out, so a child may
        // stand in the table without its parent.
        if (valid(p))
            table.try_emplace(p.pid, p);
    }
    return table;
}

bool parentOf(const Process &parent, const Process &child)
{
    // A child cannot have started before its parent. If the parent's pid was reused by a later
    // process, its instanceId is larger than the child's and the link is refused.
    return valid(parent) && valid(child) && parent.pid != child.pid && child.parentPid == parent.pid
        && child.instanceId >= parent.instanceId;
}

// Climbs from pid towards ancestor. A valid process counts as its own descendant, and a broken
// link on the way gives false.
bool descendant(const ProcessTable &table, std::uint32_t ancestor, std::uint32_t pid)
{
    std::uint32_t current = pid;
    // Bounded by the table size, so a loop of parent links ends in false.
    for (std::size_t step = 0; step < table.size(); ++step) {
        const auto it = table.find(current);
        if (it == table.end() || !valid(it->second))
            return false;
        if (current == ancestor)
            return true;
        const auto parent = table.find(it->second.parentPid);
        if (parent == table.end() || !parentOf(parent->second, it->second))
            return false;
        current = it->second.parentPid;
    }
    return false;
}

QByteArray bundle(const QByteArray &path)
{
    if (path.size() < bundleMarkerLength)
        return {};
    // The first marker is the outermost bundle, and the 4 keeps ".app":
    // "/Applications/A.app/Contents/Helpers/B.app/Contents/MacOS/B" has it at 15 and gives the
    // first 19 characters, "/Applications/A.app".
    const int at = path.indexOf(bundleMarker);
    return at < 0 ? QByteArray() : path.left(at + 4);
}

// Climbs while the verified parent lies in the same outermost bundle and returns the topmost such
// pid. A process outside a bundle is its own root; 0 means the pid has no valid record.
std::uint32_t applicationRoot(const ProcessTable &table, std::uint32_t pid)
{
    const auto it = table.find(pid);
    if (it == table.end() || !valid(it->second))
        return 0;
    const QByteArray outer = bundle(it->second.path);
    if (outer.isEmpty())
        return pid;
    const Process *current = &it->second;
    for (std::size_t step = 0; step < table.size(); ++step) {
        const auto parent = table.find(current->parentPid);
        if (parent == table.end() || !parentOf(parent->second, *current) || bundle(parent->second.path) != outer)
            break;
        current = &parent->second;
    }
    return current->pid;
}

ProcessTable loadAncestors(const std::vector<std::uint32_t> &pids,
    const std::function<Process(std::uint32_t)> &identityOf)
{
    ProcessTable table;
    for (std::uint32_t pid : pids) {
        std::uint32_t current = pid;
        // Stopping at a pid already in the table reads shared ancestors once and also ends loops.
        while (current > 1 && !table.count(current)) {
            // Past 256 records the whole result is dropped, so no caller takes a truncated table
            // for a full one.
            if (table.size() >= 256)
                return {};
            const Process p = identityOf(current);
            // Ancestors below the failed one stay in the table; the chain check later refuses them
            // for the missing parent.
            if (!valid(p) || p.pid != current)
                break;
            table.emplace(current, p);
            current = p.parentPid;
        }
    }
    return table;
}

bool safe(const ProcessTable &table, std::uint32_t target, std::uint32_t self)
{
    const auto t = table.find(target);
    const auto s = table.find(self);
    if (table.empty() || t == table.end() || s == table.end() || !valid(t->second) || !valid(s->second))
        return false;
    const QByteArray ownBundle = bundle(s->second.path);
    if (!ownBundle.isEmpty() && bundle(t->second.path) == ownBundle)
        return false;
    // Measured from the root of the engine's application, so siblings started by the same
    // application are refused along with its own children.
    if (descendant(table, applicationRoot(table, self), target))
        return false;
    const QByteArray name = t->second.path.mid(t->second.path.lastIndexOf('/') + 1);
    for (const char *engine : engineExecutables) {
        if (name == engine)
            return false;
    }
    // The first walk refuses a target that is self or descends from it; the second refuses one
    // that is an ancestor of self. Both also require unbroken chains up to the top.
    return cleanChain(table, target, self, 0, true) && cleanChain(table, self, self, target, false);
}

bool discoverableApplication(const ProcessTable &table, std::uint32_t pid, std::uint32_t self)
{
    const auto it = table.find(pid);
    if (it == table.end())
        return false;
    const QByteArray outer = bundle(it->second.path);
    if (outer.isEmpty())
        return false;
    // Applications under /System/Library are refused except those in CoreServices/Applications.
    if (outer.startsWith("/System/Library/") && !outer.startsWith("/System/Library/CoreServices/Applications/"))
        return false;
    return safe(table, pid, self);
}

} // namespace parv::platform::mac
