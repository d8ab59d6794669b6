/*
 * Spawns a worker process for one module, watches it until it exits, the deadline passes or the
 * cancel flag is set, then kills and reaps its process group before the result file is read. A
 * process-wide flag admits a single scan, and the shared admission object that clears it travels
 * with the process. If the group cannot be proved gone, process, admission and result folder pass
 * to a detached thread that keeps trying, and new scans are refused meanwhile. The worker is
 * observed without being reaped, because its unreaped pid keeps the group id from being reused
 * before the kill.
 */
#include "plugins/scan/WorkerScan.h"

#include "plugins/scan/Discovery.h"
#include "plugins/scan/ScanRecords.h"
#include "proc/LibProc.h"
#include "thread/ThreadName.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace parv::engine::scan {

namespace {

using namespace std::chrono_literals;

std::atomic<bool> busyFlag{false};

QJsonObject fail(const char *reason, const char *error)
{
    return failed(QString::fromLatin1(reason), QString::fromUtf8(error));
}

// Whether the child can still be waited for (it exists and is ours), without reaping it.
bool waitable(pid_t pid)
{
    // waitid returns 0 for a running child as well as for an exited one, so only an error such as
    // ECHILD makes this false. WNOWAIT leaves an exited child for the later waitpid.
    siginfo_t info{};
    int r;
    do
        r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// One group member still alive (not a zombie)? A full buffer counts as alive.
enum class Group { Gone, Alive, Error };
Group groupState(pid_t group)
{
    // Room for 4096 pids. A count that reaches 4096 may have been cut short, so it cannot prove
    // the group gone.
    std::vector<int> pids(16384 / sizeof(int));
    const int count = proc_listpgrppids(int(group), pids.data(), int(pids.size() * sizeof(int)));
    if (count < 0)
        return Group::Error;
    if (count >= int(pids.size()))
        return Group::Alive;
    for (int i = 0; i < count; ++i) {
        if (pids[i] <= 0)
            continue;
        proc_bsdinfo info{};
        // Cleared so that an old ESRCH is not taken for this call's. ESRCH means the process
        // vanished after the listing; another error leaves its state unknown and counts as alive.
        errno = 0;
        if (proc_pidinfo(pids[i], PROC_PIDTBSDINFO, 0, &info, sizeof info) == int(sizeof info)) {
            // The exited worker stays a zombie until stop() reaps it, so counting zombies would
            // keep the group alive for ever.
            if (info.pbi_status != SZOMB)
                return Group::Alive;
        } else if (errno != ESRCH) {
            return Group::Alive;
        }
    }
    return Group::Gone;
}

struct ScanProcess {
    pid_t pid = 0;
    // Write end of the pipe whose read end is the worker's descriptor 3. Once it closes, even
    // through the engine's death, the worker's end reads end of file.
    int parentFd = -1;
    bool reaped = false;

    ~ScanProcess()
    {
        if (parentFd >= 0)
            ::close(parentFd);
    }

    // Kills the whole group, proves every member gone and reaps the worker.
    bool stop()
    {
        // With pid 0 the kill below would hit the engine's own group, and after reaping the number
        // may belong to another process.
        if (pid == 0 || reaped || !waitable(pid))
            return false;
        // ESRCH means nothing was left to signal. Any other error does not end the attempt, but
        // the group must then be found gone twice.
        const bool delivered = ::kill(-pid, SIGKILL) == 0 || errno == ESRCH;
        const QDeadlineTimer deadline(2000);
        while (groupState(pid) != Group::Gone) {
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(1ms);
        }
        if (!delivered && groupState(pid) != Group::Gone)
            return false;
        // Reaping comes last because it frees the pid; it shares the 2 seconds with the wait
        // above.
        for (;;) {
            const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            if (r == pid) {
                reaped = true;
                return true;
            }
            if (r < 0 && errno != EINTR)
                return false;
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }
};

struct ScanAdmission {
    // Set only for the scan that turned the flag from false to true, so a refused scan does not
    // clear the running scan's flag.
    bool owned = false;
    ~ScanAdmission()
    {
        if (owned)
            busyFlag.store(false, std::memory_order_release); // the next scan may start after our cleanup
    }
};

struct Pending {
    std::shared_ptr<ScanProcess> process;
    std::shared_ptr<ScanAdmission> admission;
    QString folder;
};

// A scan whose worker can no longer be waited for; kept for the engine's life, so "busy" stays.
std::mutex strandedMutex;
Pending *stranded = nullptr;

void strand(Pending pending)
{
    if (pending.process->parentFd >= 0) {
        ::close(pending.process->parentFd);
        // Keeps the destructor from closing a descriptor number that may have been reused by then.
        pending.process->parentFd = -1;
    }
    std::lock_guard lock(strandedMutex);
    if (!stranded)
        stranded = new Pending;
    *stranded = std::move(pending);
}

void retireScan(Pending pending)
{
    try {
        // Captured by copy: if the thread cannot be started, the handler below still has a whole
        // Pending to strand.
        std::thread([pending]() mutable {
            pthread_setname_np("parv-scan-end");
            for (;;) {
                if (pending.process->stop()) {
                    QDir(pending.folder).removeRecursively();
                    return; // releasing the admission clears the busy flag
                }
                if (!waitable(pending.process->pid))
                    break;
                std::this_thread::sleep_for(50ms);
            }
            strand(std::move(pending));
        }).detach();
    } catch (...) {
        strand(std::move(pending));
    }
}

} // namespace

bool scanBusy()
{
    return busyFlag.load(std::memory_order_acquire);
}

QJsonObject runScan(const QString &module, const QString &worker, int timeoutMs, const std::atomic<bool> *cancel)
{
    auto admission = std::make_shared<ScanAdmission>();
    admission->owned = !busyFlag.exchange(true, std::memory_order_acq_rel);
    if (!admission->owned)
        return fail("busy", "插件扫描进程仍在准备或退出，请稍后重试");
    // Zero or a negative time-out becomes 1 ms; QDeadlineTimer would take -1 as "never expires".
    const QDeadlineTimer deadline(std::max(timeoutMs, 1));
    // Declared after the admission and so destroyed before it: the folder is gone when the flag
    // clears.
    QTemporaryDir folder;
    if (!folder.isValid())
        return fail("temporary", "无法创建扫描结果目录");
    auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
    if (cancelled())
        return fail("cancelled", "插件扫描已取消");
    auto process = std::make_shared<ScanProcess>();
    const QString resultPath = folder.path() + QStringLiteral("/scan.json");

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return fail("start", "无法建立插件扫描进程回收边界");
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool prepared = posix_spawnattr_init(&attributes) == 0;
    const bool attributesMade = prepared;
    prepared = prepared && posix_spawn_file_actions_init(&actions) == 0;
    const bool actionsMade = prepared;
    // Group 0 makes the worker lead a new group whose id is its pid, which stop() relies on. The
    // dup2 comes before the opens because the pipe itself may occupy descriptors 0 to 2. A pipe
    // end already numbered 3 is not closed, as 3 is the worker's read end by then.
    prepared = prepared && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0
        && posix_spawnattr_setpgroup(&attributes, 0) == 0
        && posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 3) == 0
        && (pipeFds[0] == 3 || posix_spawn_file_actions_addclose(&actions, pipeFds[0]) == 0)
        && (pipeFds[1] == 3 || posix_spawn_file_actions_addclose(&actions, pipeFds[1]) == 0)
        && posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
        && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0
        && posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0
        && posix_spawn_file_actions_addclosefrom_np(&actions, 4) == 0;
    // Raw bytes of the paths: no normalisation on this platform.
    const QByteArray workerBytes = QFile::encodeName(worker);
    const QByteArray moduleBytes = QFile::encodeName(module);
    const QByteArray resultBytes = QFile::encodeName(resultPath);
    char *argv[] = {const_cast<char *>(workerBytes.constData()), const_cast<char *>("--scan"),
                    const_cast<char *>(moduleBytes.constData()), const_cast<char *>("--result"),
                    const_cast<char *>(resultBytes.constData()), const_cast<char *>("--parent-fd"),
                    const_cast<char *>("3"), nullptr};
    pid_t pid = 0;
    const bool spawned = prepared && ::posix_spawn(&pid, workerBytes.constData(), &actions, &attributes, argv, environ) == 0;
    if (actionsMade)
        posix_spawn_file_actions_destroy(&actions);
    if (attributesMade)
        posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[0]);
    if (!spawned) {
        ::close(pipeFds[1]);
        return fail("start", "无法建立插件扫描进程回收边界");
    }
    process->pid = pid;
    process->parentFd = pipeFds[1];

    bool observed = false;
    siginfo_t info{};
    for (;;) {
        // With WNOHANG a running worker also gives 0, so si_pid must start at 0 to tell "still
        // running" from "ended".
        info = {};
        const int r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break; // the worker's end can no longer be observed
        if (info.si_pid == pid
            && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
            observed = true;
            break;
        }
        if (deadline.hasExpired() || cancelled())
            break;
        std::this_thread::sleep_for(2ms);
    }
    // Both are sampled before stop(), which may take 2 seconds of its own and must not turn a
    // finished scan into a time-out.
    const bool wasCancelled = cancelled();
    const bool timedOut = deadline.hasExpired();
    // Needed after a normal exit too, since the worker may have left children in its group. On
    // failure the folder must outlive this call, as a live process may still write there; the
    // retiring thread removes it.
    if (!process->stop()) {
        folder.setAutoRemove(false);
        retireScan({process, admission, folder.path()});
        return fail("cleanup", "插件扫描进程退出未确认，结果未采用");
    }
    if (wasCancelled)
        return fail("cancelled", "插件扫描已取消");
    if (timedOut)
        return fail("timeout", "插件扫描超时，已终止工作进程");
    if (observed && info.si_code == CLD_EXITED && info.si_status == 0)
        return readMetadataResult(resultPath, deadline, cancel);
    if (observed) {
        QJsonObject crash = fail("crash", "插件扫描进程异常退出");
        // The exit code after an exit, but the signal number after a kill or a core dump.
        crash.insert("exitCode", info.si_status);
        return crash;
    }
    return fail("cleanup", "插件扫描进程所有权丢失，结果未采用");
}

} // namespace parv::engine::scan
