// "--inspect-native" on the default machine, whose live device the simulated audio server serves from the
// ParvAudio driver it loaded.

#include "ChildProcess.h"
#include "ConsoleUser.h"

#include "sim/Simulator.h"

#include <gtest/gtest.h>

using namespace parv::maintenance;
using namespace parv::maintenance::testing;
namespace sim = parv::platform::sim;

TEST(HostedNativeInspection, TheDefaultMachinesHostedDriverIsReady)
{
    ConsoleUser console;
    const ChildResult r = runInChild([&] {
        sim::loadDefaultMachine();
        return runMaintenance({"--inspect-native"}, console.seams);
    });
    EXPECT_EQ(r.out, "{\"affected\":0,\"command\":\"--inspect-native\",\"ok\":true,"
                     "\"protocol\":\"io.parv.maintenance.v1\",\"status\":\"native_ready\"}\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
}
