/*
 * The constructor spawns Xvfb with the write end of a pipe as its descriptor 3 and polls the read
 * end until a whole line has come, which becomes the display name. The object owns the child
 * process until its destructor ends and reaps it, so clients of the display should be gone by
 * then.
 */
#pragma once

// An Xvfb display for editor tests: a bounded start (its display number arrives through -displayfd), ended by
// its pid. display() is empty when Xvfb could not start; callers skip then, never hang. Header only.

#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace parv::testing {

class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made on descriptor 3 stays open across exec, while the two original ends close
        // there.
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char const *argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
        if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        char text[16] = {};
        std::size_t length = 0;
        // At most 100 polls of 50 ms, about five seconds; a read may bring only part of the
        // number, so text accumulates until the newline.
        for (int waited = 0; pid_ > 0 && waited < 5000 && length < sizeof text - 1; waited += 50) {
            pollfd p{ends[0], POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t const n = ::read(ends[0], text + length, sizeof text - 1 - length);
            // Zero means the child closed its end, for instance by exiting: the parent's own write
            // end is already closed, so no writer is left.
            if (n <= 0)
                break;
            length += std::size_t(n);
            if (text[length - 1] == '\n')
                break;
        }
        ::close(ends[0]);
        // The newline proves the number is complete: "99" and a newline give ":99", a lone newline
        // gives nothing.
        if (length > 1 && text[length - 1] == '\n')
            display_ = ":" + std::string(text, length - 1);
    }
    ~VirtualDisplay()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int waited = 0; waited < 3000 && ::waitpid(pid_, &status, WNOHANG) == 0; waited += 10)
                ::usleep(10000);
            // Zero means still running after three seconds. If the loop above already reaped the
            // child, this returns -1 instead, and no signal goes to a pid that may belong to
            // another process.
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    std::string const &display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

} // namespace parv::testing
