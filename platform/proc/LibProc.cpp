#include "proc/LibProc.h"

#include "sim/SimulatorState.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using parv::platform::sim::SimProcess;

std::optional<SimProcess> simulated(std::uint32_t pid)
{
    auto lock = parv::platform::sim::detail::lockLoaded();
    for (const SimProcess &p : parv::platform::sim::detail::registry().processes) {
        if (p.pid == pid)
            return p;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> simulatedPids()
{
    auto lock = parv::platform::sim::detail::lockLoaded();
    std::vector<std::uint32_t> pids;
    for (const SimProcess &p : parv::platform::sim::detail::registry().processes)
        pids.push_back(p.pid);
    return pids;
}

// The decimal number a whole name spells, or 0.
std::uint32_t pidNamed(const char *name)
{
    std::uint64_t value = 0;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || value > 0xffffffffull / 10)
            return 0;
        value = value * 10 + std::uint64_t(*c - '0');
    }
    return value > 0xffffffffull ? 0 : std::uint32_t(value);
}

// The numeric entries of a /proc folder, read straight from the directory: the listing runs on every scope
// check and must stay cheap beside many processes.
std::vector<std::uint32_t> numericEntries(const char *folder)
{
    std::vector<std::uint32_t> numbers;
    DIR *dir = opendir(folder);
    if (!dir)
        return numbers;
    while (const dirent *entry = readdir(dir)) {
        if (const std::uint32_t n = pidNamed(entry->d_name))
            numbers.push_back(n);
    }
    closedir(dir);
    return numbers;
}

std::vector<std::uint32_t> allPids()
{
    std::vector<std::uint32_t> pids = simulatedPids();
    const std::size_t simulatedCount = pids.size();
    for (const std::uint32_t pid : numericEntries("/proc")) {
        if (std::find(pids.begin(), pids.begin() + std::ptrdiff_t(simulatedCount), pid)
            == pids.begin() + std::ptrdiff_t(simulatedCount))
            pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Boot time in seconds since the epoch ("btime" of /proc/stat), read once: it is fixed for the life of the
// process, and one read keeps every start time the engine computes on the same base.
std::uint64_t readBootTime()
{
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("btime "))
            return line.mid(6).trimmed().toULongLong();
    }
    return 0;
}

std::uint64_t bootTime()
{
    static const std::uint64_t boot = readBootTime(); // initialised once, also under concurrent first use
    return boot;
}

// The whole of a small /proc file into `buffer` (terminated), its length; -1 when it cannot be read. Plain
// calls: these reads run on every scope check for the watched processes.
int readSmallFile(const char *path, char *buffer, int size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int length = 0;
    while (length < size - 1) {
        const ssize_t n = ::read(fd, buffer + length, std::size_t(size - 1 - length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += int(n);
    }
    ::close(fd);
    buffer[length] = 0;
    return length;
}

// The children of a real process from /proc/<pid>/task/<tid>/children (any of its threads may have started one).
std::vector<std::uint32_t> realChildren(std::uint32_t pid)
{
    std::vector<std::uint32_t> children;
    char folder[48];
    std::snprintf(folder, sizeof folder, "/proc/%u/task", pid);
    for (const std::uint32_t tid : numericEntries(folder)) {
        char path[80];
        std::snprintf(path, sizeof path, "/proc/%u/task/%u/children", pid, tid);
        char text[4096];
        if (readSmallFile(path, text, int(sizeof text)) <= 0)
            continue;
        for (char *c = text; *c;) {
            char *end = nullptr;
            const unsigned long child = std::strtoul(c, &end, 10);
            if (end == c)
                break;
            if (child != 0 && child <= 0xffffffffull)
                children.push_back(std::uint32_t(child));
            c = end;
        }
    }
    return children;
}

// Parent, start time, group and state of a real process from /proc/<pid>/stat.
bool readStat(std::uint32_t pid, std::uint32_t &parent, std::uint64_t &startMicroseconds, std::uint32_t *group = nullptr,
              bool *zombie = nullptr)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    char stat[1024];
    const int length = readSmallFile(path, stat, int(sizeof stat));
    if (length <= 0)
        return false;
    const char *close = std::strrchr(stat, ')'); // the command name may hold spaces and parentheses
    if (!close || close[1] != ' ')
        return false;
    // Fields from the state (field 3) on: the parent is field 4, the group field 5, the start time (ticks since
    // boot) field 22.
    const char *fields[20] = {};
    int count = 0;
    for (const char *c = close + 2; *c && count < 20;) {
        fields[count++] = c;
        while (*c && *c != ' ')
            ++c;
        while (*c == ' ')
            ++c;
    }
    if (count < 20)
        return false;
    parent = std::uint32_t(std::strtoul(fields[1], nullptr, 10));
    if (group)
        *group = std::uint32_t(std::strtoul(fields[2], nullptr, 10));
    if (zombie)
        *zombie = fields[0][0] == 'Z' || fields[0][0] == 'X';
    const std::uint64_t ticks = std::strtoull(fields[19], nullptr, 10);
    const long hz = sysconf(_SC_CLK_TCK);
    const std::uint64_t boot = bootTime();
    if (hz <= 0 || boot == 0)
        return false;
    startMicroseconds = boot * 1000000ull + ticks * 1000000ull / std::uint64_t(hz);
    return true;
}

} // namespace

extern "C" {

int proc_listallpids(void *buffer, int buffersize)
{
    const std::vector<std::uint32_t> pids = allPids();
    if (!buffer)
        return int(pids.size());
    const int capacity = buffersize / 4;
    const int count = std::min<int>(capacity, int(pids.size()));
    std::memcpy(buffer, pids.data(), std::size_t(count) * 4);
    return count;
}

int proc_pidinfo(int pid, int flavor, std::uint64_t, void *buffer, int buffersize)
{
    if (flavor != PROC_PIDTBSDINFO || !buffer || buffersize < int(sizeof(proc_bsdinfo)) || pid <= 0)
        return 0;
    proc_bsdinfo info{};
    info.pbi_pid = std::uint32_t(pid);
    std::uint64_t start = 0;
    bool zombie = false;
    if (const auto p = simulated(std::uint32_t(pid))) {
        info.pbi_ppid = p->parentPid;
        start = p->startMicroseconds;
        info.pbi_pgid = p->processGroup ? p->processGroup : p->pid;
        zombie = p->zombie;
    } else if (!readStat(std::uint32_t(pid), info.pbi_ppid, start, &info.pbi_pgid, &zombie)) {
        errno = ESRCH;
        return 0;
    }
    info.pbi_status = zombie ? SZOMB : SRUN;
    info.pbi_start_tvsec = start / 1000000;
    info.pbi_start_tvusec = start % 1000000;
    std::memcpy(buffer, &info, sizeof info);
    return int(sizeof info);
}

int proc_listpgrppids(int pgrpid, void *buffer, int buffersize)
{
    std::vector<std::uint32_t> members;
    for (const std::uint32_t pid : allPids()) {
        std::uint32_t parent = 0, group = 0;
        std::uint64_t start = 0;
        if (const auto p = simulated(pid)) {
            group = p->processGroup ? p->processGroup : p->pid;
        } else if (!readStat(pid, parent, start, &group)) {
            continue; // gone meanwhile
        }
        if (group == std::uint32_t(pgrpid))
            members.push_back(pid);
    }
    if (!buffer)
        return int(members.size());
    const int count = std::min<int>(buffersize / 4, int(members.size()));
    std::memcpy(buffer, members.data(), std::size_t(count) * 4);
    return count;
}

int proc_listchildpids(int ppid, void *buffer, int buffersize)
{
    if (ppid <= 0)
        return 0;
    std::vector<std::uint32_t> children;
    bool simulatedParent = false;
    {
        auto lock = parv::platform::sim::detail::lockLoaded();
        for (const SimProcess &p : parv::platform::sim::detail::registry().processes) {
            if (p.parentPid == std::uint32_t(ppid))
                children.push_back(p.pid);
            simulatedParent |= p.pid == std::uint32_t(ppid);
        }
    }
    if (!simulatedParent) {
        for (const std::uint32_t child : realChildren(std::uint32_t(ppid))) {
            // A simulated process of the same id stands for it, with a parent of its own.
            if (!simulated(child) && std::find(children.begin(), children.end(), child) == children.end())
                children.push_back(child);
        }
    }
    std::sort(children.begin(), children.end());
    if (!buffer)
        return int(children.size());
    const int count = std::min<int>(buffersize / 4, int(children.size()));
    std::memcpy(buffer, children.data(), std::size_t(count) * 4);
    return count;
}

int proc_pidpath(int pid, void *buffer, std::uint32_t buffersize)
{
    if (!buffer || buffersize == 0 || pid <= 0)
        return 0;
    QByteArray path;
    if (const auto p = simulated(std::uint32_t(pid))) {
        path = p->path;
    } else {
        char target[PROC_PIDPATHINFO_MAXSIZE];
        char link[48];
        std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            return 0;
        path = QByteArray(target, int(n));
    }
    if (path.isEmpty() || std::uint32_t(path.size()) >= buffersize)
        return 0;
    std::memcpy(buffer, path.constData(), std::size_t(path.size()));
    static_cast<char *>(buffer)[path.size()] = 0;
    return int(path.size());
}

} // extern "C"
