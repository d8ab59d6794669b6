#pragma once

// Verified process identities and the rules that say which processes the engine may capture: never
// itself, its user interface, its plug-in workers or their process family. Stateless; each query reads a
// fresh snapshot of the process list. Any thread.

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace parv::platform::mac {

// One process: its start time in microseconds tells a reused pid apart.
struct Process {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::uint64_t instanceId = 0;
    QByteArray path;
};

using ProcessTable = std::unordered_map<std::uint32_t, Process>;

bool valid(const Process &process);
// The identity record of a pid, read twice around the path so a reused pid fails; the unknown record else.
Process identity(std::uint32_t pid);
ProcessTable processTable();
// The listed process ids (a zeroed list with room for 256 more than the count first asked), or empty when the
// count is outside 1 to 16384 or the list would not fit.
std::vector<std::uint32_t> listedPids();
// The same in one call when about `expected` processes run (a list that fills its room is asked for again as
// above); for a caller that lists often and knows the last count.
std::vector<std::uint32_t> listedPids(std::size_t expected);
// The children of a process as the kernel lists them; empty when it has none or cannot say.
std::vector<std::uint32_t> childPids(std::uint32_t pid);
bool parentOf(const Process &parent, const Process &child);
bool descendant(const ProcessTable &table, std::uint32_t ancestor, std::uint32_t pid);
// The outermost application bundle of a path ("/A.app" of "/A.app/Contents/..."), or empty.
QByteArray bundle(const QByteArray &path);
std::uint32_t applicationRoot(const ProcessTable &table, std::uint32_t pid);
ProcessTable loadAncestors(const std::vector<std::uint32_t> &pids,
    const std::function<Process(std::uint32_t)> &identityOf = identity);
bool safe(const ProcessTable &table, std::uint32_t target, std::uint32_t self);
bool discoverableApplication(const ProcessTable &table, std::uint32_t pid, std::uint32_t self);

} // namespace parv::platform::mac
