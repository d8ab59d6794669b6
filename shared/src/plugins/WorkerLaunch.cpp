/*
 * Creates a shared memory block and a socket pair, then starts the worker with posix_spawn so that
 * it finds both at fixed descriptor numbers. launchWorker keeps everything in local variables and
 * fills the caller's struct after the spawn has succeeded. On an earlier return the Fd destructors
 * close the descriptors, but the mapping has to be unmapped by hand. The block is initialised
 * before the worker exists, so its header is complete when the worker maps it.
 * releaseLaunchedWorker gives back the memory and the descriptors.
 */
#include <parv/plugins/WorkerLaunch.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

extern char **environ;

namespace parv::plugins {

namespace {

// Closes its descriptor on every return path unless release() has handed the number over; -1 means
// nothing is held.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        int const f = fd;
        fd = -1;
        return f;
    }
};

std::string randomSharedName()
{
    // If getrandom fails, the bytes not yet filled stay zero. That still gives a usable name,
    // because O_EXCL in the caller turns a clash into another try.
    std::uint64_t value = 0;
    std::size_t got = 0;
    while (got < sizeof value) {
        ssize_t const n = ::getrandom(reinterpret_cast<char *>(&value) + got, sizeof value - got, 0);
        if (n > 0)
            got += std::size_t(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/parv-%llx", static_cast<unsigned long long>(value));
    return name;
}

bool setCloexec(int fd)
{
    int const flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

} // namespace

bool launchWorker(std::string const &workerPath, std::uint32_t quantum, LaunchedWorker &worker, std::string &error)
{
    error.clear();
    // The old contents are overwritten, not released, so a worker launched earlier must be
    // released by the caller first.
    worker = LaunchedWorker{};
    // An embedded NUL would cut the path short at c_str(): "/a\0b" would start "/a".
    if (workerPath.empty() || workerPath.front() != '/' || workerPath.find('\0') != std::string::npos
        || workerPath.size() > 32768) {
        error = "invalid absolute worker path";
        return false;
    }

    Fd block;
    // A name that already exists leads to another try, up to four; other failures end the launch
    // at once.
    for (int attempt = 0; attempt < 4 && block.fd < 0; ++attempt) {
        std::string const name = randomSharedName();
        block.fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (block.fd < 0) {
            if (errno == EEXIST)
                continue;
            error = "无法创建插件音频共享内存";
            return false;
        }
        // With the name gone, the memory lives on through descriptors and mappings alone, so
        // nothing stays behind if the engine dies.
        if (::shm_unlink(name.c_str()) != 0) {
            error = "cannot unlink private audio shared memory";
            return false;
        }
    }
    // After four clashes the descriptor is still -1, hence the first test. A new object has length
    // zero, and touching pages past its end raises SIGBUS, so it is sized before initialiseShared
    // writes to it.
    if (block.fd < 0 || ::ftruncate(block.fd, protocol::SharedSize) != 0) {
        error = "cannot size audio shared memory";
        return false;
    }
    void *mapping = ::mmap(nullptr, protocol::SharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, block.fd, 0);
    if (mapping == MAP_FAILED) {
        error = "无法映射插件音频共享内存";
        return false;
    }
    auto *shared = static_cast<protocol::SharedAudio *>(mapping);
    protocol::initialiseShared(*shared, quantum);
    // Closing the descriptor does not remove the mapping, so each failure return below has to call
    // this.
    auto unmap = [&] { ::munmap(mapping, protocol::SharedSize); };

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        unmap();
        error = "cannot create private worker control socket";
        return false;
    }
    Fd control{pair[0]};
    Fd workerEnd{pair[1]};
    if (!setCloexec(block.fd) || !setCloexec(control.fd) || !setCloexec(workerEnd.fd)) {
        unmap();
        error = "cannot contain inherited worker descriptors";
        return false;
    }
    // Linux has no per-socket SIGPIPE switch: every send on the control socket passes MSG_NOSIGNAL.
    Fd blockCopy{::fcntl(block.fd, F_DUPFD_CLOEXEC, 5)};
    // Copies numbered 5 or higher keep the two dup2 actions from overwriting a source. If the
    // worker's end were 3, moving the block to 3 would destroy it before it could be moved to 4.
    Fd workerCopy{::fcntl(workerEnd.fd, F_DUPFD_CLOEXEC, 5)};
    if (blockCopy.fd < 0 || workerCopy.fd < 0) {
        unmap();
        error = "cannot prepare worker descriptors";
        return false;
    }

    // The child runs these actions in the order they are added: the copies move to 3 and 4 first,
    // and closefrom comes last because it closes those sources.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        unmap();
        error = "cannot initialize worker file actions";
        return false;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        unmap();
        error = "cannot initialize worker spawn attributes";
        return false;
    }
    // A blocked or ignored signal stays so across exec. The empty mask and the default actions
    // keep the engine's own signal setup out of the worker.
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGPIPE, SIGTERM, SIGCHLD})
        sigaddset(&defaults, signal);
    // Nothing but 0 to 4 reaches the worker: the closefrom action stands in for close-on-exec by default.
    bool const configured = posix_spawn_file_actions_adddup2(&actions, blockCopy.fd, 3) == 0
        && posix_spawn_file_actions_adddup2(&actions, workerCopy.fd, 4) == 0
        && posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
        && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0
        && posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0
        && posix_spawn_file_actions_addclosefrom_np(&actions, 5) == 0
        && posix_spawnattr_setpgroup(&attributes, 0) == 0 && posix_spawnattr_setsigmask(&attributes, &empty) == 0
        && posix_spawnattr_setsigdefault(&attributes, &defaults) == 0
        && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)
            == 0;
    if (!configured) {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        unmap();
        error = "cannot configure isolated worker launch";
        return false;
    }
    std::string const program = workerPath;
    // The numbers 3 and 4 must match the targets of the dup2 actions above.
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("--serve"), const_cast<char *>("--mapping"),
        const_cast<char *>("3"), const_cast<char *>("--control"), const_cast<char *>("4"), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so strerror gets the result.
    int const spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        unmap();
        error = std::string("cannot start isolated plugin worker: ") + std::strerror(spawned);
        return false;
    }
    // release() keeps the engine's two descriptors open past the Fd destructors. The worker's end
    // is left to close, so that no engine copy holds the socket open after the worker exits.
    worker.pid = pid;
    worker.sharedFd = block.release();
    worker.controlFd = control.release();
    worker.shared = shared;
    return true; // the worker's end and both copies close here
}

// Each field is tested separately and the struct is reset at the end, so an empty worker or a
// second call does nothing.
void releaseLaunchedWorker(LaunchedWorker &worker)
{
    if (worker.shared)
        ::munmap(static_cast<void *>(worker.shared), protocol::SharedSize);
    if (worker.sharedFd >= 0)
        ::close(worker.sharedFd);
    if (worker.controlFd >= 0)
        ::close(worker.controlFd);
    worker = LaunchedWorker{};
}

} // namespace parv::plugins
