// A stand-in for the worker's scan mode: the same command line, guardian and exit codes, with its
// behaviour read from the fake bundle's "Contents/behaviour" file. Tests only.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives an empty text. Trailing newlines and spaces are dropped so
// that main can compare whole words.
std::string slurp(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A failure is silent; the reader then finds no pid.
void note(const std::string &path, long value)
{
    if (FILE *f = std::fopen(path.c_str(), "w")) {
        std::fprintf(f, "%ld\n", value);
        std::fclose(f);
    }
}

// Writes through a temporary and a rename, as the worker's atomic save does.
bool writeResult(const std::string &path, const std::string &text)
{
    const std::string temporary = path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as a failure. The data is synced before the rename, so the final name
    // never shows a partial result.
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

const char *kResult =
    R"({"protocol":1,"ok":true,"reason":"","classes":[{"id":"0123456789ABCDEF0123456789ABCDEF","name":"Stand-in",)"
    R"("vendor":"Parv","version":"1","category":"Fx","format":"VST3","architecture":"x64","usable":true,)"
    R"("inputs":[],"outputs":[],"parameters":[],"float32":true,"float64":false,"nativeEditor":false,)"
    R"("latencyFrames":0,"tailFrames":0}]})";

} // namespace

int main(int argc, char **argv)
{
    // Takes "--scan bundle --result file", optionally followed by "--parent-fd 3"; other command
    // lines end with 2 before a pid is noted.
    if ((argc != 5 && argc != 7) || std::strcmp(argv[1], "--scan") != 0 || std::strcmp(argv[3], "--result") != 0
        || (argc == 7 && (std::strcmp(argv[5], "--parent-fd") != 0 || std::strcmp(argv[6], "3") != 0)))
        return 2;
    const std::string bundle = argv[2];
    const std::string result = argv[4];
    if (argc == 7) {
        // The guardian's kill(0) hits its whole process group, so the process must lead a group of
        // its own, or the launcher's would die too. Descriptor 3 must be a pipe, since its end of
        // file is the signal.
        struct stat status {};
        if (::getpgrp() != ::getpid() || ::fstat(3, &status) != 0 || !S_ISFIFO(status.st_mode))
            return 2;
        const pid_t guardian = ::fork();
        if (guardian < 0)
            return 2;
        if (guardian == 0) {
            char byte;
            ssize_t n;
            // Blocks until every write end is closed, which happens when the launcher dies. Bytes
            // and EINTR are passed over; another read error also ends the wait and kills the
            // group.
            while ((n = ::read(3, &byte, 1)) != 0 && !(n < 0 && errno != EINTR)) {
            }
            ::kill(0, SIGKILL);
            ::_exit(7);
        }
        ::close(3);
    }
    // Noted before the behaviour is read, so even a run that crashes leaves its pid.
    note(bundle + ".pid", long(::getpid()));
    const std::string behaviour = slurp(bundle + "/Contents/behaviour");
    if (behaviour == "exit4")
        return 4;
    if (behaviour == "signal")
        ::raise(SIGSEGV);
    if (behaviour == "nofile")
        return 0;
    if (behaviour == "hang" || behaviour == "hang-child") {
        if (behaviour == "hang-child") {
            // The child inherits the process group, so killing the worker's pid alone would leave
            // it running.
            const pid_t child = ::fork();
            if (child == 0) {
                note(bundle + ".child", long(::getpid()));
                for (;;)
                    ::pause();
            }
        }
        for (;;)
            ::pause();
    }
    if (behaviour == "slow")
        ::usleep(300000);
    // Well-formed JSON, but an array instead of an object, with a successful exit.
    if (behaviour == "bad")
        return writeResult(result, "[1,2]") ? 0 : 4;
    // "result", "slow" after its 0.3 s and unknown words end here; a failed save exits with 4,
    // like "exit4".
    return writeResult(result, kResult) ? 0 : 4;
}
