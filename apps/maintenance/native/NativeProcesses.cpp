// `NativeProcesses`: processes from /proc. The list is the numeric entries of /proc; the BSD-style info is
// one read of /proc/<pid>/stat; the path is the /proc/<pid>/exe link. A link that cannot name the file
// (deleted or replaced, or another user's link) is treated as a path query failing with ENOENT, so the
// name-based branch of the scan decides. Signals go through a pidfd opened after the last identity read,
// which is read once more through the pidfd's life, so a reused pid is never signalled.

#include "native/NativeProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace parv::maintenance::native {

namespace {

constexpr std::size_t pathCapacity = 4096;
constexpr std::uint64_t kernelThreadFlag = 0x00200000; // PF_KTHREAD
constexpr std::uint64_t exitingFlag = 0x00000004;      // PF_EXITING
constexpr std::size_t nameCapacity = 15;               // TASK_COMM_LEN without its NUL
constexpr std::size_t maximumProcesses = 4194304 / 4;

// What one read of /proc/<pid>/stat tells.
struct Info {
    std::int32_t pid = 0;
    bool system = false;
    bool zombie = false;
    bool exiting = false;
    std::string name;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;
};

std::string procPath(std::int32_t pid, const char *leaf)
{
    std::string path = "/proc/" + std::to_string(pid);
    if (leaf) {
        path += '/';
        path += leaf;
    }
    return path;
}

// ESRCH when /proc/<pid> itself is gone, else the error as it was.
int vanishedAsEsrch(std::int32_t pid, int error)
{
    struct stat st;
    if (error == ENOENT && ::stat(procPath(pid, nullptr).c_str(), &st) != 0 && errno == ENOENT)
        return ESRCH;
    return error;
}

std::uint64_t bootSeconds()
{
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, std::size_t(n));
    ::close(fd);
    const std::size_t at = text.find("\nbtime ");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 7, nullptr, 10);
}

class NativeProcesses final : public ProcessControl {
public:
    explicit NativeProcesses(const InstalledPaths &paths)
        : paths_(paths), bootSeconds_(bootSeconds()), ticksPerSecond_(std::uint64_t(::sysconf(_SC_CLK_TCK)))
    {
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            const std::size_t slash = paths_[i].rfind('/');
            names_[i] = paths_[i].substr(slash == std::string::npos ? 0 : slash + 1).substr(0, nameCapacity);
        }
    }

    bool root() override { return ::getuid() == 0 && ::geteuid() == 0; }

    bool safeInstalledPaths() override
    {
        for (const std::string &path : paths_) {
            if (!safePath(path))
                return false;
        }
        return true;
    }

    // A process caught between fork and exec, or while it exits, may have no readable identity for a moment:
    // the scan is taken again before it is called unreadable.
    ProcessScan scan() override
    {
        ProcessScan result;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result = scanOnce();
            if (result.ok)
                break;
        }
        return result;
    }

    ProcessScan scanOnce()
    {
        ProcessScan result;
        std::vector<std::int32_t> pids;
        if (!listPids(pids))
            return result;
        result.ok = true;
        for (const std::int32_t pid : pids) {
            if (pid < 2)
                continue;
            std::string path;
            int error = 0;
            const long length = pathOf(pid, path, error);
            if (length >= 0) {
                if (length == 0 || std::size_t(length) >= pathCapacity) {
                    result.ok = false;
                    continue;
                }
                if (!installedPath(paths_, path))
                    continue;
            } else if (error == ENOENT && stableForeign(pid)) {
                continue;
            }
            const ProcessRead read = this->read(pid);
            if (!read.readable)
                result.ok = false;
            else if (read.alive && installedPath(paths_, read.process.executable))
                result.processes.push_back(read.process);
        }
        return result;
    }

    ProcessRead read(std::int32_t pid) override
    {
        if (pid <= 0)
            return unreadable();
        Info first;
        int error = 0;
        if (!info(pid, first, error))
            return error == ESRCH ? gone() : probe(pid);
        if (first.system || first.zombie)
            return gone();
        std::string path;
        const long length = pathOf(pid, path, error);
        if (length <= 0)
            return error == ESRCH || ending(pid) ? gone() : probe(pid);
        Info second;
        if (!info(pid, second, error))
            return error == ESRCH ? gone() : probe(pid);
        // The pid may have been reused between the two reads.
        if (first.startSeconds != second.startSeconds || first.startMicroseconds != second.startMicroseconds)
            return unreadable();
        const std::size_t used = std::strlen(path.c_str());
        if (used < 1 || used > pathCapacity - 1)
            return unreadable();
        ProcessRead r;
        r.readable = true;
        r.alive = true;
        r.process = {pid, path.substr(0, used), first.startSeconds, first.startMicroseconds};
        return r;
    }

    ActionOutcome apply(const Process &process, Action action) override
    {
        if (!root() || !safeInstalledPaths() || !installedPath(paths_, process.executable))
            return ActionOutcome::failed;
        ActionOutcome outcome = ActionOutcome::delivered;
        if (!sameIdentity(process, outcome))
            return outcome;
        // Linux has no running-application object to ask; the signal steps take the target over.
        if (action == Action::quitApplication)
            return ActionOutcome::notApplicable;
        if (!sameIdentity(process, outcome))
            return outcome;
        const int pidfd = int(::syscall(SYS_pidfd_open, process.pid, 0));
        if (pidfd < 0)
            return errno == ESRCH ? ActionOutcome::gone : ActionOutcome::failed;
        // The pidfd now holds this very process; a pid reused before it was opened shows here.
        if (sameIdentity(process, outcome)) {
            const int signal = action == Action::sendTerminate ? SIGTERM : SIGKILL;
            if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0)
                outcome = ActionOutcome::delivered;
            else
                outcome = errno == ESRCH ? ActionOutcome::gone : ActionOutcome::failed;
        }
        ::close(pidfd);
        return outcome;
    }

    std::uint64_t nowMs() override
    {
        return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count());
    }

    void waitMs(std::uint32_t ms) override
    {
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

private:
    static ProcessRead unreadable() { return {}; }
    static ProcessRead gone() { return {true, false, {}}; }

    // The existence probe for a process that could not be examined: signal 0 delivers nothing.
    static ProcessRead probe(std::int32_t pid)
    {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return gone();
        return unreadable();
    }

    // Reads the process again; false with the outcome to answer when it is not the record any more.
    bool sameIdentity(const Process &process, ActionOutcome &outcome)
    {
        const ProcessRead r = read(process.pid);
        if (!r.readable)
            outcome = ActionOutcome::failed;
        else if (!r.alive)
            outcome = ActionOutcome::gone;
        else if (r.process != process)
            outcome = ActionOutcome::identityChanged;
        else
            return true;
        return false;
    }

    static bool safePath(const std::string &path)
    {
        for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
            const bool full = end == std::string::npos;
            const std::string prefix = full ? path : path.substr(0, end);
            struct stat st;
            if (::lstat(prefix.c_str(), &st) != 0)
                return errno == ENOENT; // the rest cannot exist: a missing installation is safe
            if (S_ISLNK(st.st_mode))
                return false;
            if (full)
                return S_ISREG(st.st_mode);
            if (!S_ISDIR(st.st_mode))
                return false;
        }
    }

    static bool listPids(std::vector<std::int32_t> &pids)
    {
        DIR *dir = ::opendir("/proc");
        if (!dir)
            return false;
        bool ok = true;
        errno = 0;
        while (const dirent *entry = ::readdir(dir)) {
            char *end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || *end != 0 || pid > INT32_MAX)
                continue;
            if (pids.size() == maximumProcesses) {
                ok = false;
                break;
            }
            pids.push_back(std::int32_t(pid));
        }
        if (errno != 0)
            ok = false;
        ::closedir(dir);
        return ok && !pids.empty();
    }

    // The executable's path: its length (pathCapacity when it filled the buffer), or -1 with the error.
    static long pathOf(std::int32_t pid, std::string &path, int &error)
    {
        char buffer[pathCapacity];
        const ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
        if (n < 0) {
            error = errno == EACCES ? ENOENT : vanishedAsEsrch(pid, errno);
            return -1;
        }
        static constexpr std::string_view deleted = " (deleted)";
        const std::string_view link(buffer, std::size_t(n));
        if (std::size_t(n) < pathCapacity && link.size() >= deleted.size()
            && link.substr(link.size() - deleted.size()) == deleted) {
            error = ENOENT;
            return -1;
        }
        path.assign(link);
        error = 0;
        return long(n);
    }

    // One read of /proc/<pid>/stat; false with the error when it cannot be read whole.
    bool info(std::int32_t pid, Info &out, int &error) const
    {
        const int fd = ::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno == ENOENT ? ESRCH : errno;
            return false;
        }
        char text[4096];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        error = n < 0 ? errno : 0;
        ::close(fd);
        if (n <= 0 || bootSeconds_ == 0 || ticksPerSecond_ == 0)
            return false;
        text[n] = 0;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so it ends at the last ')'.
        char *open = std::strchr(text, '(');
        char *close = std::strrchr(text, ')');
        if (!open || !close || close < open || close[1] != ' ')
            return false;
        out.pid = std::int32_t(std::strtol(text, nullptr, 10));
        out.name.assign(open + 1, close);
        const char state = close[2];
        out.zombie = state == 'Z' || state == 'X';
        // Fields 4 to 22 follow the state; flags is field 9, the start in clock ticks field 22.
        char *cursor = close + 3;
        std::uint64_t flags = 0;
        std::uint64_t startTicks = 0;
        for (int field = 4; field <= 22; ++field) {
            char *end = nullptr;
            errno = 0;
            const unsigned long long value = std::strtoull(cursor, &end, 10);
            if (end == cursor || errno != 0)
                return false;
            if (field == 9)
                flags = value;
            if (field == 22)
                startTicks = value;
            cursor = end;
        }
        out.system = (flags & kernelThreadFlag) != 0;
        out.exiting = (flags & exitingFlag) != 0;
        out.startSeconds = bootSeconds_ + startTicks / ticksPerSecond_;
        out.startMicroseconds = startTicks % ticksPerSecond_ * 1000000 / ticksPerSecond_;
        return out.pid == pid;
    }

    // A process caught while it exits loses its executable link before it becomes a zombie: it is gone.
    bool ending(std::int32_t pid) const
    {
        Info now;
        int error = 0;
        if (!info(pid, now, error))
            return error == ESRCH;
        return now.zombie || now.exiting;
    }

    // Whose path query failed with ENOENT: true for a process that plainly is none of the installed
    // programs and stays the same on a second look. A process named like one of them is always read.
    bool stableForeign(std::int32_t pid) const
    {
        Info first;
        int error = 0;
        if (!info(pid, first, error) || first.name.empty() || first.name.size() > 30)
            return false;
        for (const std::string &name : names_) {
            if (first.name == name)
                return false;
        }
        std::string path;
        const bool stillMissing = pathOf(pid, path, error) < 0 && error == ENOENT;
        Info second;
        return stillMissing && info(pid, second, error) && first.pid == pid && second.pid == pid
            && first.startSeconds == second.startSeconds && first.startMicroseconds == second.startMicroseconds
            && first.name == second.name;
    }

    InstalledPaths paths_;
    std::array<std::string, 3> names_; // the installed file names as the kernel keeps them (15 bytes)
    std::uint64_t bootSeconds_;
    std::uint64_t ticksPerSecond_;
};

} // namespace

std::unique_ptr<ProcessControl> makeNativeProcesses(const InstalledPaths &paths)
{
    return std::make_unique<NativeProcesses>(paths);
}

} // namespace parv::maintenance::native
