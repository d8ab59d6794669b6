#pragma once

// The worker's end of an isolated plug-in played by the test: a socket pair and a shared block in this
// process (no worker process, pid 0), and a thread that answers each control frame as a worker would
// unless the test scripts another answer. Every request is logged.

#include "plugins/isolated/WorkerPlugin.h"

#include <parv/plugins/Protocol.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parv::plugins::testing {

struct ScriptedAnswer {
    bool reply = true;          // false: never answer this request
    std::uint32_t status = 0;   // 0 success, 1 failure (payload is the text)
    std::string payload;
    std::function<void(protocol::FrameHeader &)> mangle; // changes the reply header before it is sent
};

struct LoggedRequest {
    protocol::Command command;
    std::uint64_t sequence;
    std::string payload;
};

class ScriptedWorkerEnd {
public:
    ScriptedWorkerEnd();
    ~ScriptedWorkerEnd();
    ScriptedWorkerEnd(ScriptedWorkerEnd const &) = delete;
    ScriptedWorkerEnd &operator=(ScriptedWorkerEnd const &) = delete;

    // Hands the engine its end; usable for one prepare.
    WorkerPlugin::Launcher launcher();
    // An answer other than a worker's for some requests; nullopt keeps the worker's own.
    void script(std::function<std::optional<ScriptedAnswer>(LoggedRequest const &)> answer);
    std::vector<LoggedRequest> log() const;
    std::vector<protocol::Command> commands() const;
    protocol::SharedAudio &block() { return *block_; }
    // The info document of Open and Info.
    std::string info = "{\"latencyFrames\":0}";

private:
    void serve();
    ScriptedAnswer workerAnswer(LoggedRequest const &request);

    protocol::SharedAudio *block_ = nullptr;
    int engineFd_ = -1;
    int workerFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<LoggedRequest> log_;
    std::function<std::optional<ScriptedAnswer>(LoggedRequest const &)> script_;
};

// Options of a handle served by a scripted end.
PrepareOptions scriptedOptions(std::int32_t timeoutMs = 2000);

} // namespace parv::plugins::testing
