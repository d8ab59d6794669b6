#pragma once

// A process table kept from one scope check to the next, so that a check costs what can have changed: each
// refresh lists the process ids, drops the gone ones and reads only new processes and the watched ones. A
// watched pid's ancestor chain and the whole tree of its application root are read afresh every time, the
// tree through the kernel's child lists as well, so a reused pid that turns up inside a watched tree is read
// again. Every other process keeps the record it had while its pid stays listed: no scope decision reads it
// beyond "not in the watched trees", which only a process of those trees can change. One thread at a time.

#include "sources/ProcessTable.h"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace parv::platform::mac {

// Where the cache reads processes from; the defaults read the system.
struct ProcessSource {
    std::function<std::vector<std::uint32_t>()> list = listedPids;
    std::function<Process(std::uint32_t)> identityOf = identity;
    std::function<std::vector<std::uint32_t>(std::uint32_t)> children = childPids;
};

class ProcessTableCache {
public:
    explicit ProcessTableCache(ProcessSource source = {});

    // The table as processTable() would read it now, as far as the watched pids' chains and trees go;
    // empty when the listing fails. Valid until the next refresh.
    const ProcessTable &refresh(const std::vector<std::uint32_t> &watched);

private:
    void read(std::uint32_t pid);
    void readChain(std::uint32_t pid);
    void readTree(std::uint32_t root);

    ProcessSource source;
    std::unordered_map<std::uint32_t, Process> known; // every listed pid; the unknown record when unreadable
    ProcessTable table;                               // the valid records of `known`
    std::unordered_set<std::uint32_t> listed, readNow;
};

} // namespace parv::platform::mac
