/*
 * Runs one maintenance command, chosen by its exact word, and reports it as one line on the output
 * descriptor plus an exit code. runMaintenance finds the handler in a table; the handler builds
 * its system access from the seams, obtains a Result and hands it to emit, whose exit code
 * normally travels back to the caller. Audio devices are touched only after the identity step has
 * succeeded. The native inspection also races a watchdog thread, which can end the process before
 * a result line is written.
 */
#include "Maintenance.h"

#include "RemoveLegacy.h"
#include "ResultDocument.h"
#include "StopInstalled.h"
#include "native/AudioIdentity.h"
#include "native/NativeAudio.h"
#include "native/NativeProcesses.h"
#include "thread/ThreadName.h"

#include <QJsonArray>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace parv::maintenance {

namespace {

// A write may take only part of the bytes, so the loop goes on with the rest. An interrupted call
// is retried; another error or a zero count drops the remainder silently, and the exit code is not
// affected.
void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(std::size_t(n));
    }
}

// Prints the result line and returns the exit code it stands for (0 or 1).
int emit(int fd, const QString &command, const Result &result, const QJsonObject *extra = nullptr)
{
    const EncodedResult encoded = encodeResult(command, result, extra);
    writeAll(fd, encoded.line);
    return encoded.exitCode;
}

constexpr int refusedExitCode = 2;
constexpr int timeoutExitCode = 3;
constexpr long watchdogSeconds = 3;
constexpr std::string_view watchdogLine = "Parv: native endpoint inspection timed out\n";

void *watchdog(void *errorFd)
{
    pthread_setname_np("parv-watchdog");
    // The descriptor travels in the pointer value itself, so the detached thread depends on no
    // storage of the thread that started it.
    const int fd = int(reinterpret_cast<std::intptr_t>(errorFd));
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The deadline is absolute: a sleep cut short by a signal resumes towards the same moment
    // instead of starting another 3 s.
    deadline.tv_sec += watchdogSeconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    writeAll(fd, watchdogLine);
    // At once, whatever the main thread is doing: no cleanup, no result line.
    ::_exit(timeoutExitCode);
}

// A detached thread that ends the process with exit code 3 after 3 s; false when it cannot be started.
bool armNativeInspectionTimeout(int errorFd)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread;
    const bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0
        && pthread_create(&thread, &attributes, watchdog, reinterpret_cast<void *>(std::intptr_t(errorFd))) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// Exit codes: 2 when the identity step fails or the console user check fails afterwards, otherwise
// emit's 0 or 1. A watchdog that cannot be started gives 1, and nothing native is then inspected.
int inspectNative(const QString &command, const NativeSeams &seams)
{
    // Armed before everything else, so the 3 s cover the identity step too.
    if (!armNativeInspectionTimeout(seams.errorFd))
        return emit(seams.outputFd, command, {false, "native_watchdog_unavailable", 0});
    const Result identity = native::audioIdentity(seams.consolePath, seams.launchctlPath);
    if (!identity.ok) {
        // emit's own code, 1 for a failed result, is dropped here in favour of 2, which tells a
        // refusal from a failed check.
        emit(seams.outputFd, command, identity);
        return refusedExitCode;
    }
    const Result checks = native::inspectNativeEndpoint();
    // Asked after the inspection, so a change during it is noticed; the checks are then discarded,
    // even if they passed.
    if (!native::consoleUser(seams.consolePath)) {
        emit(seams.outputFd, command, {false, "console_user_changed", 0});
        return refusedExitCode;
    }
    return emit(seams.outputFd, command, checks);
}

int stopInstalledCommand(const QString &command, const NativeSeams &seams)
{
    const auto processes = native::makeNativeProcesses(seams.installedPaths);
    return emit(seams.outputFd, command, stopInstalled(*processes, seams.stopLimits, seams.installedPaths));
}

int removeLegacyCommand(const QString &command, const NativeSeams &seams)
{
    const Result identity = native::audioIdentity(seams.consolePath, seams.launchctlPath);
    if (!identity.ok)
        return emit(seams.outputFd, command, identity);
    const auto audio = native::makeNativeAudio(seams.consolePath);
    return emit(seams.outputFd, command, removeLegacy(*audio));
}

// The failed scan is tested first because its list may be empty too, which would otherwise read as
// "absent". Two devices give "composition_rejected" even if each alone would be owned.
const char *legacyWord(const AggregateScan &scan)
{
    if (!scan.ok)
        return "audio_unavailable";
    if (scan.aggregates.empty())
        return "absent";
    return scan.aggregates.size() == 1 && ownedLegacy(scan.aggregates.front()) ? "owned_legacy"
                                                                              : "composition_rejected";
}

int inspect(const QString &command, const NativeSeams &seams)
{
    // With the caller's own rights: a root caller scans as root, before the identity step demotes it.
    const auto processes = native::makeNativeProcesses(seams.installedPaths);
    const bool pathsSafe = processes->safeInstalledPaths();
    const ProcessScan scan = processes->scan();
    // Only programs at the installed paths are listed. After a failed scan the list holds whatever
    // the scan returned, and "process_scan_ok" tells the reader so.
    QJsonArray running;
    for (const Process &p : scan.processes) {
        if (installedPath(seams.installedPaths, p.executable))
            running.append(QJsonObject{{QStringLiteral("executable"), QString::fromStdString(p.executable)},
                {QStringLiteral("pid"), p.pid}});
    }
    const Result identity = native::audioIdentity(seams.consolePath, seams.launchctlPath);
    bool audioScanned = false;
    // Carries the identity step's failure word unless that step succeeds, in which case the word
    // for the audio scan replaces it.
    QString legacy = QString::fromStdString(identity.status);
    if (identity.ok) {
        const AggregateScan aggregates = native::makeNativeAudio(seams.consolePath)->scan();
        audioScanned = aggregates.ok;
        legacy = QString::fromLatin1(legacyWord(aggregates));
    }
    const QJsonObject extra{{QStringLiteral("installed_paths_safe"), pathsSafe}, {QStringLiteral("legacy"), legacy},
        {QStringLiteral("process_scan_ok"), scan.ok}, {QStringLiteral("processes"), running}};
    // Healthy means that every examination worked, not that the system is tidy: running programs
    // or a "composition_rejected" device still give exit code 0.
    const bool healthy = pathsSafe && scan.ok && identity.ok && audioScanned;
    return emit(seams.outputFd, command, {healthy, "inspected", 0}, &extra);
}

struct Command {
    std::string_view word;
    int (*run)(const QString &command, const NativeSeams &seams);
};

// Compared in this order, exactly and case-sensitively.
constexpr Command commands[] = {
    {"--inspect-native", inspectNative},
    {"--stop-installed", stopInstalledCommand},
    {"--remove-legacy", removeLegacyCommand},
    {"--inspect", inspect},
};

} // namespace

int runMaintenance(const std::vector<std::string> &arguments, const NativeSeams &seams)
{
    // With no argument or several, none is echoed; the line names the command "invalid" and the
    // exit code is 1.
    if (arguments.size() != 1)
        return emit(seams.outputFd, QStringLiteral("invalid"), {false, "expected_one_command", 0});
    const std::string &argument = arguments.front();
    // Bytes that are not UTF-8 are carried as U+FFFD.
    const QString command = QString::fromUtf8(argument.data(), qsizetype(argument.size()));
    for (const Command &c : commands) {
        // The raw bytes are compared, not the converted text, so replacement characters affect
        // only what the result line echoes.
        if (argument == c.word)
            return c.run(command, seams);
    }
    return emit(seams.outputFd, command, {false, "unknown_command", 0});
}

} // namespace parv::maintenance
