/*
 * A thread polls the socket in waits of at most 50 ms and peeks when it turns readable, which
 * tells end of file from queued data the main thread still has to read. It leaves through _exit,
 * which runs no destructors and so cannot wait for a blocked main thread.
 */
#include "serve/ParentWatch.h"

#include "thread/ThreadName.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace parv::plugin {

// stop_ is declared before thread_, so it is initialised before run() reads it.
ParentWatch::ParentWatch(int controlFd) : fd_(controlFd), thread_([this] { run(); }) {}

ParentWatch::~ParentWatch()
{
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
}

void ParentWatch::run()
{
    pthread_setname_np("parv-parent");
    while (!stop_.load(std::memory_order_relaxed)) {
        pollfd p{fd_, POLLIN, 0};
        int const waited = ::poll(&p, 1, 50);
        if (waited < 0) {
            if (errno == EINTR)
                continue;
            ::_exit(7);
        }
        if (waited == 0)
            continue;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            ::_exit(7);
        char byte;
        ssize_t const peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            ::_exit(7);
        ::usleep(10000); // data for the pump: look again a little later
    }
}

} // namespace parv::plugin
