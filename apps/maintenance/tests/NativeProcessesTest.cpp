// Stopping real processes: copies of a tiny program run from temporary installed paths. The file names
// carry a per-test suffix, so programs of other checkouts on this machine never look installed here.

#include "ChildProcess.h"
#include "Maintenance.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <thread>

// POSIX leaves this declaration to the program. The spawned copies inherit the test's environment
// through it.
extern char **environ;

using namespace parv::maintenance;
using namespace parv::maintenance::testing;

namespace {

// Gives each test three installed paths inside its own temporary folder and hands them to the
// command through the seams. The command runs in the test process, while the programs it looks for
// are real children, which stay zombies until reap() or TearDown() collects them.
class Installation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.path.empty());
        const std::string suffix = std::to_string(std::random_device{}() % 1000000);
        macos = folder.path + "/Applications/Parv.app/Contents/MacOS";
        std::filesystem::create_directories(macos);
        // The worker's name is longer than the 15 bytes the kernel keeps of it.
        paths = {macos + "/PvApp" + suffix, macos + "/PvEngine" + suffix, macos + "/PvPluginWorker" + suffix};
        seams.installedPaths = paths;
        // Neither file is created, so there is no console user to find; the inspection test below
        // relies on that.
        seams.consolePath = folder.file("no-console");
        seams.launchctlPath = folder.file("no-launchctl");
    }

    void TearDown() override
    {
        // The list holds just the children not yet reaped. Their pids cannot be reused before
        // waitpid, so the SIGKILL cannot hit a stranger.
        for (const pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Creates the parent folders too, so it also serves for a path outside the installation.
    void install(const std::string &path)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(PARV_TINY_PROGRAM, path, std::filesystem::copy_options::overwrite_existing);
        ::chmod(path.c_str(), 0755);
    }

    // Starts a copy and waits until it runs its own code.
    pid_t start(const std::string &path, std::vector<std::string> arguments = {})
    {
        int ready[2];
        // Close-on-exec keeps both ends out of the program; the duplicate made on descriptor 1
        // does not carry the flag and is all the copy holds. Its death then closes the pipe.
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        // The path goes in before the pointers are taken, since inserting may move the strings and
        // leave earlier pointers dangling.
        arguments.insert(arguments.begin(), path);
        std::vector<char *> argv;
        for (std::string &a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (rc != 0) {
            ::close(ready[0]);
            return -1;
        }
        // Recorded before the wait for the ready byte, so TearDown also ends a copy that never
        // reports.
        started.push_back(pid);
        pollfd fd{ready[0], POLLIN, 0};
        char byte = 0;
        // A copy that dies early closes the pipe: poll returns at once, read gives 0, and the
        // start counts as failed. A silent one is given up after 5 s.
        if (::poll(&fd, 1, 5000) != 1 || ::read(ready[0], &byte, 1) != 1)
            pid = -1;
        ::close(ready[0]);
        return pid;
    }

    // How a started process ended: its wait status, or -1 while it still runs.
    int reap(pid_t pid)
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid)
            return -1;
        // Once reaped, the pid may be given to another process, so it must leave the list before
        // TearDown signals what remains. The pid has to come from start() and be reaped just once.
        started.erase(std::find(started.begin(), started.end(), pid));
        return status;
    }

    // The pipe is read only after the command has returned, so the output must fit in the pipe's
    // buffer, as one JSON line does.
    std::string run(const char *command)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return {};
        seams.outputFd = out[1];
        lastExit = runMaintenance({command}, seams);
        ::close(out[1]);
        std::string text;
        char chunk[4096];
        // Ends at end of file, which comes only because the write end was closed above; with it
        // open, read would block for good.
        for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, std::size_t(n));
        ::close(out[0]);
        return text;
    }

    static std::string result(const char *status, int affected, bool ok)
    {
        return std::string("{\"affected\":") + std::to_string(affected) + ",\"command\":\"--stop-installed\",\"ok\":"
            + (ok ? "true" : "false") + ",\"protocol\":\"io.parv.maintenance.v1\",\"status\":\"" + status + "\"}\n";
    }

    TemporaryFolder folder;
    std::string macos;
    InstalledPaths paths;
    NativeSeams seams;
    std::vector<pid_t> started;
    int lastExit = -1;
};

} // namespace

TEST_F(Installation, StopsEveryInstalledCopyAndNothingElse)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    install(paths[1]);
    install(paths[2]);
    // Same file name as the installed engine in another folder: the full path decides, not the
    // name.
    const std::string outsider = folder.file("elsewhere/") + std::filesystem::path(paths[1]).filename().string();
    install(outsider);
    const pid_t engine = start(paths[1], {"ignore-term"});
    const pid_t worker = start(paths[2], {"exit-after", "150"});
    const pid_t foreign = start(outsider, {"ignore-term"});
    ASSERT_GT(engine, 0);
    ASSERT_GT(worker, 0);
    ASSERT_GT(foreign, 0);

    // The limits are for the quit request, SIGTERM and SIGKILL. The worker ends after about 150
    // ms, inside the first 300; the engine outlasts both 300 ms steps and falls to SIGKILL.
    seams.stopLimits = {300, 300, 3000};
    // The count is 2 although the worker needed no signal: it was a target when the stop began.
    EXPECT_EQ(run("--stop-installed"), result("stopped", 2, true));
    EXPECT_EQ(lastExit, 0);
    // Nobody has reaped the two until now, so both were zombies when the command reported success:
    // a zombie counts as ended.
    const int engineEnd = reap(engine);
    ASSERT_NE(engineEnd, -1);
    EXPECT_TRUE(WIFSIGNALED(engineEnd) && WTERMSIG(engineEnd) == SIGKILL) << "SIGTERM is ignored, SIGKILL is not";
    const int workerEnd = reap(worker);
    EXPECT_TRUE(WIFEXITED(workerEnd) && WEXITSTATUS(workerEnd) == 0) << "it ended by itself";
    EXPECT_EQ(reap(foreign), -1) << "a copy outside the installed paths is never signalled";
}

TEST_F(Installation, ARunningCopyWhoseFileIsDeletedStopsTheScan)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    install(paths[2]);
    const pid_t worker = start(paths[2]);
    ASSERT_GT(worker, 0);
    // The link now ends in " (deleted)"; the kernel's 15-byte name still says what it was.
    std::filesystem::remove(paths[2]);
    // "PvPluginWorker" has 14 bytes, so with a suffix such as 482913 the kernel keeps
    // "PvPluginWorker4". That is enough to suspect an installed copy, and the scan fails rather
    // than report that nothing runs.
    EXPECT_EQ(run("--stop-installed"), result("process_scan_failed", 0, false));
    EXPECT_EQ(lastExit, 1);
    EXPECT_EQ(reap(worker), -1) << "nothing is signalled";
}

TEST_F(Installation, CopiesEndingDuringTheScanDoNotFailIt)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    // Copies of an installed program start and end all the time while the scan runs: one caught while it
    // exits (its executable link already gone, not yet a zombie) is gone, not a failed scan.
    install(paths[2]);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::string path = paths[2];
        std::string wait = "exit-after";
        std::string ms = "0";
        char *argv[] = {path.data(), wait.data(), ms.data(), nullptr};
        posix_spawn_file_actions_t quiet; // the copies' ready byte goes nowhere
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        while (!stop.load(std::memory_order_relaxed)) {
            // Eight copies overlap in each round and exit after 0 ms, which makes it likely that a
            // scan meets one halfway through its exit.
            pid_t pids[8];
            for (pid_t &pid : pids)
                if (::posix_spawn(&pid, path.c_str(), &quiet, nullptr, argv, environ) != 0)
                    pid = -1;
            // A failed spawn left -1, which waitpid would take as "any child", so it is skipped.
            for (const pid_t pid : pids)
                if (pid > 0)
                    ::waitpid(pid, nullptr, 0);
        }
        posix_spawn_file_actions_destroy(&quiet);
    });
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
        // Only the scan's own verdict is compared, because the list of copies differs from one
        // scan to the next.
        if (run("--inspect").find("\"process_scan_ok\":true") == std::string::npos)
            ++failed;
    }
    // The thread uses this function's locals by reference, and destroying a joinable std::thread
    // terminates the program, so it is joined before the result is judged.
    stop = true;
    churn.join();
    EXPECT_EQ(failed, 0) << "of 100 scans";
}

TEST_F(Installation, ALinkAmongTheInstalledPathsIsUnsafe)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    // The link stands in the middle of the installed path, not at its end, so the check must look
    // at the parent folders as well.
    const std::string contents = folder.path + "/Applications/Parv.app/Contents";
    std::filesystem::rename(contents, folder.file("real-contents"));
    std::filesystem::create_directory_symlink(folder.file("real-contents"), contents);
    EXPECT_EQ(run("--stop-installed"), result("unsafe_installed_path", 0, false));

    // A prefix that is a file is unsafe too; a missing installation is safe.
    std::filesystem::remove(contents);
    writeFile(contents, "");
    EXPECT_EQ(run("--stop-installed"), result("unsafe_installed_path", 0, false));
    std::filesystem::remove(contents);
    EXPECT_EQ(run("--stop-installed"), result("already_stopped", 0, true));
}

TEST_F(Installation, InspectListsTheRunningCopiesEvenWithoutAConsoleUser)
{
    install(paths[1]);
    const pid_t engine = start(paths[1]);
    ASSERT_GT(engine, 0);
    const std::string out = run("--inspect");
    const std::string expected = "{\"affected\":0,\"command\":\"--inspect\",\"installed_paths_safe\":true,"
                                 "\"legacy\":\"console_user_unavailable\",\"ok\":false,\"process_scan_ok\":"
        + std::string(::getuid() == 0 ? "true" : "false") + ",\"processes\":[{\"executable\":\"" + paths[1]
        + "\",\"pid\":" + std::to_string(engine) + "}],\"protocol\":\"io.parv.maintenance.v1\",\"status\":\"inspected\"}\n";
    // Without root the scan reports itself incomplete, so the full line is compared only for root;
    // other users still see their own copy listed.
    if (::getuid() == 0)
        EXPECT_EQ(out, expected);
    else
        EXPECT_NE(out.find(paths[1]), std::string::npos) << out;
    // The missing console user alone turns "ok" to false and the exit code to 1, even when the
    // scan and the paths are fine.
    EXPECT_EQ(lastExit, 1);
    EXPECT_EQ(reap(engine), -1);
}
