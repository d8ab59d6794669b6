/*
 * A single test that fails as soon as the live device UID differs from its pinned text.
 */
#include <gtest/gtest.h>

#include <parv/Identifiers.h>

#include <string_view>

TEST(Identifiers, LiveDeviceUidIsStable)
{
    EXPECT_EQ(std::string_view(parv::ids::LiveDeviceUid), "io.parv.live.v1");
}
