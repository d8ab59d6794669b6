// ParvPluginWorker: started by the engine, never by the user. Scan mode describes one VST3 module in a
// result file; serve mode hosts one plug-in instance over the inherited shared block and control socket.

#include "scan/ScanGuardian.h"
#include "scan/ScanMode.h"
#include "serve/ServeMode.h"

#include <parv/plugins/Protocol.h>

#include <cstring>

int main(int argc, char **argv)
{
    using namespace parv::plugin;
    if (argc == 7 && std::strcmp(argv[1], "--scan") == 0) {
        if (std::strcmp(argv[5], "--parent-fd") != 0 || std::strcmp(argv[6], "3") != 0)
            return parv::plugins::protocol::ExitCommandLine;
        if (!startMacScanGuardian(3))
            return parv::plugins::protocol::ExitCommandLine;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0)
        return runServeMode(argc, argv);
    return runScanMode(argc, argv);
}
