#pragma once

// A process table kept from one scope check to the next, so that a check costs what can have changed. A
// watched pid's ancestor chain and the whole tree of its application root are read afresh every time, the
// tree through the kernel's child lists as well, so a process that started in it, also under a reused pid,
// is read at once. Every other process keeps the record it had: no scope decision reads it beyond "not in
// the watched trees", which only a process of those trees can change. The process list itself is read at the
// first refresh and then every tenth, dropping the gone processes and reading the new ones (a new member
// of a watched tree the child lists did not name is found there), so that a check does not cost more with
// every unrelated process the machine runs. One thread at a time.

#include "sources/ProcessTable.h"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace parv::platform::mac {

// Where the cache reads processes from; the defaults read the system.
struct ProcessSource {
    // The process ids, given how many the last listing held (0 at first).
    std::function<std::vector<std::uint32_t>(std::size_t)> list = [](std::size_t expected) {
        return listedPids(expected);
    };
    std::function<Process(std::uint32_t)> identityOf = identity;
    std::function<std::vector<std::uint32_t>(std::uint32_t)> children = childPids;
};

class ProcessTableCache {
public:
    explicit ProcessTableCache(ProcessSource source = {});

    // The watched pids' ancestor chains and the trees of their application roots as processTable() would
    // read them now: every scope decision about those pids comes out as on a whole table. Empty when a
    // listing fails. Valid until the next refresh.
    const ProcessTable &refresh(const std::vector<std::uint32_t> &watched);

private:
    static constexpr int ListingEvery = 10;

    // Drops the gone processes and reads the new ones; false (and nothing known) when the listing fails.
    bool list();
    void read(std::uint32_t pid);
    void readChain(std::uint32_t pid);
    void readTree(std::uint32_t root, bool listed);
    void show(std::uint32_t pid);

    ProcessSource source;
    std::unordered_map<std::uint32_t, Process> known; // every listed pid; the unknown record when unreadable
    ProcessTable table;                               // the valid records of `known`
    ProcessTable view;                                // what the last refresh answered
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> trees; // members by root, at the last refresh
    std::unordered_set<std::uint32_t> readNow;        // read in this refresh
    int sinceListing = 0;                              // refreshes since the last listing
};

} // namespace parv::platform::mac
