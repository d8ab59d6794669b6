// The program as the user interface runs it: the argument rule, the result line and the exit codes.

#include "ChildProcess.h"
#include "ResultDocument.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace parv::maintenance;
using namespace parv::maintenance::testing;

namespace {

// runProgram starts it with execv, which does not search PATH, so this has to be a path to the
// program.
const std::string exe = PARV_MAINTENANCE_EXE;

std::string line(const std::string &command, const char *status)
{
    return "{\"affected\":0,\"command\":\"" + command + "\",\"ok\":false,\"protocol\":\"io.parv.maintenance.v1\","
           "\"status\":\"" + status + "\"}\n";
}

} // namespace

TEST(MaintenanceCommandLine, OneCommandWordExactlyOrAFailureLine)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    // The number of arguments is judged before the words: two known commands, even the same one
    // twice, give "expected_one_command" under the name "invalid". A single word must match
    // exactly, with case, dashes and a trailing space all counting, and is repeated in the answer.
    const Case cases[] = {
        {{}, line("invalid", "expected_one_command")},
        {{"--inspect", "--inspect"}, line("invalid", "expected_one_command")},
        {{"--inspect-native", "--stop-installed"}, line("invalid", "expected_one_command")},
        {{"--INSPECT"}, line("--INSPECT", "unknown_command")},
        {{"--Remove-Legacy"}, line("--Remove-Legacy", "unknown_command")},
        {{"inspect"}, line("inspect", "unknown_command")},
        {{"stop-installed"}, line("stop-installed", "unknown_command")},
        {{"--inspect "}, line("--inspect ", "unknown_command")},
        {{""}, line("", "unknown_command")},
        // Not UTF-8: carried with a replacement character.
        {{"--in\xffspect"}, line("--in\xef\xbf\xbdspect", "unknown_command")},
        {{"say \"hi\"\\"}, line("say \\\"hi\\\"\\\\", "unknown_command")},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const ChildResult r = runProgram(argv);
        EXPECT_EQ(r.out, c.expected) << (c.arguments.empty() ? "(none)" : c.arguments.front());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "");
    }
}

TEST(MaintenanceCommandLine, StopInstalledNeedsRootAndFindsNothingInstalledHere)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    // The build folder may sit where nobody cannot reach it (a checkout in root's home): nobody runs a copy of
    // the program and its runtime library from a folder open to everyone.
    const TemporaryFolder reachable;
    // With an empty path, file() would return "/ParvMaintenance", and the copies would go to the
    // root of the file system.
    ASSERT_FALSE(reachable.path.empty());
    const std::string program = reachable.file("ParvMaintenance");
    const std::string library = PARV_HOST_RUNTIME_LIB;
    // The library keeps its file name, because the loader looks it up by that name in the folder
    // LD_LIBRARY_PATH gives.
    const std::pair<std::string, std::string> copies[] = {
        {exe, program}, {library, reachable.file(std::filesystem::path(library).filename())}};
    for (const auto &[from, to] : copies)
        ASSERT_TRUE(std::filesystem::copy_file(from, to) && ::chmod(to.c_str(), 0755) == 0) << to;
    const Account user = nobody();
    // runProgram has no place to set a variable between the switch of user and the exec, so its
    // steps are repeated here. The codes 125 for a refused switch and 126 for a failed exec differ
    // from the program's own 1, so neither can pass for the expected refusal. LD_LIBRARY_PATH
    // changes in the child only.
    const ChildResult refused = runInChild([&] {
        if (!becomeUser(user))
            return 125;
        ::setenv("LD_LIBRARY_PATH", reachable.path.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), "--stop-installed", static_cast<char *>(nullptr));
        return 126;
    });
    EXPECT_EQ(refused.out, line("--stop-installed", "root_required"));
    EXPECT_EQ(refused.exitCode, 1);

    // This machine has no /Applications: the paths are safe and nothing runs.
    const ChildResult root = runProgram({exe, "--stop-installed"});
    // Nothing to stop is a success with "affected" 0. The text is spelled out because line()
    // builds failures only.
    EXPECT_EQ(root.out, "{\"affected\":0,\"command\":\"--stop-installed\",\"ok\":true,"
                        "\"protocol\":\"io.parv.maintenance.v1\",\"status\":\"already_stopped\"}\n");
    EXPECT_EQ(root.exitCode, 0);
}

TEST(MaintenanceCommandLine, AudioCommandsWithoutAConsoleUser)
{
    // /dev/console belongs to root on Linux: nobody is "at the console", so the audio commands are refused,
    // "--inspect-native" with its own exit code.
    struct stat console;
    // A missing console does not skip the test: the commands answer "console_user_unavailable" for
    // it just as for one that root owns.
    if (::stat("/dev/console", &console) == 0 && console.st_uid != 0)
        GTEST_SKIP() << "someone owns the console here";
    const ChildResult native = runProgram({exe, "--inspect-native"});
    EXPECT_EQ(native.out, line("--inspect-native", "console_user_unavailable"));
    EXPECT_EQ(native.exitCode, 2);
    const ChildResult remove = runProgram({exe, "--remove-legacy"});
    EXPECT_EQ(remove.out, line("--remove-legacy", "console_user_unavailable"));
    EXPECT_EQ(remove.exitCode, 1);
    const ChildResult inspect = runProgram({exe, "--inspect"});
    // The inspection line has further fields that depend on this machine, so only this pair is
    // compared; "legacy" and "ok" stand side by side because the keys are sorted.
    EXPECT_NE(inspect.out.find("\"legacy\":\"console_user_unavailable\",\"ok\":false,"), std::string::npos)
        << inspect.out;
    EXPECT_EQ(inspect.exitCode, 1);
}

TEST(MaintenanceResultDocument, SortedCompactKeysAndTheFallbackLine)
{
    // The extra keys are given out of order, in the nested object too; in the line they are sorted
    // in among the standard ones, with "installed_paths_safe" between "command" and "legacy".
    QJsonObject extra{{"processes", QJsonArray{QJsonObject{{"pid", 42}, {"executable", "/a"}}}},
        {"legacy", "absent"}, {"installed_paths_safe", true}, {"process_scan_ok", false}};
    const EncodedResult inspected = encodeResult("--inspect", {true, "inspected", 0}, &extra);
    EXPECT_EQ(inspected.line, "{\"affected\":0,\"command\":\"--inspect\",\"installed_paths_safe\":true,"
                              "\"legacy\":\"absent\",\"ok\":true,\"process_scan_ok\":false,"
                              "\"processes\":[{\"executable\":\"/a\",\"pid\":42}],"
                              "\"protocol\":\"io.parv.maintenance.v1\",\"status\":\"inspected\"}\n");
    EXPECT_EQ(inspected.exitCode, 0);
    EXPECT_EQ(encodeResult("--remove-legacy", {true, "removed", 1}).line,
        "{\"affected\":1,\"command\":\"--remove-legacy\",\"ok\":true,\"protocol\":\"io.parv.maintenance.v1\","
        "\"status\":\"removed\"}\n");
    // The exit code follows the ok flag, whatever the command and status words are.
    EXPECT_EQ(encodeResult("--x", {false, "x", 0}).exitCode, 1);

    // The byte C3 opens a two-byte UTF-8 sequence that "(" cannot continue, so the status cannot
    // be encoded. The result was ok, yet the fallback line reports a failure and the exit code
    // becomes 1.
    const EncodedResult broken = encodeResult("--inspect", {true, "bad\xc3(", 0});
    EXPECT_EQ(broken.line, "{\"ok\":false,\"status\":\"json_encoding_failed\"}\n");
    EXPECT_EQ(broken.exitCode, 1);
}
