#pragma once

// A stand-in console for the audio commands: a console file owned by the test's console user (nobody when
// the test runs as root, else the test's own user) in a folder of that user, and fake launchctl programs.

#include "ChildProcess.h"
#include "Maintenance.h"

#include <QByteArray>

namespace parv::maintenance::testing {

struct ConsoleUser {
    TemporaryFolder folder;
    Account user = ::getuid() == 0 ? nobody() : Account{::getuid(), ::getgid()};
    std::string home;    // owned by the user: a demoted child may change the console there
    std::string console;
    NativeSeams seams;

    ConsoleUser()
    {
        home = folder.file("home");
        ::mkdir(home.c_str(), 0755);
        console = home + "/console";
        writeFile(console, "");
        if (::getuid() == 0) {
            (void)!::chown(home.c_str(), user.uid, user.gid);
            (void)!::chown(console.c_str(), user.uid, user.gid);
        }
        seams.consolePath = console;
        seams.launchctlPath = launchctl("printf '%s\\n' " + std::to_string(user.uid));
        // Not installed; names of their own, so the scan never waits on programs of other checkouts here.
        const std::string none = folder.file("none/Pv") + std::to_string(::getpid());
        seams.installedPaths = {none + "App", none + "Engine", none + "PluginWorker"};
    }

    // A fake launchctl running this shell text; returns its path.
    std::string launchctl(const std::string &script)
    {
        const std::string path = folder.file("launchctl-" + std::to_string(++scripts));
        writeFile(path, "#!/bin/sh\n" + script + "\n", 0755);
        return path;
    }

    // In a child: runs one command and prints its line, then "exit N".
    int run(const std::string &command, const NativeSeams &with) const
    {
        const int code = runMaintenance({command}, with);
        const std::string tail = "exit " + std::to_string(code) + "\n";
        (void)!::write(1, tail.data(), tail.size());
        return code;
    }
    int run(const std::string &command) const { return run(command, seams); }

    int scripts = 0;
};

// The result lines and "exit N" lines a child printed, in order.
inline std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    if (begin < text.size())
        lines.push_back(text.substr(begin));
    return lines;
}

// The "status" word of a result line.
inline std::string statusOf(const std::string &line)
{
    const std::string key = "\"status\":\"";
    const std::size_t at = line.find(key);
    if (at == std::string::npos)
        return line;
    const std::size_t end = line.find('"', at + key.size());
    return line.substr(at + key.size(), end - at - key.size());
}

} // namespace parv::maintenance::testing
