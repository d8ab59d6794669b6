/*
 * Launches a worker and plays the engine's side for the tests. Control requests go through
 * exchange, which sends a numbered frame over the socket and reads the matching reply, with
 * transfer moving the bytes under a deadline. Audio bypasses the socket: pushPacket and popPacket
 * work on the queues in the shared block, with a packet count that resume restarts. waitExit reaps
 * the worker and remembers its status, which tells the destructor whether anything is left to
 * kill. spawnWorker and waitStatus do the same job without a driver, for tests that pass their own
 * descriptors or arguments.
 */
#include "WorkerDriver.h"

#include "serve/ControlSocket.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace parv::plugin::testing {

using namespace protocol;

// A payload that is not a JSON object, such as a refusal's plain text, gives an empty object.
QJsonObject Reply::json() const
{
    return QJsonDocument::fromJson(payload).object();
}

WorkerDriver::WorkerDriver(std::uint32_t quantum) : quantum_(quantum)
{
    parv::plugins::launchWorker(workerPath().toStdString(), quantum, worker_, launchError_);
}

WorkerDriver::~WorkerDriver()
{
    // Once the exit status is known the process has been reaped and its id may belong to another,
    // so no signal is sent then.
    if (worker_.pid > 0 && exitCode_ < 0) {
        ::kill(-worker_.pid, SIGKILL);
        waitExit(5000);
    }
    parv::plugins::releaseLaunchedWorker(worker_);
}

// Moves exactly length bytes or returns false. Calls never block, and poll waits at most 50 ms, so
// the deadline is checked often. A length of 0 succeeds at once, which is how empty payloads pass.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
// program.
bool WorkerDriver::transfer(bool sending, void *data, std::size_t length, std::int64_t deadline)
{
    auto *bytes = static_cast<char *>(data);
    std::size_t moved = 0;
    while (moved < length) {
        if (steadyMilliseconds() >= deadline)
            return false;
        ssize_t const n = sending ? ::send(worker_.controlFd, bytes + moved, length - moved, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : ::recv(worker_.controlFd, bytes + moved, length - moved, MSG_DONTWAIT);
        if (n > 0) {
            moved += std::size_t(n);
            continue;
        }
        // 0 from recv means the peer closed; errno is meaningful only for a negative result.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        pollfd p{worker_.controlFd, short(sending ? POLLOUT : POLLIN), 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

Reply WorkerDriver::exchange(Command command, QByteArray const &payload, int timeoutMs)
{
    Reply reply;
    // One deadline covers all four transfers, not each one.
    std::int64_t const deadline = steadyMilliseconds() + timeoutMs;
    FrameHeader header = requestHeader(++frameSequence_, command, std::uint32_t(payload.size()));
    QByteArray copy = payload;
    if (!transfer(true, &header, sizeof header, deadline) || !transfer(true, copy.data(), std::size_t(copy.size()), deadline))
        return reply;
    FrameHeader answer{};
    // The header is checked before its length is used to size the payload. The reply must carry
    // this request's sequence number and command.
    if (!transfer(false, &answer, sizeof answer, deadline) || !validReplyHeader(answer, frameSequence_, command))
        return reply;
    reply.payload.resize(qsizetype(answer.length));
    if (!transfer(false, reply.payload.data(), answer.length, deadline))
        return reply;
    reply.delivered = true;
    // In a reply the command field holds the status, and 0 is success.
    reply.ok = answer.command == 0;
    return reply;
}

QByteArray WorkerDriver::openPayload(QString const &module, QString const &classId, int sampleRate, int quantum,
    bool sidechain, QByteArray const &state)
{
    // Lets Qt escape the text by writing a one-element array and cutting off the brackets:
    // ["a\"b"] becomes "a\"b".
    auto quote = [](QString const &text) {
        return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    };
    return "{\"module\":" + quote(module) + ",\"classId\":" + quote(classId)
        + ",\"sampleRate\":" + QByteArray::number(sampleRate) + ",\"quantum\":" + QByteArray::number(quantum)
        + ",\"sidechain\":" + (sidechain ? "true" : "false") + ",\"state\":" + state + "}";
}

Reply WorkerDriver::open(QString const &module, QString const &classId, bool sidechain, int sampleRate,
    QByteArray const &state)
{
    return exchange(Command::Open, openPayload(module, classId, sampleRate, int(quantum_), sidechain, state));
}

Reply WorkerDriver::parameter(std::uint32_t id, double value, std::int32_t offset)
{
    // Layout in host byte order: id in bytes 0 to 3, sample offset in 4 to 7, value in 8 to 15.
    QByteArray payload(16, '\0');
    std::memcpy(payload.data(), &id, 4);
    std::memcpy(payload.data() + 4, &offset, 4);
    std::memcpy(payload.data() + 8, &value, 8);
    return exchange(Command::Parameter, payload);
}

Reply WorkerDriver::resume()
{
    SharedAudio &s = shared();
    // The reset must come before the Resume command, because a running worker uses the same
    // counters.
    for (SharedQueue *q : {&s.input, &s.output}) {
        q->readCounter.store(0);
        q->writeCounter.store(0);
    }
    s.processedPackets.store(0);
    sequence_ = 0;
    return exchange(Command::Resume);
}

bool WorkerDriver::sendRaw(void const *data, std::size_t length)
{
    return transfer(true, const_cast<void *>(data), length, steadyMilliseconds() + 5000);
}

void WorkerDriver::closeControl()
{
    if (worker_.controlFd >= 0) {
        ::close(worker_.controlFd);
        // -1 prevents a second close, and later transfers fail instead of reaching a reused
        // descriptor.
        worker_.controlFd = -1;
    }
}

int WorkerDriver::waitExit(int timeoutMs)
{
    // A process can be reaped only once, so later calls answer from the stored status.
    if (exitCode_ >= 0)
        return exitCode_;
    std::int64_t const deadline = steadyMilliseconds() + timeoutMs;
    do {
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 while the worker runs; si_pid then stays 0, which is
        // why info is zeroed and the id compared.
        if (::waitid(P_PID, id_t(worker_.pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == worker_.pid) {
            // For a signal si_status is its number: SIGKILL, 9, gives 137.
            exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
            return exitCode_;
        }
        ::usleep(2000);
    } while (steadyMilliseconds() < deadline);
    return -1;
}

bool WorkerDriver::pushPacket(float const *main, float const *sidechain)
{
    AudioPacket packet{};
    // The number is used up even when the queue refuses the packet.
    packet.sequence = ++sequence_;
    packet.frames = quantum_;
    // Stereo, so a quantum of 64 copies 128 floats, 512 bytes. Without a sidechain its samples
    // stay zero.
    std::memcpy(packet.main, main, quantum_ * 2 * sizeof(float));
    if (sidechain)
        std::memcpy(packet.sidechain, sidechain, quantum_ * 2 * sizeof(float));
    return push(shared().input, packet) == QueueOk;
}

bool WorkerDriver::popPacket(AudioPacket &packet, int timeoutMs)
{
    std::int64_t const deadline = steadyMilliseconds() + timeoutMs;
    do {
        if (pop(shared().output, packet) == QueueOk)
            return true;
        ::usleep(200);
    } while (steadyMilliseconds() < deadline);
    return false;
}

pid_t spawnWorker(std::vector<std::string> arguments, int fd3, int fd4, bool groupLeader, char const *directory)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 lose close-on-exec, so the worker keeps 3 and 4 even when the
    // originals have it.
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (fd4 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd4, 4);
    if (directory)
        posix_spawn_file_actions_addchdir_np(&actions, directory);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (groupLeader) {
        // Group 0 means a new group with the child's own id, which makes kill(-pid) reach it. The
        // value is ignored without the flag.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    std::string const program = workerPath().toStdString();
    // argv only points into program and arguments, so both must live until posix_spawn returns.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (auto &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int const spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns an error number and does not signal failure through pid.
    return spawned == 0 ? pid : 0;
}

int waitStatus(pid_t pid, int timeoutMs)
{
    int status = 0;
    std::int64_t const deadline = steadyMilliseconds() + timeoutMs;
    do {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::usleep(2000);
    } while (steadyMilliseconds() < deadline);
    return -1;
}

QString workerPath()
{
    return QStringLiteral(PARV_WORKER_PATH);
}

QString zamModule(char const *name)
{
    return QStringLiteral("/usr/lib/vst3/%1.vst3").arg(QLatin1String(name));
}

// The class id the worker's own scan reports for the module's one class.
QString zamClassId(char const *name)
{
    // The directory and the result are removed on return. A failed scan or an empty class list
    // ends in an empty id.
    QTemporaryDir dir;
    QString const result = dir.filePath("scan.json");
    QProcess::execute(workerPath(), {"--scan", zamModule(name), "--result", result});
    QFile file(result);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("classes").toArray().at(0).toObject().value("id").toString();
}

} // namespace parv::plugin::testing
