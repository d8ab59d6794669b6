// Moving the default output to the live device once system capture is ready, on the simulated machine.

#include "audio/DefaultOutput.h"
#include "control/StartupOutputConfirmation.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

namespace sim = parv::platform::sim;
namespace mac = parv::platform::mac;
using parv::engine::StartupOutputConfirmation;

namespace {

// Steps a StartupOutputConfirmation by hand on a simulated machine and checks which device is the
// default afterwards. A test sets phase, calls step(), then reads the default back through
// mac::defaultOutputUid(). From the built-in speaker, phase 1 selects the live device; after that,
// phase 2 ends the confirmation with the live device kept, and phase 3 ends it with the speaker
// restored.
class Confirmation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::reset();
        sim::loadDefaultMachine();
        startDefault = mac::defaultOutputUid();
        physical = mac::physicalDefaultOutputUid();
        ASSERT_EQ(startDefault, "BuiltInSpeakerDevice");
        ASSERT_EQ(physical, "BuiltInSpeakerDevice");
        confirmation.start();
    }
    void TearDown() override
    {
        // The next fixture's confirmation reads its UIDs while it is constructed, before SetUp()
        // runs, so the default machine has to be back by then.
        sim::reset();
        sim::loadDefaultMachine();
    }

    int phase = 0;
    QByteArray startDefault;
    QByteArray physical;
    StartupOutputConfirmation confirmation{[this] { return phase; }, mac::defaultOutputUid(),
                                           mac::physicalDefaultOutputUid()};
};

} // namespace

TEST_F(Confirmation, WaitsForCaptureThenSwitchesAndConfirms)
{
    // Phase 3 changes nothing here because nothing is selected yet; once the live device is
    // selected it rolls back.
    for (int p : {0, 3, 4}) {
        phase = p;
        confirmation.step();
        EXPECT_FALSE(confirmation.selected());
        EXPECT_EQ(mac::defaultOutputUid(), "BuiltInSpeakerDevice");
    }
    phase = 1;
    confirmation.step();
    EXPECT_TRUE(confirmation.selected());
    EXPECT_EQ(mac::defaultOutputUid(), "io.parv.live.v1");
    EXPECT_TRUE(confirmation.active());
    phase = 2;
    confirmation.step();
    EXPECT_FALSE(confirmation.active());
    EXPECT_EQ(mac::defaultOutputUid(), "io.parv.live.v1");
}

TEST_F(Confirmation, RollsBackWhenCaptureNeedsARestart)
{
    phase = 1;
    confirmation.step();
    ASSERT_EQ(mac::defaultOutputUid(), "io.parv.live.v1");
    phase = 3;
    confirmation.step();
    EXPECT_FALSE(confirmation.active());
    EXPECT_EQ(mac::defaultOutputUid(), "BuiltInSpeakerDevice");
}

TEST_F(Confirmation, LeavesTheUsersOwnChoiceAlone)
{
    phase = 1;
    confirmation.step();
    ASSERT_TRUE(confirmation.selected());
    // The default is no longer the live device, so ending in phase 3 must not put the speaker
    // back.
    sim::setDefaultOutput(sim::deviceId("BuiltInHeadphoneOutputDevice"));
    phase = 3;
    confirmation.step();
    EXPECT_FALSE(confirmation.active());
    EXPECT_EQ(mac::defaultOutputUid(), "BuiltInHeadphoneOutputDevice");
}

TEST_F(Confirmation, RunsAfterTheDecisionDoNothing)
{
    // Phase 1 would switch the output of a running confirmation; after stopTimer() a step must
    // ignore it.
    confirmation.stopTimer();
    phase = 1;
    confirmation.step();
    EXPECT_FALSE(confirmation.selected());
    EXPECT_EQ(mac::defaultOutputUid(), "BuiltInSpeakerDevice");
}
