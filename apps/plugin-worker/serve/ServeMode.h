#pragma once

class QApplication;

namespace parv::plugin {

// Serve mode after mode selection: the application, the command line and runWorker; the exit status.
int runServeMode(int argc, char **argv);
// Takes over the inherited block and control socket and serves until the engine is done or gone.
int runWorker(QApplication &application, unsigned long long mappingFd, unsigned long long controlFd);

} // namespace parv::plugin
