/*
 * Makes sure the process runs as the user who owns the console path, in that user's launchd
 * session, and turns a root caller into that user on the way. audioIdentity takes the uid from the
 * path's owner, looks up the account, lets bootstrapOf compare launchctl's answer with the uid,
 * and only then gives up root. The first check that does not hold ends the run with its own word,
 * so a refusal before the switch leaves the credentials untouched. The switch covers the whole
 * process and cannot be undone, so work that needs root has to come first.
 */
#include "native/AudioIdentity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char **environ;

namespace parv::maintenance::native {

namespace {

constexpr auto launchctlBound = std::chrono::milliseconds(2000);
constexpr auto launchctlPoll = std::chrono::milliseconds(10);
constexpr std::size_t launchctlOutputLimit = 64;
// The all-ones uid is what calls such as setreuid read as "leave unchanged", so it cannot stand
// for a user.
constexpr uid_t noUser = uid_t(4294967295u);

Result refused(const char *status)
{
    return {false, status, 0};
}

bool validUtf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto b = std::uint8_t(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // Lead bytes 0xC0 and 0xC1 could only begin overlong forms of ASCII; shutting them out
            // here is why the check after the loop needs no case for length 2.
            length = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = std::uint8_t(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC.
            cp = cp << 6 | (c & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Whether launchctl's whole output names exactly this uid, as strtoul reads it, with only white space after.
bool namesUid(const std::string &output, uid_t uid)
{
    if (output.size() > launchctlOutputLimit || !validUtf8(output))
        return false;
    const char *begin = output.c_str();
    char *end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an older error
    // would look like a failure here.
    errno = 0;
    const unsigned long value = std::strtoul(begin, &end, 10);
    // strtoul leaves end at the start when it consumed no digit.
    if (errno != 0 || end == begin || std::uint64_t(value) != std::uint64_t(uid))
        return false;
    // Running to output.size() instead of the terminator means a NUL inside the output is refused
    // too; "501\n" passes for uid 501, "501 x" does not.
    for (std::size_t i = std::size_t(end - begin); i < output.size(); ++i) {
        const char c = output[i];
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ')
            return false;
    }
    return true;
}

// Reads until the pipe is empty or closed, which relies on the descriptor being non-blocking while
// the child runs. Bytes past the limit are still read and dropped, so the child does not block on
// a full pipe.
void drain(int fd, std::string &output)
{
    char chunk[256];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        // Anything past the limit is refused anyway; one byte more is enough to know.
        const std::size_t room = output.size() > launchctlOutputLimit ? 0 : launchctlOutputLimit + 1 - output.size();
        output.append(chunk, std::min(std::size_t(n), room));
    }
}

// Runs "launchctl manageruid" and tells whether it names the uid, within the bound.
bool bootstrapOf(const std::string &launchctlPath, uid_t uid)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(launchctlPath.c_str()), const_cast<char *>("manageruid"), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, launchctlPath.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    std::string output;
    int status = 0;
    for (;;) {
        drain(out[0], output);
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        // Zero means the child still runs and EINTR is worth another try; after any other error
        // the exit status cannot be had.
        if (done < 0 && errno != EINTR) {
            ::close(out[0]);
            return false;
        }
        if (std::chrono::steady_clock::now() - started >= launchctlBound) {
            ::kill(child, SIGTERM);
            ::close(out[0]);
            return false;
        }
        std::this_thread::sleep_for(launchctlPoll);
    }
    // The child may have written between the last drain and its exit, so the rest is collected
    // before the output is judged.
    drain(out[0], output);
    ::close(out[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && namesUid(output, uid);
}

} // namespace

Result audioIdentity(const std::string &consolePath, const std::string &launchctlPath)
{
    struct stat console;
    if (::stat(consolePath.c_str(), &console) != 0 || console.st_uid == 0 || console.st_uid == noUser)
        return refused("console_user_unavailable");
    const uid_t uid = console.st_uid;

    // The strings in account point into this buffer, so it has to live until initgroups has used
    // pw_name.
    std::vector<char> buffer(64 * 1024);
    passwd account{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &account, buffer.data(), buffer.size(), &found) != 0 || !found || !account.pw_name
        || account.pw_name[0] == 0 || account.pw_gid == gid_t(4294967295u))
        return refused("console_user_unknown");
    const gid_t gid = account.pw_gid;

    if (!bootstrapOf(launchctlPath, uid))
        return refused("console_bootstrap_required");

    if (::geteuid() == 0) {
        // The order matters: groups and gid can only be set while still root.
        if (::getuid() != 0 || ::initgroups(account.pw_name, gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            return refused("console_demotion_failed");
    }
    // A caller that was not root skipped the switch and has to match the console user already.
    if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid)
        return refused("console_identity_required");

    // The console may have changed hands while launchctl ran, so its owner is compared once more.
    struct stat again;
    if (::stat(consolePath.c_str(), &again) != 0 || again.st_uid != uid)
        return refused("console_user_changed");
    return {true, "console_ready", 0};
}

} // namespace parv::maintenance::native
