#pragma once

// Runs a piece of a test in a forked child (identity switches and the watchdog's exit are for good), or a
// program, with its standard output and error captured and a bound on its time. The child runs in a process
// group of its own, which is killed when the child is done, so nothing it started outlives the test.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace parv::maintenance::testing {

struct ChildResult {
    int exitCode = -1; // -1 when it did not exit normally
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

inline ChildResult runInChild(const std::function<int()> &body, int timeoutMs = 20000)
{
    ChildResult result;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return result;
    std::fflush(stdout);
    std::fflush(stderr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::_exit(body());
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = started + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int status = 0;
    bool exited = false;
    for (int open = 2; open > 0 && !exited;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        ::poll(fds, 2, int(std::min<long>(left.count(), 20)));
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(chunk, std::size_t(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
        // A grandchild may hold the pipes open after the child ended.
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ::kill(-pid, SIGKILL);
    if (!exited)
        ::waitpid(pid, &status, 0);
    // What the child wrote just before it ended.
    for (int i = 0; i < 2; ++i) {
        const int fd = i == 0 ? out[0] : err[0];
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
            (i == 0 ? result.out : result.err).append(chunk, std::size_t(n));
        ::close(fd);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

inline Account nobody()
{
    const passwd *p = ::getpwnam("nobody");
    return p ? Account{p->pw_uid, p->pw_gid} : Account{65534, 65534};
}

// In a child: drops to the account for good; false when that was refused.
inline bool becomeUser(const Account &account)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(account.gid) == 0 && ::setuid(account.uid) == 0;
}

// Runs a program with its arguments, as the account when one is given.
inline ChildResult runProgram(const std::vector<std::string> &arguments, const Account *as = nullptr,
    int timeoutMs = 20000)
{
    return runInChild([&] {
        if (as && !becomeUser(*as))
            return 125;
        std::vector<char *> argv;
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 126;
    }, timeoutMs);
}

// A folder under the temporary folder, readable by everyone (a demoted child still reaches it), removed with
// everything in it at the end of the test.
struct TemporaryFolder {
    std::string path;
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "parv-maintenance-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            ::chmod(pattern.c_str(), 0755);
            path = std::filesystem::canonical(pattern).string();
        }
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

} // namespace parv::maintenance::testing
