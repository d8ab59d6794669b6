// The control pump on its 1 ms tick: once it found the socket empty, a tick makes no call on the socket until
// the read notifier reports it readable; a request is then read and answered, and the engine's end going
// away ends the worker. The socket calls are counted by interposing them in this test program.

#include "serve/WorkerService.h"

#include <parv/plugins/Protocol.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace protocol = parv::plugins::protocol;

namespace {

std::atomic<int> watchedFd{-1};
std::atomic<int> socketCalls{0};

void note(int fd)
{
    if (fd == watchedFd.load(std::memory_order_relaxed))
        socketCalls.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    note(fd);
    static auto *next = reinterpret_cast<int (*)(int, unsigned long, void *)>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, argument);
}

extern "C" ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
    note(fd);
    static auto *next = reinterpret_cast<ssize_t (*)(int, void *, size_t, int)>(dlsym(RTLD_NEXT, "recv"));
    return next(fd, buffer, length, flags);
}

TEST(ServePump, AnIdleTickLeavesTheSocketAloneUntilItIsReadable)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char program[] = "plugin_worker_tests";
    char *argv[] = {program, nullptr};
    QApplication application(argc, argv);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto block = std::make_unique<protocol::SharedAudio>();
    protocol::initialiseShared(*block, 64);
    {
        parv::plugin::WorkerService service(application, pair[0], *block);
        watchedFd = pair[0];
        service.pump(); // finds the socket empty
        socketCalls = 0;
        for (int tick = 0; tick < 100; ++tick)
            service.pump();
        EXPECT_EQ(socketCalls.load(), 0) << "idle ticks call nothing on the socket";

        // Info before Open: read once the notifier reports the bytes, and refused with a reply.
        protocol::FrameHeader const request = protocol::requestHeader(1, protocol::Command::Info, 0);
        ASSERT_EQ(::send(pair[1], &request, sizeof request, 0), ssize_t(sizeof request));
        service.socketReadable();
        EXPECT_GT(socketCalls.load(), 0);
        protocol::FrameHeader reply{};
        ASSERT_EQ(::recv(pair[1], &reply, sizeof reply, MSG_DONTWAIT), ssize_t(sizeof reply));
        EXPECT_TRUE(protocol::validReplyHeader(reply, 1, protocol::Command::Info));
        EXPECT_EQ(reply.command, 1u) << "a failure reply";
        EXPECT_TRUE(service.running());

        // The engine's end going away makes the socket readable: that run ends the worker.
        ::close(pair[1]);
        for (int tick = 0; tick < 10; ++tick)
            service.pump();
        EXPECT_TRUE(service.running()) << "ticks alone do not look";
        service.socketReadable();
        EXPECT_FALSE(service.running());
        watchedFd = -1;
    }
    ::close(pair[0]);
}
