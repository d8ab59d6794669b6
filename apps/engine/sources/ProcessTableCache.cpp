#include "sources/ProcessTableCache.h"

#include <utility>

namespace parv::platform::mac {

ProcessTableCache::ProcessTableCache(ProcessSource source) : source(std::move(source))
{
}

const ProcessTable &ProcessTableCache::refresh(const std::vector<std::uint32_t> &watched)
{
    const std::vector<std::uint32_t> pids = source.list();
    readNow.clear();
    listed = std::unordered_set<std::uint32_t>(pids.begin(), pids.end());
    for (auto it = known.begin(); it != known.end();) {
        if (listed.count(it->first)) {
            ++it;
            continue;
        }
        table.erase(it->first);
        it = known.erase(it);
    }
    for (const std::uint32_t pid : pids) {
        if (!known.count(pid))
            read(pid);
    }
    for (const std::uint32_t pid : watched) {
        readChain(pid);
        if (const std::uint32_t root = applicationRoot(table, pid))
            readTree(root);
    }
    return table;
}

void ProcessTableCache::read(std::uint32_t pid)
{
    readNow.insert(pid);
    const Process p = source.identityOf(pid);
    known[pid] = p;
    if (valid(p) && p.pid == pid)
        table[pid] = p;
    else
        table.erase(pid);
}

void ProcessTableCache::readChain(std::uint32_t pid)
{
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t current = pid; current > 1 && listed.count(current) && seen.insert(current).second;) {
        if (!readNow.count(current))
            read(current);
        const auto it = table.find(current);
        if (it == table.end())
            return;
        current = it->second.parentPid;
    }
}

void ProcessTableCache::readTree(std::uint32_t root)
{
    // The members the table holds first, so that one which left the tree does not stay in it on an old record.
    std::vector<std::uint32_t> members;
    for (const auto &[pid, record] : table) {
        if (descendant(table, root, pid))
            members.push_back(pid);
    }
    for (const std::uint32_t pid : members) {
        if (!readNow.count(pid))
            read(pid);
    }
    // Then the kernel's child lists from the root down, which also name a reused pid that joined the tree.
    std::vector<std::uint32_t> queue{root};
    std::unordered_set<std::uint32_t> visited{root};
    for (std::size_t i = 0; i < queue.size() && i <= table.size(); ++i) {
        for (const std::uint32_t child : source.children(queue[i])) {
            if (!listed.count(child))
                continue; // started after the listing: the next check sees it
            if (!readNow.count(child))
                read(child);
            if (table.count(child) && visited.insert(child).second)
                queue.push_back(child);
        }
    }
}

} // namespace parv::platform::mac
