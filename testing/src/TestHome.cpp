#include "parv/testing/TestHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parv::testing {

namespace {

struct Isolation
{
    std::string root;
    std::string error;
    std::vector<std::string> homes;
    std::vector<std::vector<std::string> (*)()> guarded;
    pid_t owner = 0;
};

Isolation &isolation()
{
    static Isolation state;
    return state;
}

// The variables the guard judges and where each points inside the root.
struct Variable
{
    const char *name;
    const char *folder;
    mode_t mode;
};
constexpr Variable kVariables[] = {
    {"HOME", "home", 0755},
    {"XDG_CONFIG_HOME", "home/.config", 0755},
    {"XDG_DATA_HOME", "home/.local/share", 0755},
    {"XDG_STATE_HOME", "home/.local/state", 0755},
    {"XDG_CACHE_HOME", "home/.cache", 0755},
    {"XDG_RUNTIME_DIR", "run", 0700}, // Qt refuses a runtime folder others may enter
    {"TMPDIR", "tmp", 0755},
};

std::string resolved(const std::string &path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// A path that need not exist yet, with its deepest existing folder resolved.
std::string resolvedAsFarAsItExists(const std::string &path)
{
    std::string head = path;
    std::string tail;
    while (!head.empty() && head != "/") {
        const std::string real = resolved(head);
        if (!real.empty())
            return real + tail;
        const std::size_t slash = head.find_last_of('/');
        tail = head.substr(slash) + tail;
        head = head.substr(0, slash);
    }
    return path;
}

bool within(const std::string &path, const std::string &folder)
{
    return !folder.empty() && path.compare(0, folder.size(), folder) == 0
        && (path.size() == folder.size() || path[folder.size()] == '/');
}

void addHome(std::vector<std::string> &homes, const char *home)
{
    if (!home || home[0] != '/')
        return;
    std::string given(home);
    while (given.size() > 1 && given.back() == '/')
        given.pop_back();
    for (const std::string &path : {given, resolved(given)}) {
        // A home of "/" would hold every folder, the program's own among them.
        if (path.size() > 1 && std::find(homes.begin(), homes.end(), path) == homes.end())
            homes.push_back(path);
    }
}

// Makes every folder of path below its first `from` characters; the last with mode.
void makeFolders(const std::string &path, std::size_t from, mode_t mode)
{
    for (std::size_t at = path.find('/', from + 1);; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), at == std::string::npos ? mode : 0755);
        if (at == std::string::npos)
            return;
    }
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    std::remove(path);
    return 0;
}

void removeRoot()
{
    const Isolation &state = isolation();
    // A forked child (a death test) leaves the folder to the program that made it.
    if (!state.root.empty() && getpid() == state.owner)
        nftw(state.root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Runs before every other initialisation of the program, so that nothing has looked at the real folders yet.
// The root goes in the temporary folder the program was given, not in the build tree: a socket path there
// must stay within the 107 bytes a local socket's name may have.
__attribute__((constructor(101))) void isolateHome()
{
    Isolation &state = isolation();
    state.owner = getpid();
    addHome(state.homes, std::getenv("HOME"));
    if (const passwd *user = getpwuid(getuid()))
        addHome(state.homes, user->pw_dir);
#ifdef PARV_CONFIGURE_HOME
    addHome(state.homes, PARV_CONFIGURE_HOME);
#endif
    const char *given = std::getenv("TMPDIR");
    const std::string temporary = given && given[0] == '/' ? given : "/tmp";
    std::string pattern = temporary + "/parv-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        state.error = "cannot make a private home in " + temporary + ": " + std::strerror(errno);
        return;
    }
    // Open to pass through as the temporary folder was: a test may reach its sockets as another user.
    chmod(pattern.c_str(), 0755);
    const std::string root = resolved(pattern);
    for (const Variable &variable : kVariables) {
        const std::string path = root + "/" + variable.folder;
        makeFolders(path, root.size(), variable.mode);
        setenv(variable.name, path.c_str(), 1);
    }
    state.root = root;
    std::atexit(removeRoot);
}

class IsolationGuard : public ::testing::Environment
{
public:
    // Before the tests, a fault stops them all: none of them runs against the real folders.
    void SetUp() override
    {
        std::string faults;
        for (const std::string &fault : isolationFaults())
            faults += fault + "\n";
        if (!faults.empty())
            FAIL() << faults;
    }
    // After them, a test that moved a folder into the real home fails the program.
    void TearDown() override
    {
        for (const std::string &fault : isolationFaults())
            ADD_FAILURE() << fault;
    }
};

const ::testing::Environment *const guard = ::testing::AddGlobalTestEnvironment(new IsolationGuard);

} // namespace

const std::string &testHomeRoot()
{
    return isolation().root;
}

const std::vector<std::string> &realHomes()
{
    return isolation().homes;
}

bool inRealHome(const std::string &path)
{
    const Isolation &state = isolation();
    for (const std::string &candidate : {path, resolvedAsFarAsItExists(path)}) {
        if (within(candidate, state.root))
            continue;
        for (const std::string &home : state.homes) {
            if (within(candidate, home))
                return true;
        }
    }
    return false;
}

void addGuardedPaths(std::vector<std::string> (*paths)())
{
    isolation().guarded.push_back(paths);
}

std::vector<std::string> isolationFaults()
{
    const Isolation &state = isolation();
    if (state.root.empty())
        return {state.error};
    std::vector<std::string> faults;
    const auto judge = [&faults](const std::string &what, const std::string &path) {
        if (inRealHome(path))
            faults.push_back(what + " lies in the real home: " + path);
    };
    for (const Variable &variable : kVariables) {
        const char *value = std::getenv(variable.name);
        if (!value && std::string(variable.name) == "HOME")
            faults.push_back("HOME is unset: the user's own home would be used");
        else if (value)
            judge(variable.name, value);
    }
    for (auto *paths : state.guarded) {
        for (const std::string &path : paths())
            judge("a store or standard folder", path);
    }
    return faults;
}

} // namespace parv::testing
