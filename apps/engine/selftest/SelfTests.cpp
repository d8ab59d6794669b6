// The self-test modes whose contract checks are not built yet: they fail rather than pass without having
// checked anything.

#include "selftest/SelfTestSupport.h"

#include "runtime/Runtime.h"

namespace parv::engine {

bool Runtime::tuningSelfTest()
{
    return selftest::notBuilt("Smart tuning transaction self-test");
}

} // namespace parv::engine
