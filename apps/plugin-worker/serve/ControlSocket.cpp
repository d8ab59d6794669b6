/*
 * Looks at a socket without blocking and writes to it within a time limit, for callers that must
 * not hang on a silent peer. available asks the kernel for the queued byte count and peeks only
 * when that is zero. sendAll sends in pieces, and when the socket is full it polls in short waits
 * so that the stop word and the deadline are looked at again.
 */
#include "serve/ControlSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace parv::plugin {

std::int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool available(int fd, std::size_t &count)
{
    count = 0;
    int ready = 0;
    if (::ioctl(fd, FIONREAD, &ready) != 0 || ready < 0)
        return false;
    if (ready > 0) {
        count = std::size_t(ready);
        return true;
    }
    // Nothing queued: tell an idle socket from one the engine has closed.
    char byte;
    ssize_t const peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0)
        return false;
    if (peeked < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // A byte arrived between the ioctl and the peek; one is certain, so one is reported.
    count = 1;
    return true;
}

bool sendAll(int fd, void const *data, std::size_t length, std::int64_t deadlineMs,
    std::atomic<std::uint32_t> const &stop)
{
    auto const *bytes = static_cast<char const *>(data);
    std::size_t sent = 0;
    while (sent < length) {
        if (stop.load(std::memory_order_acquire) != 0)
            return false;
        ssize_t const n = ::send(fd, bytes + sent, std::min<std::size_t>(length - sent, 65536),
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The deadline is tested only when the socket has no room, so a transfer that keeps moving
        // may finish after it.
        if (steadyMilliseconds() >= deadlineMs)
            return false;
        pollfd p{fd, POLLOUT, 0};
        int const waited = ::poll(&p, 1, 50);
        if (waited < 0 && errno != EINTR)
            return false;
        if (waited > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
    }
    return true;
}

} // namespace parv::plugin
