// Linked into the platform's test program: each test starts on the simulator a fresh process has, whatever
// the tests before it left behind (a machine hosting the driver keeps its library and its state loaded).

#include "sim/Simulator.h"

#include <gtest/gtest.h>

namespace {

class FreshSimulator : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo &) override { parv::platform::sim::resetProcess(); }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshSimulator);
    return true;
}();

} // namespace
