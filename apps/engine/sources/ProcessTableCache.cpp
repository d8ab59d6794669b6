/*
 * Keeps process records between refreshes and answers each one with a view built from records read
 * during it. A refresh lists all pids when due, then for each watched pid reads the ancestor
 * chain, finds the application root in the view and reads that root's tree. read updates the kept
 * table and show copies a record into the view, so a pid must be read before it is shown. readNow
 * limits each pid to one read per refresh.
 */
#include "sources/ProcessTableCache.h"

#include <utility>

namespace parv::platform::mac {

ProcessTableCache::ProcessTableCache(ProcessSource source) : source(std::move(source))
{
}

const ProcessTable &ProcessTableCache::refresh(const std::vector<std::uint32_t> &watched)
{
    readNow.clear();
    view.clear();
    const bool listing = sinceListing == 0;
    // On failure sinceListing stays 0, so the next refresh tries the listing again.
    if (listing && !list()) {
        trees.clear();
        return view;
    }
    // Runs 1 to 9 and back to 0, so refreshes 1, 11 and 21 list.
    sinceListing = (sinceListing + 1) % ListingEvery;
    // Roots no longer watched drop out here, since only those met below are put back.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> previous = std::exchange(trees, {});
    for (const std::uint32_t pid : watched) {
        readChain(pid);
        const std::uint32_t root = applicationRoot(view, pid);
        // Watched pids that share a root need its tree read once.
        if (root == 0 || trees.count(root))
            continue;
        trees[root] = std::move(previous[root]);
        readTree(root, listing);
    }
    return view;
}

bool ProcessTableCache::list()
{
    const std::vector<std::uint32_t> pids = source.list(known.size());
    if (pids.empty()) {
        known.clear();
        table.clear();
        return false;
    }
    const std::unordered_set<std::uint32_t> listed(pids.begin(), pids.end());
    for (auto it = known.begin(); it != known.end();) {
        if (listed.count(it->first)) {
            ++it;
            continue;
        }
        table.erase(it->first);
        it = known.erase(it);
    }
    for (const std::uint32_t pid : pids) {
        // A pid already known is not reread here, even if it was reused; the chain and tree reads
        // do that for watched processes.
        if (!known.count(pid))
            read(pid);
    }
    return true;
}

void ProcessTableCache::read(std::uint32_t pid)
{
    readNow.insert(pid);
    const Process p = source.identityOf(pid);
    // Unreadable pids are remembered too, or every listing would try them again.
    known[pid] = p;
    if (valid(p) && p.pid == pid)
        table[pid] = p;
    else
        table.erase(pid);
}

void ProcessTableCache::show(std::uint32_t pid)
{
    if (const auto it = table.find(pid); it != table.end())
        view[pid] = it->second;
}

void ProcessTableCache::readChain(std::uint32_t pid)
{
    std::unordered_set<std::uint32_t> seen;
    // Ends before pid 1, and seen stops a loop of parent links.
    for (std::uint32_t current = pid; current > 1 && seen.insert(current).second;) {
        if (!readNow.count(current))
            read(current);
        const auto it = table.find(current);
        if (it == table.end())
            return;
        show(current);
        current = it->second.parentPid;
    }
}

void ProcessTableCache::readTree(std::uint32_t root, bool listed)
{
    // The members of the last refresh (and after a listing every kept descendant) first, so that one which
    // left the tree does not stay in it on an old record.
    std::vector<std::uint32_t> &members = trees[root];
    if (listed) {
        // Collected before any rereading, because read changes the table being iterated.
        for (const auto &[pid, record] : table) {
            if (descendant(table, root, pid))
                members.push_back(pid);
        }
    }
    for (const std::uint32_t pid : members) {
        if (!readNow.count(pid))
            read(pid);
        show(pid);
    }
    // Then the kernel's child lists from the root down, which also name a reused pid that joined the tree.
    std::vector<std::uint32_t> queue{root};
    std::unordered_set<std::uint32_t> visited{root};
    // Indexed because the queue grows inside the loop.
    for (std::size_t i = 0; i < queue.size() && i <= table.size(); ++i) {
        for (const std::uint32_t child : source.children(queue[i])) {
            if (!readNow.count(child))
                read(child);
            if (table.count(child) && visited.insert(child).second) {
                show(child);
                queue.push_back(child);
            }
        }
    }
    // Rebuilt from fresh records, so a process whose parent link no longer leads to root is
    // forgotten.
    members.clear();
    for (const auto &[pid, record] : view) {
        if (pid != root && descendant(view, root, pid))
            members.push_back(pid);
    }
}

} // namespace parv::platform::mac
