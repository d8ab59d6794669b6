// ZamCompX2's native editor in a worker under Xvfb. Xvfb gets a bounded start (its display number
// arrives through -displayfd) and is ended by its pid; without it the test is skipped, never hung.

#include "WorkerDriver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace parv::plugin::testing;
using parv::plugins::protocol::Command;

extern char **environ;

namespace {

class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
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
        for (int waited = 0; pid_ > 0 && waited < 5000 && length < sizeof text - 1; waited += 50) {
            pollfd p{ends[0], POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t const n = ::read(ends[0], text + length, sizeof text - 1 - length);
            if (n <= 0)
                break;
            length += std::size_t(n);
            if (text[length - 1] == '\n')
                break;
        }
        ::close(ends[0]);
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

// The worker inherits the environment at its launch: point it at the virtual display for that moment.
class DisplayEnvironment {
public:
    explicit DisplayEnvironment(std::string const &display)
    {
        save("DISPLAY", display_);
        save("QT_QPA_PLATFORM", platform_);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    ~DisplayEnvironment()
    {
        restore("DISPLAY", display_);
        restore("QT_QPA_PLATFORM", platform_);
    }

private:
    static void save(char const *name, std::optional<std::string> &slot)
    {
        if (char const *value = std::getenv(name))
            slot = value;
    }
    static void restore(char const *name, std::optional<std::string> const &slot)
    {
        if (slot)
            ::setenv(name, slot->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::optional<std::string> display_;
    std::optional<std::string> platform_;
};

QByteArray owner(std::uint64_t handle)
{
    return QByteArray(reinterpret_cast<char const *>(&handle), sizeof handle);
}

} // namespace

TEST(Editor, ZamCompX2OpensReusesAndCloses)
{
    VirtualDisplay display;
    if (display.display().empty())
        GTEST_SKIP() << "no virtual display";
    std::unique_ptr<WorkerDriver> worker;
    {
        DisplayEnvironment environment(display.display());
        worker = std::make_unique<WorkerDriver>();
    }
    ASSERT_TRUE(worker->launched());
    Reply r = worker->open(zamModule("ZamCompX2"), zamClassId("ZamCompX2"));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_TRUE(r.json().value("nativeEditor").toBool());

    EXPECT_EQ(worker->exchange(Command::OpenEditor, owner(42)).text(), "macOS editor requires a Worker-owned window");
    EXPECT_EQ(worker->exchange(Command::OpenEditor, owner(0).left(4)).text(), "插件编辑器窗口归属数据无效，已拒绝打开");

    r = worker->exchange(Command::OpenEditor, owner(0));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    QJsonObject info = worker->exchange(Command::Info).json();
    EXPECT_TRUE(info.value("editorOpen").toBool());
    EXPECT_EQ(info.value("editorGeneration").toString(), "1");

    // Opening again brings the same window forward.
    ASSERT_TRUE(worker->exchange(Command::OpenEditor, owner(0)).ok);
    EXPECT_EQ(worker->exchange(Command::Info).json().value("editorGeneration").toString(), "1");

    ASSERT_TRUE(worker->exchange(Command::CloseEditor).ok);
    EXPECT_FALSE(worker->exchange(Command::Info).json().value("editorOpen").toBool());
    r = worker->exchange(Command::OpenEditor, owner(0));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_EQ(worker->exchange(Command::Info).json().value("editorGeneration").toString(), "2");

    ASSERT_TRUE(worker->exchange(Command::PauseAndQuit).ok);
    EXPECT_EQ(worker->waitExit(5000), 0);
}

// Without X11 the editor is refused, and nothing else about the worker changes.
TEST(Editor, OffscreenRefusesTheEditor)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched());
    ASSERT_TRUE(worker.open(zamModule("ZamCompX2"), zamClassId("ZamCompX2")).ok);
    EXPECT_EQ(worker.exchange(Command::OpenEditor, owner(0)).text(), "插件未提供受支持的原生编辑器，可使用参数界面");
    EXPECT_FALSE(worker.exchange(Command::Info).json().value("editorOpen").toBool());
    EXPECT_TRUE(worker.exchange(Command::Info).ok);
}
