// The identity step every audio command runs first, as root: the console's owner, launchctl's answer
// within its bound, and the switch to the console user for good.

#include "ConsoleUser.h"

#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <grp.h>

using namespace parv::maintenance;
using namespace parv::maintenance::testing;
namespace sim = parv::platform::sim;

namespace {

// A machine without the legacy device: an accepted identity makes "--remove-legacy" answer "already_absent".
void plainMachine()
{
    QString error;
    sim::loadMachineJson(R"({"devices": [{"uid": "usb-1", "output": {"channels": 2}}]})", error);
}

} // namespace

// Each script takes the place of launchctl, and the command's status shows whether its answer was
// accepted. What passes is the console user's uid in decimal, with nothing but white space around
// it, at most 64 bytes in all, from a program that exits with 0.
TEST(AudioIdentity, LaunchctlMustNameTheConsoleUserAlone)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    ConsoleUser console;
    const std::string uid = std::to_string(console.user.uid);
    struct Case {
        const char *name;
        std::string script;
        const char *status;
    };
    // printf pads the uid with spaces to reach the limit exactly: "%-63s" gives 63 characters and
    // the line feed makes 64 bytes, which pass; "%-64s" gives 65, which are refused although only
    // white space was added. The case with "exit 1" prints the right uid, so the exit code alone
    // decides it.
    const Case cases[] = {
        {"the uid and a line feed", "printf '%s\\n' " + uid, "already_absent"},
        {"white space around it", "printf ' \\t%s \\r\\n\\t' " + uid, "already_absent"},
        {"64 bytes", "printf '%-63s\\n' " + uid, "already_absent"},
        {"65 bytes", "printf '%-64s\\n' " + uid, "console_bootstrap_required"},
        {"a visible trailer", "printf '%s\\nx' " + uid, "console_bootstrap_required"},
        {"digits run on", "printf '%s0\\n' " + uid, "console_bootstrap_required"},
        {"nothing", "true", "console_bootstrap_required"},
        {"only white space", "printf ' \n'", "console_bootstrap_required"},
        {"another uid", "printf '%s\\n' " + std::to_string(console.user.uid + 1), "console_bootstrap_required"},
        {"the right uid but a failure", "printf '%s\\n' " + uid + "; exit 1", "console_bootstrap_required"},
        {"not UTF-8", "printf '%s \\377\\n' " + uid, "console_bootstrap_required"},
    };
    for (const Case &c : cases) {
        NativeSeams seams = console.seams;
        seams.launchctlPath = console.launchctl(c.script);
        // The command gives up root for good, so each case runs in its own child and the parent
        // keeps the root rights the next case needs. The child ends with _exit, so only the
        // parent's ConsoleUser removes the folder.
        const ChildResult r = runInChild([&] {
            plainMachine();
            return runMaintenance({"--remove-legacy"}, seams);
        });
        EXPECT_EQ(statusOf(r.out), c.status) << c.name;
        EXPECT_EQ(r.exitCode, std::string(c.status) == "already_absent" ? 0 : 1) << c.name;
    }
}

TEST(AudioIdentity, AHangingLaunchctlIsStoppedAtItsBound)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    ConsoleUser console;
    NativeSeams seams = console.seams;
    // The right uid is printed before the hang, so a correct answer from a program that does not
    // end must still be refused. "exec" puts sleep in the shell's own process, and its 30 seconds
    // outlast the 20 that runInChild allows: without a bound of its own the command would be
    // killed and report exit code -1.
    seams.launchctlPath = console.launchctl("printf '%s\\n' " + std::to_string(console.user.uid) + "; exec sleep 30");
    const ChildResult r = runInChild([&] {
        plainMachine();
        return runMaintenance({"--remove-legacy"}, seams);
    });
    EXPECT_EQ(statusOf(r.out), "console_bootstrap_required");
    EXPECT_EQ(r.exitCode, 1);
    // The time runs from the fork to the end of the child, so the upper limit covers the whole
    // command and not just the wait for launchctl.
    EXPECT_GE(r.seconds, 2.0);
    EXPECT_LT(r.seconds, 3.0);
}

TEST(AudioIdentity, TheConsoleMustHaveAKnownOwner)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    ConsoleUser console;
    // The test runs as root here, so a file it writes belongs to root without a chown.
    const std::string byRoot = console.folder.file("root-console");
    writeFile(byRoot, "");
    const std::string byStranger = console.folder.file("stranger-console");
    writeFile(byStranger, "");
    // A fixed number could belong to an account on some machine, so the search starts at 47000 and
    // goes up to the first uid that getpwuid does not find.
    uid_t stranger = 47000;
    while (::getpwuid(stranger))
        ++stranger;
    (void)!::chown(byStranger.c_str(), stranger, 47000);
    const std::pair<std::string, const char *> cases[] = {
        {console.folder.file("missing"), "console_user_unavailable"},
        {byRoot, "console_user_unavailable"},
        {byStranger, "console_user_unknown"},
    };
    for (const auto &[path, status] : cases) {
        NativeSeams seams = console.seams;
        seams.consolePath = path;
        const ChildResult r = runInChild([&] {
            plainMachine();
            console.run("--remove-legacy", seams);
            console.run("--inspect-native", seams);
            return console.run("--inspect", seams);
        });
        const auto lines = linesOf(r.out);
        ASSERT_EQ(lines.size(), 6u) << r.out;
        EXPECT_EQ(statusOf(lines[0]), status);
        EXPECT_EQ(lines[1], "exit 1") << "an ordinary failure for --remove-legacy";
        EXPECT_EQ(statusOf(lines[2]), status);
        EXPECT_EQ(lines[3], "exit 2") << "a refused identity for --inspect-native";
        // "--inspect" carries the refusal in its "legacy" field, so the line is searched for that
        // pair instead of being read with statusOf.
        EXPECT_NE(lines[4].find(std::string("\"legacy\":\"") + status + "\""), std::string::npos) << lines[4];
        EXPECT_EQ(lines[5], "exit 1");
    }
}

TEST(AudioIdentity, ARootCallerBecomesTheConsoleUserForGood)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    ConsoleUser console;
    const ChildResult r = runInChild([&] {
        plainMachine();
        // This command makes the switch; the ids read after it are those it left in this very
        // process.
        console.run("--remove-legacy");
        gid_t groups[64];
        const int count = ::getgroups(64, groups);
        std::string ids = std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + " "
            + std::to_string(::getgid()) + " " + std::to_string(::getegid()) + " groups";
        for (int i = 0; i < count; ++i)
            ids += " " + std::to_string(groups[i]);
        // The real and effective ids alone do not show a root id kept as the saved one, with which
        // setuid(0) would succeed. In that case " regained" ends the line and the comparison below
        // fails.
        ids += ::setuid(0) == 0 ? " regained" : "";
        ids += "\n";
        (void)!::write(1, ids.data(), ids.size());
        return 0;
    });
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(statusOf(lines[0]), "already_absent");
    EXPECT_EQ(lines[1], "exit 0");
    const std::string u = std::to_string(console.user.uid);
    const std::string g = std::to_string(console.user.gid);
    // nobody's groups as initgroups sets them: its primary group alone.
    EXPECT_EQ(lines[2], u + " " + u + " " + g + " " + g + " groups " + g);
}
