/*
 * Turns timed samples into percentile counters and provides a child process that sends back
 * whatever it receives, as a baseline for inter-process round trips. The peer lives as long as its
 * object, and one roundTrip() at a time may use its socket.
 */
#pragma once

// Round-trip timing shared by the plug-in benchmarks: elapsed microseconds, percentiles as counters, and
// rtt.c's raw floor, a forked peer echoing over an AF_UNIX stream socket.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace parv::bench {

inline double microsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Sorts the caller's samples in place and needs at least one. With 1000 samples, p50 is element
// 500 and p99 element 990.
inline void percentiles(benchmark::State &state, char const *what, std::vector<double> &micros, double &p50,
    double &p99)
{
    std::sort(micros.begin(), micros.end());
    p50 = micros[micros.size() / 2];
    p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters[std::string(what) + "_p50_us"] = p50;
    state.counters[std::string(what) + "_p99_us"] = p99;
}

class EchoPeer {
public:
    EchoPeer()
    {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        pid_ = ::fork();
        // The child closes its copy of the parent's end; otherwise its read would never see end of
        // file and the destructor's waitpid would hang. _exit skips the exit handlers and stdio
        // buffers inherited from the parent.
        if (pid_ == 0) {
            ::close(pair[0]);
            char buffer[4096];
            for (;;) {
                ssize_t const n = ::read(pair[1], buffer, sizeof buffer);
                if (n <= 0 || ::write(pair[1], buffer, std::size_t(n)) != n)
                    ::_exit(0);
            }
        }
        ::close(pair[1]);
        fd = pair[0];
    }
    ~EchoPeer()
    {
        ::close(fd);
        ::waitpid(pid_, nullptr, 0);
    }
    EchoPeer(EchoPeer const &) = delete;
    EchoPeer &operator=(EchoPeer const &) = delete;
    void roundTrip(void const *data, std::size_t length)
    {
        (void)!::write(fd, data, length);
        char buffer[4096];
        std::size_t got = 0;
        // A stream socket may return the echo in pieces, so the bytes are summed until all have
        // come back.
        while (got < length) {
            ssize_t const n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            got += std::size_t(n);
        }
    }
    int fd = -1;

private:
    pid_t pid_ = 0;
};

} // namespace parv::bench
