/*
 * Plays the worker's side of the control protocol on a thread inside the test process. The
 * constructor makes the shared block and a socket pair, and the launcher hands the block and one
 * socket to the engine and starts serve on the other. serve reads a frame, logs it, asks the
 * script for an answer, falls back to workerAnswer, and writes the reply. The log and the script
 * are shared with the test thread and guarded by mutex_; the sockets are used by serve without it.
 */
#include "plugins/tests/ScriptedWorkerEnd.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace parv::plugins::testing {

using protocol::Command;
using protocol::WorkerState;

namespace {

// A stream socket may deliver a frame in pieces, so this loops until length bytes have arrived. A
// return of 0 means the peer closed and ends in false. A length of 0 succeeds without touching the
// socket, which is what an empty payload needs.
bool readAll(int fd, void *data, std::size_t length)
{
    auto *bytes = static_cast<char *>(data);
    while (length > 0) {
        ssize_t const n = ::recv(fd, bytes, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= std::size_t(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
// the whole test process.
bool writeAll(int fd, void const *data, std::size_t length)
{
    auto const *bytes = static_cast<char const *>(data);
    while (length > 0) {
        ssize_t const n = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= std::size_t(n);
    }
    return true;
}

} // namespace

// Failures are not reported here: block_ stays null or the sockets stay -1, and the launcher turns
// that into an error.
ScriptedWorkerEnd::ScriptedWorkerEnd()
{
    void *mapping = ::mmap(nullptr, protocol::SharedSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping != MAP_FAILED) {
        block_ = static_cast<protocol::SharedAudio *>(mapping);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
        engineFd_ = pair[0];
        workerFd_ = pair[1];
    }
}

// The order matters. shutdown wakes serve out of a blocking recv so that join can finish, and the
// descriptor is closed only after the join, so its number cannot be reused while the thread still
// reads from it.
ScriptedWorkerEnd::~ScriptedWorkerEnd()
{
    if (workerFd_ >= 0)
        ::shutdown(workerFd_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (workerFd_ >= 0)
        ::close(workerFd_);
    if (engineFd_ >= 0) { // never handed over
        ::close(engineFd_);
        if (block_)
            ::munmap(block_, protocol::SharedSize);
    }
}

// The lambda captures this, so the object must outlive the launcher's use. A second call finds
// engineFd_ at -1 and fails with the error text.
WorkerPlugin::Launcher ScriptedWorkerEnd::launcher()
{
    return [this](PrepareOptions const &options, LaunchedWorker &worker, std::string &error) {
        if (!block_ || engineFd_ < 0) {
            error = "scripted worker end unavailable";
            return false;
        }
        // The block is initialised before the thread starts, so no request can be answered on an
        // unprepared block.
        protocol::initialiseShared(*block_, options.quantumFrames);
        worker.pid = 0;
        worker.sharedFd = -1;
        worker.controlFd = engineFd_;
        worker.shared = block_;
        engineFd_ = -1; // the handle owns it (and the mapping) now
        thread_ = std::thread([this] { serve(); });
        return true;
    };
}

void ScriptedWorkerEnd::script(std::function<std::optional<ScriptedAnswer>(LoggedRequest const &)> answer)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(answer);
}

std::vector<LoggedRequest> ScriptedWorkerEnd::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<Command> ScriptedWorkerEnd::commands() const
{
    std::vector<Command> out;
    for (LoggedRequest const &r : log())
        out.push_back(r.command);
    return out;
}

// Mimics the side effects of the commands on the shared block as well as the reply. serve sends
// the reply after this returns, so an engine that has received the answer to Pause already finds
// the hold acknowledged and the state Paused.
ScriptedAnswer ScriptedWorkerEnd::workerAnswer(LoggedRequest const &request)
{
    protocol::SharedAudio &b = *block_;
    ScriptedAnswer a;
    switch (request.command) {
    case Command::Open:
        b.state.store(std::uint32_t(WorkerState::Paused));
        a.payload = info;
        break;
    case Command::Info:
    case Command::Reconfigure:
        a.payload = info;
        break;
    case Command::Pause:
        b.holdRequest.store(1);
        b.holdAcknowledged.store(1);
        b.state.store(std::uint32_t(WorkerState::Paused));
        break;
    case Command::Resume:
        b.holdRequest.store(0);
        b.holdAcknowledged.store(0);
        b.state.store(std::uint32_t(WorkerState::Running));
        break;
    case Command::SaveState:
        a.payload = "{\"scripted\":true}";
        break;
    default:
        break;
    }
    return a;
}

void ScriptedWorkerEnd::serve()
{
    for (;;) {
        protocol::FrameHeader header{};
        if (!readAll(workerFd_, &header, sizeof header))
            return;
        LoggedRequest request{Command(header.command), header.sequence, std::string(header.length, '\0')};
        if (!readAll(workerFd_, request.payload.data(), request.payload.size()))
            return;
        // The script is copied under the lock and called outside it. A script may thus call log()
        // or script() itself, which would deadlock on the non-recursive mutex otherwise.
        std::function<std::optional<ScriptedAnswer>(LoggedRequest const &)> script;
        {
            std::lock_guard lock(mutex_);
            // Logged before any answer is made, so requests that are left unanswered on purpose
            // appear in the log too.
            log_.push_back(request);
            script = script_;
        }
        std::optional<ScriptedAnswer> answer = script ? script(request) : std::nullopt;
        if (!answer)
            answer = workerAnswer(request);
        // The thread keeps serving after staying silent, so the test can watch what the engine
        // sends next.
        if (!answer->reply)
            continue;
        // The reply repeats the request's sequence number and carries the true payload size.
        // mangle runs after that and changes the header only, so it can produce a wrong sequence
        // or a length that disagrees with the bytes sent.
        protocol::FrameHeader reply = protocol::replyHeader(header.sequence, answer->status == 0,
            std::uint32_t(answer->payload.size()));
        if (answer->mangle)
            answer->mangle(reply);
        if (!writeAll(workerFd_, &reply, sizeof reply) || !writeAll(workerFd_, answer->payload.data(), answer->payload.size()))
            return;
    }
}

// The paths need not exist: the scripted launcher reads only quantumFrames and starts no process.
PrepareOptions scriptedOptions(std::int32_t timeoutMs)
{
    PrepareOptions o;
    o.workerPath = "/nonexistent/ParvPluginWorker";
    o.modulePath = "/plug-ins/Scripted.vst3";
    o.classId = "0123456789ABCDEF0123456789abcdef";
    o.sampleRate = 48000;
    o.maxBlockFrames = 256;
    o.quantumFrames = 64;
    o.timeoutMs = timeoutMs;
    return o;
}

} // namespace parv::plugins::testing
