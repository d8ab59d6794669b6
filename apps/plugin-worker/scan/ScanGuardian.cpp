#include "scan/ScanGuardian.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::plugin {

bool startMacScanGuardian(int descriptor)
{
    // The engine spawned us into a group of our own, so killing the group touches nothing else.
    if (::getpgrp() != ::getpid() || descriptor != 3)
        return false;
    struct stat info{};
    if (::fstat(descriptor, &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    int const status = ::fcntl(descriptor, F_GETFL);
    if (status < 0 || (status & O_ACCMODE) != O_RDONLY)
        return false;
    int const flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0)
        return false;
    pid_t const child = ::fork();
    if (child < 0)
        return false;
    if (child > 0) {
        ::close(descriptor);
        return true;
    }
    // Guardian: the pipe carries no data; its end means the engine is done with this scan.
    char byte;
    while (true) {
        ssize_t const n = ::read(descriptor, &byte, 1);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        break;
    }
    ::kill(0, SIGKILL);
    ::_exit(7);
}

} // namespace parv::plugin
