#pragma once

// Starting one plug-in worker in serve mode: a private shared audio block, a control socket pair and the
// process, spawned into a process group of its own with the block as descriptor 3 and its socket end as
// descriptor 4. Used by the engine's isolated plug-in handle and by the worker's tests.

#include <parv/plugins/Protocol.h>

#include <string>
#include <sys/types.h>

namespace parv::plugins {

struct LaunchedWorker {
    pid_t pid = 0;
    int sharedFd = -1;
    int controlFd = -1; // the engine's end; send with MSG_NOSIGNAL
    protocol::SharedAudio *shared = nullptr;
};

// False with one message; whatever was created is released again, so `worker` stays empty.
bool launchWorker(std::string const &workerPath, std::uint32_t quantum, LaunchedWorker &worker, std::string &error);
// Unmaps the block and closes both descriptors; the process is the caller's to end and reap.
void releaseLaunchedWorker(LaunchedWorker &worker);

} // namespace parv::plugins
