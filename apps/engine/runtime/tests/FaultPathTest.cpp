// The fault path: latches the run-safety fault once per fault, counts it in the fault epoch, mutes, stops
// and reports the message.

#include "devices/AudioLifecycle.h"
#include "devices/DeviceRecovery.h"
#include "audio/RunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"

#include <gtest/gtest.h>


TEST(FaultPath, LatchesOnceAndCountsTheFaultInTheEpoch)
{
    parv::engine::Runtime runtime(nullptr, false);
    parv::engine::CoreState &core = runtime.coreState();
    core.deviceRecovery = std::make_unique<parv::engine::Runtime::DeviceRecovery>();
    core.outputSafetyHold.store(false);
    core.running = true;
    const std::uint32_t epoch = core.runSafety->state().faultEpoch;

    runtime.fail(QStringLiteral("native device failed"), false);
    const parv::audio::RunSafety::State latched = core.runSafety->state();
    EXPECT_TRUE(latched.faultLatched());
    // Recovery names this epoch: the fault must be counted, or "audioRecover" could clear an older one.
    EXPECT_EQ(latched.faultEpoch, epoch + 1);
    EXPECT_TRUE(core.outputSafetyHold.load());
    EXPECT_FALSE(runtime.deviceRecoveryActive());
    EXPECT_FALSE(core.running);
    EXPECT_STREQ(core.lifecycle->phaseReportName(), "fault");
    EXPECT_EQ(core.statusError, QStringLiteral("native device failed"));

    // A second failure while the first is latched reports itself but is not a new fault.
    runtime.fail(QStringLiteral("again"), false);
    EXPECT_EQ(core.runSafety->state().faultEpoch, epoch + 1);
    EXPECT_EQ(core.statusError, QStringLiteral("again"));
}
