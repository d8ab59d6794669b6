/*
 * Runs the recorder's built-in self-test and prints the failing check's line on failure.
 */
#include "recorder/Recorder.h"
#include "recorder/RecorderData.h"

#include <gtest/gtest.h>

using parv::engine::Recorder;

TEST(RecorderSelfTest, PassesEndToEnd)
{
    EXPECT_TRUE(Recorder::selfTest()) << "first failing check at line " << parv::engine::recorderSelfTestFailedLine();
}
